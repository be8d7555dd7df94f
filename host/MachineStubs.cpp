// Recording stubs for every table slot the emulator does not provide: each records "Table.Member"
// and returns EFI_UNSUPPORTED. One stub per slot, instantiated from a table of slot names.
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "host/MachineState.h"

namespace host {

namespace {

// Each callable slot of the boot, runtime, SMST and DXE tables has one row here, and the row's
// index picks both its slot and its stub function. A fill writes those stubs into a table before
// its builder assigns the real services. A call to a slot left alone then lands in a stub, which
// looks up its own row and appends the name to the current Machine's `missingServices`. The CRC
// routines at the end seal a table header once its contents are final.
struct ServiceSlot {
  ServiceTable table;
  size_t offset;
  const char* name;
};

// Offset and text both come from the one `member` token, so a recorded name cannot drift from the
// slot it describes.
#define BOOT_SLOT(member)                                                            \
  ServiceSlot {                                                                      \
    ServiceTable::Boot, offsetof(EFI_BOOT_SERVICES, member), "BootServices." #member \
  }
#define RUNTIME_SLOT(member)                                                                  \
  ServiceSlot {                                                                               \
    ServiceTable::Runtime, offsetof(EFI_RUNTIME_SERVICES, member), "RuntimeServices." #member \
  }
#define SMST_SLOT(member)                                                        \
  ServiceSlot {                                                                  \
    ServiceTable::Smst, offsetof(EFI_SMM_SYSTEM_TABLE2, member), "Smst." #member \
  }
// `member` is a path inside `SmmIo`: `Io.Read` gives the offset of `SmmIo.Io.Read` and the name
// "SmmIo.Io.Read", without the "Smst." prefix.
#define SMM_IO_SLOT(member)                                                             \
  ServiceSlot {                                                                         \
    ServiceTable::Smst, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo.member), "SmmIo." #member \
  }
#define DXE_SLOT(member)                                                          \
  ServiceSlot {                                                                   \
    ServiceTable::Dxe, offsetof(DxeServicesTable, member), "DxeServices." #member \
  }
// The offset goes through `base`, but the name leaves it out, so both DXE macros record plain
// "DxeServices." names.
#define DXE_BASE_SLOT(member)                                                          \
  ServiceSlot {                                                                        \
    ServiceTable::Dxe, offsetof(DxeServicesTable, base.member), "DxeServices." #member \
  }

// Every function slot of every table, in slot order. The implemented ones are overwritten by the
// table builders afterwards, so a slot a builder forgets still records its name.
constexpr ServiceSlot SERVICE_SLOTS[] = {
    BOOT_SLOT(RaiseTPL),
    BOOT_SLOT(RestoreTPL),
    BOOT_SLOT(AllocatePages),
    BOOT_SLOT(FreePages),
    BOOT_SLOT(GetMemoryMap),
    BOOT_SLOT(AllocatePool),
    BOOT_SLOT(FreePool),
    BOOT_SLOT(CreateEvent),
    BOOT_SLOT(SetTimer),
    BOOT_SLOT(WaitForEvent),
    BOOT_SLOT(SignalEvent),
    BOOT_SLOT(CloseEvent),
    BOOT_SLOT(CheckEvent),
    BOOT_SLOT(InstallProtocolInterface),
    BOOT_SLOT(ReinstallProtocolInterface),
    BOOT_SLOT(UninstallProtocolInterface),
    BOOT_SLOT(HandleProtocol),
    BOOT_SLOT(RegisterProtocolNotify),
    BOOT_SLOT(LocateHandle),
    BOOT_SLOT(LocateDevicePath),
    BOOT_SLOT(InstallConfigurationTable),
    BOOT_SLOT(LoadImage),
    BOOT_SLOT(StartImage),
    BOOT_SLOT(Exit),
    BOOT_SLOT(UnloadImage),
    BOOT_SLOT(ExitBootServices),
    BOOT_SLOT(GetNextMonotonicCount),
    BOOT_SLOT(Stall),
    BOOT_SLOT(SetWatchdogTimer),
    BOOT_SLOT(ConnectController),
    BOOT_SLOT(DisconnectController),
    BOOT_SLOT(OpenProtocol),
    BOOT_SLOT(CloseProtocol),
    BOOT_SLOT(OpenProtocolInformation),
    BOOT_SLOT(ProtocolsPerHandle),
    BOOT_SLOT(LocateHandleBuffer),
    BOOT_SLOT(LocateProtocol),
    BOOT_SLOT(InstallMultipleProtocolInterfaces),
    BOOT_SLOT(UninstallMultipleProtocolInterfaces),
    BOOT_SLOT(CalculateCrc32),
    BOOT_SLOT(CopyMem),
    BOOT_SLOT(SetMem),
    BOOT_SLOT(CreateEventEx),
    RUNTIME_SLOT(GetTime),
    RUNTIME_SLOT(SetTime),
    RUNTIME_SLOT(GetWakeupTime),
    RUNTIME_SLOT(SetWakeupTime),
    RUNTIME_SLOT(SetVirtualAddressMap),
    RUNTIME_SLOT(ConvertPointer),
    RUNTIME_SLOT(GetVariable),
    RUNTIME_SLOT(GetNextVariableName),
    RUNTIME_SLOT(SetVariable),
    RUNTIME_SLOT(GetNextHighMonotonicCount),
    RUNTIME_SLOT(ResetSystem),
    RUNTIME_SLOT(UpdateCapsule),
    RUNTIME_SLOT(QueryCapsuleCapabilities),
    RUNTIME_SLOT(QueryVariableInfo),
    SMST_SLOT(SmmInstallConfigurationTable),
    SMM_IO_SLOT(Mem.Read),
    SMM_IO_SLOT(Mem.Write),
    SMM_IO_SLOT(Io.Read),
    SMM_IO_SLOT(Io.Write),
    SMST_SLOT(SmmAllocatePool),
    SMST_SLOT(SmmFreePool),
    SMST_SLOT(SmmAllocatePages),
    SMST_SLOT(SmmFreePages),
    SMST_SLOT(SmmStartupThisAp),
    SMST_SLOT(SmmInstallProtocolInterface),
    SMST_SLOT(SmmUninstallProtocolInterface),
    SMST_SLOT(SmmHandleProtocol),
    SMST_SLOT(SmmRegisterProtocolNotify),
    SMST_SLOT(SmmLocateHandle),
    SMST_SLOT(SmmLocateProtocol),
    SMST_SLOT(SmiManage),
    SMST_SLOT(SmiHandlerRegister),
    SMST_SLOT(SmiHandlerUnRegister),
    DXE_BASE_SLOT(AddMemorySpace),
    DXE_BASE_SLOT(AllocateMemorySpace),
    DXE_BASE_SLOT(FreeMemorySpace),
    DXE_BASE_SLOT(RemoveMemorySpace),
    DXE_BASE_SLOT(GetMemorySpaceDescriptor),
    DXE_BASE_SLOT(SetMemorySpaceAttributes),
    DXE_BASE_SLOT(GetMemorySpaceMap),
    DXE_SLOT(AddIoSpace),
    DXE_SLOT(AllocateIoSpace),
    DXE_SLOT(FreeIoSpace),
    DXE_SLOT(RemoveIoSpace),
    DXE_SLOT(GetIoSpaceDescriptor),
    DXE_SLOT(GetIoSpaceMap),
    DXE_SLOT(Dispatch),
    DXE_SLOT(Schedule),
    DXE_SLOT(Trust),
    DXE_SLOT(ProcessFirmwareVolume),
    DXE_SLOT(SetMemorySpaceCapabilities),
};

#undef BOOT_SLOT
#undef RUNTIME_SLOT
#undef SMST_SLOT
#undef SMM_IO_SLOT
#undef DXE_SLOT
#undef DXE_BASE_SLOT

using StubFunction = EFI_STATUS(EFIAPI*)();

// Takes no arguments: under the Microsoft x64 convention the caller owns its argument space, so
// a stub may stand in for any slot signature.
template <size_t INDEX>
EFI_STATUS EFIAPI MissingService() {
  // With no arguments to look at, the stub knows its slot only by INDEX. Repeated calls append
  // repeated names, and `CurrentState` aborts when no Machine is running.
  CurrentState().missingServices.emplace_back(SERVICE_SLOTS[INDEX].name);
  return EFI_UNSUPPORTED;
}

// Expands to one instantiation per index in ascending order, which keeps STUBS[i] paired with
// SERVICE_SLOTS[i].
template <size_t... INDEX>
constexpr std::array<StubFunction, sizeof...(INDEX)> MakeStubs(std::index_sequence<INDEX...>) {
  return {&MissingService<INDEX>...};
}

// Sized from the slot list, so a new row there gets its stub without a change here.
constexpr auto STUBS = MakeStubs(std::make_index_sequence<std::size(SERVICE_SLOTS)>{});

// Copies the pointer as bytes because the slot's declared function type differs from StubFunction.
void WriteSlot(void* table, size_t offset, StubFunction stub) {
  std::memcpy(static_cast<uint8_t*>(table) + offset, &stub, sizeof(stub));
}

}  // namespace

