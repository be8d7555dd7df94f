// The defaults rebuild at store start-up: a first boot from the firmware's defaults file, the
// rebuild of a store from its own defaults (what is dropped, kept and carried, and when it is
// committed), the search of the firmware volumes, and the rebuild's copy filter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Frame.h"
#include "common/Platform.h"
#include "common/uefi/Guids.h"
#include "host/FirmwareVolume.h"
#include "host/FlashChip.h"
#include "host/NvStoreHob.h"
#include "tests/defaults/DefaultsRig.h"
#include "tests/support/MachineTest.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/StoreSetUp.h"
#include "varsmm/services/Defaults.h"
#include "varsmm/services/SetVariable.h"

namespace {

using namespace defaults_test;

constexpr EFI_GUID kGlobal = kEfiGlobalVariableGuid;
constexpr EFI_GUID kOtherFile = {0x0BADF11E, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

// How the firmware volumes look at a boot.
enum class Firmware { None, EmptyVolume, OtherFile, OtherSectionType, Defaults };

class DefaultsTest : public test::MachineTest {
 protected:
  void TearDown() override {
    volumes_.reset();
    flash_.reset();
    MachineTest::TearDown();
  }

  // A fresh boot over a flash part holding cells (erased when empty).
  EFI_STATUS Boot(const std::vector<uint8_t>& cells, uint32_t mode, Firmware firmware) {
    volumes_.reset();
    flash_.reset();
    if (booted_) RemakeMachine({});
    booted_ = true;
    flash_ = std::make_unique<host::FlashChip>(kArea, true);
    if (!cells.empty()) flash_->SetBytes(flash_->MainAddress(), cells);
    AddVolumes(firmware);
    bootPoolBefore_ = machine().BootPoolAllocationCount();
    return BootStores(mode);
  }
  // Boots again from what the part holds now.
  EFI_STATUS Reboot(uint32_t mode, Firmware firmware) {
    const std::vector<uint8_t> cells = flash_->Cells();
    volumes_.reset();
    flash_.reset();
    RemakeMachine({});
    flash_ = std::make_unique<host::FlashChip>(kArea, true);
    flash_->Cells() = cells;
    AddVolumes(firmware);
    bootPoolBefore_ = machine().BootPoolAllocationCount();
    return BootStores(mode);
  }
  // host::BootNativeStores, with the status-code protocol located before the stores start, as
  // the driver entry does, so that the rebuild's progress report is seen.
  EFI_STATUS BootStores(uint32_t mode) {
    const EFI_STATUS installed = flash_->Install(machine());
    if (EFI_ERROR(installed)) return installed;
    host::NvStoreDescription description;
    description.mainAddress = flash_->MainAddress();
    description.spareAddress = flash_->SpareAddress();
    description.storeSize = static_cast<uint32_t>(flash_->AreaSize());
    description.modeFlags = mode;
    host::AddNvStoreHob(machine(), description);
    host::AddFlashWindow(machine(), flash_->Base(), flash_->Size());
    ResetVarSmmState();
    VarSmmConstructors(nullptr, machine().SystemTable());
    LocateStatusCodeProtocol();
    MarkFlashWindowUnqueried();
    return SetUpStores();
  }
  void AddVolumes(Firmware firmware) {
    if (firmware == Firmware::None) return;
    volumes_ = std::make_unique<host::FirmwareVolumes>(machine());
    const size_t volume = volumes_->AddVolume();
    switch (firmware) {
      case Firmware::OtherFile:
        volumes_->AddSection(volume, kOtherFile, EFI_SECTION_RAW,
                             host::BuildPlatformDefaultsFile());
        break;
      case Firmware::OtherSectionType:
        volumes_->AddSection(volume, kFirmwareDefaultsFileGuid, 0x10,
                             host::BuildPlatformDefaultsFile());
        break;
      case Firmware::Defaults:
        host::AddPlatformDefaults(*volumes_, volume);
        break;
      default:
        break;
    }
  }
  // Rebuild progress reports since the Machine was made.
  size_t RebuildReports() {
    size_t count = 0;
    for (const auto& record : machine().StatusCodes())
      count +=
          record.type == DEFAULTS_REPORT_PROGRESS_TYPE && record.value == DEFAULTS_REPORT_REBUILD;
    return count;
  }

  StoreDescriptor* nv() { return gStoreList.NvStore; }

  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::FirmwareVolumes> volumes_;
  bool booted_ = false;
  size_t bootPoolBefore_ = 0;
};

EFI_STATUS Write(const std::u16string& name, const EFI_GUID& guid,
                 const std::vector<uint8_t>& data) {
  std::u16string n = name;
  EFI_GUID g = guid;
  std::vector<uint8_t> d = data;
  return SetVariableEntry(reinterpret_cast<CHAR16*>(n.data()), &g, kNvAttributes, d.size(),
                          d.data());
}

// --- First boot from the firmware's defaults ---

struct FirstBootCase {
  const char* label;
  uint32_t mode;
  bool mfgValues;     // the setup variables read with the manufacturing defaults
  bool defaultsLead;  // the first StoreList entry is a defaults store
};

class FirstBootTest : public DefaultsTest, public ::testing::WithParamInterface<FirstBootCase> {};

TEST_P(FirstBootTest, AnErasedFlashIsFilledFromTheFirmwareDefaults) {
  const FirstBootCase& c = GetParam();
  ASSERT_EQ(EFI_SUCCESS, Boot({}, c.mode, Firmware::Defaults));
  EXPECT_EQ(1u, RebuildReports());
  // Both defaults variables were copied into the store, each a store of the setup variables.
  for (const bool mfg : {false, true}) {
    StoreDescriptor view{};
    ASSERT_NE(nullptr, OpenDefaultsStore(mfg ? u"MfgDefaults" : u"StdDefaults", nv(), &view));
    for (const auto& variable : host::PlatformSetupVariables()) {
      const auto value = ReadStore(&view, variable.name, variable.guid);
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(host::SetupDefaultData(variable, mfg), value->data);
    }
  }
  for (const auto& variable : host::PlatformSetupVariables()) {
    const auto value = ReadVisible(variable.name, variable.guid);
    ASSERT_TRUE(value.has_value()) << std::string(variable.name, variable.name + 3);
    EXPECT_EQ((Value{host::SetupDefaultData(variable, c.mfgValues), kNvAttributes}), *value);
  }
  EXPECT_EQ(c.defaultsLead, gStoreList.Slots[0].Flags == STORE_DEFAULTS);
  // The volume's buffers (handles and section) went back to boot-services pool.
  EXPECT_EQ(bootPoolBefore_, machine().BootPoolAllocationCount());
  EXPECT_EQ(1u, volumes_->ReadSectionCalls());

  // The defaults are in flash: a later boot without the firmware file still has them, and
  // writes nothing.
  ASSERT_EQ(EFI_SUCCESS, Reboot(c.mode, Firmware::None));
  EXPECT_EQ(0u, flash_->Operations());
  const auto& setup = host::PlatformSetupVariables()[0];
  ASSERT_TRUE(ReadVisible(setup.name, setup.guid).has_value());
  EXPECT_EQ(host::SetupDefaultData(setup, c.mfgValues), ReadVisible(setup.name, setup.guid)->data);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FirstBootTest,
    ::testing::Values(FirstBootCase{"Standard", 0, false, false},
                      FirstBootCase{"Manufacturing", MODE_MANUFACTURING, true, true},
                      FirstBootCase{"DefaultsFirst", MODE_DEFAULTS_FIRST, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DefaultsTest, ManufacturingModeReadsTheMfgValueOverTheStoredOne) {
  ASSERT_EQ(EFI_SUCCESS, Boot({}, 0, Firmware::Defaults));
  const auto& setup = host::PlatformSetupVariables()[0];
  std::vector<uint8_t> written = host::SetupDefaultData(setup, false);
  written[5] = 0x5A;
  ASSERT_EQ(EFI_SUCCESS, Write(setup.name, setup.guid, written));
  EXPECT_EQ(written, ReadVisible(setup.name, setup.guid)->data);

  ASSERT_EQ(EFI_SUCCESS, Reboot(MODE_MANUFACTURING, Firmware::None));
  EXPECT_EQ(host::SetupDefaultData(setup, true), ReadVisible(setup.name, setup.guid)->data);
}

// --- Without firmware defaults ---

class NoFirmwareDefaultsTest : public DefaultsTest,
                               public ::testing::WithParamInterface<Firmware> {};

TEST_P(NoFirmwareDefaultsTest, TheStoreIsLeftAsItIs) {
  const std::vector<uint8_t> area = AreaWith({Nv(u"Keep", kVendor, {1, 2, 3})});
  ASSERT_EQ(EFI_SUCCESS, Boot(area, 0, GetParam()));
  EXPECT_EQ(1u, RebuildReports());
  EXPECT_EQ(0u, flash_->Operations());
  EXPECT_EQ(area, flash_->Bytes(flash_->MainAddress(), kArea));
  EXPECT_EQ((std::vector<std::u16string>{u"Keep"}), NamesIn(nv()));
  EXPECT_EQ(bootPoolBefore_, machine().BootPoolAllocationCount());
}

INSTANTIATE_TEST_SUITE_P(Volumes, NoFirmwareDefaultsTest,
                         ::testing::Values(Firmware::None, Firmware::EmptyVolume,
                                           Firmware::OtherFile, Firmware::OtherSectionType));

// --- Rebuild of a store from its own defaults ---

std::vector<uint8_t> BootOrder(std::initializer_list<uint16_t> options) {
  std::vector<uint8_t> bytes;
  for (uint16_t option : options) {
    bytes.push_back(static_cast<uint8_t>(option));
    bytes.push_back(static_cast<uint8_t>(option >> 8));
  }
  return bytes;
}

TEST_F(DefaultsTest, ARequestedRebuildDropsChangedDefaultsAndKeepsWhatMustSurvive) {
  // Every variable but "NoDefault" has a standard default, so only the rules below keep it.
  const std::vector<test::VariableContent> defaults = {
      Nv(u"Option", kVendor, {0}),
      Nv(u"ConIn", kGlobal, {0}),
      Nv(u"BootOrder", kGlobal, BootOrder({2})),
      Nv(u"Boot0001", kGlobal, {0}),
      Nv(u"Boot0002", kGlobal, {0}),
      Nv(u"Boot0003", kGlobal, {0}),
  };
  const std::vector<test::VariableContent> stored = {
      StdDefaults(defaults),
      MfgDefaults({Nv(u"Option", kVendor, {9})}),
      Nv(u"Option", kVendor, {1}),     // has a default: dropped
      Nv(u"NoDefault", kVendor, {2}),  // no default: kept
      Nv(u"ConIn", kGlobal, {3}),      // on the keep list: kept
      Nv(u"BootOrder", kGlobal, BootOrder({3, 1})),
      Nv(u"Boot0001", kGlobal, {4}),  // listed: carried
      Nv(u"Boot0002", kGlobal, {5}),  // not listed: dropped
      Nv(u"Boot0003", kGlobal, {6}),  // listed: carried
  };
  const std::vector<uint8_t> area = AreaWith(stored);
  ASSERT_EQ(EFI_SUCCESS, Boot(area, MODE_REBUILD, Firmware::None));
  EXPECT_EQ(0u, gStoreStartup.ModeFlags & MODE_REBUILD);
  // The rebuilt image was written to flash.
  EXPECT_GT(flash_->Erases(), 0u);

  EXPECT_EQ((std::vector<std::u16string>{u"StdDefaults", u"MfgDefaults", u"NoDefault", u"ConIn",
                                         u"BootOrder", u"Boot0003", u"Boot0001"}),
            NamesIn(nv()));
  EXPECT_EQ(stored[0].data, ReadStore(nv(), u"StdDefaults", kDefaultsGuid)->data);
  EXPECT_EQ(stored[1].data, ReadStore(nv(), u"MfgDefaults", kDefaultsGuid)->data);
  EXPECT_EQ((std::vector<uint8_t>{3}), ReadStore(nv(), u"ConIn", kGlobal)->data);
  EXPECT_EQ(BootOrder({3, 1}), ReadStore(nv(), u"BootOrder", kGlobal)->data);
  EXPECT_EQ((std::vector<uint8_t>{6}), ReadStore(nv(), u"Boot0003", kGlobal)->data);
  // What was dropped reads with its default again.
  EXPECT_EQ((std::vector<uint8_t>{0}), ReadVisible(u"Option", kVendor)->data);
  EXPECT_EQ((std::vector<uint8_t>{0}), ReadVisible(u"Boot0002", kGlobal)->data);

  // The flash holds the rebuilt store.
  ASSERT_EQ(EFI_SUCCESS, Reboot(0, Firmware::None));
  EXPECT_EQ(7u, NamesIn(nv()).size());
  EXPECT_EQ((std::vector<uint8_t>{0}), ReadVisible(u"Option", kVendor)->data);
}

TEST_F(DefaultsTest, ARebuildCommitsOnlyWhenItChangedTheContent) {
  const auto& setup = host::PlatformSetupVariables()[0];
  ASSERT_EQ(EFI_SUCCESS, Boot({}, 0, Firmware::Defaults));
  ASSERT_EQ(EFI_SUCCESS, Write(u"NoDefault", kVendor, {7}));

  // Nothing to drop: the rebuilt image equals the store, and the flash is not touched.
  ASSERT_EQ(EFI_SUCCESS, Reboot(MODE_REBUILD, Firmware::Defaults));
  EXPECT_EQ(1u, RebuildReports());
  EXPECT_EQ(0u, flash_->Operations());
  EXPECT_EQ(0u, volumes_->ReadSectionCalls());  // the store's own defaults are the source

  // A changed setup variable is dropped, and the rebuild is written.
  std::vector<uint8_t> changed = host::SetupDefaultData(setup, false);
  changed[7] = 0x33;
  ASSERT_EQ(EFI_SUCCESS, Write(setup.name, setup.guid, changed));
  ASSERT_EQ(EFI_SUCCESS, Reboot(MODE_REBUILD, Firmware::None));
  EXPECT_GT(flash_->Erases(), 0u);
  EXPECT_GT(flash_->Programs(), 0u);
  EXPECT_FALSE(ReadStore(nv(), setup.name, setup.guid).has_value());
  EXPECT_EQ(host::SetupDefaultData(setup, false), ReadVisible(setup.name, setup.guid)->data);
  EXPECT_EQ((std::vector<uint8_t>{7}), ReadVisible(u"NoDefault", kVendor)->data);
}

TEST_F(DefaultsTest, AStoreWithoutStdDefaultsTakesTheFirmwareOnesAndKeepsItsOwnVariables) {
  const auto& setup = host::PlatformSetupVariables()[0];
  std::vector<uint8_t> stale = host::SetupDefaultData(setup, false);
  stale[0] = 0x77;
  const std::vector<uint8_t> area =
      AreaWith({Nv(u"NoDefault", kVendor, {1}), Nv(setup.name, setup.guid, stale)});
  ASSERT_EQ(EFI_SUCCESS, Boot(area, 0, Firmware::Defaults));
  EXPECT_EQ((std::vector<std::u16string>{u"StdDefaults", u"MfgDefaults", u"NoDefault"}),
            NamesIn(nv()));
  EXPECT_EQ(host::SetupDefaultData(setup, false), ReadVisible(setup.name, setup.guid)->data);
}

// --- The firmware volumes ---

TEST_F(DefaultsTest, FindFirmwareDefaultsTakesTheFirstVolumeThatHoldsTheFile) {
  ASSERT_EQ(EFI_SUCCESS, Boot(AreaWith({StdDefaults({})}), 0, Firmware::None));
  VOID* buffer = nullptr;
  UINTN size = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, FindFirmwareDefaults(&buffer, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, FindFirmwareDefaults(nullptr, &size));
  EXPECT_EQ(EFI_NOT_FOUND, FindFirmwareDefaults(&buffer, &size));

  volumes_ = std::make_unique<host::FirmwareVolumes>(machine());
  const size_t withoutFile = volumes_->AddVolume();
  volumes_->AddSection(withoutFile, kOtherFile, EFI_SECTION_RAW, {1});
  EXPECT_EQ(EFI_NOT_FOUND, FindFirmwareDefaults(&buffer, &size));
  EXPECT_EQ(nullptr, buffer);

  const size_t first = volumes_->AddVolume();
  const size_t second = volumes_->AddVolume();
  volumes_->AddSection(first, kFirmwareDefaultsFileGuid, 0x10, {9});
  volumes_->AddSection(first, kFirmwareDefaultsFileGuid, EFI_SECTION_RAW, {1, 2, 3});
  volumes_->AddSection(second, kFirmwareDefaultsFileGuid, EFI_SECTION_RAW, {4, 5});
  const size_t poolBefore = machine().BootPoolAllocationCount();
  const size_t callsBefore = volumes_->ReadSectionCalls();
  ASSERT_EQ(EFI_SUCCESS, FindFirmwareDefaults(&buffer, &size));
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(
      (std::vector<uint8_t>{1, 2, 3}),
      std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size));
  EXPECT_EQ(2u, volumes_->ReadSectionCalls() - callsBefore);
  // Only the section's buffer is left for the caller.
  EXPECT_EQ(poolBefore + 1, machine().BootPoolAllocationCount());
  EXPECT_EQ(EFI_SUCCESS, gFrame.BootServices->FreePool(buffer));
}

// --- The copy filter ---

TEST(DefaultsRebuildFilterTest, KeepsWhatTheModeAsksFor) {
  test::StoreImageBuilder builder(0x200);
  builder.AppendVariable({u"Defaulted", kVendor, {1}});
  builder.AppendVariable({u"ConIn", kGlobal, {1}});
  StoreDescriptor view = builder.Descriptor(STORE_DEFAULTS);

  struct Case {
    const char16_t* name;
    EFI_GUID guid;
    bool hasContext;
    bool withView;
    uint32_t mode;
    bool copied;
  };
  const Case cases[] = {
      {u"StdDefaults", kDefaultsGuid, false, false, 0, false},
      {u"MfgDefaults", kDefaultsGuid, true, true, 3, false},
      {u"Defaulted", kVendor, false, false, 0, true},  // no context: everything
      {u"Defaulted", kVendor, true, true, DEFAULTS_REBUILD_NO_DEFAULT, false},
      {u"Other", kVendor, true, true, DEFAULTS_REBUILD_NO_DEFAULT, true},
      {u"Defaulted", kVendor, true, false, DEFAULTS_REBUILD_NO_DEFAULT, true},  // no view
      {u"ConIn", kGlobal, true, true, DEFAULTS_REBUILD_NO_DEFAULT, false},
      {u"ConIn", kGlobal, true, true, DEFAULTS_REBUILD_KEEP_LIST, true},
      {u"Other", kVendor, true, true, DEFAULTS_REBUILD_KEEP_LIST, false},
      {u"ConIn", kGlobal, true, true, 3, true},
      {u"Other", kVendor, true, true, 3, true},
      {u"Defaulted", kVendor, true, true, 3, false},
      {u"Other", kVendor, true, true, 0, false},
  };
  for (const Case& c : cases) {
    const DefaultsRebuildContext context{c.withView ? &view : nullptr, c.mode};
    const auto* name = reinterpret_cast<const CHAR16*>(c.name);
    EXPECT_EQ(c.copied, DefaultsRebuildFilter(c.hasContext ? &context : nullptr, name, &c.guid))
        << std::string(c.name, c.name + 3) << " mode " << c.mode;
  }
  EXPECT_FALSE(DefaultsRebuildFilter(nullptr, nullptr, &kVendor));
}

}  // namespace
