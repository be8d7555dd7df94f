// VarSmm's constructors: the frame's seven steps, then the steps that belong to its subsystems.
#pragma once

#include "common/Frame.h"

// Runs every constructor step in order, before the jump buffer is saved.
VOID VarSmmConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

#if defined(VARSMM_HOST_BUILD)
// Returns every subsystem of the natively linked driver to its load-time state, as loading the
// image afresh does.
VOID ResetVarSmmState();
#endif

// 8. Reset the variable-lock facility, register the policy check as the first check handler and
//    the policy SMI handler.
VOID SetUpVariablePolicy();
// 9. Register the lock-mailbox check as the second check handler.
VOID RegisterLockMailboxCheck();
// 10. Arrange to learn when boot services end.
VOID WatchForBootServicesEnd();
