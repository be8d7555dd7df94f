// The name cache: an open-addressed table of 16-byte nodes, one per variable, filling the fixed
// pool taken at start-up; each node names the first record of the variable's visible copy by its
// store and offset, and is placed by the hash of the variable's name and GUID. A node is only a
// hint: every answer is checked against the store's records, and when the cache cannot vouch for
// one it sends the caller to the full search.
#include "common/Driver.h"

#include "varsmm/store/NameCache.h"

#include "common/Memory.h"

// One cached variable, or an empty slot (Record 0).
struct CacheNode {
  UINT32 Record;     // offset of the first record in its store's image, plus one; 0: empty slot
  UINT32 Newest;     // offset of the last record of its chain found so far, plus one; 0: not known
  UINT32 Hash;       // the low half of KeyHash of the name and GUID the node was made for
  UINT8 StoreIndex;  // the record's store, as a StoreList position
  UINT8 Reserved[3];
};
static_assert(sizeof(CacheNode) == 16, "a 64 KiB pool holds 4096 nodes");

namespace {

constexpr UINTN CACHE_BUCKETS = 27;
constexpr UINT8 OTHER_BUCKET = 26;  // every first character that is not a letter
constexpr UINT32 EMPTY = 0;
constexpr UINTN NODE_ALIGNMENT = 8;
// Nodes in use at most, in quarters of the table: a quarter stays empty, so probes stay short.
constexpr UINTN LOAD_QUARTERS = 3;
constexpr UINTN MAX_STORE_BYTES = 0xFFFFFFFEu;  // offsets plus one fit a node

struct NameCache {
  CacheNode* Nodes;
  UINT32 Capacity;  // slots of Nodes
  UINT32 Limit;     // nodes in use at most
  UINT32 Used;      // nodes in use
  // Per first-character bucket: variables that got no node because the table was full. A lookup
  // that finds no node for a name of such a bucket cannot tell that the variable is absent.
  UINT64 Unindexed[CACHE_BUCKETS];
  UINT8* Pool;
  UINT64 PoolSize;
};

struct NameCacheState {
  NameCache Cache;
  NameCache* Root;  // &Cache while enabled, else null
  bool Retired;     // disabled for good: the runtime phase has begun
#if defined(VARSMM_HOST_BUILD)
  NameCache* SuspendedRoot;
#endif
};

constinit NameCacheState gNameCache = {};

UINTN Address(const VOID* Pointer) {
  return reinterpret_cast<UINTN>(Pointer);
}

UINT32 ListedStores() {
  return gStoreList.StoreCount < STORE_LIST_SLOTS ? gStoreList.StoreCount
                                                  : static_cast<UINT32>(STORE_LIST_SLOTS);
}

UINT8 BucketOf(CHAR16 First) {
  if (First >= u'A' && First <= u'Z') return static_cast<UINT8>(First - u'A');
  if (First >= u'a' && First <= u'z') return static_cast<UINT8>(First - u'a');
  return OTHER_BUCKET;
}

UINT8 BucketOfKey(const StoredKey& Key) {
  if (Key.Units == 0) return BucketOf(0);
  return BucketOf(Key.Narrow ? Key.Name[0] : static_cast<CHAR16>(Key.Name[0] | (Key.Name[1] << 8)));
}

// The slot where the probe for a hash begins: the hash scaled to the table.
UINT32 HomeSlot(const NameCache* Cache, UINT32 Hash) {
  return static_cast<UINT32>((static_cast<UINT64>(Hash) * Cache->Capacity) >> 32);
}

// True when Slot lies cyclically in the run (From, To].
bool InRun(UINT32 From, UINT32 Slot, UINT32 To) {
  return From <= To ? (From < Slot && Slot <= To) : (From < Slot || Slot <= To);
}

UINT32 NextSlot(const NameCache* Cache, UINT32 Slot) {
  return Slot + 1 == Cache->Capacity ? 0 : Slot + 1;
}

// The StoreList position of Store, or false when it is not one of the listed slots.
bool StoreIndexOf(const StoreDescriptor* Store, UINT32* Index) {
  const UINTN first = Address(&gStoreList.Slots[0]);
  const UINTN at = Address(Store);
  if (Store == nullptr || at < first) return false;
  const UINTN offset = at - first;
  if (offset % sizeof(StoreDescriptor) != 0) return false;
  const UINTN index = offset / sizeof(StoreDescriptor);
  if (index >= ListedStores()) return false;
  *Index = static_cast<UINT32>(index);
  return true;
}

// The record at an offset (plus one) of a store's image, computed as an integer: the offset may
// be stale and is checked by ValidateRecord before anything is read.
const NvarRecord* RecordAt(const StoreDescriptor* Store, UINT32 Offset) {
  return reinterpret_cast<const NvarRecord*>(Address(Store->Image) + Offset - 1);
}

UINT32 OffsetOf(const StoreDescriptor* Store, const NvarRecord* Record) {
  return static_cast<UINT32>(Address(Record) - Address(Store->Image) + 1);
}

// The node's store when its record still passes ValidateRecord there and is a first record, else
// null. A node left pointing into an image that was rewritten is rejected here before any of its
// bytes is read: ValidateRecord reads nothing outside the store's image.
StoreDescriptor* NodeStore(const CacheNode* Node) {
  if (Node->StoreIndex >= ListedStores()) return nullptr;
  StoreDescriptor* store = &gStoreList.Slots[Node->StoreIndex];
  if (store->Image == nullptr) return nullptr;
  const NvarRecord* record = RecordAt(store, Node->Record);
  if (!ValidateRecord(record, store)) return nullptr;
  if ((record->Flags & NVAR_DATA_ONLY) != 0) return nullptr;
  return store;
}

const NvarRecord* NodeRecord(const CacheNode* Node) {
  return RecordAt(&gStoreList.Slots[Node->StoreIndex], Node->Record);
}

// A record the cache can index: a current first record of a listed store whose name and GUID can
// be read, in an image small enough for a node's offsets. Fills *Key.
bool IndexableRecord(const NvarRecord* Record, const StoreDescriptor* Store, StoredKey* Key) {
  if (Store->Size > MAX_STORE_BYTES || !ValidateRecord(Record, Store)) return false;
  if ((Record->Flags & NVAR_VALID) == 0) return false;
  return ReadStoredKey(Record, Store, Key);
}

VOID PlaceNode(NameCache* Cache, UINT32 Slot, const NvarRecord* Record, UINT32 StoreIndex,
               UINT32 Hash) {
  CacheNode* node = &Cache->Nodes[Slot];
  node->Record = OffsetOf(&gStoreList.Slots[StoreIndex], Record);
  node->Newest = EMPTY;
  node->Hash = Hash;
  node->StoreIndex = static_cast<UINT8>(StoreIndex);
  node->Reserved[0] = node->Reserved[1] = node->Reserved[2] = 0;
  ++Cache->Used;
}

// Empties the slot and moves later nodes of the same probe run back into the gap, so that every
// node stays reachable from its home slot without markers for removed nodes.
VOID RemoveNode(NameCache* Cache, CacheNode* Node) {
  UINT32 gap = static_cast<UINT32>(Node - Cache->Nodes);
  Cache->Nodes[gap].Record = EMPTY;
  --Cache->Used;
  for (UINT32 slot = NextSlot(Cache, gap); Cache->Nodes[slot].Record != EMPTY;
       slot = NextSlot(Cache, slot)) {
    // A node whose home lies after the gap, up to its own slot, is still reached: it stays.
    if (InRun(gap, HomeSlot(Cache, Cache->Nodes[slot].Hash), slot)) continue;
    Cache->Nodes[gap] = Cache->Nodes[slot];
    Cache->Nodes[slot].Record = EMPTY;
    gap = slot;
  }
}

// CacheInsert for a record already checked: a node when the table has room, else the variable is
// counted in its bucket as one the cache does not hold.
VOID InsertRecord(NameCache* Cache, const NvarRecord* Record, UINT32 StoreIndex,
                  const StoredKey& Key, UINT32 Hash) {
  if (Cache->Used >= Cache->Limit) {
    ++Cache->Unindexed[BucketOfKey(Key)];
    return;
  }
  UINT32 slot = HomeSlot(Cache, Hash);
  while (Cache->Nodes[slot].Record != EMPTY)
    slot = NextSlot(Cache, slot);
  PlaceNode(Cache, slot, Record, StoreIndex, Hash);
}

// CacheUpdate for a record already checked. Within one store the earlier record of a name is the
// one a search finds, so a node already naming an earlier record of the same store keeps it.
VOID UpdateRecord(NameCache* Cache, const NvarRecord* Record, UINT32 StoreIndex,
                  const StoredKey& Key) {
  const auto hash = static_cast<UINT32>(StoredKeyHash(Key));
  for (UINT32 slot = HomeSlot(Cache, hash); Cache->Nodes[slot].Record != EMPTY;
       slot = NextSlot(Cache, slot)) {
    CacheNode* node = &Cache->Nodes[slot];
    if (node->Hash != hash) continue;
    const StoreDescriptor* nodeStore = NodeStore(node);
    if (nodeStore == nullptr) continue;
    const NvarRecord* nodeRecord = NodeRecord(node);
    StoredKey held = {};
    if ((nodeRecord->Flags & NVAR_VALID) == 0 || !ReadStoredKey(nodeRecord, nodeStore, &held) ||
        !SameStoredKey(held, Key)) {
      continue;
    }
    if (node->StoreIndex == StoreIndex && Address(nodeRecord) < Address(Record)) return;
    node->Record = OffsetOf(&gStoreList.Slots[StoreIndex], Record);
    node->Newest = EMPTY;
    node->StoreIndex = static_cast<UINT8>(StoreIndex);
    return;
  }
  InsertRecord(Cache, Record, StoreIndex, Key, hash);
}

VOID RebuildCache(NameCache* Cache) {
  ZeroMem(Cache->Nodes, static_cast<UINTN>(Cache->Capacity) * sizeof(CacheNode));
  Cache->Used = 0;
  for (UINT64& count : Cache->Unindexed)
    count = 0;
  // Later stores first: the copy in the lowest-numbered store, the visible one, is indexed last
  // and takes over the node.
  for (UINT32 i = ListedStores(); i-- > 0;) {
    const StoreDescriptor* store = &gStoreList.Slots[i];
    for (const NvarRecord* record = FirstVariable(store); record != nullptr;
         record = NextVariable(record, store)) {
      StoredKey key = {};
      if (IndexableRecord(record, store, &key)) UpdateRecord(Cache, record, i, key);
    }
  }
}

// What a probe for one name found.
struct NodeSearch {
  CacheNode* Node;         // the node whose record matches, or null
  StoreDescriptor* Store;  // its store
  UINTN NameLength;        // the record's stored name length, terminator included
  bool FallBack;           // without a node: the full search is needed
};

// Probes for the node of Name/Guid. A node whose record was retired is stale, unless
// AcceptRetired (the node of a copy that was just retired is being looked for).
NodeSearch SearchNodes(NameCache* Cache, const CHAR16* Name, const EFI_GUID* Guid,
                       bool AcceptRetired) {
  NodeSearch result = {};
  const auto hash = static_cast<UINT32>(KeyHash(Name, Guid));
  bool staleSeen = false;
  for (UINT32 slot = HomeSlot(Cache, hash); Cache->Nodes[slot].Record != EMPTY;
       slot = NextSlot(Cache, slot)) {
    CacheNode* node = &Cache->Nodes[slot];
    if (node->Hash != hash) continue;
    StoreDescriptor* store = NodeStore(node);
    if (store == nullptr) {
      staleSeen = true;
      continue;
    }
    const NvarRecord* record = NodeRecord(node);
    if ((record->Flags & NVAR_VALID) == 0 && !AcceptRetired) {
      staleSeen = true;
      continue;
    }
    UINTN nameLength = 0;
    if (MatchRecord(record, Name, Guid, store, &nameLength)) {
      result.Node = node;
      result.Store = store;
      result.NameLength = nameLength;
      return result;
    }
    // Another variable of the same hash is no reason to doubt; a record that no longer carries
    // the name the node was made for is.
    StoredKey held = {};
    if (!ReadStoredKey(record, store, &held) ||
        static_cast<UINT32>(StoredKeyHash(held)) != node->Hash) {
      staleSeen = true;
    }
  }
  result.FallBack = staleSeen || Cache->Unindexed[BucketOf(Name[0])] != 0;
  return result;
}

}  // namespace

