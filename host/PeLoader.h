// The emulator's PE32+ loader: checks an x86-64 EFI driver image, maps it into this process,
// applies its base relocations and gives each section the page protection it asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

// A PE32+ image mapped into this process; the mapping is released when this is destroyed.
struct LoadedPeImage {
  uintptr_t base = 0;          // where the image's RVA 0 lies
  size_t size = 0;             // SizeOfImage: bytes from base that belong to the image
  uintptr_t entry = 0;         // the relocated entry point
  uint64_t preferredBase = 0;  // ImageBase from the optional header
  size_t mappedLength = 0;     // bytes mapped at base (size rounded up to pages)

  LoadedPeImage() = default;
  LoadedPeImage(const LoadedPeImage&) = delete;
  LoadedPeImage& operator=(const LoadedPeImage&) = delete;
  ~LoadedPeImage();
};

// What LoadPeImage produced: the image, or null with a one-line reason.
struct PeLoadResult {
  std::shared_ptr<LoadedPeImage> image;
  std::string error;
};

// Checks every header field the loader relies on before it is used, then maps the image at an
// address the system picks (or at requestedAddress, which must be page-aligned and free), copies
// headers and sections, applies DIR64 base relocations and sets page protections. Refuses images
// with an import table. Returns the loaded image, or an error and no mapping; never aborts.
PeLoadResult LoadPeImage(const std::vector<uint8_t>& file, uintptr_t requestedAddress = 0);

}  // namespace host
