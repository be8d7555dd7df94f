// The name cache: 27 buckets of nodes, one node per variable, each naming the first record of the
// variable's visible copy. Nodes come from one fixed pool taken at start-up and are reused through
// a free list. A node is only a hint: every answer is checked against the store's records, and when
// the cache cannot vouch for one it sends the caller to the full search.
#include "common/Driver.h"

#include "varsmm/store/NameCache.h"

#include "common/Memory.h"

// One cached variable. The prefix holds the name's characters 2 to 8 (at most 7), zero-padded, and
// the hash covers the whole name, so that a lookup rejects the nodes of other names by comparing
// three words even where many names share their first eight characters.
struct CacheNode {
  CacheNode* Next;
  CacheNode* Prev;
  const NvarRecord* Record;  // first record of the variable in its store
  const NvarRecord* Newest;  // last record of its chain found so far, or null when not yet known
  union {
    CHAR16 Units[8];
    UINT64 Words[2];
  } Prefix;
  UINT32 StoreIndex;   // the record's store, as a StoreList position
  UINT8 Bucket;        // its bucket, or CACHE_FREE_NODE while on the free list
  UINT8 PrefixLength;  // units of Prefix in use, 0..7
  UINT16 NameHash;     // NameHashStep over every unit of the name
};
static_assert(sizeof(CacheNode) == 56, "the pool holds 1170 nodes of 56 bytes");

