// STUB: the MOR filter; never active, lets every request through.
#include "common/Driver.h"

#include "varsmm/policy/MorLock.h"

EFI_STATUS EFIAPI MorFilter(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                            UINTN DataSize, VOID* Data) {
  (void)VariableName;
  (void)VendorGuid;
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  return EFI_UNSUPPORTED;
}
VOID ClearMorKeySlot() {}
VOID MorReadyToLock() {}
#if defined(VARSMM_HOST_BUILD)
MorLockState CurrentMorLockState() {
  return {};
}
VOID ResetMorLockState() {}
#endif
