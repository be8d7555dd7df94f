// The platform VarSmm boots on: what its set-up installs (and leaves out on request), the order
// of its notifications and the runtime request, and boots of the whole driver in both forms on
// an erased flash with the firmware defaults and with PEI variables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "common/uefi/Pi.h"
#include "host/FirmwareVolume.h"
#include "host/FlashChip.h"
#include "host/PeiHobs.h"
#include "host/VarSmmPlatform.h"
#include "tests/support/DriverForms.h"
#include "tests/support/MachineTest.h"
#include "varsmm/backend/FlashInterface.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/frame/PeiImport.h"
#include "varsmm/services/Defaults.h"
#include "varsmm/smi/VariableSmiHandler.h"
#include "varsmm/store/StoreStartup.h"

namespace {

using test::DriverForm;

// Builds host::VarSmmPlatform on a simulated machine and checks what it installs, which
// notifications it raises and how the driver boots on it. The set-up test makes one platform for
// each configuration and looks its protocols, HOB and tables up directly. The phase tests register
// recording callbacks first, so gSeen holds the order in which EnterPhase raised things. The boot
// tests load a driver image, start it and read variables through the service table. The flash chip
// comes first, then the platform on top of it, and only then may a driver start.
constexpr size_t kArea = 0x40000;
constexpr EFI_GUID kVendor = {0x0A1B2C3D, 0x4E5F, 0x6071, {8, 7, 6, 5, 4, 3, 2, 1}};

// The data of the first GUID HOB named name in the published HOB list, or none.
bool FindGuidHob(host::Machine& machine, const EFI_GUID& name, std::vector<uint8_t>* data) {
  // With no HOB list published the pointer is null, the loop is skipped and the result is false.
  const auto* hob = static_cast<const uint8_t*>(machine.FindConfigurationTable(kHobListGuid));
  while (hob != nullptr) {
    uint16_t type = 0, length = 0;
    // A HOB starts with a 16-bit type and a 16-bit length; memcpy reads them without assuming
    // anything about alignment.
    std::memcpy(&type, hob, 2);
    std::memcpy(&length, hob + 2, 2);
    // Type 0xFFFF ends the list. A zero length would leave hob where it is and loop forever, so it
    // ends the walk too.
    if (type == 0xFFFF || length == 0) return false;
    if (type == 0x0004 && std::memcmp(hob + 8, &name, sizeof name) == 0) {
      // The data follows the 8-byte header and the 16-byte GUID. The length counts from the start
      // of the HOB, so one of length 56 yields 32 bytes, any padding at its end included.
      data->assign(hob + 24, hob + length);
      return true;
    }
    hob += length;
  }
  return false;
}

// One configuration and the pieces expected to be found on the machine once the platform has been
// built with it.
struct SetUpCase {
  const char* what;
  host::PlatformConfig config;
  bool provider, hob, smmTable, volume;
};

// Clears a single switch and leaves the other fields at their defaults, so a case differs from the
// normal platform in one piece only.
host::PlatformConfig Without(bool host::PlatformConfig::*member) {
  host::PlatformConfig config;
  config.*member = false;
  return config;
}

class VarSmmPlatformTest : public test::MachineTest {};

TEST_F(VarSmmPlatformTest, SetUpInstallsWhatStartUpMeets) {
  host::PlatformConfig memoryOnly;
  // Compared with the HOB's ModeFlags below, to show that the configured value reaches the HOB.
  memoryOnly.modeFlags = 0x08;
  const SetUpCase cases[] = {
      {"everything", memoryOnly, true, true, true, true},
      {"no provider", Without(&host::PlatformConfig::flashProvider), false, true, true, true},
      {"no HOB", Without(&host::PlatformConfig::nvStoreHob), true, false, true, true},
      {"no SMM table", Without(&host::PlatformConfig::smmRuntimeTable), true, true, false, true},
      {"no defaults", Without(&host::PlatformConfig::firmwareDefaults), true, true, true, false},
  };
  for (const SetUpCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new machine, or a protocol or table left by the previous case could pass
    // for one this platform installed.
    RemakeMachine({});
    host::FlashChip flash(kArea, true);
    host::VarSmmPlatform platform(machine(), flash, c.config);
    host::DxeNvramDriver& dxe = platform.Dxe();

    EXPECT_EQ(c.provider, machine().FindSmmProtocol(kFlashProviderProtocolGuid) != nullptr);
    std::vector<uint8_t> hob;
    // Asserted, not just expected, because the checks below depend on whether hob was filled.
    ASSERT_EQ(c.hob, FindGuidHob(machine(), kNvStoreHobGuid, &hob));
    if (c.hob) {
      NvStoreHobData data{};
      // The size is checked before the copy reads that many bytes. It may be larger, as HOB
      // lengths are padded.
      ASSERT_GE(hob.size(), NV_STORE_HOB_DATA_SIZE);
      std::memcpy(&data, hob.data(), NV_STORE_HOB_DATA_SIZE);
      EXPECT_EQ(flash.MainAddress(), data.MainAddress);
      EXPECT_EQ(flash.SpareAddress(), data.SpareAddress);
      EXPECT_EQ(kArea, data.StoreSize);
      EXPECT_EQ(c.config.modeFlags, data.ModeFlags);
      // With the HOB present, the DXE copy spans the whole flash area.
      EXPECT_EQ(kArea, dxe.NvBuffer().size());
    } else {
      // The driver makes a 0x30000-byte erased store in memory: the DXE copy must match it.
      EXPECT_EQ(0x30000u, dxe.NvBuffer().size());
      EXPECT_EQ(0u, dxe.NvBodyOffset());
    }
    void* table = machine().FindSmmConfigurationTable(kSmmRuntimeServicesTableGuid);
    if (c.smmTable) {
      // The SMM table must be the very one the platform hands out, and not the runtime services
      // under another name. Without it, the platform falls back to the runtime services.
      EXPECT_EQ(platform.ServiceTable(), table);
      EXPECT_NE(machine().RuntimeServices(), platform.ServiceTable());
    } else {
      EXPECT_EQ(nullptr, table);
      EXPECT_EQ(machine().RuntimeServices(), platform.ServiceTable());
    }

    auto* volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
        machine().FindProtocol(kFirmwareVolume2ProtocolGuid));
    ASSERT_EQ(c.volume, volume != nullptr);
    if (c.volume) {
      // A null buffer makes ReadSection allocate one from pool, which the caller then owns and
      // frees below.
      VOID* buffer = nullptr;
      UINTN size = 0;
      UINT32 authentication = 0;
      ASSERT_EQ(EFI_SUCCESS, volume->ReadSection(volume, &kFirmwareDefaultsFileGuid, 0x19, 0,
                                                 &buffer, &size, &authentication));
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      // Comparing whole vectors checks the returned size along with the contents.
      EXPECT_EQ(host::BuildPlatformDefaultsFile(), std::vector<uint8_t>(bytes, bytes + size));
      machine().BootServices()->FreePool(buffer);
    }

    // The runtime GetVariable is the DXE side's.
    std::u16string name = u"NvramMailBox";
    // GetVariable takes non-const pointers, so the name and the GUID are passed as local copies.
    EFI_GUID guid = kNvramMailboxGuid;
    uint8_t mailbox[32];
    // Holds the capacity on the way in. A variable longer than 32 bytes would fail the call, so
    // success also bounds its size.
    UINTN size = sizeof mailbox;
    EXPECT_EQ(EFI_SUCCESS,
              machine().RuntimeServices()->GetVariable(reinterpret_cast<CHAR16*>(name.data()),
                                                       &guid, nullptr, &size, mailbox));
  }
}

