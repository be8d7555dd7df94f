// The policy SMI client: entries built and decoded (and malformed dumps refused without a read past
// their end), the paged dump's checks against a handler whose answers do not add up, and the
// client against the whole driver in both forms.
#include "host/PolicySmiClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/Smm.h"
#include "tests/frame/BootedDriver.h"
#include "tests/support/MachineTest.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/PeiImport.h"
#include "varsmm/smi/PolicySmiHandler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The UEFI global variable GUID, the namespace of HwErrRecSupport, which start-up locks.
constexpr EFI_GUID kGlobal = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// kOwn and kOther differ so that a mix-up shows: OnState() puts kOwn in the policy's namespace and
// kOther in the controlling variable's, and the layout test looks for them at offsets 8 and 44.
constexpr EFI_GUID kOwn = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 1, 2}};
constexpr EFI_GUID kOther = {0x0BADF00D, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

// Leaves the sizes and attribute masks at the defaults of PolicyFields, so the policy sets no
// maximum size.
host::PolicyFields LockNow(const std::u16string& name, const EFI_GUID& guid) {
  host::PolicyFields fields;
  fields.nameSpace = guid;
  fields.name = name;
  fields.lockType = VARIABLE_POLICY_TYPE_LOCK_NOW;
  return fields;
}

// With nullopt as name the policy covers the namespace, yet its entry still carries the
// controlling variable's name. The masks come to 3 (NV, BS) for mustHave and 4 (RT) for cantHave,
// the values the layout test expects.
host::PolicyFields OnState(std::optional<std::u16string> name, const std::u16string& control,
                           uint8_t value) {
  host::PolicyFields fields;
  fields.nameSpace = kOwn;
  fields.name = std::move(name);
  fields.minSize = 1;
  fields.maxSize = 64;
  fields.mustHave = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  fields.cantHave = EFI_VARIABLE_RUNTIME_ACCESS;
  fields.lockType = VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE;
  fields.stateNamespace = kOther;
  fields.stateValue = value;
  fields.stateName = control;
  return fields;
}

// Every shape an entry takes: named, name-less, each lock type, a controlling variable with and
// without a name after it, a name beyond ASCII.
std::vector<host::PolicyFields> Shapes() {
  // No name is set, and lockType stays at its default, so this shape covers an entry that has only
  // a size limit.
  host::PolicyFields wholeNamespace;
  wholeNamespace.nameSpace = kOther;
  wholeNamespace.maxSize = 8;
  host::PolicyFields onCreate = LockNow(u"Var##", kOwn);
  onCreate.lockType = VARIABLE_POLICY_TYPE_LOCK_ON_CREATE;
  // Uses the top bit of the mask, so the round trip also covers a value that does not fit a signed
  // 32-bit number.
  onCreate.cantHave = 0x80000000;
  // The order matters to the tests: shape 0 equals the first start-up lock and is refused when
  // registered again, shapes 1 and 4 have no name, and shape 4 is controlled by "C".
  return {LockNow(u"HwErrRecSupport", kGlobal),
          wholeNamespace,
          onCreate,
          OnState(u"Guarded", u"Control", 1),
          OnState(std::nullopt, u"C", 0x5A),
          LockNow(u"Gr\u00fc\u00dfe\u20ac", kOwn)};
}

// Joins the entries back to back without padding, as the decoder expects. A policy too long to
// build yields an empty entry and so adds nothing to the table.
Bytes TableOf(const std::vector<host::PolicyFields>& policies) {
  Bytes table;
  for (const auto& p : policies) {
    const Bytes entry = host::BuildPolicyEntry(p);
    table.insert(table.end(), entry.begin(), entry.end());
  }
  return table;
}

// Decodes from a buffer of exactly the table's size, so that a read past its end stops the test
// under AddressSanitizer.
bool Decode(const Bytes& table, std::vector<host::PolicyFields>* entries, std::string* error) {
  // An empty table gets a one-byte buffer but is still passed with size 0; the copy is skipped
  // because data() of an empty vector may be null.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[table.size() == 0 ? 1 : table.size()]);
  if (!table.empty()) std::memcpy(exact.get(), table.data(), table.size());
  return host::DecodePolicyTable(exact.get(), table.size(), entries, error);
}

// Compares raw bytes rather than decoding them, so a mistake shared by the builder and the decoder
// cannot cancel itself out.
TEST(PolicyEntry, BuildsTheEntryLayoutByteForByte) {
  const Bytes entry = host::BuildPolicyEntry(OnState(u"Ab", u"C", 0x5A));
  // 44-byte header, 18-byte state block, "C\0", "Ab\0".
  ASSERT_EQ(44u + 18u + 4u + 6u, entry.size());
  // Version 0x00010000, size 72 and name offset 66, all little-endian. The offset is 44 for the
  // header, 18 for the state block and 4 for "C" with its terminator.
  const Bytes header = {0x00, 0x00, 0x01, 0x00, 72, 0, 66, 0};
  EXPECT_EQ(header, Bytes(entry.begin(), entry.begin() + 8));
  EXPECT_EQ(0, std::memcmp(entry.data() + 8, &kOwn, 16));
  // From offset 24, four bytes each: minimum 1, maximum 64, mustHave 3, cantHave 4. The lock type
  // 3 follows at offset 40 with three zero bytes after it.
  const Bytes limits = {1, 0, 0, 0, 64, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(limits, Bytes(entry.begin() + 24, entry.begin() + 44));
  EXPECT_EQ(0, std::memcmp(entry.data() + 44, &kOther, 16));
  // From offset 60: the state value, a zero byte, the controlling name at 62 and the policy's own
  // name at 66.
  const Bytes tail = {0x5A, 0, 'C', 0, 0, 0, 'A', 0, 'b', 0, 0, 0};
  EXPECT_EQ(tail, Bytes(entry.begin() + 60, entry.end()));

  // A name-less lock-now entry is the bare header, its name offset at its end.
  host::PolicyFields bare;
  // Setting the lock type keeps the state block out of the entry, which leaves the 44 header
  // bytes.
  bare.lockType = VARIABLE_POLICY_TYPE_LOCK_NOW;
  const Bytes header44 = host::BuildPolicyEntry(bare);
  ASSERT_EQ(44u, header44.size());
  EXPECT_EQ((Bytes{44, 0, 44, 0}), Bytes(header44.begin() + 4, header44.begin() + 8));
  EXPECT_EQ(0xFFu, header44[28]);  // no maximum

  // An entry that would pass 0xFFFF bytes is not built.
  EXPECT_TRUE(host::BuildPolicyEntry(LockNow(std::u16string(0x8000, u'A'), kOwn)).empty());
}

TEST(PolicyTableDecoder, ReadsBackEveryShapeInOrder) {
  const std::vector<host::PolicyFields> shapes = Shapes();
  std::vector<host::PolicyFields> decoded;
  std::string error;
  ASSERT_TRUE(Decode(TableOf(shapes), &decoded, &error)) << error;
  ASSERT_EQ(shapes.size(), decoded.size());
  // The comparison by index also checks that entries keep their order in the table.
  for (size_t i = 0; i < shapes.size(); ++i)
    EXPECT_TRUE(shapes[i] == decoded[i]) << "entry " << i;
  // A missing name has to come back as nullopt, not as an empty string, for both entries without
  // one.
  EXPECT_FALSE(decoded[1].name.has_value());
  EXPECT_FALSE(decoded[4].name.has_value());
  EXPECT_EQ(u"C", decoded[4].stateName);

  // decoded still holds the six shapes here, so this also shows that decoding replaces the old
  // contents instead of adding to them.
  EXPECT_TRUE(Decode({}, &decoded, &error)) << error;
  EXPECT_TRUE(decoded.empty());
}

// A dump is outside input: each malformed table gets an error naming the entry and what is wrong,
// and no byte past the table is read.
TEST(PolicyTableDecoder, RefusesMalformedTables) {
  // Entry 0: "Ab" lock-now (50 bytes); entry 1: lock-on-state, controlling "C", name "Ab" (72).
  const Bytes good = TableOf({LockNow(u"Ab", kOwn), OnState(u"Ab", u"C", 7)});
  // The damage below uses fixed offsets, which hold only for this size: entry 0 is 44 + 6 = 50
  // bytes, so the size field of entry 1 is at 50 + 4 and its name offset at 50 + 6.
  ASSERT_EQ(122u, good.size());
  // Copies two bytes in host order, which matches the table's little-endian fields on the x86
  // platform of the driver.
  const auto set16 = [](Bytes& t, size_t at, uint16_t v) { std::memcpy(t.data() + at, &v, 2); };
  // Each damage works on a fresh copy of the good table, and says is a part of the error text, not
  // the whole of it.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* says;
  };
  // Each case breaks one rule while the rest of the table stays plausible. Entry 1 has 72 bytes
  // left, so a size of 74 passes the end. Entry 0 is 50 bytes, so a name offset of 52 lies outside
  // it, while 40 and 46 lie inside but miss the name start at 44. Byte 48 is entry 0's terminator;
  // clearing byte 44 instead turns its "A" into an early one.
  const Case cases[] = {
      {"header cut short", [](Bytes& t) { t.resize(50 + 30); }, "entry 1 at offset 50: only 30"},
      {"size below 44", [&](Bytes& t) { set16(t, 4, 40); }, "entry 0 at offset 0: size 40"},
      {"size 0", [&](Bytes& t) { set16(t, 4, 0); }, "size 0 is below"},
      {"size past the end", [&](Bytes& t) { set16(t, 50 + 4, 74); }, "passes the end"},
      {"last entry cut short", [](Bytes& t) { t.pop_back(); }, "passes the end"},
      {"name offset past size", [&](Bytes& t) { set16(t, 6, 52); }, "name offset 52 passes"},
      {"name offset inside the header", [&](Bytes& t) { set16(t, 6, 40); }, "starts at 44"},
      {"name offset after the name start", [&](Bytes& t) { set16(t, 6, 46); }, "starts at 44"},
      {"name without terminator", [](Bytes& t) { t[48] = 'x'; }, "terminator"},
      {"terminator before the end", [](Bytes& t) { t[44] = 0; }, "terminator"},
      {"odd name length",
       [&](Bytes& t) {
         // Keeps entry 0 alone and makes it 51 bytes, so its name is 7 bytes long. The last two
         // bytes are zero, which leaves the odd length as the thing to catch.
         t.resize(50);
         t.push_back(0);
         set16(t, 4, 51);
       },
       "terminator"},
      {"unknown version", [](Bytes& t) { t[2] = 2; }, "unknown version 0x20000"},
      {"unknown lock type", [](Bytes& t) { t[40] = 4; }, "unknown lock type 4"},
      {"state block cut short",
       [&](Bytes& t) {
         // Entry 1 is now a consistent bare header of 44 bytes, but its lock type still calls for
         // the 18-byte state block.
         t.resize(50 + 44);
         set16(t, 50 + 4, 44);
         set16(t, 50 + 6, 44);
       },
       "no room for the variable-state block"},
      {"controlling name without terminator",
       [&](Bytes& t) {
         t.resize(50 + 64);  // the state block and "C" with its terminator, no name
         set16(t, 50 + 4, 64);
         set16(t, 50 + 6, 64);
         // The state block ends at 62, so the cut entry keeps just bytes 62 and 63 of the
         // controlling name. With this byte set they are not a zero unit, and nothing ends the
         // name before offset 64.
         t[50 + 63] = 'x';
       },
       "controlling variable's name has no terminator"},
      {"name not right after the controlling name", [&](Bytes& t) { set16(t, 50 + 6, 62); },
       "name offset 62 where the name starts at 66"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy keeps the damage of one case out of the next.
    Bytes table = good;
    c.damage(table);
    std::vector<host::PolicyFields> decoded;
    std::string error;
    EXPECT_FALSE(Decode(table, &decoded, &error));
    EXPECT_NE(std::string::npos, error.find(c.says)) << error;
  }
}

// --- The paged dump against a handler whose answers are scripted ---

struct ScriptedPage {
  // One answer of the handler. The defaults describe a successful, empty and final page.
  EFI_STATUS result = EFI_SUCCESS;
  uint32_t totalSize = 0;
  uint32_t pageSize = 0;
  bool hasMore = false;
};
// What the scripted handler answers, by page requested, and the data byte it fills pages with.
std::vector<ScriptedPage> gScript;
// The pages asked for, in order. Both variables are globals because the handler is a plain
// function, so SetUp() has to clear them for each test.
std::vector<uint32_t> gRequested;

// Reads the page number at offset 20 of the frame and answers in place: result at 12, total size
// at 24, page size at 28, the more flag at 32 and data from 33. The scripted status goes into the
// frame, while the handler itself returns success. A page beyond the script gets EFI_TIMEOUT, so a
// client that asks for too many pages fails.
EFI_STATUS EFIAPI ScriptedHandler(EFI_HANDLE, const VOID*, VOID* buffer, UINTN* size) {
  uint8_t* frame = static_cast<uint8_t*>(buffer);
  uint32_t page = 0;
  std::memcpy(&page, frame + 20, 4);
  gRequested.push_back(page);
  const ScriptedPage answer = page < gScript.size() ? gScript[page] : ScriptedPage{EFI_TIMEOUT};
  std::memcpy(frame + 12, &answer.result, 8);
  std::memcpy(frame + 24, &answer.totalSize, 4);
  std::memcpy(frame + 28, &answer.pageSize, 4);
  frame[32] = answer.hasMore ? 1 : 0;
  // The script may claim more data than the frame can hold; the claimed size goes out unchanged,
  // but the fill stops at the end of the buffer.
  const size_t fill = std::min<size_t>(answer.pageSize, *size - 33);
  // Filling each page with its own number lets a test see which page a byte of the joined table
  // came from.
  std::memset(frame + 33, static_cast<int>(page), fill);
  return EFI_SUCCESS;
}

// Puts ScriptedHandler in the place of the driver's policy handler by registering it under the
// same GUID, with no driver started.
class PolicyDumpPagingTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    gScript.clear();
    gRequested.clear();
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, machine().Smst()->SmiHandlerRegister(ScriptedHandler,
                                                                &kVariablePolicySmiGuid, &handle));
  }
};

