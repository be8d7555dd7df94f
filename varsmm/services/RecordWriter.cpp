// The record writers: complete first records, linked continuations and retirements, all placed at
// the free pointer of a store image and programmed through its StoreOps, plus the repair of the
// free pointer after a failed write and the test that tells whether a store may be written.
#include "common/Driver.h"

#include "varsmm/services/RecordWriter.h"

#include "common/Memory.h"

namespace {

constexpr UINT32 ATTR_NON_VOLATILE = 0x01;
constexpr UINT32 ATTR_RUNTIME = 0x04;
constexpr UINT32 ATTR_HW_ERROR = 0x08;
constexpr UINT32 ATTR_AUTHENTICATED = 0x30;  // count-based (0x10) or time-based (0x20)
constexpr UINT32 ATTR_APPEND = 0x40;

constexpr UINT8 ERASED = 0xFF;
constexpr UINTN HEADER_SIZE = sizeof(NvarRecord);
constexpr UINTN SIGNATURE_SIZE = 4;
constexpr UINTN SIZE_FIELD_OFFSET = 4;
constexpr UINTN NEXT_FIELD_OFFSET = 6;
constexpr UINTN NEXT_FIELD_SIZE = 3;
constexpr UINTN FLAGS_FIELD_OFFSET = 9;
constexpr UINTN CLEAN_HEADER_BYTES = 6;  // Signature and Size at the free pointer
// The free space rule keeps the next GUID slot free plus 10 bytes between it and the records.
constexpr UINTN RECORD_GAP = 10;
constexpr UINTN GUID_FORM_INDEX = 1;
constexpr UINTN MAX_GUID_INDEX = GUID_INDEX_LIMIT - 1;  // the largest a one-byte index holds

// Extension offsets.
constexpr UINTN EXT_TIMESTAMP_OFFSET = 1;
constexpr UINTN EXT_DIGEST_OFFSET = 9;
constexpr UINTN EXT_SIZE_BYTES = 2;
constexpr UINTN EXT_MIN_SIZE = 3;  // flags byte and E
constexpr UINTN TIMESTAMP_SIZE = 8;
constexpr UINTN DIGEST_SIZE = 32;

UINTN Address(const VOID* Pointer) {
  return reinterpret_cast<UINTN>(Pointer);
}

UINT8* Bytes(const NvarRecord* Record) {
  return reinterpret_cast<UINT8*>(const_cast<NvarRecord*>(Record));
}

UINT16 ReadU16(const UINT8* At) {
  return static_cast<UINT16>(At[0] | (At[1] << 8));
}

void WriteU16(UINT8* At, UINTN Value) {
  At[0] = static_cast<UINT8>(Value);
  At[1] = static_cast<UINT8>(Value >> 8);
}

void WriteU64(UINT8* At, UINT64 Value) {
  for (UINTN i = 0; i < TIMESTAMP_SIZE; ++i)
    At[i] = static_cast<UINT8>(Value >> (8 * i));
}

UINT64 ReadU64(const UINT8* At) {
  UINT64 value = 0;
  for (UINTN i = 0; i < TIMESTAMP_SIZE; ++i)
    value |= static_cast<UINT64>(At[i]) << (8 * i);
  return value;
}

// True when an authenticated update carries another timestamp than the variable's newest record:
// equal data must still be written then, or the older timestamp would stay stored and a replay
// of a payload signed between the two would be accepted.
bool TimestampAdvances(const NvarRecord* FirstRecord, const StoreDescriptor* Store,
                       bool Authenticated, const AuthInfo* Auth) {
  if (!Authenticated || Auth == nullptr) return false;
  AuthInfo stored;
  ReadAuthInfo(FirstRecord, Store, &stored);
  return stored.Timestamp != Auth->Timestamp;
}

bool IsErasedRange(const UINT8* At, UINTN Size) {
  UINTN i = 0;
  for (; Size - i >= sizeof(UINT64); i += sizeof(UINT64)) {
    if (LoadUnalignedWord(At + i) != ~static_cast<UINT64>(0)) return false;
  }
  for (; i < Size; ++i) {
    if (At[i] != ERASED) return false;
  }
  return true;
}

// True when the descriptor's fields describe its own image: the image does not wrap the address
// space, the GuidStore top is where it belongs and the free pointer lies inside the image. Every
// later computation relies on these.
bool StoreConsistent(const StoreDescriptor* Store) {
  if (Store == nullptr || Store->Image == nullptr) return false;
  const UINTN image = Address(Store->Image);
  if (Store->Size < NVAR_GUID_SIZE || Store->Size > ~static_cast<UINTN>(0) - image) return false;
  if (Address(Store->GuidStoreTop) != image + Store->Size - NVAR_GUID_SIZE) return false;
  const UINTN freePointer = Address(Store->FreePointer);
  return freePointer >= image && freePointer <= image + Store->Size;
}

// Bytes from the free pointer to the image end. The store must be consistent.
UINTN BytesAboveFree(const StoreDescriptor* Store) {
  return Address(Store->Image) + Store->Size - Address(Store->FreePointer);
}

// The bytes the GuidStore and the gap above the records take: the rule's 16 x GUID count + 26.
UINTN ReservedTop(UINT16 GuidCount) {
  return NVAR_GUID_SIZE * GuidCount + NVAR_GUID_SIZE + RECORD_GAP;
}

UINTN ReservedTop(const StoreDescriptor* Store) {
  return ReservedTop(Store->GuidCount);
}

// The free space rule: a record of RecordSize bytes (and NewGuid more for its GUID) fits when it
// ends at or below image + size - 16 x GUID count - 26. Available is the bytes from the free
// pointer to the image end.
bool FitsBelowGuidStore(UINTN Available, UINT16 GuidCount, UINTN RecordSize, UINTN NewGuid) {
  const UINTN reserved = ReservedTop(GuidCount);
  if (reserved > Available) return false;
  const UINTN room = Available - reserved;
  return NewGuid <= room && RecordSize <= room - NewGuid;
}

bool RecordFits(const StoreDescriptor* Store, UINTN RecordSize, UINTN NewGuid) {
  return FitsBelowGuidStore(BytesAboveFree(Store), Store->GuidCount, RecordSize, NewGuid);
}

// The address of GuidStore number Index. Index must be below the (bounded) GUID count.
UINT8* GuidSlot(const StoreDescriptor* Store, UINTN Index) {
  return Store->GuidStoreTop - NVAR_GUID_SIZE * Index;
}

// a + b into *Sum unless it passes the largest record Size; false then.
bool AddSize(UINTN* Sum, UINTN Amount) {
  if (Amount > NVAR_MAX_SIZE || *Sum > NVAR_MAX_SIZE - Amount) return false;
  *Sum += Amount;
  return true;
}

// The record at the free pointer, with the free pointer moved past it, for the chain walks that
// decide whether that record counts.
StoreDescriptor StoreIncluding(const StoreDescriptor* Store, UINTN RecordSize) {
  StoreDescriptor view = *Store;
  if (RecordSize <= BytesAboveFree(Store)) view.FreePointer = Store->FreePointer + RecordSize;
  return view;
}

// The extension size of Record when it has one that is at least Needed bytes and fits inside the
// record after its header, else 0. Record must pass ValidateRecord (its Size bytes are readable).
UINTN ExtensionOfAtLeast(const NvarRecord* Record, UINTN Needed) {
  if ((Record->Flags & NVAR_EXTENSION) == 0) return 0;
  const UINTN size = Record->Size;
  const UINTN extension = ReadU16(Bytes(Record) + size - EXT_SIZE_BYTES);
  if (extension < Needed || extension > size - HEADER_SIZE) return 0;
  return extension;
}

// Places a header with an erased Signature and Next at At.
void PlaceHeader(UINT8* At, UINTN Size, UINT8 Flags) {
  SetMem(At, HEADER_SIZE, ERASED);
  WriteU16(At + SIZE_FIELD_OFFSET, Size);
  At[FLAGS_FIELD_OFFSET] = Flags;
}

// Programs the record built at Record (Size bytes, the image as its own source) and then gives it
// its signature. Returns true when both reached the flash.
bool ProgramAndSign(StoreOps* Ops, UINT8* Record, UINTN Size) {
  if (!Ops->ProgramRange(Ops, Record, Size, Record)) return false;
  const UINT8 signature[SIGNATURE_SIZE] = {'N', 'V', 'A', 'R'};
  return Ops->ProgramRange(Ops, Record, SIGNATURE_SIZE, signature) != FALSE;
}

}  // namespace

