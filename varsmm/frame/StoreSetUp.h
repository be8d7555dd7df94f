// Start-up of the stores as a whole: the NvStore loaded, its defaults stores rebuilt when asked or
// missing, the StoreList arranged by mode, the volatile store, the name cache and the scratch pool.
#pragma once

#include "varsmm/store/StoreStartup.h"

// The whole store start-up. Returns EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND (no flash
// interface), EFI_INVALID_PARAMETER (a HOB naming no area), or the back end's load error.
[[nodiscard]] EFI_STATUS SetUpStores();
// Loads the non-volatile store as Description says (null: a memory-only store), rebuilds its
// defaults when asked or missing, and arranges the StoreList around it. Returns a status as
// SetUpStores.
[[nodiscard]] EFI_STATUS SetUpNvStore(NvStoreHobData* Description);
