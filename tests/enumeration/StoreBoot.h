// A fixture that boots VarSmm's stores as the firmware does: an emulated flash part holding a
// store area, the NvStoreHob and flash window describing it, the constructors and store start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashChip.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"

namespace test {

// Bytes before the first record of an area made by AreaBuilder (volume header and file header).
inline constexpr uint32_t kAreaBody = 72 + 24;

// A builder over a headed area in use of size bytes; records go after the headers.
StoreImageBuilder AreaBuilder(size_t size);

class StoreBootTest : public MachineTest {
 protected:
  void TearDown() override;
  // A fresh boot (new Machine after the first) over a flash part with a spare area whose main
  // area holds area. Returns the start-up status.
  EFI_STATUS Boot(const std::vector<uint8_t>& area, uint32_t modeFlags = 0);
  host::FlashChip& flash() { return *flash_; }

 private:
  std::unique_ptr<host::FlashChip> flash_;
  bool booted_ = false;
};

}  // namespace test
