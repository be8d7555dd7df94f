// The constructor order of VarSmm. Steps 8 to 10 are the subsystems' own.
#include "common/Driver.h"

#include "varsmm/frame/Constructors.h"

#include "varsmm/Flags.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/policy/SetupVariableGuard.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/smi/PolicySmiHandler.h"

#if defined(VARSMM_HOST_BUILD)
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/frame/Shadow.h"
#include "varsmm/policy/LockMailbox.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/secureboot/AuthenticatedWrite.h"
#include "varsmm/secureboot/SecureBootState.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/smi/VariableSmiHandler.h"
#include "varsmm/store/NameCache.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"
#endif

namespace {

// The policy engine's reader of controlling variables. Once the OS runs, GetVariable hides
// variables without runtime access from callers; the engine judges by the store as it is, or a
// controlling variable that only boot services may see would stop locking its target at exactly
// the moment the OS could write it. The runtime check is switched off for this read alone.
EFI_STATUS EFIAPI ReadForPolicy(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                UINTN* DataSize, VOID* Data) {
  const bool hiding = RuntimeCheckActive();
  if (hiding) (void)SetRuntimeAccessBypass(TRUE);
  const EFI_STATUS status = GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (hiding) (void)SetRuntimeAccessBypass(FALSE);
  return status;
}

}  // namespace

VOID SetUpVariablePolicy() {
  ResetVariablePolicy(ReadForPolicy);
  (void)RegisterCheckHandler(PolicyCheck);
  EFI_SMM_SYSTEM_TABLE2* smst = gFrame.Smst;
  if (smst == nullptr) return;
  if (!EFI_ERROR(smst->SmiHandlerRegister(PolicySmiHandler, &kVariablePolicySmiGuid,
                                          &gDriverEntry.PolicySmiHandle))) {
    // The handler stays registered whatever start-up does later, and frees its snapshot through
    // the SMRAM range table.
    gFrame.KeepSmramRanges = true;
  }
}

VOID RegisterLockMailboxCheck() {
  (void)RegisterCheckHandler(SetupVariableGuard);
}

namespace {

// The end of boot services as an SMM protocol. Contract: runs once per installation; always
// EFI_SUCCESS.
EFI_STATUS EFIAPI OnSmmExitBootServices(const EFI_GUID* Protocol, VOID* Interface,
                                        EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  gVarSmmFlags.BootServicesEnded = true;
  return EFI_SUCCESS;
}

// The end of boot services as the exit-boot-services event group. Contract: runs at TPL_NOTIFY
// when the group is signalled.
VOID EFIAPI OnExitBootServicesEvent(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  (void)Context;
  gVarSmmFlags.BootServicesEnded = true;
}

}  // namespace

VOID WatchForBootServicesEnd() {
  if (gFrame.InSmm && gFrame.Smst != nullptr) {
    VOID* registration = nullptr;
    (void)gFrame.Smst->SmmRegisterProtocolNotify(&kSmmExitBootServicesProtocolGuid,
                                                 OnSmmExitBootServices, &registration);
  } else if (gFrame.BootServices != nullptr) {
    EFI_EVENT event = nullptr;
    (void)gFrame.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServicesEvent,
                                             nullptr, &kExitBootServicesEventGroupGuid, &event);
  }
}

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
  ResetVariablePolicyState();
  ResetPolicySmiState();
  ResetMorLockState();
  ResetLockMailboxState();
  ResetReclaimState();
  ResetAuthenticatedWriteState();
  ResetSecureBootState();
  ResetNameCache();
  ResetVariableSmiState();
  ResetShadowState();
  ResetDriverEntryState();
}
#endif
