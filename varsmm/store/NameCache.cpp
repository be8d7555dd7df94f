// The name cache's maintenance entry points. The cache itself is switched on at start-up by the
// driver entry; until then it is disabled and each operation here has nothing to do.
#include "common/Driver.h"

#include "varsmm/store/NameCache.h"

VOID CacheInsert(const NvarRecord*, const StoreDescriptor*) {}

VOID CacheUpdate(const NvarRecord*, const StoreDescriptor*) {}

VOID CacheForget(const CHAR16*, const EFI_GUID*, const StoreDescriptor*) {}

VOID CacheRebuild() {}
