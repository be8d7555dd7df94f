// The defaults stores: where "StdDefaults" and "MfgDefaults" stand in the StoreList, and the
// rebuild of the non-volatile store from its defaults at start-up.
#pragma once

#include "varsmm/store/StoreDescriptor.h"

// Fills the StoreList around the loaded non-volatile store as the mode flags ask (manufacturing
// defaults first, standard defaults first or after it), leaving out defaults stores whose
// variable is missing, and points NvStore at its entry.
VOID ArrangeStoreTable(const StoreDescriptor* NvDescriptor);

// Rebuilds the non-volatile store from its defaults. Returns a status; start-up ignores it.
EFI_STATUS RebuildDefaults(StoreDescriptor* NvDescriptor, bool FromFirmware, UINT32 Mode);
