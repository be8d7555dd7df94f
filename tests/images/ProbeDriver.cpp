// The probe driver: constructors 1 to 7 of the frame and a driver entry that copies what the
// frame found into the test's control protocol.
#include "common/Driver.h"

#include "tests/images/ProbeDriver.h"

#include "common/Frame.h"
#include "common/Memory.h"

namespace {

struct ProbeState {
  UINT64 EntryCount;
};
constinit ProbeState gProbe = {};

constinit const PROBE_BLOCK kPattern = ProbePattern();

PROBE_CONTROL_PROTOCOL* LocateControl() {
  EFI_GUID guid = kProbeControlProtocolGuid;
  VOID* interface = nullptr;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (gFrame.Smst != nullptr) {
    status = gFrame.Smst->SmmLocateProtocol(&guid, nullptr, &interface);
  } else if (gFrame.BootServices != nullptr) {
    status = gFrame.BootServices->LocateProtocol(&guid, nullptr, &interface);
  }
  return EFI_ERROR(status) ? nullptr : static_cast<PROBE_CONTROL_PROTOCOL*>(interface);
}

VOID* EFIAPI ProbeCopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

VOID* EFIAPI ProbeSetMem(VOID* Buffer, UINTN Length, UINT8 Value) {
  return SetMem(Buffer, Length, Value);
}

INTN EFIAPI ProbeCompareMem(const VOID* First, const VOID* Second, UINTN Length) {
  return CompareMem(First, Second, Length);
}

}  // namespace

// External and writable, so that the compiler must load it rather than fold it: in an image its
// stored value is what base relocation patched.
constinit const UINT64 gProbeMarker = PROBE_MARKER;
constinit const UINT64* gProbeMarkerPointer = &gProbeMarker;

extern "C" EFI_STATUS EFIAPI ProbeDriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ++gProbe.EntryCount;
  PROBE_CONTROL_PROTOCOL* control = LocateControl();
  if (control == nullptr) return EFI_NOT_FOUND;
  control->EntryCount = gProbe.EntryCount;
  control->InSmm = gFrame.InSmm ? TRUE : FALSE;
  control->Smst = gFrame.Smst;
  control->SmramRanges = gFrame.SmramRanges;
  control->SmramRangeCount = gFrame.SmramRangeCount;
  control->FirstSmramRange = {};
  if (gFrame.SmramRanges != nullptr && gFrame.SmramRangeCount != 0) {
    control->FirstSmramRange = gFrame.SmramRanges[0];
  }
  control->HobList = gFrame.HobList;
  control->WorkHeap = gFrame.WorkHeap;
  control->WorkHeapHeader = gFrame.WorkHeap != nullptr ? *gFrame.WorkHeap : WORK_HEAP_HEADER{};
  control->BufferValidation = gFrame.BufferValidation;
  control->DxeServices = gFrame.DxeServices;
  control->MarkerPointer = gProbeMarkerPointer;
  control->MarkerAddress = &gProbeMarker;
  control->Copied = kPattern;
  control->Cleared = PROBE_BLOCK{};
  control->CopyMem = ProbeCopyMem;
  control->SetMem = ProbeSetMem;
  control->CompareMem = ProbeCompareMem;
  return control->EntryStatus;
}

extern "C" EFI_STATUS EFIAPI ProbeImageEntry(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE* SystemTable) {
  return RunImageEntry(ImageHandle, SystemTable, RunFrameConstructors, ProbeDriverEntry);
}

#if defined(VARSMM_HOST_BUILD)
VOID ProbeDriverReset() {
  gProbe = ProbeState{};
  ResetFrameState();
}
#endif
