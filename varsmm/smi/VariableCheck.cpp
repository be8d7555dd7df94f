// STUB: the variable-check registries (to be replaced by the implementation).
#include "common/Driver.h"

#include "varsmm/smi/VariableCheck.h"

constinit VariableCheckProtocol gVariableCheckProtocol = {RegisterCheckHandler, SetVariableProperty,
                                                          GetVariableProperty, 1};

EFI_STATUS EFIAPI RegisterCheckHandler(VARIABLE_CHECK_HANDLER) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVariableProperty(CHAR16*, EFI_GUID*, VariableProperty*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetVariableProperty(CHAR16*, EFI_GUID*, VariableProperty*) { return EFI_UNSUPPORTED; }
const VariableProperty* FindVariableProperty(const CHAR16*, const EFI_GUID*, bool) { return nullptr; }
VARIABLE_CHECK_HANDLER const* CheckHandlers() { return nullptr; }
UINTN CheckHandlerCount() { return 0; }
VOID CloseVariableCheckRegistration() {}
bool VariableCheckRegistrationClosed() { return false; }
bool ProtocolCallInProgress() { return (gVariableCheckProtocol.NoProtocolCall & 0xFF) == 0; }
VOID SetProtocolCallInProgress(bool InProgress) { gVariableCheckProtocol.NoProtocolCall = InProgress ? 0 : 1; }
#if defined(VARSMM_HOST_BUILD)
VOID ResetVariableCheckState() {}
#endif
