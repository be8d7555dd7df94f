// A work heap in a static buffer, laid out as driver start-up lays out the one it takes from SMM
// pool, for fuzz targets and benchmarks that call the certificate parser without a Machine.
#pragma once

#include <cstdint>

#include "common/Frame.h"

namespace test {

// Writes the heap header into Buffer (WORK_HEAP_SIZE bytes, 16-byte aligned, owned by the caller
// for as long as the driver code may use it) and makes it the driver's work heap.
inline void UseStaticWorkHeap(uint8_t* Buffer) {
  auto* header = reinterpret_cast<WORK_HEAP_HEADER*>(Buffer);
  const auto base = reinterpret_cast<uint64_t>(Buffer);
  header->BlockAreaStart = base + sizeof(WORK_HEAP_HEADER);
  header->UsableLength = WORK_HEAP_SIZE - sizeof(WORK_HEAP_HEADER);
  header->LowestDescriptor = 0;
  header->DescriptorTop = base + WORK_HEAP_SIZE - 16;
  header->HighWaterMark = header->BlockAreaStart;
  gFrame.WorkHeap = header;
  gFrame.WorkHeapSize = WORK_HEAP_SIZE;
}

}  // namespace test
