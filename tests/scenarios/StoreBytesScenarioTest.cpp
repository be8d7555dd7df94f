// Write scenarios driven through SetVariableEntry on stores booted over an emulated flash part,
// checked byte for byte against images laid down independently (by hand or with the store image
// builder) and against the order of the part's erase and program operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/StoreBoot.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/services/BoardWatchdog.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"

namespace {

using Bytes = std::vector<uint8_t>;
using host::FlashCall;

constexpr size_t kArea = 0x10000;
constexpr size_t kBody = 72 + 24;    // volume header without extension, then the file header
constexpr size_t kStateOffset = 95;  // the file header's State byte
constexpr size_t kFlagsOffset = 9;   // Flags inside a record header
constexpr size_t kNextOffset = 6;    // Next inside a record header
constexpr size_t kGuidSlot = 16;
constexpr size_t kRuleGap = 26;  // the free space rule's gap below the lowest GUID

constexpr EFI_GUID kGuidA = {0x0A0A0A0A, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x0B0B0B0B, 0x3333, 0x4444, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr EFI_GUID kGuidC = {0x0C0C0C0C, 0x5555, 0x6666, {17, 18, 19, 20, 21, 22, 23, 24}};

constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

Bytes GuidBytes(const EFI_GUID& guid) {
  Bytes bytes(sizeof(EFI_GUID));
  std::memcpy(bytes.data(), &guid, bytes.size());
  return bytes;
}

Bytes Slice(const Bytes& bytes, size_t offset, size_t size) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// A record as it is programmed, before its signature: the Signature bytes still erased.
Bytes Unsigned(Bytes record) {
  std::fill(record.begin(), record.begin() + 4, 0xFF);
  return record;
}

// A headed, empty store area in use (State 0xF0), as a flash tool lays it down.
test::StoreImageBuilder EmptyArea() {
  test::StoreImageBuilder builder(kArea, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kArea;
  host::WriteFlashArea(builder.At(0), layout);
  return builder;
}

// Appends variables "FillNN" of guid until exactly room bytes are left for records under the free
// space rule (records end at or below area end - 16 x GUID count - 26). Returns them in order.
std::vector<test::VariableContent> FillLeaving(test::StoreImageBuilder& builder,
                                               const EFI_GUID& guid, size_t room) {
  builder.AddGuid(guid);
  const size_t overhead = 10 + 1 + 7;  // header, GUID index, "FillNN" and its 0 byte
  std::vector<test::VariableContent> fillers;
  for (int i = 0;; ++i) {
    const std::u16string name =
        u"Fill" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10);
    const size_t limit = kArea - kGuidSlot * builder.guidCount() - kRuleGap;
    const size_t left = limit - builder.freeOffset() - room;
    const bool last = left < 2 * (1000 + overhead);
    fillers.push_back(test::Variable(
        name, guid, Pattern(last ? left - overhead : 1000, static_cast<uint8_t>(i))));
    builder.AppendVariable(fillers.back());
    if (last) return fillers;
  }
}

// One operation that reached the part, as offsets from the part's base.
struct Op {
  FlashCall call;
  uint64_t offset = 0;
  size_t size = 0;
  Bytes data;  // Write only
  bool operator==(const Op& other) const {
    return call == other.call && offset == other.offset && size == other.size && data == other.data;
  }
};

Op Enable() {
  return {FlashCall::Enable, 0, 0, {}};
}
Op Disable() {
  return {FlashCall::Disable, 0, 0, {}};
}
Op Erase(uint64_t offset, size_t size) {
  return {FlashCall::Erase, offset, size, {}};
}
Op Write(uint64_t offset, const Bytes& data) {
  return {FlashCall::Write, offset, data.size(), data};
}

void PrintTo(const Op& op, std::ostream* out) {
  static const char* const kNames[] = {"Read", "Erase", "Write", "Enable", "Disable"};
  *out << kNames[static_cast<int>(op.call)];
  if (op.call == FlashCall::Erase || op.call == FlashCall::Write)
    *out << " +0x" << std::hex << op.offset << std::dec << " [" << op.size << "]";
  if (op.call == FlashCall::Write && op.size <= 16) {
    *out << std::hex;
    for (uint8_t b : op.data)
      *out << " " << static_cast<int>(b);
    *out << std::dec;
  }
}

// Fails with the first differing offsets when two images differ.
void ExpectSameBytes(const Bytes& expected, const Bytes& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  std::ostringstream diffs;
  size_t count = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == actual[i]) continue;
    if (count++ < 12) {
      diffs << std::hex << " +0x" << i << ": expected 0x" << int{expected[i]} << " got 0x"
            << int{actual[i]} << ";";
    }
  }
  EXPECT_EQ(0u, count) << what << ": " << count << " bytes differ:" << diffs.str();
}

