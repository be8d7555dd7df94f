// Lookup and enumeration across the stores of the StoreList: the visible and writable copies of a
// variable, single-store reads, and the store-by-store, record-by-record enumeration order.
#include "common/Driver.h"

#include "varsmm/store/Lookup.h"

#include "common/Memory.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/store/NameCache.h"

namespace {

constexpr UINTN UNTERMINATED = 0;

// Names up to this many characters are copied out for the check for a second first record.
constexpr UINTN OWN_STORE_LOOKUP_UNITS = 64;

UINT32 ListedStores() {
  return gStoreList.StoreCount < STORE_LIST_SLOTS ? gStoreList.StoreCount
                                                  : static_cast<UINT32>(STORE_LIST_SLOTS);
}

const UINT8* Bytes(const NvarRecord* Record) {
  return reinterpret_cast<const UINT8*>(Record);
}

VOID SetHint(StoreDescriptor* Store, const NvarRecord* Record) {
  Store->EnumerationHint = const_cast<UINT8*>(Bytes(Record));
}

bool HasRuntimeAccess(const NvarRecord* Record) {
  return (Record->Flags & NVAR_RUNTIME) != 0;
}

// The next variable after Record; under the filter, variables without runtime access are absent.
const NvarRecord* NextListed(const NvarRecord* Record, const StoreDescriptor* Store,
                             bool RuntimeOnlyFilter) {
  do {
    Record = NextVariable(Record, Store);
  } while (Record != nullptr && RuntimeOnlyFilter && !HasRuntimeAccess(Record));
  return Record;
}

// Bytes the stored name of a first record needs as UTF-16, terminator included, or UNTERMINATED
// when the terminator does not lie inside the record, the name is empty or the GUID cannot be
// resolved: such a variable cannot be named to a caller (an empty name would read back as "start
// over" and make every enumeration cycle).
UINTN ReportedNameSize(const NvarRecord* Record, const StoreDescriptor* Store) {
  if ((Record->Flags & NVAR_DATA_ONLY) != 0) return UNTERMINATED;
  if (RecordGuid(Record, Store) == nullptr) return UNTERMINATED;
  const UINTN nameOffset =
      (Record->Flags & NVAR_GUID_INLINE) != 0 ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
  if (Record->Size <= nameOffset) return UNTERMINATED;
  const UINT8* name = Bytes(Record) + nameOffset;
  const UINTN available = Record->Size - nameOffset;
  if ((Record->Flags & NVAR_ASCII_NAME) != 0) {
    for (UINTN i = 0; i < available; ++i) {
      if (name[i] == 0) return i == 0 ? UNTERMINATED : (i + 1) * sizeof(CHAR16);
    }
    return UNTERMINATED;
  }
  for (UINTN i = 0; available - i >= sizeof(CHAR16); i += sizeof(CHAR16)) {
    if (name[i] == 0 && name[i + 1] == 0) return i == 0 ? UNTERMINATED : i + sizeof(CHAR16);
  }
  return UNTERMINATED;
}

// The store's enumeration hint when it still names a valid first record of Name/Guid inside the
// store's records, else null. A hint left from before the image changed must not be trusted.
const NvarRecord* MatchingHint(const CHAR16* Name, const EFI_GUID* Guid,
                               const StoreDescriptor* Store) {
  const auto hint = reinterpret_cast<UINTN>(Store->EnumerationHint);
  const auto image = reinterpret_cast<UINTN>(Store->Image);
  const auto freePointer = reinterpret_cast<UINTN>(Store->FreePointer);
  if (hint == 0 || image == 0 || hint < image || hint - image < Store->BodyOffset) return nullptr;
  if (hint >= freePointer || freePointer - hint < sizeof(NvarRecord)) return nullptr;
  const auto* record = reinterpret_cast<const NvarRecord*>(Store->EnumerationHint);
  if (!ValidateRecord(record, Store) || (record->Flags & NVAR_DATA_ONLY) != 0) return nullptr;
  return MatchRecord(record, Name, Guid, Store, nullptr) ? record : nullptr;
}

// True when a store before Stores[Index] holds the same variable as Record, found by comparing it
// with every variable of those stores.
bool HeldByEarlierStore(const NvarRecord* Record, const StoreDescriptor* Stores, UINT32 Index) {
  for (UINT32 earlier = 0; earlier < Index; ++earlier) {
    const StoreDescriptor* store = &Stores[earlier];
    for (const NvarRecord* other = FirstVariable(store); other != nullptr;
         other = NextVariable(other, store)) {
      if (SameVariable(Record, &Stores[Index], other, store)) return true;
    }
  }
  return false;
}

// True when a variable before Record in its own store carries the same name and GUID. A rewrite
// cut short between programming the new first record and retiring the old one leaves two: lookups
// find the earlier one only, so enumeration reports that one alone (reporting both would list the
// variable twice, and a step from its name would come back to the later one again and again).
bool EarlierInOwnStore(const NvarRecord* Record, const StoreDescriptor* Store) {
  StoredKey key = {};
  if (!ReadStoredKey(Record, Store, &key)) return false;
  // A name of usual length is looked up as a caller's name would be: the search rejects most
  // records on their name length alone.
  if (key.Units <= OWN_STORE_LOOKUP_UNITS) {
    CHAR16 name[OWN_STORE_LOOKUP_UNITS + 1];
    CopyStoredName(key, name);
    EFI_GUID guid;
    CopyGuid(&guid, key.Guid);
    const NvarRecord* first = FindVariable(name, &guid, Store, nullptr);
    return first != nullptr && first != Record;
  }
  VariableWalk walk = StartVariableWalk(Store);
  for (const NvarRecord* other = NextInWalk(&walk); other != nullptr && other != Record;
       other = NextInWalk(&walk)) {
    StoredKey otherKey = {};
    if (ReadStoredKey(other, Store, &otherKey) && SameStoredKey(key, otherKey)) return true;
  }
  return false;
}

// The variables of the stores before a shadowed one, indexed in a scratch slot for the length of
// one enumeration step, so that each candidate the step passes over is looked up rather than
// compared with every earlier variable. Only the variables a key can be read for are entered (no
// other record is the same variable as anything), and only those of stores of the shadowed
// store's volatility (stores of the other kind never hold the same variable).
struct EarlierEntry {
  UINT32 Record;  // offset in its store's image plus one; 0 for an empty entry
  UINT32 Store;   // its store's index in the list
  UINT64 Hash;    // StoredKeyHash of its name and GUID
};

struct EarlierVariables {
  const StoreDescriptor* Stores;  // the list, owned elsewhere
  UINT32 Index;                   // the shadowed store's index; the stores before it are indexed
  EarlierEntry* Entries;          // a scratch slot; null until built, or when it could not be
  UINTN Mask;                     // entries - 1, a power of two
  UINT32 Checked;                 // candidates looked up so far in this step
  bool Tried;                     // the index was built or found not to fit
};

// Candidates a step compares directly before it indexes the earlier stores: most steps look at
// one or two, and building the index costs a few direct comparisons.
constexpr UINT32 EARLIER_DIRECT_CHECKS = 4;

// Entries per indexed variable at least, so that the index stays at least half empty.
constexpr UINTN EARLIER_SPREAD = 2;
constexpr UINTN EARLIER_MIN_ENTRIES = 16;

bool SameVolatility(const StoreDescriptor* A, const StoreDescriptor* B) {
  return ((A->Flags ^ B->Flags) & STORE_NON_VOLATILE) == 0;
}

// Builds Earlier's index, or leaves Entries null when no slot is free, a store is too large for
// the offsets or the index does not fit a slot.
VOID IndexEarlierVariables(EarlierVariables* Earlier) {
  Earlier->Tried = true;
  const StoreDescriptor* shadowed = &Earlier->Stores[Earlier->Index];
  UINTN variables = 0;
  for (UINT32 i = 0; i < Earlier->Index; ++i) {
    const StoreDescriptor* store = &Earlier->Stores[i];
    if (!SameVolatility(store, shadowed)) continue;
    if (store->Size > 0xFFFFFFFEu) return;
    VariableWalk walk = StartVariableWalk(store);
    for (const NvarRecord* record = NextInWalk(&walk); record != nullptr;
         record = NextInWalk(&walk)) {
      ++variables;
    }
  }
  const UINTN capacity = gScratchPool.SlotSize / sizeof(EarlierEntry);
  UINTN entries = EARLIER_MIN_ENTRIES;
  while (entries < EARLIER_SPREAD * variables) {
    if (entries > capacity / 2) return;
    entries *= 2;
  }
  if (entries > capacity) return;
  auto* table = static_cast<EarlierEntry*>(AcquireScratch(entries * sizeof(EarlierEntry)));
  if (table == nullptr) return;
  ZeroMem(table, entries * sizeof(EarlierEntry));
  Earlier->Entries = table;
  Earlier->Mask = entries - 1;
  for (UINT32 i = 0; i < Earlier->Index; ++i) {
    const StoreDescriptor* store = &Earlier->Stores[i];
    if (!SameVolatility(store, shadowed)) continue;
    VariableWalk walk = StartVariableWalk(store);
    for (const NvarRecord* record = NextInWalk(&walk); record != nullptr;
         record = NextInWalk(&walk)) {
      StoredKey key = {};
      if (!ReadStoredKey(record, store, &key)) continue;
      const UINT64 hash = StoredKeyHash(key);
      UINTN at = static_cast<UINTN>(hash) & Earlier->Mask;
      while (table[at].Record != 0)
        at = (at + 1) & Earlier->Mask;
      table[at].Record = static_cast<UINT32>(reinterpret_cast<UINTN>(record) -
                                             reinterpret_cast<UINTN>(store->Image) + 1);
      table[at].Store = i;
      table[at].Hash = hash;
    }
  }
}

// HeldByEarlierStore: record by record for the first candidates of a step, then through the
// index (record by record still when it could not be built).
bool HeldEarlier(const NvarRecord* Record, EarlierVariables* Earlier) {
  if (Earlier->Checked < EARLIER_DIRECT_CHECKS) {
    ++Earlier->Checked;
  } else if (!Earlier->Tried) {
    IndexEarlierVariables(Earlier);
  }
  if (Earlier->Entries == nullptr)
    return HeldByEarlierStore(Record, Earlier->Stores, Earlier->Index);
  const StoreDescriptor* shadowed = &Earlier->Stores[Earlier->Index];
  StoredKey key = {};
  if (!ReadStoredKey(Record, shadowed, &key)) return false;
  const UINT64 hash = StoredKeyHash(key);
  for (UINTN at = static_cast<UINTN>(hash) & Earlier->Mask; Earlier->Entries[at].Record != 0;
       at = (at + 1) & Earlier->Mask) {
    const EarlierEntry& entry = Earlier->Entries[at];
    if (entry.Hash != hash) continue;
    const StoreDescriptor* store = &Earlier->Stores[entry.Store];
    const auto* other = reinterpret_cast<const NvarRecord*>(store->Image + (entry.Record - 1));
    if (SameVariable(Record, shadowed, other, store)) return true;
  }
  return false;
}

// Searches gStoreList from Start. With VisibleFound the visible copy was already reported (in a
// read-only store before Start) and only the writable copy is still sought.
bool SearchStores(const CHAR16* Name, const EFI_GUID* Guid, const VariableLocation& Location,
                  bool WantWritable, UINT32 Start, bool VisibleFound) {
  const UINT32 count = ListedStores();
  for (UINT32 i = Start; i < count; ++i) {
    StoreDescriptor* store = &gStoreList.Slots[i];
    const bool readOnly = (store->Flags & STORE_READ_ONLY) != 0;
    if (VisibleFound && readOnly) continue;
    UINTN nameLength = 0;
    const NvarRecord* record = FindVariable(Name, Guid, store, &nameLength);
    if (record == nullptr) continue;
    const NvarRecord* newest = LastInChain(record, store);
    if (!VisibleFound) {
      if (Location.NameLength != nullptr) *Location.NameLength = nameLength;
      if (Location.Visible != nullptr) *Location.Visible = record;
      if (Location.VisibleNewest != nullptr) *Location.VisibleNewest = newest;
      if (Location.VisibleStore != nullptr) *Location.VisibleStore = store;
      if (!WantWritable) return true;
      VisibleFound = true;
      // A copy in a defaults store is only seen; writes go to a later, writable store.
      if (readOnly) continue;
    }
    if (Location.Writable != nullptr) *Location.Writable = record;
    if (Location.WritableNewest != nullptr) *Location.WritableNewest = newest;
    if (Location.WritableStore != nullptr) *Location.WritableStore = store;
    return true;
  }
  // A variable held only by defaults stores has a visible copy and no writable one.
  return VisibleFound;
}

}  // namespace

