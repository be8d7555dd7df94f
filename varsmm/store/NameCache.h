// The name cache: an index from variable names to the visible copy's record, kept beside the
// stores so that lookups need not walk every store. While it is disabled every operation does
// nothing and lookups fall through to the full search of the stores.
#pragma once

#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

// Appends a node for a variable that had none.
VOID CacheInsert(const NvarRecord* Record, const StoreDescriptor* Store);
// Points the node of the same variable at Record (a new first record), or inserts one.
VOID CacheUpdate(const NvarRecord* Record, const StoreDescriptor* Store);
// After the visible copy in Store was retired: re-points the node at a defaults copy, or
// releases it.
VOID CacheForget(const CHAR16* Name, const EFI_GUID* Guid, const StoreDescriptor* Store);
// Empties the cache and indexes every store of the StoreList again.
VOID CacheRebuild();
