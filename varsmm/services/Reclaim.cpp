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
  // The first-record field may already lie past retired and damaged records (the first current
  // variable); those still name GuidStore entries, so their GUID indexes are counted too.
  UINTN largestIndex = 0;
  const auto countIndex = [&largestIndex](const NvarRecord* Record) {
    if ((Record->Flags & (NVAR_DATA_ONLY | NVAR_GUID_INLINE)) == 0) {
      const UINT8 index = reinterpret_cast<const UINT8*>(Record)[NVAR_BODY_OFFSET];
      if (index > largestIndex) largestIndex = index;
    }
  };
  const UINT64 body = Store->BodyOffset <= Store->Size ? Store->BodyOffset : Store->Size;
  const auto* start = reinterpret_cast<const NvarRecord*>(Store->Image + body);
  if (!ValidateRecord(start, Store)) start = NextValidRecord(start, Store);
  for (const NvarRecord* record = start; record != nullptr && record < first;
       record = NextValidRecord(record, Store)) {
    countIndex(record);
  }
  const NvarRecord* last = first;
  for (const NvarRecord* record = first; record != nullptr;
       record = NextValidRecord(record, Store)) {
    last = record;
    countIndex(record);
  }
  Store->FreePointer = const_cast<UINT8*>(reinterpret_cast<const UINT8*>(last)) + last->Size;
  Store->LastRecordSize = last->Size;
  // The GuidStore entries up to the largest one a record names. An entry programmed for a record
  // that never followed lies past them: the next free slot is then not erased, the store is not
  // clean, and the next write goes through the reclaim, which rebuilds the GuidStore.
  Store->GuidCount = static_cast<UINT16>(largestIndex + 1);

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

// The index of one copy, built in a scratch slot: for each name and GUID met, the first source
// record that carries it (the copy a search of the source finds) and the first destination record
// (the copy a search of the destination finds). With it the copy walks the source once instead of
// searching both stores again for every variable.
struct CopyIndexEntry {
  UINT32 Source;       // offset in the source image plus one; 0 for none yet
  UINT32 Destination;  // offset in the destination image plus one; 0 for none
  UINT64 Hash;         // StoredKeyHash of the name and GUID; meaningful when either is set
};

struct CopyIndex {
  CopyIndexEntry* Entries;
  UINTN Mask;  // entries - 1, a power of two
  const StoreDescriptor* Source;
  const StoreDescriptor* Destination;
};

// Open entries per key at most: the index stays at least half empty, so probes stay short.
constexpr UINTN COPY_INDEX_SPREAD = 2;
constexpr UINTN COPY_INDEX_MIN_ENTRIES = 16;
constexpr UINT32 COPY_INDEX_NONE = 0;
// Offsets plus one must fit the entries.
constexpr UINTN MAX_INDEXED = 0xFFFFFFFEu;

const NvarRecord* IndexedRecord(const StoreDescriptor* Store, UINT32 Offset) {
  return reinterpret_cast<const NvarRecord*>(Store->Image + (Offset - 1));
}

UINT32 IndexOffset(const StoreDescriptor* Store, const NvarRecord* Record) {
  return static_cast<UINT32>(AddressOf(Record) - AddressOf(Store->Image) + 1);
}

// The entry of Key: the one already holding it, or the empty entry where it belongs (Hash set).
CopyIndexEntry* FindCopyEntry(const CopyIndex& Index, const StoredKey& Key, UINT64 Hash) {
  for (UINTN at = static_cast<UINTN>(Hash) & Index.Mask;; at = (at + 1) & Index.Mask) {
    CopyIndexEntry* entry = &Index.Entries[at];
    if (entry->Source == COPY_INDEX_NONE && entry->Destination == COPY_INDEX_NONE) {
      entry->Hash = Hash;
      return entry;
    }
    if (entry->Hash != Hash) continue;
    const bool inSource = entry->Source != COPY_INDEX_NONE;
    const StoreDescriptor* store = inSource ? Index.Source : Index.Destination;
    StoredKey held = {};
    if (ReadStoredKey(IndexedRecord(store, inSource ? entry->Source : entry->Destination), store,
                      &held) &&
        SameStoredKey(held, Key)) {
      return entry;
    }
  }
}