bool LocateVariable(const CHAR16* Name, const EFI_GUID* Guid, const VariableLocation& Location) {
  if (Location.NameLength != nullptr) *Location.NameLength = 0;
  if (Location.Visible != nullptr) *Location.Visible = nullptr;
  if (Location.VisibleNewest != nullptr) *Location.VisibleNewest = nullptr;
  if (Location.VisibleStore != nullptr) *Location.VisibleStore = nullptr;
  if (Location.Writable != nullptr) *Location.Writable = nullptr;
  if (Location.WritableNewest != nullptr) *Location.WritableNewest = nullptr;
  if (Location.WritableStore != nullptr) *Location.WritableStore = nullptr;
  if (Name == nullptr || Guid == nullptr) return false;
  const bool wantWritable = Location.Writable != nullptr || Location.WritableNewest != nullptr ||
                            Location.WritableStore != nullptr;

  // The name cache answers first. A hit in a writable store (or one where no writable copy is
  // asked for) answers both questions; a hit in a read-only store is the visible copy, and the
  // writable copy is sought in the stores after it.
  if (CacheEnabled()) {
    UINTN nameLength = 0;
    StoreDescriptor* store = nullptr;
    const NvarRecord* record = nullptr;
    const NvarRecord* newest = nullptr;
    bool fallBack = true;
    if (CacheLookup(Name, Guid, &nameLength, &store, &record, &newest, &fallBack) != nullptr) {
      if (Location.NameLength != nullptr) *Location.NameLength = nameLength;
      if (Location.Visible != nullptr) *Location.Visible = record;
      if (Location.VisibleNewest != nullptr) *Location.VisibleNewest = newest;
      if (Location.VisibleStore != nullptr) *Location.VisibleStore = store;
      if (!wantWritable) return true;
      if ((store->Flags & STORE_READ_ONLY) == 0) {
        if (Location.Writable != nullptr) *Location.Writable = record;
        if (Location.WritableNewest != nullptr) *Location.WritableNewest = newest;
        if (Location.WritableStore != nullptr) *Location.WritableStore = store;
        return true;
      }
      const auto after = static_cast<UINT32>(store - gStoreList.Slots) + 1;
      return SearchStores(Name, Guid, Location, true, after, true);
    }
    if (!fallBack) return false;
  }

  return SearchStores(Name, Guid, Location, wantWritable, 0, false);
}

