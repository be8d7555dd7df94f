// A boot of VarSmm's stores, natively linked, over an emulated flash part: the part's provider
// installed, the NvStoreHob and the flash window describing it, the driver's globals reset as a
// fresh load leaves them, its constructors and the store start-up.
#pragma once

#include <cstdint>

#include "common/uefi/Base.h"
#include "host/FlashChip.h"
#include "host/Machine.h"

namespace host {

// Boots the stores on machine over flash (main area, and the spare area when the part has one),
// with the given mode flags in the NvStoreHob. Returns the provider installation's error, or the
// store start-up's status.
EFI_STATUS BootNativeStores(Machine& machine, FlashChip& flash, uint32_t modeFlags = 0);

}  // namespace host
