// STUB: the record writers (to be replaced by the implementation).
#include "common/Driver.h"

#include "varsmm/services/RecordWriter.h"

EFI_STATUS WriteFullRecord(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*, StoreDescriptor*,
                           const NvarRecord*, const AuthInfo*, const VOID*, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS WriteUpdateRecord(const NvarRecord*, UINTN, UINT32, UINTN, const VOID*, const NvarRecord*,
                             const AuthInfo*, StoreDescriptor*, StoreOps*) { return EFI_UNSUPPORTED; }
EFI_STATUS MarkDeleted(const NvarRecord*, StoreDescriptor*) { return EFI_UNSUPPORTED; }
VOID ReadAuthInfo(const NvarRecord*, const StoreDescriptor*, AuthInfo* Info) { *Info = AuthInfo{}; }
VOID RepairWritePosition(StoreDescriptor*, const UINT8*, UINTN, const NvarRecord*) {}
bool IsStoreClean(const StoreDescriptor*) { return true; }
