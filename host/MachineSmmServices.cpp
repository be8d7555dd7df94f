// The platform inside SMRAM: the SMST with its pool, pages, port I/O, protocol database,
// notifications, SMI handlers and configuration table, and the SMM protocols the emulator
// provides (buffer validation, status code).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/MachineState.h"

namespace host {

namespace {

using State = Machine::State;

constexpr uint32_t SMST_SIGNATURE = 0x54534D53;       // "SMST"
constexpr uint32_t SMST_REVISION = (1u << 16) | 90u;  // PI 1.9
constexpr uint32_t FIRMWARE_REVISION = 0x00010000;
constexpr uint64_t PORT_COUNT = 0x10000;

CHAR16 gSmmFirmwareVendor[] = u"VarSmm host platform";

bool ValidSmmMemoryType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

std::string PortName(uint64_t port) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%04" PRIx64, port);
  return text;
}

// Adds, replaces or (table null) removes an SMM configuration table entry.
EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* /*SystemTable*/,
                                               const EFI_GUID* guid, VOID* table,
                                               UINTN /*TableSize*/) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return CurrentState().SetSmmConfigurationTable(*guid, table);
}

EFI_STATUS CheckPortAccess(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  if (width != SMM_IO_UINT8) return EFI_INVALID_PARAMETER;
  if (address >= PORT_COUNT || count > PORT_COUNT - address) return EFI_INVALID_PARAMETER;
  if (count != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Reads count bytes from consecutive ports; only 8-bit width. A port without a device reads 0xFF
// and is recorded as a fault.
EFI_STATUS EFIAPI IoRead(const EFI_SMM_CPU_IO2_PROTOCOL* /*This*/, EFI_SMM_IO_WIDTH width,
                         UINT64 address, UINTN count, VOID* buffer) {
  const EFI_STATUS status = CheckPortAccess(width, address, count, buffer);
  if (EFI_ERROR(status)) return status;
  State& s = CurrentState();
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const auto port = static_cast<uint16_t>(address + i);
    auto it = s.ports.find(port);
    if (it == s.ports.end()) {
      s.RecordFault("SmmIo.Io.Read: port " + PortName(port) + " has no device");
      bytes[i] = 0xFF;
    } else {
      bytes[i] = it->second->Read(port);
    }
  }
  return EFI_SUCCESS;
}

// Writes count bytes to consecutive ports; only 8-bit width. A write to a port without a device is
// dropped and recorded.
EFI_STATUS EFIAPI IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL* /*This*/, EFI_SMM_IO_WIDTH width,
                          UINT64 address, UINTN count, VOID* buffer) {
  const EFI_STATUS status = CheckPortAccess(width, address, count, buffer);
  if (EFI_ERROR(status)) return status;
  State& s = CurrentState();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const auto port = static_cast<uint16_t>(address + i);
    auto it = s.ports.find(port);
    if (it == s.ports.end()) {
      s.unclaimedPortWrites.push_back(PortWrite{port, bytes[i]});
    } else {
      it->second->Write(port, bytes[i]);
    }
  }
  return EFI_SUCCESS;
}

// SMRAM pool, 16-byte aligned; runtime-services code or data only.
EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !ValidSmmMemoryType(poolType)) return EFI_INVALID_PARAMETER;
  const uintptr_t address = CurrentState().smram->AllocatePool(size);
  if (address == 0) return EFI_OUT_OF_RESOURCES;
  *buffer = reinterpret_cast<VOID*>(address);
  return EFI_SUCCESS;
}

// Frees SMRAM pool; anything else is EFI_INVALID_PARAMETER and a fault.
EFI_STATUS EFIAPI SmmFreePool(VOID* buffer) {
  State& s = CurrentState();
  if (s.smmPoolFreeWatcher) {
    const size_t bytes = s.smram->PoolBlockBytes(reinterpret_cast<uintptr_t>(buffer));
    if (bytes != 0) s.smmPoolFreeWatcher(static_cast<const uint8_t*>(buffer), bytes);
  }
  return s.FreePoolIn(*s.smram, buffer, "Smst.SmmFreePool");
}

// SMRAM pages, 4 KiB aligned; runtime-services code or data only.
EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS* memory) {
  if (!ValidSmmMemoryType(memoryType)) return EFI_INVALID_PARAMETER;
  State& s = CurrentState();
  return s.AllocatePagesIn(*s.smram, type, pages, memory);
}

