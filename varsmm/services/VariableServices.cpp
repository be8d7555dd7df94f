// STUB: GetNextVariableName and QueryVariableInfo (to be replaced by the implementation).
#include "common/Driver.h"

#include "varsmm/services/VariableServices.h"

EFI_STATUS EFIAPI GetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }
