// GetNextVariableName and QueryVariableInfo, the two services besides GetVariable and SetVariable.
#pragma once

#include "common/uefi/SystemTable.h"

// The UEFI GetNextVariableName service: the hooks, then the enumeration of every store.
EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VendorGuid);
// The UEFI QueryVariableInfo service, measured on a compacted copy of the store.
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize,
                                    UINT64* MaximumVariableSize);

// The enumeration hooks, walked in order. Null-ended; assembled by the frame's wiring.
extern EFI_GET_NEXT_VARIABLE_NAME const GetNextVariableNameHooks[];
