// Emulated board devices behind port I/O: the Super I/O chip at the index/data pair 0x2E/0x2F,
// with its configuration mode and logical devices, and the delay port 0xED.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/Machine.h"

namespace host {

// One access a device saw, in the order it was made.
struct PortAccess {
  uint16_t port;
  uint8_t value;  // the value written, or the value the read returned
  bool write;
};

// The Super I/O chip. Outside configuration mode it answers every read with 0xFF and ignores data
// writes; two consecutive writes of 0x87 to the index port (no other access between them) enter
// configuration mode, and a write of 0xAA to the index port leaves it. In configuration mode an
// index write selects a register and a data access reads or writes it. Registers 0x00-0x2F are
// global (0x07 selects the logical device); 0x30-0xFF belong to the selected logical device. All
// registers start at 0.
class SuperIoChip : public PortDevice {
 public:
  static constexpr uint16_t INDEX_PORT = 0x2E;
  static constexpr uint16_t DATA_PORT = 0x2F;
  static constexpr uint8_t ENTER_KEY = 0x87;
  static constexpr uint8_t EXIT_KEY = 0xAA;
  static constexpr uint8_t DEVICE_SELECT = 0x07;
  static constexpr uint8_t FIRST_DEVICE_REGISTER = 0x30;
  static constexpr uint8_t WATCHDOG_DEVICE = 0x08;
  static constexpr uint8_t WATCHDOG_ACTIVATE = 0x30;  // bit 0: the timer's logical device is on
  static constexpr uint8_t WATCHDOG_COUNTER = 0xF6;   // timeout counter; 0 stops the timer

  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;

  // Returns true while the chip is in configuration mode.
  bool InConfigMode() const { return configMode_; }
  // Puts the chip into or out of configuration mode directly, as a test's starting point.
  void SetConfigMode(bool on);
  // Returns register reg as logical device `device` sees it (a global register for reg < 0x30).
  uint8_t Register(uint8_t device, uint8_t reg) const;
  // Sets register reg of logical device `device` (a global register for reg < 0x30).
  void SetRegister(uint8_t device, uint8_t reg, uint8_t value);
  // Returns the register the index port selects now.
  uint8_t SelectedIndex() const { return index_; }
  // Returns every access to either port, in order.
  const std::vector<PortAccess>& Accesses() const { return accesses_; }
  void ClearAccesses() { accesses_.clear(); }
  // Returns true when the watchdog timer runs: logical device 0x08 activated (register 0x30 bit 0)
  // with a non-zero timeout counter (register 0xF6).
  bool Armed() const;

 private:
  uint8_t& Slot(uint8_t device, uint8_t reg);

  bool configMode_ = false;
  bool keyPending_ = false;  // the last access was a first 0x87 to the index port
  uint8_t index_ = 0;
  std::array<uint8_t, FIRST_DEVICE_REGISTER> global_{};
  std::array<std::array<uint8_t, 256>, 256> devices_{};
  std::vector<PortAccess> accesses_;
};

// The delay port: no device decodes it on the board, so a write only spends a bus cycle. The
// model counts the writes and keeps their values; reads return 0xFF.
class DelayPort : public PortDevice {
 public:
  static constexpr uint16_t PORT = 0xED;

  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;

  // Returns the number of writes seen.
  size_t WriteCount() const { return values_.size(); }
  // Returns the values written, in order.
  const std::vector<uint8_t>& Values() const { return values_; }
  void Clear() { values_.clear(); }

 private:
  std::vector<uint8_t> values_;
};

}  // namespace host
