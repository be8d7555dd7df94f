// Store start-up on the emulated platform: the NvStoreHob, the flash window, the flash interface,
// the area the back end loads, memory-only mode, the StoreList orders, the volatile store and the
// pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/Platform.h"
#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/NvStoreHob.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/Flags.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/backend/MemoryStoreOps.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/frame/StoreSetUp.h"
#include "varsmm/store/Lookup.h"

namespace {

// The size of one flash area. Flash() makes one or two of them, so the chip with a spare holds 2 *
// 0x10000 = 0x20000 bytes.
constexpr size_t kArea = 0x10000;
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Offset 96, where records begin behind the area's header. Start-up must arrive at the same
// number: the tests compare it with BodyOffset and with the free pointer of an empty area.
constexpr uint32_t kBody = 72 + 24;

// An area as a flash tool writes it: headed, in use, holding the given variables.
std::vector<uint8_t> AreaWith(const std::vector<test::VariableContent>& variables,
                              uint8_t state = 0xF0) {
  // The builder is told to start its records at kBody, so the header written at offset 0 and the
  // variables appended afterwards do not overlap.
  test::StoreImageBuilder builder(kArea, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kArea;
  layout.stateByte = state;
  host::WriteFlashArea(builder.At(0), layout);
  for (const auto& v : variables)
    builder.AppendVariable(v);
  return builder.image();
}

// A defaults store image holding one variable.
std::vector<uint8_t> DefaultsImage(const std::u16string& name, uint8_t value) {
  // A bare store with no flash area header, because it is embedded as the data of a variable and
  // not placed in flash by itself.
  test::StoreImageBuilder builder(0x200);
  builder.AppendVariable({name, kVendor, {value}});
  return builder.image();
}

// Wraps a store image as a variable's data. The name chosen by the caller, "StdDefaults" or
// "MfgDefaults", decides which defaults store start-up takes it for.
test::VariableContent Defaults(const std::u16string& name, const std::vector<uint8_t>& image) {
  return {name, kDefaultsGuid, image};
}

class StoreStartupTest : public test::MachineTest {
 protected:
  // The driver keeps its state in globals such as gStoreList and gStoreStartup, which outlive a
  // test. Without this reset a test would start with the stores of the one before.
  void SetUp() override {
    MachineTest::SetUp();
    ResetDriver();
  }
  // A fresh boot of the driver's state on a fresh Machine.
  void Reboot() {
    // The chip was installed in the current machine, so it goes before that machine is replaced.
    // References obtained from Flash() dangle from here on.
    flash_.reset();
    RemakeMachine({});
    ResetDriver();
  }
  void ResetDriver() {
    ResetFrameState();
    ResetStoreList();
    ResetStoreStartup();
    ResetScratchPool();
    ResetFlashStoreDevice();
    ResetVarSmmFlags();
    MarkFlashWindowUnqueried();
  }
  void TearDown() override {
    flash_.reset();
    MachineTest::TearDown();
  }

  // Replaces the chip held by the fixture. The check is an EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  host::FlashChip& Flash(bool withSpare = true) {
    flash_ = std::make_unique<host::FlashChip>(kArea, withSpare);
    EXPECT_EQ(EFI_SUCCESS, flash_->Install(machine()));
    return *flash_;
  }
  // Needs flash_ to be set, since the addresses come from the chip. Pass window as false when a
  // case adds a window of its own or wants none.
  void Describe(uint32_t mode, uint32_t size = kArea, bool window = true) {
    host::NvStoreDescription d;
    d.mainAddress = flash_->MainAddress();
    d.spareAddress = flash_->SpareAddress();
    d.storeSize = size;
    d.modeFlags = mode;
    host::AddNvStoreHob(machine(), d);
    if (window) host::AddFlashWindow(machine(), flash_->Base(), flash_->Size());
  }
  EFI_STATUS StartUp() {
    // The frame constructors receive the machine's system table and run before the stores are set
    // up; the PEI store test keeps the same order.
    RunFrameConstructors(nullptr, machine().SystemTable());
    return SetUpStores();
  }
  // The StoreList as the flags of its entries.
  std::vector<uint8_t> ListFlags() const {
    // Flags are collected in slot order, so one vector comparison checks the number of stores as
    // well as their order.
    std::vector<uint8_t> flags;
    for (UINT32 i = 0; i < gStoreList.StoreCount; ++i)
      flags.push_back(gStoreList.Slots[i].Flags);
    return flags;
  }

  std::unique_ptr<host::FlashChip> flash_;
};

TEST_F(StoreStartupTest, WithoutAHobTheNvStoreIsAnErasedMemoryStore) {
  ASSERT_EQ(EFI_SUCCESS, StartUp());
  EXPECT_EQ(MODE_MEMORY_ONLY, gStoreStartup.ModeFlags);
  ASSERT_EQ(2u, gStoreList.StoreCount);  // NvStore, volatile: no StdDefaults anywhere
  const StoreDescriptor* nv = gStoreList.NvStore;
  ASSERT_EQ(&gStoreList.Slots[0], nv);
  EXPECT_EQ(NV_STORE_DEFAULT_SIZE, nv->Size);
  EXPECT_EQ(0u, nv->BodyOffset);
  EXPECT_EQ(&MemoryStoreOps, nv->Operations);
  EXPECT_EQ(STORE_NON_VOLATILE, nv->Flags);
  // 0xFF is the erased state of flash, so the memory store looks like an area without records, and
  // its free pointer stays at the very start because BodyOffset is 0.
  EXPECT_TRUE(std::all_of(nv->Image, nv->Image + nv->Size, [](UINT8 b) { return b == 0xFF; }));
  EXPECT_EQ(nv->Image, nv->FreePointer);  // an empty store

  const StoreDescriptor* volatileStore = gStoreList.VolatileStore;
  ASSERT_EQ(&gStoreList.Slots[1], volatileStore);
  EXPECT_EQ(VOLATILE_STORE_SIZE, volatileStore->Size);
  EXPECT_EQ(0u, volatileStore->Flags);
  EXPECT_EQ(&MemoryStoreOps, volatileStore->Operations);
  EXPECT_EQ(3u * NV_STORE_DEFAULT_SIZE, gScratchPool.Size);
  EXPECT_EQ(NAME_CACHE_POOL_SIZE, gStoreStartup.CachePoolSize);
  EXPECT_TRUE(machine().InSmram(nv->Image, nv->Size));
}

TEST_F(StoreStartupTest, AnErasedFlashIsFormattedAndTheRebuildRequestConsumed) {
  host::FlashChip& flash = Flash();
  Describe(MODE_REBUILD);
  ASSERT_EQ(EFI_SUCCESS, StartUp());

  // Both areas erased: the former spare became the main area, headed and in use.
  EXPECT_EQ(flash.SpareAddress(), gFlashStoreDevice.Main);
  const auto main = host::InspectFlashArea(flash.Bytes(flash.SpareAddress(), kArea));
  EXPECT_EQ(0x0Fu, main.areaState);
  const StoreDescriptor* nv = gStoreList.NvStore;
  ASSERT_NE(nullptr, nv);
  EXPECT_EQ(kBody, nv->BodyOffset);
  EXPECT_EQ(FlashStoreOps(), nv->Operations);
  EXPECT_EQ(nv->Image + kBody, nv->FreePointer);
  EXPECT_EQ(0u, gStoreStartup.ModeFlags & MODE_REBUILD);

  // The rebuild bit is cleared in the HOB itself.
  VOID* hob = machine().FindConfigurationTable(kHobListGuid);
  // The search moves hob from the head of the list to the matching entry, which the raw read below
  // relies on.
  ASSERT_EQ(EFI_SUCCESS, GetNextGuidHob(kNvStoreHobGuid, &hob));
  UINT32 mode = 0;
  // The GUID HOB header takes 24 bytes, and the mode flags lie 24 bytes into the data behind it,
  // so they are read at offset 48.
  std::memcpy(&mode, static_cast<UINT8*>(hob) + 24 + 24, sizeof mode);
  EXPECT_EQ(0u, mode & MODE_REBUILD);
}

TEST_F(StoreStartupTest, ASmallStoreKeepsItsSizeWhileThePoolsUseTheBaseSize) {
  Flash();
  // The HOB gives half of kArea. The descriptor must report 0x8000, while the scratch pool is
  // still sized as three times the minimum base size.
  Describe(0, 0x8000);
  ASSERT_EQ(EFI_SUCCESS, StartUp());
  EXPECT_EQ(0x8000u, gStoreList.NvStore->Size);
  EXPECT_EQ(3u * NV_STORE_MIN_BASE_SIZE, gScratchPool.Size);
}

TEST_F(StoreStartupTest, AVariableInFlashIsReadThroughTheStoreList) {
  host::FlashChip& flash = Flash();
  flash.SetBytes(flash.MainAddress(), AreaWith({{u"Lang", kVendor, {'e', 'n', 'g', 0}}}));
  Describe(0);
  ASSERT_EQ(EFI_SUCCESS, StartUp());
  EXPECT_EQ(flash.MainAddress(), gFlashStoreDevice.Main);
  UINT8 data[8] = {};
  // Size goes in as the capacity of the buffer, 8, and comes back as the length of the data: "eng"
  // with its terminator, 4.
  UINTN size = sizeof data;
  UINT32 attributes = 0;
  ASSERT_EQ(EFI_SUCCESS, ReadFromStore(u"Lang", &kVendor, &attributes, &size, data,
                                       gStoreList.NvStore, nullptr));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(0, std::memcmp(data, "eng", 4));
  // Exact equality also proves that runtime access is not reported for this record.
  EXPECT_EQ(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, attributes);
}

TEST_F(StoreStartupTest, StartUpFailsWithoutAUsableFlashInterface) {
  struct Case {
    const char* what;
    bool install;
    EFI_STATUS answer;
    bool nullInterface;
  };
  const Case cases[] = {
      {"no provider", false, EFI_SUCCESS, false},
      {"provider fails", true, EFI_DEVICE_ERROR, false},
      {"null interface", true, EFI_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reboot();
    // Built directly because Flash() would also install the chip, which the first case must avoid.
    // Describe() still needs the object for its addresses.
    flash_ = std::make_unique<host::FlashChip>(kArea, true);
    if (c.install) {
      ASSERT_EQ(EFI_SUCCESS, flash_->Install(machine()));
      flash_->SetProviderAnswer(c.answer, c.nullInterface);
    }
    Describe(0);
    // The result is the same for each case: the provider's EFI_DEVICE_ERROR is not passed on to
    // the caller.
    EXPECT_EQ(EFI_NOT_FOUND, StartUp());
    flash_.reset();
  }
}

TEST_F(StoreStartupTest, AHobNamingNoAreaIsRefused) {
  Flash();
  host::NvStoreDescription d;
  d.storeSize = kArea;  // main address 0
  host::AddNvStoreHob(machine(), d);
  // A HOB that is present but unusable is an error; start-up does not fall back to the memory
  // store it makes when there is no HOB.
  EXPECT_EQ(EFI_INVALID_PARAMETER, StartUp());
}

TEST_F(StoreStartupTest, ACorruptAreaIsRecreatedUnlessMemoryOnly) {
  // Without a spare there is no second area to load instead. The two halves of the test differ
  // only in the mode flags.
  host::FlashChip& flash = Flash(false);
  std::vector<uint8_t> garbage(kArea, 0x5A);
  flash.SetBytes(flash.MainAddress(), garbage);
  Describe(MODE_MEMORY_ONLY);
  EXPECT_EQ(EFI_VOLUME_CORRUPTED, StartUp());
  EXPECT_EQ(garbage, flash.Bytes(flash.MainAddress(), kArea));  // nothing written

  Reboot();
  host::FlashChip& again = Flash(false);
  again.SetBytes(again.MainAddress(), garbage);
  Describe(0);
  ASSERT_EQ(EFI_SUCCESS, StartUp());
  EXPECT_EQ(0x0Fu, host::InspectFlashArea(again.Bytes(again.MainAddress(), kArea)).areaState);
  EXPECT_EQ(gStoreList.NvStore->Image + kBody, gStoreList.NvStore->FreePointer);
}

TEST_F(StoreStartupTest, TheFlashWindowIsKeptOnlyWhenItHoldsBothAreas) {
  struct Case {
    const char* what;
    bool window;
    uint64_t length;  // of the window, from the flash base
    bool kept;
  };
  const Case cases[] = {
      {"covers both areas", true, 2 * kArea, true},
      {"main only", true, kArea, false},
      {"no GCD space", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reboot();
    Flash();
    Describe(0, kArea, false);
    if (c.window) host::AddFlashWindow(machine(), flash_->Base(), c.length);
    // Start-up succeeds in each case: a window that is missing or too short is dropped, leaving
    // base and length 0, and is not treated as a failure.
    ASSERT_EQ(EFI_SUCCESS, StartUp());
    EXPECT_EQ(c.kept ? flash_->Base() : 0u, gStoreStartup.FlashWindow.BaseAddress);
    EXPECT_EQ(c.kept ? c.length : 0u, gStoreStartup.FlashWindow.Length);
    flash_.reset();
  }
}

TEST_F(StoreStartupTest, TheStoreListFollowsTheModeFlags) {
  const auto std = DefaultsImage(u"FromStd", 1);
  const auto mfg = DefaultsImage(u"FromMfg", 2);
  constexpr uint8_t NV = STORE_NON_VOLATILE, SHADOWED_NV = STORE_NON_VOLATILE | STORE_SHADOWED,
                    DEF = STORE_DEFAULTS, VOL = 0;
  struct Case {
    uint32_t mode;
    bool withMfg;
    std::vector<uint8_t> flags;
    int nvSlot;
  };
  // Flags do not tell the two defaults stores apart, but their number shows what was listed. Mode
  // 0 lists one although both images are in flash; manufacturing mode lists both, one ahead of the
  // NvStore and one behind it, which puts the NvStore in slot 1.
  const Case cases[] = {
      {0, true, {NV, DEF, VOL}, 0},
      {MODE_MANUFACTURING, true, {DEF, SHADOWED_NV, DEF, VOL}, 1},
      {MODE_DEFAULTS_FIRST, true, {DEF, SHADOWED_NV, VOL}, 1},
      {MODE_MANUFACTURING | MODE_DEFAULTS_FIRST, true, {DEF, DEF, SHADOWED_NV, VOL}, 2},
      // Manufacturing mode without MfgDefaults still shadows the NvStore.
      {MODE_MANUFACTURING, false, {SHADOWED_NV, DEF, VOL}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.mode << (c.withMfg ? " with" : " without") << " MfgDefaults");
    Reboot();
    host::FlashChip& flash = Flash();
    std::vector<test::VariableContent> variables = {Defaults(u"StdDefaults", std)};
    if (c.withMfg) variables.push_back(Defaults(u"MfgDefaults", mfg));
    flash.SetBytes(flash.MainAddress(), AreaWith(variables));
    Describe(c.mode);
    ASSERT_EQ(EFI_SUCCESS, StartUp());
    EXPECT_EQ(c.flags, ListFlags());
    EXPECT_EQ(&gStoreList.Slots[c.nvSlot], gStoreList.NvStore);
    EXPECT_EQ(&gStoreList.Slots[gStoreList.StoreCount - 1], gStoreList.VolatileStore);
    flash_.reset();
  }
}

TEST_F(StoreStartupTest, ThePeiStoreIsFoundAuthenticatedFormFirst) {
  const uint8_t plain[4] = {1}, authenticated[4] = {2};
  // The plain form is added first, so taking whichever store comes first in the HOB list would
  // fail this test.
  machine().Hobs().AddGuidHob(kVariableStoreGuid, plain, sizeof plain);
  machine().Hobs().AddGuidHob(kAuthVariableStoreGuid, authenticated, sizeof authenticated);
  machine().PublishHobs();
  RunFrameConstructors(nullptr, machine().SystemTable());
  FindPeiStore();
  ASSERT_NE(nullptr, gStoreStartup.PeiStore);
  // Both HOBs carry data of equal size, so the GUID in the header is what identifies the chosen
  // one.
  EXPECT_TRUE(CompareGuid(kAuthVariableStoreGuid, gStoreStartup.PeiStore->Name));
}

}  // namespace