class StoreBytesScenarioTest : public test::MachineTest {
 protected:
  void TearDown() override {
    flash_.reset();
    MachineTest::TearDown();
  }

  // Boots the stores on a fresh Machine over a part whose main area holds mainArea (the spare
  // area, when there is one, erased), and clears the part's log.
  void Boot(const Bytes& mainArea, bool withSpare) {
    Bytes cells = mainArea;
    if (withSpare) cells.resize(2 * kArea, 0xFF);
    BootCells(cells, withSpare);
  }
  void BootCells(const Bytes& cells, bool withSpare) {
    flash_.reset();
    RemakeMachine({});
    port_ = std::make_unique<test::RecordingPort>();
    for (uint16_t port : {SUPER_IO_INDEX_PORT, SUPER_IO_DATA_PORT, DELAY_PORT})
      machine().AttachPort(port, port_.get());
    flash_ = std::make_unique<host::FlashChip>(kArea, withSpare);
    flash_->Cells() = cells;
    ASSERT_EQ(EFI_SUCCESS, host::BootNativeStores(machine(), *flash_));
    flash_->ResetCounters();
  }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const Bytes& data) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    Bytes dataCopy = data;
    return SetVariableEntry(nameCopy.data(), &guidCopy, attributes, dataCopy.size(),
                            dataCopy.empty() ? nullptr : dataCopy.data());
  }
  // Returns the variable's value, or nothing when GetVariable fails.
  std::optional<Bytes> Get(const std::u16string& name, const EFI_GUID& guid) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    Bytes data(kArea);
    UINTN size = data.size();
    UINT32 attributes = 0;
    if (EFI_ERROR(GetVariable(nameCopy.data(), &guidCopy, &attributes, &size, data.data())))
      return std::nullopt;
    data.resize(size);
    return data;
  }

  Bytes MainArea() const { return flash_->Bytes(flash_->MainAddress(), kArea); }
  Bytes SpareArea() const { return flash_->Bytes(flash_->SpareAddress(), kArea); }
  // The erases, programs and write brackets since the last reset, offsets from the part's base.
  std::vector<Op> Changes() const {
    std::vector<Op> ops;
    for (const host::FlashLogEntry& entry : flash_->Log()) {
      if (entry.call == FlashCall::Read) continue;
      Op op{entry.call, 0, 0, {}};
      if (entry.call == FlashCall::Erase || entry.call == FlashCall::Write) {
        op.offset = entry.address - flash_->Base();
        op.size = entry.size;
      }
      if (entry.call == FlashCall::Write) op.data = entry.data;
      ops.push_back(op);
    }
    return ops;
  }

  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<test::RecordingPort> port_;
};

// -------------------------------------------------------------------------------------------
// First records and the GuidStore.

