// Marks emulator memory addressable or unaddressable for AddressSanitizer, so that a driver that
// reads or writes outside what it was given is stopped at the faulting access. No-ops without it.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VARSMM_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARSMM_HOST_ASAN 1
#endif
#endif

#if defined(VARSMM_HOST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace host {

// Makes [address, address + size) unaddressable.
inline void PoisonMemory(const void* address, size_t size) {
#if defined(VARSMM_HOST_ASAN)
  ASAN_POISON_MEMORY_REGION(address, size);
#else
  (void)address;
  (void)size;
#endif
}

// Makes [address, address + size) addressable again.
inline void UnpoisonMemory(const void* address, size_t size) {
#if defined(VARSMM_HOST_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
  (void)address;
  (void)size;
#endif
}

}  // namespace host
