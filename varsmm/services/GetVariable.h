// GetVariable: the read hooks, then the store read beneath them (ReadVariable), and the switch
// that decides whether variables without runtime access are hidden once the OS runs.
#pragma once

#include "common/uefi/SystemTable.h"

// The UEFI GetVariable service: the read hooks may answer first, then ReadVariable.
EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data);
// The store read without the hooks: the visible copy's newest data. Callers pass a valid name.
EFI_STATUS EFIAPI ReadVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                               UINTN* DataSize, VOID* Data);
// Sets RuntimeAccessEnforced to !Bypass. Returns EFI_SUCCESS.
EFI_STATUS EFIAPI SetRuntimeAccessBypass(BOOLEAN Bypass);
// True when RuntimeAccessEnforced is set and the runtime flag is set.
bool RuntimeCheckActive();

// The read hooks, walked in order until one answers (anything but EFI_UNSUPPORTED). Null-ended;
// the table is assembled by the frame's wiring.
extern EFI_GET_VARIABLE const GetVariableHooks[];

#if defined(VARSMM_HOST_BUILD)
// Returns the service state to its load-time value.
VOID ResetGetVariableState();
#endif
