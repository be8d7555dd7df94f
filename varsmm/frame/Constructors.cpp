// The constructor order of VarSmm. Steps 8 to 10 are the subsystems' own; each stays a named,
// empty step until its subsystem is built, so the order is fixed from the start.
#include "common/Driver.h"

#include "varsmm/frame/Constructors.h"

VOID SetUpVariablePolicy() {}

VOID RegisterLockMailboxCheck() {}

VOID WatchForBootServicesEnd() {}

VOID VarSmmConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  RunFrameConstructors(ImageHandle, SystemTable);
  SetUpVariablePolicy();
  RegisterLockMailboxCheck();
  WatchForBootServicesEnd();
}