// A variable the copy can name: its name ends inside the record, is not empty, and its GUID
// resolves. Enumeration skips every other record, and no search finds one.
bool NamedVariable(const NvarRecord* Record, const StoreDescriptor* Store, StoredKey* Key) {
  return ReadStoredKey(Record, Store, Key) && Key->Units != 0;
}

bool ImagesOverlap(const StoreDescriptor* A, const StoreDescriptor* B) {
  const UINTN a = AddressOf(A->Image);
  const UINTN b = AddressOf(B->Image);
  return a < b ? b - a < A->Size : a - b < B->Size;
}

// A one-pass copy that writes: the destination store receives one complete record per variable
// carried, through the record writer.
struct WrittenCopy {
  StoreDescriptor* Destination;  // owned by the caller, non-null
  bool AppendsVisible;           // a record written at the free pointer is found by later searches

  const StoreDescriptor* Image() const { return Destination; }

  // Adds the variables the destination holds to *Keys. False when one of them takes its GUID
  // from an entry at or above the GUID count: the copy grows the GuidStore there.
  bool CountHeld(UINTN* Keys) const {
    bool guidsSettled = true;
    VariableWalk held = StartVariableWalk(Destination);
    for (const NvarRecord* record = NextInWalk(&held); record != nullptr;
         record = NextInWalk(&held)) {
      StoredKey key = {};
      if (!NamedVariable(record, Destination, &key)) continue;
      ++*Keys;
      if ((record->Flags & NVAR_GUID_INLINE) == 0 &&
          reinterpret_cast<const UINT8*>(record)[NVAR_BODY_OFFSET] >= Destination->GuidCount) {
        guidsSettled = false;
      }
    }
    return guidsSettled;
  }

  // Enters the first destination record of each variable into Index.
  void IndexHeld(const CopyIndex& Index) {
    VariableWalk indexed = StartVariableWalk(Destination);
    for (const NvarRecord* record = NextInWalk(&indexed); record != nullptr;
         record = NextInWalk(&indexed)) {
      StoredKey key = {};
      if (!NamedVariable(record, Destination, &key)) continue;
      CopyIndexEntry* entry = FindCopyEntry(Index, key, StoredKeyHash(key));
      if (entry->Destination == COPY_INDEX_NONE)
        entry->Destination = IndexOffset(Destination, record);
    }
    // A record written at the free pointer is found by a later search only when the walk of the
    // destination reaches the free pointer; otherwise the search never sees what the copy adds.
    AppendsVisible = RecordWalkEnd(Destination) == Destination->FreePointer;
  }

  // True when the destination record Entry names holds data.
  bool HoldsWithData(const CopyIndexEntry& Entry) const {
    const NvarRecord* held = IndexedRecord(Destination, Entry.Destination);
    StoredKey heldKey = {};
    UINTN heldSize = 0;
    return ReadStoredKey(held, Destination, &heldKey) &&
           RecordData(held, StoredKeyNameLength(heldKey), Destination, &heldSize) != nullptr &&
           heldSize != 0;
  }

  // Writes Data (Size bytes, the current value of the variable whose first source record is
  // First) as one complete record; the writer's answer.
  EFI_STATUS Carry(CopyIndexEntry* Entry, const CHAR16* Name, const EFI_GUID* Guid,
                   const StoreDescriptor* Source, const NvarRecord* First, const UINT8* Data,
                   UINTN Size) {
    UINT32 attributes = 0;
    (void)RecordAttributes(First, Source, &attributes);
    AuthInfo auth = {};
    ReadAuthInfo(First, Source, &auth);
    const bool authenticated = (First->Flags & NVAR_AUTHENTICATED) != 0;
    const EFI_STATUS status = WriteFullRecord(Name, Guid, attributes, Size, Data, Destination,
                                              First, authenticated ? &auth : nullptr, nullptr, 0);
    if (EFI_ERROR(status)) return status;
    if (Entry->Destination == COPY_INDEX_NONE && AppendsVisible) {
      Entry->Destination =
          IndexOffset(Destination, reinterpret_cast<const NvarRecord*>(
                                       Destination->FreePointer - Destination->LastRecordSize));
    }
    return EFI_SUCCESS;
  }
};

