// The SetVariable service: the entry with its watchdog bracket and hook walks, the write core that
// creates, updates, appends or deletes a variable in the store that owns it, the reclaim it falls
// back to when a write does not fit, and the check that guards the images of the defaults stores.
#include "common/Driver.h"

#include "varsmm/services/SetVariable.h"

#include "common/Memory.h"
#include "common/uefi/Guids.h"
#include "varsmm/Flags.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/secureboot/AuthenticatedWrite.h"
#include "varsmm/services/BoardWatchdog.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/KeepRules.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/services/RecordWriter.h"
#include "varsmm/services/SetVariableRules.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/NameCache.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

constexpr UINTN MAX_DATA_SIZE = 0xFFFF;
// A full store earns the second, filtered compaction for small growth or small variables.
constexpr UINTN RECLAIM_GROWTH_THRESHOLD = 512;
constexpr UINTN RECLAIM_SIZE_THRESHOLD = 1024;
constexpr UINT32 LOOKUP_PASSES = 2;

const CHAR16 PLATFORM_LANG_NAME[] = u"PlatformLang";

bool HasAttribute(UINT32 Attributes, UINT32 Bit) {
  return (Attributes & Bit) != 0;
}

// Everything the write core learns about one request; the pointers lie in store images and are
// valid only until the image they point into is rewritten (a commit, or a CheckStore rebuild).
struct WriteRequest {
  CHAR16* Name;
  EFI_GUID* Guid;
  UINT32 CallerAttributes;  // as the caller passed them
  UINT32 Attributes;        // after the authenticated-write verification
  UINTN DataSize;
  VOID* Data;
  UINTN EffectiveSize;  // 0 for a request with attributes 0, else DataSize

  const NvarRecord* Copy;  // visible copy, first record
  StoreDescriptor* CopyStore;
  const NvarRecord* Current;  // writable copy, first record (null: none)
  const NvarRecord* CurrentNewest;
  UINTN CurrentNameLength;  // the writable copy's own stored name, terminator included
  StoreDescriptor* Target;
  const UINT8* OldData;  // newest data of the writable copy, else of the visible copy
  UINTN OldSize;
  AuthInfo Auth;

  // The writable copy's first record as it was before the reclaim hid it.
  bool CurrentHidden;
  UINT16 HiddenSize;
  UINT8 HiddenFlags;
};