TEST_F(StoreBytesScenarioTest, ANewVariableIsOneRecordAtTheBodyAndOneGuidAtTheAreaEnd) {
  const Bytes empty = EmptyArea().image();
  Boot(empty, false);
  ASSERT_EQ(EFI_SUCCESS, Set(u"Lang", kGuidA, NV_BS_RT, Text("en")));

  // Laid down by hand: header (Size 18, no continuation, valid | 8-bit name | runtime), GUID
  // number 0, "Lang" and its 0 byte, the data.
  const Bytes record = {'N',  'V', 'A', 'R', 18,  0,   0xFF, 0xFF, 0xFF,
                        0x83, 0,   'L', 'a', 'n', 'g', 0,    'e',  'n'};
  Bytes expected = empty;
  std::copy(record.begin(), record.end(), expected.begin() + kBody);
  const Bytes guid = GuidBytes(kGuidA);
  std::copy(guid.begin(), guid.end(), expected.end() - kGuidSlot);
  ExpectSameBytes(expected, MainArea(), "main area");

  // The GUID first, then the record with its signature and Next still erased, then the
  // signature alone.
  EXPECT_EQ(
      (std::vector<Op>{Enable(), Write(kArea - kGuidSlot, guid), Write(kBody, Unsigned(record)),
                       Write(kBody, Text("NVAR")), Disable()}),
      Changes());
  EXPECT_EQ(Text("en"), Get(u"Lang", kGuidA));
}

TEST_F(StoreBytesScenarioTest, VariablesOfOneGuidShareItsGuidStoreEntry) {
  test::StoreImageBuilder expected = EmptyArea();
  Boot(expected.image(), false);

  ASSERT_EQ(EFI_SUCCESS, Set(u"Lang", kGuidA, NV_BS_RT, Text("en")));
  expected.AppendVariable(test::Variable(u"Lang", kGuidA, Text("en"), NVAR_RUNTIME));
  flash_->ResetCounters();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Timeout", kGuidA, NV_BS, {5, 0}));
  const test::RecordOffsets timeout =
      expected.AppendVariable(test::Variable(u"Timeout", kGuidA, {5, 0}));
  // No GUID is programmed for the second variable: its record names GUID number 0.
  const Bytes record = Slice(expected.image(), timeout.record, timeout.size);
  EXPECT_EQ((std::vector<Op>{Enable(), Write(timeout.record, Unsigned(record)),
                             Write(timeout.record, Text("NVAR")), Disable()}),
            Changes());
  EXPECT_EQ(0, expected.image()[timeout.record + 10]);

  // A third variable of another GUID takes number 1, 16 bytes below number 0.
  ASSERT_EQ(EFI_SUCCESS, Set(u"Other", kGuidB, NV_BS, Text("b")));
  const test::RecordOffsets other =
      expected.AppendVariable(test::Variable(u"Other", kGuidB, Text("b")));
  EXPECT_EQ(1, expected.image()[other.record + 10]);
  EXPECT_EQ(2, expected.guidCount());
  ExpectSameBytes(expected.image(), MainArea(), "main area");
}

TEST_F(StoreBytesScenarioTest, ANameIsStoredInEightBitsOnlyWhenEveryCharacterIsBelow0x100) {
  struct NameCase {
    std::u16string name;
    bool eightBit;
  };
  const NameCase cases[] = {
      {u"Lang", true},
      {u"\u00E9t\u00E9\u00FF", true},  // characters up to 0xFF keep the 8-bit form
      {u"Caf\u0100", false},           // one character at 0x100 makes the whole name UTF-16
      {u"\u4E2D\u6587", false},
  };
  test::StoreImageBuilder expected = EmptyArea();
  Boot(expected.image(), false);
  for (const NameCase& c : cases) {
    ASSERT_EQ(EFI_SUCCESS, Set(c.name, kGuidA, NV_BS, Text("v")));
    test::VariableContent content = test::Variable(c.name, kGuidA, Text("v"));
    content.nameForm = c.eightBit ? test::NameForm::Ascii : test::NameForm::Utf16;
    const test::RecordOffsets at = expected.AppendVariable(content);
    const size_t nameBytes = c.eightBit ? c.name.size() + 1 : 2 * (c.name.size() + 1);
    EXPECT_EQ(10 + 1 + nameBytes + 1, at.size);
    EXPECT_EQ(c.eightBit ? 0x82 : 0x80, expected.image()[at.record + kFlagsOffset]);
  }
  ExpectSameBytes(expected.image(), MainArea(), "main area");
}