UINTN NameCacheNodeLimit(UINTN Size) {
  const UINTN capacity = Size / sizeof(CacheNode);
  if (capacity == 0) return 0;
  // At least one slot always stays empty, so every probe ends.
  const UINTN limit = capacity * LOAD_QUARTERS / 4;
  return limit < capacity ? limit : capacity - 1;
}

VOID CacheEnable(VOID* Pool, UINTN Size) {
  if (Pool == nullptr || gNameCache.Retired) return;
  // Nodes are read as words: carve them from an aligned start.
  const UINTN start = Address(Pool);
  const UINTN skip = (NODE_ALIGNMENT - start % NODE_ALIGNMENT) % NODE_ALIGNMENT;
  if (Size < skip) return;
  const UINTN capacity = (Size - skip) / sizeof(CacheNode);
  if (capacity == 0 || capacity > 0xFFFFFFFFu) return;
  NameCache* cache = &gNameCache.Cache;
  *cache = NameCache{};
  cache->Pool = static_cast<UINT8*>(Pool) + skip;
  cache->PoolSize = Size - skip;
  cache->Nodes = reinterpret_cast<CacheNode*>(cache->Pool);
  cache->Capacity = static_cast<UINT32>(capacity);
  cache->Limit = static_cast<UINT32>(NameCacheNodeLimit(Size - skip));
  ZeroMem(cache->Nodes, capacity * sizeof(CacheNode));
  gNameCache.Root = cache;
}

