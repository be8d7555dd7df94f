// STUB: the SetVariable service (to be replaced by the implementation).
#include "common/Driver.h"

#include "varsmm/services/SetVariable.h"

EFI_STATUS EFIAPI SetVariableEntry(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI WriteVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }
bool IsDefaultsVariable(const CHAR16*, const EFI_GUID*) { return false; }
EFI_STATUS CheckDefaultsImage(const CHAR16*, UINTN, const VOID*) { return EFI_UNSUPPORTED; }
