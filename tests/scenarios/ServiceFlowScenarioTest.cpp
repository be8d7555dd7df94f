// Scenarios through the four public variable services over stores booted from an emulated flash
// part: lifetimes of variables in the non-volatile and volatile stores seen by the enumeration,
// storage figures worked out by hand, full stores reclaimed once or twice, the runtime phase, and
// variables that the standard-defaults store holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/StoreBoot.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/Flags.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x10000;
constexpr size_t kVolatileSize = 0x10000;
constexpr uint32_t kBody = 72 + 24;  // volume header and file header before the first record

constexpr EFI_GUID kVendor = {
    0x5C1E0A11, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
constexpr EFI_GUID kOther = {
    0x0BADF00D, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
// Every variable of this GUID survives the filtered compaction and earns it.
constexpr EFI_GUID kPeiGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
// On the keep list, yet dropped by the filtered compaction.
constexpr EFI_GUID kDroppedKeepGuid = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS = NV | BS;
constexpr UINT32 NV_BS_RT = NV | BS | RT;
constexpr UINT32 BS_RT = BS | RT;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text)
    out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// One name the enumeration returned.
struct Named {
  std::u16string name;
  EFI_GUID guid;
  bool operator==(const Named& other) const {
    return name == other.name && SameGuid(guid, other.guid);
  }
};
void PrintTo(const Named& named, std::ostream* out) {
  *out << Narrow(named.name) << "/" << std::hex << named.guid.Data1;
}

// Bytes a first record takes when the writers lay it down: header, GUID index, the 8-bit name
// with its 0 byte, the data.
size_t RecordSize(const std::u16string& name, size_t dataSize) {
  return 10 + 1 + name.size() + 1 + dataSize;
}

// The storage figures QueryVariableInfo reports for a compacted store of storeSize bytes whose
// records start at body, take recordBytes and use guidCount GUIDs.
struct Figures {
  UINT64 maximumStorage;
  UINT64 remaining;
  UINT64 maximumVariable;
};
Figures ExpectedFigures(size_t storeSize, size_t body, size_t recordBytes, size_t guidCount) {
  const UINT64 remaining = storeSize - 16 * (guidCount + 1) - body - recordBytes;
  const UINT64 capped = remaining < 0xFFFF ? remaining : 0xFFFF;
  return {storeSize, remaining, capped > 26 ? capped - 26 : 0};
}

// A headed main area in use; records are laid down after the headers.
class Area {
 public:
  Area() {
    host::FlashAreaLayout layout;
    layout.areaSize = kArea;
    host::WriteFlashArea(builder_.At(0), layout);
  }
  test::StoreImageBuilder& builder() { return builder_; }
  test::RecordOffsets Add(const test::VariableContent& content) {
    return builder_.AppendVariable(content);
  }
  // Appends 1000-byte filler variables of kVendor, the last one shorter, until exactly `leave`
  // bytes remain for records below the GuidStore and its 26-byte gap.
  void FillLeaving(size_t leave) {
    builder_.AddGuid(kVendor);
    const size_t limit = kArea - 16 * builder_.guidCount() - 26;
    for (int i = 0;; ++i) {
      const std::u16string name = u"Fill" +
                                  std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
      const size_t overhead = RecordSize(name, 0);
      const size_t remaining = limit - builder_.freeOffset() - leave;
      const size_t size = remaining < 2 * (1000 + overhead) ? remaining - overhead : 1000;
      Add(test::Variable(name, kVendor, Pattern(size, static_cast<uint8_t>(i))));
      fillers_.push_back(name);
      if (size != 1000) return;
    }
  }
  const std::vector<std::u16string>& fillers() const { return fillers_; }
  Bytes Cells() const {
    Bytes cells = builder_.image();
    cells.resize(2 * kArea, 0xFF);  // the spare area stays erased
    return cells;
  }

 private:
  test::StoreImageBuilder builder_{kArea, kBody};
  std::vector<std::u16string> fillers_;
};

// A standard-defaults image: "OnlyDflt" = "abc", "Dflt" = "dflt".
Bytes StdDefaultsImage() {
  test::StoreImageBuilder image(0x100);
  image.AppendVariable(test::Variable(u"OnlyDflt", kVendor, Text("abc")));
  image.AppendVariable(test::Variable(u"Dflt", kVendor, Text("dflt")));
  return image.image();
}

struct ReadResult {
  EFI_STATUS status;
  Bytes data;
};

class ServiceFlowScenarioTest : public test::MachineTest {
 protected:
  void TearDown() override {
    flash_.reset();
    MachineTest::TearDown();
  }

  void Boot(const Bytes& cells) {
    flash_.reset();
    RemakeMachine({});
    flash_ = std::make_unique<host::FlashChip>(kArea, true);
    flash_->Cells() = cells;
    ASSERT_EQ(EFI_SUCCESS, host::BootNativeStores(machine(), *flash_, 0));
    flash_->ResetCounters();
  }
  void Boot(const Area& area) { Boot(area.Cells()); }
  void Reboot() {
    const Bytes cells = flash_->Cells();
    Boot(cells);
  }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const Bytes& data) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    Bytes dataCopy = data;
    return SetVariableEntry(nameCopy.data(), &guidCopy, attributes, dataCopy.size(),
                            dataCopy.empty() ? nullptr : dataCopy.data());
  }
  ReadResult Get(const std::u16string& name, const EFI_GUID& guid = kVendor) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    ReadResult result{EFI_SUCCESS, Bytes(0x10000)};
    UINT32 attributes = 0;
    UINTN size = result.data.size();
    result.status = GetVariable(nameCopy.data(), &guidCopy, &attributes, &size, result.data.data());
    result.data.resize(EFI_ERROR(result.status) ? 0 : size);
    return result;
  }
  void ExpectValue(const std::u16string& name, const EFI_GUID& guid, const Bytes& expected) {
    const ReadResult read = Get(name, guid);
    EXPECT_EQ(EFI_SUCCESS, read.status) << Narrow(name);
    EXPECT_EQ(expected, read.data) << Narrow(name);
  }
  // True when the non-volatile store itself (not a defaults store) holds the variable.
  bool InNvStore(const std::u16string& name, const EFI_GUID& guid) {
    UINTN size = 0;
    return ReadFromStore(name.c_str(), &guid, nullptr, &size, nullptr, gStoreList.NvStore,
                         nullptr) == EFI_BUFFER_TOO_SMALL;
  }

  // Walks the enumeration from the empty name to EFI_NOT_FOUND. Before every step it asks with a
  // buffer only as large as the previous name, which must give EFI_BUFFER_TOO_SMALL with the size
  // needed (and leave the previous name in place) whenever the next name is longer.
  std::vector<Named> Enumerate() {
    std::vector<Named> names;
    std::u16string previous;
    EFI_GUID previousGuid{};
    for (int step = 0; step < 200; ++step) {
      std::vector<CHAR16> probe(previous.begin(), previous.end());
      probe.push_back(0);
      UINTN probeSize = probe.size() * sizeof(CHAR16);
      const UINTN probeGiven = probeSize;
      EFI_GUID probeGuid = previousGuid;
      const EFI_STATUS probeStatus = GetNextVariableName(&probeSize, probe.data(), &probeGuid);

      std::vector<CHAR16> buffer(256, 0);
      std::copy(previous.begin(), previous.end(), buffer.begin());
      UINTN size = buffer.size() * sizeof(CHAR16);
      EFI_GUID guid = previousGuid;
      const EFI_STATUS status = GetNextVariableName(&size, buffer.data(), &guid);
      if (status == EFI_NOT_FOUND) {
        EXPECT_EQ(EFI_NOT_FOUND, probeStatus) << "after " << Narrow(previous);
        return names;
      }
      EXPECT_EQ(EFI_SUCCESS, status) << "after " << Narrow(previous);
      if (status != EFI_SUCCESS) return names;
      const std::u16string next(reinterpret_cast<const char16_t*>(buffer.data()));
      EXPECT_EQ((next.size() + 1) * sizeof(CHAR16), size) << Narrow(next);
      if (probeGiven < size) {
        EXPECT_EQ(EFI_BUFFER_TOO_SMALL, probeStatus) << Narrow(next);
        EXPECT_EQ(size, probeSize) << Narrow(next);
        EXPECT_EQ(previous, std::u16string(reinterpret_cast<const char16_t*>(probe.data())))
            << "the previous name is kept for the retry";
      } else {
        EXPECT_EQ(EFI_SUCCESS, probeStatus) << Narrow(next);
        EXPECT_EQ(next, std::u16string(reinterpret_cast<const char16_t*>(probe.data())));
        EXPECT_TRUE(SameGuid(guid, probeGuid));
      }
      names.push_back({next, guid});
      previous = next;
      previousGuid = guid;
    }
    ADD_FAILURE() << "the enumeration does not end";
    return names;
  }

  Figures Query(UINT32 attributes) {
    Figures figures{};
    EXPECT_EQ(EFI_SUCCESS, QueryVariableInfo(attributes, &figures.maximumStorage,
                                             &figures.remaining, &figures.maximumVariable));
    return figures;
  }
  void ExpectFigures(UINT32 attributes, const Figures& expected, const char* when) {
    const Figures figures = Query(attributes);
    EXPECT_EQ(expected.maximumStorage, figures.maximumStorage) << when;
    EXPECT_EQ(expected.remaining, figures.remaining) << when;
    EXPECT_EQ(expected.maximumVariable, figures.maximumVariable) << when;
  }

  std::unique_ptr<host::FlashChip> flash_;
};

