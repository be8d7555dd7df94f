// The two forms of a driver the Machine starts: linked into this process, or a PE32+ image file
// mapped by the loader. A PE32+ driver's mapping_ holds its LoadedPeImage.
#include <fstream>
#include <iterator>

#include "host/Machine.h"
#include "host/PeLoader.h"

namespace host {

namespace {

const LoadedPeImage* PeImageOf(const std::shared_ptr<void>& mapping) {
  return static_cast<const LoadedPeImage*>(mapping.get());
}

}  // namespace

DriverImage DriverImage::Native(EFI_IMAGE_ENTRY_POINT entry, std::function<void()> reset) {
  DriverImage image;
  image.entry_ = entry;
  image.reset_ = std::move(reset);
  return image;
}

DriverImage DriverImage::LoadPe(const std::string& path, std::string* error) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    if (error != nullptr) *error = path + ": cannot be opened";
    return {};
  }
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(stream)),
                                  std::istreambuf_iterator<char>());
  if (stream.bad()) {
    if (error != nullptr) *error = path + ": read failed";
    return {};
  }
  PeLoadResult loaded = LoadPeImage(file);
  if (loaded.image == nullptr) {
    if (error != nullptr) *error = path + ": " + loaded.error;
    return {};
  }
  DriverImage image;
  image.entry_ = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(loaded.image->entry);
  image.mapping_ = std::move(loaded.image);
  if (error != nullptr) error->clear();
  return image;
}

uintptr_t DriverImage::Base() const {
  return mapping_ != nullptr ? PeImageOf(mapping_)->base : 0;
}

size_t DriverImage::Size() const {
  return mapping_ != nullptr ? PeImageOf(mapping_)->size : 0;
}

}  // namespace host
