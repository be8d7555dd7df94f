// STUB: the SetVariable rules (to be replaced by the implementation).
#include "common/Driver.h"

#include "varsmm/services/SetVariableRules.h"

EFI_STATUS CheckSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32, UINTN DataSize, VOID* Data) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}
EFI_STATUS RunVariableChecks(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*, UINT32) { return EFI_SUCCESS; }
