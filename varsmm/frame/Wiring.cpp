// The one place that knows every subsystem: the hook tables the services walk, with the entries
// the policy and Secure Boot subsystems provide. Unit tests link their own tables instead.
#include "common/Driver.h"

#include "varsmm/secureboot/SecureBootGates.h"
#include "varsmm/secureboot/SecureBootState.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"

// Read hooks in calling order; the item overlay, board item and saved-setup hooks join here as
// their subsystems arrive.
EFI_GET_VARIABLE const GetVariableHooks[] = {nullptr};

// Enumeration hooks: none.
EFI_GET_NEXT_VARIABLE_NAME const GetNextVariableNameHooks[] = {nullptr};

// Write hooks in calling order; the lock mailbox hook joins first and the boot-flow hook last as
// their subsystems arrive.
EFI_SET_VARIABLE const SetVariableHooks[] = {
    SecureBootSetupGate,
    SecureBootKeyHook,
    ReadOnlySecureBootHook,
    nullptr,
};

// Post-write hooks; the item overlay hook joins here with its subsystem.
SET_VARIABLE_POST_HOOK const SetVariablePostHooks[] = {nullptr};
