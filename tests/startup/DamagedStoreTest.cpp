// Start-up on stores that power loss, a full store or plain damage left behind, in both driver
// forms: where start-up puts the free pointer must be where the record walk ends, so that a write
// acknowledged after start-up is listed, reads back and survives the next boot; and a damaged,
// full or random store never keeps the driver from starting or loses a variable it acknowledged.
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

}  // namespace
