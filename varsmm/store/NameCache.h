// The name cache: an index from variable names to the visible copy's record, kept beside the
// stores so that lookups need not walk every store. While it is disabled every operation does
// nothing and lookups fall through to the full search of the stores.
#pragma once

#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

struct CacheNode;

// Takes Pool (Size bytes, allocated once by start-up) as the cache's node pool and enables the
// cache, empty. A null pool leaves it disabled.
VOID CacheEnable(VOID* Pool, UINTN Size);
// Turns the cache off for good (the runtime phase): lookups use the full search from then on.
VOID CacheDisable();
// True while the cache is enabled.
bool CacheEnabled();

// The node of Name/Guid, or null; *Store its store, *NameLength the stored name's length in bytes
// with the terminator, *FallBack whether the full search is still needed (true when the cache
// cannot vouch that the variable is absent). *Newest (optional) the newest record of its chain.
CacheNode* CacheLookup(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameLength,
                       StoreDescriptor** Store, const NvarRecord** Record,
                       const NvarRecord** Newest, bool* FallBack);
// Appends a node for a variable that had none.
VOID CacheInsert(const NvarRecord* Record, const StoreDescriptor* Store);
// Points the node of the same variable at Record (a new first record), or inserts one.
VOID CacheUpdate(const NvarRecord* Record, const StoreDescriptor* Store);
// After the visible copy in Store was retired: re-points the node at a defaults copy, or
// releases it.
VOID CacheForget(const CHAR16* Name, const EFI_GUID* Guid, const StoreDescriptor* Store);
// Unlinks Node and puts it on the free list.
VOID CacheRemove(CacheNode* Node);
// Empties the cache and indexes every store of the StoreList again.
VOID CacheRebuild();

#if defined(VARSMM_HOST_BUILD)
VOID ResetNameCache();
#endif
