// Flash image files: the NVRAM range of a flash part as it holds it, the main area followed by
// the spare area when there is one. A new image carries each area's volume header (so the file
// says how it is laid out) with its file State byte erased: the driver finds no usable area and
// formats one on its first start-up.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace host {

struct FlashImageLayout {
  size_t areaSize = 0;
  bool withSpare = false;
};

// The smallest and largest area the tool makes.
inline constexpr size_t kMinFlashAreaSize = 0x4000;
inline constexpr size_t kMaxFlashAreaSize = 0x1000000;

// The bytes of a new image. areaSize must be a multiple of 4 KiB within the limits above.
std::vector<uint8_t> NewFlashImage(const FlashImageLayout& layout);

// Tells the layout of an image from its volume headers: the first area's FvLength is the area
// size, and the file holds one or two areas of it. A wholly erased file holds two equal areas.
// Returns false with *error set when the bytes are no flash image.
bool DetectFlashImageLayout(const std::vector<uint8_t>& image, FlashImageLayout* layout,
                            std::string* error);

// Reads a whole file. Returns false with *error set when it cannot be read.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace host