// -------------------------------------------------------------------------------------------
// Updates, appends and deletion.

TEST_F(StoreBytesScenarioTest, AnUpdateIsAContinuationLinkedFromTheChainsNewestRecord) {
  test::StoreImageBuilder expected = EmptyArea();
  const test::RecordOffsets first =
      expected.AppendVariable(test::Variable(u"Lang", kGuidA, Text("en"), NVAR_RUNTIME));
  Boot(expected.image(), false);

  ASSERT_EQ(EFI_SUCCESS, Set(u"Lang", kGuidA, NV_BS_RT, Text("fr-FR")));
  const test::RecordOffsets second = expected.AppendContinuation(first.record, Text("fr-FR"));
  EXPECT_EQ(first.record + first.size, second.record);
  EXPECT_EQ(0x88, expected.image()[second.record + kFlagsOffset]);
  // Record with erased Signature and Next, its signature, then the 3 link bytes: the distance
  // from the first record (its Size, 18) as 24 bits little-endian.
  EXPECT_EQ((std::vector<Op>{
                Enable(),
                Write(second.record, Unsigned(Slice(expected.image(), second.record, second.size))),
                Write(second.record, Text("NVAR")), Write(first.record + kNextOffset, {18, 0, 0}),
                Disable()}),
            Changes());
  ExpectSameBytes(expected.image(), MainArea(), "after the first update");

  // The next update is linked from the continuation, not from the first record.
  flash_->ResetCounters();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Lang", kGuidA, NV_BS_RT, Text("de")));
  const test::RecordOffsets third = expected.AppendContinuation(first.record, Text("de"));
  const std::vector<Op> ops = Changes();
  ASSERT_EQ(5u, ops.size());
  EXPECT_EQ(Write(second.record + kNextOffset, {static_cast<uint8_t>(second.size), 0, 0}), ops[3]);
  EXPECT_EQ(third.record, ops[1].offset);
  ExpectSameBytes(expected.image(), MainArea(), "after the second update");

  // The same value again writes nothing.
  flash_->ResetCounters();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Lang", kGuidA, NV_BS_RT, Text("de")));
  EXPECT_EQ(0u, flash_->Operations());
  EXPECT_EQ(Text("de"), Get(u"Lang", kGuidA));
}

TEST_F(StoreBytesScenarioTest, AnAppendRepeatsTheCurrentDataBeforeTheNewBytes) {
  test::StoreImageBuilder expected = EmptyArea();
  const test::RecordOffsets first =
      expected.AppendVariable(test::Variable(u"Log", kGuidA, Text("ab")));
  Boot(expected.image(), false);

  ASSERT_EQ(EFI_SUCCESS, Set(u"Log", kGuidA, NV_BS | APPEND, Text("cd")));
  expected.AppendContinuation(first.record, Text("abcd"));
  // Appending nothing still writes a record, which repeats the current data.
  ASSERT_EQ(EFI_SUCCESS, Set(u"Log", kGuidA, NV_BS | APPEND, {}));
  expected.AppendContinuation(first.record, Text("abcd"));
  ExpectSameBytes(expected.image(), MainArea(), "main area");
  EXPECT_EQ(Text("abcd"), Get(u"Log", kGuidA));
}

