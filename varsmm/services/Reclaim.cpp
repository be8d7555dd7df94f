// ScanStore: the descriptor's bookkeeping recomputed from the records of its image.
#include "common/Driver.h"

#include "varsmm/services/Reclaim.h"

#include "varsmm/store/NvarRecord.h"

VOID ScanStore(StoreDescriptor* Store) {
  const auto* first = reinterpret_cast<const NvarRecord*>(Store->FirstRecord);
  if (!ValidateRecord(first, Store)) return;
  const NvarRecord* last = first;
  UINTN largestIndex = 0;
  for (const NvarRecord* record = first; record != nullptr;
       record = NextValidRecord(record, Store)) {
    last = record;
    if ((record->Flags & (NVAR_DATA_ONLY | NVAR_GUID_INLINE)) == 0) {
      const UINT8 index = reinterpret_cast<const UINT8*>(record)[NVAR_BODY_OFFSET];
      if (index > largestIndex) largestIndex = index;
    }
  }
  Store->GuidCount = static_cast<UINT16>(largestIndex + 1);
  Store->FreePointer = const_cast<UINT8*>(reinterpret_cast<const UINT8*>(last)) + last->Size;
  Store->LastRecordSize = last->Size;

  // A record that was begun but never completed (its signature never programmed) still occupies
  // its space: step over it when its size is plausible, so that it is never written over.
  const UINT8* guidFloor = Store->GuidStoreTop;
  const UINTN guidBytes = static_cast<UINTN>(Store->GuidCount) * NVAR_GUID_SIZE;
  const UINT8* end = Store->Image + Store->Size;
  if (Store->FreePointer > end ||
      static_cast<UINTN>(end - Store->FreePointer) < sizeof(NvarRecord)) {
    return;
  }
  const UINT16 pending = reinterpret_cast<const NvarRecord*>(Store->FreePointer)->Size;
  if (pending == 0xFFFF) return;
  if (guidFloor < Store->FreePointer ||
      static_cast<UINTN>(guidFloor - Store->FreePointer) < guidBytes) {
    return;
  }
  if (pending <= static_cast<UINTN>(guidFloor - Store->FreePointer) - guidBytes) {
    Store->FreePointer += pending;
    Store->LastRecordSize = static_cast<UINT16>(Store->LastRecordSize + pending);
  }
}

// STUB: the rest of reclaim (to be replaced by the implementation).
#include "varsmm/backend/ScratchPool.h"
EFI_STATUS CreateMemoryStore(StoreDescriptor*, UINTN, UINT32, UINT8) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS CopyVariable(const CHAR16*, const EFI_GUID*, StoreDescriptor*, StoreDescriptor*) { return EFI_UNSUPPORTED; }
EFI_STATUS CopyVariables(StoreDescriptor*, StoreDescriptor*, VARIABLE_FILTER, const VOID*, POST_COPY_HOOK) { return EFI_UNSUPPORTED; }
EFI_STATUS BuildCompactImage(StoreDescriptor*, VARIABLE_FILTER, const VOID*, StoreDescriptor*, POST_COPY_HOOK) { return EFI_OUT_OF_RESOURCES; }
VOID ReleaseCompactImage(StoreDescriptor* Image) { if (Image != nullptr && Image->Image != nullptr) { ReleaseScratch(Image->Image); Image->Image = nullptr; } }
EFI_STATUS CommitImage(StoreDescriptor*, StoreDescriptor*) { return EFI_UNSUPPORTED; }
EFI_STATUS CheckStore(StoreDescriptor*) { return STORE_CHECK_HEALTHY; }
VOID RelocateDefaultsStores() {}
EFI_STATUS EFIAPI ReadFromSource(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS CopyToDestination(const CHAR16*, const EFI_GUID*) { return EFI_UNSUPPORTED; }
#if defined(VARSMM_HOST_BUILD)
VOID ResetReclaimState() {}
#endif
