// ScanStore: the descriptor's bookkeeping recomputed from the records of its image. Then the copy
// machinery of reclaim and of the store check, the commit of a compacted image, and the
// re-pointing of the defaults stores after the non-volatile store moved its content.
#include "common/Driver.h"

#include "varsmm/services/Reclaim.h"

#include "common/Memory.h"
#include "varsmm/backend/MemoryStoreOps.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/services/KeepRules.h"
#include "varsmm/services/RecordWriter.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/NameCache.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreStartup.h"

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
  // its space: step over it when the walk would, so that it is never written over and every
  // record written after it stays reachable. A Size the walk does not step over (below a record
  // header and one byte, say) leaves the free pointer on those bytes: the store is then not clean,
  // and the next write goes through the reclaim, which rewrites the store without them.
  const UINT8* guidFloor = Store->GuidStoreTop;
  const UINTN guidBytes = static_cast<UINTN>(Store->GuidCount) * NVAR_GUID_SIZE;
  if (guidFloor < Store->FreePointer ||
      static_cast<UINTN>(guidFloor - Store->FreePointer) < guidBytes) {
    return;
  }
  const UINTN room = static_cast<UINTN>(guidFloor - Store->FreePointer) - guidBytes;
  const UINTN pending =
      DamagedRecordSpan(reinterpret_cast<const NvarRecord*>(Store->FreePointer), room);
  if (pending != 0) {
    Store->FreePointer += pending;
    Store->LastRecordSize = static_cast<UINT16>(Store->LastRecordSize + pending);
  }
}

