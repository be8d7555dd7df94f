// The policy SMI handler: frames refused untouched, header faults answered in the result field,
// each command, the dump's snapshot and pages, and the handler as a booted driver serves it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Frame.h"
#include "common/uefi/Guids.h"
#include "tests/frame/BootedDriver.h"
#include "tests/support/MachineTest.h"
#include "tests/support/SmmPoolWatch.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/PeiImport.h"
#include "varsmm/smi/PolicySmiHandler.h"

namespace {

// The vendor namespace for entries the tests make. Its Data1 is far above the small indexes
// FillTable counts through, so a named entry under kVendor does not share a namespace with the
// filler entries.
constexpr EFI_GUID kVendor = {0x2B7F3C51, 0x90A4, 0x4E6D, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr uint8_t kFill = 0xA5;  // what the caller's buffer holds where the handler must not write
constexpr size_t kPage = POLICY_SMI_DUMP_PAGE_SIZE;

// The controlling variable of a lock-type-3 entry.
struct VarState {
  EFI_GUID guid;
  uint8_t value;
  std::u16string name;
};

// Low byte first, then a two-byte terminator, so n units take 2n + 2 bytes: "Plain" takes 12.
void PutUtf16(std::vector<uint8_t>& bytes, const std::u16string& text) {
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

// A well-formed entry; an empty name makes a whole-namespace entry.
std::vector<uint8_t> Entry(const EFI_GUID& ns, const std::u16string& name, uint8_t lockType = 0,
                           const VarState* state = nullptr) {
  VariablePolicyEntry header = {};
  header.Version = VARIABLE_POLICY_ENTRY_REVISION;
  header.Namespace = ns;
  header.MaxSize = VARIABLE_POLICY_NO_MAX_SIZE;
  header.LockPolicyType = lockType;
  // The header's room is reserved first and its fields are copied in last, because NameOffset and
  // Size are known only once the variable parts have been appended.
  std::vector<uint8_t> bytes(sizeof(header));
  // The lock-state block and the controlling variable's name sit between the header and the
  // entry's own name, so they push NameOffset back.
  if (state != nullptr) {
    VariableLockOnVarState block = {state->guid, state->value, 0};
    const auto* raw = reinterpret_cast<const uint8_t*>(&block);
    bytes.insert(bytes.end(), raw, raw + sizeof(block));
    PutUtf16(bytes, state->name);
  }
  // Set even without a name. A whole-namespace entry then has NameOffset equal to Size (44 and
  // 44), while "Plain" gives NameOffset 44 and Size 44 + 12 = 56.
  header.NameOffset = static_cast<UINT16>(bytes.size());
  if (!name.empty()) PutUtf16(bytes, name);
  header.Size = static_cast<UINT16>(bytes.size());
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}

// A request of length bytes: the header, then kFill everywhere (the result field too).
std::vector<uint8_t> Frame(UINT32 command, size_t length, UINT32 signature = POLICY_SMI_SIGNATURE,
                           UINT32 revision = POLICY_SMI_REVISION) {
  std::vector<uint8_t> frame(std::max<size_t>(length, 1), kFill);  // one byte to point at
  const UINT32 fields[] = {signature, revision, command};
  // A length below 12 cuts the three fields short instead of writing past the buffer.
  std::memcpy(frame.data(), fields, std::min(length, sizeof(fields)));
  frame.resize(length);
  return frame;
}

// Copies the value out, since fields here are not aligned: the 64-bit result starts at byte 12.
// There is no bounds check, so the caller must pass a vector that reaches offset + sizeof(T).
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}
// Needs a frame of at least the 20 header bytes. Where the handler wrote no result, this reads
// back the fill.
EFI_STATUS Result(const std::vector<uint8_t>& frame) {
  return At<UINT64>(frame, offsetof(PolicySmiHeader, Result));
}

// The outputs of a dump request.
struct DumpAnswer {
  EFI_STATUS result;
  // Bytes in the whole snapshot, not in this page.
  UINT32 total;
  // Zero for page 0, which opens the dump and carries no data.
  UINT32 pageSize;
  uint8_t hasMore;
  std::vector<uint8_t> data;  // pageSize bytes from offset 33
};
std::vector<uint8_t> DumpFrame(UINT32 page) {
  std::vector<uint8_t> frame = Frame(POLICY_SMI_DUMP, POLICY_SMI_DUMP_MIN_LENGTH);
  // The page number is the first field after the header. The output fields behind it keep kFill,
  // so one the handler fails to write shows up as 0xA5 bytes.
  std::memcpy(frame.data() + POLICY_SMI_HEADER_SIZE, &page, sizeof(page));
  return frame;
}
DumpAnswer ReadDump(const std::vector<uint8_t>& frame) {
  // After the 20-byte header come the page number at +0, the total at +4, the page size at +8 and
  // the more flag at +12; data starts at +13, which is offset 33.
  constexpr size_t base = POLICY_SMI_HEADER_SIZE;
  DumpAnswer answer = {Result(frame),
                       At<UINT32>(frame, base + 4),
                       At<UINT32>(frame, base + 8),
                       frame[base + 12],
                       {}};
  // Clamped so that a wrong page size from the handler fails an expectation instead of making the
  // copy run past the frame.
  const size_t size = std::min<size_t>(answer.pageSize, kPage);
  answer.data.assign(frame.begin() + POLICY_SMI_DUMP_DATA_OFFSET,
                     frame.begin() + POLICY_SMI_DUMP_DATA_OFFSET + size);
  return answer;
}

// The handler called directly, with the engine set up by the constructors and an empty table.
class PolicySmiHandlerTest : public test::MachineTest {
 protected:
  void SetUp() override {
    // The base class goes first because the constructors take their system table from its machine.
    // The state is reset before they run, so a lock or an entry from an earlier test does not
    // carry over.
    MachineTest::SetUp();
    ResetVarSmmState();
    VarSmmConstructors(nullptr, machine().SystemTable());
  }
  void TearDown() override {
    // Lifts a limit that a failed assertion may have left in place. This needs the machine, so it
    // comes before the base class tears down.
    AllowAllocations();
    MachineTest::TearDown();
    ResetVarSmmState();
  }

  void LimitAllocations(int granted) { test::WatchSmmPool(machine(), granted); }
  void AllowAllocations() { test::UnwatchSmmPool(machine()); }

  // Places frame in the communication area at offset `at`, calls the handler with its length and
  // reads the area back into frame. Returns the handler's status.
  EFI_STATUS Call(std::vector<uint8_t>& frame, size_t at = 0) {
    // A nonzero offset lets a test hand the handler an unaligned buffer. Offset plus frame must
    // fit in the communication area.
    uint8_t* buffer = machine().CommArea() + at;
    std::memcpy(buffer, frame.data(), frame.size());
    UINTN length = frame.size();
    // The status tells only whether the frame was accepted for an answer. A request that fails
    // still returns EFI_SUCCESS here, with its error in the result field.
    const EFI_STATUS status = PolicySmiHandler(nullptr, nullptr, buffer, &length);
    EXPECT_EQ(length, frame.size()) << "the handler changed the length";
    std::memcpy(frame.data(), buffer, frame.size());
    return status;
  }
  DumpAnswer Dump(UINT32 page) {
    std::vector<uint8_t> frame = DumpFrame(page);
    // Holds for refused pages too: their error is in the answer's result, which the caller checks.
    EXPECT_EQ(Call(frame), EFI_SUCCESS);
    return ReadDump(frame);
  }
  // Sends the entry in a request of the given length, which may be shorter or longer than the
  // entry needs. The length must be at least the header size, or the subtraction below wraps.
  EFI_STATUS Register(const std::vector<uint8_t>& entry, size_t length) {
    std::vector<uint8_t> frame = Frame(POLICY_SMI_REGISTER, length);
    // A short request cuts the entry's tail off; a long one leaves kFill behind it.
    std::memcpy(frame.data() + POLICY_SMI_HEADER_SIZE, entry.data(),
                std::min(entry.size(), length - POLICY_SMI_HEADER_SIZE));
    EXPECT_EQ(Call(frame), EFI_SUCCESS);
    return Result(frame);
  }
  // For commands without input. The length must cover the 20-byte header, because the result is
  // read from it.
  EFI_STATUS Simple(UINT32 command, size_t length = POLICY_SMI_HEADER_SIZE) {
    std::vector<uint8_t> frame = Frame(command, length);
    EXPECT_EQ(Call(frame), EFI_SUCCESS);
    return Result(frame);
  }

  // The table as DumpPolicy gives it.
  static std::vector<uint8_t> Table() {
    // The first call only asks for the size. An empty table needs no buffer, so it answers
    // EFI_SUCCESS with size 0 instead of EFI_BUFFER_TOO_SMALL.
    UINT32 size = 0;
    const EFI_STATUS query = DumpPolicy(nullptr, &size);
    EXPECT_EQ(query, size == 0 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(DumpPolicy(bytes.data(), &size), EFI_SUCCESS);
    bytes.resize(size);
    return bytes;
  }
  // Registers entries straight through the engine until the table holds exactly `total` bytes:
  // whole-namespace entries of 44 bytes, then one named entry of the rest (46 to 88 bytes).
  static void FillTable(size_t total) {
    ASSERT_EQ(PolicyTableSize(), 0u);
    UINT32 index = 0;
    // Stops while at least one entry's worth is left for the named one. For 200 bytes the
    // remainder goes 200, 156, 112, 68; 68 is below 88, so three filler entries are made and 68
    // bytes remain.
    while (total - PolicyTableSize() >= 2 * sizeof(VariablePolicyEntry)) {
      EFI_GUID ns = kVendor;
      // A fresh namespace per entry, since registering the same target twice answers
      // EFI_ALREADY_STARTED and the table would not grow.
      ns.Data1 = index++;
      ASSERT_EQ(RegisterPolicy(Raw(Entry(ns, u""))), EFI_SUCCESS);
    }
    const size_t rest = total - PolicyTableSize();
    // Names grow in steps of two bytes, so an odd total cannot be reached.
    ASSERT_EQ(rest % 2, 0u);
    // Room for one character and the terminator. With less, the name would come out empty, or its
    // length would wrap below zero.
    ASSERT_GE(rest, sizeof(VariablePolicyEntry) + 4);
    // The last unit is the terminator Entry adds: a rest of 68 gives (68 - 44) / 2 - 1 = 11
    // characters, and 44 + 24 is 68 again.
    const std::u16string name((rest - sizeof(VariablePolicyEntry)) / 2 - 1, u'N');
    ASSERT_EQ(RegisterPolicy(Raw(Entry(kVendor, name))), EFI_SUCCESS);
    ASSERT_EQ(PolicyTableSize(), total);
  }
  // Borrows the vector's bytes. Given a temporary, the pointer lasts only to the end of the full
  // expression, which is enough for the RegisterPolicy calls here.
  static const VariablePolicyEntry* Raw(const std::vector<uint8_t>& bytes) {
    return reinterpret_cast<const VariablePolicyEntry*>(bytes.data());
  }
};

TEST_F(PolicySmiHandlerTest, BadFramesAreRefusedWithTheBufferUntouched) {
  enum class Where { Comm, Smram, NoValidation };
  struct Case {
    const char* what;
    size_t length;
    Where where;
  };
  const Case cases[] = {
      {"one byte above 16 KiB", POLICY_SMI_MAX_LENGTH + 1, Where::Comm},
      {"far above 16 KiB", 0x10000, Where::Comm},
      {"one byte short of the header", POLICY_SMI_HEADER_SIZE - 1, Where::Comm},
      {"empty", 0, Where::Comm},
      {"inside SMRAM", 64, Where::Smram},
      {"no validation protocol", 64, Where::NoValidation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The request itself is well formed as far as its length allows, so only the length, the place
    // or the absent protocol can cause the refusal.
    std::vector<uint8_t> frame = Frame(POLICY_SMI_IS_ENABLED, c.length);
    uint8_t* buffer = machine().CommArea();
    BufferValidationProtocol* validation = gFrame.BufferValidation;
    if (c.where == Where::Smram) {
      VOID* smram = nullptr;
      ASSERT_EQ(machine().Smst()->SmmAllocatePool(EfiRuntimeServicesData, c.length, &smram),
                EFI_SUCCESS);
      buffer = static_cast<uint8_t*>(smram);
    }
    // Without the protocol the handler cannot check where the buffer lies, and must refuse even
    // one in the normal communication area.
    if (c.where == Where::NoValidation) gFrame.BufferValidation = nullptr;
    std::memcpy(buffer, frame.data(), frame.size());

    UINTN length = c.length;
    // Unlike a header fault, this is refused through the returned status, and the comparison below
    // proves that no result was written.
    EXPECT_EQ(PolicySmiHandler(nullptr, nullptr, buffer, &length), EFI_INVALID_PARAMETER);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(std::memcmp(buffer, frame.data(), frame.size()), 0);

    // Put back within the loop; otherwise the null-pointer checks after it could pass merely
    // because the protocol is absent.
    gFrame.BufferValidation = validation;
    if (c.where == Where::Smram) machine().Smst()->SmmFreePool(buffer);
  }

  UINTN length = 64;
  EXPECT_EQ(PolicySmiHandler(nullptr, nullptr, nullptr, &length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PolicySmiHandler(nullptr, nullptr, machine().CommArea(), nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(PolicySmiHandlerTest, HeaderFaultsAreAnsweredInTheResultFieldAlone) {
  struct Case {
    const char* what;
    UINT32 signature;
    UINT32 revision;
    UINT32 command;
    EFI_STATUS expected;
  };
  // A bad signature or revision is an invalid parameter, an unknown command is unsupported. The
  // first three cases carry the lock command, so a handler that ran it despite the fault would
  // make the lock at the end of the test fail.
  const Case cases[] = {
      {"signature bytes reversed", 0x56435043, POLICY_SMI_REVISION, POLICY_SMI_LOCK,
       EFI_INVALID_PARAMETER},
      {"revision 2", POLICY_SMI_SIGNATURE, 2, POLICY_SMI_LOCK, EFI_INVALID_PARAMETER},
      {"revision 0", POLICY_SMI_SIGNATURE, 0, POLICY_SMI_LOCK, EFI_INVALID_PARAMETER},
      {"command 0", POLICY_SMI_SIGNATURE, POLICY_SMI_REVISION, 0, EFI_UNSUPPORTED},
      {"command 6", POLICY_SMI_SIGNATURE, POLICY_SMI_REVISION, 6, EFI_UNSUPPORTED},
      {"command ~0", POLICY_SMI_SIGNATURE, POLICY_SMI_REVISION, 0xFFFFFFFF, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    for (size_t at : {size_t{0}, size_t{3}}) {  // the result field lands unaligned at 3
      SCOPED_TRACE(testing::Message() << c.what << " at offset " << at);
      // 40 bytes leave 20 behind the header, where a stray write would show against the fill.
      const std::vector<uint8_t> sent = Frame(c.command, 40, c.signature, c.revision);
      std::vector<uint8_t> frame = sent;
      EXPECT_EQ(Call(frame, at), EFI_SUCCESS);
      EXPECT_EQ(Result(frame), c.expected);
      // The result takes bytes 12 to 19. Restoring them from the sent frame lets one comparison
      // cover everything else.
      std::memcpy(frame.data() + 12, sent.data() + 12, 8);
      EXPECT_EQ(frame, sent) << "bytes outside the result field changed";
    }
  }
  // A bad header locks nothing.
  EXPECT_EQ(Simple(POLICY_SMI_LOCK), EFI_SUCCESS);
}

TEST_F(PolicySmiHandlerTest, CommandsAnswerAsTheEngine) {
  std::vector<uint8_t> frame = Frame(POLICY_SMI_IS_ENABLED, POLICY_SMI_IS_ENABLED_LENGTH);
  ASSERT_EQ(Call(frame), EFI_SUCCESS);
  EXPECT_EQ(Result(frame), EFI_SUCCESS);
  // The answer is the one byte right after the header.
  EXPECT_EQ(frame[POLICY_SMI_HEADER_SIZE], TRUE);
  // With no room for the answer byte, the header still fits, so the error comes in the result
  // field.
  EXPECT_EQ(Simple(POLICY_SMI_IS_ENABLED, POLICY_SMI_IS_ENABLED_LENGTH - 1), EFI_INVALID_PARAMETER);

  // Disabling is refused even before the lock.
  EXPECT_EQ(Simple(POLICY_SMI_DISABLE), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Simple(POLICY_SMI_LOCK), EFI_SUCCESS);
  // The lock is not idempotent: a repeat reports write protection, though the policy stays locked.
  EXPECT_EQ(Simple(POLICY_SMI_LOCK), EFI_WRITE_PROTECTED);
  const std::vector<uint8_t> late = Entry(kVendor, u"Late");
  EXPECT_EQ(Register(late, POLICY_SMI_HEADER_SIZE + late.size()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(PolicyEntryCount(), 0u);
  // Still enabled once locked.
  frame = Frame(POLICY_SMI_IS_ENABLED, POLICY_SMI_IS_ENABLED_LENGTH);
  ASSERT_EQ(Call(frame), EFI_SUCCESS);
  EXPECT_EQ(frame[POLICY_SMI_HEADER_SIZE], TRUE);
}

TEST_F(PolicySmiHandlerTest, RegisterTakesTheEntryFromTheRequest) {
  const VarState state = {kEfiGlobalVariableGuid, 1, u"Controller"};
  const std::vector<uint8_t> onState = Entry(kVendor, u"Guarded##", 3, &state);
  // A request longer than its entry is fine: the entry's size says where it ends.
  ASSERT_EQ(Register(onState, POLICY_SMI_HEADER_SIZE + onState.size() + 8), EFI_SUCCESS);
  // The table holds exactly the entry's bytes; the eight fill bytes behind it in the request were
  // not stored.
  EXPECT_EQ(Table(), onState);

  const std::vector<uint8_t> named = Entry(kVendor, u"Plain");  // 56 bytes: a 76-byte request
  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
    size_t length;
  };
  std::vector<uint8_t> oldVersion = named;
  // The version is little-endian, so the 1 of 0x10000 is in byte 2.
  oldVersion[2] = 0;  // 0x10000 -> 0
  std::vector<uint8_t> shortSize = named;
  // Byte 4 is the low byte of Size. It becomes 43, one less than a bare entry, while the buffer
  // still holds 56 bytes.
  shortSize[4] = sizeof(VariablePolicyEntry) - 1;
  // In the cut entry, the 20 bytes taken off are u"Guarded##" with its terminator, ten units of
  // two bytes. The request thus ends just where the entry's own name should begin, although Size
  // still counts it.
  const Case cases[] = {
      {"one byte short of the entry", named, POLICY_SMI_HEADER_SIZE + named.size() - 1},
      {"shorter than a bare entry", Entry(kVendor, u""), POLICY_SMI_REGISTER_MIN_LENGTH - 1},
      {"lock-type-3 entry cut after its controlling name", onState,
       POLICY_SMI_HEADER_SIZE + onState.size() - 2 * 10},
      {"version 0", oldVersion, POLICY_SMI_HEADER_SIZE + named.size()},
      {"size below a bare entry", shortSize, POLICY_SMI_HEADER_SIZE + named.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused frame leaves the whole entry in the SMRAM copy: only the checks on this request
    // keep the engine from reading past it.
    std::vector<uint8_t> primer = Frame(POLICY_SMI_REGISTER, 0x200, POLICY_SMI_SIGNATURE, 2);
    std::memcpy(primer.data() + POLICY_SMI_HEADER_SIZE, named.data(), named.size());
    ASSERT_EQ(Call(primer), EFI_SUCCESS);
    EXPECT_EQ(Register(c.entry, c.length), EFI_INVALID_PARAMETER);
    // Only the lock-type-3 entry registered above is in the table.
    EXPECT_EQ(PolicyEntryCount(), 1u);
  }
  ASSERT_EQ(Register(named, POLICY_SMI_HEADER_SIZE + named.size()), EFI_SUCCESS);
  // The same name and namespace again is refused, and the count below shows no second copy was
  // added.
  EXPECT_EQ(Register(named, POLICY_SMI_HEADER_SIZE + named.size()), EFI_ALREADY_STARTED);
  EXPECT_EQ(PolicyEntryCount(), 2u);
}

TEST_F(PolicySmiHandlerTest, DumpPagesOutTheSnapshotAndFreesItWithTheLastPage) {
  // An exact multiple of the page size: page 2 is full and still the last, so a rounding error in
  // the page count would announce a third page.
  FillTable(2 * kPage);
  const std::vector<uint8_t> table = Table();
  const size_t poolBefore = machine().SmramBytesInUse();
  const size_t blocksBefore = machine().SmramAllocationCount();

  std::vector<uint8_t> frame = DumpFrame(0);
  ASSERT_EQ(Call(frame), EFI_SUCCESS);
  const DumpAnswer start = ReadDump(frame);
  EXPECT_EQ(start.result, EFI_SUCCESS);
  EXPECT_EQ(start.total, 2 * kPage);
  EXPECT_EQ(start.pageSize, 0u);
  EXPECT_EQ(start.hasMore, 1);
  EXPECT_EQ(frame[POLICY_SMI_DUMP_DATA_OFFSET], kFill) << "page 0 carries no data";
  EXPECT_EQ(frame.back(), kFill);
  // The snapshot costs exactly the table's size in SMRAM.
  EXPECT_EQ(machine().SmramBytesInUse(), poolBefore + 2 * kPage);

  // The pages show the table as page 0 found it, whatever is registered meanwhile.
  ASSERT_EQ(RegisterPolicy(Raw(Entry(kVendor, u"AfterTheSnapshot"))), EFI_SUCCESS);
  // Measured after the registration, which changes the table's own memory, and while the snapshot
  // is still held. The drop checked below is then the snapshot alone.
  const size_t poolDuringDump = machine().SmramBytesInUse();

  std::vector<uint8_t> dumped;
  // Data pages count from 1, since page 0 only opens the dump.
  for (UINT32 page = 1; page <= 2; ++page) {
    SCOPED_TRACE(page);
    const DumpAnswer answer = Dump(page);
    EXPECT_EQ(answer.result, EFI_SUCCESS);
    EXPECT_EQ(answer.total, 2 * kPage);
    EXPECT_EQ(answer.pageSize, kPage);
    EXPECT_EQ(answer.hasMore, page == 1 ? 1 : 0);
    dumped.insert(dumped.end(), answer.data.begin(), answer.data.end());
  }
  EXPECT_EQ(dumped, table);
  EXPECT_EQ(machine().SmramBytesInUse(), poolDuringDump - 2 * kPage);
  // The extra entry leaves the number of blocks as it was, so a higher count could only be a
  // snapshot still held.
  EXPECT_EQ(machine().SmramAllocationCount(), blocksBefore) << "a snapshot was left behind";
  EXPECT_EQ(Dump(1).result, EFI_TIMEOUT) << "the dump ended with its last page";
}

TEST_F(PolicySmiHandlerTest, LastPageCarriesTheRest) {
  // 16327 + 101 = 16428 bytes, an even total as FillTable requires, leaves 101 bytes for page 2.
  FillTable(kPage + 101);
  const std::vector<uint8_t> table = Table();
  ASSERT_EQ(Dump(0).total, kPage + 101);
  // Page 1 has to be read before page 2, because serving the last page frees the snapshot.
  const DumpAnswer first = Dump(1);
  const DumpAnswer last = Dump(2);
  EXPECT_EQ(first.pageSize, kPage);
  EXPECT_EQ(first.hasMore, 1);
  EXPECT_EQ(last.result, EFI_SUCCESS);
  EXPECT_EQ(last.pageSize, 101u);
  EXPECT_EQ(last.hasMore, 0);
  std::vector<uint8_t> dumped = first.data;
  dumped.insert(dumped.end(), last.data.begin(), last.data.end());
  EXPECT_EQ(dumped, table);
}

TEST_F(PolicySmiHandlerTest, PagesOutsideADumpOrAboveTheCountAreRefused) {
  // 200 bytes fit in one page, so page 2 is the first one above the count.
  FillTable(200);
  const DumpAnswer orphan = Dump(1);  // no page 0 yet
  EXPECT_EQ(orphan.result, EFI_TIMEOUT);
  EXPECT_EQ(orphan.total, 0u);
  EXPECT_EQ(orphan.pageSize, 0u);
  EXPECT_EQ(orphan.hasMore, 0);

  ASSERT_EQ(Dump(0).result, EFI_SUCCESS);
  // 0x80000001 would put the page start at 2^31 x 16327, past 32 bits.
  for (UINT32 page : {2u, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(page);
    const DumpAnswer answer = Dump(page);
    EXPECT_EQ(answer.result, EFI_INVALID_PARAMETER);
    // A refused page still reports the open dump's total, unlike the orphan page above, which has
    // no dump to describe.
    EXPECT_EQ(answer.total, 200u);
  }
  // Page 1 exists, so only the missing byte can be the reason for the refusal.
  std::vector<uint8_t> shortFrame = DumpFrame(1);
  shortFrame.pop_back();
  ASSERT_EQ(Call(shortFrame), EFI_SUCCESS);
  EXPECT_EQ(Result(shortFrame), EFI_INVALID_PARAMETER) << "no room for a whole page";

  // None of those refusals ended the dump.
  const DumpAnswer page = Dump(1);
  EXPECT_EQ(page.result, EFI_SUCCESS);
  EXPECT_EQ(page.pageSize, 200u);
  EXPECT_EQ(page.hasMore, 0);
  // Nothing was registered since page 0, so the live table still equals the snapshot.
  EXPECT_EQ(page.data, Table());
}

TEST_F(PolicySmiHandlerTest, AnotherCommandOrANewStartFreesTheSnapshot) {
  FillTable(300);
  const size_t poolBefore = machine().SmramBytesInUse();
  ASSERT_EQ(Dump(0).result, EFI_SUCCESS);
  EXPECT_EQ(machine().SmramBytesInUse(), poolBefore + 300);
  // Even a command that only reads a state ends the dump and gives the snapshot's 300 bytes back.
  EXPECT_EQ(Simple(POLICY_SMI_IS_ENABLED, POLICY_SMI_IS_ENABLED_LENGTH), EFI_SUCCESS);
  EXPECT_EQ(machine().SmramBytesInUse(), poolBefore);
  EXPECT_EQ(Dump(1).result, EFI_TIMEOUT);

  ASSERT_EQ(Dump(0).total, 300u);
  ASSERT_EQ(RegisterPolicy(Raw(Entry(kVendor, u"Added"))), EFI_SUCCESS);  // 56 bytes
  // Includes the first snapshot of 300 bytes, still held beside the grown table.
  const size_t poolWithTable = machine().SmramBytesInUse();
  const DumpAnswer restart = Dump(0);
  EXPECT_EQ(restart.total, 356u);
  // The new snapshot of 356 bytes replaces the old one of 300, a net 56. Had the old one been
  // kept, the pool would have grown by 356.
  EXPECT_EQ(machine().SmramBytesInUse(), poolWithTable + 356 - 300) << "the old snapshot is freed";
  const DumpAnswer page = Dump(1);
  EXPECT_EQ(page.pageSize, 356u);
  EXPECT_EQ(page.data, Table());
  // The only page is also the last, so what remains is the table without a snapshot.
  EXPECT_EQ(machine().SmramBytesInUse(), poolWithTable - 300);
}

TEST_F(PolicySmiHandlerTest, FailedSnapshotAllocationLeavesNoDump) {
  FillTable(200);
  const size_t poolBefore = machine().SmramBytesInUse();
  // Set only after the table is filled, so that the refusal hits the snapshot and not the
  // registrations.
  LimitAllocations(0);
  const DumpAnswer start = Dump(0);
  AllowAllocations();
  EXPECT_EQ(start.result, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(start.total, 0u);
  EXPECT_EQ(start.hasMore, 0);
  EXPECT_EQ(machine().SmramBytesInUse(), poolBefore);
  // A failed start must not leave a dump open that page 1 could read from.
  EXPECT_EQ(Dump(1).result, EFI_TIMEOUT);
}

// An empty table takes no snapshot: page 0 says there is nothing to fetch (total 0, no more
// pages), and a page asked for anyway answers as outside a dump.
TEST_F(PolicySmiHandlerTest, EmptyTableEndsTheDumpAtPageZero) {
  const size_t blocksBefore = machine().SmramAllocationCount();
  const DumpAnswer start = Dump(0);
  EXPECT_EQ(start.result, EFI_SUCCESS);
  EXPECT_EQ(start.total, 0u);
  EXPECT_EQ(start.hasMore, 0);
  EXPECT_EQ(machine().SmramAllocationCount(), blocksBefore);
  EXPECT_EQ(Dump(1).result, EFI_TIMEOUT);
}

// The handler as the booted driver registers it, reached through the SMM core.
class PolicySmiBootTest : public test::BootedDriverTest {
 protected:
  DumpAnswer Dump(UINT32 page) {
    std::vector<uint8_t> frame = DumpFrame(page);
    size_t size = frame.size();
    // Goes through the dispatch by GUID instead of calling the handler, so the registration is
    // tested too.
    EXPECT_EQ(machine().TriggerSmi(kVariablePolicySmiGuid, frame.data(), &size), EFI_SUCCESS);
    return ReadDump(frame);
  }
};

struct DumpedEntry {
  std::u16string name;
  EFI_GUID ns;
  uint8_t lockType;
};
// Splits a dumped table by following the Size of its entries. A malformed entry is reported as a
// failure and ends the walk; the entries before it are still returned.
std::vector<DumpedEntry> ParseTable(const std::vector<uint8_t>& table) {
  std::vector<DumpedEntry> entries;
  size_t offset = 0;
  while (offset + sizeof(VariablePolicyEntry) <= table.size()) {
    VariablePolicyEntry header;
    // Copied out because entry sizes are only even, so a header may start at an address unfit for
    // its type.
    std::memcpy(&header, table.data() + offset, sizeof(header));
    // A size below the header could keep the walk from advancing (zero would loop forever), and
    // one beyond the remaining bytes would read past the table.
    if (header.Size < sizeof(header) || header.Size > table.size() - offset) {
      ADD_FAILURE() << "malformed entry at " << offset;
      break;
    }
    std::u16string name;
    // Bounded by the entry's end as well as by the terminator. A whole-namespace entry, with
    // NameOffset equal to Size, yields an empty name.
    for (size_t at = offset + header.NameOffset; at + 2 <= offset + header.Size; at += 2) {
      const char16_t c = static_cast<char16_t>(table[at] | table[at + 1] << 8);
      if (c == 0) break;
      name.push_back(c);
    }
    entries.push_back({name, header.Namespace, header.LockPolicyType});
    offset += header.Size;
  }
  // Bytes left over, too few for another header, are an error as well.
  EXPECT_EQ(offset, table.size());
  return entries;
}

TEST_P(PolicySmiBootTest, StartUpLocksAreDumpedThroughTheSmi) {
  Platform();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(machine().SmiHandlerCount(kVariablePolicySmiGuid), 1u);

  std::vector<uint8_t> frame = Frame(POLICY_SMI_IS_ENABLED, 40);
  size_t size = frame.size();
  ASSERT_EQ(machine().TriggerSmi(kVariablePolicySmiGuid, frame.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(Result(frame), EFI_SUCCESS);
  EXPECT_EQ(frame[POLICY_SMI_HEADER_SIZE], TRUE);

  const DumpAnswer start = Dump(0);
  ASSERT_EQ(start.result, EFI_SUCCESS);
  ASSERT_EQ(start.hasMore, 1);
  std::vector<uint8_t> table;
  DumpAnswer page;
  UINT32 number = 1;
  // Page 0 has announced at least one page. The bound of 100 stops the loop if the more flag never
  // clears.
  do {
    page = Dump(number++);
    ASSERT_EQ(page.result, EFI_SUCCESS);
    table.insert(table.end(), page.data.begin(), page.data.end());
  } while (page.hasMore && number < 100);
  EXPECT_EQ(table.size(), start.total);

  const std::vector<DumpedEntry> entries = ParseTable(table);
  ASSERT_EQ(entries.size(), 2u);
  // The checks below rely on the dump keeping this order.
  EXPECT_EQ(entries[0].name, u"HwErrRecSupport");
  EXPECT_EQ(std::memcmp(&entries[0].ns, &kEfiGlobalVariableGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(entries[1].name, u"ZolPeiVarStr");
  EXPECT_EQ(std::memcmp(&entries[1].ns, &kZolPeiVarStrGuid, sizeof(EFI_GUID)), 0);
  for (const DumpedEntry& entry : entries)
    EXPECT_EQ(entry.lockType, VARIABLE_POLICY_TYPE_LOCK_NOW);
}

INSTANTIATE_TEST_SUITE_P(Forms, PolicySmiBootTest, testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
