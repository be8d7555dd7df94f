// The variable policy engine on the emulated SMM pool: entry validation, matching and scores,
// registration and the table's growth, the check handler's size, attribute and lock tests over a
// fake variable reader, lock requests, locking and dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/MachineTest.h"
#include "tests/support/SmmPoolWatch.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/Constructors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three GUIDs differ in Data1 alone, and that field is what FakeGetVariable uses to tell
// namespaces apart. A further GUID used with the fake reader needs its own Data1, or its variables
// would land under the same keys as another vendor's.
constexpr EFI_GUID kVendor = {0x0C0FFEE0, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOtherVendor = {0x0C0FFEE1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kControlVendor = {0x0C0FFEE2, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t APPEND = EFI_VARIABLE_APPEND_WRITE;

// Overwrites two bytes in place without growing the vector, so offset + 2 must lie within it.
// memcpy keeps the store valid at an odd offset, and the value goes in using the host's byte
// order.
void Put16(Bytes& bytes, size_t offset, uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
void Put32(Bytes& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
// Writes each unit low byte first and then a zero unit, so a name of n units adds 2 * (n + 1)
// bytes: "Var" adds 8. Going byte by byte avoids any alignment demand on the end of the vector.
void AppendName(Bytes& bytes, const std::u16string& name) {
  for (char16_t unit : name) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

// What a policy says, laid out into entry bytes by Build().
struct Policy {
  // The defaults describe an entry that matches all of kVendor and restricts nothing, so a test
  // sets just the fields it is about.
  EFI_GUID ns = kVendor;
  std::optional<std::u16string> name;  // none: the whole namespace
  uint8_t lockType = VARIABLE_POLICY_TYPE_NO_LOCK;
  uint32_t minSize = 0;
  // Cannot default to 0: validation refuses an entry whose maximum size is 0, so "no limit" needs
  // its own value.
  uint32_t maxSize = VARIABLE_POLICY_NO_MAX_SIZE;
  uint32_t mustHave = 0;
  uint32_t cantHave = 0;
  // Lock type 3 only.
  EFI_GUID controlGuid = kControlVendor;
  std::u16string controlName = u"Gate";
  uint8_t controlValue = 1;
};

// Lays the entry out as header, optional lock-state block with its controlling name, then the
// target name. Fields are written at fixed offsets rather than through the struct, so the tests
// also pin the layout. "Var" without a lock gives name offset 44 and size 52. Lock type 3 with
// "Gate" puts the block at 44, the controlling name at 62 and the target name at 72.
Bytes Build(const Policy& p) {
  Bytes bytes(sizeof(VariablePolicyEntry), 0);
  Put32(bytes, 0, VARIABLE_POLICY_ENTRY_REVISION);
  std::memcpy(bytes.data() + 8, &p.ns, sizeof(EFI_GUID));
  Put32(bytes, 24, p.minSize);
  Put32(bytes, 28, p.maxSize);
  Put32(bytes, 32, p.mustHave);
  Put32(bytes, 36, p.cantHave);
  bytes[40] = p.lockType;
  if (p.lockType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
    VariableLockOnVarState state = {p.controlGuid, p.controlValue, 0};
    const auto* raw = reinterpret_cast<const uint8_t*>(&state);
    bytes.insert(bytes.end(), raw, raw + sizeof state);
    AppendName(bytes, p.controlName);
  }
  // The name offset has to be taken before the name is appended and the size after it. Without a
  // name both get the same value, which is how an entry says that it covers the whole namespace.
  // Both fields are 16 bits wide, so an entry must stay within 65535 bytes.
  Put16(bytes, 6, static_cast<uint16_t>(bytes.size()));
  if (p.name) AppendName(bytes, *p.name);
  Put16(bytes, 4, static_cast<uint16_t>(bytes.size()));
  return bytes;
}

Policy Named(std::u16string name, uint8_t lockType = VARIABLE_POLICY_TYPE_NO_LOCK) {
  Policy p;
  p.name = std::move(name);
  p.lockType = lockType;
  return p;
}

// The variables the engine's reader sees, and a status it answers instead when set.
struct FakeReader {
  // Keyed by name and the Data1 of the vendor GUID, since EFI_GUID has no ordering that std::map
  // could use.
  std::map<std::pair<std::u16string, uint32_t>, Bytes> variables;
  EFI_STATUS failure = EFI_SUCCESS;
  std::vector<std::pair<std::u16string, UINTN>> reads;  // name and buffer size of each read
} gReader;

// Follows the GetVariable contract as far as the engine needs it: a forced failure comes before
// any lookup, an absent variable is EFI_NOT_FOUND, and a short buffer gets the needed size but no
// data.
EFI_STATUS EFIAPI FakeGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                  VOID* data) {
  const std::u16string text(reinterpret_cast<const char16_t*>(name));
  // Recorded before *size is overwritten and before any early return, so the log holds the size
  // the engine asked with, even for reads that fail.
  gReader.reads.push_back({text, *size});
  if (gReader.failure != EFI_SUCCESS) return gReader.failure;
  const auto found = gReader.variables.find({text, guid->Data1});
  if (found == gReader.variables.end()) return EFI_NOT_FOUND;
  const Bytes& value = found->second;
  // A read with size 0 of an existing, non-empty variable ends here. The lock-on-create test
  // therefore learns that the variable exists from EFI_BUFFER_TOO_SMALL, not from EFI_SUCCESS.
  if (*size < value.size()) {
    *size = value.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, value.data(), value.size());
  *size = value.size();
  if (attributes != nullptr) *attributes = NV | BS;
  return EFI_SUCCESS;
}

class VariablePolicyTest : public test::MachineTest {
 protected:
  // The order matters: the driver state is cleared and its constructors run on this machine's
  // system table before the engine is set up. gReader is a global, so it is emptied here to keep
  // variables, a forced failure or logged reads from reaching the next test.
  void SetUp() override {
    MachineTest::SetUp();
    ResetVarSmmState();
    VarSmmConstructors(nullptr, machine().SystemTable());
    gReader = {};
    ResetVariablePolicy(FakeGetVariable);
  }
  // The pool watch is taken off first because that needs the machine, which the base class tears
  // down next. It runs for tests that never called WatchPool as well.
  void TearDown() override {
    UnwatchPool();
    MachineTest::TearDown();
    ResetVarSmmState();
  }

  // From now on the SMM pool grants `granted` more allocations (-1: all), then refuses.
  void WatchPool(int granted) { test::WatchSmmPool(machine(), granted); }
  void UnwatchPool() { test::UnwatchSmmPool(machine()); }

  // Passes no length: the engine has to go by the size field inside the entry, so the bytes must
  // really reach as far as that field says.
  static EFI_STATUS Register(const Bytes& entry) {
    return RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(entry.data()));
  }
  static EFI_STATUS Register(const Policy& p) { return Register(Build(p)); }
  // The name comes by value and the GUID is copied because PolicyCheck takes both through
  // non-const pointers. The data content is arbitrary; the tests vary its size. Size 0 without the
  // append attribute makes the request a delete.
  static EFI_STATUS Check(std::u16string name, const EFI_GUID& guid, uint32_t attributes,
                          UINTN size) {
    EFI_GUID vendor = guid;
    Bytes data(size, 0x5A);
    return PolicyCheck(name.data(), &vendor, attributes, size, data.data());
  }
  static EFI_STATUS Lock(std::u16string name, const EFI_GUID& guid = kVendor) {
    return RequestToLock(name.c_str(), &guid);
  }
  // Sizes the buffer from PolicyTableSize() and then trims it to what DumpPolicy reports. An empty
  // table works too: size 0 succeeds even if data() is null. Comparing two dumps is how the tests
  // show that a refused call left the table unchanged.
  static Bytes Dump() {
    UINT32 size = PolicyTableSize();
    Bytes table(size);
    EXPECT_EQ(EFI_SUCCESS, DumpPolicy(table.data(), &size));
    table.resize(size);
    return table;
  }
};

// ---------------------------------------------------------------------------------------------
// Validation

struct ValidationCase {
  const char* what;
  Bytes entry;
  bool valid;
  size_t maxBytes = 0;  // 0: the entry's bytes; also all that is readable
};

// Takes the entry by value, like the two helpers below, so many broken variants can be derived
// from one good entry without disturbing it.
Bytes With16(Bytes bytes, size_t offset, uint16_t value) {
  Put16(bytes, offset, value);
  return bytes;
}
Bytes With32(Bytes bytes, size_t offset, uint32_t value) {
  Put32(bytes, offset, value);
  return bytes;
}
Bytes With8(Bytes bytes, size_t offset, uint8_t value) {
  bytes[offset] = value;
  return bytes;
}
// Size and name offset set to the entry's byte count after appending extra.
Bytes Grown(Bytes bytes, const Bytes& extra, bool nameAtEnd) {
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  Put16(bytes, 4, static_cast<uint16_t>(bytes.size()));
  if (nameAtEnd) Put16(bytes, 6, static_cast<uint16_t>(bytes.size()));
  return bytes;
}

// Most cases start from a valid entry and break one rule, so a wrong verdict points at that rule.
// The valid forms come first, to show that the starting points themselves pass.
std::vector<ValidationCase> ValidationCases() {
  Policy varState = Named(u"Target", VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE);
  Policy varStateNoName = varState;
  varStateNoName.name.reset();
  const Bytes named = Build(Named(u"Var"));
  const Bytes state = Build(varState);
  const Bytes stateNoName = Build(varStateNoName);
  // A lock-type-3 entry whose controlling name never ends: "Ga" fills it to its end.
  Bytes unterminatedControl(62, 0);
  // Copies the header and the lock-state block, 44 + 18 = 62 bytes, and leaves out "Gate". The
  // four bytes of "Ga" make 66, and with size and name offset both at 66 the missing terminator is
  // the one thing wrong.
  std::memcpy(unterminatedControl.data(), stateNoName.data(), 62);
  unterminatedControl.insert(unterminatedControl.end(), {'G', 0, 'a', 0});
  Put16(unterminatedControl, 4, 66);
  Put16(unterminatedControl, 6, 66);

  // Offsets follow Build(): 0 version, 4 size, 6 name offset, 28 maximum size, 40 lock type. "Var"
  // occupies 44 to 51, so zeroing the unit at 46 ends the name early, and cutting two bytes to 50
  // removes its terminator. In the lock-type-3 entry "Gate" occupies 62 to 71, so the one right
  // name offset is 72; 64 falls inside it and 74 lies past the terminator.
  std::vector<ValidationCase> cases = {
      {"a named entry", named, true},
      {"a name-less entry (44 bytes)", Build(Policy{}), true},
      {"a lock-type-3 entry with a name", state, true},
      {"a lock-type-3 entry without a name", stateNoName, true},
      {"size below the header", With16(Build(Policy{}), 4, 43), false},
      {"readable bytes below the header", Build(Policy{}), false, 43},
      {"size past the readable bytes", named, false, named.size() - 2},
      {"a size claiming more than is there",
       With16(Bytes(named.begin(), named.begin() + 50), 4, 0x1000), false},
      {"version 0x20000", With32(named, 0, 0x20000), false},
      {"version 0", With32(named, 0, 0), false},
      {"maximum size 0", With32(named, 28, 0), false},
      {"lock type 2 is fine", With8(named, 40, VARIABLE_POLICY_TYPE_LOCK_ON_CREATE), true},
      {"lock type 4", With8(named, 40, 4), false},
      {"lock type 0 with the name at 62",
       With16(Grown(Build(Policy{}), Bytes(18, 0), false), 6, 62), false},
      {"lock type 3 with the name at 44", With16(state, 6, 44), false},
      {"lock type 3, name offset one unit past the terminator", With16(state, 6, 62 + 10 + 2),
       false},
      {"lock type 3, name offset inside the controlling name", With16(state, 6, 64), false},
      {"lock type 3, controlling name without terminator", unterminatedControl, false},
      {"lock type 3, entry ends inside the block",
       With16(Bytes(stateNoName.begin(), stateNoName.begin() + 60), 4, 60), false},
      {"name without terminator", With16(Bytes(named.begin(), named.end() - 2), 4, 50), false},
      {"name terminator before the end", Grown(named, {0, 0}, false), false},
      {"a zero unit inside the name", With16(named, 46, 0), false},
      {"odd size", Grown(named, {0}, false), false},
      {"name offset past the size", With16(named, 6, static_cast<uint16_t>(named.size() + 2)),
       false},
      {"name offset 46 with lock type 0", With16(named, 6, 46), false},
  };
  // The limit counts '#' units, not the length of the name: 255 of them pass, 256 fail, and a
  // 256-unit name with 255 '#' passes.
  cases.push_back({"255 '#'", Build(Named(std::u16string(255, u'#'))), true});
  cases.push_back({"256 '#'", Build(Named(std::u16string(256, u'#'))), false});
  cases.push_back(
      {"256 units, 255 of them '#'", Build(Named(u"X" + std::u16string(255, u'#'))), true});
  return cases;
}

TEST_F(VariablePolicyTest, ValidationReadsOnlyTheEntryAndEnforcesEveryRule) {
  // A null entry must be refused even though the length claims 100 readable bytes.
  EXPECT_FALSE(ValidatePolicyEntry(nullptr, 100));
  for (const ValidationCase& c : ValidationCases()) {
    SCOPED_TRACE(c.what);
    const size_t readable = c.maxBytes != 0 ? c.maxBytes : c.entry.size();
    // Exactly the readable bytes, at an odd address: the sanitizers catch an over-read or a
    // misaligned load.
    Bytes buffer(readable + 1);
    // Copies no more than the readable part. The case with maxBytes 43 gets 43 bytes of a 44-byte
    // entry, so the last header byte is absent from the buffer rather than merely declared off
    // limits.
    std::memcpy(buffer.data() + 1, c.entry.data(), std::min(readable, c.entry.size()));
    const auto* entry = reinterpret_cast<const VariablePolicyEntry*>(buffer.data() + 1);
    EXPECT_EQ(c.valid, ValidatePolicyEntry(entry, readable));
  }
}

// One good entry is registered first, so that the dump comparison has content that a half-done
// registration could damage. The bad entry has its maximum size, at offset 28, set to 0.
TEST_F(VariablePolicyTest, RegistrationRefusesAnInvalidEntryAndLeavesTheTableAlone) {
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Kept")));
  const Bytes before = Dump();
  EXPECT_EQ(EFI_INVALID_PARAMETER, Register(With32(Build(Named(u"Bad")), 28, 0)));
  EXPECT_EQ(EFI_INVALID_PARAMETER, RegisterPolicy(nullptr));
  EXPECT_EQ(before, Dump());
  EXPECT_EQ(1u, PolicyEntryCount());
}

// ---------------------------------------------------------------------------------------------
// Matching

// Entry i of a table requires attribute bit (0x1000 << i) alone: the entry that judges a request
// is the one whose bit lets it through.
class MatchingTest : public VariablePolicyTest {
 protected:
  // Overwrites mustHave with the entry's own bit, so entry 3 requires 0x8000. The ASSERT returns
  // on failure before count_ moves, which keeps count_ equal to the number of registered entries
  // and to the next index.
  void Add(Policy p) {
    p.mustHave = 0x1000u << count_;
    ASSERT_EQ(EFI_SUCCESS, Register(p)) << count_;
    ++count_;
  }
  // The entry that judges name/guid; -1 when none does.
  int Judge(const std::u16string& name, const EFI_GUID& guid) {
    // Sends one request per entry, each carrying just that entry's bit. The size is 1 because size
    // 0 would be a delete, which skips the attribute test. If entry 3 judges the name, 0x8000
    // alone passes; if nothing matches, all requests pass. The table needs at least two entries,
    // since with a single one a lone pass would equal count_ and read as no match.
    int passing = -1;
    int passed = 0;
    for (int i = 0; i < count_; ++i) {
      if (Check(name, guid, 0x1000u << i, 1) == EFI_SUCCESS) {
        passing = i;
        ++passed;
      }
    }
    if (passed == count_) return -1;  // no entry matched: every request passes
    EXPECT_EQ(1, passed) << "more than one entry judged the request";
    return passing;
  }
  int count_ = 0;
};

// The score is the number of '#' in the matching pattern, with 255 for a whole-namespace entry.
// The entries are added in an order where the best match is often not the first, so picking the
// first match would fail. "Var1f" shows the steps: entries 3 and 2 want a capital 'F', entry 1
// accepts '1' and 'f' as digits and beats entry 0 by 2 to 255.
TEST_F(MatchingTest, TheLowestScoreWinsAndTheEarlierEntryAmongEquals) {
  Policy wholeVendor;
  Add(wholeVendor);      // 0: score 255
  Add(Named(u"Var##"));  // 1: score 2
  Add(Named(u"Var#F"));  // 2: score 1
  Add(Named(u"Var1F"));  // 3: score 0
  Add(Named(u"Ab#d"));   // 4: score 1
  Add(Named(u"A#cd"));   // 5: score 1, later
  Policy other;
  other.ns = kOtherVendor;
  other.name = u"Var##";
  Add(other);  // 6

  const struct {
    std::u16string name;
    EFI_GUID guid;
    int entry;
  } cases[] = {
      {u"Var1F", kVendor, 3},       // exact beats both wildcards
      {u"Var0F", kVendor, 2},       // one '#' beats two, although later
      {u"VaraF", kVendor, 2},       // lower-case digit for '#'
      {u"VarAF", kVendor, 2},       // upper-case digit for '#'
      {u"Var1f", kVendor, 1},       // 'f' is not 'F', but is a digit for "##"
      {u"Var00", kVendor, 1},       //
      {u"VarGF", kVendor, 0},       // 'G' is no hexadecimal digit
      {u"Var1", kVendor, 0},        // shorter than the pattern
      {u"Var1FF", kVendor, 0},      // longer than the pattern
      {u"Var#F", kVendor, 0},       // '#' in the request is not a digit
      {u"Other", kVendor, 0},       // only the namespace entry
      {u"Abcd", kVendor, 4},        // tie at score 1: the earlier entry
      {u"Var1F", kOtherVendor, 6},  // the same name in another namespace
      {u"Other", kOtherVendor, -1}, {u"Var1F", kControlVendor, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(c.entry, Judge(c.name, c.guid));
  }
}

// A pattern of 255 '#' scores 255, the same as a namespace entry, so registration order decides.
// The two vendors hold the same pair in opposite order, which rules out a fixed preference for
// either kind. "Short" does not have the pattern's length, so entry 3 is the one left to judge it.
TEST_F(MatchingTest, A255WildcardNameTiesWithTheNamespaceEntry) {
  const std::u16string digits(255, u'7');
  Policy wholeVendor;
  Add(wholeVendor);                       // 0
  Add(Named(std::u16string(255, u'#')));  // 1: score 255, later
  Policy other = Named(std::u16string(255, u'#'));
  other.ns = kOtherVendor;
  Add(other);  // 2: score 255, earlier
  Policy otherWhole;
  otherWhole.ns = kOtherVendor;
  Add(otherWhole);  // 3
  EXPECT_EQ(0, Judge(digits, kVendor));
  EXPECT_EQ(2, Judge(digits, kOtherVendor));
  EXPECT_EQ(3, Judge(u"Short", kOtherVendor));
}

// The name starts one byte into the buffer, so its units sit at odd addresses; the zero fill
// supplies the terminator. The lock-now policy makes the result telling: a name that failed to
// match "Var#" would pass with EFI_SUCCESS.
TEST_F(VariablePolicyTest, APolicyCheckReadsAnUnalignedNameSafely) {
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Var#", VARIABLE_POLICY_TYPE_LOCK_NOW)));
  const std::u16string name = u"VarA";
  std::vector<uint8_t> buffer((name.size() + 1) * 2 + 1, 0);
  std::memcpy(buffer.data() + 1, name.data(), name.size() * 2);
  EFI_GUID guid = kVendor;
  EXPECT_EQ(EFI_WRITE_PROTECTED, PolicyCheck(reinterpret_cast<CHAR16*>(buffer.data() + 1), &guid,
                                             NV | BS, 1, buffer.data()));
}

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(VariablePolicyTest, OnlyAnExactNameMatchRefusesARegistration) {
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Var1F")));
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Var##")));
  ASSERT_EQ(EFI_SUCCESS, Register(Policy{}));
  const Bytes before = Dump();

  // The lock type differs from the entry already there, so the refusal rests on namespace and name
  // and not on equal contents.
  EXPECT_EQ(EFI_ALREADY_STARTED, Register(Named(u"Var1F", VARIABLE_POLICY_TYPE_LOCK_NOW)));
  EXPECT_EQ(before, Dump());
  // A '#' in the new name is no digit, so the same wildcard entry goes in again, and so does a
  // second name-less entry and a name that only a wildcard covers.
  EXPECT_EQ(EFI_SUCCESS, Register(Named(u"Var##")));
  EXPECT_EQ(EFI_SUCCESS, Register(Policy{}));
  EXPECT_EQ(EFI_SUCCESS, Register(Named(u"Var2F")));
  Policy elsewhere = Named(u"Var1F");
  elsewhere.ns = kOtherVendor;
  EXPECT_EQ(EFI_SUCCESS, Register(elsewhere));
  // Three entries from the start and four accepted later; the refused one is not counted.
  EXPECT_EQ(7u, PolicyEntryCount());
}

// Watches the allocation sizes the table asks for. Capacity is a multiple of 4096 and a larger
// buffer is requested when the next entry does not fit, with the old entries carried over in
// order.
TEST_F(VariablePolicyTest, TheTableGrowsInPagesAndAFailedGrowthChangesNothing) {
  WatchPool(-1);
  // Entries of 44 + 2 * 982 = 2008 bytes: two fit in 4096 with 80 bytes to spare.
  const std::u16string name(980, u'n');
  auto entryNamed = [&](char16_t last) { return Build(Named(name + last)); };
  ASSERT_EQ(2008u, entryNamed(u'a').size());
  ASSERT_EQ(EFI_SUCCESS, Register(entryNamed(u'a')));
  EXPECT_EQ(std::vector<UINTN>{4096}, test::gSmmPool.requests);
  ASSERT_EQ(EFI_SUCCESS, Register(entryNamed(u'b')));
  // 80 bytes left: an entry of exactly that size fits without a new buffer.
  ASSERT_EQ(EFI_SUCCESS, Register(Named(std::u16string(17, u'x'))));
  EXPECT_EQ(4096u, PolicyTableSize());
  EXPECT_EQ(std::vector<UINTN>{4096}, test::gSmmPool.requests);

  const Bytes before = Dump();
  // The table is exactly full, so the next entry must allocate, and the pool now refuses. Entries
  // and count have to survive that.
  test::gSmmPool.granted = 0;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Register(entryNamed(u'c')));
  EXPECT_EQ(before, Dump());
  EXPECT_EQ(3u, PolicyEntryCount());

  test::gSmmPool.granted = -1;
  test::gSmmPool.requests.clear();
  ASSERT_EQ(EFI_SUCCESS, Register(entryNamed(u'c')));
  // 4096 + 2008 = 6104 bytes round up to 8192. The largest entry then brings the need to 71638,
  // which rounds up to 73728, or 18 pages.
  EXPECT_EQ(std::vector<UINTN>{8192}, test::gSmmPool.requests);
  // The largest entry rounds the capacity up to the next page boundary: 4096 + 2008 + 65534.
  const Bytes largest = Build(Named(std::u16string(32744, u'z')));
  ASSERT_EQ(65534u, largest.size());
  ASSERT_EQ(EFI_SUCCESS, Register(largest));
  EXPECT_EQ((std::vector<UINTN>{8192, 73728}), test::gSmmPool.requests);
  Bytes expected = before;
  for (const Bytes& entry : {entryNamed(u'c'), largest})
    expected.insert(expected.end(), entry.begin(), entry.end());
  EXPECT_EQ(expected, Dump());
}

TEST_F(VariablePolicyTest, AfterLockPolicyNothingRegistersButChecksGoOn) {
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Sealed", VARIABLE_POLICY_TYPE_LOCK_NOW)));
  EXPECT_EQ(EFI_SUCCESS, LockPolicy());
  EXPECT_EQ(EFI_WRITE_PROTECTED, LockPolicy());
  // Taken after locking, so the later comparison shows that neither the refused registration nor
  // the refused lock request keeps memory.
  const size_t pool = machine().SmramBytesInUse();
  EXPECT_EQ(EFI_WRITE_PROTECTED, Register(Named(u"Late")));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Lock(u"Late"));
  EXPECT_EQ(pool, machine().SmramBytesInUse());
  EXPECT_EQ(1u, PolicyEntryCount());
  EXPECT_EQ(EFI_WRITE_PROTECTED, Check(u"Sealed", kVendor, NV | BS, 1));
  // Also shows that neither refused call left a lock on "Late" behind.
  EXPECT_EQ(EFI_SUCCESS, Check(u"Late", kVendor, NV | BS, 1));
  LockVariablePolicy();  // a second ready-to-lock changes nothing
  EXPECT_EQ(1u, PolicyEntryCount());
}

TEST_F(VariablePolicyTest, BeforeSetUpEveryOperationIsNotReady) {
  // Undoes the set-up that the fixture made. IsPolicyEnabled is the exception among the calls
  // below: it succeeds and answers FALSE. Starting enabled at TRUE proves that the answer was
  // written.
  ResetVariablePolicyState();
  BOOLEAN enabled = TRUE;
  EXPECT_EQ(EFI_SUCCESS, IsPolicyEnabled(&enabled));
  EXPECT_FALSE(enabled);
  UINT32 size = 0;
  EXPECT_EQ(EFI_NOT_READY, Register(Named(u"Var")));
  EXPECT_EQ(EFI_NOT_READY, DumpPolicy(nullptr, &size));
  EXPECT_EQ(EFI_NOT_READY, LockPolicy());
  EXPECT_EQ(EFI_NOT_READY, Check(u"Var", kVendor, NV | BS, 1));
  EXPECT_EQ(EFI_NOT_READY, Lock(u"Var"));

  ResetVariablePolicy(FakeGetVariable);
  EXPECT_EQ(EFI_SUCCESS, IsPolicyEnabled(&enabled));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(EFI_INVALID_PARAMETER, IsPolicyEnabled(nullptr));
  EXPECT_EQ(EFI_WRITE_PROTECTED, DisablePolicy());
  EXPECT_EQ(EFI_WRITE_PROTECTED, gVariablePolicyProtocol.DisablePolicy());
  EXPECT_EQ(VARIABLE_POLICY_PROTOCOL_REVISION, gVariablePolicyProtocol.Revision);
}

// ---------------------------------------------------------------------------------------------
// The check handler

TEST_F(VariablePolicyTest, ADeleteSkipsSizeAndAttributeTestsButNotTheLock) {
  Policy bounded = Named(u"Bounded");
  bounded.minSize = 4;
  bounded.maxSize = 8;
  bounded.mustHave = NV;
  bounded.cantHave = RT;
  ASSERT_EQ(EFI_SUCCESS, Register(bounded));
  // Same limits as "Bounded" plus a lock, so that one request can break both. With 9 bytes the
  // answer is EFI_INVALID_PARAMETER, which shows that the size test comes before the lock test.
  Policy locked = bounded;
  locked.name = u"Locked";
  locked.lockType = VARIABLE_POLICY_TYPE_LOCK_NOW;
  ASSERT_EQ(EFI_SUCCESS, Register(locked));

  const struct {
    const char* what;
    const char16_t* name;
    uint32_t attributes;
    UINTN size;
    EFI_STATUS status;
  } cases[] = {
      {"a fitting write", u"Bounded", NV | BS, 4, EFI_SUCCESS},
      {"the largest write", u"Bounded", NV | BS, 8, EFI_SUCCESS},
      {"below the minimum", u"Bounded", NV | BS, 3, EFI_INVALID_PARAMETER},
      {"above the maximum", u"Bounded", NV | BS, 9, EFI_INVALID_PARAMETER},
      {"a required attribute missing", u"Bounded", BS, 4, EFI_INVALID_PARAMETER},
      {"a forbidden attribute present", u"Bounded", NV | BS | RT, 4, EFI_INVALID_PARAMETER},
      {"a delete", u"Bounded", 0, 0, EFI_SUCCESS},
      {"a delete with forbidden attributes", u"Bounded", RT, 0, EFI_SUCCESS},
      {"an empty append is no delete", u"Bounded", NV | BS | APPEND, 0, EFI_INVALID_PARAMETER},
      {"a fitting write, locked", u"Locked", NV | BS, 4, EFI_WRITE_PROTECTED},
      {"a delete, locked", u"Locked", 0, 0, EFI_WRITE_PROTECTED},
      {"a bad write to a locked variable fails on its size first", u"Locked", NV | BS, 9,
       EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, Check(c.name, kVendor, c.attributes, c.size));
  }
}

TEST_F(VariablePolicyTest, EachLockTypeBeforeAndAfterTheVariableExists) {
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Open")));
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Now", VARIABLE_POLICY_TYPE_LOCK_NOW)));
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Once", VARIABLE_POLICY_TYPE_LOCK_ON_CREATE)));
  Policy gated = Named(u"Gated", VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE);
  gated.controlValue = 0x5C;
  ASSERT_EQ(EFI_SUCCESS, Register(gated));

  // Asks for a write and then a delete of the same name, because a lock has to hold against both.
  // Checks store nothing, so the first does not affect the second.
  auto writeAndDelete = [&](const char16_t* name) {
    return std::make_pair(Check(name, kVendor, NV | BS, 2), Check(name, kVendor, 0, 0));
  };
  const auto both = [](EFI_STATUS s) { return std::make_pair(s, s); };

  // Nothing exists yet.
  EXPECT_EQ(both(EFI_SUCCESS), writeAndDelete(u"Open"));
  EXPECT_EQ(both(EFI_WRITE_PROTECTED), writeAndDelete(u"Now"));
  EXPECT_EQ(both(EFI_SUCCESS), writeAndDelete(u"Once"));
  EXPECT_EQ(both(EFI_SUCCESS), writeAndDelete(u"Gated"));
  // Lock on create asks with an empty buffer; lock on state reads one byte of "Gate".
  EXPECT_EQ((std::pair<std::u16string, UINTN>{u"Once", 0}), gReader.reads.at(0));
  EXPECT_EQ((std::pair<std::u16string, UINTN>{u"Gate", 1}), gReader.reads.back());

  // "Gated" now exists as well, yet its answer stays EFI_SUCCESS: lock type 3 goes by the
  // controlling variable, not by the target. The two-byte values make the empty-buffer read for
  // "Once" answer EFI_BUFFER_TOO_SMALL.
  for (const char16_t* name : {u"Open", u"Now", u"Once", u"Gated"})
    gReader.variables[{name, kVendor.Data1}] = {1, 2};
  EXPECT_EQ(both(EFI_SUCCESS), writeAndDelete(u"Open"));
  EXPECT_EQ(both(EFI_WRITE_PROTECTED), writeAndDelete(u"Now"));
  EXPECT_EQ(both(EFI_WRITE_PROTECTED), writeAndDelete(u"Once"));
  EXPECT_EQ(both(EFI_SUCCESS), writeAndDelete(u"Gated"));

  // The controlling variable decides lock type 3, in its vendor namespace only.
  const struct {
    const char* what;
    std::optional<Bytes> gate;  // none: absent
    EFI_GUID guid;
    EFI_STATUS readFailure;
    EFI_STATUS status;
  } gates[] = {
      {"the locking value", Bytes{0x5C}, kControlVendor, EFI_SUCCESS, EFI_WRITE_PROTECTED},
      {"another value", Bytes{0x5D}, kControlVendor, EFI_SUCCESS, EFI_SUCCESS},
      {"in another namespace", Bytes{0x5C}, kVendor, EFI_SUCCESS, EFI_SUCCESS},
      {"longer than one byte", Bytes{0x5C, 0}, kControlVendor, EFI_SUCCESS, EFI_SUCCESS},
      {"absent", std::nullopt, kControlVendor, EFI_SUCCESS, EFI_SUCCESS},
      {"unreadable", Bytes{0x5C}, kControlVendor, EFI_DEVICE_ERROR, EFI_ABORTED},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.what);
    // Both places are cleared because the previous round may have put "Gate" under either vendor.
    // The failure status is likewise set anew each round. A two-byte gate does not fit the
    // engine's one-byte read and does not lock, even though its first byte matches, while a device
    // error turns both requests into EFI_ABORTED.
    gReader.variables.erase({u"Gate", kControlVendor.Data1});
    gReader.variables.erase({u"Gate", kVendor.Data1});
    if (g.gate) gReader.variables[{u"Gate", g.guid.Data1}] = *g.gate;
    gReader.failure = g.readFailure;
    EXPECT_EQ(both(g.status), writeAndDelete(u"Gated"));
  }
}

// ---------------------------------------------------------------------------------------------
// Lock requests

TEST_F(VariablePolicyTest, ALockRequestRegistersALockNowPolicyOnceAndFreesItsEntry) {
  const size_t pool = machine().SmramBytesInUse();
  ASSERT_EQ(EFI_SUCCESS, Lock(u"Key"));
  const size_t withTable = machine().SmramBytesInUse();
  // One page for the table and nothing more: the temporary entry built for the request has been
  // given back.
  EXPECT_EQ(pool + 4096, withTable);
  Policy expected = Named(u"Key", VARIABLE_POLICY_TYPE_LOCK_NOW);
  EXPECT_EQ(Build(expected), Dump());
  EXPECT_EQ(EFI_WRITE_PROTECTED, Check(u"Key", kVendor, NV | BS, 1));

  // Again: the variable is locked already.
  EXPECT_EQ(EFI_SUCCESS, Lock(u"Key"));
  EXPECT_EQ(1u, PolicyEntryCount());
  EXPECT_EQ(withTable, machine().SmramBytesInUse());

  // Over a policy of the same name that does not lock: refused.
  Policy sized = Named(u"Sized");
  sized.maxSize = 4;
  ASSERT_EQ(EFI_SUCCESS, Register(sized));
  // The existing policy blocks a second entry of the same name but does not lock the variable, so
  // the request cannot be honoured and must not report success.
  EXPECT_EQ(EFI_ACCESS_DENIED, Lock(u"Sized"));
  // Over lock on create: fine once the variable exists, refused before.
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Once", VARIABLE_POLICY_TYPE_LOCK_ON_CREATE)));
  EXPECT_EQ(EFI_ACCESS_DENIED, Lock(u"Once"));
  // Once the variable exists, the lock-on-create policy already protects it, so the request
  // succeeds without a new entry.
  gReader.variables[{u"Once", kVendor.Data1}] = {1};
  EXPECT_EQ(EFI_SUCCESS, Lock(u"Once"));
  // A wildcard policy over the name is no exact match: the lock goes in beside it.
  ASSERT_EQ(EFI_SUCCESS, Register(Named(u"Ke#")));
  EXPECT_EQ(EFI_SUCCESS, Lock(u"KeA"));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Check(u"KeA", kVendor, NV | BS, 1));
  // "Key", "Sized", "Once", "Ke#" and "KeA". Together they take 266 bytes, so the table stays
  // within its first page and the pool figure does not move.
  EXPECT_EQ(5u, PolicyEntryCount());
  EXPECT_EQ(withTable, machine().SmramBytesInUse());
}

TEST_F(VariablePolicyTest, ALockRequestRefusesBadNamesAndSurvivesAFailedAllocation) {
  EFI_GUID guid = kVendor;
  EXPECT_EQ(EFI_INVALID_PARAMETER, RequestToLock(nullptr, &guid));
  EXPECT_EQ(EFI_INVALID_PARAMETER, RequestToLock(u"", &guid));
  EXPECT_EQ(EFI_INVALID_PARAMETER, RequestToLock(u"Key", nullptr));
  // The longest name whose entry fits in 0xFFFF bytes, and one unit more.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Lock(std::u16string(32745, u'L')));
  EXPECT_EQ(0u, PolicyEntryCount());
  EXPECT_EQ(EFI_SUCCESS, Lock(std::u16string(32744, u'L')));
  EXPECT_EQ(65534u, PolicyTableSize());

  // The long entry leaves 2 of 65536 bytes free, so the 52-byte entry for "Key" forces the table
  // to grow. That is what makes the second allocation below happen, and an unchanged pool figure
  // shows that the temporary entry is freed on that path too.
  const size_t pool = machine().SmramBytesInUse();
  WatchPool(0);  // the entry itself cannot be built
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Lock(u"Key"));
  WatchPool(1);  // the entry is built, the table cannot grow
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Lock(u"Key"));
  EXPECT_EQ(pool, machine().SmramBytesInUse());
  EXPECT_EQ(1u, PolicyEntryCount());
}

// ---------------------------------------------------------------------------------------------
// Dumps

TEST_F(VariablePolicyTest, ADumpAnswersTheBytesUsedAndCopiesTheEntriesBackToBack) {
  UINT32 size = 0;
  EXPECT_EQ(EFI_SUCCESS, DumpPolicy(nullptr, &size));
  EXPECT_EQ(0u, size);

  Policy gated = Named(u"Gated", VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE);
  const Bytes first = Build(Named(u"First"));
  const Bytes second = Build(gated);
  ASSERT_EQ(EFI_SUCCESS, Register(first));
  ASSERT_EQ(EFI_SUCCESS, Register(second));
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  const auto used = static_cast<UINT32>(expected.size());
  EXPECT_EQ(used, PolicyTableSize());

  // Ten bytes more than needed, filled with 0xEE, to reveal a write past the table's end.
  Bytes buffer(used + 10, 0xEE);
  EXPECT_EQ(EFI_INVALID_PARAMETER, DumpPolicy(buffer.data(), nullptr));
  size = used;
  // A null buffer is fine for an empty table but refused here, where the given size says that the
  // entries would fit.
  EXPECT_EQ(EFI_INVALID_PARAMETER, DumpPolicy(nullptr, &size));
  for (UINT32 given : {0u, used - 1}) {
    size = given;
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, DumpPolicy(buffer.data(), &size)) << given;
    EXPECT_EQ(used, size);
  }
  // Neither short call may copy a partial table; they just report the size needed.
  EXPECT_EQ(Bytes(used + 10, 0xEE), buffer);
  // Offering more than needed must bring the size down to the bytes used, with the ten extra bytes
  // left untouched.
  size = used + 10;
  EXPECT_EQ(EFI_SUCCESS, gVariablePolicyProtocol.DumpPolicy(buffer.data(), &size));
  EXPECT_EQ(used, size);
  EXPECT_EQ(expected, Bytes(buffer.begin(), buffer.begin() + used));
  EXPECT_EQ(Bytes(10, 0xEE), Bytes(buffer.begin() + used, buffer.end()));
}

}  // namespace