// The data bytes in one full page: 16327, as the "hold 16327 of 16337" case below spells out for a
// total of kPage + 10.
constexpr uint32_t kPage = POLICY_SMI_DUMP_PAGE_SIZE;

TEST_F(PolicyDumpPagingTest, JoinsThePagesInOrder) {
  // Two full pages and 10 bytes more. Page 0 reports just the total, so the data arrives in pages
  // 1 to 3.
  const uint32_t total = 2 * kPage + 10;
  gScript = {{EFI_SUCCESS, total, 0, true},
             {EFI_SUCCESS, total, kPage, true},
             {EFI_SUCCESS, total, kPage, true},
             {EFI_SUCCESS, total, 10, false}};
  host::PolicySmiClient client(machine());
  Bytes table;
  ASSERT_EQ(EFI_SUCCESS, client.Dump(&table));
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), gRequested);
  ASSERT_EQ(total, table.size());
  // The checks sit on both sides of the first page boundary and at the start and end of the last
  // page, where a wrong copy offset would show.
  EXPECT_EQ(1, table[0]);
  EXPECT_EQ(1, table[kPage - 1]);
  EXPECT_EQ(2, table[kPage]);
  EXPECT_EQ(3, table[2 * kPage]);
  EXPECT_EQ(3, table.back());
}

