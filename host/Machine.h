// The platform emulator: one Machine builds, in process memory, the PI platform a driver meets in
// the DXE phase (system table, boot and runtime services, SMST with SMRAM pool and pages, protocol
// databases with notifications, SMI handlers, configuration tables, port I/O, SMM Base2 and
// Access2, HOB list, DXE services, status codes) and starts drivers on it, linked natively or as
// PE32+ images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/Pi.h"
#include "common/uefi/Smm.h"
#include "common/uefi/SystemTable.h"
#include "host/HobBuilder.h"

namespace host {

struct MachineConfig {
  bool inSmm = true;                    // what SMM Base2 InSmm answers
  size_t smramSize = 32u << 20;         // bytes of the SMRAM arena
  size_t bootPoolSize = 16u << 20;      // bytes of the boot-services pool arena
  size_t commBufferSize = 1u << 20;     // bytes of the communication-buffer area (outside SMRAM)
  bool installSmmAccess2 = true;        // SMM Access2 in the boot-services database
  bool installSmmBase2 = true;          // SMM Base2 in the boot-services database
  bool installBufferValidation = true;  // the buffer-validation protocol in SMM
  bool installStatusCode = true;        // SMM and runtime status-code protocols
  bool installDxeServices = true;       // the DXE services configuration table
  bool boardDevices = true;             // the Super I/O chip at 0x2E/0x2F and the delay port 0xED
};

// One status-code report as a driver made it.
struct StatusCodeRecord {
  bool fromSmm;  // through the SMM protocol (else the runtime one)
  uint32_t type;
  uint32_t value;
  uint32_t instance;
};

// A write to an I/O port that has no device: dropped, as a bus drops it, and recorded.
struct PortWrite {
  uint16_t port;
  uint8_t value;
};

// An 8-bit I/O port device behind SmmIo.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t Read(uint16_t port) = 0;
  virtual void Write(uint16_t port, uint8_t value) = 0;
};

class SuperIoChip;  // host/SuperIoChip.h
class DelayPort;
struct MachineSnapshot;  // host/MachineSnapshot.cpp

// A driver the Machine can start: its entry point, and for a natively linked driver the function
// that returns its globals to their load-time state. A PE32+ driver owns its mapping.
class DriverImage {
 public:
  // A driver linked into this process. Reset is called before every start.
  static DriverImage Native(EFI_IMAGE_ENTRY_POINT entry, std::function<void()> reset);
  // Loads a PE32+ image file through the emulator's loader. On failure returns an empty image and
  // sets *error to a one-line reason.
  static DriverImage LoadPe(const std::string& path, std::string* error);

  bool Valid() const { return entry_ != nullptr; }
  EFI_IMAGE_ENTRY_POINT Entry() const { return entry_; }
  bool IsPe() const { return mapping_ != nullptr; }
  // Base and size of the mapped image (PE32+ only).
  uintptr_t Base() const;
  size_t Size() const;

  DriverImage() = default;
  DriverImage(DriverImage&&) noexcept = default;
  DriverImage& operator=(DriverImage&&) noexcept = default;

 private:
  friend class Machine;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  std::function<void()> reset_;
  std::shared_ptr<void> mapping_;  // the loaded PE image, unmapped on release
};

class Machine {
 public:
  explicit Machine(MachineConfig config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // --- Tables the driver receives ---
  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  EFI_SMM_SYSTEM_TABLE2* Smst();

  // --- Drivers ---
  // Starts a driver: a new image handle, then its entry with (image handle, system table). A HOB
  // list changed through Hobs() since it was last published is published first. Returns the
  // entry's status, or EFI_INVALID_PARAMETER for an image without an entry point.
  EFI_STATUS Start(DriverImage& image);

  // --- Protocol databases ---
  // Installs into the SMM database (SmmInstallProtocolInterface semantics; notifications run).
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& guid, void* interface,
                                EFI_HANDLE* handle = nullptr);
  // Installs into the boot-services database (events registered for it are signalled).
  EFI_STATUS InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle = nullptr);
  // First interface of guid, or null.
  void* FindSmmProtocol(const EFI_GUID& guid) const;
  void* FindProtocol(const EFI_GUID& guid) const;
  // Every interface of guid, in installation order.
  std::vector<void*> SmmProtocols(const EFI_GUID& guid) const;
  // Handles in the SMM database that carry guid.
  std::vector<EFI_HANDLE> SmmHandles(const EFI_GUID& guid) const;
  // Number of installations into the SMM database since the Machine was made (the emulator's own
  // protocols, installed while it is made, are not counted).
  size_t SmmInstallCount() const;

  // --- Configuration tables ---
  // Adds or replaces (table null: removes) an entry of the system configuration table.
  void InstallConfigurationTable(const EFI_GUID& guid, void* table);
  void* FindConfigurationTable(const EFI_GUID& guid) const;
  void* FindSmmConfigurationTable(const EFI_GUID& guid) const;

  // --- HOBs --- A copy of the builder's list is published as the HOB-list configuration table
  // when the Machine is made, on PublishHobs(), and by Start() when the list changed since. Each
  // copy stays valid for the Machine's life; its handoff HOB describes the boot-services arena.
  HobBuilder& Hobs();
  void PublishHobs();

  // --- DXE services ---
  // Adds a GCD memory space reported by GetMemorySpaceDescriptor. An empty or overlapping space
  // is recorded as a fault and not added.
  void AddMemorySpace(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor);

  // --- Events and notifications ---
  // Signals every event created in the event group.
  void SignalEventGroup(const EFI_GUID& group);
  // Returns the number of live events in the event group.
  size_t EventsInGroup(const EFI_GUID& group) const;

  // --- SMI ---
  // Delivers an SMI to the handlers of handlerType. The request is copied into the
  // communication area (outside SMRAM); *size may be changed by the handler; the answer is copied
  // back into buffer. Returns the status of the last handler run, or EFI_NOT_FOUND when none;
  // EFI_INVALID_PARAMETER (size null, or buffer null with *size non-zero) and EFI_BAD_BUFFER_SIZE
  // (*size larger than the communication area) run no handler. A handler that grows *size past
  // the request is recorded as a fault, and only the request's bytes are copied back. Under
  // AddressSanitizer the rest of the communication area is unaddressable while handlers run.
  EFI_STATUS TriggerSmi(const EFI_GUID& handlerType, void* buffer, size_t* size);
  // Low-level form: the caller places the request itself (inside or outside SMRAM).
  EFI_STATUS TriggerSmiRaw(const EFI_GUID& handlerType, void* commBuffer, UINTN* commSize);
  // The communication area: ordinary memory outside SMRAM.
  uint8_t* CommArea();
  size_t CommAreaSize() const;
  size_t SmiHandlerCount(const EFI_GUID& handlerType) const;

  // --- Port I/O through SmmIo ---
  // Routes 8-bit accesses of port to device (owned elsewhere; null detaches). A read of a port
  // without a device returns 0xFF and is recorded as a fault; a write is dropped and recorded.
  void AttachPort(uint16_t port, PortDevice* device);
  const std::vector<PortWrite>& UnclaimedPortWrites() const;
  // The board devices the Machine owns (MachineConfig::boardDevices), attached when it is made; a
  // later AttachPort of the same port replaces them on that port. Return null without them.
  SuperIoChip* SuperIo();
  // The delay port model claims the port: its writes are counted there, not as unclaimed.
  DelayPort* Delay();

  // --- Memory ---
  // Returns true when [address, address + size) lies wholly inside the SMRAM arena.
  bool InSmram(const void* address, size_t size = 1) const;
  // Bytes and blocks of SMM pool and pages currently allocated (pool counts the bytes asked for,
  // pages whole pages). A fresh Machine has none: its own SMM structures lie outside the
  // allocator, in a reserved region at the start of the arena.
  size_t SmramBytesInUse() const;
  size_t SmramAllocationCount() const;
  // Blocks of boot-services pool currently allocated (pages not counted).
  size_t BootPoolAllocationCount() const;
  // Bytes of boot-services pool and pages currently allocated.
  size_t BootBytesInUse() const;
  // The SMRAM range the SMM Access2 protocol reports.
  EFI_SMRAM_DESCRIPTOR SmramDescriptor() const;
  // Shows watcher each SMM pool block a driver frees, with the bytes it holds then: the emulator
  // wipes freed blocks, a real SMM core leaves them as they were. One watcher at a time; an empty
  // one stops watching.
  void WatchSmmPoolFrees(std::function<void(const uint8_t* bytes, size_t size)> watcher);

  // --- Records ---
  const std::vector<StatusCodeRecord>& StatusCodes() const;
  // Every call a driver made to a platform service the emulator does not provide, as
  // "Table.Member"; each such call also returned EFI_UNSUPPORTED.
  const std::vector<std::string>& MissingServices() const;
  // Misuses of the platform a driver made that a real platform would not survive unharmed
  // (freeing memory that is not an allocation, reading a port without a device, ...), one line
  // each.
  const std::vector<std::string>& Faults() const;
  void RecordFault(const std::string& what);
  // Return the records and clear them, for a test that provokes them on purpose.
  std::vector<std::string> TakeMissingServices();
  std::vector<std::string> TakeFaults();

  // --- Runtime variable services ---
  // Puts the four variable services into the runtime-services table (a null entry puts back the
  // recording stub) and updates the table's CRC.
  void SetRuntimeVariableServices(EFI_GET_VARIABLE getVariable,
                                  EFI_GET_NEXT_VARIABLE_NAME getNextVariableName,
                                  EFI_SET_VARIABLE setVariable,
                                  EFI_QUERY_VARIABLE_INFO queryVariableInfo);

  // Total microseconds drivers asked boot-services Stall to wait (it returns at once).
  uint64_t StalledMicroseconds() const;

  // --- Snapshots ---
  // Saves everything a driver or a request can change in the Machine: SMRAM (the emulator's own
  // structures and every live block), boot-services memory, the tables, protocol databases,
  // events, notifications, SMI handlers, configuration tables, memory spaces, ports and board
  // devices, HOB lists, the TPL and the records. The communication area belongs to the caller and
  // is not saved; neither are devices attached from outside.
  std::shared_ptr<const MachineSnapshot> Save() const;
  // Returns the Machine to a snapshot it saved: handles, events, registrations and memory blocks
  // made since are gone, those that existed hold what they held, at the same addresses.
  void Restore(const MachineSnapshot& snapshot);

  // The Machine whose services are running now (the services have no context argument). Only one
  // Machine lives at a time: making a second one aborts.
  static Machine* Current();

  struct State;  // defined in the implementation

 private:
  std::unique_ptr<State> state_;
};

// The process's one reused Machine: made with Config on the first call, put back to how it was
// made (from a snapshot) on every later call, so each boot starts from a new-made Machine without
// the cost of making one. Config is read on the first call only. Returns that Machine.
Machine& ReusedMachine(const MachineConfig& Config);

}  // namespace host
