// A boot of VarSmm's stores on the emulator over a flash image file: the flash part filled from
// the file, the NvStoreHob and flash window describing it, the frame's constructors and the store
// start-up. What start-up wrote to the flash (a first boot formats an area) is saved back.
#pragma once

#include <memory>
#include <string>

#include "host/FlashChip.h"
#include "host/FlashImageFile.h"
#include "host/Machine.h"

namespace varsmm {

class StoreSession {
 public:
  StoreSession() = default;
  ~StoreSession();
  // Reads and checks the image (false with *error: exit 2), then boots (*status: the start-up
  // status; an error means exit 1). Returns true when the image could be read.
  bool Open(const std::string& path, uint32_t modeFlags, std::string* error, EFI_STATUS* status);
  // Writes the flash back to the file when it changed. Returns false with *error on failure.
  bool Save(std::string* error);

 private:
  std::string path_;
  std::vector<uint8_t> original_;
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<host::FlashChip> flash_;
};

// Opens a session over the image at path and boots the stores. With saveStartUp, what start-up
// wrote to the flash is saved at once; without it the caller saves (or not) after its request.
// Returns false with *exitCode set (2: the image cannot be read or written, 1: start-up failed).
bool BootStores(StoreSession* session, const std::string& path, bool saveStartUp, int* exitCode);

}  // namespace varsmm
