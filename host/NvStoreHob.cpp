// NvStoreHob and flash-window set-up on the emulated platform.
#include "host/NvStoreHob.h"

#include <cstring>

namespace host {

namespace {
// {C0EC00FD-C2F8-4E47-90EF-9C8155285BEC}
constexpr EFI_GUID kNvStoreHob = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
}  // namespace

void AddNvStoreHob(Machine& machine, const NvStoreDescription& description) {
  // Zero-filled because no copy below writes bytes 20 to 23: storeSize ends at 20 and modeFlags
  // starts at 24, so that gap reaches the HOB as zeros.
  uint8_t data[28] = {};
  std::memcpy(data + 0, &description.mainAddress, 8);
  std::memcpy(data + 8, &description.spareAddress, 8);
  std::memcpy(data + 16, &description.storeSize, 4);
  std::memcpy(data + 24, &description.modeFlags, 4);
  machine.Hobs().AddGuidHob(kNvStoreHob, data, sizeof data);
  machine.PublishHobs();
}

void AddFlashWindow(Machine& machine, uint64_t base, uint64_t length) {
  // Starting from zero leaves every descriptor field not set below, such as Capabilities and
  // Attributes, at 0.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR window = {};
  window.BaseAddress = base;
  window.Length = length;
  window.GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
  machine.AddMemorySpace(window);
}

}  // namespace host
