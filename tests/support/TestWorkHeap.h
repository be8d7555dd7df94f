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
    WORK_HEAP_HEADER* header = LayOutWorkHeap(pool_);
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
    static const uint8_t zeros[WORK_HEAP_SIZE] = {};
    const uint8_t* area = AreaStart();
    const size_t below = header.DescriptorTop - header.BlockAreaStart;
    if (std::memcmp(area, zeros, below) != 0) return false;
    uint64_t address = 0;
    std::memcpy(&address, area + below, sizeof address);
    if (address != header.BlockAreaStart) return false;
    if (std::memcmp(area + below + 8, zeros, header.UsableLength - below - 8) != 0) return false;
    return true;
  }

 private:
  uint8_t* pool_;
  WORK_HEAP_HEADER* previous_;
};