namespace {

constexpr UINTN CACHE_BUCKETS = 27;
constexpr UINT8 OTHER_BUCKET = 26;  // every first character that is not a letter
constexpr UINT8 CACHE_FREE_NODE = 0xFF;
constexpr UINTN PREFIX_UNITS = 7;  // characters 2 to 8 of a name
constexpr UINTN NODE_ALIGNMENT = 8;

struct CacheBucket {
  UINT64 Count;  // variables of the bucket, including those that got no node
  CacheNode* Head;
  CacheNode* Tail;
};

struct NameCache {
  CacheBucket Buckets[CACHE_BUCKETS];
  UINT64 FreeCount;
  CacheNode* FreeHead;
  CacheNode* FreeTail;
  UINT8* Pool;
  UINT64 PoolUsed;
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

// A looked-up name in the layout of a node: characters 2 to 8, then zeros, and the name's hash.
struct NameKey {
  union {
    CHAR16 Units[8];
    UINT64 Words[2];
  } Prefix;
  UINT16 Hash;
};

constexpr UINT32 NAME_HASH_SEED = 0x811C9DC5;
constexpr UINT32 NAME_HASH_PRIME = 0x01000193;

// One step of the name hash: a unit folded in, 8-bit names widened first, so both forms agree.
UINT32 NameHashStep(UINT32 Hash, CHAR16 Unit) {
  return (Hash ^ Unit) * NAME_HASH_PRIME;
}

UINT16 FoldHash(UINT32 Hash) {
  return static_cast<UINT16>(Hash ^ (Hash >> 16));
}

// Masks that keep the first n units of a prefix, n = 0..7.
constexpr UINT64 PREFIX_MASKS[PREFIX_UNITS + 1][2] = {
    {0, 0},     {0xFFFFull, 0},     {0xFFFFFFFFull, 0},     {0xFFFFFFFFFFFFull, 0},
    {~0ull, 0}, {~0ull, 0xFFFFull}, {~0ull, 0xFFFFFFFFull}, {~0ull, 0xFFFFFFFFFFFFull},
};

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

// A first record's stored name, read in place. Units counts the characters before the terminator,
// which lies inside the record.
struct StoredName {
  const UINT8* Bytes;
  UINTN Units;
  bool Narrow;
};

CHAR16 UnitAt(const StoredName& Name, UINTN Index) {
  if (Name.Narrow) return Name.Bytes[Index];
  return static_cast<CHAR16>(Name.Bytes[2 * Index] | (Name.Bytes[2 * Index + 1] << 8));
}

// Reads the name of a record that passed ValidateRecord (so its Size bytes lie in the image).
// False for a continuation or a name without a terminator inside the record: no lookup can find
// such a record.
bool ReadStoredName(const NvarRecord* Record, StoredName* Name) {
  const UINT8 flags = Record->Flags;
  if ((flags & NVAR_DATA_ONLY) != 0) return false;
  const UINTN offset =
      (flags & NVAR_GUID_INLINE) != 0 ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
  const UINTN size = Record->Size;
  if (offset >= size) return false;
  const UINT8* bytes = reinterpret_cast<const UINT8*>(Record) + offset;
  const UINTN room = size - offset;
  Name->Bytes = bytes;
  Name->Narrow = (flags & NVAR_ASCII_NAME) != 0;
  if (Name->Narrow) {
    for (UINTN i = 0; i < room; ++i) {
      if (bytes[i] == 0) {
        Name->Units = i;
        return true;
      }
    }
    return false;
  }
  for (UINTN i = 0; room - 2 * i >= sizeof(CHAR16); ++i) {
    if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) {
      Name->Units = i;
      return true;
    }
  }
  return false;
}

NameKey KeyOfName(const CHAR16* Name) {
  NameKey key = {};
  UINT32 hash = NAME_HASH_SEED;
  for (UINTN i = 0; Name[i] != 0; ++i) {
    hash = NameHashStep(hash, Name[i]);
    if (i >= 1 && i <= PREFIX_UNITS) key.Prefix.Units[i - 1] = Name[i];
  }
  key.Hash = FoldHash(hash);
  return key;
}

// Fills the node's bucket and prefix from a stored name.
VOID SetNodeName(CacheNode* Node, const StoredName& Name) {
  Node->Bucket = BucketOf(Name.Units == 0 ? 0 : UnitAt(Name, 0));
  Node->Prefix.Words[0] = 0;
  Node->Prefix.Words[1] = 0;
  UINTN length = 0;
  UINT32 hash = NAME_HASH_SEED;
  for (UINTN i = 0; i < Name.Units; ++i) {
    const CHAR16 unit = UnitAt(Name, i);
    hash = NameHashStep(hash, unit);
    if (i >= 1 && length < PREFIX_UNITS) Node->Prefix.Units[length++] = unit;
  }
  Node->PrefixLength = static_cast<UINT8>(length);
  Node->NameHash = FoldHash(hash);
}

// True when the node's prefix is a prefix of the name's characters 2 onward and its hash is the
// name's: the node may be the name's own.
bool PrefixAdmits(const CacheNode* Node, const NameKey& Key) {
  if (Node->NameHash != Key.Hash) return false;
  const UINT64* mask = PREFIX_MASKS[Node->PrefixLength <= PREFIX_UNITS ? Node->PrefixLength : 0];
  return ((Node->Prefix.Words[0] ^ Key.Prefix.Words[0]) & mask[0]) == 0 &&
         ((Node->Prefix.Words[1] ^ Key.Prefix.Words[1]) & mask[1]) == 0;
}

// True when the node's bucket, prefix and hash are those the stored name gives.
bool NodeFitsName(const CacheNode* Node, const StoredName& Name) {
  CacheNode probe = {};
  SetNodeName(&probe, Name);
  return probe.Bucket == Node->Bucket && probe.PrefixLength == Node->PrefixLength &&
         probe.NameHash == Node->NameHash && probe.Prefix.Words[0] == Node->Prefix.Words[0] &&
         probe.Prefix.Words[1] == Node->Prefix.Words[1];
}

// The node's store when its record still passes ValidateRecord there and is a first record, else
// null. A node left pointing into an image that was rewritten is rejected here before any of its
// bytes is read: ValidateRecord reads nothing outside the store's image.
StoreDescriptor* NodeStore(const CacheNode* Node) {
  if (Node->StoreIndex >= ListedStores()) return nullptr;
  StoreDescriptor* store = &gStoreList.Slots[Node->StoreIndex];
  if (!ValidateRecord(Node->Record, store)) return nullptr;
  if ((Node->Record->Flags & NVAR_DATA_ONLY) != 0) return nullptr;
  return store;
}

// True when two records name the same variable as the lookup sees it: equal names after
// widening 8-bit characters, and equal GUIDs. The name form and the store do not matter: the full
// search finds either copy under the same name.
bool SameLookupName(const NvarRecord* A, const StoreDescriptor* StoreA, const NvarRecord* B,
                    const StoreDescriptor* StoreB) {
  StoredName nameA = {};
  StoredName nameB = {};
  if (!ReadStoredName(A, &nameA) || !ReadStoredName(B, &nameB)) return false;
  if (nameA.Units != nameB.Units) return false;
  for (UINTN i = 0; i < nameA.Units; ++i) {
    if (UnitAt(nameA, i) != UnitAt(nameB, i)) return false;
  }
  const EFI_GUID* guidA = RecordGuid(A, StoreA);
  const EFI_GUID* guidB = RecordGuid(B, StoreB);
  return guidA != nullptr && guidB != nullptr && CompareMem(guidA, guidB, sizeof(EFI_GUID)) == 0;
}

VOID AppendToBucket(NameCache* Cache, CacheNode* Node) {
  CacheBucket& bucket = Cache->Buckets[Node->Bucket];
  Node->Next = nullptr;
  Node->Prev = bucket.Tail;
  if (bucket.Tail != nullptr) {
    bucket.Tail->Next = Node;
  } else {
    bucket.Head = Node;
  }
  bucket.Tail = Node;
}

// A node from the untouched part of the pool, else the free list's tail, else null.
CacheNode* TakeNode(NameCache* Cache) {
  if (Cache->PoolSize >= Cache->PoolUsed &&
      Cache->PoolSize - Cache->PoolUsed >= sizeof(CacheNode)) {
    auto* node = reinterpret_cast<CacheNode*>(Cache->Pool + Cache->PoolUsed);
    Cache->PoolUsed += sizeof(CacheNode);
    return node;
  }
  CacheNode* node = Cache->FreeTail;
  if (node == nullptr) return nullptr;
  Cache->FreeTail = node->Prev;
  if (Cache->FreeTail != nullptr) {
    Cache->FreeTail->Next = nullptr;
  } else {
    Cache->FreeHead = nullptr;
  }
  if (Cache->FreeCount != 0) --Cache->FreeCount;
  return node;
}

// True for a node that was carved from the pool and is linked into a bucket.
bool IsBucketNode(const NameCache* Cache, const CacheNode* Node) {
  const UINTN pool = Address(Cache->Pool);
  const UINTN at = Address(Node);
  if (Node == nullptr || at < pool || at - pool >= Cache->PoolUsed) return false;
  if ((at - pool) % sizeof(CacheNode) != 0) return false;
  return Node->Bucket < CACHE_BUCKETS;
}

VOID RemoveNode(NameCache* Cache, CacheNode* Node) {
  CacheBucket& bucket = Cache->Buckets[Node->Bucket];
  if (Node->Prev != nullptr) {
    Node->Prev->Next = Node->Next;
  } else {
    bucket.Head = Node->Next;
  }
  if (Node->Next != nullptr) {
    Node->Next->Prev = Node->Prev;
  } else {
    bucket.Tail = Node->Prev;
  }
  if (bucket.Count != 0) --bucket.Count;
  Node->Bucket = CACHE_FREE_NODE;
  Node->Record = nullptr;
  Node->Newest = nullptr;
  Node->Next = nullptr;
  Node->Prev = Cache->FreeTail;
  if (Cache->FreeTail != nullptr) {
    Cache->FreeTail->Next = Node;
  } else {
    Cache->FreeHead = Node;
  }
  Cache->FreeTail = Node;
  ++Cache->FreeCount;
}

// A record the cache can index: a current first record of a listed store whose name and GUID can
// be read. Fills *Name.
bool IndexableRecord(const NvarRecord* Record, const StoreDescriptor* Store, StoredName* Name) {
  if (!ValidateRecord(Record, Store)) return false;
  if ((Record->Flags & NVAR_VALID) == 0) return false;
  if (!ReadStoredName(Record, Name)) return false;
  return RecordGuid(Record, Store) != nullptr;
}

// CacheInsert for a record already checked: a node when one can be had, and the bucket's count
// raised in every case.
VOID InsertRecord(NameCache* Cache, const NvarRecord* Record, UINT32 StoreIndex,
                  const StoredName& Name) {
  CacheNode probe = {};
  SetNodeName(&probe, Name);
  CacheNode* node = TakeNode(Cache);
  if (node != nullptr) {
    *node = probe;
    node->Record = Record;
    node->Newest = nullptr;
    node->StoreIndex = StoreIndex;
    AppendToBucket(Cache, node);
  }
  ++Cache->Buckets[probe.Bucket].Count;
}

// CacheUpdate for a record already checked. Within one store the earlier record of a name is the
// one a search finds, so a node already naming an earlier record of the same store keeps it.
VOID UpdateRecord(NameCache* Cache, const NvarRecord* Record, UINT32 StoreIndex,
                  const StoredName& Name) {
  CacheNode probe = {};
  SetNodeName(&probe, Name);
  const StoreDescriptor* store = &gStoreList.Slots[StoreIndex];
  for (CacheNode* node = Cache->Buckets[probe.Bucket].Head; node != nullptr; node = node->Next) {
    if (node->NameHash != probe.NameHash || node->PrefixLength != probe.PrefixLength ||
        node->Prefix.Words[0] != probe.Prefix.Words[0] ||
        node->Prefix.Words[1] != probe.Prefix.Words[1]) {
      continue;
    }
    const StoreDescriptor* nodeStore = NodeStore(node);
    if (nodeStore == nullptr || (node->Record->Flags & NVAR_VALID) == 0) continue;
    if (!SameLookupName(node->Record, nodeStore, Record, store)) continue;
    if (node->StoreIndex == StoreIndex && Address(node->Record) < Address(Record)) return;
    node->Record = Record;
    node->Newest = nullptr;
    node->StoreIndex = StoreIndex;
    return;
  }
  InsertRecord(Cache, Record, StoreIndex, Name);
}

VOID RebuildCache(NameCache* Cache) {
  Cache->PoolUsed = 0;
  for (CacheBucket& bucket : Cache->Buckets)
    bucket = CacheBucket{};
  Cache->FreeCount = 0;
  Cache->FreeHead = nullptr;
  Cache->FreeTail = nullptr;
  // Later stores first: the copy in the lowest-numbered store, the visible one, is indexed last
  // and takes over the node.
  for (UINT32 i = ListedStores(); i-- > 0;) {
    const StoreDescriptor* store = &gStoreList.Slots[i];
    for (const NvarRecord* record = FirstVariable(store); record != nullptr;
         record = NextVariable(record, store)) {
      StoredName name = {};
      if (IndexableRecord(record, store, &name)) UpdateRecord(Cache, record, i, name);
    }
  }
}

// What a bucket walk for one name found.
struct BucketSearch {
  CacheNode* Node;         // the node whose record matches, or null
  StoreDescriptor* Store;  // its store
  UINTN NameLength;        // the record's stored name length, terminator included
  bool FallBack;           // without a node: the full search is needed
};

// Walks the bucket of Name for the node of Name/Guid. A node whose record was retired is stale,
// unless AcceptRetired (the node of a copy that was just retired is being looked for).
BucketSearch SearchBucket(NameCache* Cache, const CHAR16* Name, const EFI_GUID* Guid,
                          bool AcceptRetired) {
  BucketSearch result = {};
  const CacheBucket& bucket = Cache->Buckets[BucketOf(Name[0])];
  const NameKey key = KeyOfName(Name);
  UINT64 walked = 0;
  bool staleSeen = false;
  for (CacheNode* node = bucket.Head; node != nullptr; node = node->Next) {
    ++walked;
    if (!PrefixAdmits(node, key)) continue;
    StoreDescriptor* store = NodeStore(node);
    if (store == nullptr) {
      staleSeen = true;
      continue;
    }
    const bool retired = (node->Record->Flags & NVAR_VALID) == 0;
    if (retired && !AcceptRetired) {
      staleSeen = true;
      continue;
    }
    UINTN nameLength = 0;
    StoredName stored = {};
    if (!ReadStoredName(node->Record, &stored) || !NodeFitsName(node, stored)) {
      // The record at the node's address is not the one the node was made for.
      staleSeen = true;
      continue;
    }
    if (MatchRecord(node->Record, Name, Guid, store, &nameLength)) {
      result.Node = node;
      result.Store = store;
      result.NameLength = nameLength;
      return result;
    }
  }
  result.FallBack = staleSeen || walked < bucket.Count;
  return result;
}

}  // namespace