// Must run before a builder assigns its services, since it overwrites every listed slot of the
// table. Headers and data fields have no row and keep their values. `table` must be the type the
// offsets were taken from: for Dxe that is the whole DxeServicesTable, as its later slots lie past
// the 80 bytes of EFI_DXE_SERVICES.
void FillWithMissingServices(ServiceTable which, void* table) {
  for (size_t i = 0; i < std::size(SERVICE_SLOTS); ++i) {
    if (SERVICE_SLOTS[i].table == which) WriteSlot(table, SERVICE_SLOTS[i].offset, STUBS[i]);
  }
}

bool RestoreMissingService(ServiceTable which, void* table, size_t offset) {
  for (size_t i = 0; i < std::size(SERVICE_SLOTS); ++i) {
    // Both parts must match, because tables share offsets: RaiseTPL and GetTime each directly
    // follow their table's 24-byte header. The header CRC is left as it was.
    if (SERVICE_SLOTS[i].table == which && SERVICE_SLOTS[i].offset == offset) {
      WriteSlot(table, offset, STUBS[i]);
      return true;
    }
  }
  // Reached for a data field, the header or an offset inside a slot, with nothing written.
  return false;
}

uint32_t Crc32(const void* data, size_t size) {
  // Built on the first call and reused afterwards.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t n = 0; n < 256; ++n) {
      // Eight steps of the bit-reflected polynomial, low bit first. For n = 128, seven shifts
      // bring c to 1 and the eighth step yields 0xEDB88320.
      uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The low byte of the running value, mixed with the next input byte, selects the entry. With
  // size 0 nothing is read and the result is 0.
  for (size_t i = 0; i < size; ++i)
    crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void UpdateHeaderCrc(EFI_TABLE_HEADER* header) {
  // The field lies inside the range being summed, so a stale value would change the result.
  // HeaderSize must already be set and that many bytes readable from `header`; BuildSmmTables sets
  // it to the full SMST size, so changing any slot afterwards calls for a new CRC.
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, header->HeaderSize);
}

}  // namespace host
