// The platform outside SMRAM: system table, boot services, runtime services, the DXE services
// table, SMM Base2, SMM Access2 and the runtime status-code protocol.
#include <cstring>

#include "host/MachineState.h"

namespace host {

namespace {

using State = Machine::State;

constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;      // "IBI SYST"
constexpr uint64_t BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42;     // "BOOTSERV"
constexpr uint64_t RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552;  // "RUNTSERV"
constexpr uint64_t DXE_SERVICES_SIGNATURE = 0x565245535F455844;      // "DXE_SERV"
constexpr uint32_t UEFI_REVISION = (2u << 16) | 100u;                // 2.10
constexpr uint32_t PI_REVISION = (1u << 16) | 90u;                   // 1.9
constexpr uint32_t FIRMWARE_REVISION = 0x00010000;

constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint32_t EVT_RUNTIME = 0x40000000;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;
// Event group signalled when boot services end; legacy EVT_SIGNAL_EXIT_BOOT_SERVICES events join
// it.
constexpr EFI_GUID EXIT_BOOT_SERVICES_GROUP = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};

CHAR16 gFirmwareVendor[] = u"VarSmm host platform";

// --- Boot services ---

// Raises the task priority level; returns the previous one.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL newTpl) {
  State& s = CurrentState();
  const EFI_TPL old = s.tpl;
  s.tpl = newTpl;
  return old;
}

// Restores a level RaiseTpl returned.
VOID EFIAPI RestoreTpl(EFI_TPL oldTpl) {
  CurrentState().tpl = oldTpl;
}

// Boot-services pages from the boot arena.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
  State& s = CurrentState();
  const uint32_t value = memoryType;
  if (value >= 14 && value < 0x70000000) return EFI_INVALID_PARAMETER;
  return s.AllocatePagesIn(*s.boot, type, pages, memory);
}

// Frees pages AllocatePages returned, with the same count.
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  State& s = CurrentState();
  return s.FreePagesIn(*s.boot, memory, pages, "BootServices.FreePages");
}

// Boot-services pool from the boot arena, 16-byte aligned.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  return CurrentState().AllocateBootPool(poolType, size, buffer);
}

// Frees pool AllocatePool returned.
EFI_STATUS EFIAPI FreePool(VOID* buffer) {
  State& s = CurrentState();
  return s.FreePoolIn(*s.boot, buffer, "BootServices.FreePool");
}

EFI_STATUS MakeEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                     const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID* joins = group;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These legacy types name their group themselves; one given as well is a contradiction.
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) joins = &EXIT_BOOT_SERVICES_GROUP;
  } else {
    if ((type & ~(EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if ((type & EVT_NOTIFY_WAIT) != 0 && (type & EVT_NOTIFY_SIGNAL) != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  State& s = CurrentState();
  auto record = std::make_unique<EventRecord>();
  record->type = type;
  record->notifyTpl = notifyTpl;
  record->notify = notify;
  record->context = const_cast<VOID*>(context);
  record->inGroup = joins != nullptr;
  if (joins != nullptr) record->group = *joins;
  record->live = true;
  *event = record.get();
  s.events.push_back(std::move(record));
  return EFI_SUCCESS;
}

// Creates an event; a signal event's notify function runs, synchronously, on every signal.
EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                              VOID* context, EFI_EVENT* event) {
  return MakeEvent(type, notifyTpl, notify, context, nullptr, event);
}

// CreateEvent, optionally in an event group: signalling one member signals them all.
EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                                const VOID* context, const EFI_GUID* eventGroup, EFI_EVENT* event) {
  return MakeEvent(type, notifyTpl, notify, context, eventGroup, event);
}

// Signals event (its whole group, when it has one); notify functions run before it returns.
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  return CurrentState().Signal(event);
}

// Closes event and cancels the protocol notifications that would signal it.
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  State& s = CurrentState();
  EventRecord* record = s.FindEvent(event);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  record->live = false;
  for (auto& notify : s.bootNotifies) {
    if (notify->event == record) notify->live = false;
  }
  return EFI_SUCCESS;
}

// Installs a protocol interface (a null *Handle makes a new handle); the same GUID twice on a
// handle is EFI_INVALID_PARAMETER. Events registered for the GUID are signalled.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol,
                                           EFI_INTERFACE_TYPE interfaceType, VOID* interface) {
  State& s = CurrentState();
  return s.Install(s.bootDatabase, handle, protocol, interfaceType, interface);
}

