// Making flash image files and telling their layout.
#include "host/FlashImageFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "host/FlashArea.h"

namespace host {

// Makes the bytes of new flash images, works out the layout of existing ones and loads whole
// files. A new image starts as all 0xFF and gets a volume header at the start of each area, which
// is what the detection reads back: first from the start of the image, then from its second half,
// with a fully erased image accepted last. Failures come back as false with a message in *error.
std::vector<uint8_t> NewFlashImage(const FlashImageLayout& layout) {
  std::vector<uint8_t> image(layout.areaSize * (layout.withSpare ? 2 : 1), 0xFF);
  FlashAreaLayout area;
  area.areaSize = layout.areaSize;
  area.stateByte = 0xFF;  // nothing set: the area reads as erased
  WriteFlashArea(image.data(), area);
  if (layout.withSpare) WriteFlashArea(image.data() + layout.areaSize, area);
  return image;
}

bool DetectFlashImageLayout(const std::vector<uint8_t>& image, FlashImageLayout* layout,
                            std::string* error) {
  const size_t size = image.size();
  if (size == 0 || size % kFlashAreaBlockSize != 0) {
    *error = "not a flash image (its size is not a whole number of 4 KiB blocks)";
    return false;
  }
  const FlashAreaInfo first = InspectFlashArea(image.data(), size);
  if (first.signatureValid) {
    if (first.fvLength == size) {
      *layout = {size, false};
      return true;
    }
    if (first.fvLength != 0 && first.fvLength * 2 == size) {
      *layout = {size / 2, true};
      return true;
    }
    *error = "not a flash image (its volume length fits neither one nor two areas)";
    return false;
  }
  // The first area may have been erased while the second one holds the store.
  if (size % (2 * kFlashAreaBlockSize) == 0) {
    // Two equal areas of whole blocks need an even block count: 0x5000 bytes skip this branch,
    // while 0x8000 bytes are tried with a second area at 0x4000.
    const FlashAreaInfo second = InspectFlashArea(image.data() + size / 2, size / 2);
    if (second.signatureValid && second.fvLength == size / 2) {
      *layout = {size / 2, true};
      return true;
    }
    if (std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0xFF; })) {
      *layout = {size / 2, true};
      return true;
    }
  }
  *error = "not a flash image (no firmware volume header)";
  return false;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace host