TEST_F(StoreBytesScenarioTest, ADeleteClearsOnlyTheValidBitOfTheFirstRecord) {
  test::StoreImageBuilder expected = EmptyArea();
  const test::RecordOffsets first =
      expected.AppendVariable(test::Variable(u"Lang", kGuidA, Text("en"), NVAR_RUNTIME));
  expected.AppendContinuation(first.record, Text("fr"));
  expected.AppendVariable(test::Variable(u"Next", kGuidA, Text("n")));
  Boot(expected.image(), false);

  ASSERT_EQ(EFI_SUCCESS, Set(u"Lang", kGuidA, NV_BS_RT, {}));
  expected.Retire(first.record);
  ExpectSameBytes(expected.image(), MainArea(), "main area");
  EXPECT_EQ((std::vector<Op>{Enable(), Write(first.record + kFlagsOffset, {0x03}), Disable()}),
            Changes());
  EXPECT_FALSE(Get(u"Lang", kGuidA).has_value());
  EXPECT_EQ(Text("n"), Get(u"Next", kGuidA));
}

// -------------------------------------------------------------------------------------------
// The free space rule.

TEST_F(StoreBytesScenarioTest, ARecordFitsWhenTheNextGuidSlotAnd10MoreBytesStayFree) {
  struct FitCase {
    const char* what;
    EFI_GUID guid;
    size_t recordSize;  // with room = 300 bytes left under the rule
    bool inPlace;
  };
  constexpr size_t kRoom = 300;
  const FitCase cases[] = {
      {"known GUID, exactly the room", kGuidB, kRoom, true},
      {"known GUID, one byte more", kGuidB, kRoom + 1, false},
      {"new GUID, room less its slot", kGuidC, kRoom - kGuidSlot, true},
      {"new GUID, one byte more", kGuidC, kRoom - kGuidSlot + 1, false},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::StoreImageBuilder area = EmptyArea();
    // Something a reclaim can drop, so that the write succeeds either way.
    const test::RecordOffsets gone =
        area.AppendVariable(test::Variable(u"Gone", kGuidB, Pattern(500, 1)));
    area.Retire(gone.record);
    FillLeaving(area, kGuidB, kRoom);
    Boot(area.image(), false);

    const size_t dataSize = c.recordSize - (10 + 1 + 5);  // header, index, "Edge" and 0
    const Bytes data = Pattern(dataSize, 9);
    ASSERT_EQ(EFI_SUCCESS, Set(u"Edge", c.guid, NV_BS, data));
    if (c.inPlace) {
      EXPECT_EQ(0u, flash_->Erases());
      area.AppendVariable(test::Variable(u"Edge", c.guid, data));
      ExpectSameBytes(area.image(), MainArea(), "written in place");
    } else {
      EXPECT_NE(0u, flash_->Erases()) << "the write should have needed a reclaim";
    }
    EXPECT_EQ(data, Get(u"Edge", c.guid));
  }
}

// -------------------------------------------------------------------------------------------
// Reclaim of a full store.

// A full store: a retired variable of GUID A (number 0), a variable of GUID B updated twice, and
// fillers of GUID B up to 40 bytes before the limit.
struct FullStore {
  test::StoreImageBuilder area = EmptyArea();
  std::vector<test::VariableContent> fillers;
  FullStore() {
    const test::RecordOffsets gone =
        area.AppendVariable(test::Variable(u"Gone", kGuidA, Pattern(3000, 3)));
    area.Retire(gone.record);
    const test::RecordOffsets kept =
        area.AppendVariable(test::Variable(u"Kept", kGuidB, Text("v1"), NVAR_RUNTIME));
    area.AppendContinuation(kept.record, Text("v2-longer"));
    area.AppendContinuation(kept.record, Text("v3"));
    fillers = FillLeaving(area, kGuidB, 40);
  }
};

struct ReclaimCase {
  const char* name;
  bool withSpare;
  bool update;  // the write that does not fit updates "Kept" instead of creating "New"
};