// Bytes between the last record and the GuidStore slot a new GUID would take, for an image whose
// free pointer lies Above bytes below its end and whose GuidStore holds GuidCount GUIDs.
UINT64 RoomAbove(UINT64 Above, UINT16 GuidCount) {
  const UINT64 guidBytes = NVAR_GUID_SIZE * (static_cast<UINT64>(GuidCount) + 1);
  return Above > guidBytes ? Above - guidBytes : 0;
}

// The GuidStore a measured image would hold: its GUIDs by number and a hash table over them.
constexpr UINTN MEASURED_GUID_BUCKETS = 2 * GUID_INDEX_LIMIT;
struct MeasuredGuids {
  EFI_GUID Guids[GUID_INDEX_LIMIT];
  UINT16 Buckets[MEASURED_GUID_BUCKETS];  // GuidStore number plus one; 0 for an empty bucket
};

UINTN GuidBucket(const EFI_GUID* Guid) {
  const auto* bytes = reinterpret_cast<const UINT8*>(Guid);
  UINT64 folded = LoadUnalignedWord(bytes) ^ LoadUnalignedWord(bytes + sizeof(UINT64));
  folded ^= folded >> 32;
  folded ^= folded >> 16;
  return static_cast<UINTN>(folded ^ (folded >> 9)) & (MEASURED_GUID_BUCKETS - 1);
}

// Marks of a measured copy in CopyIndexEntry::Destination: the variable was carried, with empty
// data or with data. Every entry so marked has its Source set, so no lookup reads them as offsets.
constexpr UINT32 MEASURED_EMPTY = 1;
constexpr UINT32 MEASURED_WITH_DATA = 2;

// A one-pass copy that writes nothing: it adds up the records a copy into an empty memory store
// would write (the image BuildCompactImage makes), laid out by the record writer's own rules, and
// follows the GuidStore that image would grow.
struct MeasuredCopy {
  StoreDescriptor Shape;  // the image's slot and size; its content is never read or written
  UINTN FreeOffset;       // where the image's free pointer would stand, from its start
  UINT16 GuidCount;       // GUIDs its GuidStore would hold
  UINT16 LastGuid;        // the entry found last (most records share a few GUIDs); valid below
                          // GuidCount
  MeasuredGuids* Guids;   // in a scratch slot owned by the caller, buckets cleared

  const StoreDescriptor* Image() const { return &Shape; }
  bool CountHeld(UINTN*) const { return true; }  // an empty image holds nothing
  void IndexHeld(const CopyIndex&) {}
  bool HoldsWithData(const CopyIndexEntry& Entry) const {
    return Entry.Destination == MEASURED_WITH_DATA;
  }

  // The number of the GuidStore entry holding Guid, or GuidCount for none.
  UINTN FindGuid(const EFI_GUID* Guid, UINTN* Bucket) {
    if (LastGuid < GuidCount && CompareGuid(Guids->Guids[LastGuid], *Guid)) return LastGuid;
    for (UINTN at = GuidBucket(Guid);; at = (at + 1) & (MEASURED_GUID_BUCKETS - 1)) {
      const UINT16 number = Guids->Buckets[at];
      if (number == 0) {
        *Bucket = at;
        return GuidCount;
      }
      if (CompareGuid(Guids->Guids[number - 1], *Guid)) {
        LastGuid = static_cast<UINT16>(number - 1);
        return LastGuid;
      }
    }
  }

  EFI_STATUS Carry(CopyIndexEntry* Entry, const CHAR16* Name, const EFI_GUID* Guid,
                   const StoreDescriptor* Source, const NvarRecord* First, const UINT8*,
                   UINTN Size) {
    UINT32 attributes = 0;
    (void)RecordAttributes(First, Source, &attributes);
    UINTN bucket = 0;
    const UINTN guidIndex = FindGuid(Guid, &bucket);
    FullRecordLayout layout = {};
    if (!LayOutFullRecord(Name, attributes, Size, 0, (First->Flags & NVAR_GUID_INLINE) != 0,
                          guidIndex, GuidCount, &layout) ||
        !FullRecordFits(Shape.Size - FreeOffset, GuidCount, layout)) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (layout.NewGuidEntry) {
      // The layout gives an entry only to a number a one-byte index reaches.
      if (GuidCount >= GUID_INDEX_LIMIT) return EFI_ABORTED;
      CopyGuid(&Guids->Guids[GuidCount], Guid);
      ++GuidCount;
      Guids->Buckets[bucket] = GuidCount;
    }
    FreeOffset += layout.Size;
    if (Entry->Destination == COPY_INDEX_NONE) {
      Entry->Destination = Size != 0 ? MEASURED_WITH_DATA : MEASURED_EMPTY;
    }
    return EFI_SUCCESS;
  }
};

