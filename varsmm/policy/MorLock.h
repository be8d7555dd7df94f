// The memory-overwrite-request filter in front of SetVariableAndSync.
#pragma once

#include "common/uefi/Base.h"

// Answers a SetVariable request on its own, or returns EFI_UNSUPPORTED to let it through to
// SetVariableEntry. While the filter is not active every request passes.
EFI_STATUS EFIAPI MorFilter(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                            UINTN DataSize, VOID* Data);
// Clears the 8-byte key slot of the MOR lock (second stage, first step).
VOID ClearMorKeySlot();
// The MOR part of the ready-to-lock point: the lock variable reset to 0, MOR created when absent,
// the filter activated.
VOID MorReadyToLock();