// What the compacted store holds: one complete record per live variable in record order, the
// written variable last (an updated one leaves its old place), and a GuidStore numbered in the
// order the GUIDs were first written.
test::StoreImageBuilder CompactedArea(const FullStore& full, const ReclaimCase& c,
                                      const Bytes& newData) {
  test::StoreImageBuilder area = EmptyArea();
  if (!c.update) area.AppendVariable(test::Variable(u"Kept", kGuidB, Text("v3"), NVAR_RUNTIME));
  for (const test::VariableContent& filler : full.fillers)
    area.AppendVariable(filler);
  if (c.update) {
    area.AppendVariable(test::Variable(u"Kept", kGuidB, newData, NVAR_RUNTIME));
  } else {
    area.AppendVariable(test::Variable(u"New", kGuidC, newData));
  }
  return area;
}

class ReclaimScenarioTest : public StoreBytesScenarioTest,
                            public ::testing::WithParamInterface<ReclaimCase> {};

TEST_P(ReclaimScenarioTest, AFullStoreIsRewrittenWithOneRecordPerLiveVariable) {
  const ReclaimCase& c = GetParam();
  const FullStore store;
  const Bytes full = store.area.image();
  Boot(full, c.withSpare);
  const Bytes newData = Pattern(600, 5);
  if (c.update) {
    ASSERT_EQ(EFI_SUCCESS, Set(u"Kept", kGuidB, NV_BS_RT, newData));
  } else {
    ASSERT_EQ(EFI_SUCCESS, Set(u"New", kGuidC, NV_BS, newData));
  }

  // GUID A, used only by a retired variable, is gone; B is number 0.
  const test::StoreImageBuilder compacted = CompactedArea(store, c, newData);
  const size_t guidBytes = kGuidSlot * compacted.guidCount();
  EXPECT_EQ(c.update ? 16u : 32u, guidBytes);
  EXPECT_EQ(GuidBytes(kGuidB), Slice(compacted.image(), kArea - 16, 16));
  const size_t recordBytes = compacted.freeOffset() - kBody;
  Bytes receivingHeader = Slice(compacted.image(), 0, kBody);
  receivingHeader[kStateOffset] = 0xFC;  // being rewritten

  if (c.withSpare) {
    // The spare area receives the content in two programs (records, GuidStore); the old area
    // keeps its bytes and is marked superseded (0xE0) before the new one is marked in use (0xF0).
    ExpectSameBytes(compacted.image(), SpareArea(), "receiving area");
    Bytes superseded = full;
    superseded[kStateOffset] = 0xE0;
    ExpectSameBytes(superseded, MainArea(), "previous area");
    EXPECT_EQ(
        (std::vector<Op>{
            Enable(), Erase(kArea, kArea), Write(kArea, receivingHeader), Disable(), Enable(),
            Write(kArea + kBody, Slice(compacted.image(), kBody, recordBytes)),
            Write(2 * kArea - guidBytes, Slice(compacted.image(), kArea - guidBytes, guidBytes)),
            Disable(), Enable(), Write(kStateOffset, {0xE0}), Disable(), Enable(),
            Write(kArea + kStateOffset, {0xF0}), Disable()}),
        Changes());
  } else {
    // The only area is erased, headed again (its State byte stays 0xF0) and refilled record by
    // record.
    ExpectSameBytes(compacted.image(), MainArea(), "only area");
    const std::vector<Op> ops = Changes();
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ((std::vector<Op>{Enable(), Erase(0, kArea),
                               Write(0, Slice(compacted.image(), 0, kBody)), Disable()}),
              std::vector<Op>(ops.begin(), ops.begin() + 4));
  }

  // A fresh boot from what the part holds finds the compacted content and writes nothing.
  const Bytes cells = flash_->Cells();
  BootCells(cells, c.withSpare);
  EXPECT_EQ(c.update ? newData : Text("v3"), Get(u"Kept", kGuidB));
  if (!c.update) {
    EXPECT_EQ(newData, Get(u"New", kGuidC));
  }
  EXPECT_FALSE(Get(u"Gone", kGuidA).has_value());
  EXPECT_EQ(store.fillers.back().data, Get(store.fillers.back().name, kGuidB));
}