// Frees SMRAM pages with the count they were allocated with; anything else is
// EFI_INVALID_PARAMETER and a fault.
EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  State& s = CurrentState();
  return s.FreePagesIn(*s.smram, memory, pages, "Smst.SmmFreePages");
}

// Installs into the SMM database; notify functions of the GUID run before it returns.
EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol,
                                              EFI_INTERFACE_TYPE interfaceType, VOID* interface) {
  State& s = CurrentState();
  return s.Install(s.smmDatabase, handle, protocol, interfaceType, interface);
}

// Removes interface of protocol from handle (EFI_NOT_FOUND when it is not there); a handle left
// without protocols ceases to exist.
EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol,
                                                VOID* interface) {
  State& s = CurrentState();
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolDatabase& database = s.smmDatabase;
  HandleRecord* record = database.FindHandle(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry* entry = database.Find(record, *protocol);
  if (entry == nullptr || entry->interface != interface) return EFI_NOT_FOUND;
  database.entries.erase(database.entries.begin() + (entry - database.entries.data()));
  for (auto& notify : s.smmNotifies) {
    std::erase_if(notify->pending, [&](const PendingInstall& pending) {
      return pending.handle == record && pending.interface == interface;
    });
  }
  const bool carriesMore =
      std::any_of(database.entries.begin(), database.entries.end(),
                  [&](const ProtocolEntry& other) { return other.handle == record; });
  if (!carriesMore) record->live = false;
  return EFI_SUCCESS;
}

// The interface of protocol on handle: EFI_UNSUPPORTED when the handle lacks it.
EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  return CurrentState().smmDatabase.HandleProtocol(handle, protocol, interface);
}

SmmNotify* FindSmmNotify(State& s, const VOID* registration) {
  if (registration == nullptr) return nullptr;
  for (auto& notify : s.smmNotifies) {
    if (notify.get() == registration) return notify->live ? notify.get() : nullptr;
  }
  return nullptr;
}

// Calls function on every later install of protocol; a null function cancels the registration
// in *registration (EFI_NOT_FOUND when it is not one of protocol).
EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                            VOID** registration) {
  State& s = CurrentState();
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    SmmNotify* notify = FindSmmNotify(s, *registration);
    if (notify == nullptr || std::memcmp(&notify->guid, protocol, sizeof(EFI_GUID)) != 0) {
      return EFI_NOT_FOUND;
    }
    notify->live = false;
    notify->pending.clear();
    return EFI_SUCCESS;
  }
  auto notify = std::make_unique<SmmNotify>();
  notify->guid = *protocol;
  notify->function = function;
  notify->live = true;
  *registration = notify.get();
  s.smmNotifies.push_back(std::move(notify));
  return EFI_SUCCESS;
}

// Copies the handles found into buffer: EFI_BUFFER_TOO_SMALL with the bytes needed in
// *bufferSize when it is short, EFI_NOT_FOUND when there are none.
EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID* protocol,
                                  VOID* searchKey, UINTN* bufferSize, EFI_HANDLE* buffer) {
  State& s = CurrentState();
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<HandleRecord*> found;
  SmmNotify* notify = nullptr;
  switch (searchType) {
    case AllHandles:
      found = s.smmDatabase.LiveHandles();
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      found = s.smmDatabase.HandlesWith(*protocol);
      break;
    case ByRegisterNotify:
      notify = FindSmmNotify(s, searchKey);
      if (notify == nullptr) return EFI_INVALID_PARAMETER;
      if (!notify->pending.empty()) found.push_back(notify->pending.front().handle);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (found.empty()) {
    *bufferSize = 0;
    return EFI_NOT_FOUND;
  }
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < found.size(); ++i)
    buffer[i] = found[i];
  *bufferSize = needed;
  // A registration's handle is handed out once, when it has been copied.
  if (notify != nullptr) notify->pending.pop_front();
  return EFI_SUCCESS;
}

// The first SMM interface of protocol, or with a registration the next one installed since the
// last call; EFI_NOT_FOUND when there is none.
EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  State& s = CurrentState();
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (registration != nullptr) {
    SmmNotify* notify = FindSmmNotify(s, registration);
    if (notify == nullptr || notify->pending.empty()) return EFI_NOT_FOUND;
    *interface = notify->pending.front().interface;
    notify->pending.pop_front();
    return EFI_SUCCESS;
  }
  const ProtocolEntry* entry = s.smmDatabase.First(*protocol);
  if (entry == nullptr) return EFI_NOT_FOUND;
  *interface = entry->interface;
  return EFI_SUCCESS;
}