namespace {

// The source and destination of the copy in progress, set only while a post-copy hook runs.
struct ReclaimState {
  StoreDescriptor* CarrySource;
  StoreDescriptor* CarryDestination;
};

constinit ReclaimState gReclaim = {};

UINTN AddressOf(const VOID* Pointer) {
  return reinterpret_cast<UINTN>(Pointer);
}

// The byte ranges a bulk commit programs: the records from the image's first record up to its
// free pointer, and the GuidStore below its top. Checked against both images before anything is
// erased.
struct CommitRanges {
  UINTN RecordBytes;
  UINTN GuidBytes;
};

bool MeasureCommit(const StoreDescriptor* Store, const StoreDescriptor* Image,
                   CommitRanges* Ranges) {
  if (Image->Image == nullptr || Store->Image == nullptr) return false;
  const UINTN imageStart = AddressOf(Image->Image);
  if (Image->Size > ~static_cast<UINTN>(0) - imageStart) return false;
  const UINTN imageEnd = imageStart + Image->Size;
  const UINTN first = AddressOf(Image->FirstRecord);
  const UINTN freePointer = AddressOf(Image->FreePointer);
  if (first < imageStart || first > freePointer || freePointer > imageEnd) return false;
  const UINTN recordBytes = freePointer - first;
  // The image's GuidStore: GuidCount entries ending with the 16 bytes at its top.
  const UINTN guidBytes = static_cast<UINTN>(Image->GuidCount) * NVAR_GUID_SIZE;
  if (Image->Size < NVAR_GUID_SIZE || AddressOf(Image->GuidStoreTop) != imageEnd - NVAR_GUID_SIZE ||
      guidBytes > imageEnd - freePointer) {
    return false;
  }
  // The store must take both at their places: records from its body, the GuidStore at its end.
  if (Store->Size < NVAR_GUID_SIZE || Store->BodyOffset > Store->Size) return false;
  const UINTN room = Store->Size - Store->BodyOffset;
  if (recordBytes > room || guidBytes > room - recordBytes) return false;
  Ranges->RecordBytes = recordBytes;
  Ranges->GuidBytes = guidBytes;
  return true;
}

// After an abandoned rewrite the back end is on the previous area again, while the image holds
// what the failed rewrite left: read the area back, so that the image and the descriptor show
// what the flash holds.
VOID ReloadStore(StoreDescriptor* Store) {
  StoreOps* ops = Store->Operations;
  if (ops->LoadArea == nullptr) return;
  UINT32 bodyOffset = Store->BodyOffset;
  const EFI_STATUS status = ops->LoadArea(ops, Store->Image, Store->Size, TRUE, &bodyOffset);
  if (!EFI_ERROR(status)) Store->BodyOffset = bodyOffset;
  RefreshStore(Store);
  ScanStore(Store);
}

// Writes the image's records and GuidStore into the freshly emptied store in two programs.
EFI_STATUS WriteImageInBulk(StoreDescriptor* Store, const StoreDescriptor* Image,
                            const CommitRanges& Ranges) {
  StoreOps* ops = Store->Operations;
  if (!ops->BeginWrite(ops, Store->Image, Store->Size)) return EFI_DEVICE_ERROR;
  bool written = ops->ProgramRange(ops, Store->FirstRecord, Ranges.RecordBytes, Image->FirstRecord);
  if (written) {
    Store->FreePointer = Store->FirstRecord + Ranges.RecordBytes;
    Store->LastRecordSize = Image->LastRecordSize <= Ranges.RecordBytes ? Image->LastRecordSize : 0;
    Store->GuidCount = Image->GuidCount;
    const UINT8* imageGuids = Image->GuidStoreTop + NVAR_GUID_SIZE - Ranges.GuidBytes;
    UINT8* storeGuids = Store->GuidStoreTop + NVAR_GUID_SIZE - Ranges.GuidBytes;
    written = ops->ProgramRange(ops, storeGuids, Ranges.GuidBytes, imageGuids);
  }
  (void)ops->EndWrite(ops, Store->Image, Store->Size);
  return written ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// What follows every wholesale change of a store's content.
VOID AfterContentReplaced(const StoreDescriptor* Store) {
  gStoreList.EnumerationStore = 0;
  if (Store == gStoreList.NvStore) RelocateDefaultsStores();
  CacheRebuild();
}

// True when the address lies inside the non-volatile store's image (its end included).
bool InsideNvImage(const StoreDescriptor* NvStore, const UINT8* Address) {
  const UINTN start = AddressOf(NvStore->Image);
  const UINTN address = AddressOf(Address);
  return address >= start && address - start <= NvStore->Size;
}

}  // namespace

EFI_STATUS CreateMemoryStore(StoreDescriptor* Descriptor, UINTN Size, UINT32 BodyOffset,
                             UINT8 Flags) {
  if (Descriptor == nullptr || Size < NVAR_GUID_SIZE || BodyOffset > Size) {
    return EFI_INVALID_PARAMETER;
  }
  auto* image = static_cast<UINT8*>(AcquireScratch(Size));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  SetMem(image, Size, 0xFF);
  *Descriptor = StoreDescriptor{};
  Descriptor->Image = image;
  Descriptor->Size = Size;
  Descriptor->BodyOffset = BodyOffset;
  Descriptor->Flags = Flags;
  Descriptor->Operations = &MemoryStoreOps;
  RefreshStore(Descriptor);
  return EFI_SUCCESS;
}

EFI_STATUS CopyVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                        StoreDescriptor* Source, StoreDescriptor* Destination) {
  if (VariableName == nullptr || VendorGuid == nullptr || Source == nullptr ||
      Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A copy the destination already holds with data wins over the source's.
  UINTN probeSize = 0;
  if (ReadFromStore(VariableName, VendorGuid, nullptr, &probeSize, nullptr, Destination, nullptr) ==
      EFI_BUFFER_TOO_SMALL) {
    return EFI_ALREADY_STARTED;
  }
  VOID* value = AcquireScratch(Source->Size);
  if (value == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 attributes = 0;
  UINTN size = Source->Size;
  const NvarRecord* first = nullptr;
  EFI_STATUS status =
      ReadFromStore(VariableName, VendorGuid, &attributes, &size, value, Source, &first);
  if (!EFI_ERROR(status)) {
    AuthInfo auth = {};
    ReadAuthInfo(first, Source, &auth);
    const bool authenticated = (first->Flags & NVAR_AUTHENTICATED) != 0;
    status = WriteFullRecord(VariableName, VendorGuid, attributes, size, value, Destination, first,
                             authenticated ? &auth : nullptr, nullptr, 0);
  }
  ReleaseScratch(value);
  return status;
}

EFI_STATUS CopyVariables(StoreDescriptor* Source, StoreDescriptor* Destination,
                         VARIABLE_FILTER Filter, const VOID* FilterContext, POST_COPY_HOOK Hook) {
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  auto* name = static_cast<CHAR16*>(AcquireScratch(Source->Size));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  name[0] = 0;
  EFI_GUID guid = {};
  // Every step returns a later first record, so there are fewer steps than minimal records; the
  // bound only guards against a hint that stopped advancing.
  UINTN stepsLeft = Source->Size / NVAR_MIN_SIZE + 1;
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    UINTN nameSize = Source->Size;
    status = NextInStore(&nameSize, name, &guid, Source);
    if (EFI_ERROR(status)) break;
    if (stepsLeft-- == 0) {
      status = EFI_ABORTED;
      break;
    }
    if (Filter != nullptr && !Filter(FilterContext, name, &guid)) continue;
    const EFI_STATUS copied = CopyVariable(name, &guid, Source, Destination);
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND && copied != EFI_ALREADY_STARTED) {
      status = copied;
      break;
    }
  }
  // The end of the enumeration is the end of the copy.
  if (status == EFI_NOT_FOUND) status = EFI_SUCCESS;
  if (!EFI_ERROR(status) && Hook != nullptr) {
    gReclaim.CarrySource = Source;
    gReclaim.CarryDestination = Destination;
    status = Hook(ReadFromSource, CopyToDestination);
    gReclaim.CarrySource = nullptr;
    gReclaim.CarryDestination = nullptr;
  }
  ReleaseScratch(name);
  return status;
}

