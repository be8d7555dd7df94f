// Arranging the StoreList with the defaults stores, and the defaults rebuild.
#include "common/Driver.h"

#include "varsmm/services/Defaults.h"

#include "varsmm/services/Reclaim.h"
#include "varsmm/store/StoreStartup.h"

namespace {

// Appends a defaults store view of Name when the variable exists.
VOID AppendDefaultsStore(const CHAR16* Name, const StoreDescriptor* NvDescriptor) {
  StoreDescriptor* slot = &gStoreList.Slots[gStoreList.StoreCount];
  if (OpenDefaultsStore(Name, NvDescriptor, slot) != nullptr) ++gStoreList.StoreCount;
}

VOID AppendNvStore(const StoreDescriptor* NvDescriptor, bool Shadowed) {
  StoreDescriptor* slot = &gStoreList.Slots[gStoreList.StoreCount++];
  *slot = *NvDescriptor;
  if (Shadowed) slot->Flags |= STORE_SHADOWED;
  gStoreList.NvStore = slot;
}

}  // namespace

VOID ArrangeStoreTable(const StoreDescriptor* NvDescriptor) {
  const UINT32 mode = gStoreStartup.ModeFlags;
  gStoreList.EnumerationStore = 0;
  gStoreList.StoreCount = 0;
  if ((mode & MODE_MANUFACTURING) != 0) AppendDefaultsStore(u"MfgDefaults", NvDescriptor);
  if ((mode & MODE_DEFAULTS_FIRST) != 0) {
    AppendDefaultsStore(u"StdDefaults", NvDescriptor);
    AppendNvStore(NvDescriptor, true);
  } else {
    AppendNvStore(NvDescriptor, (mode & MODE_MANUFACTURING) != 0);
    AppendDefaultsStore(u"StdDefaults", NvDescriptor);
  }
  ScanStore(gStoreList.NvStore);
}

// The rebuild arrives with the write path; until then the store is left as it is.
EFI_STATUS RebuildDefaults(StoreDescriptor* NvDescriptor, bool FromFirmware, UINT32 Mode) {
  (void)NvDescriptor;
  (void)FromFirmware;
  (void)Mode;
  return EFI_SUCCESS;
}
