// The emulated Super I/O chip and delay port.
#include "host/SuperIoChip.h"

namespace host {

uint8_t SuperIoChip::Read(uint16_t port) {
  // A read of either port breaks up a pair of enter keys.
  keyPending_ = false;
  uint8_t value = 0xFF;
  if (configMode_) {
    value = port == INDEX_PORT ? index_ : Register(global_[DEVICE_SELECT], index_);
  }
  accesses_.push_back(PortAccess{port, value, false});
  return value;
}

void SuperIoChip::Write(uint16_t port, uint8_t value) {
  accesses_.push_back(PortAccess{port, value, true});
  // Both flags are worked out from the old keyPending_ before it is overwritten. From the start
  // state, the first 0x87 sets keyPending_ and the second sets configMode_. In configuration mode
  // firstKey stays false, so 0x87 there just selects register 0x87.
  const bool secondKey = port == INDEX_PORT && value == ENTER_KEY && keyPending_;
  const bool firstKey = port == INDEX_PORT && value == ENTER_KEY && !keyPending_ && !configMode_;
  keyPending_ = firstKey;
  if (!configMode_) {
    if (secondKey) configMode_ = true;
    return;
  }
  if (port == INDEX_PORT) {
    if (value == EXIT_KEY) {
      configMode_ = false;
    } else {
      index_ = value;
    }
    return;
  }
  // The device is looked up at the time of each access. With index_ at 0x07 this write changes the
  // selected device itself, which takes effect from the next access to a register at 0x30 or
  // above.
  Slot(global_[DEVICE_SELECT], index_) = value;
}

void SuperIoChip::SetConfigMode(bool on) {
  configMode_ = on;
  keyPending_ = false;
}

uint8_t SuperIoChip::Register(uint8_t device, uint8_t reg) const {
  return reg < FIRST_DEVICE_REGISTER ? global_[reg] : devices_[device][reg];
}

void SuperIoChip::SetRegister(uint8_t device, uint8_t reg, uint8_t value) {
  Slot(device, reg) = value;
}

uint8_t& SuperIoChip::Slot(uint8_t device, uint8_t reg) {
  return reg < FIRST_DEVICE_REGISTER ? global_[reg] : devices_[device][reg];
}

bool SuperIoChip::Armed() const {
  return (Register(WATCHDOG_DEVICE, WATCHDOG_ACTIVATE) & 0x01) != 0 &&
         Register(WATCHDOG_DEVICE, WATCHDOG_COUNTER) != 0;
}

uint8_t DelayPort::Read(uint16_t /*port*/) {
  return 0xFF;
}

void DelayPort::Write(uint16_t /*port*/, uint8_t value) {
  values_.push_back(value);
}

}  // namespace host
