// The board watchdog around every SetVariable request: a timer in logical device 0x08 of the
// board's Super I/O chip (index port 0x2E, data port 0x2F), reached through the SMST's SmmIo, and
// the settling delay on port 0xED.
#pragma once

#include "common/uefi/Base.h"

inline constexpr UINT16 SUPER_IO_INDEX_PORT = 0x2E;
inline constexpr UINT16 SUPER_IO_DATA_PORT = 0x2F;
inline constexpr UINT16 DELAY_PORT = 0xED;

// Enters configuration mode when needed and starts the timer.
VOID ArmBoardWatchdog();
// The delay after a request: 0x55, 0xAA, 0x55, 0xAA to the delay port, five times.
VOID BoardWatchdogDelay();
// Stops the timer and leaves configuration mode when arming entered it.
VOID StopBoardWatchdog();
