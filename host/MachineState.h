// The Machine's state, shared by the files that implement its tables and services (host only; not
// for use outside host/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Frame.h"
#include "common/uefi/Guids.h"
#include "common/uefi/Pi.h"
#include "common/uefi/Smm.h"
#include "common/uefi/SystemTable.h"
#include "host/Arena.h"
#include "host/HobBuilder.h"
#include "host/Machine.h"
#include "host/SuperIoChip.h"

namespace host {

// The DXE services table with every PI slot, past the ones the drivers call.
struct DxeServicesTable {
  EFI_DXE_SERVICES base;
  EFI_DXE_UNUSED_SERVICE AddIoSpace;
  EFI_DXE_UNUSED_SERVICE AllocateIoSpace;
  EFI_DXE_UNUSED_SERVICE FreeIoSpace;
  EFI_DXE_UNUSED_SERVICE RemoveIoSpace;
  EFI_DXE_UNUSED_SERVICE GetIoSpaceDescriptor;
  EFI_DXE_UNUSED_SERVICE GetIoSpaceMap;
  EFI_DXE_UNUSED_SERVICE Dispatch;
  EFI_DXE_UNUSED_SERVICE Schedule;
  EFI_DXE_UNUSED_SERVICE Trust;
  EFI_DXE_UNUSED_SERVICE ProcessFirmwareVolume;
  EFI_DXE_UNUSED_SERVICE SetMemorySpaceCapabilities;
};
static_assert(sizeof(EFI_DXE_SERVICES) == 80 && offsetof(DxeServicesTable, AddIoSpace) == 80);

inline constexpr size_t SMM_CONFIGURATION_TABLE_CAPACITY = 64;
inline constexpr uint64_t SMRAM_OPEN = 0x1;  // RegionState bits of an SMRAM descriptor
inline constexpr uint64_t SMRAM_CLOSED = 0x2;
inline constexpr uint64_t SMRAM_LOCKED = 0x4;
inline constexpr uint64_t SMRAM_CACHEABLE = 0x8;
inline constexpr size_t CPU_SAVE_STATE_SIZE = 1024;

// The emulator's own SMM structures, at the start of the SMRAM arena and outside its allocator.
struct SmramReserved {
  EFI_SMM_SYSTEM_TABLE2 smst;
  EFI_CONFIGURATION_TABLE configurationTable[SMM_CONFIGURATION_TABLE_CAPACITY];
  UINTN cpuSaveStateSize[1];
  VOID* cpuSaveState[1];
  alignas(16) uint8_t saveStateArea[CPU_SAVE_STATE_SIZE];
  BufferValidationProtocol bufferValidation;
  EFI_SMM_STATUS_CODE_PROTOCOL smmStatusCode;
};
inline constexpr size_t SMRAM_RESERVED_SIZE =
    (sizeof(SmramReserved) + Arena::PAGE_SIZE - 1) & ~(Arena::PAGE_SIZE - 1);

// A handle; its address is the EFI_HANDLE. Records stay allocated for the Machine's life so that
// an address is never reused for another handle.
struct HandleRecord {
  uint64_t signature;
  bool live;
};

struct ProtocolEntry {
  EFI_GUID guid;
  void* interface;
  HandleRecord* handle;
};

struct ProtocolDatabase {
  const char* name;  // the table whose services reach it, for fault messages
  std::vector<std::unique_ptr<HandleRecord>> handles;  // in creation order, live or not
  std::vector<ProtocolEntry> entries;                  // in installation order
  size_t installCount = 0;

