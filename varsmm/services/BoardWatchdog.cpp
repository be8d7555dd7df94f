// The board watchdog around every SetVariable request: arming and stopping the timer in logical
// device 0x08 of the Super I/O chip, and the settling delay written to the delay port.
#include "common/Driver.h"

#include "varsmm/services/BoardWatchdog.h"

#include "common/Frame.h"

namespace {

constexpr UINT8 CONFIG_ENTER_KEY = 0x87;  // written twice to the index port
constexpr UINT8 CONFIG_EXIT_KEY = 0xAA;
constexpr UINT8 DEVICE_SELECT = 0x07;  // global register that selects the logical device
// What the device-select register reads as while the chip is not in configuration mode.
constexpr UINT8 NOT_IN_CONFIG_MODE = 0xFF;

constexpr UINT8 WATCHDOG_DEVICE = 0x08;
constexpr UINT8 WATCHDOG_ACTIVATE = 0x30;
constexpr UINT8 WATCHDOG_CONTROL = 0xF5;
constexpr UINT8 WATCHDOG_COUNTER = 0xF6;
constexpr UINT8 WATCHDOG_STATUS = 0xF7;
constexpr UINT8 WATCHDOG_TIMEOUT = 0x0F;
// Two further logical devices take part: bit 0x40 of device 0x0B register 0xE6 is set while the
// timer is armed, and bit 0x80 of device 0x0D register 0xF0 is set on arming and left set.
constexpr UINT8 DEVICE_0B = 0x0B;
constexpr UINT8 DEVICE_0B_WATCHDOG_GATE = 0xE6;
constexpr UINT8 DEVICE_0D = 0x0D;
constexpr UINT8 DEVICE_0D_WATCHDOG_ENABLE = 0xF0;

constexpr UINT8 DELAY_PATTERN[] = {0x55, 0xAA, 0x55, 0xAA};
constexpr UINTN DELAY_ROUNDS = 5;

// Returns the SMM CPU I/O protocol, or null when the SMST or its port services are missing.
EFI_SMM_CPU_IO2_PROTOCOL* PortIo() {
  if (gFrame.Smst == nullptr) return nullptr;
  EFI_SMM_CPU_IO2_PROTOCOL* io = &gFrame.Smst->SmmIo;
  if (io->Io.Read == nullptr || io->Io.Write == nullptr) return nullptr;
  return io;
}

VOID PortWrite(EFI_SMM_CPU_IO2_PROTOCOL* io, UINT16 port, UINT8 value) {
  (VOID) io->Io.Write(io, SMM_IO_UINT8, port, 1, &value);
}

// Returns the byte read from port (0xFF, as an undriven bus reads, if the read fails).
UINT8 PortRead(EFI_SMM_CPU_IO2_PROTOCOL* io, UINT16 port) {
  UINT8 value = 0xFF;
  (VOID) io->Io.Read(io, SMM_IO_UINT8, port, 1, &value);
  return value;
}

// Selects logical device `device`, then register `reg`.
VOID SelectRegister(EFI_SMM_CPU_IO2_PROTOCOL* io, UINT8 device, UINT8 reg) {
  PortWrite(io, SUPER_IO_INDEX_PORT, DEVICE_SELECT);
  PortWrite(io, SUPER_IO_DATA_PORT, device);
  PortWrite(io, SUPER_IO_INDEX_PORT, reg);
}

// Returns register `reg` of logical device `device`.
UINT8 ReadRegister(EFI_SMM_CPU_IO2_PROTOCOL* io, UINT8 device, UINT8 reg) {
  SelectRegister(io, device, reg);
  return PortRead(io, SUPER_IO_DATA_PORT);
}

VOID WriteRegister(EFI_SMM_CPU_IO2_PROTOCOL* io, UINT8 device, UINT8 reg, UINT8 value) {
  SelectRegister(io, device, reg);
  PortWrite(io, SUPER_IO_DATA_PORT, value);
}

// Read-modify-write: the selection is made again before the write.
VOID SetBits(EFI_SMM_CPU_IO2_PROTOCOL* io, UINT8 device, UINT8 reg, UINT8 bits) {
  const UINT8 value = ReadRegister(io, device, reg);
  WriteRegister(io, device, reg, static_cast<UINT8>(value | bits));
}

VOID ClearBits(EFI_SMM_CPU_IO2_PROTOCOL* io, UINT8 device, UINT8 reg, UINT8 bits) {
  const UINT8 value = ReadRegister(io, device, reg);
  WriteRegister(io, device, reg, static_cast<UINT8>(value & ~bits));
}

// Returns the device-select register as read before entering configuration mode (0xFF when the
// chip was not in it), then enters configuration mode.
UINT8 EnterConfigMode(EFI_SMM_CPU_IO2_PROTOCOL* io) {
  const UINT8 previous = ReadRegister(io, DEVICE_0B, DEVICE_SELECT);
  PortWrite(io, SUPER_IO_INDEX_PORT, CONFIG_ENTER_KEY);
  PortWrite(io, SUPER_IO_INDEX_PORT, CONFIG_ENTER_KEY);
  return previous;
}

// Leaves configuration mode only when EnterConfigMode found the chip outside it.
VOID RestoreConfigMode(EFI_SMM_CPU_IO2_PROTOCOL* io, UINT8 previous) {
  if (previous == NOT_IN_CONFIG_MODE) PortWrite(io, SUPER_IO_INDEX_PORT, CONFIG_EXIT_KEY);
}

}  // namespace

