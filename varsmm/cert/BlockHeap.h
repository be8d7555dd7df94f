// The block allocator of the work heap: runs of 128-byte blocks grow upward from the start of the
// block area, their 16-byte descriptors grow downward from its top. Everything the certificate
// parser allocates comes from here, and the caller resets the whole heap around each certificate.
#pragma once

#include "common/uefi/Base.h"

inline constexpr UINTN BLOCK_SIZE = 128;
inline constexpr UINTN BLOCK_RUN_MAX = 255;  // blocks in one run (32,640 bytes)

// One run of blocks. The descriptor at the heap header's DescriptorTop is slot 0; slot n lies 16 ×
// n bytes below it. Live descriptors run from LowestDescriptor (the newest, highest run) up to
// DescriptorTop; a freed run keeps its descriptor and count and is reused whole.
struct BlockDescriptor {
  UINT64 Address;  // first byte of the run
  UINT8 Count;     // 128-byte blocks in the run: 1 to 255, 0 only in the descriptor a reset made
  UINT8 InUse;     // 1 while the run is allocated, 0 after it is freed
  UINT8 Reserved[6];
};
static_assert(sizeof(BlockDescriptor) == 16);
static_assert(__builtin_offsetof(BlockDescriptor, Count) == 8);
static_assert(__builtin_offsetof(BlockDescriptor, InUse) == 9);

// Returns a zero-filled run of Size bytes rounded up to whole blocks, or null when there is no
// work heap, Size is 0 or more than 255 blocks, or the heap is full. A freed run of at least that
// many blocks is reused whole (first fit from the newest run); otherwise a new run is carved above
// the newest one.
VOID* BlockAlloc(UINTN Size);
// Frees the run that begins at Pointer and zeroes it; a pointer that begins no run in use (null
// included) changes nothing. Returns nothing.
VOID BlockFree(VOID* Pointer);
// Zeroes the whole block area and leaves one reset descriptor {block area start, 0 blocks, free}
// at the top, so the heap is empty. Nothing when there is no work heap. Returns nothing.
VOID BlockReset();