  // Returns a new live handle.
  HandleRecord* NewHandle();
  // Returns the live handle whose address is handle, or null.
  HandleRecord* FindHandle(EFI_HANDLE handle) const;
  // Returns the entry of guid on handle, or null.
  ProtocolEntry* Find(const HandleRecord* handle, const EFI_GUID& guid);
  // Returns the first entry of guid, or null.
  const ProtocolEntry* First(const EFI_GUID& guid) const;
  // Returns the handles that carry guid, in the order guid was installed on them.
  std::vector<HandleRecord*> HandlesWith(const EFI_GUID& guid) const;
  // Returns every live handle, in creation order.
  std::vector<HandleRecord*> LiveHandles() const;
  // HandleProtocol semantics: EFI_SUCCESS with *interface, EFI_INVALID_PARAMETER (bad argument or
  // unknown handle) or EFI_UNSUPPORTED (the handle lacks protocol).
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
};

struct PendingInstall {
  HandleRecord* handle;
  void* interface;
};

struct EventRecord {
  uint32_t type;
  EFI_TPL notifyTpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  bool inGroup;
  EFI_GUID group;
  bool live;
  bool notifying;  // its notify function is running; a nested signal does not run it again
  uint64_t signalCount;
};

// A boot-services RegisterProtocolNotify registration; its address is the Registration key.
struct BootNotify {
  EFI_GUID guid;
  EventRecord* event;
  std::deque<PendingInstall> pending;  // installs not yet returned by LocateProtocol
  bool live;
};

// An SmmRegisterProtocolNotify registration; its address is the Registration key.
struct SmmNotify {
  EFI_GUID guid;
  EFI_SMM_NOTIFY_FN function;
  std::deque<PendingInstall> pending;
  bool live;
};

// An SMI handler registration; its address is the DispatchHandle.
struct SmiHandlerRecord {
  EFI_SMM_HANDLER_ENTRY_POINT2 handler;
  bool root;  // registered with a null HandlerType
  EFI_GUID type;
  bool live;
};

// An anonymous mapping, unmapped on destruction.
struct Mapping {
  uint8_t* base = nullptr;
  size_t length = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
  // Maps length bytes (a multiple of the page size), aborting when the system refuses.
  void Map(size_t bytes, const char* what);
};

struct Machine::State {
  explicit State(const MachineConfig& machineConfig) : config(machineConfig) {}

  MachineConfig config;

  // Memory. The arenas are declared after the mappings so that they are destroyed first.
  Mapping smramMapping;
  Mapping bootMapping;
  Mapping commMapping;  // the communication area, then one inaccessible guard page
  std::unique_ptr<Arena> smram;
  std::unique_ptr<Arena> boot;
  SmramReserved* reserved = nullptr;
  uint8_t* comm = nullptr;
  size_t commSize = 0;
  std::function<void(const uint8_t*, size_t)> smmPoolFreeWatcher;

  // Tables outside SMRAM.
  EFI_SYSTEM_TABLE systemTable = {};
  EFI_BOOT_SERVICES bootServices = {};
  EFI_RUNTIME_SERVICES runtimeServices = {};
  DxeServicesTable dxeServices = {};
  EFI_SMM_BASE2_PROTOCOL smmBase2 = {};
  EFI_SMM_ACCESS2_PROTOCOL smmAccess2 = {};
  EFI_STATUS_CODE_PROTOCOL runtimeStatusCode = {};
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable;

  // Databases and registrations.
  ProtocolDatabase bootDatabase{"BootServices"};
  ProtocolDatabase smmDatabase{"Smst"};
  std::vector<std::unique_ptr<EventRecord>> events;
  std::vector<std::unique_ptr<BootNotify>> bootNotifies;
  std::vector<std::unique_ptr<SmmNotify>> smmNotifies;
  std::vector<std::unique_ptr<SmiHandlerRecord>> smiHandlers;
  std::map<uint16_t, PortDevice*> ports;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> memorySpaces;
  // Board devices (MachineConfig::boardDevices).
  std::unique_ptr<SuperIoChip> superIo;
  std::unique_ptr<DelayPort> delayPort;

  // HOB list: the builder, and every copy published (kept, since a driver may hold one).
  HobBuilder hobs;
  std::vector<std::unique_ptr<uint64_t[]>> publishedHobLists;
  std::vector<uint8_t> publishedHobSource;  // the builder's bytes at the last publication

  EFI_TPL tpl = TPL_APPLICATION;
  uint64_t stalledMicroseconds = 0;