// ---------------------------------------------------------------------------------------------
// Lifetimes of variables as the enumeration sees them.

TEST_F(ServiceFlowScenarioTest, EnumerationFollowsCreatesUpdatesAppendsAndDeletesInBothStores) {
  Area area;
  Boot(area);
  const std::u16string wide = u"\u0100Wide";  // stored as UTF-16, returned as it was written

  ASSERT_EQ(EFI_SUCCESS, Set(u"Alpha", kVendor, NV_BS, Text("a1")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Beta", kVendor, NV_BS_RT, Text("b1")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Gamma", kVendor, NV_BS, Text("g1")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Alpha", kOther, NV_BS, Text("other")));
  ASSERT_EQ(EFI_SUCCESS, Set(wide, kVendor, NV_BS, Text("w")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Vol1", kVendor, BS, Text("v1")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"LongerVolatile", kVendor, BS_RT, Text("v2")));
  EXPECT_EQ((std::vector<Named>{{u"Alpha", kVendor},
                                {u"Beta", kVendor},
                                {u"Gamma", kVendor},
                                {u"Alpha", kOther},
                                {wide, kVendor},
                                {u"Vol1", kVendor},
                                {u"LongerVolatile", kVendor}}),
            Enumerate());

  // Updates and appends add records behind the first one; nothing moves or repeats.
  ASSERT_EQ(EFI_SUCCESS, Set(u"Alpha", kVendor, NV_BS, Text("a2-longer")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Beta", kVendor, NV_BS_RT | APPEND, Text("+b2")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Gamma", kVendor, NV_BS | APPEND, {}));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Vol1", kVendor, BS | APPEND, Text("+v")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"LongerVolatile", kVendor, BS_RT, Text("v2b")));
  // A variable never moves between the two stores.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"Alpha", kVendor, BS, Text("moved")));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"Vol1", kVendor, NV_BS, Text("moved")));
  ExpectValue(u"Alpha", kVendor, Text("a2-longer"));
  ExpectValue(u"Beta", kVendor, Text("b1+b2"));
  ExpectValue(u"Gamma", kVendor, Text("g1"));
  ExpectValue(u"Vol1", kVendor, Text("v1+v"));
  ExpectValue(u"LongerVolatile", kVendor, Text("v2b"));
  ExpectValue(u"Alpha", kOther, Text("other"));
  EXPECT_EQ(7u, Enumerate().size());

  // The forms of deletion: attributes 0; no data without the append bit; no access bits (the
  // data is then ignored).
  EXPECT_EQ(EFI_SUCCESS, Set(u"Beta", kVendor, 0, {}));
  EXPECT_EQ(EFI_SUCCESS, Set(u"Gamma", kVendor, NV_BS, {}));
  EXPECT_EQ(EFI_SUCCESS, Set(u"Alpha", kOther, NV, Text("ignored")));
  EXPECT_EQ(EFI_SUCCESS, Set(u"Vol1", kVendor, 0, {}));
  for (const Named& gone : std::vector<Named>{
           {u"Beta", kVendor}, {u"Gamma", kVendor}, {u"Alpha", kOther}, {u"Vol1", kVendor}}) {
    EXPECT_EQ(EFI_NOT_FOUND, Get(gone.name, gone.guid).status) << Narrow(gone.name);
    EXPECT_EQ(EFI_NOT_FOUND, Set(gone.name, gone.guid, 0, {})) << Narrow(gone.name);
  }
  ExpectValue(u"Alpha", kVendor, Text("a2-longer"));
  EXPECT_EQ(
      (std::vector<Named>{{u"Alpha", kVendor}, {wide, kVendor}, {u"LongerVolatile", kVendor}}),
      Enumerate());

  // Created again, a variable takes its place after the store's other variables.
  ASSERT_EQ(EFI_SUCCESS, Set(u"Beta", kVendor, NV_BS, Text("b3")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Vol1", kVendor, BS, Text("v3")));
  EXPECT_EQ((std::vector<Named>{{u"Alpha", kVendor},
                                {wide, kVendor},
                                {u"Beta", kVendor},
                                {u"LongerVolatile", kVendor},
                                {u"Vol1", kVendor}}),
            Enumerate());

  // After a reset only the non-volatile variables remain, with their last values.
  Reboot();
  EXPECT_EQ((std::vector<Named>{{u"Alpha", kVendor}, {wide, kVendor}, {u"Beta", kVendor}}),
            Enumerate());
  ExpectValue(u"Alpha", kVendor, Text("a2-longer"));
  ExpectValue(wide, kVendor, Text("w"));
  ExpectValue(u"Beta", kVendor, Text("b3"));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"LongerVolatile").status);
}

// ---------------------------------------------------------------------------------------------
// Storage figures.

TEST_F(ServiceFlowScenarioTest, StorageFiguresCountOnlyTheCurrentValueOfEachLiveVariable) {
  Area area;
  Boot(area);
  ExpectFigures(NV_BS, ExpectedFigures(kArea, kBody, 0, 0), "empty NvStore");
  ExpectFigures(BS_RT, ExpectedFigures(kVolatileSize, 0, 0, 0), "empty volatile store");

  ASSERT_EQ(EFI_SUCCESS, Set(u"Alpha", kVendor, NV_BS, Pattern(100, 1)));
  const Figures oneVariable = ExpectedFigures(kArea, kBody, RecordSize(u"Alpha", 100), 1);
  ExpectFigures(NV_BS, oneVariable, "one variable");
  // The append and hardware-error bits and the access bits choose nothing but the store.
  ExpectFigures(NV_BS_RT | APPEND, oneVariable, "0x47");
  ExpectFigures(NV_BS | EFI_VARIABLE_HARDWARE_ERROR_RECORD, oneVariable, "0x0B");

  // Old versions are not counted, however many there are.
  for (uint8_t i = 0; i < 20; ++i)
    ASSERT_EQ(EFI_SUCCESS,
              Set(u"Alpha", kVendor, NV_BS, Pattern(100, static_cast<uint8_t>(i + 2))));
  ExpectFigures(NV_BS, oneVariable, "after 20 updates");

  ASSERT_EQ(EFI_SUCCESS, Set(u"Alpha", kVendor, NV_BS, Pattern(50, 3)));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Beta", kOther, NV_BS, Pattern(20, 4)));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Gone", kVendor, NV_BS, Pattern(300, 5)));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Gone", kVendor, 0, {}));
  ExpectFigures(
      NV_BS, ExpectedFigures(kArea, kBody, RecordSize(u"Alpha", 50) + RecordSize(u"Beta", 20), 2),
      "shrunk, second GUID, one deleted");

  // The volatile store is measured on its own.
  ASSERT_EQ(EFI_SUCCESS, Set(u"Vol", kVendor, BS, Pattern(10, 6)));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Vol", kVendor, BS | APPEND, Pattern(5, 7)));
  ExpectFigures(BS, ExpectedFigures(kVolatileSize, 0, RecordSize(u"Vol", 15), 1), "volatile");
}

// ---------------------------------------------------------------------------------------------
// Full stores.

TEST_F(ServiceFlowScenarioTest, AFullStoreWithOldVersionsIsCompactedWithoutDroppingAnything) {
  Area area;
  const test::RecordOffsets grow = area.Add(test::Variable(u"Grow", kVendor, Pattern(100, 1)));
  for (uint8_t i = 0; i < 3; ++i)
    area.builder().AppendContinuation(grow.record, Pattern(100, static_cast<uint8_t>(10 + i)));
  area.Add(test::Variable(u"Kept77", kDroppedKeepGuid, Text("seventy-seven")));
  area.builder().Retire(area.Add(test::Variable(u"Retired", kOther, Pattern(200, 2))).record);
  area.FillLeaving(8);
  Boot(area);

  // Two GUIDs are live (the retired variable's GUID is not); old versions and the retired
  // variable count as free.
  size_t liveBytes = RecordSize(u"Grow", 100) + RecordSize(u"Kept77", 13);
  for (const std::u16string& name : area.fillers())
    liveBytes += RecordSize(name, Get(name).data.size());
  const Figures before = ExpectedFigures(kArea, kBody, liveBytes, 2);
  ExpectFigures(NV_BS, before, "before the reclaim");

  const Bytes grown = Pattern(120, 20);
  ASSERT_EQ(EFI_SUCCESS, Set(u"Grow", kVendor, NV_BS, grown));
  EXPECT_LT(0u, flash_->Erases()) << "the store was rewritten";
  ExpectValue(u"Grow", kVendor, grown);
  ExpectValue(u"Kept77", kDroppedKeepGuid, Text("seventy-seven"));
  for (const std::u16string& name : area.fillers())
    EXPECT_EQ(EFI_SUCCESS, Get(name).status) << Narrow(name);
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Retired", kOther).status);
  const Figures after = ExpectedFigures(kArea, kBody, liveBytes + 20, 2);
  ExpectFigures(NV_BS, after, "after the reclaim");
  EXPECT_EQ(before.remaining - 20, after.remaining);

  Reboot();
  ExpectValue(u"Grow", kVendor, grown);
  ExpectFigures(NV_BS, after, "after a reset");
}

TEST_F(ServiceFlowScenarioTest, AVolatileStoreReclaimsOldVersionsAsUpdatesFillIt) {
  Area area;
  Boot(area);
  ASSERT_EQ(EFI_SUCCESS, Set(u"VolKeep", kVendor, BS_RT, Text("keep")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"VolGrow", kVendor, BS, Pattern(1000, 0)));
  const Figures figures = ExpectedFigures(
      kVolatileSize, 0, RecordSize(u"VolKeep", 4) + RecordSize(u"VolGrow", 1000), 1);
  // Each update leaves an old version of about 1 KiB behind: 200 of them need several reclaims.
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(EFI_SUCCESS, Set(u"VolGrow", kVendor, BS, Pattern(1000, static_cast<uint8_t>(i))))
        << "update " << i;
  }
  ExpectValue(u"VolGrow", kVendor, Pattern(1000, 200));
  ExpectValue(u"VolKeep", kVendor, Text("keep"));
  ExpectFigures(BS, figures, "after the updates");
  EXPECT_EQ((std::vector<Named>{{u"VolKeep", kVendor}, {u"VolGrow", kVendor}}), Enumerate());
  EXPECT_EQ(0u, flash_->Operations()) << "the flash is not involved";
}

struct FullStoreCase {
  const char* what;
  std::u16string name;
  EFI_GUID guid;
  size_t oldSize;  // 0: the variable does not exist yet
  size_t newSize;
  bool filtered;        // the second, filtered compaction makes room; else the store stays full
  bool append = false;  // newSize bytes appended to the old value
};

void PrintTo(const FullStoreCase& c, std::ostream* out) {
  *out << c.what;
}

class FullStoreTest : public ServiceFlowScenarioTest,
                      public ::testing::WithParamInterface<FullStoreCase> {};

// A store full of live variables: only the filtered compaction can make room, and only small or
// small-growing or listed variables are granted it.
TEST_P(FullStoreTest, OnlyQualifyingWritesGetTheFilteredCompaction) {
  const FullStoreCase& c = GetParam();
  Area area;
  const Bytes defaults = StdDefaultsImage();
  area.Add(test::Variable(u"StdDefaults", kDefaultsGuid, defaults));
  area.Add(test::Variable(u"Dflt", kVendor, Text("nv-value")));
  area.Add(test::Variable(u"ConIn", kEfiGlobalVariableGuid, Text("console!"), NVAR_RUNTIME));
  const bool growsPeiVar = c.name == u"PeiVar";
  if (!growsPeiVar) area.Add(test::Variable(u"PeiVar", kPeiGuid, Pattern(16, 1)));
  area.Add(test::Variable(u"Kept77", kDroppedKeepGuid, Pattern(16, 2)));
  area.Add(test::Variable(u"BootOrder", kEfiGlobalVariableGuid, Bytes{1, 0}, NVAR_RUNTIME));
  area.Add(test::Variable(u"Boot0001", kEfiGlobalVariableGuid, Pattern(10, 3), NVAR_RUNTIME));
  const Bytes oldValue = Pattern(c.oldSize, 4);
  if (c.oldSize != 0) area.Add(test::Variable(c.name, c.guid, oldValue));
  area.FillLeaving(8);
  Boot(area);
  const Bytes cellsBefore = flash_->Cells();
  // 8 bytes for records and the 10 of the gap: too little for any record.
  const Figures full = Query(NV_BS);
  EXPECT_EQ(18u, full.remaining);
  EXPECT_EQ(0u, full.maximumVariable);

  const Bytes written = Pattern(c.newSize, 5);
  const UINT32 attributes = c.append ? NV_BS | APPEND : NV_BS;
  Bytes newValue = c.append ? oldValue : Bytes{};
  newValue.insert(newValue.end(), written.begin(), written.end());
  if (!c.filtered) {
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, Set(c.name, c.guid, attributes, written));
    EXPECT_TRUE(flash_->Cells() == cellsBefore) << "the flash is unchanged";
    if (c.oldSize != 0) {
      ExpectValue(c.name, c.guid, oldValue);
    } else {
      EXPECT_EQ(EFI_NOT_FOUND, Get(c.name, c.guid).status);
    }
    for (const std::u16string& name : area.fillers())
      EXPECT_EQ(EFI_SUCCESS, Get(name).status) << Narrow(name);
    ExpectValue(u"Kept77", kDroppedKeepGuid, Pattern(16, 2));
    return;
  }

  ASSERT_EQ(EFI_SUCCESS, Set(c.name, c.guid, attributes, written));
  ExpectValue(c.name, c.guid, newValue);
  // Kept: the defaults variable, variables with a defaults copy, the keep list except GUID
  // 77FA9ABD..., every variable of the PEI GUID; then the boot order and the option it names are
  // carried. The new version follows them; the defaults store's own variable comes last.
  std::vector<Named> expected = {
      {u"StdDefaults", kDefaultsGuid}, {u"Dflt", kVendor}, {u"ConIn", kEfiGlobalVariableGuid}};
  if (!growsPeiVar) expected.push_back({u"PeiVar", kPeiGuid});
  expected.push_back({u"BootOrder", kEfiGlobalVariableGuid});
  expected.push_back({u"Boot0001", kEfiGlobalVariableGuid});
  expected.push_back({c.name, c.guid});
  expected.push_back({u"OnlyDflt", kVendor});
  EXPECT_EQ(expected, Enumerate());
  ExpectValue(u"Dflt", kVendor, Text("nv-value"));
  ExpectValue(u"OnlyDflt", kVendor, Text("abc"));
  ExpectValue(u"ConIn", kEfiGlobalVariableGuid, Text("console!"));
  ExpectValue(u"BootOrder", kEfiGlobalVariableGuid, Bytes{1, 0});
  ExpectValue(u"Boot0001", kEfiGlobalVariableGuid, Pattern(10, 3));
  for (const Named& dropped :
       std::vector<Named>{{u"Kept77", kDroppedKeepGuid}, {area.fillers().front(), kVendor}}) {
    EXPECT_EQ(EFI_NOT_FOUND, Get(dropped.name, dropped.guid).status) << Narrow(dropped.name);
  }

  size_t survivors = RecordSize(u"StdDefaults", defaults.size()) + RecordSize(u"Dflt", 8) +
                     RecordSize(u"ConIn", 8) + RecordSize(u"BootOrder", 2) +
                     RecordSize(u"Boot0001", 10) + RecordSize(c.name, newValue.size());
  if (!growsPeiVar) survivors += RecordSize(u"PeiVar", 16);
  const Figures after = ExpectedFigures(kArea, kBody, survivors, 4);
  ExpectFigures(NV_BS, after, "after the filtered reclaim");
  Reboot();
  EXPECT_EQ(expected, Enumerate());
  ExpectFigures(NV_BS, after, "after a reset");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullStoreTest,
    ::testing::Values(FullStoreCase{"SmallGrowth", u"Grow", kVendor, 100, 120, true},
                      FullStoreCase{"LargeVariableGrowsBy400", u"Grow", kVendor, 4000, 4400, true},
                      FullStoreCase{"LargeVariableGrowsBy600", u"Grow", kVendor, 4000, 4600, false},
                      FullStoreCase{"ListedLargeVariableGrowsBy600", u"PeiVar", kPeiGuid, 16, 4616,
                                    true},
                      FullStoreCase{"NewVariableBelow1024", u"Fresh", kVendor, 0, 1000, true},
                      FullStoreCase{"NewVariableOf1100", u"Fresh", kVendor, 0, 1100, false},
                      FullStoreCase{"ListedNewVariableOf1100", u"Fresh", kPeiGuid, 0, 1100, true},
                      // An append is measured by the bytes it appends: 20 - 100 is no small growth,
                      // but 20 bytes are few; 1100 appended bytes are not.
                      FullStoreCase{"SmallAppend", u"Grow", kVendor, 100, 20, true, true},
                      FullStoreCase{"LargeAppend", u"Grow", kVendor, 4000, 1100, false, true}),
    [](const ::testing::TestParamInfo<FullStoreCase>& info) { return info.param.what; });

