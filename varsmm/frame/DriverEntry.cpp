// STUB: the driver entry and second stage.
#include "common/Driver.h"

#include "varsmm/frame/DriverEntry.h"

#include "common/Frame.h"
#include "varsmm/frame/Constructors.h"

EFI_STATUS EFIAPI VarSmmDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_UNSUPPORTED;
}

EFI_STATUS SecondStage() {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VarSmmImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return RunImageEntry(ImageHandle, SystemTable, VarSmmConstructors, VarSmmDriverEntry);
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetDriverEntryState() {}
#endif