EFI_STATUS ReadFromStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes,
                         UINTN* DataSize, VOID* Data, StoreDescriptor* Store,
                         const NvarRecord** Record) {
  if (Record != nullptr) *Record = nullptr;
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr || Store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Data == nullptr && *DataSize != 0) return EFI_INVALID_PARAMETER;
  UINTN nameLength = 0;
  const NvarRecord* found = FindVariable(Name, Guid, Store, &nameLength);
  if (found == nullptr) return EFI_NOT_FOUND;
  if (Record != nullptr) *Record = found;
  return ReadVariableData(found, nameLength, Attributes, DataSize, Data, Store);
}

EFI_STATUS FindNextInStore(const CHAR16* Name, const EFI_GUID* Guid, StoreDescriptor* Store,
                           bool RuntimeOnlyFilter, const NvarRecord** Record) {
  if (Record != nullptr) *Record = nullptr;
  if (Name == nullptr || Guid == nullptr || Store == nullptr || Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const NvarRecord* candidate = nullptr;
  if (Name[0] != 0) {
    const NvarRecord* current = MatchingHint(Name, Guid, Store);
    if (current == nullptr) current = FindVariable(Name, Guid, Store, nullptr);
    if (current == nullptr) return EFI_INVALID_PARAMETER;
    // Under the filter a variable without runtime access does not exist, so nothing follows it.
    if (RuntimeOnlyFilter && !HasRuntimeAccess(current)) return EFI_INVALID_PARAMETER;
    candidate = NextListed(current, Store, RuntimeOnlyFilter);
  } else {
    candidate = FirstVariable(Store);
    if (candidate != nullptr && RuntimeOnlyFilter && !HasRuntimeAccess(candidate)) {
      candidate = NextListed(candidate, Store, RuntimeOnlyFilter);
    }
  }
  if (candidate == nullptr) {
    Store->EnumerationHint = nullptr;
    return EFI_NOT_FOUND;
  }
  *Record = candidate;
  return EFI_SUCCESS;
}

EFI_STATUS CopyOutName(const NvarRecord* Record, CHAR16* Name, UINTN* NameSize, EFI_GUID* Guid,
                       StoreDescriptor* Store, bool RuntimeOnlyFilter) {
  if (Record == nullptr || Name == nullptr || NameSize == nullptr || Guid == nullptr ||
      Store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN needed = ReportedNameSize(Record, Store);
  while (needed == UNTERMINATED) {
    Record = NextListed(Record, Store, RuntimeOnlyFilter);
    if (Record == nullptr) return EFI_NOT_FOUND;
    needed = ReportedNameSize(Record, Store);
  }
  const UINTN given = *NameSize;
  *NameSize = needed;
  // The caller's name and GUID stay as they were, and so does the hint: the same step is retried
  // with a larger buffer.
  if (given < needed) return EFI_BUFFER_TOO_SMALL;

  const UINTN nameOffset =
      (Record->Flags & NVAR_GUID_INLINE) != 0 ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
  const StoredKey stored = {Bytes(Record) + nameOffset, needed / sizeof(CHAR16) - 1,
                            (Record->Flags & NVAR_ASCII_NAME) != 0, nullptr};
  CopyStoredName(stored, Name);
  CopyMem(Guid, RecordGuid(Record, Store), sizeof(EFI_GUID));
  SetHint(Store, Record);
  return EFI_SUCCESS;
}

EFI_STATUS EnumerateStores(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, UINT32 StoreCount,
                           StoreDescriptor* Stores, UINT32* EnumerationStore,
                           bool RuntimeOnlyFilter) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (Stores == nullptr && StoreCount != 0) return EFI_INVALID_PARAMETER;
  const CHAR16 firstUnit = Name[0];

  UINT32 start = 0;
  if (EnumerationStore != nullptr) {
    if (firstUnit == 0 || *EnumerationStore >= StoreCount) *EnumerationStore = 0;
    start = *EnumerationStore;
  }
  // After an empty name an empty enumeration simply ends; a given name that no store holds is
  // the caller's error.
  EFI_STATUS status = firstUnit == 0 ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  // The store that holds the caller's name: where a failed step must resume, because the caller
  // retries it with the same name. For an empty name that is the start of the list.
  UINT32 nameStore = 0;

  for (UINT32 i = start; i < StoreCount; ++i) {
    StoreDescriptor* store = &Stores[i];
    const NvarRecord* candidate = nullptr;
    status = FindNextInStore(Name, Guid, store, RuntimeOnlyFilter, &candidate);
    if (status != EFI_INVALID_PARAMETER && Name[0] != 0) nameStore = i;

    if (status == EFI_SUCCESS) {
      // Skip what cannot be named, a second first record of a variable the store already
      // reported, and in a shadowed store what an earlier store already reported.
      const bool shadowed = (store->Flags & STORE_SHADOWED) != 0;
      EarlierVariables earlier = {Stores, i, nullptr, 0, 0, false};
      while (candidate != nullptr && (ReportedNameSize(candidate, store) == UNTERMINATED ||
                                      EarlierInOwnStore(candidate, store) ||
                                      (shadowed && HeldEarlier(candidate, &earlier)))) {
        candidate = NextListed(candidate, store, RuntimeOnlyFilter);
      }
      ReleaseScratch(earlier.Entries);
      if (candidate == nullptr) {
        store->EnumerationHint = nullptr;
        status = EFI_NOT_FOUND;
      } else {
        status = CopyOutName(candidate, Name, NameSize, Guid, store, RuntimeOnlyFilter);
        if (status != EFI_NOT_FOUND) {
          if (EFI_ERROR(status)) {
            Name[0] = firstUnit;
            if (EnumerationStore != nullptr) *EnumerationStore = firstUnit == 0 ? 0 : nameStore;
          } else if (EnumerationStore != nullptr) {
            *EnumerationStore = i;
          }
          return status;
        }
        store->EnumerationHint = nullptr;
      }
    }

    if (status == EFI_NOT_FOUND) {
      // The next store is entered from its first variable.
      Name[0] = 0;
    } else if (EnumerationStore != nullptr && i != 0 && i == *EnumerationStore) {
      // A stale store index: the given name may lie in an earlier store.
      *EnumerationStore = 0;
      i = static_cast<UINT32>(-1);
    }
  }
  if (EnumerationStore != nullptr) *EnumerationStore = 0;
  return status;
}

EFI_STATUS NextInStore(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, StoreDescriptor* Store) {
  const NvarRecord* candidate = nullptr;
  EFI_STATUS status = FindNextInStore(Name, Guid, Store, false, &candidate);
  if (EFI_ERROR(status)) return status;
  return CopyOutName(candidate, Name, NameSize, Guid, Store, false);
}
