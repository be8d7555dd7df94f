// The SMM system table and the SMM-side protocols the drivers use (PI 1.9, volume 4), with the
// status-code protocols.
#pragma once

#include "common/uefi/Base.h"

struct EFI_SMM_CPU_IO2_PROTOCOL;

// Width of one port or memory access: 0 = 8-bit, 1 = 16-bit, 2 = 32-bit, 3 = 64-bit.
enum EFI_SMM_IO_WIDTH : UINT32 {
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3,
};

// Reads or writes Count items of Width at Address into or from Buffer.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL* This,
                                            EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                            VOID* Buffer);

struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};

struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);

struct EFI_SMM_SYSTEM_TABLE2;

// Called when an interface of Protocol is installed on Handle.
typedef EFI_STATUS(EFIAPI* EFI_SMM_NOTIFY_FN)(const EFI_GUID* Protocol, VOID* Interface,
                                              EFI_HANDLE Handle);
// An SMI handler; CommBuffer and *CommBufferSize describe the request, if any.
typedef EFI_STATUS(EFIAPI* EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle,
                                                         const VOID* Context, VOID* CommBuffer,
                                                         UINTN* CommBufferSize);
typedef EFI_STATUS(EFIAPI* EFI_SMM_UNUSED_SERVICE)();

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  // Adds, replaces or (Table null) removes an entry of the SMM configuration table.
  EFI_STATUS(EFIAPI* SmmInstallConfigurationTable)
  (const EFI_SMM_SYSTEM_TABLE2* SystemTable, const EFI_GUID* Guid, VOID* Table, UINTN TableSize);
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  // SMRAM pool; *Buffer receives the address.
  EFI_STATUS(EFIAPI* SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS(EFIAPI* SmmFreePool)(VOID* Buffer);
  // SMRAM pages; *Memory receives the base address.
  EFI_STATUS(EFIAPI* SmmAllocatePages)
  (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* SmmFreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_SMM_UNUSED_SERVICE SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  // Adds a protocol interface to a handle (a null *Handle makes a new one).
  EFI_STATUS(EFIAPI* SmmInstallProtocolInterface)
  (EFI_HANDLE* Handle, EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
  EFI_STATUS(EFIAPI* SmmUninstallProtocolInterface)
  (EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS(EFIAPI* SmmHandleProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
  // Calls Function whenever an interface of Protocol is installed in SMM.
  EFI_STATUS(EFIAPI* SmmRegisterProtocolNotify)
  (const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function, VOID** Registration);
  EFI_STATUS(EFIAPI* SmmLocateHandle)
  (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey, UINTN* BufferSize,
   EFI_HANDLE* Buffer);
  // Returns the first SMM interface of Protocol; EFI_NOT_FOUND when none is installed.
  EFI_STATUS(EFIAPI* SmmLocateProtocol)(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  // Runs the handlers registered for HandlerType (all root handlers when it is null).
  EFI_STATUS(EFIAPI* SmiManage)
  (const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);
  // Registers Handler for HandlerType; *DispatchHandle identifies the registration.
  EFI_STATUS(EFIAPI* SmiHandlerRegister)
  (EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType, EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 24);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo.Mem.Read) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo.Mem.Write) == 56);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo.Io.Read) == 64);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo.Io.Write) == 72);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 96);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 104);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 128);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 136);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 144);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 176);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 184);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 200);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);

// SMM Base2: tells whether the caller runs in SMRAM and where the SMST is.
struct EFI_SMM_BASE2_PROTOCOL {
  // *InSmram receives TRUE when called from inside SMM.
  EFI_STATUS(EFIAPI* InSmm)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  // *Smst receives the SMM system table; EFI_UNSUPPORTED outside SMM.
  EFI_STATUS(EFIAPI* GetSmstLocation)
  (const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst);
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24);

// SMM Access2: opens, closes and locks SMRAM and reports its map.
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_STATUS(EFIAPI* Open)(EFI_SMM_ACCESS2_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Close)(EFI_SMM_ACCESS2_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Lock)(EFI_SMM_ACCESS2_PROTOCOL* This);
  // Copies the SMRAM map; EFI_BUFFER_TOO_SMALL with the size needed when *SmramMapSize is short.
  EFI_STATUS(EFIAPI* GetCapabilities)
  (const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize, EFI_SMRAM_DESCRIPTOR* SmramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33);

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// SMM status code: reports a progress or error code from inside SMM.
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)
  (const EFI_SMM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE CodeType,
   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId, VOID* Data);
};

// Runtime status code: the same report from outside SMM (no This).
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)
  (EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
   EFI_GUID* CallerId, VOID* Data);
};