// Runs the handlers of handlerType (root handlers when null) in registration order; returns the
// last one's status, EFI_NOT_FOUND when there is none.
EFI_STATUS EFIAPI SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer,
                            UINTN* commBufferSize) {
  return CurrentState().DispatchSmi(handlerType, context, commBuffer, commBufferSize);
}

// Registers handler for handlerType (a root handler when null); *dispatchHandle identifies it.
EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                                     const EFI_GUID* handlerType, EFI_HANDLE* dispatchHandle) {
  if (handler == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  State& s = CurrentState();
  auto record = std::make_unique<SmiHandlerRecord>();
  record->handler = handler;
  record->root = handlerType == nullptr;
  if (handlerType != nullptr) record->type = *handlerType;
  record->live = true;
  *dispatchHandle = record.get();
  s.smiHandlers.push_back(std::move(record));
  return EFI_SUCCESS;
}

// Removes the handler dispatchHandle names; EFI_INVALID_PARAMETER when it names none.
EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  for (auto& handler : CurrentState().smiHandlers) {
    if (handler.get() == dispatchHandle && handler->live) {
      handler->live = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// EFI_SUCCESS when [buffer, buffer + size) lies wholly outside SMRAM, else EFI_ACCESS_DENIED (a
// range that wraps the address space, or an empty one at an SMRAM address, is refused too).
EFI_STATUS EFIAPI IsBufferOutsideSmram(UINT64 buffer, UINT64 size) {
  return CurrentState().SmramOverlaps(buffer, size) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

// Records the report.
EFI_STATUS EFIAPI ReportSmmStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL* /*This*/,
                                      EFI_STATUS_CODE_TYPE codeType, EFI_STATUS_CODE_VALUE value,
                                      UINT32 instance, const EFI_GUID* /*CallerId*/,
                                      VOID* /*Data*/) {
  CurrentState().statusCodes.push_back(StatusCodeRecord{true, codeType, value, instance});
  return EFI_SUCCESS;
}

void InstallOwn(State& s, const EFI_GUID& guid, void* interface) {
  EFI_HANDLE handle = nullptr;
  (void)s.Install(s.smmDatabase, &handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

}  // namespace

void BuildSmmTables(State& s) {
  SmramReserved& reserved = *s.reserved;
  EFI_SMM_SYSTEM_TABLE2& smst = reserved.smst;
  FillWithMissingServices(ServiceTable::Smst, &smst);
  smst.Hdr = EFI_TABLE_HEADER{SMST_SIGNATURE, SMST_REVISION, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  smst.SmmFirmwareVendor = gSmmFirmwareVendor;
  smst.SmmFirmwareRevision = FIRMWARE_REVISION;
  smst.SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  smst.SmmIo.Io.Read = IoRead;
  smst.SmmIo.Io.Write = IoWrite;
  smst.SmmAllocatePool = SmmAllocatePool;
  smst.SmmFreePool = SmmFreePool;
  smst.SmmAllocatePages = SmmAllocatePages;
  smst.SmmFreePages = SmmFreePages;
  smst.CurrentlyExecutingCpu = 0;
  smst.NumberOfCpus = 1;
  reserved.cpuSaveStateSize[0] = CPU_SAVE_STATE_SIZE;
  reserved.cpuSaveState[0] = reserved.saveStateArea;
  smst.CpuSaveStateSize = reserved.cpuSaveStateSize;
  smst.CpuSaveState = reserved.cpuSaveState;
  smst.NumberOfTableEntries = 0;
  smst.SmmConfigurationTable = reserved.configurationTable;
  smst.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  smst.SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  smst.SmmHandleProtocol = SmmHandleProtocol;
  smst.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  smst.SmmLocateHandle = SmmLocateHandle;
  smst.SmmLocateProtocol = SmmLocateProtocol;
  smst.SmiManage = SmiManage;
  smst.SmiHandlerRegister = SmiHandlerRegister;
  smst.SmiHandlerUnRegister = SmiHandlerUnRegister;
  s.UpdateSmstCrc();

  reserved.bufferValidation.IsBufferOutsideSmram = IsBufferOutsideSmram;
  reserved.smmStatusCode.ReportStatusCode = ReportSmmStatusCode;
  if (s.config.installBufferValidation) {
    InstallOwn(s, kBufferValidationProtocolGuid, &reserved.bufferValidation);
  }
  if (s.config.installStatusCode)
    InstallOwn(s, kSmmStatusCodeProtocolGuid, &reserved.smmStatusCode);
}

}  // namespace host