// What the platform's notifications did, in order.
std::vector<std::string> gSeen;

// Registered for three protocols and tells them apart by GUID; a GUID it doesn't know leaves no
// entry in gSeen.
EFI_STATUS EFIAPI SeeProtocol(const EFI_GUID* protocol, VOID*, EFI_HANDLE) {
  if (std::memcmp(protocol, &kSmmReadyToLockProtocolGuid, sizeof(EFI_GUID)) == 0) {
    gSeen.push_back("ReadyToLock");
  } else if (std::memcmp(protocol, &kSmmReadyToBootProtocolGuid, sizeof(EFI_GUID)) == 0) {
    gSeen.push_back("ReadyToBoot");
  } else if (std::memcmp(protocol, &kSmmExitBootServicesProtocolGuid, sizeof(EFI_GUID)) == 0) {
    gSeen.push_back("ExitBootServices");
  }
  return EFI_SUCCESS;
}

VOID EFIAPI SeeEvent(EFI_EVENT, VOID*) {
  gSeen.push_back("EventGroup");
}

std::vector<uint8_t> gRequest;
// SeeSmi returns this through the communication buffer, so a test sets it before the request is
// sent.
EFI_STATUS gAnswer = EFI_SUCCESS;

EFI_STATUS EFIAPI SeeSmi(EFI_HANDLE, const VOID*, VOID* buffer, UINTN* size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // The request has to be saved before the answer is copied in, since both use the same buffer.
  gRequest.assign(bytes, bytes + *size);
  gSeen.push_back("Smi");
  std::memcpy(buffer, &gAnswer, sizeof gAnswer);
  return EFI_SUCCESS;
}

class PlatformPhaseTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // These are globals and outlive the fixture, so entries from an earlier test must go before
    // callbacks can add new ones.
    gSeen.clear();
    gRequest.clear();
    EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
    for (const EFI_GUID* guid : {&kSmmReadyToLockProtocolGuid, &kSmmReadyToBootProtocolGuid,
                                 &kSmmExitBootServicesProtocolGuid}) {
      VOID* registration = nullptr;
      ASSERT_EQ(EFI_SUCCESS, smst->SmmRegisterProtocolNotify(guid, SeeProtocol, &registration));
    }
    EFI_EVENT event = nullptr;
    // The event is tied to the group GUID. Its handle is dropped here because the platform signals
    // the group, not this event.
    ASSERT_EQ(EFI_SUCCESS,
              machine().BootServices()->CreateEventEx(0x200, 16, SeeEvent, nullptr,
                                                      &kExitBootServicesEventGroupGuid, &event));
  }
  // Kept out of SetUp because one test needs the machine without a handler.
  void RegisterSmiHandler() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS,
              machine().Smst()->SmiHandlerRegister(SeeSmi, &kNvramMailboxGuid, &handle));
  }
};

TEST_F(PlatformPhaseTest, PhasesArriveInOrderEachOnce) {
  RegisterSmiHandler();
  host::FlashChip flash(kArea, false);
  host::VarSmmPlatform platform(machine(), flash);
  // Entering the DXE phase raises none of the recorded notifications.
  EXPECT_EQ(EFI_SUCCESS, platform.EnterPhase(host::Phase::Dxe));
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(EFI_SUCCESS, platform.EnterPhase(host::Phase::ReadyToBoot));
  // Entering ReadyToBoot raises ReadyToLock first, although the test didn't ask for it.
  EXPECT_EQ((std::vector<std::string>{"ReadyToLock", "ReadyToBoot"}), gSeen);
  platform.SignalReadyToLock();  // already raised
  // SeeSmi itself returns EFI_SUCCESS, so getting this value back proves that EnterPhase reports
  // the status written into the buffer.
  gAnswer = EFI_ACCESS_DENIED;
  EXPECT_EQ(EFI_ACCESS_DENIED, platform.EnterPhase(host::Phase::Runtime));
  // ReadyToLock appears once despite the explicit signal above, and the SMI comes last, after the
  // event group.
  EXPECT_EQ((std::vector<std::string>{"ReadyToLock", "ReadyToBoot", "ExitBootServices",
                                      "EventGroup", "Smi"}),
            gSeen);
  const uint64_t code = SMI_VARIABLE_RUNTIME_BEGUN;
  // The request is exactly the eight bytes of the code; a longer buffer would make the vectors
  // differ.
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&code),
                                 reinterpret_cast<const uint8_t*>(&code) + 8),
            gRequest);
  // gAnswer is still EFI_ACCESS_DENIED, so success here means that no second request was sent. The
  // count of five confirms it.
  EXPECT_EQ(EFI_SUCCESS, platform.EnterPhase(host::Phase::Runtime));
  EXPECT_EQ(5u, gSeen.size());
}

TEST_F(PlatformPhaseTest, RuntimeWithoutTheVariableHandlerReportsIt) {
  host::FlashChip flash(kArea, false);
  host::VarSmmPlatform platform(machine(), flash);
  // Going straight to Runtime passes through the earlier phases. The missing handler changes the
  // returned status, but the notifications are still raised.
  EXPECT_EQ(EFI_NOT_FOUND, platform.EnterPhase(host::Phase::Runtime));
  EXPECT_EQ(
      (std::vector<std::string>{"ReadyToLock", "ReadyToBoot", "ExitBootServices", "EventGroup"}),
      gSeen);
}

// --- The whole driver on the platform, in both forms ---

class PlatformBootTest : public test::MachineTestWithParam<DriverForm> {
 protected:
  host::DriverImage LoadDriver() {
    std::string error;
    host::DriverImage image =
        test::LoadDriverForm(GetParam(), VarSmmImageEntry, ResetVarSmmState, "VarSmm.efi", &error);
    // ASSERT macros work only in functions returning void, so this one only records the error and
    // callers assert Valid() again before using the image.
    EXPECT_TRUE(image.Valid()) << error;
    return image;
  }

