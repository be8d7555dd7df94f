// The natively linked driver's writable globals, saved and put back as one range of bytes. The
// fuzz targets compile the driver with VARSMM_STATE_SECTIONS, which gathers those globals in the
// sections ".varsmm.data" and ".varsmm.bss"; their link (DriverState.ld) collects both into one
// output section between __varsmm_state_start and __varsmm_state_end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" char __varsmm_state_start[];
extern "C" char __varsmm_state_end[];

namespace fuzz {

class DriverGlobals {
 public:
  void Save() {
    saved_.resize(Size());
    Copy(saved_.data(), reinterpret_cast<const uint8_t*>(__varsmm_state_start), saved_.size());
  }
  void Restore() {
    Copy(reinterpret_cast<uint8_t*>(__varsmm_state_start), saved_.data(), saved_.size());
  }
  static size_t Size() { return static_cast<size_t>(__varsmm_state_end - __varsmm_state_start); }

 private:
  // The range holds AddressSanitizer's redzones between the globals: the copy runs unchecked, word
  // by word, and never through the checked memcpy.
  __attribute__((no_sanitize("address"), no_builtin)) static void Copy(uint8_t* to,
                                                                       const uint8_t* from,
                                                                       size_t size) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      *reinterpret_cast<volatile uint64_t*>(to + i) =
          *reinterpret_cast<const volatile uint64_t*>(from + i);
    }
    for (; i < size; ++i)
      *reinterpret_cast<volatile uint8_t*>(to + i) =
          *reinterpret_cast<const volatile uint8_t*>(from + i);
  }

  std::vector<uint8_t> saved_;
};

}  // namespace fuzz