// One lookup pass of the write core: the two copies, the target store, the old data and the
// authentication state.
EFI_STATUS LocateForWrite(WriteRequest* Request) {
  UINTN visibleNameLength = 0;
  const NvarRecord* copyNewest = nullptr;
  VariableLocation location{};
  location.NameLength = &visibleNameLength;
  location.Visible = &Request->Copy;
  location.VisibleNewest = &copyNewest;
  location.VisibleStore = &Request->CopyStore;
  location.Writable = &Request->Current;
  location.WritableNewest = &Request->CurrentNewest;
  location.WritableStore = &Request->Target;
  (void)LocateVariable(Request->Name, Request->Guid, location);

  Request->OldData = nullptr;
  Request->OldSize = 0;
  Request->CurrentNameLength = 0;
  ZeroMem(&Request->Auth, sizeof(Request->Auth));
  const UINT32 attributes = Request->CallerAttributes;
  const bool nonVolatile = HasAttribute(attributes, EFI_VARIABLE_NON_VOLATILE);
  const bool bootService = HasAttribute(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);

  if (Request->Current != nullptr) {
    StoreDescriptor* store = Request->Target;
    if (RuntimeCheckActive() && (Request->Current->Flags & NVAR_RUNTIME) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // A variable never moves between the non-volatile and the volatile store.
    if (bootService && store != (nonVolatile ? gStoreList.NvStore : gStoreList.VolatileStore)) {
      return EFI_INVALID_PARAMETER;
    }
    // The lookup measures the visible copy's name; a copy in a defaults store may store the same
    // name in the other form, so the writable copy is measured on its own.
    if (!MatchRecord(Request->Current, Request->Name, Request->Guid, store,
                     &Request->CurrentNameLength)) {
      return EFI_ABORTED;
    }
    ReadAuthInfo(Request->Current, store, &Request->Auth);
    Request->OldData =
        RecordData(Request->Current, Request->CurrentNameLength, store, &Request->OldSize);
    if (Request->OldData == nullptr) Request->OldSize = 0;
    return EFI_SUCCESS;
  }

  if (Request->Copy != nullptr) {
    // Only a defaults store holds it: the variable is non-volatile by nature.
    if (bootService && !nonVolatile) return EFI_INVALID_PARAMETER;
    ReadAuthInfo(Request->Copy, Request->CopyStore, &Request->Auth);
    Request->OldData =
        RecordData(Request->Copy, visibleNameLength, Request->CopyStore, &Request->OldSize);
    if (Request->OldData == nullptr) Request->OldSize = 0;
  }
  Request->Target = nonVolatile ? gStoreList.NvStore : gStoreList.VolatileStore;
  return EFI_SUCCESS;
}

// The name's length in bytes with its terminator, looking no further than Limit bytes; 0 when
// the terminator does not lie within them.
UINTN BoundedNameSize(const CHAR16* Name, UINT64 Limit) {
  for (UINTN i = 0;; ++i) {
    const UINT64 bytes = (static_cast<UINT64>(i) + 1) * sizeof(CHAR16);
    if (bytes > Limit) return 0;
    if (Name[i] == 0) return static_cast<UINTN>(bytes);
  }
}

// The first record written last into Store (it ends at the free pointer).
const NvarRecord* NewestWritten(const StoreDescriptor* Store) {
  return reinterpret_cast<const NvarRecord*>(Store->FreePointer - Store->LastRecordSize);
}

// Hides the old version from the compaction: NVAR_VALID of its first record is cleared in the
// image only, never in flash.
VOID HideCurrent(WriteRequest* Request) {
  if (Request->Current == nullptr) return;
  auto* record = const_cast<NvarRecord*>(Request->Current);
  Request->HiddenSize = record->Size;
  Request->HiddenFlags = record->Flags;
  record->Flags = static_cast<UINT8>(record->Flags & ~NVAR_VALID);
  Request->CurrentHidden = true;
}

// Undoes HideCurrent when nothing was committed. A failed commit may have left other content at
// that address; the flag is set again only where the image still shows the hidden record, so no
// other record is ever changed.
VOID RestoreCurrent(WriteRequest* Request) {
  if (!Request->CurrentHidden) return;
  Request->CurrentHidden = false;
  auto* record = const_cast<NvarRecord*>(Request->Current);
  if (record->Signature != NVAR_SIGNATURE || record->Size != Request->HiddenSize ||
      record->Flags != static_cast<UINT8>(Request->HiddenFlags & ~NVAR_VALID)) {
    return;
  }
  record->Flags = Request->HiddenFlags;
}

// A reclaim that did not commit: the old version visible again, the store checked against flash.
EFI_STATUS AbandonReclaim(WriteRequest* Request, EFI_STATUS Status) {
  RestoreCurrent(Request);
  (void)CheckStore(Request->Target);
  // A failed commit may have rewritten the image while the old version was hidden.
  CacheRebuild();
  return Status;
}

// The filtered compaction drops every variable the keep rules do not name. Once the OS runs, a
// write that does not fit after the plain compaction is answered EFI_OUT_OF_RESOURCES, as the OS
// expects of a full store, unless the platform prefers the variable: no write of the OS evicts
// the OS's other variables. Before that the platform's own small writes earn it.
bool EarnsFilteredCompaction(const WriteRequest* Request) {
  if (IsReclaimPreferred(Request->Name, Request->Guid)) return true;
  if (gVarSmmFlags.Runtime) return false;
  // An unsigned difference: a shrinking variable does not qualify by growth.
  return Request->EffectiveSize - Request->OldSize < RECLAIM_GROWTH_THRESHOLD ||
         Request->EffectiveSize < RECLAIM_SIZE_THRESHOLD;
}

// The write did not fit or the store was not clean: compact the target store with the new
// version in place of the old one and commit it. Status is what led here.
//
// The append prefix (OldData) lies in a store image: the target's own, or for a defaults copy the
// defaults store inside the NvStore image. Only the commit replaces that image, so the prefix is
// consumed by WriteFullRecord into the compacted image before CommitImage runs and is never read
// after a commit or a CheckStore that may have reloaded the image. Current is read again only
// after a failed commit, inside the same image buffer (store images live as long as the driver),
// and RestoreCurrent changes it only where the hidden record is still in place.
EFI_STATUS Reclaim(WriteRequest* Request, EFI_STATUS Status) {
  const bool append = HasAttribute(Request->Attributes, EFI_VARIABLE_APPEND_WRITE);
  const bool hasOldVersion = Request->Current != nullptr || Request->Copy != nullptr;
  if (append && Request->OldData == nullptr && hasOldVersion) {
    // The old data cannot be located: appending to nothing would lose it.
    return EFI_ERROR(Status) ? Status : EFI_ABORTED;
  }
  HideCurrent(Request);

  for (UINT32 attempt = 1;; ++attempt) {
    StoreDescriptor image{};
    // The filtered compaction carries "BootOrder" and its boot options, as every other rebuild
    // that drops variables does: a full store never leaves the machine without a boot order.
    const bool filtered = attempt == 2;
    EFI_STATUS status =
        BuildCompactImage(Request->Target, filtered ? AnyPredicateFilter : nullptr,
                          filtered ? static_cast<const VOID*>(ReclaimKeepRules) : nullptr, &image,
                          filtered ? RunCarryHooks : nullptr);
    if (EFI_ERROR(status)) {
      ReleaseCompactImage(&image);
      return AbandonReclaim(Request, EFI_ERROR(Status) ? Status : status);
    }

    status = WriteFullRecord(Request->Name, Request->Guid, Request->Attributes,
                             Request->EffectiveSize, Request->Data, &image, nullptr, &Request->Auth,
                             append ? Request->OldData : nullptr, append ? Request->OldSize : 0);
    if (status == EFI_OUT_OF_RESOURCES) {
      ReleaseCompactImage(&image);
      if (attempt == 1 && EarnsFilteredCompaction(Request)) continue;
      return AbandonReclaim(Request, EFI_OUT_OF_RESOURCES);
    }
    if (EFI_ERROR(status)) {
      ReleaseCompactImage(&image);
      return AbandonReclaim(Request, status);
    }

    status = CommitImage(Request->Target, &image);
    ReleaseCompactImage(&image);
    if (EFI_ERROR(status)) return AbandonReclaim(Request, status);
    // The store now holds the compacted content and the new version; the commit rebuilt the name
    // cache and re-pointed the defaults stores. Its warnings are the back end's own.
    Request->CurrentHidden = false;
    return EFI_SUCCESS;
  }
}

// A write into the target store failed: a full store, or a failure that left the store in a state
// where it cannot be written at its free pointer, is reclaimed; any other failure is the answer.
EFI_STATUS RouteWriteFailure(WriteRequest* Request, EFI_STATUS Status) {
  if (Status == EFI_OUT_OF_RESOURCES) return Reclaim(Request, Status);
  if (Status == EFI_DEVICE_ERROR && !IsStoreClean(Request->Target)) {
    return Reclaim(Request, Status);
  }
  return Status;
}

// Retires the writable copy.
EFI_STATUS DeleteVariable(WriteRequest* Request, bool IsDefaults) {
  if (Request->Current == nullptr) return EFI_NOT_FOUND;
  if (gVarSmmFlags.Runtime && (Request->Target->Flags & STORE_NON_VOLATILE) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsDefaults) return EFI_WRITE_PROTECTED;
  const EFI_STATUS status = MarkDeleted(Request->Current, Request->Target);
  if (EFI_ERROR(status)) return status;
  if (Request->CopyStore == Request->Target) {
    CacheForget(Request->Name, Request->Guid, Request->Target);
  }
  return EFI_SUCCESS;
}

// Writes a first record into the target store for a variable it does not hold.
EFI_STATUS CreateVariable(WriteRequest* Request, bool IsDefaults, bool Clean,
                          EFI_STATUS VerifyStatus) {
  if (Request->OldData != nullptr &&
      !HasAttribute(Request->Attributes, EFI_VARIABLE_APPEND_WRITE) &&
      Request->OldSize == Request->EffectiveSize &&
      CompareMem(Request->OldData, Request->Data, Request->EffectiveSize) == 0) {
    return EFI_SUCCESS;  // the defaults copy already holds this value
  }
  if (!Clean) return Reclaim(Request, VerifyStatus);

  // Without a reclaim an append does not carry the defaults copy's data along.
  const EFI_STATUS status =
      WriteFullRecord(Request->Name, Request->Guid, Request->Attributes, Request->EffectiveSize,
                      Request->Data, Request->Target, nullptr, &Request->Auth, nullptr, 0);
  if (EFI_ERROR(status)) return RouteWriteFailure(Request, status);

  StoreDescriptor* target = Request->Target;
  if (IsDefaults) {
    RelocateDefaultsStores();
    CacheRebuild();
  } else if (Request->Copy != nullptr) {
    // The cache goes on naming the visible copy: the new record only when its store comes first.
    if (target < Request->CopyStore) CacheUpdate(NewestWritten(target), target);
  } else {
    CacheInsert(NewestWritten(target), target);
  }
  return status;
}

// Links a continuation record after the writable copy's newest record.
EFI_STATUS UpdateVariable(WriteRequest* Request, bool IsDefaults, bool Clean,
                          EFI_STATUS VerifyStatus) {
  EFI_STATUS status = VerifyStatus;
  if (IsDefaults) {
    status = CheckDefaultsImage(Request->Name, Request->EffectiveSize, Request->Data);
    if (EFI_ERROR(status)) return status;
  }
  // The reclaim writes a whole new record: a request that would change the variable's form is
  // refused there too, not only by the continuation record's writer.
  if (!Clean) {
    if (!UpdateKeepsForm(Request->Current, Request->Attributes, Request->Target)) {
      return EFI_INVALID_PARAMETER;
    }
    return Reclaim(Request, status);
  }
  StoreDescriptor* target = Request->Target;
  if (target->Operations == nullptr) return EFI_UNSUPPORTED;

  status = WriteUpdateRecord(Request->Current, Request->CurrentNameLength, Request->Attributes,
                             Request->EffectiveSize, Request->Data, Request->CurrentNewest,
                             &Request->Auth, target, target->Operations);
  if (EFI_ERROR(status)) return RouteWriteFailure(Request, status);
  if (IsDefaults) {
    RelocateDefaultsStores();
    CacheRebuild();
  }
  return status;
}

EFI_STATUS WriteCore(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                     VOID* Data) {
  if (DataSize > MAX_DATA_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = CheckSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(status)) return status;
  // The rules refuse these; policy code calls in here directly, so they are not taken on trust.
  if (VariableName == nullptr || VendorGuid == nullptr || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  WriteRequest request{};
  request.Name = VariableName;
  request.Guid = VendorGuid;
  request.CallerAttributes = Attributes;
  request.Attributes = Attributes;
  request.DataSize = DataSize;
  request.Data = Data;

  // A store that CheckStore rebuilt moves every record: look again, at most once.
  for (UINT32 pass = 1;; ++pass) {
    status = LocateForWrite(&request);
    if (EFI_ERROR(status)) return status;
    if (request.Target == nullptr) return EFI_INVALID_PARAMETER;
    status = CheckStore(request.Target);
    if (EFI_ERROR(status)) return status;
    if (status == STORE_CHECK_HEALTHY) break;
    if (pass == LOOKUP_PASSES) return EFI_DEVICE_ERROR;
  }
  StoreDescriptor* target = request.Target;
  const bool clean = IsStoreClean(target);

  if (BoundedNameSize(VariableName, target->Size) == 0) return EFI_OUT_OF_RESOURCES;

  status =
      VerifyAuthenticatedWrite(VariableName, VendorGuid, &request.Attributes, &request.Data,
                               &request.DataSize, request.OldData, request.OldSize, &request.Auth);
  if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  if (request.DataSize > MAX_DATA_SIZE || (request.DataSize != 0 && request.Data == nullptr)) {
    return EFI_INVALID_PARAMETER;  // the payload can only shrink
  }

  request.EffectiveSize = request.CallerAttributes == 0 ? 0 : request.DataSize;
  const bool isDefaults = IsDefaultsVariable(VariableName, VendorGuid);

  const bool writes =
      HasAttribute(request.Attributes, EFI_VARIABLE_APPEND_WRITE) || request.EffectiveSize != 0;
  if (!writes || !HasAttribute(request.Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return DeleteVariable(&request, isDefaults);
  }
  return request.Current == nullptr ? CreateVariable(&request, isDefaults, clean, status)
                                    : UpdateVariable(&request, isDefaults, clean, status);
}

// Every variable of the current defaults image must still be in the new one: an image of the same
// size could otherwise drop a variable unnoticed. Name is a buffer of NameBufferSize bytes.
EFI_STATUS CheckNoneDropped(StoreDescriptor* CurrentImage, StoreDescriptor* NewImage, CHAR16* Name,
                            UINTN NameBufferSize) {
  Name[0] = 0;
  EFI_GUID guid{};
  for (;;) {
    UINTN nameSize = NameBufferSize;
    const EFI_STATUS status = NextInStore(&nameSize, Name, &guid, CurrentImage);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    // A name longer than the whole new image cannot be in it.
    if (status == EFI_BUFFER_TOO_SMALL) return EFI_ACCESS_DENIED;
    if (EFI_ERROR(status)) return status;
    UINTN size = 0;
    if (ReadFromStore(Name, &guid, nullptr, &size, nullptr, NewImage, nullptr) == EFI_NOT_FOUND) {
      return EFI_ACCESS_DENIED;
    }
  }
}

}  // namespace

EFI_STATUS EFIAPI SetVariableEntry(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, VOID* Data) {
  ArmBoardWatchdog();
  EFI_STATUS status = CheckSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (!EFI_ERROR(status)) {
    status = EFI_UNSUPPORTED;
    for (UINTN i = 0; SetVariableHooks[i] != nullptr && status == EFI_UNSUPPORTED; ++i) {
      status = SetVariableHooks[i](VariableName, VendorGuid, Attributes, DataSize, Data);
    }
    if (status == EFI_UNSUPPORTED) {
      status = WriteVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
    }
  }
  // "Nothing more to do" from a hook is a success to the caller.
  if (status == EFI_ALREADY_STARTED) status = EFI_SUCCESS;
  for (UINTN i = 0; SetVariablePostHooks[i] != nullptr; ++i) {
    if (SetVariablePostHooks[i](VariableName, VendorGuid, Attributes, DataSize, Data, status) !=
        EFI_UNSUPPORTED) {
      break;
    }
  }
  BoardWatchdogDelay();
  StopBoardWatchdog();
  return status;
}

EFI_STATUS EFIAPI WriteVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                UINTN DataSize, VOID* Data) {
  const EFI_STATUS status = WriteCore(VariableName, VendorGuid, Attributes, DataSize, Data);
  return status == EFI_ALREADY_STARTED ? EFI_SUCCESS : status;
}

EFI_STATUS CheckDefaultsImage(const CHAR16* VariableName, UINTN DataSize, const VOID* Data) {
  if (VariableName == nullptr || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  StoreDescriptor newImage{};
  newImage.Image = static_cast<UINT8*>(const_cast<VOID*>(Data));
  newImage.Size = DataSize;
  newImage.BodyOffset = 0;
  newImage.Flags = STORE_DEFAULTS;
  newImage.Operations = nullptr;
  RefreshStore(&newImage);
  StoreDescriptor currentImage{};
  if (OpenDefaultsStore(VariableName, gStoreList.NvStore, &currentImage) == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Only "PlatformLang" may change size, and the image must change by exactly that much.
  INT64 difference = static_cast<INT64>(DataSize) - static_cast<INT64>(currentImage.Size);

  // Names and values of the new image fit in its own size; the name buffer holds at least the
  // empty name that starts the enumeration.
  const UINTN bufferSize = DataSize < sizeof(CHAR16) ? sizeof(CHAR16) : DataSize;
  auto* name = static_cast<CHAR16*>(AcquireScratch(bufferSize));
  auto* newValue = static_cast<UINT8*>(AcquireScratch(bufferSize));
  auto* oldValue = static_cast<UINT8*>(AcquireScratch(bufferSize));
  EFI_STATUS result = EFI_SUCCESS;
  if (name == nullptr || newValue == nullptr || oldValue == nullptr) {
    result = EFI_OUT_OF_RESOURCES;
  } else {
    name[0] = 0;
    EFI_GUID guid{};
    for (;;) {
      UINTN nameSize = bufferSize;
      EFI_STATUS status = NextInStore(&nameSize, name, &guid, &newImage);
      if (status == EFI_NOT_FOUND) break;
      if (EFI_ERROR(status)) {
        // A name too long to hold cannot be checked: the image is refused, not the caller's size.
        result = status == EFI_BUFFER_TOO_SMALL ? EFI_ACCESS_DENIED : status;
        break;
      }
      UINT32 newAttributes = 0;
      UINTN newSize = bufferSize;
      status = ReadFromStore(name, &guid, &newAttributes, &newSize, newValue, &newImage, nullptr);
      if (EFI_ERROR(status)) {
        result = status == EFI_NOT_FOUND ? EFI_ACCESS_DENIED : status;
        break;
      }
      status = CheckSetVariable(name, &guid, newAttributes, newSize, newValue);
      const bool readOnly = status == EFI_WRITE_PROTECTED;
      if (EFI_ERROR(status) && !readOnly) {
        result = EFI_ACCESS_DENIED;
        break;
      }
      UINT32 oldAttributes = 0;
      UINTN oldSize = bufferSize;
      status =
          ReadFromStore(name, &guid, &oldAttributes, &oldSize, oldValue, &currentImage, nullptr);
      // An old value larger than the whole new image changed size; it cannot be compared.
      if (status == EFI_NOT_FOUND || status == EFI_BUFFER_TOO_SMALL) {
        result = EFI_ACCESS_DENIED;
        break;
      }
      if (EFI_ERROR(status)) {
        result = status;
        break;
      }
      if (newSize != oldSize) {
        const INT64 change = static_cast<INT64>(newSize) - static_cast<INT64>(oldSize);
        if (!SameString(name, PLATFORM_LANG_NAME) || !CompareGuid(guid, kEfiGlobalVariableGuid) ||
            difference != change) {
          result = EFI_ACCESS_DENIED;
          break;
        }
        difference = 0;
      }
      if (newAttributes != oldAttributes) {
        result = EFI_ACCESS_DENIED;
        break;
      }
      // A read-only value keeps its bytes over the old size; a shrunk one cannot have.
      if (readOnly && (newSize < oldSize || CompareMem(newValue, oldValue, oldSize) != 0)) {
        result = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  if (!EFI_ERROR(result)) result = CheckNoneDropped(&currentImage, &newImage, name, bufferSize);
  ReleaseScratch(oldValue);
  ReleaseScratch(newValue);
  ReleaseScratch(name);
  if (EFI_ERROR(result)) return result;
  return difference != 0 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}