// ---------------------------------------------------------------------------------------------
// The runtime phase.

struct RuntimeRefusal {
  const char* what;
  std::u16string name;
  UINT32 attributes;
  Bytes data;
};

TEST_F(ServiceFlowScenarioTest, AtRuntimeOnlyRuntimeVariablesAreSeenAndWritten) {
  Area area;
  Boot(area);
  ASSERT_EQ(EFI_SUCCESS, Set(u"NvRt", kVendor, NV_BS_RT, Text("nr")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"NvBoot", kVendor, NV_BS, Text("nb")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"VolRt", kVendor, BS_RT, Text("vr")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"VolBoot", kVendor, BS, Text("vb")));
  gVarSmmFlags.Runtime = true;

  EXPECT_EQ((std::vector<Named>{{u"NvRt", kVendor}, {u"VolRt", kVendor}}), Enumerate());
  std::u16string hidden = u"NvBoot";
  EFI_GUID guid = kVendor;
  UINTN size = 64;
  std::vector<CHAR16> buffer(hidden.begin(), hidden.end());
  buffer.resize(32, 0);
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetNextVariableName(&size, buffer.data(), &guid));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"NvBoot").status);
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"VolBoot").status);

  const RuntimeRefusal refusals[] = {
      {"boot-time variable updated with runtime access", u"NvBoot", NV_BS_RT, Text("x")},
      {"boot-time variable updated as it is", u"NvBoot", NV_BS, Text("x")},
      {"boot-time variable deleted", u"NvBoot", 0, {}},
      {"new variable without runtime access", u"NewBoot", NV_BS, Text("x")},
      {"runtime volatile variable updated", u"VolRt", BS_RT, Text("x")},
      {"runtime volatile variable deleted", u"VolRt", 0, {}},
      {"runtime volatile variable deleted by size 0", u"VolRt", BS_RT, {}},
      {"new volatile variable", u"NewVol", BS_RT, Text("x")},
  };
  for (const RuntimeRefusal& r : refusals)
    EXPECT_EQ(EFI_INVALID_PARAMETER, Set(r.name, kVendor, r.attributes, r.data)) << r.what;

  // Runtime variables of the non-volatile store may be written and deleted.
  EXPECT_EQ(EFI_SUCCESS, Set(u"NvRt", kVendor, NV_BS_RT | APPEND, Text("+")));
  ExpectValue(u"NvRt", kVendor, Text("nr+"));
  EXPECT_EQ(EFI_SUCCESS, Set(u"NewRt", kVendor, NV_BS_RT, Text("new")));
  EXPECT_EQ(EFI_SUCCESS, Set(u"NvRt", kVendor, 0, {}));
  ExpectValue(u"VolRt", kVendor, Text("vr"));
  EXPECT_EQ((std::vector<Named>{{u"NewRt", kVendor}, {u"VolRt", kVendor}}), Enumerate());

  // With the runtime-access rule switched off, boot-time variables are seen and written again;
  // the volatile store stays closed to writes and deletions.
  ASSERT_EQ(EFI_SUCCESS, SetRuntimeAccessBypass(TRUE));
  EXPECT_EQ(
      (std::vector<Named>{
          {u"NvBoot", kVendor}, {u"NewRt", kVendor}, {u"VolRt", kVendor}, {u"VolBoot", kVendor}}),
      Enumerate());
  EXPECT_EQ(EFI_SUCCESS, Set(u"NvBoot", kVendor, NV_BS | APPEND, Text("+")));
  ExpectValue(u"NvBoot", kVendor, Text("nb+"));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"VolBoot", kVendor, 0, {}));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"VolBoot", kVendor, BS, Text("x")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"NvBoot", kVendor, NV_BS, Text("nb")));
  ASSERT_EQ(EFI_SUCCESS, SetRuntimeAccessBypass(FALSE));

  // Nothing refused above changed a value.
  gVarSmmFlags.Runtime = false;
  ExpectValue(u"NvBoot", kVendor, Text("nb"));
  ExpectValue(u"VolBoot", kVendor, Text("vb"));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"NewBoot").status);
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"NewVol").status);
}

