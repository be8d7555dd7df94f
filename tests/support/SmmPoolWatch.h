// A watch on a Machine's SMM pool for tests of allocation failures: it grants a number of
// allocations, then refuses with EFI_OUT_OF_RESOURCES, and records the size of every request.
#pragma once

#include <vector>

#include "common/uefi/Base.h"
#include "host/Machine.h"

namespace test {

struct SmmPoolWatch {
  EFI_STATUS(EFIAPI* original)(EFI_MEMORY_TYPE, UINTN, VOID**) = nullptr;
  int granted = 0;  // allocations still granted; -1: all
  std::vector<UINTN> requests;
};
inline SmmPoolWatch gSmmPool;

inline EFI_STATUS EFIAPI WatchedSmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  gSmmPool.requests.push_back(size);
  if (gSmmPool.granted == 0) return EFI_OUT_OF_RESOURCES;
  if (gSmmPool.granted > 0) --gSmmPool.granted;
  return gSmmPool.original(type, size, buffer);
}

// From now on the SMM pool grants `granted` more allocations (-1: all), then refuses; the
// recorded requests start afresh.
inline void WatchSmmPool(host::Machine& machine, int granted) {
  if (gSmmPool.original == nullptr) gSmmPool.original = machine.Smst()->SmmAllocatePool;
  gSmmPool.granted = granted;
  gSmmPool.requests.clear();
  machine.Smst()->SmmAllocatePool = WatchedSmmAllocatePool;
}

// Gives the Machine its own allocator back (nothing when no watch is on).
inline void UnwatchSmmPool(host::Machine& machine) {
  if (gSmmPool.original == nullptr) return;
  machine.Smst()->SmmAllocatePool = gSmmPool.original;
  gSmmPool.original = nullptr;
}

}  // namespace test
