// STUB: the variable policy engine; answers as an engine that was never set up.
#include "common/Driver.h"

#include "varsmm/smi/VariablePolicy.h"

constinit VariablePolicyProtocol gVariablePolicyProtocol = {VARIABLE_POLICY_PROTOCOL_REVISION,
                                                            DisablePolicy,
                                                            IsPolicyEnabled,
                                                            RegisterPolicy,
                                                            DumpPolicy,
                                                            LockPolicy};

VOID ResetVariablePolicy(EFI_GET_VARIABLE GetVariable) {
  (void)GetVariable;
}
EFI_STATUS EFIAPI DisablePolicy() {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI IsPolicyEnabled(BOOLEAN* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RegisterPolicy(const VariablePolicyEntry* Entry) {
  (void)Entry;
  return EFI_NOT_READY;
}
EFI_STATUS EFIAPI DumpPolicy(UINT8* Policy, UINT32* Size) {
  (void)Policy;
  (void)Size;
  return EFI_NOT_READY;
}
EFI_STATUS EFIAPI LockPolicy() {
  return EFI_NOT_READY;
}
bool ValidatePolicyEntry(const VariablePolicyEntry* Entry, UINTN MaxBytes) {
  (void)Entry;
  (void)MaxBytes;
  return false;
}
EFI_STATUS EFIAPI PolicyCheck(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, VOID* Data) {
  (void)VariableName;
  (void)VendorGuid;
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  return EFI_SUCCESS;
}
EFI_STATUS RequestToLock(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  (void)VariableName;
  (void)VendorGuid;
  return EFI_NOT_READY;
}
VOID LockVariablePolicy() {}
UINT32 PolicyTableSize() {
  return 0;
}
UINT32 PolicyEntryCount() {
  return 0;
}
#if defined(VARSMM_HOST_BUILD)
VOID ResetVariablePolicyState() {}
#endif
