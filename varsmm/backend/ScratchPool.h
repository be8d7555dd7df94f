// The scratch pool: one buffer set up at start-up, cut into three equal slots that the back end
// and the store code borrow for temporary images, so nothing is allocated while an SMI is served.
#pragma once

#include "common/uefi/Base.h"

inline constexpr UINT32 SCRATCH_SLOT_COUNT = 3;

struct ScratchPoolState {
  UINT8* Buffer;    // owned by start-up; null until set up
  UINT32 Size;      // bytes of Buffer
  UINT32 SlotSize;  // Size / 3 (integer division)
  UINT8 BusyMask;   // bit i set: slot i is lent out
};

extern constinit ScratchPoolState gScratchPool;

// Makes Buffer (Size bytes, owned by the caller) the pool, with every slot free. A null Buffer
// leaves the pool not set up. Returns nothing.
VOID SetUpScratchPool(VOID* Buffer, UINT32 Size);
// Returns the lowest free slot, now marked busy, or null when the pool is not set up, Size
// exceeds one slot or all three slots are busy.
VOID* AcquireScratch(UINTN Size);
// Frees the slot that begins at Pointer; any other pointer (null included) is ignored. Returns
// nothing.
VOID ReleaseScratch(VOID* Pointer);

#if defined(VARSMM_HOST_BUILD)
// Returns the pool to its load-time state (not set up).
VOID ResetScratchPool();
#endif