// The interface of protocol on handle: EFI_UNSUPPORTED when the handle lacks it.
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  return CurrentState().bootDatabase.HandleProtocol(handle, protocol, interface);
}

BootNotify* FindBootNotify(State& s, const VOID* registration) {
  for (auto& notify : s.bootNotifies) {
    if (notify.get() == registration) return notify->live ? notify.get() : nullptr;
  }
  return nullptr;
}

// Signals event on every later install of protocol; *registration keys LocateProtocol.
EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  State& s = CurrentState();
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  EventRecord* record = s.FindEvent(event);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  auto notify = std::make_unique<BootNotify>();
  notify->guid = *protocol;
  notify->event = record;
  notify->live = true;
  *registration = notify.get();
  s.bootNotifies.push_back(std::move(notify));
  return EFI_SUCCESS;
}

// Adds, replaces or (table null) removes a system configuration table entry.
EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return CurrentState().SetBootConfigurationTable(*guid, table);
}

// Returns at once; the time asked for is added up.
EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  CurrentState().stalledMicroseconds += microseconds;
  return EFI_SUCCESS;
}

// Handles in boot-services pool the caller frees: every handle, those with protocol, or the next
// new one of a registration.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID* protocol,
                                     VOID* searchKey, UINTN* noHandles, EFI_HANDLE** buffer) {
  State& s = CurrentState();
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<HandleRecord*> found;
  switch (searchType) {
    case AllHandles:
      found = s.bootDatabase.LiveHandles();
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      found = s.bootDatabase.HandlesWith(*protocol);
      break;
    case ByRegisterNotify: {
      BootNotify* notify = FindBootNotify(s, searchKey);
      if (notify == nullptr) return EFI_INVALID_PARAMETER;
      if (!notify->pending.empty()) {
        found.push_back(notify->pending.front().handle);
        notify->pending.pop_front();
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  *noHandles = 0;
  *buffer = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* memory = nullptr;
  const EFI_STATUS status =
      s.AllocateBootPool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &memory);
  if (EFI_ERROR(status)) return status;
  auto* handles = static_cast<EFI_HANDLE*>(memory);
  for (size_t i = 0; i < found.size(); ++i)
    handles[i] = found[i];
  *noHandles = found.size();
  *buffer = handles;
  return EFI_SUCCESS;
}

// The first interface of protocol, or with a registration the next one installed since the last
// call; EFI_NOT_FOUND when there is none.
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  State& s = CurrentState();
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (registration != nullptr) {
    BootNotify* notify = FindBootNotify(s, registration);
    if (notify == nullptr || notify->pending.empty()) return EFI_NOT_FOUND;
    *interface = notify->pending.front().interface;
    notify->pending.pop_front();
    return EFI_SUCCESS;
  }
  const ProtocolEntry* entry = s.bootDatabase.First(*protocol);
  if (entry == nullptr) return EFI_NOT_FOUND;
  *interface = entry->interface;
  return EFI_SUCCESS;
}

// --- DXE services ---

// The memory space added with AddMemorySpace that contains baseAddress; EFI_NOT_FOUND outside
// every one.
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS baseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& space : CurrentState().memorySpaces) {
    if (baseAddress >= space.BaseAddress && baseAddress - space.BaseAddress < space.Length) {
      *descriptor = space;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// --- SMM Base2 ---

// *inSmram receives what the Machine was configured to answer.
EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL* /*This*/, BOOLEAN* inSmram) {
  if (inSmram == nullptr) return EFI_INVALID_PARAMETER;
  *inSmram = CurrentState().config.inSmm ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// *smst receives the SMST in SMM; outside SMM EFI_UNSUPPORTED.
EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* /*This*/,
                                  EFI_SMM_SYSTEM_TABLE2** smst) {
  State& s = CurrentState();
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  if (!s.config.inSmm) return EFI_UNSUPPORTED;
  *smst = &s.reserved->smst;
  return EFI_SUCCESS;
}

// --- SMM Access2 ---

// Opens SMRAM to non-SMM code; refused with EFI_DEVICE_ERROR once it is locked.
EFI_STATUS EFIAPI OpenSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  State& s = CurrentState();
  if (self != &s.smmAccess2) return EFI_INVALID_PARAMETER;
  if (s.smmAccess2.LockState) return EFI_DEVICE_ERROR;
  s.smmAccess2.OpenState = TRUE;
  return EFI_SUCCESS;
}

// Closes SMRAM to non-SMM code.
EFI_STATUS EFIAPI CloseSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  State& s = CurrentState();
  if (self != &s.smmAccess2) return EFI_INVALID_PARAMETER;
  s.smmAccess2.OpenState = FALSE;
  return EFI_SUCCESS;
}

