// The one place that knows every subsystem: the hook tables the services walk, with the entries
// the policy and Secure Boot subsystems provide. Unit tests link their own tables instead.
#include "common/Driver.h"

#include "varsmm/policy/BoardItems.h"
#include "varsmm/policy/ItemOverlay.h"
#include "varsmm/policy/LockMailbox.h"
#include "varsmm/secureboot/SecureBootGates.h"
#include "varsmm/secureboot/SecureBootState.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"

// Read hooks in calling order: the setup-item overlay, the board flag table, the saved password
// store.
EFI_GET_VARIABLE const GetVariableHooks[] = {
    ItemOverlayReadHook,
    BoardItemReadHook,
    SavedSetupReadHook,
    nullptr,
};

// Enumeration hooks: none.
EFI_GET_NEXT_VARIABLE_NAME const GetNextVariableNameHooks[] = {nullptr};

// Write hooks in calling order: the lock mailbox, the three Secure Boot hooks, the boot flow.
EFI_SET_VARIABLE const SetVariableHooks[] = {
    LockMailboxHook,        SecureBootSetupGate, SecureBootKeyHook,
    ReadOnlySecureBootHook, BootFlowHook,        nullptr,
};

// Post-write hooks: the setup-item overlay's.
SET_VARIABLE_POST_HOOK const SetVariablePostHooks[] = {ItemOverlayWriteHook, nullptr};