VOID ArmBoardWatchdog() {
  EFI_SMM_CPU_IO2_PROTOCOL* io = PortIo();
  if (io == nullptr) return;
  const UINT8 previous = EnterConfigMode(io);
  SetBits(io, DEVICE_0B, DEVICE_0B_WATCHDOG_GATE, 0x40);
  SetBits(io, DEVICE_0D, DEVICE_0D_WATCHDOG_ENABLE, 0x80);
  SetBits(io, WATCHDOG_DEVICE, WATCHDOG_ACTIVATE, 0x01);
  ClearBits(io, WATCHDOG_DEVICE, WATCHDOG_CONTROL, 0x02);
  WriteRegister(io, WATCHDOG_DEVICE, WATCHDOG_COUNTER, 0x00);
  ClearBits(io, WATCHDOG_DEVICE, WATCHDOG_STATUS, 0x10);
  ClearBits(io, WATCHDOG_DEVICE, WATCHDOG_CONTROL, 0x08);
  (VOID) ReadRegister(io, WATCHDOG_DEVICE, WATCHDOG_COUNTER);
  WriteRegister(io, WATCHDOG_DEVICE, WATCHDOG_COUNTER, WATCHDOG_TIMEOUT);
  RestoreConfigMode(io, previous);
}

VOID BoardWatchdogDelay() {
  EFI_SMM_CPU_IO2_PROTOCOL* io = PortIo();
  if (io == nullptr) return;
  for (UINTN round = 0; round < DELAY_ROUNDS; ++round) {
    for (const UINT8 value : DELAY_PATTERN)
      PortWrite(io, DELAY_PORT, value);
  }
}

VOID StopBoardWatchdog() {
  EFI_SMM_CPU_IO2_PROTOCOL* io = PortIo();
  if (io == nullptr) return;
  const UINT8 previous = EnterConfigMode(io);
  ClearBits(io, DEVICE_0B, DEVICE_0B_WATCHDOG_GATE, 0x40);
  SetBits(io, WATCHDOG_DEVICE, WATCHDOG_ACTIVATE, 0x01);
  WriteRegister(io, WATCHDOG_DEVICE, WATCHDOG_COUNTER, 0x00);
  ClearBits(io, WATCHDOG_DEVICE, WATCHDOG_STATUS, 0x10);
  ClearBits(io, WATCHDOG_DEVICE, WATCHDOG_ACTIVATE, 0x01);
  RestoreConfigMode(io, previous);
}