INSTANTIATE_TEST_SUITE_P(Areas, ReclaimScenarioTest,
                         ::testing::Values(ReclaimCase{"SpareNewVariable", true, false},
                                           ReclaimCase{"SpareUpdate", true, true},
                                           ReclaimCase{"OneAreaNewVariable", false, false},
                                           ReclaimCase{"OneAreaUpdate", false, true}),
                         [](const ::testing::TestParamInfo<ReclaimCase>& info) {
                           return std::string(info.param.name);
                         });

// -------------------------------------------------------------------------------------------
// An erased part.

class ErasedPartScenarioTest : public StoreBytesScenarioTest,
                               public ::testing::WithParamInterface<bool> {};

// The header start-up writes into an area that has none: FvLength, "_FVH", HeaderLength 72, no
// extension header, the given State byte; every other byte stays erased.
Bytes RebuiltArea(uint8_t state) {
  Bytes area(kArea, 0xFF);
  const uint64_t length = kArea;
  std::memcpy(area.data() + 32, &length, 8);
  std::memcpy(area.data() + 40, "_FVH", 4);
  area[48] = 72;
  area[49] = 0;
  area[52] = 0;
  area[53] = 0;
  area[kStateOffset] = state;
  return area;
}

TEST_P(ErasedPartScenarioTest, StartUpHeadsAnEmptyStoreThatTheFirstWriteFills) {
  const bool withSpare = GetParam();
  Boot(Bytes(kArea, 0xFF), withSpare);
  // With a spare area, the former spare becomes the area in use and the former main area is left
  // headed and superseded.
  const Bytes inUse = RebuiltArea(0xF0);
  if (withSpare) {
    ExpectSameBytes(RebuiltArea(0xE0), MainArea(), "former main area");
    ExpectSameBytes(inUse, SpareArea(), "area in use");
  } else {
    ExpectSameBytes(inUse, MainArea(), "only area");
  }

  ASSERT_EQ(EFI_SUCCESS, Set(u"Lang", kGuidA, NV_BS, Text("en")));
  test::StoreImageBuilder expected(kArea, kBody);
  std::copy(inUse.begin(), inUse.begin() + kBody, expected.image().begin());
  expected.AppendVariable(test::Variable(u"Lang", kGuidA, Text("en")));
  ExpectSameBytes(expected.image(), withSpare ? SpareArea() : MainArea(), "after the write");
}

INSTANTIATE_TEST_SUITE_P(Areas, ErasedPartScenarioTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithSpare") : std::string("OneArea");
                         });

// A fresh area (State 0xF8) that a flash tool put into the spare slot beats the area in use.
TEST_F(StoreBytesScenarioTest, AFreshAreaFromAToolIsTakenIntoUseAndStillWinsOnTheNextBoot) {
  test::StoreImageBuilder old = EmptyArea();
  old.AppendVariable(test::Variable(u"Lang", kGuidA, Text("old")));
  test::StoreImageBuilder fresh = EmptyArea();
  fresh.image()[kStateOffset] = 0xF8;
  fresh.AppendVariable(test::Variable(u"Lang", kGuidA, Text("new")));
  Bytes cells = old.image();
  cells.insert(cells.end(), fresh.image().begin(), fresh.image().end());
  BootCells(cells, true);

  Bytes inUse = fresh.image();
  inUse[kStateOffset] = 0xF0;
  ExpectSameBytes(inUse, SpareArea(), "fresh area after start-up");
  // Not asserted: the old area left untouched (start-up also marks it superseded, 0xE0, so that
  // the next boot does not prefer it over the fresh area now in use, 0x0F).
  EXPECT_EQ(Text("new"), Get(u"Lang", kGuidA));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Other", kGuidA, NV_BS, Text("o")));

  const Bytes after = flash_->Cells();
  BootCells(after, true);
  EXPECT_EQ(Text("new"), Get(u"Lang", kGuidA));
  EXPECT_EQ(Text("o"), Get(u"Other", kGuidA));
}

}  // namespace
