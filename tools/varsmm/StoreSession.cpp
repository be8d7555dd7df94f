// Booting the stores over an image file.
#include "tools/varsmm/StoreSession.h"

#include "tools/varsmm/Cli.h"

#include "host/StoreBoot.h"

namespace varsmm {

// Boots the stores over a copy of an image file's bytes and writes the file only when those bytes
// change. Open keeps what it read in original_, fills the flash from it and starts the stores, and
// Save compares the flash with original_. BootStores runs these steps and turns failures into exit
// codes. The destructor releases the flash before the Machine.
StoreSession::~StoreSession() {
  flash_.reset();
  machine_.reset();
}

bool StoreSession::Open(const std::string& path, uint32_t modeFlags, std::string* error,
                        EFI_STATUS* status) {
  path_ = path;
  if (!host::ReadFile(path, &original_, error)) return false;
  host::FlashImageLayout layout;
  if (!host::DetectFlashImageLayout(original_, &layout, error)) {
    *error = path + ": " + *error;
    return false;
  }
  machine_ = std::make_unique<host::Machine>();
  flash_ = std::make_unique<host::FlashChip>(layout.areaSize, layout.withSpare);
  flash_->Cells() = original_;
  *status = host::BootNativeStores(*machine_, *flash_, modeFlags);
  // True even if start-up failed: that result is only in *status, which the caller must test.
  return true;
}

bool StoreSession::Save(std::string* error) {
  if (!flash_ || flash_->Cells() == original_) return true;
  if (!flash_->Save(path_)) {
    *error = "cannot write " + path_;
    return false;
  }
  // The saved bytes become the new baseline, so a second Save without changes writes nothing.
  original_ = flash_->Cells();
  return true;
}

bool BootStores(StoreSession* session, const std::string& path, bool saveStartUp, int* exitCode) {
  std::string error;
  EFI_STATUS status = EFI_SUCCESS;
  if (!session->Open(path, 0, &error, &status)) {
    *exitCode = UsageError(error);
    return false;
  }
  if (EFI_ERROR(status)) {
    *exitCode = StatusError("store start-up", status);
    return false;
  }
  if (saveStartUp && !session->Save(&error)) {
    *exitCode = UsageError(error);
    return false;
  }
  return true;
}

}  // namespace varsmm