  // Reads a variable through the table the driver filled.
  static EFI_STATUS Read(host::VarSmmPlatform& platform, const std::u16string& name,
                         const EFI_GUID& guid, std::vector<uint8_t>* data,
                         uint32_t* attributes = nullptr) {
    std::u16string n = name;
    EFI_GUID g = guid;
    UINT32 a = 0;
    // Room for 64 KiB; a larger variable would come back as an error status, not cut short.
    data->assign(0x10000, 0);
    UINTN size = data->size();
    const EFI_STATUS status = platform.ServiceTable()->GetVariable(
        reinterpret_cast<CHAR16*>(n.data()), &g, &a, &size, data->data());
    // Trimmed to the size reported, or emptied on failure so that no filler bytes pass for data.
    data->resize(status == EFI_SUCCESS ? size : 0);
    if (attributes != nullptr) *attributes = a;
    return status;
  }
};

TEST_P(PlatformBootTest, FirstBootOnErasedFlashOffersTheFirmwareDefaults) {
  host::FlashChip flash(kArea, false);
  host::VarSmmPlatform platform(machine(), flash);
  host::DriverImage driver = LoadDriver();
  ASSERT_TRUE(driver.Valid());
  // The driver looks for its HOB, protocols and tables while it starts, so the platform must
  // already exist.
  ASSERT_EQ(EFI_SUCCESS, platform.Start(driver));

  // The GUID and the expected data come from the platform's own list, so the test follows changes
  // to it.
  const host::SetupVariableInfo* setup = nullptr;
  for (const host::SetupVariableInfo& v : host::PlatformSetupVariables()) {
    if (std::u16string(v.name) == u"Setup") setup = &v;
  }
  ASSERT_NE(nullptr, setup);
  std::vector<uint8_t> data;
  ASSERT_EQ(EFI_SUCCESS, Read(platform, u"Setup", setup->guid, &data));
  EXPECT_EQ(host::SetupDefaultData(*setup, false), data);

  host::DxeNvramDriver& dxe = platform.Dxe();
  // Completion must be signalled exactly once, while the mailbox may be read more than once.
  EXPECT_EQ(1, dxe.CompletionCalls());
  EXPECT_LE(1, dxe.MailboxReads());
  // Both shadows were refreshed and are in step: the DXE copy is what the flash now holds.
  EXPECT_EQ(0, dxe.ShadowStatus()[0]);
  EXPECT_EQ(3, dxe.ShadowStatus()[1]);
  EXPECT_EQ(flash.Bytes(flash.MainAddress(), kArea), dxe.NvBuffer());

  // Here the driver's own handler answers the runtime request, so its status is what comes back.
  EXPECT_EQ(EFI_SUCCESS, platform.EnterPhase(host::Phase::Runtime));
}

TEST_P(PlatformBootTest, PeiVariablesArrive) {
  const EFI_GUID vendor = kVendor;
  host::PeiVariable early;
  early.name = u"EarlyBoot";
  early.guid = vendor;
  early.attributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  early.data = {0x10, 0x20, 0x30};
  // PEI data goes in by two routes, a variable store and a single record HOB. Both are published
  // before the driver starts, because it imports them during start-up.
  host::AddPeiStore(machine(), host::PeiStoreForm::Authenticated, {early});
  const std::vector<uint8_t> record = host::BuildPeiRecord(u"MemoryTraining", vendor, {0x42});
  host::AddPeiRecordHob(machine(), record);

  host::FlashChip flash(kArea, true);
  host::VarSmmPlatform platform(machine(), flash);
  host::DriverImage driver = LoadDriver();
  ASSERT_TRUE(driver.Valid());
  ASSERT_EQ(EFI_SUCCESS, platform.Start(driver));

  std::vector<uint8_t> data;
  uint32_t attributes = 0;
  ASSERT_EQ(EFI_SUCCESS, Read(platform, u"EarlyBoot", vendor, &data, &attributes));
  EXPECT_EQ(early.data, data);
  EXPECT_EQ(early.attributes, attributes);
  ASSERT_EQ(EFI_SUCCESS, Read(platform, u"ZolPeiVarStr", kZolPeiVarStrGuid, &data));
  // The variable's data starts with the bytes 1 and 0, and the record follows unchanged.
  std::vector<uint8_t> expected = {1, 0};
  expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(expected, data);
}

INSTANTIATE_TEST_SUITE_P(Forms, PlatformBootTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