TEST_F(PolicyDumpPagingTest, AnswersThatDoNotAddUpAreAProtocolError) {
  const uint32_t total = kPage + 10;
  struct Case {
    const char* what;
    std::vector<ScriptedPage> script;
    EFI_STATUS expected;
    const char* says;
  };
  // The total is 16337 unless a case says otherwise, so 10 bytes are left after one full page and
  // a page of 11 is too many. A page of kPage + 1 is refused even though 3 * kPage are still due,
  // so the page size is a limit of its own. In the last two cases the handler's status comes back
  // unchanged, and an empty says matches whatever text is there.
  const Case cases[] = {
      {"page 0 carries data", {{EFI_SUCCESS, total, 5, true}}, EFI_PROTOCOL_ERROR, "page 0"},
      {"a total but no pages", {{EFI_SUCCESS, total, 0, false}}, EFI_PROTOCOL_ERROR, "no pages"},
      {"the total changes",
       {{EFI_SUCCESS, total, 0, true}, {EFI_SUCCESS, total + 1, kPage, true}},
       EFI_PROTOCOL_ERROR,
       "total size"},
      {"a short page with more to come",
       {{EFI_SUCCESS, total, 0, true}, {EFI_SUCCESS, total, 100, true}},
       EFI_PROTOCOL_ERROR,
       "short page"},
      {"a page past the total",
       {{EFI_SUCCESS, total, 0, true},
        {EFI_SUCCESS, total, kPage, true},
        {EFI_SUCCESS, total, 11, false}},
       EFI_PROTOCOL_ERROR,
       "11 bytes, 10 left"},
      {"a page larger than a page",
       {{EFI_SUCCESS, 3 * kPage, 0, true}, {EFI_SUCCESS, 3 * kPage, kPage + 1, true}},
       EFI_PROTOCOL_ERROR,
       "left to fetch"},
      {"more pages past the total",
       {{EFI_SUCCESS, kPage, 0, true}, {EFI_SUCCESS, kPage, kPage, true}},
       EFI_PROTOCOL_ERROR,
       "none left"},
      {"the pages stop early",
       {{EFI_SUCCESS, total, 0, true}, {EFI_SUCCESS, total, kPage, false}},
       EFI_PROTOCOL_ERROR,
       "hold 16327 of 16337"},
      {"a page request refused",
       {{EFI_SUCCESS, total, 0, true}, {EFI_TIMEOUT, 0, 0, false}},
       EFI_TIMEOUT,
       ""},
      {"the start refused", {{EFI_OUT_OF_RESOURCES, 0, 0, false}}, EFI_OUT_OF_RESOURCES, ""},
  };
  // One client serves all the cases, so a failed dump must leave nothing behind that upsets the
  // next one.
  host::PolicySmiClient client(machine());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gScript = c.script;
    // A marker byte, so that a partly filled or cleared table can be told from an untouched one.
    Bytes table = {0xEE};
    std::string problem;
    EXPECT_EQ(c.expected, client.Dump(&table, &problem));
    EXPECT_NE(std::string::npos, problem.find(c.says)) << problem;
    EXPECT_EQ(Bytes{0xEE}, table);  // left alone on failure
  }
}