// Locks SMRAM: it cannot be opened again.
EFI_STATUS EFIAPI LockSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  State& s = CurrentState();
  if (self != &s.smmAccess2) return EFI_INVALID_PARAMETER;
  s.smmAccess2.LockState = TRUE;
  return EFI_SUCCESS;
}

// One descriptor covering the SMRAM arena; EFI_BUFFER_TOO_SMALL with the size needed when
// *smramMapSize is short.
EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* /*This*/, UINTN* smramMapSize,
                                  EFI_SMRAM_DESCRIPTOR* smramMap) {
  State& s = CurrentState();
  if (smramMapSize == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINTN NEEDED = sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*smramMapSize < NEEDED) {
    *smramMapSize = NEEDED;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (smramMap == nullptr) return EFI_INVALID_PARAMETER;
  const auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(s.smramMapping.base);
  *smramMap = EFI_SMRAM_DESCRIPTOR{base, base, s.smramMapping.length, s.SmramRegionState()};
  *smramMapSize = NEEDED;
  return EFI_SUCCESS;
}

// --- Runtime status code ---

// Records the report.
EFI_STATUS EFIAPI ReportRuntimeStatusCode(EFI_STATUS_CODE_TYPE codeType,
                                          EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                          EFI_GUID* /*CallerId*/, VOID* /*Data*/) {
  CurrentState().statusCodes.push_back(StatusCodeRecord{false, codeType, value, instance});
  return EFI_SUCCESS;
}

void InstallOwn(State& s, const EFI_GUID& guid, void* interface) {
  EFI_HANDLE handle = nullptr;
  (void)s.Install(s.bootDatabase, &handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

}  // namespace

void BuildBootTables(State& s) {
  EFI_BOOT_SERVICES& bs = s.bootServices;
  FillWithMissingServices(ServiceTable::Boot, &bs);
  bs.Hdr =
      EFI_TABLE_HEADER{BOOT_SERVICES_SIGNATURE, UEFI_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = RaiseTpl;
  bs.RestoreTPL = RestoreTpl;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.CreateEvent = CreateEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  bs.InstallConfigurationTable = InstallConfigurationTable;
  bs.Stall = Stall;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = LocateProtocol;
  bs.CreateEventEx = CreateEventEx;
  UpdateHeaderCrc(&bs.Hdr);

  EFI_RUNTIME_SERVICES& rt = s.runtimeServices;
  FillWithMissingServices(ServiceTable::Runtime, &rt);
  rt.Hdr = EFI_TABLE_HEADER{RUNTIME_SERVICES_SIGNATURE, UEFI_REVISION, sizeof(EFI_RUNTIME_SERVICES),
                            0, 0};
  UpdateHeaderCrc(&rt.Hdr);

  DxeServicesTable& dxe = s.dxeServices;
  FillWithMissingServices(ServiceTable::Dxe, &dxe);
  dxe.base.Hdr =
      EFI_TABLE_HEADER{DXE_SERVICES_SIGNATURE, PI_REVISION, sizeof(DxeServicesTable), 0, 0};
  dxe.base.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  UpdateHeaderCrc(&dxe.base.Hdr);

  EFI_SYSTEM_TABLE& st = s.systemTable;
  st.Hdr = EFI_TABLE_HEADER{SYSTEM_TABLE_SIGNATURE, UEFI_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st.FirmwareVendor = gFirmwareVendor;
  st.FirmwareRevision = FIRMWARE_REVISION;
  st.RuntimeServices = &rt;
  st.BootServices = &bs;
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;
  s.UpdateSystemTableCrc();

  s.smmBase2 = EFI_SMM_BASE2_PROTOCOL{InSmm, GetSmstLocation};
  s.smmAccess2 =
      EFI_SMM_ACCESS2_PROTOCOL{OpenSmram, CloseSmram, LockSmram, GetCapabilities, FALSE, FALSE};
  s.runtimeStatusCode = EFI_STATUS_CODE_PROTOCOL{ReportRuntimeStatusCode};
  if (s.config.installSmmBase2) InstallOwn(s, kSmmBase2ProtocolGuid, &s.smmBase2);
  if (s.config.installSmmAccess2) InstallOwn(s, kSmmAccess2ProtocolGuid, &s.smmAccess2);
  if (s.config.installStatusCode) {
    InstallOwn(s, kStatusCodeRuntimeProtocolGuid, &s.runtimeStatusCode);
  }
}

}  // namespace host
