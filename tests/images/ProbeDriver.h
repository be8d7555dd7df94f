// The probe driver: a minimal driver on the shared image entry frame, built natively and as a
// PE32+ image, that reports what the frame handed it through a control protocol the test installs.
#pragma once

#include "common/Frame.h"

// The control protocol the probe's driver entry locates: in SMM when the frame found an SMST,
// else through boot services. The test owns the interface and fills EntryStatus; the driver entry
// writes every other member.
inline constexpr EFI_GUID kProbeControlProtocolGuid = {
    0x6B0F3D2A, 0x91C4, 0x4E57, {0xA8, 0xD3, 0x2F, 0x61, 0xC0, 0xB7, 0xE5, 0x94}};

// The value of the probe's marker global, which an initialised global pointer points at.
inline constexpr UINT64 PROBE_MARKER = 0x5052'4F42'4544'5256ULL;

// Large enough that the compiler copies and fills it through memcpy and memset.
struct PROBE_BLOCK {
  UINT8 Bytes[512];
};

// The block the probe copies into Copied.
constexpr PROBE_BLOCK ProbePattern() {
  PROBE_BLOCK block = {};
  for (UINTN i = 0; i < sizeof(block.Bytes); ++i)
    block.Bytes[i] = static_cast<UINT8>(i * 7 + 1);
  return block;
}

// The driver's memory primitives, as the probe hands them out (the image's own in a PE32+ probe).
typedef VOID*(EFIAPI* PROBE_COPY_MEM)(VOID* Destination, const VOID* Source, UINTN Length);
typedef VOID*(EFIAPI* PROBE_SET_MEM)(VOID* Buffer, UINTN Length, UINT8 Value);
typedef INTN(EFIAPI* PROBE_COMPARE_MEM)(const VOID* First, const VOID* Second, UINTN Length);

struct PROBE_CONTROL_PROTOCOL {
  EFI_STATUS EntryStatus;  // set by the test: what the driver entry returns
  UINT64 EntryCount;       // driver entries run since the image was loaded or reset
  // What the driver entry found in the frame.
  BOOLEAN InSmm;
  EFI_SMM_SYSTEM_TABLE2* Smst;
  EFI_SMRAM_DESCRIPTOR* SmramRanges;
  UINTN SmramRangeCount;
  EFI_SMRAM_DESCRIPTOR FirstSmramRange;  // zero when there is no range table
  VOID* HobList;
  WORK_HEAP_HEADER* WorkHeap;
  WORK_HEAP_HEADER WorkHeapHeader;  // zero when there is no work heap
  BufferValidationProtocol* BufferValidation;
  EFI_DXE_SERVICES* DxeServices;
  // The value of an initialised global pointer to the marker (patched by base relocation in an
  // image) and the marker's address as the code computes it.
  const UINT64* MarkerPointer;
  const UINT64* MarkerAddress;
  PROBE_BLOCK Copied;   // a struct copy of ProbePattern()
  PROBE_BLOCK Cleared;  // a struct assignment of a zeroed block
  // CopyMem, SetMem and CompareMem of the driver.
  PROBE_COPY_MEM CopyMem;
  PROBE_SET_MEM SetMem;
  PROBE_COMPARE_MEM CompareMem;
};

extern "C" {
// The image entry: the frame's seven constructors, then ProbeDriverEntry under the jump buffer.
// Returns the entry status.
EFI_STATUS EFIAPI ProbeImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Reports the frame into the control protocol. Returns its EntryStatus, or EFI_NOT_FOUND when
// the protocol is absent.
EFI_STATUS EFIAPI ProbeDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
}

#if defined(VARSMM_HOST_BUILD)
// Returns the natively linked probe and its frame to their load-time state.
VOID ProbeDriverReset();
#endif
