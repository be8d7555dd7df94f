// The constructor order of VarSmm. Steps 8 to 10 are the subsystems' own; each stays a named,
// empty step until its subsystem is built, so the order is fixed from the start.
#include "common/Driver.h"

#include "varsmm/frame/Constructors.h"

#if defined(VARSMM_HOST_BUILD)
#include "varsmm/Flags.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/frame/Shadow.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/secureboot/AuthenticatedWrite.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/smi/VariableCheck.h"
#include "varsmm/smi/VariableSmiHandler.h"
#include "varsmm/store/NameCache.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"
#endif

VOID SetUpVariablePolicy() {}

VOID RegisterLockMailboxCheck() {}

VOID WatchForBootServicesEnd() {}

VOID VarSmmConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  RunFrameConstructors(ImageHandle, SystemTable);
  SetUpVariablePolicy();
  RegisterLockMailboxCheck();
  WatchForBootServicesEnd();
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetVarSmmState() {
  ResetFrameState();
  ResetVarSmmFlags();
  ResetStoreList();
  ResetStoreStartup();
  ResetScratchPool();
  ResetFlashStoreDevice();
  ResetGetVariableState();
  ResetVariableCheckState();
  ResetReclaimState();
  ResetAuthenticatedWriteState();
  ResetNameCache();
  ResetVariableSmiState();
  ResetShadowState();
  ResetDriverEntryState();
}
#endif
