// Start-up on stores that power loss, a full store or plain damage left behind, in both driver
// forms: where start-up puts the free pointer must be where the record walk ends, so that a write
// acknowledged after start-up is listed, reads back and survives the next boot; and a full, torn or
// random store never keeps the driver from starting, nor loses a variable it acknowledged unless
// the format says so (a single area is erased before it is rewritten).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/StatusText.h"
#include "tests/frame/BootedDriver.h"
#include "varsmm/store/NvarRecord.h"

namespace {

using test::BootedDriverTest;
using test::kBootArea;
using test::kBootBody;
using test::kBootVendor;
using test::StoreImageBuilder;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

const Bytes kBeforeData(24, 0xB0);

std::string Narrow(const std::u16string& name) {
  return std::string(name.begin(), name.end());
}
const Bytes kAfterData = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// A defaults store holding one variable: with "StdDefaults" present start-up rebuilds nothing, so
// the store's bytes are exactly what a case laid down.
Bytes DefaultsImage() {
  StoreImageBuilder builder(0x100);
  builder.AppendVariable(test::Variable(u"Fallback", kBootVendor, {7}));
  return builder.image();
}

// An area in use holding "StdDefaults" and "Before", ready for a case to append damage at its free
// pointer.
StoreImageBuilder AreaInUse() {
  StoreImageBuilder builder(kBootArea, kBootBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kBootArea;
  host::WriteFlashArea(builder.At(0), layout);
  builder.AppendVariable({u"StdDefaults", kDefaultsGuid, DefaultsImage()});
  builder.AppendVariable(test::Variable(u"Before", kBootVendor, kBeforeData, NVAR_RUNTIME));
  return builder;
}

// A record header with Size as given, Next erased and Flags of a current 8-bit-named record; the
// signature "NVAR" or erased (the writer signs last).
Bytes Header(uint16_t size, bool signed_) {
  Bytes header = {0xFF,
                  0xFF,
                  0xFF,
                  0xFF,
                  static_cast<uint8_t>(size),
                  static_cast<uint8_t>(size >> 8),
                  0xFF,
                  0xFF,
                  0xFF,
                  NVAR_VALID | NVAR_ASCII_NAME | NVAR_RUNTIME};
  if (signed_) std::memcpy(header.data(), "NVAR", 4);
  return header;
}

// A variable record the writer began but whose programming stopped after keep bytes (the
// signature, written last, still erased).
void AppendTorn(StoreImageBuilder& area, size_t keep) {
  test::VariableContent torn = test::Variable(u"Torn", kBootVendor, Bytes(40, 0x7A), NVAR_RUNTIME);
  torn.options.sign = false;
  const test::RecordOffsets at = area.AppendVariable(torn);
  area.Truncate(at.record, keep);
}

// A checksummed record whose data no longer matches its checksum.
void AppendBadChecksum(StoreImageBuilder& area, const std::u16string& name) {
  test::VariableContent spoiled = test::Variable(name, kBootVendor, Bytes(12, 0x5C), NVAR_RUNTIME);
  spoiled.options.checksum = true;
  const test::RecordOffsets at = area.AppendVariable(spoiled);
  area.SetByte(at.data, 0x5D);
}

struct DamageCase {
  std::string what;
  std::function<void(StoreImageBuilder&)> damage;
  // Variables of the damaged store that must read back after start-up (besides "Before").
  std::vector<std::u16string> survivors;
};

std::vector<DamageCase> DamagedFreeSpace() {
  std::vector<DamageCase> cases;
  for (uint16_t size = 0; size <= sizeof(NvarRecord); ++size) {
    cases.push_back({"an unsigned header of Size " + std::to_string(size),
                     [size](StoreImageBuilder& area) { area.AppendRaw(Header(size, false)); },
                     {}});
  }
  for (uint16_t size : {6, 8, 10}) {
    cases.push_back({"a signed header of Size " + std::to_string(size),
                     [size](StoreImageBuilder& area) { area.AppendRaw(Header(size, true)); },
                     {}});
  }
  cases.push_back({"a signed header of Size 0xFFFF",
                   [](StoreImageBuilder& area) { area.AppendRaw(Header(0xFFFF, true)); },
                   {}});
  // Cut while the record was programmed: nothing of it, part of Size, Size, the header, a part of
  // its body, all of it but the signature.
  for (size_t keep : {4, 5, 6, 9, 10, 11, 20, 60}) {
    cases.push_back({"a record cut after " + std::to_string(keep) + " bytes",
                     [keep](StoreImageBuilder& area) { AppendTorn(area, keep); },
                     {}});
  }
  cases.push_back({"a record whose checksum fails",
                   [](StoreImageBuilder& area) { AppendBadChecksum(area, u"Spoiled"); },
                   {}});
  cases.push_back({"a record whose checksum fails, then a sound one",
                   [](StoreImageBuilder& area) {
                     AppendBadChecksum(area, u"Spoiled");
                     area.AppendVariable(test::Variable(u"Behind", kBootVendor, {9}, NVAR_RUNTIME));
                   },
                   {u"Behind"}});
  cases.push_back({"an unsigned record, then a header of Size 8",
                   [](StoreImageBuilder& area) {
                     AppendTorn(area, 60);
                     area.AppendRaw(Header(8, false));
                   },
                   {}});
  return cases;
}

class DamagedStoreTest : public BootedDriverTest {
 protected:
  // Every variable the driver lists, by name (vendor kBootVendor only), with how often.
  std::map<std::u16string, int> Listed() {
    std::map<std::u16string, int> listed;
    for (const Name& name : Names(*SmmVariable())) {
      if (std::memcmp(&name.guid, &kBootVendor, sizeof name.guid) == 0) ++listed[name.name];
    }
    return listed;
  }

  // The variable reads data and is listed once.
  void ExpectVariable(const std::u16string& name, const Bytes& data, const char* when) {
    const test::ReadBack read = Read(*SmmVariable(), name);
    EXPECT_EQ(EFI_SUCCESS, read.status) << when << ": " << host::StatusName(read.status);
    EXPECT_EQ(data, read.data) << when;
    EXPECT_EQ(1, Listed()[name]) << when << ": listed how often";
  }
};

TEST_P(DamagedStoreTest, AWriteAfterDamageAtTheFreePointerIsReachableAndSurvivesAReboot) {
  for (const DamageCase& c : DamagedFreeSpace()) {
    SCOPED_TRACE(c.what);
    NewMachine();
    StoreImageBuilder area = AreaInUse();
    c.damage(area);
    Platform({}, area.image());
    const EFI_STATUS started = Start();
    ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
    ASSERT_NE(nullptr, SmmVariable());

    const EFI_STATUS written = Write(SmmVariable()->SetVariable, u"After", NV_BS_RT, kAfterData);
    ASSERT_EQ(EFI_SUCCESS, written) << host::StatusName(written);
    ExpectVariable(u"After", kAfterData, "after the write");
    ExpectVariable(u"Before", kBeforeData, "after the write");

    Reboot();
    const EFI_STATUS restarted = Start();
    ASSERT_EQ(EFI_SUCCESS, restarted) << host::StatusName(restarted);
    ExpectVariable(u"After", kAfterData, "after the reboot");
    ExpectVariable(u"Before", kBeforeData, "after the reboot");
    for (const std::u16string& survivor : c.survivors)
      EXPECT_EQ(EFI_SUCCESS, Read(*SmmVariable(), survivor).status);
    ExpectCleanMachine();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, DamagedStoreTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

// ---------------------------------------------------------------------------------------------
// Stores left by deletions and cut records: after a reboot the GUID count covers every GuidStore
// entry a live or a deleted record names (at least one), so the store is clean and the next writes
// are appends: no erase, a new GUID in the slot after the counted ones, and nothing programmed over
// a programmed slot. (An entry no record names, left by a power cut between the two, makes the
// store not clean: the next write reclaims it, as the set-variable tests show.)

constexpr EFI_GUID kGoneVendor = {0x2F0B7C11, 0x6E21, 0x4A90, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr EFI_GUID kFreshVendor = {
    0x7C3D9A02, 0x11B4, 0x4C5E, {0xA0, 1, 0xB2, 3, 0xC4, 5, 0xD6, 7}};

struct GuidShape {
  std::string what;
  std::function<void(StoreImageBuilder&)> lay;  // the records after the area header
  size_t count;                                 // the GuidStore slots start-up must count
};

// The variables start-up looks for, current (so that it writes nothing: StdDefaults present, and
// HwErrRecSupport as it writes it), and "Before". Their GUIDs take slots 0, 1 and 2.
std::vector<test::VariableContent> StartupVariables() {
  return {{u"StdDefaults", kDefaultsGuid, DefaultsImage()},
          test::Variable(u"HwErrRecSupport", kEfiGlobalVariableGuid, {1, 0}, NVAR_RUNTIME),
          test::Variable(u"Before", kBootVendor, kBeforeData, NVAR_RUNTIME)};
}

void LiveVariables(StoreImageBuilder& area) {
  for (const test::VariableContent& variable : StartupVariables())
    area.AppendVariable(variable);
}

// Their first versions, deleted.
void DeletedVersions(StoreImageBuilder& area) {
  for (test::VariableContent variable : StartupVariables()) {
    variable.options.valid = false;
    area.AppendVariable(variable);
  }
}

test::VariableContent Deleted(const std::u16string& name, const EFI_GUID& guid) {
  test::VariableContent content = test::Variable(name, guid, {0x11, 0x22}, NVAR_RUNTIME);
  content.options.valid = false;
  return content;
}

std::vector<GuidShape> GuidShapes() {
  return {
      {"only current variables", LiveVariables, 3},
      // Every record before the first current one is deleted, and the last of them names a GUID
      // no current variable has.
      {"a GUID whose only variable was deleted, before the first current variable",
       [](StoreImageBuilder& area) {
         DeletedVersions(area);
         area.AppendVariable(Deleted(u"Gone", kGoneVendor));
         LiveVariables(area);
       },
       4},
      {"a record cut short at the body start, then a deleted variable of its own GUID",
       [](StoreImageBuilder& area) {
         for (const test::VariableContent& variable : StartupVariables())
           area.AddGuid(variable.guid);
         AppendTorn(area, 60);
         area.AppendVariable(Deleted(u"Gone", kGoneVendor));
         LiveVariables(area);
       },
       4},
      {"a deleted variable of its own GUID after the first current variable",
       [](StoreImageBuilder& area) {
         const std::vector<test::VariableContent> live = StartupVariables();
         area.AppendVariable(live[0]);
         area.AppendVariable(Deleted(u"Gone", kGoneVendor));
         area.AppendVariable(live[1]);
         area.AppendVariable(live[2]);
       },
       4},
      {"no entry: every record keeps its GUID inline",
       [](StoreImageBuilder& area) {
         for (test::VariableContent variable : StartupVariables()) {
           variable.guidInline = true;
           area.AppendVariable(variable);
         }
       },
       1},
      // Damage: a record naming a slot that is erased. The slot stays reserved for it, so that
      // no later GUID turns up as that variable's GUID.
      {"a current record naming an erased slot",
       [](StoreImageBuilder& area) {
         test::VariableContent stray = test::Variable(u"Stray", kGoneVendor, {1}, NVAR_RUNTIME);
         stray.guidIndex = 4;
         area.AppendVariable(stray);
         LiveVariables(area);
       },
       5},
  };
}

class GuidCountTest : public DamagedStoreTest {
 protected:
  // GuidStore slot Index of the main area.
  Bytes Slot(size_t index) {
    return flash().Bytes(flash().MainAddress() + kBootArea - NVAR_GUID_SIZE * (index + 1),
                         NVAR_GUID_SIZE);
  }
  Bytes GuidStore(size_t count) {
    return flash().Bytes(flash().MainAddress() + kBootArea - NVAR_GUID_SIZE * count,
                         NVAR_GUID_SIZE * count);
  }
  // Bytes the part programmed since the counters were reset.
  size_t ProgrammedBytes() {
    size_t bytes = 0;
    for (const host::FlashLogEntry& entry : flash().LogOf(host::FlashCall::Write))
      bytes += entry.size;
    return bytes;
  }
};

TEST_P(GuidCountTest, AfterARebootTheNextWritesAreAppends) {
  const size_t record = NVAR_NAME_OFFSET_INDEX + sizeof("After") + kAfterData.size();
  const Bytes fresh(reinterpret_cast<const uint8_t*>(&kFreshVendor),
                    reinterpret_cast<const uint8_t*>(&kFreshVendor) + NVAR_GUID_SIZE);
  for (const GuidShape& c : GuidShapes()) {
    SCOPED_TRACE(c.what);
    NewMachine();
    StoreImageBuilder area(kBootArea, kBootBody);
    host::FlashAreaLayout layout;
    layout.areaSize = kBootArea;
    host::WriteFlashArea(area.At(0), layout);
    c.lay(area);
    Platform({}, area.image());
    const Bytes held = GuidStore(c.count);
    ASSERT_EQ(Bytes(NVAR_GUID_SIZE, 0xFF), Slot(c.count)) << "the slot after the count";
    ASSERT_EQ(EFI_SUCCESS, Start());
    ASSERT_NE(nullptr, SmmVariable());

    // Start-up only reads. A new GUID then costs one record and one GuidStore entry, in the slot
    // after those held; a second variable of that GUID the record alone.
    ASSERT_EQ(EFI_SUCCESS,
              Write(SmmVariable()->SetVariable, u"After", NV_BS_RT, kAfterData, kFreshVendor));
    EXPECT_EQ(0u, flash().Erases());
    EXPECT_EQ(record + 4 + NVAR_GUID_SIZE, ProgrammedBytes());
    EXPECT_EQ(fresh, Slot(c.count));
    EXPECT_EQ(held, GuidStore(c.count));
    ASSERT_EQ(EFI_SUCCESS,
              Write(SmmVariable()->SetVariable, u"Again", NV_BS_RT, kAfterData, kFreshVendor));
    EXPECT_EQ(0u, flash().Erases());
    EXPECT_EQ(2 * (record + 4) + NVAR_GUID_SIZE, ProgrammedBytes());

    Reboot();
    ASSERT_EQ(EFI_SUCCESS, Start());
    ExpectVariable(u"Before", kBeforeData, "after the reboot");
    for (const std::u16string name : {u"After", u"Again"}) {
      const test::ReadBack read = Read(*SmmVariable(), name, kFreshVendor);
      EXPECT_EQ(EFI_SUCCESS, read.status) << Narrow(name);
      EXPECT_EQ(kAfterData, read.data) << Narrow(name);
    }
    ExpectCleanMachine();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, GuidCountTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

// ---------------------------------------------------------------------------------------------
// Stores left full, torn or random: the driver starts, and what it acknowledged reads back.

// What a store was left as, and whether a documented rule lets go of what the driver acknowledged
// before: a single area is erased before it is rewritten, so a cut while it is headed again loses
// its variables.
class LeftStoreTest;

struct LeftStore {
  std::string what;
  bool spare;
  std::function<void(LeftStoreTest&)> prepare;  // leaves the cells; fills acknowledged_
  bool acknowledgedSurvive = true;
};

// A flash area's header as a rewrite begins it (state "being rewritten"), cut after keep bytes.
Bytes TornHeader(size_t keep) {
  Bytes area(kBootArea, 0xFF);
  host::FlashAreaLayout layout;
  layout.areaSize = kBootArea;
  layout.stateByte = 0xFC;
  host::WriteFlashArea(area.data(), layout);
  std::fill(area.begin() + static_cast<std::ptrdiff_t>(keep), area.end(), 0xFF);
  return area;
}

// Bytes of records as damage or a foreign writer may leave them: runs of plausible and implausible
// headers, signed and not, with random flags and bodies.
Bytes RandomRecords(std::mt19937& random, size_t size) {
  Bytes bytes;
  while (bytes.size() + 64 < size) {
    // Mostly plausible sizes: an implausible one ends the records the walk sees.
    const uint16_t recordSize =
        static_cast<uint16_t>(random() % 16 == 0 ? random() % NVAR_MIN_SIZE : 11 + random() % 37);
    Bytes record = Header(recordSize, random() % 2 == 0);
    record[9] = static_cast<uint8_t>(random());
    if (random() % 4 == 0) record[6] = static_cast<uint8_t>(random());  // a Next
    for (size_t i = record.size(); i < recordSize; ++i)
      record.push_back(static_cast<uint8_t>(random()));
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

class LeftStoreTest : public DamagedStoreTest {
 public:
  // Starts the driver on an erased part, brings the platform to runtime and writes variables of
  // 100 bytes, then of 1 byte, until the store refuses them: as the OS fills a store.
  void FillToTheBrim(bool spare) {
    Platform({}, {}, spare);
    ASSERT_EQ(EFI_SUCCESS, Start());
    ASSERT_EQ(EFI_SUCCESS, platform().EnterPhase(host::Phase::Runtime));
    for (const size_t size : {100, 1}) {
      for (int refused = 0; refused == 0;) {
        const std::u16string name = u"Fill" +
                                    std::u16string(1, u'A' + acknowledged_.size() / 1000) +
                                    Digits(acknowledged_.size() % 1000);
        const Bytes data(size, static_cast<uint8_t>(acknowledged_.size()));
        const EFI_STATUS status = Write(SmmVariable()->SetVariable, name, NV_BS_RT, data);
        if (status == EFI_OUT_OF_RESOURCES) {
          refused = 1;
        } else {
          ASSERT_EQ(EFI_SUCCESS, status) << host::StatusName(status);
          acknowledged_[name] = data;
        }
      }
    }
    ASSERT_LT(100u, acknowledged_.size());
  }

  // A store in use holding a few variables, then the area it is in replaced by what a rewrite
  // left: the cells become [store | torn], [torn | store] or [torn].
  void TearHeader(bool spare, bool storeSecond) {
    Platform({}, {}, spare);
    ASSERT_EQ(EFI_SUCCESS, Start());
    for (int i = 0; i < 20; ++i) {
      const std::u16string name = u"Kept" + Digits(i);
      const Bytes data(10 + i, static_cast<uint8_t>(i));
      ASSERT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, name, NV_BS_RT, data));
      acknowledged_[name] = data;
    }
    Bytes& cells = flash().Cells();
    const Bytes store(cells.begin(), cells.begin() + kBootArea);
    const Bytes torn = TornHeader(48);
    std::copy(storeSecond ? torn.begin() : store.begin(), storeSecond ? torn.end() : store.end(),
              cells.begin());
    if (spare) {
      std::copy(storeSecond ? store.begin() : torn.begin(), storeSecond ? store.end() : torn.end(),
                cells.begin() + kBootArea);
    } else {
      std::copy(torn.begin(), torn.end(), cells.begin());
    }
  }

  // Cells of random bytes; with a header, an area in use whose records are random.
  void Randomise(bool spare, unsigned seed, bool headed) {
    Platform({}, {}, spare);
    std::mt19937 random(seed);
    Bytes& cells = flash().Cells();
    for (uint8_t& byte : cells)
      byte = static_cast<uint8_t>(random());
    if (!headed) return;
    StoreImageBuilder area(kBootArea, kBootBody);
    host::FlashAreaLayout layout;
    layout.areaSize = kBootArea;
    host::WriteFlashArea(area.At(0), layout);
    // With its defaults store in place start-up rebuilds nothing: the records stay as they are.
    area.AppendVariable({u"StdDefaults", kDefaultsGuid, DefaultsImage()});
    area.AppendRaw(RandomRecords(random, kBootArea / 2));
    std::copy(area.image().begin(), area.image().end(), cells.begin());
  }

  static std::u16string Digits(size_t value) {
    std::u16string text;
    for (int i = 0; i < 3; ++i, value /= 10)
      text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
    return text;
  }

  std::map<std::u16string, Bytes> acknowledged_;
};

std::vector<LeftStore> LeftStores() {
  std::vector<LeftStore> cases = {
      {"a store filled to the brim, with a spare area", true,
       [](LeftStoreTest& t) { t.FillToTheBrim(true); }},
      {"a store filled to the brim, in a single area", false,
       [](LeftStoreTest& t) { t.FillToTheBrim(false); }},
      {"a torn header in the spare area", true,
       [](LeftStoreTest& t) { t.TearHeader(true, false); }},
      {"a torn header in the main area, the store in the spare", true,
       [](LeftStoreTest& t) { t.TearHeader(true, true); }},
      {"a torn header in the only area", false,
       [](LeftStoreTest& t) { t.TearHeader(false, false); }, false},
  };
  for (unsigned seed = 1; seed <= 4; ++seed) {
    for (const bool spare : {true, false}) {
      const std::string layout = spare ? ", with a spare area" : ", in a single area";
      cases.push_back({"random bytes (seed " + std::to_string(seed) + ")" + layout, spare,
                       [=](LeftStoreTest& t) { t.Randomise(spare, seed, false); }});
      cases.push_back(
          {"random records in an area in use (seed " + std::to_string(seed) + ")" + layout, spare,
           [=](LeftStoreTest& t) { t.Randomise(spare, seed, true); }});
    }
  }
  return cases;
}

TEST_P(LeftStoreTest, TheDriverStartsAndWhatItAcknowledgedReadsBack) {
  for (const LeftStore& c : LeftStores()) {
    SCOPED_TRACE(c.what);
    NewMachine();
    acknowledged_.clear();
    ASSERT_NO_FATAL_FAILURE(c.prepare(*this));
    ExpectCleanMachine();

    Reboot();
    const EFI_STATUS started = Start();
    ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
    ASSERT_NE(nullptr, SmmVariable());
    std::map<std::u16string, int> listed = Listed();
    for (const auto& [name, data] : acknowledged_) {
      const test::ReadBack read = Read(*SmmVariable(), name);
      if (c.acknowledgedSurvive) {
        EXPECT_EQ(EFI_SUCCESS, read.status) << Narrow(name);
        EXPECT_EQ(data, read.data) << Narrow(name);
        EXPECT_EQ(1, listed[name]) << Narrow(name);
      } else {
        EXPECT_EQ(EFI_NOT_FOUND, read.status) << Narrow(name);
      }
    }

    // The store takes writes again (a full one after a deletion), and they last.
    if (!acknowledged_.empty() && c.acknowledgedSurvive) {
      const std::u16string gone = acknowledged_.begin()->first;
      ASSERT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, gone, 0, {}));
      acknowledged_.erase(gone);
    }
    const EFI_STATUS written = Write(SmmVariable()->SetVariable, u"After", NV_BS_RT, kAfterData);
    ASSERT_EQ(EFI_SUCCESS, written) << host::StatusName(written);
    ExpectVariable(u"After", kAfterData, "after the write");
    Reboot();
    ASSERT_EQ(EFI_SUCCESS, Start());
    ExpectVariable(u"After", kAfterData, "after the second reboot");
    if (c.acknowledgedSurvive) {
      for (const auto& [name, data] : acknowledged_)
        EXPECT_EQ(data, Read(*SmmVariable(), name).data) << Narrow(name);
    }
    ExpectCleanMachine();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, LeftStoreTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
