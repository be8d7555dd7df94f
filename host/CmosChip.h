// The PC's CMOS RAM behind the index port 0x70 and the data port 0x71: 128 bytes, the index's top
// bit being the NMI mask, which the chip ignores.
#pragma once

#include <array>
#include <cstdint>

#include "host/Machine.h"

namespace host {

class CmosChip : public PortDevice {
 public:
  static constexpr uint16_t INDEX_PORT = 0x70;
  static constexpr uint16_t DATA_PORT = 0x71;
  static constexpr uint8_t SECURE_BOOT_BYTE = 0x78;
  static constexpr uint8_t SECURE_BOOT_SETUP_UNLOCKED =
      0x04;  // its bit that unlocks "SecureBootSetup"

  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;

  uint8_t Byte(uint8_t index) const { return bytes_[index & kIndexMask]; }
  void SetByte(uint8_t index, uint8_t value) { bytes_[index & kIndexMask] = value; }
  // Data-port reads so far.
  int DataReads() const { return dataReads_; }

 private:
  static constexpr uint8_t kIndexMask = 0x7F;
  std::array<uint8_t, 128> bytes_{};
  uint8_t index_ = 0;
  int dataReads_ = 0;
};

}  // namespace host
