// The board watchdog: the exact port accesses of arming, the delay and stopping, against a list
// written out by hand from the register steps, and the chip's state they leave behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/Frame.h"
#include "host/SuperIoChip.h"
#include "tests/support/MachineTest.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/BoardWatchdog.h"

namespace {

using host::PortAccess;
constexpr uint16_t kIndex = 0x2E;
constexpr uint16_t kData = 0x2F;
constexpr uint16_t kDelay = 0xED;

// Forwards every access of the board's ports to the Machine's devices and logs them all in one
// order, so that the delay's place between arming and stopping shows.
class BusLog : public host::PortDevice {
 public:
  BusLog(host::SuperIoChip& chip, host::DelayPort& delay) : chip_(chip), delay_(delay) {}
  uint8_t Read(uint16_t port) override {
    const uint8_t value = Device(port).Read(port);
    log_.push_back(PortAccess{port, value, false});
    return value;
  }
  void Write(uint16_t port, uint8_t value) override {
    log_.push_back(PortAccess{port, value, true});
    Device(port).Write(port, value);
  }
  const std::vector<PortAccess>& Log() const { return log_; }

 private:
  host::PortDevice& Device(uint16_t port) {
    if (port == kDelay) return delay_;
    return chip_;
  }
  host::SuperIoChip& chip_;
  host::DelayPort& delay_;
  std::vector<PortAccess> log_;
};

// One step of the sequence as the register steps state it.
enum class Op : uint8_t {
  Key,       // value written to the index port
  ExitKey,   // 0xAA to the index port, only when the chip was outside configuration mode
  Read,      // select device, register; read value from the data port
  Write,     // select device, register; write value to the data port
  ReadBack,  // the device-select read that finds out the mode: 0xFF or the device number
  Delay,     // 0x55, 0xAA, 0x55, 0xAA to the delay port, five times
};

struct Step {
  Op op;
  uint8_t device;
  uint8_t reg;
  uint8_t value;
};

// Registers of the three logical devices the watchdog touches, set to values with neighbouring
// bits so that a write that does not keep them shows.
struct Preset {
  uint8_t device;
  uint8_t reg;
  uint8_t value;
};
constexpr Preset kPresets[] = {
    {0x0B, 0xE6, 0x21}, {0x0D, 0xF0, 0x03}, {0x08, 0x30, 0x80},
    {0x08, 0xF5, 0xFF}, {0x08, 0xF6, 0x33}, {0x08, 0xF7, 0xFF},
};

// Arming, the delay and stopping, as one request runs them, over the presets above.
const std::vector<Step> kRequest = {
    // Arm.
    {Op::ReadBack, 0x0B, 0x07, 0},
    {Op::Key, 0, 0, 0x87},
    {Op::Key, 0, 0, 0x87},
    {Op::Read, 0x0B, 0xE6, 0x21},
    {Op::Write, 0x0B, 0xE6, 0x61},
    {Op::Read, 0x0D, 0xF0, 0x03},
    {Op::Write, 0x0D, 0xF0, 0x83},
    {Op::Read, 0x08, 0x30, 0x80},
    {Op::Write, 0x08, 0x30, 0x81},
    {Op::Read, 0x08, 0xF5, 0xFF},
    {Op::Write, 0x08, 0xF5, 0xFD},
    {Op::Write, 0x08, 0xF6, 0x00},
    {Op::Read, 0x08, 0xF7, 0xFF},
    {Op::Write, 0x08, 0xF7, 0xEF},
    {Op::Read, 0x08, 0xF5, 0xFD},
    {Op::Write, 0x08, 0xF5, 0xF5},
    {Op::Read, 0x08, 0xF6, 0x00},
    {Op::Write, 0x08, 0xF6, 0x0F},
    {Op::ExitKey, 0, 0, 0xAA},
    // Delay.
    {Op::Delay, 0, 0, 0},
    // Stop.
    {Op::ReadBack, 0x0B, 0x07, 0},
    {Op::Key, 0, 0, 0x87},
    {Op::Key, 0, 0, 0x87},
    {Op::Read, 0x0B, 0xE6, 0x61},
    {Op::Write, 0x0B, 0xE6, 0x21},
    {Op::Read, 0x08, 0x30, 0x81},
    {Op::Write, 0x08, 0x30, 0x81},
    {Op::Write, 0x08, 0xF6, 0x00},
    {Op::Read, 0x08, 0xF7, 0xEF},
    {Op::Write, 0x08, 0xF7, 0xEF},
    {Op::Read, 0x08, 0x30, 0x81},
    {Op::Write, 0x08, 0x30, 0x80},
    {Op::ExitKey, 0, 0, 0xAA},
};

// The port accesses of steps. A chip already in configuration mode reads the device select back
// as the device just selected and is not sent the exit key.
std::vector<PortAccess> Expand(const std::vector<Step>& steps, bool startsInConfigMode) {
  std::vector<PortAccess> accesses;
  auto select = [&](const Step& s) {
    accesses.push_back({kIndex, 0x07, true});
    accesses.push_back({kData, s.device, true});
    accesses.push_back({kIndex, s.reg, true});
  };
  for (const Step& s : steps) {
    switch (s.op) {
      case Op::Key:
        accesses.push_back({kIndex, s.value, true});
        break;
      case Op::ExitKey:
        if (!startsInConfigMode) accesses.push_back({kIndex, s.value, true});
        break;
      case Op::ReadBack:
        select(s);
        accesses.push_back({kData, startsInConfigMode ? s.device : uint8_t{0xFF}, false});
        break;
      case Op::Read:
        select(s);
        accesses.push_back({kData, s.value, false});
        break;
      case Op::Write:
        select(s);
        accesses.push_back({kData, s.value, true});
        break;
      case Op::Delay:
        for (int round = 0; round < 5; ++round) {
          for (uint8_t v : {0x55, 0xAA, 0x55, 0xAA})
            accesses.push_back({kDelay, v, true});
        }
        break;
    }
  }
  return accesses;
}

std::string Describe(const std::vector<PortAccess>& accesses) {
  std::string text;
  char line[64];
  for (size_t i = 0; i < accesses.size(); ++i) {
    const PortAccess& a = accesses[i];
    std::snprintf(line, sizeof(line), "\n  %2zu %s 0x%02X %s 0x%02X", i, a.write ? "out" : "in ",
                  a.port, a.write ? "<-" : "->", a.value);
    text += line;
  }
  return text;
}

class BoardWatchdogTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ResetVarSmmState();
    VarSmmConstructors(nullptr, machine().SystemTable());
    ASSERT_NE(gFrame.Smst, nullptr);
    for (const Preset& p : kPresets)
      Chip().SetRegister(p.device, p.reg, p.value);
    bus_ = std::make_unique<BusLog>(Chip(), *machine().Delay());
    for (uint16_t port : {kIndex, kData, kDelay})
      machine().AttachPort(port, bus_.get());
  }
  void TearDown() override {
    MachineTest::TearDown();
    ResetVarSmmState();
  }
  host::SuperIoChip& Chip() { return *machine().SuperIo(); }
  const std::vector<PortAccess>& Log() const { return bus_->Log(); }

 private:
  std::unique_ptr<BusLog> bus_;
};

