// varsmm create IMAGE: an erased flash image, written in one go through a temporary file.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "host/FlashImageFile.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/ImageFile.h"

namespace varsmm {

std::function<int()> DefineCreate(CLI::App* sub) {
  struct Options {
    std::string image;
    std::string size;
    bool noSpare = false;
  };
  auto o = std::make_shared<Options>();
  sub->add_option("IMAGE", o->image, "the new image file (must not exist)")->required();
  sub->add_option("--size", o->size,
                  "the size of each area in bytes, a multiple of 4096 (default 262144)");
  sub->add_flag("--no-spare", o->noSpare, "one area, without the spare area");
  return [o] {
    size_t size = kDefaultAreaSize;
    if (!o->size.empty()) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long value = std::strtoull(o->size.c_str(), &end, 0);
      if (*end != '\0' || o->size[0] == '-' || errno != 0 || value % 4096 != 0 ||
          value < host::kMinFlashAreaSize || value > host::kMaxFlashAreaSize) {
        throw UsageFailure("--size must be a multiple of 4096 from " +
                           std::to_string(host::kMinFlashAreaSize) + " to " +
                           std::to_string(host::kMaxFlashAreaSize));
      }
      size = static_cast<size_t>(value);
    }
    if (PathExists(o->image)) throw UsageFailure(o->image + " already exists");
    std::string error;
    if (!WriteFileSafely(o->image, host::NewFlashImage({size, !o->noSpare}), &error))
      throw UsageFailure(error);
    std::cerr << "varsmm: made " << o->image << ": " << (o->noSpare ? "one area" : "two areas")
              << " of " << size / 1024 << " KiB, erased\n";
    return kExitOk;
  };
}

}  // namespace varsmm
