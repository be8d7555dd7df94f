// Snapshots of a Machine: a copy of every part of its state that drivers and requests change,
// put back in place so that every address a driver holds (handles, events, registrations, memory
// blocks, tables) stays valid.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "host/MachineState.h"

namespace host {

// A new member of the Machine's state must be saved and restored below.
static_assert(sizeof(Machine::State) == 1576,
              "a member was added to Machine::State: save and restore it");

namespace {

// Records kept by pointer: their number and their values.
template <typename T>
std::vector<T> SaveRecords(const std::vector<std::unique_ptr<T>>& records) {
  std::vector<T> values;
  values.reserve(records.size());
  for (const auto& record : records)
    values.push_back(*record);
  return values;
}

// Drops the records made since and gives the others their saved values, in place.
template <typename T>
void RestoreRecords(std::vector<std::unique_ptr<T>>& records, const std::vector<T>& values) {
  if (records.size() > values.size()) records.resize(values.size());
  for (size_t i = 0; i < records.size(); ++i)
    *records[i] = values[i];
}

struct DatabaseValues {
  std::vector<HandleRecord> handles;
  std::vector<ProtocolEntry> entries;
  size_t installCount;
};

DatabaseValues SaveDatabase(const ProtocolDatabase& database) {
  return DatabaseValues{SaveRecords(database.handles), database.entries, database.installCount};
}

void RestoreDatabase(ProtocolDatabase& database, const DatabaseValues& values) {
  RestoreRecords(database.handles, values.handles);
  database.entries = values.entries;
  database.installCount = values.installCount;
}

}  // namespace

struct MachineSnapshot {
  const Machine::State* owner;
  std::vector<uint8_t> reserved;  // the emulator's own SMM structures
  Arena::Saved smram;
  Arena::Saved boot;
  EFI_SYSTEM_TABLE systemTable;
  EFI_BOOT_SERVICES bootServices;
  EFI_RUNTIME_SERVICES runtimeServices;
  DxeServicesTable dxeServices;
  EFI_SMM_BASE2_PROTOCOL smmBase2;
  EFI_SMM_ACCESS2_PROTOCOL smmAccess2;
  EFI_STATUS_CODE_PROTOCOL runtimeStatusCode;
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable;
  DatabaseValues bootDatabase;
  DatabaseValues smmDatabase;
  std::vector<EventRecord> events;
  std::vector<BootNotify> bootNotifies;
  std::vector<SmmNotify> smmNotifies;
  std::vector<SmiHandlerRecord> smiHandlers;
  std::map<uint16_t, PortDevice*> ports;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> memorySpaces;
  std::unique_ptr<SuperIoChip> superIo;
  std::unique_ptr<DelayPort> delayPort;
  HobBuilder hobs;
  size_t publishedHobLists;
  std::vector<uint8_t> publishedHobSource;
  EFI_TPL tpl;
  uint64_t stalledMicroseconds;
  std::vector<StatusCodeRecord> statusCodes;
  std::vector<std::string> missingServices;
  std::vector<std::string> faults;
  std::vector<PortWrite> unclaimedPortWrites;
  std::function<void(const uint8_t*, size_t)> smmPoolFreeWatcher;
};

std::shared_ptr<const MachineSnapshot> Machine::Save() const {
  const State& s = *state_;
  auto snapshot = std::make_shared<MachineSnapshot>();
  MachineSnapshot& m = *snapshot;
  m.owner = &s;
  m.reserved.assign(s.smramMapping.base, s.smramMapping.base + SMRAM_RESERVED_SIZE);
  m.smram = s.smram->Save();
  m.boot = s.boot->Save();
  m.systemTable = s.systemTable;
  m.bootServices = s.bootServices;
  m.runtimeServices = s.runtimeServices;
  m.dxeServices = s.dxeServices;
  m.smmBase2 = s.smmBase2;
  m.smmAccess2 = s.smmAccess2;
  m.runtimeStatusCode = s.runtimeStatusCode;
  m.configurationTable = s.configurationTable;
  m.bootDatabase = SaveDatabase(s.bootDatabase);
  m.smmDatabase = SaveDatabase(s.smmDatabase);
  m.events = SaveRecords(s.events);
  m.bootNotifies = SaveRecords(s.bootNotifies);
  m.smmNotifies = SaveRecords(s.smmNotifies);
  m.smiHandlers = SaveRecords(s.smiHandlers);
  m.ports = s.ports;
  m.memorySpaces = s.memorySpaces;
  if (s.superIo) m.superIo = std::make_unique<SuperIoChip>(*s.superIo);
  if (s.delayPort) m.delayPort = std::make_unique<DelayPort>(*s.delayPort);
  m.hobs = s.hobs;
  m.publishedHobLists = s.publishedHobLists.size();
  m.publishedHobSource = s.publishedHobSource;
  m.tpl = s.tpl;
  m.stalledMicroseconds = s.stalledMicroseconds;
  m.statusCodes = s.statusCodes;
  m.missingServices = s.missingServices;
  m.faults = s.faults;
  m.unclaimedPortWrites = s.unclaimedPortWrites;
  m.smmPoolFreeWatcher = s.smmPoolFreeWatcher;
  return snapshot;
}

void Machine::Restore(const MachineSnapshot& m) {
  State& s = *state_;
  if (m.owner != &s) {
    std::fprintf(stderr, "host::Machine: a snapshot restored into another Machine\n");
    std::abort();
  }
  std::memcpy(s.smramMapping.base, m.reserved.data(), m.reserved.size());
  s.smram->Restore(m.smram);
  s.boot->Restore(m.boot);
  s.bootServices = m.bootServices;
  s.runtimeServices = m.runtimeServices;
  s.dxeServices = m.dxeServices;
  s.smmBase2 = m.smmBase2;
  s.smmAccess2 = m.smmAccess2;
  s.runtimeStatusCode = m.runtimeStatusCode;
  // The configuration table keeps its place while it has room, as it did when it was saved.
  s.configurationTable.assign(m.configurationTable.begin(), m.configurationTable.end());
  s.systemTable = m.systemTable;
  EFI_CONFIGURATION_TABLE* table =
      s.configurationTable.empty() ? nullptr : s.configurationTable.data();
  if (s.systemTable.ConfigurationTable != table) {
    s.systemTable.ConfigurationTable = table;
    s.UpdateSystemTableCrc();
  }
  RestoreDatabase(s.bootDatabase, m.bootDatabase);
  RestoreDatabase(s.smmDatabase, m.smmDatabase);
  RestoreRecords(s.events, m.events);
  RestoreRecords(s.bootNotifies, m.bootNotifies);
  RestoreRecords(s.smmNotifies, m.smmNotifies);
  RestoreRecords(s.smiHandlers, m.smiHandlers);
  s.ports = m.ports;
  s.memorySpaces = m.memorySpaces;
  if (m.superIo) *s.superIo = *m.superIo;
  if (m.delayPort) *s.delayPort = *m.delayPort;
  s.hobs = m.hobs;
  if (s.publishedHobLists.size() > m.publishedHobLists) {
    s.publishedHobLists.resize(m.publishedHobLists);
  }
  s.publishedHobSource = m.publishedHobSource;
  s.tpl = m.tpl;
  s.stalledMicroseconds = m.stalledMicroseconds;
  s.statusCodes = m.statusCodes;
  s.missingServices = m.missingServices;
  s.faults = m.faults;
  s.unclaimedPortWrites = m.unclaimedPortWrites;
  s.smmPoolFreeWatcher = m.smmPoolFreeWatcher;
}

Machine& ReusedMachine(const MachineConfig& Config) {
  static Machine* machine = nullptr;
  static std::shared_ptr<const MachineSnapshot> made;
  if (machine == nullptr) {
    machine = new Machine(Config);
    made = machine->Save();
  } else {
    machine->Restore(*made);
  }
  return *machine;
}

}  // namespace host