VOID CacheEnable(VOID* Pool, UINTN Size) {
  if (Pool == nullptr || gNameCache.Retired) return;
  // Nodes hold pointers: carve them from an aligned start.
  const UINTN start = Address(Pool);
  const UINTN skip = (NODE_ALIGNMENT - start % NODE_ALIGNMENT) % NODE_ALIGNMENT;
  if (Size < skip) return;
  NameCache* cache = &gNameCache.Cache;
  *cache = NameCache{};
  cache->Pool = static_cast<UINT8*>(Pool) + skip;
  cache->PoolSize = Size - skip;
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

  const BucketSearch found = SearchBucket(cache, Name, Guid, false);
  if (found.Node == nullptr) {
    if (FallBack != nullptr) *FallBack = found.FallBack;
    return nullptr;
  }
  CacheNode* node = found.Node;
  // The chain only grows at its end: follow it on from the newest record seen. A newest record
  // that no longer looks like a later part of a chain (a rewrite the cache missed) is dropped.
  const NvarRecord* newest = nullptr;
  const NvarRecord* seen = node->Newest;
  if (seen == node->Record) {
    newest = LastInChain(seen, found.Store);
  } else if (seen != nullptr && Address(seen) > Address(node->Record) &&
             ValidateRecord(seen, found.Store) && (seen->Flags & NVAR_DATA_ONLY) != 0) {
    newest = LastInChain(seen, found.Store);
  }
  if (newest == nullptr) newest = LastInChain(node->Record, found.Store);
  node->Newest = newest;
  if (NameLength != nullptr) *NameLength = found.NameLength;
  if (Store != nullptr) *Store = found.Store;
  if (Record != nullptr) *Record = node->Record;
  if (Newest != nullptr) *Newest = newest;
  if (FallBack != nullptr) *FallBack = false;
  return node;
}

