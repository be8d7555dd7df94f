// Store start-up as the driver entry runs it: the store room loads the images, the services room
// rebuilds the defaults and arranges the StoreList, and this file puts the steps in their order.
#include "common/Driver.h"

#include "varsmm/frame/StoreSetUp.h"

#include "common/Memory.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/services/Defaults.h"

EFI_STATUS SetUpNvStore(NvStoreHobData* Description) {
  StoreDescriptor nv = {};
  const EFI_STATUS status = LoadNvStore(Description, &nv);
  if (EFI_ERROR(status)) return status;

  StoreDescriptor probe = {};
  if (OpenDefaultsStore(u"StdDefaults", &nv, &probe) == nullptr) {
    gStoreStartup.ModeFlags |= MODE_REBUILD;
    gStoreStartup.StdDefaultsMissing = true;
  }
  if ((gStoreStartup.ModeFlags & MODE_REBUILD) != 0) {
    (void)RebuildDefaults(&nv, gStoreStartup.StdDefaultsMissing, 3);
    gStoreStartup.ModeFlags &= ~MODE_REBUILD;
    if (Description != nullptr) Description->ModeFlags &= ~MODE_REBUILD;
  }
  ArrangeStoreTable(&nv);
  return EFI_SUCCESS;
}

EFI_STATUS SetUpStores() {
  NvStoreHobData description = {};
  const bool described = ReadNvStoreHob(&description);
  const UINT64 baseSize =
      described ? (description.StoreSize < NV_STORE_MIN_BASE_SIZE ? NV_STORE_MIN_BASE_SIZE
                                                                  : description.StoreSize)
                : NV_STORE_DEFAULT_SIZE;

  gStoreStartup.ModeFlags = 0;
  ZeroMem(&gStoreList, sizeof gStoreList);
  SetUpScratchPool(nullptr, 0);
  gStoreStartup.ScratchPages = nullptr;
  gStoreStartup.ScratchSize = 0;
  EFI_STATUS status = AllocateScratchPool(baseSize);
  if (EFI_ERROR(status)) return status;

  status = SetUpNvStore(described ? &description : nullptr);
  if (EFI_ERROR(status)) return status;
  status = SetUpVolatileStore();
  if (EFI_ERROR(status)) return status;

  // The name cache indexes the stores now listed.
  SetUpNameCachePool();

  // Each scratch slot must hold a copy of the largest writable store.
  const UINT64 largest = LargestWritableStoreSize(baseSize);
  if (largest != baseSize) {
    ReleaseScratchPool();
    return AllocateScratchPool(largest);
  }
  return EFI_SUCCESS;
}