TEST_F(PolicyDumpPagingTest, AnEmptyTableNeedsNoPages) {
  // With a total of 0 the client stops after page 0, and the byte already in table has to be gone.
  gScript = {{EFI_SUCCESS, 0, 0, false}};
  host::PolicySmiClient client(machine());
  Bytes table = {1};
  EXPECT_EQ(EFI_SUCCESS, client.Dump(&table));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(std::vector<uint32_t>{0}, gRequested);
}

// A bare machine has no policy handler registered, so the error of the SMI itself must reach the
// caller.
TEST(PolicySmiClientRefused, ReturnsTheSmisOwnErrorWithoutAHandler) {
  host::Machine machine;
  host::PolicySmiClient client(machine);
  Bytes table;
  bool enabled = false;
  EXPECT_EQ(EFI_NOT_FOUND, client.Dump(&table));
  EXPECT_EQ(EFI_NOT_FOUND, client.IsEnabled(&enabled));
  EXPECT_EQ(EFI_NOT_FOUND, client.Lock());
}

// --- The client against the whole driver ---

class PolicySmiClientTest : public test::BootedDriverTest {
 protected:
  // A failed ASSERT here leaves Boot() alone; the test that called it carries on.
  void Boot() {
    Platform();
    ASSERT_EQ(EFI_SUCCESS, Start());
  }
  // Dumps and decodes through a new client. The checks are EXPECTs because GoogleTest's ASSERTs
  // need a function that returns void.
  std::vector<host::PolicyFields> Policies() {
    host::PolicySmiClient client(machine());
    Bytes table;
    std::string problem;
    EXPECT_EQ(EFI_SUCCESS, client.Dump(&table, &problem)) << problem;
    std::vector<host::PolicyFields> policies;
    std::string error;
    EXPECT_TRUE(host::DecodePolicyTable(table.data(), table.size(), &policies, &error)) << error;
    return policies;
  }
  // The two lock-now policies start-up registers.
  static std::vector<host::PolicyFields> StartupLocks() {
    // In the order the dump returns them, since the tests compare by index.
    return {LockNow(u"HwErrRecSupport", kGlobal), LockNow(u"ZolPeiVarStr", kZolPeiVarStrGuid)};
  }
};

