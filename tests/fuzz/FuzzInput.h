// What the fuzz targets share: a reader over the fuzzer's input that never runs past its end,
// unaligned little-endian loads and stores on request bytes, and the byte loops of the targets'
// own checks and request building, kept out of the coverage feedback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// A target's own byte loop (a check over every byte of an answer, a pattern filled into request
// data) gets no coverage feedback: each iteration would report a comparison, for no path worth
// steering towards, and cost more than the request it checks. Kept out of line, as feedback is
// added after inlining. The sanitizers still check it.
#define FUZZ_UNTRACED __attribute__((noinline, no_sanitize("coverage")))

namespace fuzz {

using Bytes = std::vector<uint8_t>;

template <typename T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
inline uint16_t Load16(const uint8_t* at) {
  return Load<uint16_t>(at);
}
inline uint32_t Load32(const uint8_t* at) {
  return Load<uint32_t>(at);
}
inline uint64_t Load64(const uint8_t* at) {
  return Load<uint64_t>(at);
}
inline void Store64(uint8_t* at, uint64_t value) {
  std::memcpy(at, &value, sizeof value);
}

// Fills size bytes with first + i * step + (i >> 8) at byte i: data whose every byte depends on
// its place, so that a byte stored at the wrong offset reads back different. The callers fill
// request buffers they have just sized, so the fill runs without the sanitizers' checks, which
// lets it run a vector at a time.
FUZZ_UNTRACED __attribute__((no_sanitize("address", "undefined"))) inline void FillPattern(
    uint8_t* to, size_t size, uint8_t first, uint8_t step) {
  // Byte i of each 256-byte block is the block's first row byte plus the block's number.
  uint8_t row[256];
  for (size_t j = 0; j < 256; ++j)
    row[j] = static_cast<uint8_t>(first + j * step);
  for (size_t block = 0; block * 256 < size; ++block) {
    const size_t n = size - block * 256 < 256 ? size - block * 256 : 256;
    uint8_t* out = to + block * 256;
    for (size_t j = 0; j < n; ++j)
      out[j] = static_cast<uint8_t>(row[j] + block);
  }
}

// True when every one of the size bytes at at is value.
FUZZ_UNTRACED inline bool AllBytesAre(const uint8_t* at, size_t size, uint8_t value) {
  for (size_t i = 0; i < size; ++i) {
    if (at[i] != value) return false;
  }
  return true;
}

// The input read front to back; past its end every byte reads as 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return offset_ >= size_; }
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  // Up to size bytes, fewer when the input ends.
  Bytes Take(size_t size) {
    const size_t n = size < size_ - offset_ ? size : size_ - offset_;
    Bytes bytes(data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace fuzz
