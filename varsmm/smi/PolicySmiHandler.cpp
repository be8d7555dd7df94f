// STUB: the policy SMI handler; refuses every frame untouched.
#include "common/Driver.h"

#include "varsmm/smi/PolicySmiHandler.h"

EFI_STATUS EFIAPI PolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                   UINTN* CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  return EFI_INVALID_PARAMETER;
}
#if defined(VARSMM_HOST_BUILD)
VOID ResetPolicySmiState() {}
#endif