// The copy loop of CopyVariables in one pass over the source, with the index in Memory (Bytes
// long). It carries what the variable-by-variable loop (enumerate the source, CopyVariable each
// name) copies, in the same order, with the same values, answers and enumeration hint, and puts
// the answer in *Status. False, before anything is changed, when the stores are of a shape it does
// not take: the caller then copies variable by variable.
template <typename Target>
bool CarryInOnePass(StoreDescriptor* Source, Target* Destination, VARIABLE_FILTER Filter,
                    const VOID* FilterContext, CHAR16* Name, VOID* Memory, UINTN Bytes,
                    EFI_STATUS* Status) {
  const StoreDescriptor* image = Destination->Image();
  if (Source->Image == nullptr || image->Image == nullptr || Source->Size > MAX_INDEXED ||
      image->Size > MAX_INDEXED || ImagesOverlap(Source, image)) {
    return false;
  }
  // The destination's GuidStore grows during the copy: each record it already holds must take its
  // GUID from an entry below the GUID count, which the copy never writes.
  UINTN keys = 0;
  const bool guidsSettled = Destination->CountHeld(&keys);
  VariableWalk walk = StartVariableWalk(Source);
  for (const NvarRecord* record = NextInWalk(&walk); record != nullptr;
       record = NextInWalk(&walk)) {
    ++keys;
  }
  if (!guidsSettled) return false;
  const UINTN capacity = Bytes / sizeof(CopyIndexEntry);
  UINTN entries = COPY_INDEX_MIN_ENTRIES;
  while (entries < COPY_INDEX_SPREAD * keys) {
    if (entries > capacity / 2) return false;
    entries *= 2;
  }
  if (entries > capacity) return false;
  CopyIndex index = {};
  index.Entries = static_cast<CopyIndexEntry*>(Memory);
  index.Mask = entries - 1;
  index.Source = Source;
  index.Destination = image;
  ZeroMem(Memory, entries * sizeof(CopyIndexEntry));
  Destination->IndexHeld(index);

  EFI_STATUS status = EFI_SUCCESS;
  // Where enumeration would leave the source's hint: cleared after the last variable, kept when
  // only variables it cannot name follow the last one named.
  bool unnamedAfterLast = false;
  VariableWalk copied = StartVariableWalk(Source);
  for (const NvarRecord* record = NextInWalk(&copied); record != nullptr;
       record = NextInWalk(&copied)) {
    StoredKey key = {};
    if (!NamedVariable(record, Source, &key)) {
      unnamedAfterLast = true;
      continue;
    }
    unnamedAfterLast = false;
    const UINT64 hash = StoredKeyHash(key);
    // The name as enumeration reports it, in a buffer of the source's size.
    const UINTN nameSize = 2 * (key.Units + 1);
    if (nameSize > Source->Size) {
      *Status = EFI_BUFFER_TOO_SMALL;
      return true;
    }
    CopyStoredName(key, Name);
    EFI_GUID guid;
    CopyGuid(&guid, key.Guid);
    Source->EnumerationHint = const_cast<UINT8*>(reinterpret_cast<const UINT8*>(record));

    CopyIndexEntry* entry = FindCopyEntry(index, key, hash);
    if (entry->Source == COPY_INDEX_NONE) entry->Source = IndexOffset(Source, record);
    if (Filter != nullptr && !Filter(FilterContext, Name, &guid)) continue;

    // A copy the destination already holds with data wins over the source's.
    if (entry->Destination != COPY_INDEX_NONE && Destination->HoldsWithData(*entry)) continue;
    // The current value of the first source record of the name, carried as one complete record.
    const NvarRecord* first = IndexedRecord(Source, entry->Source);
    StoredKey firstKey = key;
    UINTN size = 0;
    const UINT8* data = nullptr;
    if (first == record || ReadStoredKey(first, Source, &firstKey)) {
      data = RecordData(first, StoredKeyNameLength(firstKey), Source, &size);
    }
    if (data == nullptr) {
      status = EFI_ABORTED;
      break;
    }
    status = Destination->Carry(entry, Name, &guid, Source, first, data, size);
    if (EFI_ERROR(status)) break;
  }
  if (!EFI_ERROR(status) && !unnamedAfterLast) Source->EnumerationHint = nullptr;
  *Status = status;
  return true;
}