bool LayOutFullRecord(const CHAR16* VariableName, UINT32 Attributes, UINTN DataSize,
                      UINTN PrefixSize, bool TemplateInline, UINTN GuidIndex, UINT16 GuidCount,
                      FullRecordLayout* Layout) {
  // The name is kept in 8-bit characters when every character fits one.
  UINTN nameLength = 0;
  CHAR16 allUnits = 0;
  for (CHAR16 unit = VariableName[0]; unit != 0; unit = VariableName[++nameLength]) {
    if (nameLength == NVAR_MAX_SIZE) return false;
    allUnits |= unit;
  }
  const bool narrow = allUnits < 0x100;
  const bool guidStored = GuidIndex < GuidCount;
  const UINTN guidIndex = guidStored ? GuidIndex : GuidCount;
  // A GUID that a one-byte index cannot reach is kept inline, found or not.
  const bool guidInline = TemplateInline || guidIndex > MAX_GUID_INDEX;
  const bool authenticated = (Attributes & ATTR_AUTHENTICATED) != 0;
  const UINTN extension = authenticated ? NVAR_AUTH_EXTENSION_FIRST : 0;

  UINTN size = HEADER_SIZE;
  if (!AddSize(&size, PrefixSize) ||
      !AddSize(&size, guidInline ? NVAR_GUID_SIZE : GUID_FORM_INDEX) ||
      !AddSize(&size, narrow ? nameLength + 1 : 2 * (nameLength + 1)) ||
      !AddSize(&size, DataSize) || !AddSize(&size, extension)) {
    return false;
  }
  UINT8 flags = NVAR_VALID;
  if ((Attributes & ATTR_RUNTIME) != 0) flags |= NVAR_RUNTIME;
  if ((Attributes & ATTR_HW_ERROR) != 0) flags |= NVAR_HW_ERROR;
  if (authenticated) flags |= NVAR_EXTENSION | NVAR_AUTHENTICATED;
  if (guidInline) flags |= NVAR_GUID_INLINE;
  if (narrow) flags |= NVAR_ASCII_NAME;
  Layout->Size = size;
  Layout->Flags = flags;
  Layout->Extension = extension;
  Layout->NameLength = nameLength;
  Layout->Narrow = narrow;
  Layout->GuidIndex = guidIndex;
  Layout->GuidStored = guidStored;
  Layout->GuidInline = guidInline;
  Layout->NewGuidEntry = !guidStored && !guidInline;
  return true;
}

