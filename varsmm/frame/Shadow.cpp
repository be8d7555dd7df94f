// The DXE-side shadow copies: which store images a SetVariable changed, and their copy into the
// DXE-phase driver's buffers until either side gives the shadows up.
#include "common/Driver.h"

#include "varsmm/frame/Shadow.h"

#include "common/Memory.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/services/SetVariable.h"

constinit ShadowState gShadow = {};

namespace {

// ShadowStatus lies in DXE memory that the DXE side changes on its own: every access goes there.
volatile UINT8* StatusBytes() {
  return gShadow.Status;
}

// Gives the shadows up for good and tells the DXE side.
VOID StopSync() {
  gShadow.SyncStopped = true;
  StatusBytes()[0] = 1;
}

}  // namespace

VOID RecordShadowFields(const MailboxData& Mailbox, const StoreDescriptor& DxeNv,
                        const StoreDescriptor& DxeVolatile) {
  gShadow.Status = reinterpret_cast<UINT8*>(Mailbox.ShadowStatus);
  gShadow.NvBuffer = DxeNv.Image;
  gShadow.NvSize = DxeNv.Size;
  gShadow.NvBodyOffset = DxeNv.BodyOffset;
  gShadow.VolatileBuffer = DxeVolatile.Image;
  gShadow.VolatileSize = DxeVolatile.Size;
}

VOID ShadowSync(bool RefreshNv, bool RefreshVolatile) {
  if (gShadow.SyncStopped || gShadow.Status == nullptr) return;
  const StoreDescriptor* nv = gStoreList.NvStore;
  const StoreDescriptor* volatileStore = gStoreList.VolatileStore;
  if (nv == nullptr || volatileStore == nullptr) return;
  // A buffer laid out differently from the store can no longer mirror it.
  if (gShadow.NvSize != nv->Size || gShadow.VolatileSize != volatileStore->Size ||
      gShadow.NvBodyOffset != nv->BodyOffset) {
    StopSync();
    return;
  }
  if (RefreshNv) {
    StatusBytes()[1] = StatusBytes()[1] | SHADOW_REFRESHED_NV;
    CopyMem(gShadow.NvBuffer, nv->Image, nv->Size);
  }
  if (RefreshVolatile) {
    StatusBytes()[1] = StatusBytes()[1] | SHADOW_REFRESHED_VOLATILE;
    CopyMem(gShadow.VolatileBuffer, volatileStore->Image, volatileStore->Size);
  }
}

EFI_STATUS SyncAfterSetVariable(UINT32 Attributes, UINTN DataSize, EFI_STATUS Status) {
  if (EFI_ERROR(Status) || gShadow.SyncStopped || gShadow.Status == nullptr) return Status;
  if (StatusBytes()[0] != 0) {
    // The DXE side stopped reading its copies.
    gShadow.SyncStopped = true;
    return Status;
  }
  const bool deletion = (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && DataSize == 0;
  if (deletion || (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    ShadowSync(true, true);
  } else if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    ShadowSync(true, false);
  } else {
    ShadowSync(false, true);
  }
  return Status;
}

EFI_STATUS EFIAPI SetVariableAndSync(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, VOID* Data) {
  const EFI_STATUS filtered = MorFilter(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (filtered != EFI_UNSUPPORTED) return filtered;
  const EFI_STATUS status = SetVariableEntry(VariableName, VendorGuid, Attributes, DataSize, Data);
  return SyncAfterSetVariable(Attributes, DataSize, status);
}

EFI_STATUS EFIAPI SmmProtocolSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                         UINT32 Attributes, UINTN DataSize, VOID* Data) {
  SetProtocolCallInProgress(true);
  const EFI_STATUS status =
      SetVariableAndSync(VariableName, VendorGuid, Attributes, DataSize, Data);
  SetProtocolCallInProgress(false);
  return status;
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetShadowState() {
  gShadow = ShadowState{};
}
#endif