class WatchdogSequenceTest : public BoardWatchdogTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(WatchdogSequenceTest, ArmDelayAndStopMakeExactlyTheRegisterSteps) {
  const bool startsInConfigMode = GetParam();
  Chip().SetConfigMode(startsInConfigMode);

  ArmBoardWatchdog();
  EXPECT_EQ(Chip().InConfigMode(), startsInConfigMode);
  BoardWatchdogDelay();
  StopBoardWatchdog();
  EXPECT_EQ(Chip().InConfigMode(), startsInConfigMode);

  const std::vector<PortAccess> expected = Expand(kRequest, startsInConfigMode);
  bool same = Log().size() == expected.size();
  for (size_t i = 0; same && i < expected.size(); ++i) {
    same = Log()[i].port == expected[i].port && Log()[i].write == expected[i].write &&
           Log()[i].value == expected[i].value;
  }
  EXPECT_TRUE(same) << "expected:" << Describe(expected) << "\nmade:" << Describe(Log());
}

INSTANTIATE_TEST_SUITE_P(ChipMode, WatchdogSequenceTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AlreadyInConfigMode" : "NormalMode");
});

TEST_F(BoardWatchdogTest, ArmStartsTheTimerAndStopEndsIt) {
  ArmBoardWatchdog();
  EXPECT_TRUE(Chip().Armed());
  EXPECT_FALSE(Chip().InConfigMode());
  EXPECT_EQ(Chip().Register(0x0B, 0xE6), 0x61);
  EXPECT_EQ(Chip().Register(0x0D, 0xF0), 0x83);
  EXPECT_EQ(Chip().Register(0x08, 0x30), 0x81);
  EXPECT_EQ(Chip().Register(0x08, 0xF5), 0xF5);
  EXPECT_EQ(Chip().Register(0x08, 0xF6), 0x0F);
  EXPECT_EQ(Chip().Register(0x08, 0xF7), 0xEF);

  StopBoardWatchdog();
  EXPECT_FALSE(Chip().Armed());
  EXPECT_FALSE(Chip().InConfigMode());
  EXPECT_EQ(Chip().Register(0x0B, 0xE6), 0x21);
  EXPECT_EQ(Chip().Register(0x0D, 0xF0), 0x83);  // stopping leaves this bit set
  EXPECT_EQ(Chip().Register(0x08, 0x30), 0x80);
  EXPECT_EQ(Chip().Register(0x08, 0xF5), 0xF5);
  EXPECT_EQ(Chip().Register(0x08, 0xF6), 0x00);
  EXPECT_EQ(Chip().Register(0x08, 0xF7), 0xEF);
}

TEST_F(BoardWatchdogTest, StopLooksAtTheChipModeAgain) {
  // The chip is put into configuration mode between arming and stopping: stopping finds it there
  // and leaves it there, whatever arming found.
  ArmBoardWatchdog();
  Chip().SetConfigMode(true);
  StopBoardWatchdog();
  EXPECT_TRUE(Chip().InConfigMode());
  EXPECT_NE(Log().back().port, kIndex);  // no exit key last
  EXPECT_FALSE(Chip().Armed());
}

TEST_F(BoardWatchdogTest, NothingReachesThePortsWithoutTheSmst) {
  ResetVarSmmState();
  ASSERT_EQ(gFrame.Smst, nullptr);
  ArmBoardWatchdog();
  BoardWatchdogDelay();
  StopBoardWatchdog();
  EXPECT_TRUE(Log().empty());
}

}  // namespace
