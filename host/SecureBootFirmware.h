// What the platform's other firmware does around VarSmm for Secure Boot: the firmware defaults of
// "SecureBootSetup" and "DeploymentModeNv" (a new machine starts in Setup mode), and during the
// pre-boot phase the variables that publish the Secure Boot state ("SetupMode", "SecureBoot",
// "AuditMode", "DeployedMode", "VendorKeys", "SignatureSupport", the key defaults) and the access
// grants a setup program and a physically present user leave behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "host/FirmwareVolume.h"
#include "host/Machine.h"

namespace host {

struct SecureBootFirmwareConfig {
  bool enabled = false;           // the Secure Boot firmware takes part in the boot at all
  bool secureBootEnabled = true;  // the setup program's switch: "SecureBoot" 1 outside Setup mode
  uint8_t firstBootMode = 1;      // "DeploymentModeNv" of the firmware defaults (1: Setup mode)
  // "SecureBootSetup" of the firmware defaults (7 bytes; byte 1 = 1 enables custom key
  // management); none: absent, and the driver then verifies no authenticated write.
  std::optional<std::vector<uint8_t>> setupDefault =
      std::vector<uint8_t>{0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04};
  bool zolSecureBootAccess = false;     // a physically present user asked for key management
  std::optional<uint8_t> systemAccess;  // "SystemAccess" (BS) with this value; 0 grants access
  // Created (BS|RT) during the pre-boot phase when not empty.
  std::vector<uint8_t> pkDefault, kekDefault, dbDefault, dbxDefault;
  uint8_t cmosSecureBootByte = 0;  // CMOS byte 0x78; bit 2 unlocks "SecureBootSetup"
};

// The variables the firmware defaults carry for Secure Boot (none when not enabled).
std::vector<DefaultsVariable> SecureBootDefaults(const SecureBootFirmwareConfig& config);

// The pre-boot work of the Secure Boot firmware, through the SMM variable protocol of the started
// driver. Returns the first failed SetVariable's status, else EFI_SUCCESS (also when not enabled).
EFI_STATUS RunSecureBootFirmware(Machine& machine, const SecureBootFirmwareConfig& config);

}  // namespace host
