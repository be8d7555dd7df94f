// The image entry frame both drivers share: the tables kept for the life of a driver, the
// constructor steps that fill them, and the image entry that runs a driver entry under a jump
// buffer.
#pragma once

#include "common/JumpBuffer.h"
#include "common/uefi/Pi.h"
#include "common/uefi/Smm.h"
#include "common/uefi/SystemTable.h"

// First member of the buffer-validation protocol: EFI_SUCCESS when the Size bytes at Buffer lie
// wholly outside SMRAM, an error otherwise.
struct BufferValidationProtocol {
  EFI_STATUS(EFIAPI* IsBufferOutsideSmram)(UINT64 Buffer, UINT64 Size);
};

// The header of the 64 KiB work heap, five 64-bit fields; the block allocator that carves the
// heap owns their meaning once it starts.
struct WORK_HEAP_HEADER {
  UINT64 BlockAreaStart;
  UINT64 UsableLength;
  UINT64 LowestDescriptor;  // 0 until the allocator has laid out its descriptors
  UINT64 DescriptorTop;
  UINT64 HighWaterMark;
};
static_assert(sizeof(WORK_HEAP_HEADER) == 40);
inline constexpr UINTN WORK_HEAP_SIZE = 0x10000;

// Writes the header at the start of Pool (WORK_HEAP_SIZE bytes, 8-byte aligned) as start-up
// leaves it: the block area after the header, the allocator not yet started. Returns the header.
WORK_HEAP_HEADER* LayOutWorkHeap(VOID* Pool);

// What the frame keeps from start-up on. Owned by the frame; every pointer may be null until the
// step that fills it has run, and stays null when that step failed.
struct FrameState {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_SMM_BASE2_PROTOCOL* SmmBase2;
  EFI_SMM_SYSTEM_TABLE2* Smst;
  bool InSmm;                         // as SMM Base2 answered when the SMST was looked up
  EFI_SMRAM_DESCRIPTOR* SmramRanges;  // SMM pool, freed only when the image entry fails
  UINTN SmramRangeCount;
  VOID* HobList;
  WORK_HEAP_HEADER* WorkHeap;  // null when its allocation failed
  UINTN WorkHeapSize;
  BufferValidationProtocol* BufferValidation;
  EFI_DXE_SERVICES* DxeServices;
  EFI_SMM_STATUS_CODE_PROTOCOL* SmmStatusCode;
  EFI_STATUS_CODE_PROTOCOL* RuntimeStatusCode;
  EFI_STATUS EntryStatus;
  JUMP_BUFFER JumpBuffer;
  // Set once the driver has left something resident that frees SMM pool later (an SMI handler):
  // a failed entry then keeps the SMRAM range table, which FreePool routes by.
  bool KeepSmramRanges;
};

// The frame's state; read by the wrappers and by driver start-up.
extern constinit FrameState gFrame;

// Constructor steps, in the order a driver runs them.
// 1. Keep the system table and its boot-services table.
VOID KeepSystemTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// 2. Locate SMM Base2 through boot services and ask it for the SMST.
VOID LocateSmst();
// 3. Read the SMRAM map from SMM Access2 into SMM pool.
VOID ReadSmramMap();
// 4. Fetch the HOB list from the configuration table.
VOID FetchHobList();
// 5. Take the 64 KiB work heap from SMM pool and write its header.
VOID SetUpWorkHeap();
// 6. Locate the buffer-validation protocol in SMM; it stays absent on failure.
VOID LocateBufferValidation();
// 7. Fetch the DXE services table from the configuration table.
VOID FetchDxeServices();

// Steps 1 to 7 in order: what a driver that needs the whole frame runs as its constructors.
VOID RunFrameConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The driver's constructors, run before the jump buffer is saved.
typedef VOID (*FRAME_CONSTRUCTORS)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The image entry: constructors, entry status preset to EFI_LOAD_ERROR, DriverEntry run under the
// jump buffer, the SMRAM range table freed on an error. Returns the entry status.
EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                         FRAME_CONSTRUCTORS Constructors, EFI_IMAGE_ENTRY_POINT DriverEntry);

#if defined(VARSMM_HOST_BUILD)
// Host builds link a driver into a test process many times over: this returns the frame to its
// load-time state, as loading the image afresh would.
VOID ResetFrameState();
#endif
