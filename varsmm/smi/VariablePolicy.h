// The variable policy engine's entry points used by start-up and the variable SMI handler.
#pragma once

#include "common/uefi/Base.h"

// Locks Name/Guid at once by registering a lock-now policy. EFI_NOT_READY while the engine is not
// set up.
EFI_STATUS RequestToLock(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
// Locks the engine at the ready-to-lock point: no more registrations, enforcement on.
VOID LockVariablePolicy();
