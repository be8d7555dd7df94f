// The work heap's block allocator.
#include "common/Driver.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "varsmm/cert/BlockHeap.h"

namespace {

BlockDescriptor* DescriptorAt(UINT64 Address) {
  return reinterpret_cast<BlockDescriptor*>(static_cast<UINTN>(Address));
}

// The heap, reset first when the allocator has not laid it out yet; null when there is none.
WORK_HEAP_HEADER* ReadyHeap() {
  WORK_HEAP_HEADER* heap = gFrame.WorkHeap;
  if (heap == nullptr) return nullptr;
  if (heap->LowestDescriptor == 0) BlockReset();
  return heap;
}

}  // namespace

VOID BlockReset() {
  WORK_HEAP_HEADER* heap = gFrame.WorkHeap;
  if (heap == nullptr) return;
  ZeroMem(reinterpret_cast<VOID*>(static_cast<UINTN>(heap->BlockAreaStart)),
          static_cast<UINTN>(heap->UsableLength));
  heap->LowestDescriptor = heap->DescriptorTop;
  BlockDescriptor* top = DescriptorAt(heap->DescriptorTop);
  top->Address = heap->BlockAreaStart;
  top->Count = 0;
  top->InUse = 0;
  heap->HighWaterMark = heap->BlockAreaStart;
}

VOID* BlockAlloc(UINTN Size) {
  WORK_HEAP_HEADER* heap = ReadyHeap();
  if (heap == nullptr) return nullptr;
  // A run of no blocks would share its address with the next run carved.
  if (Size == 0 || Size > BLOCK_RUN_MAX * BLOCK_SIZE) return nullptr;
  const UINTN blocks = (Size + BLOCK_SIZE - 1) / BLOCK_SIZE;
  if (heap->LowestDescriptor > heap->DescriptorTop) return nullptr;

  for (UINT64 at = heap->LowestDescriptor; at <= heap->DescriptorTop;
       at += sizeof(BlockDescriptor)) {
    BlockDescriptor* descriptor = DescriptorAt(at);
    if (descriptor->InUse == 0 && descriptor->Count >= blocks) {
      descriptor->InUse = 1;
      return reinterpret_cast<VOID*>(static_cast<UINTN>(descriptor->Address));
    }
  }

  const BlockDescriptor* lowest = DescriptorAt(heap->LowestDescriptor);
  const UINT64 start = lowest->Address + static_cast<UINT64>(lowest->Count) * BLOCK_SIZE;
  const UINT64 slot = lowest->Count == 0 ? heap->LowestDescriptor
                                         : heap->LowestDescriptor - sizeof(BlockDescriptor);
  const UINT64 end = start + blocks * BLOCK_SIZE;
  // The mark follows demand even when the run does not fit, but never past the heap's end.
  const UINT64 heapEnd = heap->BlockAreaStart + heap->UsableLength;
  const UINT64 mark = end < heapEnd ? end : heapEnd;
  if (mark > heap->HighWaterMark) heap->HighWaterMark = mark;
  if (end >= slot) return nullptr;

  BlockDescriptor* descriptor = DescriptorAt(slot);
  descriptor->Address = start;
  descriptor->Count = static_cast<UINT8>(blocks);
  descriptor->InUse = 1;
  heap->LowestDescriptor = slot;
  return reinterpret_cast<VOID*>(static_cast<UINTN>(start));
}

VOID BlockFree(VOID* Pointer) {
  WORK_HEAP_HEADER* heap = ReadyHeap();
  if (heap == nullptr) return;
  const auto address = reinterpret_cast<UINT64>(Pointer);
  for (UINT64 at = heap->LowestDescriptor; at <= heap->DescriptorTop;
       at += sizeof(BlockDescriptor)) {
    BlockDescriptor* descriptor = DescriptorAt(at);
    if (descriptor->InUse != 0 && descriptor->Address == address) {
      descriptor->InUse = 0;
      ZeroMem(Pointer, static_cast<UINTN>(descriptor->Count) * BLOCK_SIZE);
      return;
    }
  }
}
