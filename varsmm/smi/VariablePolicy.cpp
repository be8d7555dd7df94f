// The variable policy engine. Until it is built it answers as an engine that was never set up.
#include "common/Driver.h"

#include "varsmm/smi/VariablePolicy.h"

EFI_STATUS RequestToLock(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  (void)VariableName;
  (void)VendorGuid;
  return EFI_NOT_READY;
}

VOID LockVariablePolicy() {}