TEST_P(PolicySmiClientTest, AFirstBootHoldsTheTwoStartUpLocks) {
  Boot();
  const auto policies = Policies();
  ASSERT_EQ(2u, policies.size());
  EXPECT_TRUE(StartupLocks()[0] == policies[0]);
  EXPECT_TRUE(StartupLocks()[1] == policies[1]);

  host::PolicySmiClient client(machine());
  // Starts out false, so the true checked below must come from the call.
  bool enabled = false;
  EXPECT_EQ(EFI_SUCCESS, client.IsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(EFI_WRITE_PROTECTED, client.Disable());
}

TEST_P(PolicySmiClientTest, RegisteredPoliciesComeBackInTheDumpUntilTheLock) {
  Boot();
  host::PolicySmiClient client(machine());
  const std::vector<host::PolicyFields> shapes = Shapes();
  // The first shape repeats a start-up lock exactly: refused, the table unchanged.
  EXPECT_EQ(EFI_ALREADY_STARTED, client.Register(host::BuildPolicyEntry(shapes[0])));
  // Starts at 1 because shape 0 was refused just above.
  for (size_t i = 1; i < shapes.size(); ++i)
    EXPECT_EQ(EFI_SUCCESS, client.Register(host::BuildPolicyEntry(shapes[i]))) << i;
  // Without this change the policy would have no maximum and would be accepted, as LockNow()
  // entries are; a maximum of 0 is what gets it refused.
  host::PolicyFields noMaximum = LockNow(u"Zero", kOwn);
  noMaximum.maxSize = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, client.Register(host::BuildPolicyEntry(noMaximum)));

  std::vector<host::PolicyFields> expected = StartupLocks();
  // New policies follow the start-up locks in the order of registration.
  expected.insert(expected.end(), shapes.begin() + 1, shapes.end());
  auto policies = Policies();
  ASSERT_EQ(expected.size(), policies.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(expected[i] == policies[i]) << i;

  EXPECT_EQ(EFI_SUCCESS, client.Lock());
  // The lock is one-way: a second Lock() and later registrations are refused, while dumps go on
  // working.
  EXPECT_EQ(EFI_WRITE_PROTECTED, client.Lock());
  EXPECT_EQ(EFI_WRITE_PROTECTED, client.Register(host::BuildPolicyEntry(LockNow(u"Late", kOwn))));
  EXPECT_EQ(expected.size(), Policies().size());
}

// A table of several pages, its last one partly filled, comes back byte for byte.
TEST_P(PolicySmiClientTest, ATableOfSeveralPagesComesBackWhole) {
  Boot();
  host::PolicySmiClient client(machine());
  Bytes expected = TableOf(StartupLocks());
  // Registers policies until the table passes two and a half pages, 40817 bytes. An entry is 44 +
  // 2 * 209 = 462 bytes and the start-up locks take 146, so 89 entries give 41264 bytes, of which
  // 8610 fall in the last page. Entries therefore straddle the page ends.
  for (int i = 0; expected.size() < 2 * kPage + kPage / 2; ++i) {
    const auto letter = [](char16_t first, int offset) {
      return static_cast<char16_t>(first + offset);
    };
    // The letters count i in base 26, which keeps the names distinct: 27 gives 200 times "B", then
    // "b" and "a".
    const std::u16string name = u"Policy" + std::u16string(200, letter(u'A', i % 26)) +
                                letter(u'a', i / 26 % 26) + letter(u'a', i / 676);
    const Bytes entry = host::BuildPolicyEntry(LockNow(name, kOwn));
    ASSERT_EQ(EFI_SUCCESS, client.Register(entry)) << i;
    // expected grows along with the registrations, so the loop condition follows the real size of
    // the table.
    expected.insert(expected.end(), entry.begin(), entry.end());
  }
  Bytes table;
  std::string problem;
  ASSERT_EQ(EFI_SUCCESS, client.Dump(&table, &problem)) << problem;
  EXPECT_TRUE(expected == table) << table.size() << " bytes, expected " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Forms, PolicySmiClientTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
