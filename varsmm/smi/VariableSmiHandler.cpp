// STUB: the variable SMI handler.
#include "common/Driver.h"

#include "varsmm/smi/VariableSmiHandler.h"

EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context,
                                     VOID* CommBuffer, UINTN* CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  return EFI_SUCCESS;
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetVariableSmiState() {}
#endif
