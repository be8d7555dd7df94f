// STUB: the shadow copies.
#include "common/Driver.h"

#include "varsmm/frame/Shadow.h"

#include "varsmm/services/SetVariable.h"

constinit ShadowState gShadow = {};

VOID RecordShadowFields(const MailboxData& Mailbox, const StoreDescriptor& DxeNv,
                        const StoreDescriptor& DxeVolatile) {
  (void)Mailbox;
  (void)DxeNv;
  (void)DxeVolatile;
}
VOID ShadowSync(bool RefreshNv, bool RefreshVolatile) {
  (void)RefreshNv;
  (void)RefreshVolatile;
}
EFI_STATUS SyncAfterSetVariable(UINT32 Attributes, UINTN DataSize, EFI_STATUS Status) {
  (void)Attributes;
  (void)DataSize;
  return Status;
}
EFI_STATUS EFIAPI SetVariableAndSync(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, VOID* Data) {
  return SetVariableEntry(VariableName, VendorGuid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI SmmProtocolSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                         UINT32 Attributes, UINTN DataSize, VOID* Data) {
  return SetVariableAndSync(VariableName, VendorGuid, Attributes, DataSize, Data);
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetShadowState() {
  gShadow = ShadowState{};
}
#endif
