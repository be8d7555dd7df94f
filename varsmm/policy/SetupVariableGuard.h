// The guard that write-protects six setup variables once boot services have ended: a check handler
// of the variable-check registry, registered second, after the variable policy check.
#pragma once

#include "common/uefi/Base.h"

// The check handler. Before the end of boot services answers 0 for every request; from then on
// EFI_WRITE_PROTECTED for the late-protected variables (exact name and GUID), 0 for others.
EFI_STATUS EFIAPI SetupVariableGuard(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, VOID* Data);
