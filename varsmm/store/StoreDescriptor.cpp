// The StoreList and the set-up of a descriptor from its image: the derived fields after an image is
// replaced wholesale, and the descriptor of a defaults store carried inside the NV store.
#include "common/Driver.h"

#include "common/Memory.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

constinit StoreListState gStoreList = {};

namespace {

// Image + Offset as an address, computed without pointer arithmetic so that a store smaller than
// one GUID (a tiny defaults store) gives a harmless value that is never dereferenced.
UINT8* ImageAddress(UINT8* Image, UINT64 Offset, UINT64 Back) {
  return reinterpret_cast<UINT8*>(reinterpret_cast<UINTN>(Image) + Offset - Back);
}

}  // namespace

VOID RefreshStore(StoreDescriptor* Store) {
  if (Store == nullptr) return;
  // A body offset beyond the image leaves no room for records.
  const UINT64 body = Store->BodyOffset <= Store->Size ? Store->BodyOffset : Store->Size;
  Store->FirstRecord = ImageAddress(Store->Image, body, 0);
  Store->GuidCount = 0;
  Store->LastRecordSize = 0;
  Store->GuidStoreTop = ImageAddress(Store->Image, Store->Size, NVAR_GUID_SIZE);
  Store->EnumerationHint = nullptr;
  // Until the store is scanned its records may reach the image end.
  Store->FreePointer = ImageAddress(Store->Image, Store->Size, 0);

  const NvarRecord* first = FirstVariable(Store);
  if (first == reinterpret_cast<const NvarRecord*>(Store->FirstRecord)) return;
  if (first != nullptr) {
    Store->FirstRecord = const_cast<UINT8*>(reinterpret_cast<const UINT8*>(first));
    return;
  }
  if (!ValidateRecord(reinterpret_cast<const NvarRecord*>(Store->FirstRecord), Store)) {
    Store->FreePointer = Store->FirstRecord;  // an empty store
  }
}

bool IsDefaultsVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (VariableName == nullptr || VendorGuid == nullptr) return false;
  if (!CompareGuid(*VendorGuid, kDefaultsGuid)) return false;
  return SameString(VariableName, u"StdDefaults") || SameString(VariableName, u"MfgDefaults");
}

StoreDescriptor* OpenDefaultsStore(const CHAR16* Name, const StoreDescriptor* NvStore,
                                   StoreDescriptor* Descriptor) {
  if (Name == nullptr || NvStore == nullptr || Descriptor == nullptr) return nullptr;
  UINTN nameLength = 0;
  const NvarRecord* record = FindVariable(Name, &kDefaultsGuid, NvStore, &nameLength);
  if (record == nullptr) return nullptr;
  UINTN size = 0;
  const UINT8* data = RecordData(record, nameLength, NvStore, &size);
  if (data == nullptr) return nullptr;

  *Descriptor = StoreDescriptor{};
  // A defaults store is read-only (no operations): the image is never written through it.
  Descriptor->Image = const_cast<UINT8*>(data);
  Descriptor->Size = size;
  Descriptor->BodyOffset = 0;
  Descriptor->Operations = nullptr;
  Descriptor->Flags = STORE_DEFAULTS;
  // Not scanned: its free pointer stays at its end and its GUID count at 0.
  RefreshStore(Descriptor);
  return Descriptor;
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetStoreList() {
  gStoreList = StoreListState{};
}
#endif
