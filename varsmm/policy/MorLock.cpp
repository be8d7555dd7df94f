// The MOR filter. Until the MOR lock exists the filter is never active and lets every request
// through; the key slot has nothing to clear and the ready-to-lock point nothing to do.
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
