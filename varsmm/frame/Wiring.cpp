// The one place that knows every subsystem: the hook tables the services walk, with the entries
// the policy and Secure Boot subsystems provide. Unit tests link their own tables instead.
#include "common/Driver.h"

#include "varsmm/services/GetVariable.h"

// Read hooks in calling order; the item overlay, board item and saved-setup hooks join here as
// their subsystems arrive.
EFI_GET_VARIABLE const GetVariableHooks[] = {nullptr};
