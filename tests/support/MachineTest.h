// A GoogleTest fixture that owns a host::Machine for each test and fails the test when the
// Machine recorded a missing platform service or a fault, printing them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "host/Machine.h"

namespace test {

class MachineTest : public ::testing::Test {
 public:
  // Adds a failure listing every missing service and fault recorded so far, then clears them so
  // that each is reported once.
  void ExpectCleanMachine();

 protected:
  // The configuration of the Machine each test starts with; override to change it.
  virtual host::MachineConfig Config() const { return {}; }

  void SetUp() override;
  // Checks the records (ExpectCleanMachine), then destroys the Machine.
  void TearDown() override;

  // Returns the test's Machine.
  host::Machine& machine() { return *machine_; }
  // Checks the current Machine's records, destroys it and makes a new one with config.
  void RemakeMachine(const host::MachineConfig& config);

 private:
  std::unique_ptr<host::Machine> machine_;
};

// MachineTest for value-parameterised tests (TEST_P).
template <typename T>
class MachineTestWithParam : public MachineTest, public ::testing::WithParamInterface<T> {};

// An 8-bit port device that answers reads from a programmable value per port and logs writes.
class RecordingPort : public host::PortDevice {
 public:
  struct Access {
    uint16_t port;
    uint8_t value;
    bool write;
  };
  // Sets what reads of port return (0xFF until set).
  void SetReadValue(uint16_t port, uint8_t value) { readValues_[port] = value; }
  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;
  // Every access, in order.
  const std::vector<Access>& Accesses() const { return accesses_; }

 private:
  std::map<uint16_t, uint8_t> readValues_;
  std::vector<Access> accesses_;
};

}  // namespace test
