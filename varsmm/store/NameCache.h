// The name cache: an index from variable names to the visible copy's record, kept beside the
// stores so that lookups need not walk every store. While it is disabled every operation does
// nothing and lookups fall through to the full search of the stores.
#pragma once

#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

struct CacheNode;

// Takes Pool (Size bytes, allocated once by start-up) as the cache's node table and enables the
// cache, empty: a 64 KiB pool holds 4096 nodes of 16 bytes, of which NameCacheNodeLimit are used
// at most. A null pool leaves it disabled.
VOID CacheEnable(VOID* Pool, UINTN Size);
// Turns the cache off for good (the runtime phase): lookups use the full search from then on and
// CacheEnable no longer has any effect.
VOID CacheDisable();
// True while the cache is enabled.
bool CacheEnabled();
// The most variables the cache holds in a pool of Size bytes; further ones are left to the full
// search.
UINTN NameCacheNodeLimit(UINTN Size);

// The node of Name/Guid, or null; *Store its store, *Record the first record of the visible copy,
// *NameLength the stored name's length in bytes with the terminator, *Newest the newest record of
// its chain (every out is optional). Without a node, *FallBack tells whether the full search is
// still needed: false only when the variable certainly exists in no store.
CacheNode* CacheLookup(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameLength,
                       StoreDescriptor** Store, const NvarRecord** Record,
                       const NvarRecord** Newest, bool* FallBack);
// Appends a node for a variable that had none (Record: its new first record in Store, a StoreList
// slot). A record that cannot be read makes the cache index every store again.
VOID CacheInsert(const NvarRecord* Record, const StoreDescriptor* Store);
// Points the node of the same variable at Record (a new first record), or inserts one.
VOID CacheUpdate(const NvarRecord* Record, const StoreDescriptor* Store);
// After the visible copy in Store was retired: re-points the node at the copy that is now visible
// (a defaults store's, or any later store's), or releases it.
VOID CacheForget(const CHAR16* Name, const EFI_GUID* Guid, const StoreDescriptor* Store);
// Unlinks Node and puts it on the free list; a pointer that is not a node in a bucket is ignored.
VOID CacheRemove(CacheNode* Node);
// Empties the cache and indexes every store of the StoreList again.
VOID CacheRebuild();

#if defined(VARSMM_HOST_BUILD)
// Returns the cache to its load-time state: disabled, no pool.
VOID ResetNameCache();
// Hides the cache from every operation while Suspended (lookups take the full search), keeping
// its nodes; false brings the same nodes back. For tests that compare answers with and without it.
VOID SuspendNameCache(bool Suspended);
#endif
