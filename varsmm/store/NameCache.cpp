// STUB: the name cache, disabled: every operation does nothing and lookups fall back.
#include "common/Driver.h"

#include "varsmm/store/NameCache.h"

VOID CacheEnable(VOID* Pool, UINTN Size) {
  (void)Pool;
  (void)Size;
}
VOID CacheDisable() {}
bool CacheEnabled() {
  return false;
}
CacheNode* CacheLookup(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameLength,
                       StoreDescriptor** Store, const NvarRecord** Record,
                       const NvarRecord** Newest, bool* FallBack) {
  (void)Name;
  (void)Guid;
  (void)NameLength;
  (void)Store;
  (void)Record;
  (void)Newest;
  if (FallBack != nullptr) *FallBack = true;
  return nullptr;
}
VOID CacheInsert(const NvarRecord* Record, const StoreDescriptor* Store) {
  (void)Record;
  (void)Store;
}
VOID CacheUpdate(const NvarRecord* Record, const StoreDescriptor* Store) {
  (void)Record;
  (void)Store;
}
VOID CacheForget(const CHAR16* Name, const EFI_GUID* Guid, const StoreDescriptor* Store) {
  (void)Name;
  (void)Guid;
  (void)Store;
}
VOID CacheRemove(CacheNode* Node) {
  (void)Node;
}
VOID CacheRebuild() {}

#if defined(VARSMM_HOST_BUILD)
VOID ResetNameCache() {}
#endif
