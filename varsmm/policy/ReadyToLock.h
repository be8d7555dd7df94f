// The SMM ready-to-lock point: the platform leaves its set-up phase and the locking rules of the
// MOR filter, the policy engine and the check registries take effect.
#pragma once

#include "common/uefi/Base.h"

// The notification start-up registers for the SMM ready-to-lock protocol. Contract: runs once per
// installation of that protocol; sets the ready-to-lock flag, resets the MOR lock variable to 0,
// creates MOR when absent, activates the MOR filter, locks the policy engine and closes the check
// registries (a repeated notification leaves the MOR variables and their lock alone); always
// EFI_SUCCESS.
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
