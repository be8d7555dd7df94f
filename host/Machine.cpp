// The Machine: its memory (SMRAM, boot-services and communication areas), the protocol databases
// and their notifications, events, configuration tables, HOB publication and SMI delivery.
#include "host/Machine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "host/MachineState.h"
#include "host/Poison.h"

namespace host {

namespace {

// Simulates a UEFI machine inside one process and runs driver entry points against it. The
// constructor maps the memory areas, has the service tables built and publishes the HOB list;
// Start then passes the driver a fresh image handle and the system table. One Machine lives at a
// time, and CurrentState gives its State to code that has no Machine at hand. Handles, events,
// notifications and SMI handlers carry a live flag: loops that call out to driver code first take
// a snapshot of the records, then test the flag again before each call.
Machine* gCurrentMachine = nullptr;
Machine::State* gCurrentState = nullptr;

constexpr uint64_t HANDLE_SIGNATURE = 0x454C444E41484D56;  // "VMHANDLE"

[[noreturn]] void Fatal(const char* message) {
  std::fprintf(stderr, "host::Machine: %s\n", message);
  std::abort();
}

// Rounds up with a mask: with 4 KiB pages 0x1001 becomes 0x2000, and 0 stays 0, which is why
// callers that need at least one page pass 1 or more. The check keeps the addition from wrapping
// round to a tiny size.
size_t RoundUpToPages(size_t bytes) {
  if (bytes > std::numeric_limits<size_t>::max() - (Arena::PAGE_SIZE - 1)) {
    Fatal("a memory area size does not fit the address space");
  }
  return (bytes + Arena::PAGE_SIZE - 1) & ~(Arena::PAGE_SIZE - 1);
}

bool SameGuid(const EFI_GUID& first, const EFI_GUID& second) {
  return std::memcmp(&first, &second, sizeof(EFI_GUID)) == 0;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

}  // namespace

Machine::State& CurrentState() {
  if (gCurrentState == nullptr) Fatal("a platform service was called while no Machine is alive");
  return *gCurrentState;
}

// --- Mapping ---

Mapping::~Mapping() {
  if (base == nullptr) return;
  // The constructor leaves the tail of the communication area poisoned for the life of the
  // Machine, so the marks are lifted here, before the addresses can be reused by another mapping.
  UnpoisonMemory(base, length);
  munmap(base, length);
}

// Maps private memory that reads as zero until written. MAP_NORESERVE sets no swap space aside, so
// a large area costs little until it is touched. Base and length are overwritten without
// unmapping, so a Mapping is to be mapped once.
void Mapping::Map(size_t bytes, const char* what) {
  void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (address == MAP_FAILED) {
    std::fprintf(stderr, "host::Machine: cannot map %zu bytes for the %s area\n", bytes, what);
    std::abort();
  }
  base = static_cast<uint8_t*>(address);
  length = bytes;
}

// --- Protocol database ---

HandleRecord* ProtocolDatabase::NewHandle() {
  // Each record is a heap object of its own, so its address, which serves as the handle value,
  // stays the same as the list grows.
  handles.push_back(std::make_unique<HandleRecord>(HandleRecord{HANDLE_SIGNATURE, true}));
  return handles.back().get();
}

// Compares the handle with the addresses of known records and does not read through it, so a stale
// or made-up handle gives null rather than a crash.
HandleRecord* ProtocolDatabase::FindHandle(EFI_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  for (const auto& record : handles) {
    if (record.get() == handle) return record->live ? record.get() : nullptr;
  }
  return nullptr;
}

ProtocolEntry* ProtocolDatabase::Find(const HandleRecord* handle, const EFI_GUID& guid) {
  for (auto& entry : entries) {
    if (entry.handle == handle && SameGuid(entry.guid, guid)) return &entry;
  }
  return nullptr;
}

const ProtocolEntry* ProtocolDatabase::First(const EFI_GUID& guid) const {
  for (const auto& entry : entries) {
    if (SameGuid(entry.guid, guid)) return &entry;
  }
  return nullptr;
}

std::vector<HandleRecord*> ProtocolDatabase::HandlesWith(const EFI_GUID& guid) const {
  std::vector<HandleRecord*> found;
  for (const auto& entry : entries) {
    // One handle carries a GUID once, so no handle can appear twice.
    if (SameGuid(entry.guid, guid)) found.push_back(entry.handle);
  }
  return found;
}

std::vector<HandleRecord*> ProtocolDatabase::LiveHandles() const {
  std::vector<HandleRecord*> found;
  for (const auto& record : handles) {
    if (record->live) found.push_back(record.get());
  }
  return found;
}

// Once the arguments pass, *interface is cleared first, so a failed lookup leaves null there. An
// unknown or dead handle gives EFI_INVALID_PARAMETER; a live handle without the protocol gives
// EFI_UNSUPPORTED.
EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol,
                                            VOID** interface) {
  if (interface == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  HandleRecord* record = FindHandle(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  const ProtocolEntry* entry = Find(record, *protocol);
  if (entry == nullptr) return EFI_UNSUPPORTED;
  *interface = entry->interface;
  return EFI_SUCCESS;
}

// --- State operations ---

void Machine::State::RecordFault(std::string what) {
  faults.push_back(std::move(what));
}

// Adds one protocol to a handle, making a new handle when *handle is null. A GUID already present
// on the handle is refused, a rule HandlesWith depends on. The database entry and *handle are both
// set before any notification, so a callback can already find the new protocol.
EFI_STATUS Machine::State::Install(ProtocolDatabase& database, EFI_HANDLE* handle,
                                   const EFI_GUID* guid, EFI_INTERFACE_TYPE type, void* interface) {
  if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID protocol = *guid;
  HandleRecord* record = nullptr;
  if (*handle == nullptr) {
    record = database.NewHandle();
  } else {
    record = database.FindHandle(*handle);
    if (record == nullptr || database.Find(record, protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  database.entries.push_back(ProtocolEntry{protocol, interface, record});
  ++database.installCount;
  *handle = record;

  // Notifications run after the install is complete, on a snapshot: a callback may register,
  // cancel or install in turn.
  if (&database == &smmDatabase) {
    // SMM notifications are plain function calls, while boot notifications go through an event.
    // Either way only those registered before this point are told of the install.
    std::vector<SmmNotify*> targets;
    for (const auto& notify : smmNotifies) {
      if (notify->live && SameGuid(notify->guid, protocol)) targets.push_back(notify.get());
    }
    for (SmmNotify* notify : targets) {
      // An earlier callback may have cancelled this notification. The flag is read through a raw
      // pointer, so cancelling has to clear live and keep the record allocated.
      if (!notify->live) continue;
      // Queued before the call, so code run by the callback already finds this install in pending.
      notify->pending.push_back(PendingInstall{record, interface});
      (void)notify->function(&notify->guid, interface, record);
    }
  } else {
    std::vector<BootNotify*> targets;
    for (const auto& notify : bootNotifies) {
      if (notify->live && SameGuid(notify->guid, protocol)) targets.push_back(notify.get());
    }
    for (BootNotify* notify : targets) {
      if (!notify->live) continue;
      // The event may have been closed since the registration; Signal then returns an error, which
      // is dropped, and the install still succeeds.
      notify->pending.push_back(PendingInstall{record, interface});
      (void)Signal(notify->event);
    }
  }
  return EFI_SUCCESS;
}

EventRecord* Machine::State::FindEvent(EFI_EVENT event) const {
  if (event == nullptr) return nullptr;
  for (const auto& record : events) {
    if (record.get() == event) return record->live ? record.get() : nullptr;
  }
  return nullptr;
}

namespace {

// Calls the notify function at once, at the event's own TPL, and then puts the previous level
// back. An event signalled from within its own notify function is counted but not entered again,
// which stops endless recursion. Events without EVT_NOTIFY_SIGNAL or without a function are only
// counted.
void SignalOne(Machine::State& state, EventRecord* event) {
  ++event->signalCount;
  if ((event->type & EVT_NOTIFY_SIGNAL) == 0 || event->notify == nullptr || event->notifying) {
    return;
  }
  event->notifying = true;
  const EFI_TPL saved = state.tpl;
  state.tpl = event->notifyTpl;
  event->notify(event, event->context);
  state.tpl = saved;
  event->notifying = false;
}

}  // namespace

EFI_STATUS Machine::State::Signal(EFI_EVENT event) {
  EventRecord* record = FindEvent(event);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // Signalling one member of a group signals the whole group, so the functions of the other
  // members run too.
  if (record->inGroup) {
    SignalGroup(record->group);
  } else {
    SignalOne(*this, record);
  }
  return EFI_SUCCESS;
}

void Machine::State::SignalGroup(const EFI_GUID& group) {
  // Members are picked before the first callback: an event created by a callback waits for the
  // next signal, and one closed by a callback is skipped. Signal passes a reference into an event
  // record as the group, so it is not read again once callbacks have started.
  std::vector<EventRecord*> members;
  for (const auto& record : events) {
    if (record->live && record->inGroup && SameGuid(record->group, group)) {
      members.push_back(record.get());
    }
  }
  for (EventRecord* member : members) {
    if (member->live) SignalOne(*this, member);
  }
}

// A null table removes the entry, a known GUID gets its pointer replaced, and a new GUID is
// appended. Removing a GUID that is not there gives EFI_NOT_FOUND and changes nothing.
EFI_STATUS Machine::State::SetBootConfigurationTable(const EFI_GUID& guid, void* table) {
  auto it = std::find_if(
      configurationTable.begin(), configurationTable.end(),
      [&](const EFI_CONFIGURATION_TABLE& entry) { return SameGuid(entry.VendorGuid, guid); });
  if (table == nullptr) {
    if (it == configurationTable.end()) return EFI_NOT_FOUND;
    configurationTable.erase(it);
  } else if (it != configurationTable.end()) {
    it->VendorTable = table;
  } else {
    configurationTable.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  // Appending can move the vector's storage, so the count and the pointer drivers see are
  // refreshed after each change. The CRC comes last because it has to cover the new values.
  systemTable.NumberOfTableEntries = configurationTable.size();
  systemTable.ConfigurationTable = configurationTable.empty() ? nullptr : configurationTable.data();
  UpdateSystemTableCrc();
  return EFI_SUCCESS;
}

// Follows the same rules as the boot table, but the entries sit in a fixed array in the reserved
// part of SMRAM. The array does not move, so only the count changes; a new GUID is refused once
// the array is full, while replacing or removing an entry still works.
EFI_STATUS Machine::State::SetSmmConfigurationTable(const EFI_GUID& guid, void* table) {
  EFI_SMM_SYSTEM_TABLE2& smst = reserved->smst;
  EFI_CONFIGURATION_TABLE* entries = reserved->configurationTable;
  const size_t count = smst.NumberOfTableEntries;
  size_t index = 0;
  while (index < count && !SameGuid(entries[index].VendorGuid, guid))
    ++index;
  if (table == nullptr) {
    if (index == count) return EFI_NOT_FOUND;
    // Closes the gap and keeps the order: removing A from A, B, C leaves B, C and a cleared third
    // slot.
    for (size_t i = index; i + 1 < count; ++i)
      entries[i] = entries[i + 1];
    entries[count - 1] = EFI_CONFIGURATION_TABLE{};
    smst.NumberOfTableEntries = count - 1;
  } else if (index < count) {
    entries[index].VendorTable = table;
  } else {
    if (count == SMM_CONFIGURATION_TABLE_CAPACITY) return EFI_OUT_OF_RESOURCES;
    entries[count] = EFI_CONFIGURATION_TABLE{guid, table};
    smst.NumberOfTableEntries = count + 1;
  }
  UpdateSmstCrc();
  return EFI_SUCCESS;
}

// Gives the driver a copy of the builder's list, since the builder may rebuild its own storage at
// the next change. Each published copy is kept in publishedHobLists, so pointers into an earlier
// list stay valid after a new one is published.
void Machine::State::PublishHobs() {
  const uint8_t* source = hobs.Data();
  const size_t size = hobs.Size();
  // Allocating in uint64_t units gives the list the 8-byte alignment that HOBs need.
  auto copy = std::make_unique<uint64_t[]>((size + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(copy.get());
  std::memcpy(bytes, source, size);
  // The builder knows nothing of this platform's memory: fill in the handoff HOB's view of it.
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, bytes, sizeof(handoff));
  const auto bootBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(bootMapping.base);
  handoff.EfiMemoryBottom = bootBase;
  handoff.EfiMemoryTop = bootBase + bootMapping.length;
  handoff.EfiFreeMemoryBottom = bootBase;
  handoff.EfiFreeMemoryTop = bootBase + bootMapping.length;
  // The address taken from the builder points into the builder's storage; here it is moved to the
  // end HOB of this copy, which is the last header-sized piece of the list.
  handoff.EfiEndOfHobList =
      reinterpret_cast<EFI_PHYSICAL_ADDRESS>(bytes + size - sizeof(EFI_HOB_GENERIC_HEADER));
  std::memcpy(bytes, &handoff, sizeof(handoff));
  // Keeps the builder's bytes as they were before the handoff HOB was filled in, because Start
  // compares them with the builder's output.
  publishedHobSource.assign(source, source + size);
  (void)SetBootConfigurationTable(kHobListGuid, bytes);
  publishedHobLists.push_back(std::move(copy));
}

// A null type selects the root handlers, any other the handlers registered for that GUID. Each
// selected handler that is still live is called, whatever the earlier ones returned, and the
// status of the last one called is the result. With none to call the result is EFI_NOT_FOUND.
EFI_STATUS Machine::State::DispatchSmi(const EFI_GUID* type, const void* context, void* commBuffer,
                                       UINTN* commSize) {
  std::vector<SmiHandlerRecord*> targets;
  for (const auto& handler : smiHandlers) {
    if (!handler->live) continue;
    if (type == nullptr ? handler->root : !handler->root && SameGuid(handler->type, *type)) {
      targets.push_back(handler.get());
    }
  }
  EFI_STATUS status = EFI_NOT_FOUND;
  for (SmiHandlerRecord* handler : targets) {
    // A handler may unregister another (or itself) while the SMI is being served.
    if (handler->live) status = handler->handler(handler, context, commBuffer, commSize);
  }
  return status;
}

namespace {

bool ValidBootMemoryType(EFI_MEMORY_TYPE type) {
  // Types up to EfiPersistentMemory (14) less one, and the OEM and OS ranges.
  const uint32_t value = type;
  // So 13 passes, 14 and 0x6FFFFFFF fail, and 0x70000000 passes.
  return value < 14 || value >= 0x70000000;
}

}  // namespace

EFI_STATUS Machine::State::AllocateBootPool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !ValidBootMemoryType(type)) return EFI_INVALID_PARAMETER;
  const uintptr_t address = boot->AllocatePool(size);
  if (address == 0) return EFI_OUT_OF_RESOURCES;
  *buffer = reinterpret_cast<VOID*>(address);
  return EFI_SUCCESS;
}

// *memory is an input for AllocateMaxAddress (the upper limit) and AllocateAddress (the exact
// start), and receives the result on success. The arena reports failure as address 0: for an exact
// address that becomes EFI_NOT_FOUND, for the other two types EFI_OUT_OF_RESOURCES.
EFI_STATUS Machine::State::AllocatePagesIn(Arena& arena, EFI_ALLOCATE_TYPE type, UINTN pages,
                                           EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  uintptr_t address = 0;
  switch (type) {
    case AllocateAnyPages:
      address = arena.AllocatePages(pages);
      break;
    case AllocateMaxAddress:
      address = arena.AllocatePages(pages, Arena::Placement::AtOrBelow, *memory);
      break;
    case AllocateAddress:
      if (*memory % Arena::PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
      address = arena.AllocatePages(pages, Arena::Placement::AtAddress, *memory);
      if (address == 0) return EFI_NOT_FOUND;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (address == 0) return EFI_OUT_OF_RESOURCES;
  *memory = address;
  return EFI_SUCCESS;
}

// A bad free is recorded as a fault as well as returned, so it can be seen in Faults even when the
// driver ignores the status. The service name tells which call it came through.
EFI_STATUS Machine::State::FreePoolIn(Arena& arena, const void* buffer, const char* service) {
  const auto address = reinterpret_cast<uintptr_t>(buffer);
  switch (arena.FreePool(address)) {
    case Arena::FreeResult::Freed:
      return EFI_SUCCESS;
    case Arena::FreeResult::WrongKind:
      RecordFault(std::string(service) + "(" + Hex(address) + "): a page allocation freed as pool");
      return EFI_INVALID_PARAMETER;
    default:
      RecordFault(std::string(service) + "(" + Hex(address) + "): not an allocation of this pool");
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS Machine::State::FreePagesIn(Arena& arena, EFI_PHYSICAL_ADDRESS memory, UINTN pages,
                                       const char* service) {
  const std::string call =
      std::string(service) + "(" + Hex(memory) + ", " + std::to_string(pages) + "): ";
  switch (arena.FreePages(memory, pages)) {
    case Arena::FreeResult::Freed:
      return EFI_SUCCESS;
    case Arena::FreeResult::WrongKind:
      RecordFault(call + "a pool allocation freed as pages");
      return EFI_INVALID_PARAMETER;
    case Arena::FreeResult::WrongPageCount:
      RecordFault(call + "the page count differs from the allocation's");
      return EFI_INVALID_PARAMETER;
    default:
      RecordFault(call + "not the start of a page allocation");
      return EFI_INVALID_PARAMETER;
  }
}

bool Machine::State::SmramOverlaps(uint64_t address, uint64_t size) const {
  const auto first = reinterpret_cast<uint64_t>(smramMapping.base);
  const uint64_t last = first + (smramMapping.length - 1);
  // A range that wraps past the top of the address space overlaps everything.
  if (size != 0 && size - 1 > std::numeric_limits<uint64_t>::max() - address) return true;
  // Both ends are inclusive, so a range may reach the top address without wrapping. With SMRAM at
  // 0x1000 to 0x1FFF, 0x10 bytes at 0xFF0 end at 0xFFF and miss it, while 0x11 bytes end at 0x1000
  // and overlap. An empty range is tested as the single byte at its address.
  const uint64_t end = size == 0 ? address : address + (size - 1);
  return address <= last && end >= first;
}

uint64_t Machine::State::SmramRegionState() const {
  uint64_t state = SMRAM_CACHEABLE | (smmAccess2.OpenState ? SMRAM_OPEN : SMRAM_CLOSED);
  if (smmAccess2.LockState) state |= SMRAM_LOCKED;
  return state;
}

void Machine::State::UpdateSystemTableCrc() {
  UpdateHeaderCrc(&systemTable.Hdr);
}

void Machine::State::UpdateSmstCrc() {
  UpdateHeaderCrc(&reserved->smst.Hdr);
}

// --- Machine ---

namespace {

// Makes the board devices and attaches them to their ports.
void AttachBoardDevices(Machine::State& s) {
  // State owns the devices, and the port map holds plain pointers to them. Both Super I/O ports
  // lead to the same object.
  s.superIo = std::make_unique<SuperIoChip>();
  s.delayPort = std::make_unique<DelayPort>();
  s.ports[SuperIoChip::INDEX_PORT] = s.superIo.get();
  s.ports[SuperIoChip::DATA_PORT] = s.superIo.get();
  s.ports[DelayPort::PORT] = s.delayPort.get();
}

}  // namespace

Machine::Machine(MachineConfig config) {
  if (gCurrentMachine != nullptr) {
    Fatal("a second Machine was made while another is alive (only one may live at a time)");
  }
  state_ = std::make_unique<State>(config);
  State& s = *state_;
  // Set before the tables are built, so that code calling CurrentState during the set-up finds
  // this Machine.
  gCurrentMachine = this;
  gCurrentState = &s;

  const size_t smramBytes = RoundUpToPages(config.smramSize);
  if (smramBytes < SMRAM_RESERVED_SIZE + Arena::PAGE_SIZE) {
    Fatal("smramSize leaves no room for SMM allocations");
  }
  s.smramMapping.Map(smramBytes, "SMRAM");
  // The SMM system table and its configuration table are built in place at the start of SMRAM. The
  // arena gets only what follows, so allocations cannot land on them.
  s.reserved = new (s.smramMapping.base) SmramReserved{};
  s.smram = std::make_unique<Arena>(
      reinterpret_cast<uintptr_t>(s.smramMapping.base) + SMRAM_RESERVED_SIZE,
      smramBytes - SMRAM_RESERVED_SIZE);

  // A size of 0 is raised to 1, and so to one page, because mmap refuses a length of zero.
  s.bootMapping.Map(RoundUpToPages(std::max<size_t>(config.bootPoolSize, 1)), "boot-services");
  s.boot = std::make_unique<Arena>(reinterpret_cast<uintptr_t>(s.bootMapping.base),
                                   s.bootMapping.length);

  // The communication area is followed by an inaccessible page, so a handler that runs off its
  // end stops there instead of reading whatever lies beyond.
  const size_t commBytes = RoundUpToPages(std::max<size_t>(config.commBufferSize, 1));
  s.commMapping.Map(commBytes + Arena::PAGE_SIZE, "communication");
  if (mprotect(s.commMapping.base + commBytes, Arena::PAGE_SIZE, PROT_NONE) != 0) {
    Fatal("cannot protect the page after the communication area");
  }
  s.comm = s.commMapping.base;
  s.commSize = config.commBufferSize;
  // The inaccessible page starts only at a page boundary, so the gap before it is poisoned. With 4
  // KiB pages, a request for 0x1800 bytes maps 0x2000 before that page and leaves 0x800 bytes to
  // poison.
  PoisonMemory(s.comm + s.commSize, commBytes - s.commSize);

  BuildBootTables(s);
  BuildSmmTables(s);
  if (config.installDxeServices) {
    (void)s.SetBootConfigurationTable(kDxeServicesTableGuid, &s.dxeServices);
  }
  if (config.boardDevices) AttachBoardDevices(s);
  // Has to follow the boot-services mapping, whose address goes into the handoff HOB, and the
  // system table, which receives the list.
  s.PublishHobs();
  // Installs made during the set-up are not counted; both counters start from here.
  s.bootDatabase.installCount = 0;
  s.smmDatabase.installCount = 0;
}

// The members are destroyed after this body, so the State is torn down when CurrentState no longer
// gives access to it.
Machine::~Machine() {
  gCurrentMachine = nullptr;
  gCurrentState = nullptr;
}

Machine* Machine::Current() {
  return gCurrentMachine;
}

EFI_SYSTEM_TABLE* Machine::SystemTable() {
  return &state_->systemTable;
}
EFI_BOOT_SERVICES* Machine::BootServices() {
  return &state_->bootServices;
}
EFI_RUNTIME_SERVICES* Machine::RuntimeServices() {
  return &state_->runtimeServices;
}
EFI_SMM_SYSTEM_TABLE2* Machine::Smst() {
  return &state_->reserved->smst;
}

EFI_STATUS Machine::Start(DriverImage& image) {
  if (image.entry_ == nullptr) return EFI_INVALID_PARAMETER;
  State& s = *state_;
  const uint8_t* hobs = s.hobs.Data();
  const size_t hobsSize = s.hobs.Size();
  // HOBs may have been added since the last publication, and the driver must see them. The
  // compared bytes include the builder's own end-of-list address, so a rebuild that moves its
  // storage also counts as a change.
  if (hobsSize != s.publishedHobSource.size() ||
      std::memcmp(hobs, s.publishedHobSource.data(), hobsSize) != 0) {
    s.PublishHobs();
  }
  // Each start makes a new handle, so starting the same image twice gives two image handles.
  HandleRecord* imageHandle = s.bootDatabase.NewHandle();
  if (image.reset_) image.reset_();
  return image.entry_(imageHandle, &s.systemTable);
}

// Works on a local handle, so the caller may pass null to have a new handle made and not returned.
// The caller's handle changes only on success.
EFI_STATUS Machine::InstallSmmProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle) {
  EFI_HANDLE target = handle != nullptr ? *handle : nullptr;
  const EFI_STATUS status =
      state_->Install(state_->smmDatabase, &target, &guid, EFI_NATIVE_INTERFACE, interface);
  if (!EFI_ERROR(status) && handle != nullptr) *handle = target;
  return status;
}

EFI_STATUS Machine::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle) {
  EFI_HANDLE target = handle != nullptr ? *handle : nullptr;
  const EFI_STATUS status =
      state_->Install(state_->bootDatabase, &target, &guid, EFI_NATIVE_INTERFACE, interface);
  if (!EFI_ERROR(status) && handle != nullptr) *handle = target;
  return status;
}

// Null means either that no handle carries the protocol or that it was installed with a null
// interface; SmmHandles tells the two apart.
void* Machine::FindSmmProtocol(const EFI_GUID& guid) const {
  const ProtocolEntry* entry = state_->smmDatabase.First(guid);
  return entry != nullptr ? entry->interface : nullptr;
}

void* Machine::FindProtocol(const EFI_GUID& guid) const {
  const ProtocolEntry* entry = state_->bootDatabase.First(guid);
  return entry != nullptr ? entry->interface : nullptr;
}

// Walks the entries in the same order as SmmHandles, so as long as the database does not change,
// item i of one result belongs to item i of the other.
std::vector<void*> Machine::SmmProtocols(const EFI_GUID& guid) const {
  std::vector<void*> found;
  for (const auto& entry : state_->smmDatabase.entries) {
    if (SameGuid(entry.guid, guid)) found.push_back(entry.interface);
  }
  return found;
}

std::vector<EFI_HANDLE> Machine::SmmHandles(const EFI_GUID& guid) const {
  std::vector<HandleRecord*> records = state_->smmDatabase.HandlesWith(guid);
  return std::vector<EFI_HANDLE>(records.begin(), records.end());
}

size_t Machine::SmmInstallCount() const {
  return state_->smmDatabase.installCount;
}

void Machine::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  (void)state_->SetBootConfigurationTable(guid, table);
}

void* Machine::FindConfigurationTable(const EFI_GUID& guid) const {
  for (const auto& entry : state_->configurationTable) {
    if (SameGuid(entry.VendorGuid, guid)) return entry.VendorTable;
  }
  return nullptr;
}

void* Machine::FindSmmConfigurationTable(const EFI_GUID& guid) const {
  const SmramReserved& reserved = *state_->reserved;
  for (size_t i = 0; i < reserved.smst.NumberOfTableEntries; ++i) {
    if (SameGuid(reserved.configurationTable[i].VendorGuid, guid)) {
      return reserved.configurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

HobBuilder& Machine::Hobs() {
  return state_->hobs;
}

void Machine::PublishHobs() {
  state_->PublishHobs();
}

// Keeps the list free of empty, wrapping and overlapping spaces. A descriptor that breaks a rule
// is left out and recorded as a fault, which is the only sign the caller gets.
void Machine::AddMemorySpace(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor) {
  State& s = *state_;
  const std::string what =
      "AddMemorySpace(" + Hex(descriptor.BaseAddress) + ", " + Hex(descriptor.Length) + "): ";
  if (descriptor.Length == 0) {
    s.RecordFault(what + "an empty space");
    return;
  }
  if (descriptor.Length - 1 > std::numeric_limits<uint64_t>::max() - descriptor.BaseAddress) {
    s.RecordFault(what + "the space wraps past the top of the address space");
    return;
  }
  // Length is not zero here, so Length - 1 cannot wrap. A space of 0x1000 at 0x2000 ends at
  // 0x2FFF, and a neighbour at 0x3000 is accepted.
  const uint64_t last = descriptor.BaseAddress + (descriptor.Length - 1);
  for (const auto& space : s.memorySpaces) {
    const uint64_t spaceLast = space.BaseAddress + (space.Length - 1);
    if (descriptor.BaseAddress <= spaceLast && last >= space.BaseAddress) {
      s.RecordFault(what + "overlaps the space at " + Hex(space.BaseAddress));
      return;
    }
  }
  s.memorySpaces.push_back(descriptor);
}

void Machine::SignalEventGroup(const EFI_GUID& group) {
  state_->SignalGroup(group);
}

size_t Machine::EventsInGroup(const EFI_GUID& group) const {
  size_t count = 0;
  for (const auto& event : state_->events) {
    if (event->live && event->inGroup && SameGuid(event->group, group)) ++count;
  }
  return count;
}

// Sends a request through the communication area: copies it in, runs the handlers and copies the
// answer back into the same buffer. A request larger than the area is refused before anything is
// copied. The answer is copied back whatever status the handlers return.
EFI_STATUS Machine::TriggerSmi(const EFI_GUID& handlerType, void* buffer, size_t* size) {
  State& s = *state_;
  if (size == nullptr || (*size != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (*size > s.commSize) return EFI_BAD_BUFFER_SIZE;
  const size_t requestSize = *size;
  if (requestSize != 0) std::memcpy(s.comm, buffer, requestSize);
  // Bytes past the request are poisoned while handlers run, so that touching more than the given
  // size shows up where poisoning is in effect. The marks come off afterwards because CommArea
  // hands out the whole area.
  PoisonMemory(s.comm + requestSize, s.commSize - requestSize);
  UINTN commSize = requestSize;
  const EFI_GUID type = handlerType;
  const EFI_STATUS status = s.DispatchSmi(&type, nullptr, s.comm, &commSize);
  UnpoisonMemory(s.comm, s.commSize);
  if (commSize > requestSize) {
    s.RecordFault("TriggerSmi: a handler grew the communication size from " +
                  std::to_string(requestSize) + " to " + std::to_string(commSize));
  }
  // The caller's buffer is only known to hold requestSize bytes. If a handler raises 24 to 40, 24
  // bytes are copied back, *size becomes 40 and a fault is recorded.
  const size_t answer = std::min<size_t>(commSize, requestSize);
  if (answer != 0) std::memcpy(buffer, s.comm, answer);
  *size = commSize;
  return status;
}

// Hands the caller's pointers straight to the handlers, without the size check, copying, poisoning
// or fault recording of TriggerSmi. A null or odd address reaches the handler as it is.
EFI_STATUS Machine::TriggerSmiRaw(const EFI_GUID& handlerType, void* commBuffer, UINTN* commSize) {
  const EFI_GUID type = handlerType;
  return state_->DispatchSmi(&type, nullptr, commBuffer, commSize);
}

uint8_t* Machine::CommArea() {
  return state_->comm;
}

size_t Machine::CommAreaSize() const {
  return state_->commSize;
}

size_t Machine::SmiHandlerCount(const EFI_GUID& handlerType) const {
  size_t count = 0;
  for (const auto& handler : state_->smiHandlers) {
    if (handler->live && !handler->root && SameGuid(handler->type, handlerType)) ++count;
  }
  return count;
}

// Attaching replaces whatever device was on the port, board devices included, and null detaches
// it. The Machine does not own the device, so it must stay alive while attached.
void Machine::AttachPort(uint16_t port, PortDevice* device) {
  if (device == nullptr) {
    state_->ports.erase(port);
  } else {
    state_->ports[port] = device;
  }
}

const std::vector<PortWrite>& Machine::UnclaimedPortWrites() const {
  return state_->unclaimedPortWrites;
}

// Null when the Machine was made without boardDevices; the same holds for Delay.
SuperIoChip* Machine::SuperIo() {
  return state_->superIo.get();
}

DelayPort* Machine::Delay() {
  return state_->delayPort.get();
}

// True only when the whole range lies inside SMRAM, unlike SmramOverlaps, where one shared byte is
// enough. Comparing against the room left avoids an addition that could wrap: with 0x1000 bytes of
// SMRAM, offset 0xF00 leaves room for 0x100.
bool Machine::InSmram(const void* address, size_t size) const {
  const auto first = reinterpret_cast<uintptr_t>(state_->smramMapping.base);
  const auto at = reinterpret_cast<uintptr_t>(address);
  const size_t length = state_->smramMapping.length;
  if (at < first || at - first >= length) return false;
  return size <= length - (at - first);
}

size_t Machine::SmramBytesInUse() const {
  return state_->smram->BytesInUse();
}

void Machine::WatchSmmPoolFrees(std::function<void(const uint8_t* bytes, size_t size)> watcher) {
  state_->smmPoolFreeWatcher = std::move(watcher);
}

size_t Machine::SmramAllocationCount() const {
  return state_->smram->AllocationCount(Arena::Kind::Pool) +
         state_->smram->AllocationCount(Arena::Kind::Pages);
}

size_t Machine::BootPoolAllocationCount() const {
  return state_->boot->AllocationCount(Arena::Kind::Pool);
}

size_t Machine::BootBytesInUse() const {
  return state_->boot->BytesInUse();
}

EFI_SMRAM_DESCRIPTOR Machine::SmramDescriptor() const {
  const auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(state_->smramMapping.base);
  // The physical and the CPU start are the same, because the simulated machine uses the process's
  // own addresses as physical ones.
  return EFI_SMRAM_DESCRIPTOR{base, base, state_->smramMapping.length, state_->SmramRegionState()};
}

const std::vector<StatusCodeRecord>& Machine::StatusCodes() const {
  return state_->statusCodes;
}

const std::vector<std::string>& Machine::MissingServices() const {
  return state_->missingServices;
}

const std::vector<std::string>& Machine::Faults() const {
  return state_->faults;
}

void Machine::RecordFault(const std::string& what) {
  state_->RecordFault(what);
}

// Hands the list over and leaves an empty one, so the next check sees only what was recorded
// since. TakeFaults works the same way.
std::vector<std::string> Machine::TakeMissingServices() {
  return std::exchange(state_->missingServices, {});
}

std::vector<std::string> Machine::TakeFaults() {
  return std::exchange(state_->faults, {});
}

void Machine::SetRuntimeVariableServices(EFI_GET_VARIABLE getVariable,
                                         EFI_GET_NEXT_VARIABLE_NAME getNextVariableName,
                                         EFI_SET_VARIABLE setVariable,
                                         EFI_QUERY_VARIABLE_INFO queryVariableInfo) {
  EFI_RUNTIME_SERVICES& rt = state_->runtimeServices;
  // A null function sends the slot back through RestoreMissingService, which finds it by its
  // offset in the table, so slot and offset must name the same member.
  auto put = [&rt](auto function, auto& slot, size_t offset) {
    if (function != nullptr) {
      slot = function;
    } else {
      (void)RestoreMissingService(ServiceTable::Runtime, &rt, offset);
    }
  };
  put(getVariable, rt.GetVariable, offsetof(EFI_RUNTIME_SERVICES, GetVariable));
  put(getNextVariableName, rt.GetNextVariableName,
      offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName));
  put(setVariable, rt.SetVariable, offsetof(EFI_RUNTIME_SERVICES, SetVariable));
  put(queryVariableInfo, rt.QueryVariableInfo, offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo));
  // Done once, after all four slots are settled, because the CRC has to match the final contents
  // of the table.
  UpdateHeaderCrc(&rt.Hdr);
}

uint64_t Machine::StalledMicroseconds() const {
  return state_->stalledMicroseconds;
}

}  // namespace host
