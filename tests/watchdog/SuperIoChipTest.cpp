// The emulated Super I/O chip (configuration mode, register addressing, the watchdog view) and the
// board devices a Machine attaches by default.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/SuperIoChip.h"
#include "tests/support/MachineTest.h"

namespace {

using host::SuperIoChip;
// Drives the emulated chip through its index and data ports, first as a standalone object and then
// behind the SmmIo protocol of a Machine. Two 0x87 writes in a row to the index port open
// configuration mode; then an index write selects a register, the data port reaches it, and 0xAA
// closes the mode. SetRegister, Register and SetConfigMode go round the ports, so the tests can
// prepare or inspect state without disturbing the key sequence or the access log. The board tests
// check which device answers on a port, and what the Machine records when none does.
constexpr uint16_t kIndex = SuperIoChip::INDEX_PORT;
constexpr uint16_t kData = SuperIoChip::DATA_PORT;

struct Access {
  uint16_t port;
  bool write;
  uint8_t value;  // written; ignored for reads
};

struct ModeCase {
  const char* name;
  // Order matters, since the chip counts keys across accesses to both of its ports.
  std::vector<Access> accesses;  // made to a chip in normal mode
  bool configMode;
};

class ConfigModeEntryTest : public ::testing::TestWithParam<ModeCase> {};

// Replays the accesses on a fresh chip and checks only the final mode. What a read returns is
// discarded, because here a read matters only as something that breaks the key sequence.
TEST_P(ConfigModeEntryTest, NeedsTwoKeysInARow) {
  SuperIoChip chip;
  for (const Access& a : GetParam().accesses) {
    if (a.write) {
      chip.Write(a.port, a.value);
    } else {
      (void)chip.Read(a.port);
    }
  }
  EXPECT_EQ(chip.InConfigMode(), GetParam().configMode);
}

// A key counts only on the index port, and another access to either port starts the count again.
// In BrokenThenTwoKeys the data write cancels the first 0x87, so it takes the two that follow to
// enter the mode.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ConfigModeEntryTest,
    ::testing::Values(
        ModeCase{"TwoKeys", {{kIndex, true, 0x87}, {kIndex, true, 0x87}}, true},
        ModeCase{"OneKey", {{kIndex, true, 0x87}}, false},
        ModeCase{"KeysOnDataPort", {{kData, true, 0x87}, {kData, true, 0x87}}, false},
        ModeCase{"IndexWriteBetween",
                 {{kIndex, true, 0x87}, {kIndex, true, 0x07}, {kIndex, true, 0x87}},
                 false},
        ModeCase{"DataReadBetween",
                 {{kIndex, true, 0x87}, {kData, false, 0}, {kIndex, true, 0x87}},
                 false},
        ModeCase{
            "BrokenThenTwoKeys",
            {{kIndex, true, 0x87}, {kData, true, 0x01}, {kIndex, true, 0x87}, {kIndex, true, 0x87}},
            true},
        ModeCase{"TwoKeysThenExit",
                 {{kIndex, true, 0x87}, {kIndex, true, 0x87}, {kIndex, true, 0xAA}},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SuperIoChipTest, OutsideConfigModeReadsFFAndIgnoresDataWrites) {
  SuperIoChip chip;
  chip.SetRegister(0x08, 0x30, 0x5A);
  // Register 0x07 selects the device, so the data port accesses to 0x30 below address device 0x08.
  // Being global, it can be set with 0x00 as the device.
  chip.SetRegister(0x00, 0x07, 0x08);
  chip.Write(kIndex, 0x30);
  chip.Write(kData, 0x01);
  EXPECT_EQ(chip.Read(kData), 0xFF);
  EXPECT_EQ(chip.Read(kIndex), 0xFF);
  EXPECT_EQ(chip.Register(0x08, 0x30), 0x5A);
  EXPECT_EQ(chip.SelectedIndex(), 0x00);  // index writes outside the mode select nothing

  // The same accesses in configuration mode reach the register; after 0xAA they no longer do.
  chip.SetConfigMode(true);
  chip.Write(kIndex, 0x30);
  EXPECT_EQ(chip.Read(kData), 0x5A);
  chip.Write(kData, 0x01);
  EXPECT_EQ(chip.Register(0x08, 0x30), 0x01);
  // In configuration mode 0xAA on the index port is the exit command and not a register selection.
  chip.Write(kIndex, 0xAA);
  EXPECT_FALSE(chip.InConfigMode());
  chip.Write(kData, 0x02);
  EXPECT_EQ(chip.Read(kData), 0xFF);
  EXPECT_EQ(chip.Register(0x08, 0x30), 0x01);

  const std::vector<host::PortAccess>& log = chip.Accesses();
  // Four port accesses outside the mode and six after SetConfigMode make ten. Ignored ones are
  // logged too, while the direct register calls are not.
  ASSERT_EQ(log.size(), 10u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].port, kIndex);
  EXPECT_EQ(log[0].value, 0x30);
  EXPECT_FALSE(log[2].write);
  EXPECT_EQ(log[2].value, 0xFF);  // a read logs what it returned
  EXPECT_EQ(log[5].value, 0x5A);
}

// Registers up to 0x2F are shared by all devices, and those from 0x30 up belong to the device
// selected in 0x07. The values go in through the ports and are read back directly, so a mistake in
// the addressing can't cancel itself out.
TEST(SuperIoChipTest, DeviceRegistersFollowTheSelectedDeviceAndGlobalOnesDoNot) {
  SuperIoChip chip;
  chip.SetConfigMode(true);
  auto set = [&](uint8_t reg, uint8_t value) {
    chip.Write(kIndex, reg);
    chip.Write(kData, value);
  };
  auto get = [&](uint8_t reg) {
    chip.Write(kIndex, reg);
    return chip.Read(kData);
  };
  set(0x07, 0x08);
  set(0x30, 0x11);
  set(0xF6, 0x22);
  set(0x2F, 0x33);  // last global register
  set(0x07, 0x0B);
  // Device 0x0B has not been written yet, so it shows 0x00 and not the 0x11 given to device 0x08.
  EXPECT_EQ(get(0x30), 0x00);
  EXPECT_EQ(get(0x2F), 0x33);
  EXPECT_EQ(get(0x07), 0x0B);
  set(0x30, 0x44);
  set(0x07, 0xFF);  // every one of the 256 devices has its own registers
  set(0xFF, 0x55);

  EXPECT_EQ(chip.Register(0x08, 0x30), 0x11);
  EXPECT_EQ(chip.Register(0x08, 0xF6), 0x22);
  EXPECT_EQ(chip.Register(0x0B, 0x30), 0x44);
  EXPECT_EQ(chip.Register(0xFF, 0xFF), 0x55);
  EXPECT_EQ(chip.Register(0x0B, 0xFF), 0x00);
  EXPECT_EQ(chip.Register(0x08, 0x2F), 0x33);
  EXPECT_EQ(chip.Register(0x42, 0x07), 0xFF);  // the device select is itself global
  chip.Write(kIndex, 0x30);
  EXPECT_EQ(chip.Read(kIndex), 0x30);  // the index port reads back the selection
}

// Armed depends on two registers of device 0x08: bit 0 of 0x30 and a non-zero counter in 0xF6. The
// value 0xFE is non-zero but has bit 0 clear, so it disarms the watchdog.
TEST(SuperIoChipTest, WatchdogIsArmedWhenActivatedWithANonZeroCounter) {
  SuperIoChip chip;
  EXPECT_FALSE(chip.Armed());
  chip.SetRegister(0x08, 0x30, 0x01);
  EXPECT_FALSE(chip.Armed());
  chip.SetRegister(0x08, 0xF6, 0x0F);
  EXPECT_TRUE(chip.Armed());
  chip.SetRegister(0x08, 0x30, 0xFE);
  EXPECT_FALSE(chip.Armed());
  chip.SetRegister(0x08, 0x30, 0x01);
  chip.SetRegister(0x0B, 0xF6, 0x00);  // another device's counter does not matter
  EXPECT_TRUE(chip.Armed());
}

// --- The board devices of a Machine ---

using BoardDevicesTest = test::MachineTest;

TEST_F(BoardDevicesTest, ChipAndDelayPortAnswerThroughSmmIo) {
  ASSERT_NE(machine().SuperIo(), nullptr);
  ASSERT_NE(machine().Delay(), nullptr);
  EFI_SMM_CPU_IO2_PROTOCOL& io = machine().Smst()->SmmIo;
  // Two keys, then the selection of register 0x07. Each byte is its own write with a count of 1,
  // because a larger count would move on to the next port.
  uint8_t bytes[] = {0x87, 0x87, 0x07};
  for (uint8_t& b : bytes)
    ASSERT_EQ(io.Io.Write(&io, SMM_IO_UINT8, kIndex, 1, &b), EFI_SUCCESS);
  uint8_t device = 0x08;
  ASSERT_EQ(io.Io.Write(&io, SMM_IO_UINT8, kData, 1, &device), EFI_SUCCESS);
  EXPECT_TRUE(machine().SuperIo()->InConfigMode());
  EXPECT_EQ(machine().SuperIo()->Register(0x00, 0x07), 0x08);

  uint8_t delay[] = {0x55, 0xAA};
  ASSERT_EQ(io.Io.Write(&io, SMM_IO_UINT8, host::DelayPort::PORT, 2, delay), EFI_SUCCESS);
  EXPECT_EQ(machine().Delay()->WriteCount(), 1u);  // a count of 2 walks consecutive ports
  EXPECT_EQ(machine().Delay()->Values(), std::vector<uint8_t>{0x55});
  uint8_t value = 0;
  ASSERT_EQ(io.Io.Read(&io, SMM_IO_UINT8, host::DelayPort::PORT, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xFF);
  // The delay port claims its write; the one to 0xEE has no device.
  ASSERT_EQ(machine().UnclaimedPortWrites().size(), 1u);
  EXPECT_EQ(machine().UnclaimedPortWrites()[0].port, host::DelayPort::PORT + 1);
}

TEST_F(BoardDevicesTest, WithoutBoardDevicesThePortsAreEmpty) {
  host::MachineConfig config;
  config.boardDevices = false;
  RemakeMachine(config);
  EXPECT_EQ(machine().SuperIo(), nullptr);
  EXPECT_EQ(machine().Delay(), nullptr);
  // Taken only after RemakeMachine, so that the protocol belongs to the new machine.
  EFI_SMM_CPU_IO2_PROTOCOL& io = machine().Smst()->SmmIo;
  uint8_t value = 0;
  // Reading an empty port still returns EFI_SUCCESS; the missing device shows only in the recorded
  // fault.
  ASSERT_EQ(io.Io.Read(&io, SMM_IO_UINT8, kData, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(machine().TakeFaults(),
            std::vector<std::string>{"SmmIo.Io.Read: port 0x002f has no device"});
}

TEST_F(BoardDevicesTest, AnAttachedDeviceReplacesTheChipOnItsPort) {
  test::RecordingPort recorder;
  // Only the index port is taken over. The chip still exists but no longer sees the keys, so its
  // log stays empty and it never enters configuration mode.
  machine().AttachPort(kIndex, &recorder);
  EFI_SMM_CPU_IO2_PROTOCOL& io = machine().Smst()->SmmIo;
  uint8_t keys[] = {0x87, 0x87};
  ASSERT_EQ(io.Io.Write(&io, SMM_IO_UINT8, kIndex, 1, &keys[0]), EFI_SUCCESS);
  ASSERT_EQ(io.Io.Write(&io, SMM_IO_UINT8, kIndex, 1, &keys[1]), EFI_SUCCESS);
  EXPECT_EQ(recorder.Accesses().size(), 2u);
  EXPECT_TRUE(machine().SuperIo()->Accesses().empty());
  EXPECT_FALSE(machine().SuperIo()->InConfigMode());
}

}  // namespace
