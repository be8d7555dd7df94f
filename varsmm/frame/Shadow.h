// The DXE-side shadow copies of the stores: after every successful SetVariable that came through an
// installed service table, the changed store images are copied into the DXE-phase driver's
// buffers so that it can keep reading variables from its own copies.
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/store/StoreDescriptor.h"

struct ShadowState {
  UINT8* Status;          // ShadowStatus: byte 0 = 1 once the shadows are given up, byte 1 bits
  UINT8* NvBuffer;        // the DXE NV copy
  UINT64 NvSize;          // its size
  UINT32 NvBodyOffset;    // its body offset
  UINT8* VolatileBuffer;  // the DXE volatile copy
  UINT64 VolatileSize;    // its size
  bool SyncStopped;       // set once, never cleared: no shadow is written any more
};
extern constinit ShadowState gShadow;

inline constexpr UINT8 SHADOW_REFRESHED_NV = 0x01;        // ShadowStatus byte 1
inline constexpr UINT8 SHADOW_REFRESHED_VOLATILE = 0x02;  // ShadowStatus byte 1

// Records the shadow fields from the mailbox and the DXE side's two descriptors.
VOID RecordShadowFields(const MailboxData& Mailbox, const StoreDescriptor& DxeNv,
                        const StoreDescriptor& DxeVolatile);
// Copies the NvStore and/or VolatileStore image into the DXE buffers; a size or body-offset
// mismatch stops synchronisation for good instead.
VOID ShadowSync(bool RefreshNv, bool RefreshVolatile);
// The shadow update after a SetVariable core call that returned Status (the MOR filter's own
// writes use it too). Returns Status.
EFI_STATUS SyncAfterSetVariable(UINT32 Attributes, UINTN DataSize, EFI_STATUS Status);
// The SetVariable of the service tables: the MOR filter, then SetVariableEntry and the shadow
// update. Returns the filter's or the core's status.
EFI_STATUS EFIAPI SetVariableAndSync(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, VOID* Data);
// The SetVariable of the SMM variable protocol: SetVariableAndSync with ProtocolCallInProgress
// set for the call. Returns its status.
EFI_STATUS EFIAPI SmmProtocolSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                         UINT32 Attributes, UINTN DataSize, VOID* Data);

#if defined(VARSMM_HOST_BUILD)
// Returns the shadow fields to their load-time state (nothing recorded, synchronisation on).
VOID ResetShadowState();
#endif
