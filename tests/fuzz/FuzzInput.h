// What the SMI fuzz targets share: a reader over the fuzzer's input that never runs past its end,
// and unaligned little-endian loads and stores on request bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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