VOID CacheDisable() {
  gNameCache.Root = nullptr;
  gNameCache.Retired = true;
}

bool CacheEnabled() {
  return gNameCache.Root != nullptr;
}

CacheNode* CacheLookup(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameLength,
                       StoreDescriptor** Store, const NvarRecord** Record,
                       const NvarRecord** Newest, bool* FallBack) {
  if (NameLength != nullptr) *NameLength = 0;
  if (Store != nullptr) *Store = nullptr;
  if (Record != nullptr) *Record = nullptr;
  if (Newest != nullptr) *Newest = nullptr;
  if (FallBack != nullptr) *FallBack = true;
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr || Name == nullptr || Guid == nullptr) return nullptr;

  const NodeSearch found = SearchNodes(cache, Name, Guid, false);
  if (found.Node == nullptr) {
    if (FallBack != nullptr) *FallBack = found.FallBack;
    return nullptr;
  }
  CacheNode* node = found.Node;
  const NvarRecord* first = NodeRecord(node);
  // The chain only grows at its end: follow it on from the newest record seen. A newest record
  // that no longer looks like a later part of a chain (a rewrite the cache missed) is dropped.
  const NvarRecord* newest = nullptr;
  if (node->Newest == node->Record) {
    newest = LastInChain(first, found.Store);
  } else if (node->Newest > node->Record) {
    const NvarRecord* seen = RecordAt(found.Store, node->Newest);
    if (ValidateRecord(seen, found.Store) && (seen->Flags & NVAR_DATA_ONLY) != 0) {
      newest = LastInChain(seen, found.Store);
    }
  }
  if (newest == nullptr) newest = LastInChain(first, found.Store);
  node->Newest = newest != nullptr ? OffsetOf(found.Store, newest) : EMPTY;
  if (NameLength != nullptr) *NameLength = found.NameLength;
  if (Store != nullptr) *Store = found.Store;
  if (Record != nullptr) *Record = first;
  if (Newest != nullptr) *Newest = newest;
  if (FallBack != nullptr) *FallBack = false;
  return node;
}

