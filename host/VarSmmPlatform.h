// The whole platform VarSmm's start-up meets, around one Machine and one emulated flash part: the
// flash provider, the NvStoreHob and flash window, the DXE-phase NVRAM driver's side, the SMM
// runtime-services table, firmware volumes with the firmware defaults file, optional PEI HOBs,
// and the platform's notifications (ready-to-lock, ready-to-boot, end of boot services) signalled
// on request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/SystemTable.h"
#include "host/CmosChip.h"
#include "host/DxeNvram.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/SecureBootFirmware.h"

namespace host {

class CryptoServicesDriver;  // host/CryptoServices.h
class FirmwareVolumes;       // host/FirmwareVolume.h

struct PlatformConfig {
  uint32_t modeFlags = 0;        // the NvStoreHob's mode flags
  bool nvStoreHob = true;        // without it the driver runs a memory-only store
  bool flashProvider = true;     // the flash provider protocol in SMM
  bool flashWindow = true;       // the flash range described in the GCD map
  bool smmRuntimeTable = true;   // the SMM configuration table {395C33FE-...}
  bool firmwareDefaults = true;  // a firmware volume holding the platform's defaults file
  bool cryptoServices = true;    // the crypto services protocol in SMM before the driver starts
  DxeNvramConfig dxe;
  SecureBootFirmwareConfig secureBoot;  // the platform's Secure Boot firmware and CMOS switch
};

// How far the platform has gone when a command runs.
enum class Phase { Dxe, ReadyToLock, ReadyToBoot, EndOfBootServices, Runtime };

class VarSmmPlatform {
 public:
  VarSmmPlatform(Machine& machine, FlashChip& flash, PlatformConfig config = {});
  ~VarSmmPlatform();

  // Installs what start-up meets (once): the flash provider, the NvStoreHob, the flash window, the
  // SMM runtime-services table, the DXE side with its GetVariable, the firmware defaults volume,
  // the CMOS RAM; then starts the driver and, once it runs, the Secure Boot firmware's pre-boot
  // work. Returns the image's status.
  EFI_STATUS Start(DriverImage& driver);

  // The platform's notifications, each as the platform's own driver raises it: ready-to-lock and
  // ready-to-boot install their SMM protocols; the end of boot services installs its SMM protocol
  // and signals the exit-boot-services event group.
  void SignalReadyToLock();
  void SignalReadyToBoot();
  void SignalEndOfBootServices();
  // Brings the platform to Phase in order (the earlier points first); EndOfBootServices ends boot
  // services, Runtime also sends the variable SMI's runtime request. Returns that request's status
  // or EFI_SUCCESS.
  EFI_STATUS EnterPhase(Phase phase);

  // The late write restriction as another SMM driver reaches it, through the two SMM
  // configuration tables the lock mailbox publishes at its first call with the feature on: the
  // restriction switch byte (null while it is not published), and SuspendRestriction (false
  // suspends, true resumes; EFI_NOT_FOUND while it is not published).
  uint8_t* RestrictionSwitch();
  EFI_STATUS SuspendRestriction(bool enable);

  // Snapshots of the platform's own part (its notifications so far, its CMOS, the crypto services'
  // records, the SMM runtime-services table the driver fills, the DXE side); the Machine and the
  // flash part are saved on their own.
  struct Saved;
  std::shared_ptr<const Saved> Save() const;
  void Restore(const Saved& saved);

  Machine& GetMachine() { return machine_; }
  FlashChip& Flash() { return flash_; }
  // The DXE side and the firmware volumes; the first call installs what start-up meets (the DXE
  // side's NV copy is taken from the flash then), as Start would.
  DxeNvramDriver& Dxe();
  FirmwareVolumes& Volumes();
  // The CMOS RAM at ports 0x70/0x71.
  CmosChip& Cmos();
  // What the Secure Boot firmware's pre-boot work last answered (EFI_SUCCESS when it did not run).
  EFI_STATUS SecureBootFirmwareStatus() const;
  // The platform's crypto services driver, installed or not; its calls are recorded.
  CryptoServicesDriver& Crypto();
  // Installs the crypto services protocol now (a platform without it at start-up installs it
  // late, and the driver's notification runs). Returns the installation's status.
  EFI_STATUS InstallCryptoServices();
  // The SMM runtime-services table the driver fills (or the system table's runtime services
  // without the SMM table).
  EFI_RUNTIME_SERVICES* ServiceTable();

 private:
  void Prepare();
  Machine& machine_;
  FlashChip& flash_;
  PlatformConfig config_;
  bool prepared_ = false;
  struct State;
  std::unique_ptr<State> state_;
};

// The driver in the form the caller asks for: the native VarSmm (linked into this process) or the
// built PE32+ image at path. On failure an invalid image and *error.
DriverImage LoadVarSmm(bool native, const std::string& pePath, std::string* error);

}  // namespace host