// ---------------------------------------------------------------------------------------------
// The standard-defaults store.

TEST_F(ServiceFlowScenarioTest, DefaultsReadThroughUntilAWriteChangesTheValue) {
  Area area;
  area.Add(test::Variable(u"StdDefaults", kDefaultsGuid, StdDefaultsImage()));
  area.Add(test::Variable(u"Dflt", kVendor, Text("nv-value")));
  Boot(area);

  ExpectValue(u"OnlyDflt", kVendor, Text("abc"));
  ExpectValue(u"Dflt", kVendor, Text("nv-value"));  // the non-volatile store comes first
  EXPECT_EQ((std::vector<Named>{
                {u"StdDefaults", kDefaultsGuid}, {u"Dflt", kVendor}, {u"OnlyDflt", kVendor}}),
            Enumerate());

  // Equal bytes: nothing written.
  EXPECT_EQ(EFI_SUCCESS, Set(u"OnlyDflt", kVendor, NV_BS, Text("abc")));
  EXPECT_EQ(0u, flash_->Operations());
  EXPECT_FALSE(InNvStore(u"OnlyDflt", kVendor));
  // Not a volatile variable, and only a defaults copy cannot be deleted.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"OnlyDflt", kVendor, BS, Text("vol")));
  EXPECT_EQ(EFI_NOT_FOUND, Set(u"OnlyDflt", kVendor, 0, {}));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"StdDefaults", kDefaultsGuid, 0, {}));
  EXPECT_EQ(0u, flash_->Operations());

  // Other bytes: a copy in the non-volatile store, which takes the later updates.
  ASSERT_EQ(EFI_SUCCESS, Set(u"OnlyDflt", kVendor, NV_BS, Text("xyz")));
  EXPECT_TRUE(InNvStore(u"OnlyDflt", kVendor));
  ExpectValue(u"OnlyDflt", kVendor, Text("xyz"));
  ASSERT_EQ(EFI_SUCCESS, Set(u"OnlyDflt", kVendor, NV_BS | APPEND, Text("!")));
  ExpectValue(u"OnlyDflt", kVendor, Text("xyz!"));
  EXPECT_EQ((std::vector<Named>{
                {u"StdDefaults", kDefaultsGuid}, {u"Dflt", kVendor}, {u"OnlyDflt", kVendor}}),
            Enumerate());

  // Deleting the copy brings the default back; the defaults store itself never changed.
  ASSERT_EQ(EFI_SUCCESS, Set(u"OnlyDflt", kVendor, 0, {}));
  ExpectValue(u"OnlyDflt", kVendor, Text("abc"));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Dflt", kVendor, 0, {}));
  ExpectValue(u"Dflt", kVendor, Text("dflt"));
  ExpectValue(u"StdDefaults", kDefaultsGuid, StdDefaultsImage());
  EXPECT_EQ((std::vector<Named>{
                {u"StdDefaults", kDefaultsGuid}, {u"OnlyDflt", kVendor}, {u"Dflt", kVendor}}),
            Enumerate());

  Reboot();
  ExpectValue(u"OnlyDflt", kVendor, Text("abc"));
  ExpectValue(u"Dflt", kVendor, Text("dflt"));

  // A new image that changes only values is taken, and the read-through follows it.
  test::StoreImageBuilder changed(0x100);
  changed.AppendVariable(test::Variable(u"OnlyDflt", kVendor, Text("ABC")));
  changed.AppendVariable(test::Variable(u"Dflt", kVendor, Text("DFLT")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"StdDefaults", kDefaultsGuid, NV_BS, changed.image()));
  ExpectValue(u"OnlyDflt", kVendor, Text("ABC"));
  ExpectValue(u"Dflt", kVendor, Text("DFLT"));
}

}  // namespace