  // Records.
  std::vector<StatusCodeRecord> statusCodes;
  std::vector<std::string> missingServices;
  std::vector<std::string> faults;
  std::vector<PortWrite> unclaimedPortWrites;

  // --- Operations shared by the service files ---
  void RecordFault(std::string what);
  // Installs interface of guid (InstallProtocolInterface semantics) and runs the notifications of
  // the database. Returns EFI_SUCCESS or EFI_INVALID_PARAMETER.
  EFI_STATUS Install(ProtocolDatabase& database, EFI_HANDLE* handle, const EFI_GUID* guid,
                     EFI_INTERFACE_TYPE type, void* interface);
  // Signals one event (and, for an event in a group, the whole group). Returns EFI_SUCCESS or
  // EFI_INVALID_PARAMETER for an unknown or closed event.
  EFI_STATUS Signal(EFI_EVENT event);
  // Signals every live event of group.
  void SignalGroup(const EFI_GUID& group);
  // Returns the live event whose address is event, or null.
  EventRecord* FindEvent(EFI_EVENT event) const;
  // Adds, replaces or (table null) removes an entry of a configuration table array. Returns
  // EFI_SUCCESS, EFI_NOT_FOUND (removing an absent entry) or EFI_OUT_OF_RESOURCES (array full).
  EFI_STATUS SetBootConfigurationTable(const EFI_GUID& guid, void* table);
  EFI_STATUS SetSmmConfigurationTable(const EFI_GUID& guid, void* table);
  // Publishes a copy of the HOB builder's list as the HOB-list configuration table.
  void PublishHobs();
  // Runs the SMI handlers of type (root handlers when null). Returns the last handler's status, or
  // EFI_NOT_FOUND when none ran.
  EFI_STATUS DispatchSmi(const EFI_GUID* type, const void* context, void* commBuffer,
                         UINTN* commSize);
  // Boot-services pool from the boot arena (also for buffers the emulator hands out).
  EFI_STATUS AllocateBootPool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  // AllocatePages semantics over arena: EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES
  // or, for AllocateAddress, EFI_NOT_FOUND.
  EFI_STATUS AllocatePagesIn(Arena& arena, EFI_ALLOCATE_TYPE type, UINTN pages,
                             EFI_PHYSICAL_ADDRESS* memory);
  // Frees to arena. Returns EFI_SUCCESS, or EFI_INVALID_PARAMETER with a fault naming service.
  EFI_STATUS FreePoolIn(Arena& arena, const void* buffer, const char* service);
  EFI_STATUS FreePagesIn(Arena& arena, EFI_PHYSICAL_ADDRESS memory, UINTN pages,
                         const char* service);
  // Returns the RegionState bits of the SMRAM descriptor as SMM Access2 stands now.
  uint64_t SmramRegionState() const;
  bool SmramOverlaps(uint64_t address, uint64_t size) const;
  void UpdateSystemTableCrc();
  void UpdateSmstCrc();
};

// Returns the state of the Machine whose services run now; aborts when there is none.
Machine::State& CurrentState();

// Fills the tables and protocols outside SMRAM (system, boot, runtime, DXE services, SMM Base2 and
// Access2, runtime status code).
void BuildBootTables(Machine::State& state);
// Fills the SMST and the SMM protocols the emulator provides.
void BuildSmmTables(Machine::State& state);

// Tables whose unprovided slots hold recording stubs.
enum class ServiceTable : uint8_t { Boot, Runtime, Smst, Dxe };
// Writes the recording stub into every stub slot of table.
void FillWithMissingServices(ServiceTable which, void* table);
// Writes the recording stub back into the slot at offset of table. Returns false when offset is
// not a stub slot of that table.
bool RestoreMissingService(ServiceTable which, void* table, size_t offset);

// Returns the CRC-32 (IEEE 802.3, as UEFI tables use) of size bytes at data.
uint32_t Crc32(const void* data, size_t size);
// Sets header->CRC32 over header->HeaderSize bytes, the CRC field taken as zero.
void UpdateHeaderCrc(EFI_TABLE_HEADER* header);

}  // namespace host
