// The write gates of the Secure Boot state: "SecureBootSetup" is written only during the pre-boot
// phase by a holder of an access grant (or with the platform's CMOS switch set), and the variables
// that publish the Secure Boot state are read-only to every caller of the SetVariable service.
#pragma once

#include "common/uefi/SystemTable.h"

// The CMOS byte and bit that let "SecureBootSetup" be written without restriction.
inline constexpr UINT8 CMOS_INDEX_PORT = 0x70;
inline constexpr UINT8 CMOS_DATA_PORT = 0x71;
inline constexpr UINT8 CMOS_SECURE_BOOT_BYTE = 0x78;
inline constexpr UINT8 CMOS_SECURE_BOOT_SETUP_UNLOCKED = 0x04;

// SetVariable hook for "SecureBootSetup": EFI_UNSUPPORTED (the write goes on) for other variables,
// with the CMOS switch set, or for a 7-byte write during the pre-boot phase under an access grant;
// EFI_WRITE_PROTECTED for every other write, deletions and appends included.
EFI_STATUS EFIAPI SecureBootSetupGate(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                      UINTN DataSize, VOID* Data);
// SetVariable hook for the Secure Boot state variables: EFI_WRITE_PROTECTED once one exists or
// the pre-boot phase is over; EFI_UNSUPPORTED otherwise, so that during the pre-boot phase the
// platform can create one that does not exist yet.
EFI_STATUS EFIAPI ReadOnlySecureBootHook(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                         UINT32 Attributes, UINTN DataSize, VOID* Data);
