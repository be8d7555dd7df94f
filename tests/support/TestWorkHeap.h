// A 64 KiB work heap in host memory, laid out as start-up lays it out (the allocator not yet
// started), and made the frame's work heap for as long as the object lives.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/Frame.h"

class TestWorkHeap {
 public:
  TestWorkHeap() {
    pool_ = static_cast<uint8_t*>(std::aligned_alloc(16, WORK_HEAP_SIZE));
    // Garbage the allocator must clear before it hands anything out.
    std::memset(pool_, 0xA5, WORK_HEAP_SIZE);
    auto* header = reinterpret_cast<WORK_HEAP_HEADER*>(pool_);
    const auto base = reinterpret_cast<uint64_t>(pool_);
    header->BlockAreaStart = base + sizeof(WORK_HEAP_HEADER);
    header->UsableLength = WORK_HEAP_SIZE - sizeof(WORK_HEAP_HEADER);
    header->LowestDescriptor = 0;
    header->DescriptorTop = base + WORK_HEAP_SIZE - 16;
    header->HighWaterMark = base + sizeof(WORK_HEAP_HEADER);
    previous_ = gFrame.WorkHeap;
    gFrame.WorkHeap = header;
  }
  ~TestWorkHeap() {
    gFrame.WorkHeap = previous_;
    std::free(pool_);
  }
  TestWorkHeap(const TestWorkHeap&) = delete;
  TestWorkHeap& operator=(const TestWorkHeap&) = delete;

  WORK_HEAP_HEADER& Header() const { return *reinterpret_cast<WORK_HEAP_HEADER*>(pool_); }
  uint8_t* Pool() const { return pool_; }
  uint8_t* AreaStart() const { return pool_ + sizeof(WORK_HEAP_HEADER); }
  uint8_t* End() const { return pool_ + WORK_HEAP_SIZE; }
  // True when the block area is all zero but for the one descriptor a reset leaves at the top.
  bool IsEmpty() const {
    const WORK_HEAP_HEADER& header = Header();
    if (header.LowestDescriptor != header.DescriptorTop) return false;
    if (header.HighWaterMark != header.BlockAreaStart) return false;
    const uint8_t* area = AreaStart();
    const size_t below = header.DescriptorTop - header.BlockAreaStart;
    for (size_t i = 0; i < below; ++i) {
      if (area[i] != 0) return false;
    }
    uint64_t address = 0;
    std::memcpy(&address, area + below, sizeof address);
    if (address != header.BlockAreaStart) return false;
    for (size_t i = below + 8; i < header.UsableLength; ++i) {
      if (area[i] != 0) return false;
    }
    return true;
  }

 private:
  uint8_t* pool_;
  WORK_HEAP_HEADER* previous_;
};