VOID CacheInsert(const NvarRecord* Record, const StoreDescriptor* Store) {
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr) return;
  UINT32 index = 0;
  if (!StoreIndexOf(Store, &index)) return;  // a record outside the StoreList is never looked up
  StoredName name = {};
  if (!IndexableRecord(Record, Store, &name)) {
    // The caller's record cannot be read: its bucket is unknown, so start over from the stores.
    RebuildCache(cache);
    return;
  }
  InsertRecord(cache, Record, index, name);
}

VOID CacheUpdate(const NvarRecord* Record, const StoreDescriptor* Store) {
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr) return;
  UINT32 index = 0;
  if (!StoreIndexOf(Store, &index)) return;
  StoredName name = {};
  if (!IndexableRecord(Record, Store, &name)) {
    RebuildCache(cache);
    return;
  }
  UpdateRecord(cache, Record, index, name);
}

VOID CacheForget(const CHAR16* Name, const EFI_GUID* Guid, const StoreDescriptor* Store) {
  // The copy that becomes visible is found by searching the whole StoreList, whichever store the
  // retired copy lay in: a defaults store or a later writable store may hold the variable.
  (void)Store;
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr || Name == nullptr || Guid == nullptr) return;
  const BucketSearch found = SearchBucket(cache, Name, Guid, true);
  if (found.Node == nullptr) return;
  const UINT32 count = ListedStores();
  for (UINT32 i = 0; i < count; ++i) {
    const NvarRecord* record = FindVariable(Name, Guid, &gStoreList.Slots[i], nullptr);
    if (record == nullptr) continue;
    found.Node->Record = record;
    found.Node->Newest = nullptr;
    found.Node->StoreIndex = i;
    return;
  }
  RemoveNode(cache, found.Node);
}

VOID CacheRemove(CacheNode* Node) {
  NameCache* cache = gNameCache.Root;
  if (cache == nullptr || !IsBucketNode(cache, Node)) return;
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
