// The Machine fixture: a fresh Machine per test, its records checked when the test ends.
#include "tests/support/MachineTest.h"

namespace test {

void MachineTest::SetUp() {
  machine_ = std::make_unique<host::Machine>(Config());
}

void MachineTest::TearDown() {
  if (machine_ == nullptr) return;
  ExpectCleanMachine();
  machine_.reset();
}

void MachineTest::RemakeMachine(const host::MachineConfig& config) {
  ExpectCleanMachine();
  machine_.reset();  // only one Machine may live at a time
  machine_ = std::make_unique<host::Machine>(config);
}

void MachineTest::ExpectCleanMachine() {
  const std::vector<std::string> missing = machine_->TakeMissingServices();
  const std::vector<std::string> faults = machine_->TakeFaults();
  if (missing.empty() && faults.empty()) return;
  std::string report;
  for (const auto& name : missing)
    report += "\n  missing service: " + name;
  for (const auto& fault : faults)
    report += "\n  fault: " + fault;
  ADD_FAILURE() << "the Machine recorded platform misuse:" << report;
}

uint8_t RecordingPort::Read(uint16_t port) {
  auto it = readValues_.find(port);
  const uint8_t value = it != readValues_.end() ? it->second : 0xFF;
  accesses_.push_back(Access{port, value, false});
  return value;
}

void RecordingPort::Write(uint16_t port, uint8_t value) {
  accesses_.push_back(Access{port, value, true});
}

}  // namespace test