EFI_STATUS BuildCompactImage(StoreDescriptor* Store, VARIABLE_FILTER Filter,
                             const VOID* FilterContext, StoreDescriptor* Image,
                             POST_COPY_HOOK Hook) {
  if (Store == nullptr || Image == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CreateMemoryStore(Image, Store->Size, Store->BodyOffset, Store->Flags);
  if (EFI_ERROR(status)) return status;
  status = CopyVariables(Store, Image, Filter, FilterContext, Hook);
  if (EFI_ERROR(status)) ReleaseCompactImage(Image);
  return status;
}

VOID ReleaseCompactImage(StoreDescriptor* Image) {
  if (Image == nullptr || Image->Image == nullptr) return;
  ReleaseScratch(Image->Image);
  Image->Image = nullptr;
}

EFI_STATUS CommitImage(StoreDescriptor* Store, StoreDescriptor* Image) {
  if (Store == nullptr || Image == nullptr) return EFI_INVALID_PARAMETER;
  StoreOps* ops = Store->Operations;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  CommitRanges ranges = {};
  if (!MeasureCommit(Store, Image, &ranges)) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = EFI_SUCCESS;
  bool bulk = false;
  if (ops->BeginRewrite != nullptr) {
    status = ops->BeginRewrite(ops, Store->Image, Store->Size);
    if (EFI_ERROR(status)) return status;
    RefreshStore(Store);  // the store is empty now
    if (status == STORE_REWRITE_IN_PLACE) {
      // The only area was erased: rebuild its content record by record.
      status = CopyVariables(Image, Store, nullptr, nullptr, nullptr);
    } else {
      bulk = true;
      status = WriteImageInBulk(Store, Image, ranges);
    }
  } else {
    status = CopyVariables(Image, Store, nullptr, nullptr, nullptr);
  }

  EFI_STATUS result = status;
  if (ops->EndRewrite != nullptr) {
    result = ops->EndRewrite(ops, EFI_ERROR(status) ? TRUE : FALSE, Store->Image);
    if (EFI_ERROR(status)) {
      if (bulk) ReloadStore(Store);
      // The image was emptied, partly rewritten or reloaded: the defaults stores and the cache
      // must follow what it holds now.
      AfterContentReplaced(Store);
      return status;
    }
    if (EFI_ERROR(result)) {
      (void)ops->EndRewrite(ops, TRUE, Store->Image);
      if (bulk) ReloadStore(Store);
      AfterContentReplaced(Store);
      return result;
    }
  } else if (EFI_ERROR(status)) {
    AfterContentReplaced(Store);
    return status;
  }
  AfterContentReplaced(Store);
  return result;
}

EFI_STATUS CheckStore(StoreDescriptor* Store) {
  if (Store == nullptr || Store->Operations == nullptr) return EFI_UNSUPPORTED;
  StoreOps* ops = Store->Operations;
  if (ops->VerifyArea == nullptr) return STORE_CHECK_HEALTHY;
  const EFI_STATUS verified = ops->VerifyArea(ops, Store->Image);
  if (!EFI_ERROR(verified)) return STORE_CHECK_HEALTHY;
  if (ops->LoadArea == nullptr) return verified;
  const bool mediaChanged = verified == EFI_MEDIA_CHANGED;

  // The image as it was, to copy back what the flash lacks.
  StoreDescriptor saved = {};
  EFI_STATUS status = CreateMemoryStore(&saved, Store->Size, Store->BodyOffset, Store->Flags);
  if (EFI_ERROR(status)) return status;
  CopyMem(saved.Image, Store->Image, Store->Size);
  RefreshStore(&saved);
  ScanStore(&saved);

  UINT32 bodyOffset = Store->BodyOffset;
  const EFI_STATUS loaded = ops->LoadArea(ops, Store->Image, Store->Size, FALSE, &bodyOffset);
  if (EFI_ERROR(loaded)) {
    // The image holds whatever the failed load read: put back the content the descriptor
    // describes, so that readers keep a consistent store until a later check succeeds.
    CopyMem(Store->Image, saved.Image, Store->Size);
    ReleaseCompactImage(&saved);
    return loaded;
  }
  Store->BodyOffset = bodyOffset;
  // A fresh area put in from outside keeps only what the keep list names; an area that had to be
  // created empty gets everything back.
  const bool filtered = mediaChanged && loaded != EFI_WARN_WRITE_FAILURE;
  RefreshStore(Store);
  ScanStore(Store);

  status = filtered ? CopyVariables(&saved, Store, AnyPredicateFilter, KeepListRules, RunCarryHooks)
                    : CopyVariables(&saved, Store, nullptr, nullptr, nullptr);
  if (EFI_ERROR(status)) status = CommitImage(Store, &saved);
  ReleaseCompactImage(&saved);
  // The load replaced the image whatever came after it.
  AfterContentReplaced(Store);
  if (EFI_ERROR(status)) return status;
  return filtered ? STORE_CHECK_REPLACED : STORE_CHECK_REBUILT;
}

VOID RelocateDefaultsStores() {
  const StoreDescriptor* nv = gStoreList.NvStore;
  if (nv == nullptr || nv->Image == nullptr) return;
  const UINT32 count =
      gStoreList.StoreCount <= STORE_LIST_SLOTS ? gStoreList.StoreCount : STORE_LIST_SLOTS;
  UINT32 defaultsCount = 0;
  for (UINT32 i = 0; i < count; ++i) {
    const StoreDescriptor* store = &gStoreList.Slots[i];
    if (store->Flags == STORE_DEFAULTS && InsideNvImage(nv, store->Image)) ++defaultsCount;
  }

  const CHAR16* names[2] = {u"StdDefaults", nullptr};
  if ((gStoreStartup.ModeFlags & MODE_MANUFACTURING) != 0) {
    names[0] = u"MfgDefaults";
    names[1] = u"StdDefaults";
    if (defaultsCount == 1) {
      // Only one of the two existed when the list was arranged. The rewrite neither creates nor
      // drops either variable, so the one the store holds is the one the descriptor showed.
      const bool mfg = FindVariable(u"MfgDefaults", &kDefaultsGuid, nv, nullptr) != nullptr;
      const bool std = FindVariable(u"StdDefaults", &kDefaultsGuid, nv, nullptr) != nullptr;
      if (std && !mfg) names[0] = u"StdDefaults";
      names[1] = nullptr;
    }
  }

  UINTN next = 0;
  for (UINT32 i = 0; i < count && next < 2 && names[next] != nullptr; ++i) {
    StoreDescriptor* store = &gStoreList.Slots[i];
    if (store->Flags != STORE_DEFAULTS || !InsideNvImage(nv, store->Image)) continue;
    if (OpenDefaultsStore(names[next++], nv, store) == nullptr) {
      // The variable is gone: an empty store that still lies at the store's image.
      *store = StoreDescriptor{};
      store->Image = nv->Image;
      store->Size = 0;
      store->Flags = STORE_DEFAULTS;
      RefreshStore(store);
    }
  }
}

EFI_STATUS EFIAPI ReadFromSource(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                 UINTN* DataSize, VOID* Data) {
  if (gReclaim.CarrySource == nullptr) return EFI_UNSUPPORTED;
  if (VariableName == nullptr) return EFI_INVALID_PARAMETER;
  return ReadFromStore(VariableName, VendorGuid, Attributes, DataSize, Data, gReclaim.CarrySource,
                       nullptr);
}

EFI_STATUS CopyToDestination(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (gReclaim.CarrySource == nullptr || gReclaim.CarryDestination == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return CopyVariable(VariableName, VendorGuid, gReclaim.CarrySource, gReclaim.CarryDestination);
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetReclaimState() {
  gReclaim = ReclaimState{};
}
#endif