bool FullRecordFits(UINTN Available, UINT16 GuidCount, const FullRecordLayout& Layout) {
  // A GUID not yet stored costs its slot even when this record carries it inline.
  return FitsBelowGuidStore(Available, GuidCount, Layout.Size,
                            Layout.GuidStored ? 0 : NVAR_GUID_SIZE);
}

EFI_STATUS WriteFullRecord(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                           UINT32 Attributes, UINTN DataSize, const VOID* Data,
                           StoreDescriptor* Store, const NvarRecord* TemplateRecord,
                           const AuthInfo* Auth, const VOID* PrefixData, UINTN PrefixSize) {
  if (Store == nullptr) return EFI_INVALID_PARAMETER;
  StoreOps* ops = Store->Operations;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  if (VariableName == nullptr || VendorGuid == nullptr || (Data == nullptr && DataSize != 0) ||
      (PrefixData == nullptr && PrefixSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // A store whose bookkeeping points outside its image, or whose GuidStore already reaches the
  // free pointer, has no room for anything.
  if (!StoreConsistent(Store) || ReservedTop(Store) > BytesAboveFree(Store)) {
    return EFI_OUT_OF_RESOURCES;
  }

  // GuidStore numbers 0 .. GUID count - 1; the check above keeps them all above the free pointer.
  UINTN guidIndex = Store->GuidCount;
  for (UINTN i = 0; i < Store->GuidCount; ++i) {
    if (CompareMem(GuidSlot(Store, i), VendorGuid, NVAR_GUID_SIZE) == 0) {
      guidIndex = i;
      break;
    }
  }
  const bool templateInline =
      TemplateRecord != nullptr && (TemplateRecord->Flags & NVAR_GUID_INLINE) != 0;
  FullRecordLayout layout = {};
  if (!LayOutFullRecord(VariableName, Attributes, DataSize, PrefixSize, templateInline, guidIndex,
                        Store->GuidCount, &layout) ||
      !FullRecordFits(BytesAboveFree(Store), Store->GuidCount, layout)) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINTN size = layout.Size;
  const UINTN extension = layout.Extension;
  // Bytes that are not erased (left by an interrupted write) are never programmed over: the
  // store has no free space until it is rewritten.
  UINT8* record = Store->FreePointer;
  UINT8* newSlot = GuidSlot(Store, Store->GuidCount);
  if (!IsErasedRange(record, size) ||
      (layout.NewGuidEntry && !IsErasedRange(newSlot, NVAR_GUID_SIZE))) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT8* reached = record;
  bool written = false;
  if (ops->BeginWrite(ops, Store->Image, Store->Size)) {
    PlaceHeader(record, size, layout.Flags);
    bool guidPlaced = true;
    if (layout.NewGuidEntry) {
      if (ops->ProgramRange(ops, newSlot, NVAR_GUID_SIZE, VendorGuid)) {
        ++Store->GuidCount;
      } else {
        SetMem(record, HEADER_SIZE, ERASED);
        guidPlaced = false;
      }
    }
    if (guidPlaced) {
      UINT8* at = record + HEADER_SIZE;
      if (layout.GuidInline) {
        CopyMem(at, VendorGuid, NVAR_GUID_SIZE);
        at += NVAR_GUID_SIZE;
      } else {
        *at++ = static_cast<UINT8>(layout.GuidIndex);
      }
      for (UINTN i = 0; i <= layout.NameLength; ++i) {
        const CHAR16 c = VariableName[i];
        if (layout.Narrow) {
          *at++ = static_cast<UINT8>(c);
        } else {
          WriteU16(at, c);
          at += 2;
        }
      }
      CopyMem(at, PrefixData, PrefixSize);
      at += PrefixSize;
      CopyMem(at, Data, DataSize);
      at += DataSize;
      if (extension != 0) {
        at[0] = static_cast<UINT8>(Attributes & ATTR_AUTHENTICATED);
        WriteU64(at + EXT_TIMESTAMP_OFFSET, Auth != nullptr ? Auth->Timestamp : 0);
        if (Auth != nullptr) {
          CopyMem(at + EXT_DIGEST_OFFSET, Auth->KeyDigest, DIGEST_SIZE);
        } else {
          ZeroMem(at + EXT_DIGEST_OFFSET, DIGEST_SIZE);
        }
        WriteU16(at + extension - EXT_SIZE_BYTES, extension);
        at += extension;
      }
      reached = at;
      written = ProgramAndSign(ops, record, size);
    }
  }
  (void)ops->EndWrite(ops, Store->Image, Store->Size);

  if (!written) {
    RepairWritePosition(Store, reached, size, reinterpret_cast<const NvarRecord*>(record));
    return EFI_DEVICE_ERROR;
  }
  Store->FreePointer = record + size;
  Store->LastRecordSize = static_cast<UINT16>(size);
  return EFI_SUCCESS;
}

bool UpdateKeepsForm(const NvarRecord* FirstRecord, UINT32 Attributes,
                     const StoreDescriptor* Store) {
  const UINT8 firstFlags = FirstRecord->Flags;
  const bool authenticated = (Attributes & ATTR_AUTHENTICATED) != 0;
  return ((firstFlags & NVAR_RUNTIME) != 0) == ((Attributes & ATTR_RUNTIME) != 0) &&
         ((Store->Flags & STORE_NON_VOLATILE) != 0) == ((Attributes & ATTR_NON_VOLATILE) != 0) &&
         ((firstFlags & NVAR_HW_ERROR) != 0) == ((Attributes & ATTR_HW_ERROR) != 0) &&
         ((firstFlags & NVAR_AUTHENTICATED) != 0) == authenticated;
}

EFI_STATUS WriteUpdateRecord(const NvarRecord* FirstRecord, UINTN NameSize, UINT32 Attributes,
                             UINTN DataSize, const VOID* Data, const NvarRecord* NewestRecord,
                             const AuthInfo* Auth, StoreDescriptor* Store, StoreOps* Ops) {
  if (Store == nullptr || FirstRecord == nullptr || NewestRecord == nullptr ||
      (Data == nullptr && DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Ops == nullptr) return EFI_UNSUPPORTED;
  // The variable must be a first record of this store before its flags say anything.
  if (!ValidateRecord(FirstRecord, Store) || (FirstRecord->Flags & NVAR_DATA_ONLY) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!UpdateKeepsForm(FirstRecord, Attributes, Store)) return EFI_INVALID_PARAMETER;
  const bool authenticated = (Attributes & ATTR_AUTHENTICATED) != 0;

  UINTN currentSize = 0;
  const UINT8* current = RecordData(NewestRecord, NameSize, Store, &currentSize);
  if (current == nullptr) return EFI_ABORTED;
  const bool append = (Attributes & ATTR_APPEND) != 0;
  if (!append && DataSize == currentSize && CompareMem(current, Data, DataSize) == 0 &&
      !TimestampAdvances(FirstRecord, Store, authenticated, Auth)) {
    return EFI_SUCCESS;
  }

  UINT8 flags = NVAR_VALID | NVAR_DATA_ONLY;
  UINTN extension = 0;
  if (authenticated) {
    flags |= NVAR_EXTENSION | NVAR_AUTHENTICATED;
    extension = NVAR_AUTH_EXTENSION_NEXT;
  }
  UINTN size = HEADER_SIZE;
  if ((append && !AddSize(&size, currentSize)) || !AddSize(&size, DataSize) ||
      !AddSize(&size, extension)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A continuation of fewer than 11 bytes would not be a valid record, and its implausible Size
  // would end every walk of the store there. Appending nothing to empty data changes nothing;
  // empty data after non-empty data can only be written as a complete record, by a reclaim.
  if (size < NVAR_MIN_SIZE) return append ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  if (!StoreConsistent(Store) || !RecordFits(Store, size, 0)) return EFI_OUT_OF_RESOURCES;

  // The link goes into the erased Next of the chain's newest record, as a 24-bit distance. A
  // newest record whose Next is already programmed (an interrupted earlier link), or one too far
  // away, cannot be linked: the variable can only be rewritten whole, by a reclaim.
  if (LastInChain(FirstRecord, Store) != NewestRecord) return EFI_INVALID_PARAMETER;
  UINT8* record = Store->FreePointer;
  if (RecordNext(NewestRecord) != NVAR_NO_NEXT || Address(record) <= Address(NewestRecord) ||
      Address(record) - Address(NewestRecord) >= NVAR_NO_NEXT || !IsErasedRange(record, size)) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINTN distance = Address(record) - Address(NewestRecord);

  UINT8* reached = record;
  bool written = false;
  bool linkFailed = false;
  if (Ops->BeginWrite(Ops, Store->Image, Store->Size)) {
    PlaceHeader(record, size, flags);
    UINT8* at = record + HEADER_SIZE;
    if (append) {
      CopyMem(at, current, currentSize);
      at += currentSize;
    }
    CopyMem(at, Data, DataSize);
    at += DataSize;
    if (extension != 0) {
      at[0] = 0;
      WriteU64(at + EXT_TIMESTAMP_OFFSET, Auth != nullptr ? Auth->Timestamp : 0);
      WriteU16(at + extension - EXT_SIZE_BYTES, extension);
      at += extension;
    }
    reached = at;
    if (ProgramAndSign(Ops, record, size)) {
      // Only a complete record is linked, so until here readers see the previous value.
      UINT8* next = Bytes(NewestRecord) + NEXT_FIELD_OFFSET;
      const UINT8 link[NEXT_FIELD_SIZE] = {static_cast<UINT8>(distance),
                                           static_cast<UINT8>(distance >> 8),
                                           static_cast<UINT8>(distance >> 16)};
      written = Ops->ProgramRange(Ops, next, NEXT_FIELD_SIZE, link) != FALSE;
      linkFailed = !written;
    }
  }
  (void)Ops->EndWrite(Ops, Store->Image, Store->Size);

  if (!written) {
    RepairWritePosition(Store, reached, size, linkFailed ? NewestRecord : FirstRecord);
    return EFI_DEVICE_ERROR;
  }
  Store->FreePointer = record + size;
  Store->LastRecordSize = static_cast<UINT16>(size);
  return EFI_SUCCESS;
}

EFI_STATUS MarkDeleted(const NvarRecord* FirstRecord, StoreDescriptor* Store) {
  if (Store == nullptr || FirstRecord == nullptr) return EFI_INVALID_PARAMETER;
  StoreOps* ops = Store->Operations;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  if (!ValidateRecord(FirstRecord, Store)) return EFI_INVALID_PARAMETER;
  UINT8* flagsField = Bytes(FirstRecord) + FLAGS_FIELD_OFFSET;
  if (!ops->BeginWrite(ops, flagsField, 1)) return EFI_DEVICE_ERROR;
  const UINT8 retired = static_cast<UINT8>(*flagsField & ~NVAR_VALID);
  const BOOLEAN programmed = ops->ProgramRange(ops, flagsField, 1, &retired);
  (void)ops->EndWrite(ops, flagsField, 1);
  return programmed ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

VOID ReadAuthInfo(const NvarRecord* FirstRecord, const StoreDescriptor* Store, AuthInfo* Info) {
  if (Info == nullptr) return;
  *Info = AuthInfo{};
  if (Store == nullptr) return;
  if ((Store->Flags & STORE_NON_VOLATILE) != 0) Info->Attributes = ATTR_NON_VOLATILE;
  if (!ValidateRecord(FirstRecord, Store)) return;
  // Only a record with an extension has authentication data to read, and each field is read
  // only when the extension that should hold it is large enough.
  const UINTN firstExtension = ExtensionOfAtLeast(FirstRecord, EXT_MIN_SIZE);
  if (firstExtension == 0) return;
  const UINT8* extension = Bytes(FirstRecord) + FirstRecord->Size - firstExtension;
  Info->Attributes |= static_cast<UINT8>(extension[0] & ATTR_AUTHENTICATED);
  if (firstExtension >= EXT_DIGEST_OFFSET + DIGEST_SIZE + EXT_SIZE_BYTES) {
    CopyMem(Info->KeyDigest, extension + EXT_DIGEST_OFFSET, DIGEST_SIZE);
  }
  const NvarRecord* newest = LastInChain(FirstRecord, Store);
  const UINTN newestExtension =
      ExtensionOfAtLeast(newest, EXT_TIMESTAMP_OFFSET + TIMESTAMP_SIZE + EXT_SIZE_BYTES);
  if (newestExtension != 0) {
    Info->Timestamp =
        ReadU64(Bytes(newest) + newest->Size - newestExtension + EXT_TIMESTAMP_OFFSET);
  }
}

VOID RepairWritePosition(StoreDescriptor* Store, const UINT8* ReachedPosition, UINTN RecordSize,
                         const NvarRecord* Anchor) {
  if (!StoreConsistent(Store) || ReachedPosition == Store->FreePointer) return;
  UINT8* freePointer = Store->FreePointer;
  const UINTN above = BytesAboveFree(Store);
  if (above >= CLEAN_HEADER_BYTES && RecordSize <= above &&
      ReadU16(freePointer + SIZE_FIELD_OFFSET) == RecordSize) {
    // The header reached the image. A record without its signature is stepped over; a complete
    // one counts when its chain reaches it, judged with the free pointer past it.
    const auto* record = reinterpret_cast<const NvarRecord*>(freePointer);
    const StoreDescriptor view = StoreIncluding(Store, RecordSize);
    if (record->Signature != NVAR_SIGNATURE || LastInChain(Anchor, &view) == record) {
      Store->FreePointer = freePointer + RecordSize;
      Store->LastRecordSize = 0;
    } else {
      Store->LastRecordSize = static_cast<UINT16>(RecordSize);
    }
    return;
  }
  // Otherwise find the first byte that is no longer erased between the free pointer and how far
  // the building got; none means nothing reached the store.
  if (Address(ReachedPosition) < Address(freePointer)) return;
  UINTN span = Address(ReachedPosition) - Address(freePointer);
  if (span > above) span = above;
  for (UINTN i = 0; i < span; ++i) {
    if (freePointer[i] != ERASED) {
      Store->FreePointer = freePointer + i;
      Store->LastRecordSize = static_cast<UINT16>(RecordSize);
      return;
    }
  }
}

bool IsStoreClean(const StoreDescriptor* Store) {
  if (!StoreConsistent(Store)) return false;
  const UINT8* freePointer = Store->FreePointer;
  const UINTN below = Address(freePointer) - Address(Store->Image);
  if (Store->LastRecordSize != 0) {
    if (Store->LastRecordSize > below) return false;
    const auto* last = reinterpret_cast<const NvarRecord*>(freePointer - Store->LastRecordSize);
    if (!ValidateRecord(last, Store)) return false;
  }
  if (BytesAboveFree(Store) < CLEAN_HEADER_BYTES ||
      !IsErasedRange(freePointer, CLEAN_HEADER_BYTES)) {
    return false;
  }
  // The whole next GUID slot must be erased, and it must lie above the free pointer.
  const UINTN guidBytes = NVAR_GUID_SIZE * Store->GuidCount;
  const UINTN topOffset = Address(Store->GuidStoreTop) - Address(Store->Image);
  if (guidBytes > topOffset || topOffset - guidBytes < below) return false;
  return IsErasedRange(GuidSlot(Store, Store->GuidCount), NVAR_GUID_SIZE);
}
