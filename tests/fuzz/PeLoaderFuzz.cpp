// libFuzzer target over the PE32+ loader: any byte string must be loaded or refused with a reason,
// never crash, read out of bounds or leave a mapping behind. Loaded code is never run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/PeLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  host::PeLoadResult loaded = host::LoadPeImage(file);
  if (loaded.image == nullptr) {
    if (loaded.error.empty()) __builtin_trap();
    return 0;
  }
  const host::LoadedPeImage& image = *loaded.image;
  if (image.entry < image.base || image.entry - image.base >= image.size) __builtin_trap();
  if (image.size > image.mappedLength) __builtin_trap();
  return 0;
}
