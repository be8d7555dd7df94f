// The platform pieces that tell VarSmm where its flash store lies: the NvStoreHob and the GCD
// memory space of the flash window.
#pragma once

#include <cstdint>

#include "host/Machine.h"

namespace host {

// The NvStoreHob's data as the PEI phase lays it out (28 bytes).
struct NvStoreDescription {
  uint64_t mainAddress = 0;   // flash address of the main area
  uint64_t spareAddress = 0;  // flash address of the spare area, 0 for none
  uint32_t storeSize = 0;     // bytes of one area
  uint32_t modeFlags = 0;     // manufacturing 0x1, rebuild 0x2, defaults first 0x4, memory only 0x8
};

// Adds the NvStoreHob to the Machine's HOB list and publishes the list again.
void AddNvStoreHob(Machine& machine, const NvStoreDescription& description);
// Describes [base, base + length) as one memory-mapped I/O space of the GCD map (the flash window).
void AddFlashWindow(Machine& machine, uint64_t base, uint64_t length);

}  // namespace host
