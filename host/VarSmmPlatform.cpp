// The platform VarSmm boots on: the pieces start-up meets installed once around a Machine and a
// flash part, the platform's notifications raised in order, and the driver in either form.
#include "host/VarSmmPlatform.h"

#include <cstdio>
#include <cstdlib>

#include "common/uefi/Guids.h"
#include "host/CryptoServices.h"
#include "host/FirmwareVolume.h"
#include "host/NvStoreHob.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/policy/LockMailbox.h"
#include "varsmm/services/Defaults.h"
#include "varsmm/smi/VariableSmiHandler.h"
#include "varsmm/store/StoreStartup.h"

namespace host {

namespace {

constexpr uint8_t kRawSectionType = 0x19;

// The interface of the notification protocols: nothing in it is read.
uint64_t gNotificationInterface = 0;

}  // namespace

struct VarSmmPlatform::State {
  std::unique_ptr<DxeNvramDriver> dxe;
  std::unique_ptr<FirmwareVolumes> volumes;
  CmosChip cmos;
  EFI_STATUS secureBootFirmware = EFI_SUCCESS;
  std::unique_ptr<CryptoServicesDriver> crypto = std::make_unique<CryptoServicesDriver>();
  EFI_RUNTIME_SERVICES smmRuntime{};
  bool smmRuntimeInstalled = false;
  bool readyToLock = false;
  bool readyToBoot = false;
  bool endOfBootServices = false;
  bool runtime = false;
};

VarSmmPlatform::VarSmmPlatform(Machine& machine, FlashChip& flash, PlatformConfig config)
    : machine_(machine), flash_(flash), config_(config), state_(std::make_unique<State>()) {}

VarSmmPlatform::~VarSmmPlatform() {
  // The SMM table points into this object: take it out while the Machine lives.
  if (state_->smmRuntimeInstalled && Machine::Current() == &machine_) {
    EFI_SMM_SYSTEM_TABLE2* smst = machine_.Smst();
    (void)smst->SmmInstallConfigurationTable(smst, &kSmmRuntimeServicesTableGuid, nullptr, 0);
  }
  // So does the CMOS RAM on its ports.
  if (prepared_ && Machine::Current() == &machine_) {
    machine_.AttachPort(CmosChip::INDEX_PORT, nullptr);
    machine_.AttachPort(CmosChip::DATA_PORT, nullptr);
  }
}

void VarSmmPlatform::Prepare() {
  if (prepared_) return;
  prepared_ = true;
  State& s = *state_;
  if (config_.flashProvider) (void)flash_.Install(machine_);
  if (config_.cryptoServices) (void)s.crypto->Install(machine_);
  if (config_.nvStoreHob) {
    NvStoreDescription description;
    description.mainAddress = flash_.MainAddress();
    description.spareAddress = flash_.SpareAddress();
    description.storeSize = static_cast<uint32_t>(flash_.AreaSize());
    description.modeFlags = config_.modeFlags;
    AddNvStoreHob(machine_, description);
  }
  if (config_.flashWindow) AddFlashWindow(machine_, flash_.Base(), flash_.Size());
  if (config_.smmRuntimeTable) {
    // A copy of the runtime services as they are before any variable driver: every slot the
    // driver does not fill stays the Machine's recording stub.
    s.smmRuntime = *machine_.RuntimeServices();
    EFI_SMM_SYSTEM_TABLE2* smst = machine_.Smst();
    (void)smst->SmmInstallConfigurationTable(smst, &kSmmRuntimeServicesTableGuid, &s.smmRuntime,
                                             sizeof s.smmRuntime);
    s.smmRuntimeInstalled = true;
  }
  DxeNvramConfig dxe = config_.dxe;
  if (!config_.nvStoreHob) dxe.flashArea = false;
  s.dxe = std::make_unique<DxeNvramDriver>(machine_, flash_, dxe);
  s.dxe->Install();
  if (config_.firmwareDefaults) {
    s.volumes = std::make_unique<FirmwareVolumes>(machine_);
    const size_t volume = s.volumes->AddVolume();
    s.volumes->AddSection(volume, kFirmwareDefaultsFileGuid, kRawSectionType,
                          BuildPlatformDefaultsFile(SecureBootDefaults(config_.secureBoot)));
  }
  s.cmos.SetByte(CmosChip::SECURE_BOOT_BYTE, config_.secureBoot.cmosSecureBootByte);
  machine_.AttachPort(CmosChip::INDEX_PORT, &s.cmos);
  machine_.AttachPort(CmosChip::DATA_PORT, &s.cmos);
}

EFI_STATUS VarSmmPlatform::Start(DriverImage& driver) {
  Prepare();
  const EFI_STATUS status = machine_.Start(driver);
  if (!EFI_ERROR(status)) {
    state_->secureBootFirmware = RunSecureBootFirmware(machine_, config_.secureBoot);
  }
  return status;
}

void VarSmmPlatform::SignalReadyToLock() {
  // The flag makes a repeated signal do nothing. It is raised before the protocol is installed, so
  // a nested call during the installation would return here too.
  if (state_->readyToLock) return;
  state_->readyToLock = true;
  (void)machine_.InstallSmmProtocol(kSmmReadyToLockProtocolGuid, &gNotificationInterface);
}

void VarSmmPlatform::SignalReadyToBoot() {
  if (state_->readyToBoot) return;
  state_->readyToBoot = true;
  (void)machine_.InstallSmmProtocol(kSmmReadyToBootProtocolGuid, &gNotificationInterface);
}

void VarSmmPlatform::SignalEndOfBootServices() {
  if (state_->endOfBootServices) return;
  state_->endOfBootServices = true;
  (void)machine_.InstallSmmProtocol(kSmmExitBootServicesProtocolGuid, &gNotificationInterface);
  // The event group follows the SMM protocol, so SMM is notified of the end of boot services
  // before the event's listeners are.
  machine_.SignalEventGroup(kExitBootServicesEventGroupGuid);
}

EFI_STATUS VarSmmPlatform::EnterPhase(Phase phase) {
  if (phase == Phase::Dxe) return EFI_SUCCESS;
  SignalReadyToLock();
  if (phase == Phase::ReadyToLock) return EFI_SUCCESS;
  SignalReadyToBoot();
  if (phase == Phase::ReadyToBoot) return EFI_SUCCESS;
  SignalEndOfBootServices();
  if (phase == Phase::EndOfBootServices || state_->runtime) return EFI_SUCCESS;
  state_->runtime = true;
  uint64_t request = SMI_VARIABLE_RUNTIME_BEGUN;
  size_t size = sizeof request;
  const EFI_STATUS delivered = machine_.TriggerSmi(kNvramMailboxGuid, &request, &size);
  if (EFI_ERROR(delivered)) return delivered;
  return static_cast<EFI_STATUS>(request);
}

uint8_t* VarSmmPlatform::RestrictionSwitch() {
  return static_cast<uint8_t*>(machine_.FindSmmConfigurationTable(kRestrictionSwitchTableGuid));
}

EFI_STATUS VarSmmPlatform::SuspendRestriction(bool enable) {
  const auto* table = static_cast<const SuspendRestrictionTable*>(
      machine_.FindSmmConfigurationTable(kSuspendRestrictionTableGuid));
  if (table == nullptr || table->SuspendRestriction == nullptr) return EFI_NOT_FOUND;
  return table->SuspendRestriction(enable ? TRUE : FALSE);
}

struct VarSmmPlatform::Saved {
  bool prepared;
  CmosChip cmos;
  EFI_STATUS secureBootFirmware;
  CryptoServicesDriver::Saved crypto;
  EFI_RUNTIME_SERVICES smmRuntime;
  bool smmRuntimeInstalled, readyToLock, readyToBoot, endOfBootServices, runtime;
  std::shared_ptr<const DxeNvramDriver::Saved> dxe;
};

std::shared_ptr<const VarSmmPlatform::Saved> VarSmmPlatform::Save() const {
  const State& s = *state_;
  return std::make_shared<Saved>(Saved{prepared_, s.cmos, s.secureBootFirmware, s.crypto->Save(),
                                       s.smmRuntime, s.smmRuntimeInstalled, s.readyToLock,
                                       s.readyToBoot, s.endOfBootServices, s.runtime,
                                       s.dxe ? s.dxe->Save() : nullptr});
}

void VarSmmPlatform::Restore(const Saved& saved) {
  State& s = *state_;
  if (saved.prepared != prepared_) {
    std::fprintf(stderr, "host::VarSmmPlatform: a snapshot from before Start restored after it\n");
    std::abort();
  }
  s.cmos = saved.cmos;
  s.secureBootFirmware = saved.secureBootFirmware;
  s.crypto->Restore(saved.crypto);
  s.smmRuntime = saved.smmRuntime;
  s.smmRuntimeInstalled = saved.smmRuntimeInstalled;
  s.readyToLock = saved.readyToLock;
  s.readyToBoot = saved.readyToBoot;
  s.endOfBootServices = saved.endOfBootServices;
  s.runtime = saved.runtime;
  if (saved.dxe && s.dxe) s.dxe->Restore(*saved.dxe);
}

DxeNvramDriver& VarSmmPlatform::Dxe() {
  Prepare();
  return *state_->dxe;
}

FirmwareVolumes& VarSmmPlatform::Volumes() {
  Prepare();
  // With firmwareDefaults off, Prepare leaves volumes null, so an empty set is created on first
  // use.
  if (state_->volumes == nullptr) state_->volumes = std::make_unique<FirmwareVolumes>(machine_);
  return *state_->volumes;
}

CmosChip& VarSmmPlatform::Cmos() {
  Prepare();
  return state_->cmos;
}

EFI_STATUS VarSmmPlatform::SecureBootFirmwareStatus() const {
  return state_->secureBootFirmware;
}

CryptoServicesDriver& VarSmmPlatform::Crypto() {
  return *state_->crypto;
}

EFI_STATUS VarSmmPlatform::InstallCryptoServices() {
  return state_->crypto->Install(machine_);
}

EFI_RUNTIME_SERVICES* VarSmmPlatform::ServiceTable() {
  // This does not call Prepare, so before the first Start, Dxe or Volumes call it returns the
  // Machine's own table. The SMM table belongs to this object and must not be used after it is
  // destroyed.
  if (state_->smmRuntimeInstalled) return &state_->smmRuntime;
  return machine_.RuntimeServices();
}

DriverImage LoadVarSmm(bool native, const std::string& pePath, std::string* error) {
  // The native form ignores pePath and leaves *error alone. For a PE image, an empty pePath
  // selects VarSmm.efi in VARSMM_EFI_DIR.
  if (native) return DriverImage::Native(VarSmmImageEntry, ResetVarSmmState);
  const std::string path = pePath.empty() ? std::string(VARSMM_EFI_DIR) + "/VarSmm.efi" : pePath;
  return DriverImage::LoadPe(path, error);
}

}  // namespace host