// The copy loop variable by variable: enumerate the source and copy each name. Used when the
// one-pass copy does not take the stores (or finds no slot for its index); the same answers.
EFI_STATUS CopyEachVariable(StoreDescriptor* Source, StoreDescriptor* Destination,
                            VARIABLE_FILTER Filter, const VOID* FilterContext, CHAR16* Name) {
  Name[0] = 0;
  EFI_GUID guid = {};
  // Every step returns a later first record, so there are fewer steps than minimal records; the
  // bound only guards against a hint that stopped advancing.
  UINTN stepsLeft = Source->Size / NVAR_MIN_SIZE + 1;
  for (;;) {
    UINTN nameSize = Source->Size;
    const EFI_STATUS status = NextInStore(&nameSize, Name, &guid, Source);
    if (EFI_ERROR(status)) return status;
    if (stepsLeft-- == 0) return EFI_ABORTED;
    if (Filter != nullptr && !Filter(FilterContext, Name, &guid)) continue;
    const EFI_STATUS copied = CopyVariable(Name, &guid, Source, Destination);
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND && copied != EFI_ALREADY_STARTED) {
      return copied;
    }
  }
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
  // The index takes the slot each variable's value buffer would take.
  VOID* indexMemory = AcquireScratch(Source->Size);
  EFI_STATUS status = EFI_SUCCESS;
  WrittenCopy target = {Destination, false};
  const bool copied =
      indexMemory != nullptr && CarryInOnePass(Source, &target, Filter, FilterContext, name,
                                               indexMemory, gScratchPool.SlotSize, &status);
  ReleaseScratch(indexMemory);
  if (!copied) status = CopyEachVariable(Source, Destination, Filter, FilterContext, name);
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

UINT64 RoomAfterLastRecord(const StoreDescriptor& Image) {
  const UINT8* end = Image.Image + Image.Size;
  if (Image.FreePointer < Image.Image || Image.FreePointer > end) return 0;
  return RoomAbove(static_cast<UINT64>(end - Image.FreePointer), Image.GuidCount);
}

EFI_STATUS MeasureCompactImage(StoreDescriptor* Store, UINT64* Room) {
  if (Store == nullptr || Room == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  bool measured = false;
  UINT64 room = 0;
  // A shape CreateMemoryStore refuses is left to it, for its answer.
  if (Store->Size >= NVAR_GUID_SIZE && Store->BodyOffset <= Store->Size) {
    // The slots the compaction takes, in its order: the image (here the GUID table stands in its
    // place, so the copy sees the same address), the name and the index.
    VOID* imageSlot = AcquireScratch(Store->Size);
    auto* name = static_cast<CHAR16*>(AcquireScratch(Store->Size));
    VOID* indexMemory = AcquireScratch(Store->Size);
    if (imageSlot != nullptr && name != nullptr && indexMemory != nullptr &&
        gScratchPool.SlotSize >= sizeof(MeasuredGuids)) {
      MeasuredCopy target = {};
      target.Shape.Image = static_cast<UINT8*>(imageSlot);
      target.Shape.Size = Store->Size;
      // An empty image's free pointer stands at its first record, the body offset.
      target.FreeOffset = Store->BodyOffset;
      target.Guids = static_cast<MeasuredGuids*>(imageSlot);
      ZeroMem(target.Guids->Buckets, sizeof(target.Guids->Buckets));
      measured = CarryInOnePass(Store, &target, nullptr, nullptr, name, indexMemory,
                                gScratchPool.SlotSize, &status);
      room = RoomAbove(Store->Size - target.FreeOffset, target.GuidCount);
    }
    ReleaseScratch(indexMemory);
    ReleaseScratch(name);
    ReleaseScratch(imageSlot);
  }
  if (!measured) {
    StoreDescriptor image = {};
    status = BuildCompactImage(Store, nullptr, nullptr, &image, nullptr);
    if (!EFI_ERROR(status)) room = RoomAfterLastRecord(image);
    ReleaseCompactImage(&image);
  }
  *Room = EFI_ERROR(status) ? 0 : room;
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
