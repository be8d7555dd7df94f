// The image entry frame: constructor steps, the driver entry run under a jump buffer, and the one
// resource released when start-up fails (the SMRAM range table).
#include "common/Driver.h"

#include "common/Frame.h"

#include "common/Memory.h"
#include "common/Platform.h"
#include "common/uefi/Guids.h"

// Gathers the firmware tables and protocols a driver needs into one global, gFrame, then runs the
// driver's entry point and settles its final status. RunFrameConstructors fills gFrame in a fixed
// order, since later steps read what earlier ones stored. A lookup that fails leaves its field
// unset and start-up carries on, so users of gFrame must test for null. RunImageEntry calls the
// constructors it is given, enters the driver under a jump buffer and, on failure, may free the
// SMRAM range table.
constinit FrameState gFrame = {};

VOID KeepSystemTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gFrame.ImageHandle = ImageHandle;
  gFrame.SystemTable = SystemTable;
  // A null system table gives null boot services, which the later steps test before using them.
  gFrame.BootServices = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
}

VOID LocateSmst() {
  if (gFrame.BootServices == nullptr) return;
  VOID* protocol = nullptr;
  EFI_GUID guid = kSmmBase2ProtocolGuid;
  if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&guid, nullptr, &protocol))) return;
  gFrame.SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(protocol);
  BOOLEAN inSmram = FALSE;
  // The two queries are independent: each result is copied only when its own call succeeds, so
  // InSmm can be set while Smst stays null.
  if (!EFI_ERROR(gFrame.SmmBase2->InSmm(gFrame.SmmBase2, &inSmram))) gFrame.InSmm = inSmram != 0;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  if (!EFI_ERROR(gFrame.SmmBase2->GetSmstLocation(gFrame.SmmBase2, &smst))) gFrame.Smst = smst;
}

VOID ReadSmramMap() {
  if (gFrame.BootServices == nullptr) return;
  VOID* protocol = nullptr;
  EFI_GUID guid = kSmmAccess2ProtocolGuid;
  if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&guid, nullptr, &protocol))) return;
  auto* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(protocol);
  // The first call only learns the map's size; its status is expected to be EFI_BUFFER_TOO_SMALL.
  UINTN size = 0;
  (void)access->GetCapabilities(access, &size, nullptr);
  if (size == 0) return;
  auto* ranges = static_cast<EFI_SMRAM_DESCRIPTOR*>(AllocatePool(size));
  if (ranges == nullptr) return;
  UINTN filled = size;
  // If the second call fails, the table is still published, but zeroed, so its entries describe
  // ranges of length zero and not leftover pool contents.
  if (EFI_ERROR(access->GetCapabilities(access, &filled, ranges))) ZeroMem(ranges, size);
  gFrame.SmramRanges = ranges;
  // A descriptor is four 64-bit fields, 32 bytes, so a reported size of 96 gives a count of 3.
  gFrame.SmramRangeCount = size / sizeof(EFI_SMRAM_DESCRIPTOR);
}

VOID FetchHobList() {
  gFrame.HobList = GetHobList();
}

WORK_HEAP_HEADER* LayOutWorkHeap(VOID* Pool) {
  auto* heap = static_cast<WORK_HEAP_HEADER*>(Pool);
  const auto base = reinterpret_cast<UINT64>(heap);
  heap->BlockAreaStart = base + sizeof(WORK_HEAP_HEADER);
  heap->UsableLength = WORK_HEAP_SIZE - sizeof(WORK_HEAP_HEADER);
  heap->LowestDescriptor = 0;
  heap->DescriptorTop = base + WORK_HEAP_SIZE - 16;
  heap->HighWaterMark = base + sizeof(WORK_HEAP_HEADER);
  return heap;
}

VOID SetUpWorkHeap() {
  VOID* pool = AllocatePool(WORK_HEAP_SIZE);
  gFrame.WorkHeapSize = WORK_HEAP_SIZE;
  if (pool == nullptr) return;
  gFrame.WorkHeap = LayOutWorkHeap(pool);
}

VOID LocateBufferValidation() {
  if (gFrame.Smst == nullptr) return;
  VOID* protocol = nullptr;
  EFI_GUID guid = kBufferValidationProtocolGuid;
  if (!EFI_ERROR(gFrame.Smst->SmmLocateProtocol(&guid, nullptr, &protocol))) {
    gFrame.BufferValidation = static_cast<BufferValidationProtocol*>(protocol);
  }
}

VOID FetchDxeServices() {
  VOID* table = nullptr;
  if (!EFI_ERROR(GetConfigurationTable(kDxeServicesTableGuid, &table))) {
    gFrame.DxeServices = static_cast<EFI_DXE_SERVICES*>(table);
  }
}

// KeepSystemTable must run first, as the next two steps need BootServices, and LocateSmst must
// precede LocateBufferValidation, which returns at once without Smst.
VOID RunFrameConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  KeepSystemTable(ImageHandle, SystemTable);
  LocateSmst();
  ReadSmramMap();
  FetchHobList();
  SetUpWorkHeap();
  LocateBufferValidation();
  FetchDxeServices();
}

EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                         FRAME_CONSTRUCTORS Constructors, EFI_IMAGE_ENTRY_POINT DriverEntry) {
  Constructors(ImageHandle, SystemTable);
  // Preset so that a driver which leaves through the jump buffer without storing a status is
  // reported as failed.
  gFrame.EntryStatus = EFI_LOAD_ERROR;
  // SetJump returns 0 on the direct pass and 1 after the LongJump below, so the second arrival
  // skips the block and goes on to the clean-up.
  if (SetJump(&gFrame.JumpBuffer) == 0) {
    // With the preset in place, a returned EFI_NOT_FOUND becomes the result; if EntryStatus
    // already holds EFI_SUCCESS, a returned error leaves it alone.
    const EFI_STATUS status = DriverEntry(ImageHandle, SystemTable);
    // A success replaces the preset error; an error replaces it only once an error is stored.
    if (!EFI_ERROR(status) || EFI_ERROR(gFrame.EntryStatus)) gFrame.EntryStatus = status;
    LongJump(&gFrame.JumpBuffer, 1);
  }
  // The table survives a successful start, and also a failed one when KeepSmramRanges is set.
  if (EFI_ERROR(gFrame.EntryStatus) && gFrame.SmramRanges != nullptr && !gFrame.KeepSmramRanges) {
    EFI_SMRAM_DESCRIPTOR* ranges = gFrame.SmramRanges;
    // FreePool routes by the range table, so it must still be readable while it is freed.
    FreePool(ranges);
    gFrame.SmramRanges = nullptr;
    gFrame.SmramRangeCount = 0;
  }
  return gFrame.EntryStatus;
}

#if defined(VARSMM_HOST_BUILD)
// Clears the pointers without freeing what they refer to.
VOID ResetFrameState() {
  gFrame = FrameState{};
}
#endif
