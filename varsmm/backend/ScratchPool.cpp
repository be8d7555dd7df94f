// The three-slot scratch pool.
#include "common/Driver.h"

#include "varsmm/backend/ScratchPool.h"

// While all fields are zero, AcquireScratch returns null and ReleaseScratch ignores its argument.
constinit ScratchPoolState gScratchPool = {};

VOID SetUpScratchPool(VOID* Buffer, UINT32 Size) {
  gScratchPool.Buffer = static_cast<UINT8*>(Buffer);
  gScratchPool.Size = Buffer != nullptr ? Size : 0;
  // A remainder stays unused: 100 bytes give three slots of 33. Fewer than 3 bytes give 0, which
  // counts as not set up.
  gScratchPool.SlotSize = gScratchPool.Size / SCRATCH_SLOT_COUNT;
  // Earlier loans are forgotten, so set-up must not run while a slot is in use.
  gScratchPool.BusyMask = 0;
}

VOID* AcquireScratch(UINTN Size) {
  if (gScratchPool.Buffer == nullptr || gScratchPool.SlotSize == 0) return nullptr;
  if (Size > gScratchPool.SlotSize) return nullptr;
  for (UINT32 slot = 0; slot < SCRATCH_SLOT_COUNT; ++slot) {
    const UINT8 bit = static_cast<UINT8>(1u << slot);
    if ((gScratchPool.BusyMask & bit) != 0) continue;
    // With mask 101 binary, slot 1 is taken, the mask becomes 111 and the next call gets null.
    gScratchPool.BusyMask |= bit;
    return gScratchPool.Buffer + static_cast<UINTN>(slot) * gScratchPool.SlotSize;
  }
  return nullptr;
}

VOID ReleaseScratch(VOID* Pointer) {
  if (Pointer == nullptr || gScratchPool.Buffer == nullptr || gScratchPool.SlotSize == 0) return;
  // Compared as integers: Pointer need not point into the pool at all.
  const UINTN start = reinterpret_cast<UINTN>(gScratchPool.Buffer);
  const UINTN address = reinterpret_cast<UINTN>(Pointer);
  if (address < start) return;
  const UINTN offset = address - start;
  // With slots of 0x1000 bytes, offset 0x1800 is ignored, 0x2000 frees slot 2, and 0x3000 fails
  // the slot check below.
  if (offset % gScratchPool.SlotSize != 0) return;
  const UINTN slot = offset / gScratchPool.SlotSize;
  if (slot >= SCRATCH_SLOT_COUNT) return;
  gScratchPool.BusyMask &= static_cast<UINT8>(~(1u << slot));
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetScratchPool() {
  gScratchPool = ScratchPoolState{};
}
#endif
