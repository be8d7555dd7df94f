// STUB: the NVRAM update protocol.
#include "common/Driver.h"

#include "varsmm/services/NvramUpdate.h"

constinit NvramUpdateProtocol gNvramUpdateProtocol = {MigrateIntoImage, SwitchFlashArea};

EFI_STATUS EFIAPI MigrateIntoImage(NvramUpdateProtocol* This, VOID* Image, UINTN Size,
                                   BOOLEAN Apply) {
  (void)This;
  (void)Image;
  (void)Size;
  (void)Apply;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SwitchFlashArea(NvramUpdateProtocol* This, UINT64 NewMain, UINT64 NewSpare,
                                  UINTN Size) {
  (void)This;
  (void)NewMain;
  (void)NewSpare;
  (void)Size;
  return EFI_UNSUPPORTED;
}