VOID CacheInsert(const NvarRecord* Record, const StoreDescriptor* Store) {
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr) return;
  UINT32 index = 0;
  if (!StoreIndexOf(Store, &index)) return;  // a record outside the StoreList is never looked up
  StoredKey key = {};
  if (!IndexableRecord(Record, Store, &key)) {
    // The caller's record cannot be read: its bucket is unknown, so start over from the stores.
    RebuildCache(cache);
    return;
  }
  InsertRecord(cache, Record, index, key, static_cast<UINT32>(StoredKeyHash(key)));
}

VOID CacheUpdate(const NvarRecord* Record, const StoreDescriptor* Store) {
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr) return;
  UINT32 index = 0;
  if (!StoreIndexOf(Store, &index)) return;
  StoredKey key = {};
  if (!IndexableRecord(Record, Store, &key)) {
    RebuildCache(cache);
    return;
  }
  UpdateRecord(cache, Record, index, key);
}

VOID CacheForget(const CHAR16* Name, const EFI_GUID* Guid, const StoreDescriptor* Store) {
  // The copy that becomes visible is found by searching the whole StoreList, whichever store the
  // retired copy lay in: a defaults store or a later writable store may hold the variable.
  (void)Store;
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr || Name == nullptr || Guid == nullptr) return;
  const NodeSearch found = SearchNodes(cache, Name, Guid, true);
  if (found.Node == nullptr) return;
  const UINT32 count = ListedStores();
  for (UINT32 i = 0; i < count; ++i) {
    const StoreDescriptor* store = &gStoreList.Slots[i];
    const NvarRecord* record = FindVariable(Name, Guid, store, nullptr);
    if (record == nullptr || store->Size > MAX_STORE_BYTES) continue;
    // The same name and GUID: the node keeps its slot.
    found.Node->Record = OffsetOf(store, record);
    found.Node->Newest = EMPTY;
    found.Node->StoreIndex = static_cast<UINT8>(i);
    return;
  }
  RemoveNode(cache, found.Node);
}

VOID CacheRemove(CacheNode* Node) {
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr || Node == nullptr) return;
  const UINTN nodes = Address(cache->Nodes);
  const UINTN at = Address(Node);
  if (at < nodes || (at - nodes) % sizeof(CacheNode) != 0 ||
      (at - nodes) / sizeof(CacheNode) >= cache->Capacity || Node->Record == EMPTY) {
    return;
  }
  RemoveNode(cache, Node);
}

VOID CacheRebuild() {
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr) return;
  RebuildCache(cache);
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetNameCache() {
  gNameCache = NameCacheState{};
}

VOID SuspendNameCache(bool Suspended) {
  if (Suspended) {
    if (gNameCache.Root == nullptr) return;
    gNameCache.SuspendedRoot = gNameCache.Root;
    gNameCache.Root = nullptr;
  } else if (gNameCache.SuspendedRoot != nullptr) {
    if (!gNameCache.Retired) gNameCache.Root = gNameCache.SuspendedRoot;
    gNameCache.SuspendedRoot = nullptr;
  }
}
#endif
