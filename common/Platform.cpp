// Platform wrappers over the SMST, boot services, the configuration tables and the HOB list.
#include "common/Driver.h"

#include "common/Platform.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/uefi/Guids.h"

namespace {
UINTN PagesFor(UINTN Size) {
  return Size / EFI_PAGE_SIZE + (Size % EFI_PAGE_SIZE != 0 ? 1 : 0);
}
}  // namespace

VOID* AllocatePool(UINTN Size) {
  if (gFrame.Smst == nullptr) return nullptr;
  VOID* buffer = nullptr;
  EFI_STATUS status = gFrame.Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &buffer);
  return EFI_ERROR(status) ? nullptr : buffer;
}

VOID* ReallocatePool(UINTN OldSize, UINTN NewSize, VOID* Old) {
  VOID* buffer = AllocatePool(NewSize);
  if (buffer == nullptr) return nullptr;
  // Clearing the whole buffer first leaves the tail zero after a growing copy: going from 16 to 24
  // bytes, bytes 16 to 23 stay zero.
  ZeroMem(buffer, NewSize);
  if (Old != nullptr) {
    CopyMem(buffer, Old, OldSize < NewSize ? OldSize : NewSize);
    // Old is released only after the copy has read it. FreePool routes by address, so Old may come
    // from boot-services pool although the new buffer is SMM pool.
    FreePool(Old);
  }
  return buffer;
}

bool IsInSmram(const VOID* Address) {
  const auto address = reinterpret_cast<UINTN>(Address);
  // With a count of 0 no address is in SMRAM, and FreePool then sends every buffer to boot
  // services. The count must be 0 whenever SmramRanges is null.
  for (UINTN i = 0; i < gFrame.SmramRangeCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR& range = gFrame.SmramRanges[i];
    // Subtracting after the lower-bound test avoids overflow in CpuStart + PhysicalSize. The end
    // is exclusive: start 0x1000 with size 0x1000 holds 0x1FFF but not 0x2000.
    if (address >= range.CpuStart && address - range.CpuStart < range.PhysicalSize) return true;
  }
  return false;
}

bool SmramMapKnown() {
  for (UINTN i = 0; i < gFrame.SmramRangeCount; ++i) {
    if (gFrame.SmramRanges[i].PhysicalSize != 0) return true;
  }
  return false;
}

VOID FreePool(VOID* Buffer) {
  if (Buffer == nullptr) return;
  // Without a map nothing tells SMM pool from boot-services pool; the blocks freed here are the
  // ones AllocatePool took, from SMM pool, and must go back there.
  if (IsInSmram(Buffer) || !SmramMapKnown()) {
    if (gFrame.Smst != nullptr) (void)gFrame.Smst->SmmFreePool(Buffer);
  } else if (gFrame.BootServices != nullptr) {
    (void)gFrame.BootServices->FreePool(Buffer);
  }
}

VOID* AllocatePages(UINTN Size) {
  if (gFrame.Smst == nullptr || Size == 0) return nullptr;
  EFI_PHYSICAL_ADDRESS memory = 0;
  EFI_STATUS status = gFrame.Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData,
                                                    PagesFor(Size), &memory);
  return EFI_ERROR(status) ? nullptr : reinterpret_cast<VOID*>(memory);
}

// The page count is worked out again from Size, so callers must pass a size that rounds to the
// same number of pages as the allocation.
VOID FreePages(VOID* Address, UINTN Size) {
  if (gFrame.Smst == nullptr || Address == nullptr) return;
  (void)gFrame.Smst->SmmFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Address), PagesFor(Size));
}

EFI_STATUS GetConfigurationTable(const EFI_GUID& Guid, VOID** Table) {
  const EFI_SYSTEM_TABLE* st = gFrame.SystemTable;
  if (st == nullptr || st->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (CompareGuid(st->ConfigurationTable[i].VendorGuid, Guid)) {
      *Table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  // *Table is left unwritten here, so a caller that ignores the status must preset it.
  return EFI_NOT_FOUND;
}

VOID* GetSmmConfigurationTable(const EFI_GUID& Guid) {
  const EFI_SMM_SYSTEM_TABLE2* smst = gFrame.Smst;
  if (smst == nullptr || smst->SmmConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    if (CompareGuid(smst->SmmConfigurationTable[i].VendorGuid, Guid)) {
      // An entry whose VendorTable is null looks the same to the caller as a missing entry.
      return smst->SmmConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

VOID* GetHobList() {
  VOID* list = nullptr;
  return EFI_ERROR(GetConfigurationTable(kHobListGuid, &list)) ? nullptr : list;
}

// The HOB at *Cursor is stepped over without being matched, so passing a found HOB back in
// continues the search after it. On failure *Cursor keeps its value.
EFI_STATUS GetNextGuidHob(const EFI_GUID& Guid, VOID** Cursor) {
  auto* hob = static_cast<UINT8*>(*Cursor);
  if (hob == nullptr) return EFI_NOT_FOUND;
  for (;;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    // A zero length would never advance; treat it like the end of the list.
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength == 0) {
      return EFI_NOT_FOUND;
    }
    // HobLength counts header and data together, so adding it lands on the next header.
    hob += header->HobLength;
    const auto* next = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    if (next->Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
    // The length is tested before Name is read, since a HOB under 24 bytes has no complete Name.
    if (next->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        next->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) && CompareGuid(next->Name, Guid)) {
      *Cursor = hob;
      return EFI_SUCCESS;
    }
  }
}

VOID LocateStatusCodeProtocol() {
  if (gFrame.InSmm && gFrame.Smst != nullptr) {
    VOID* protocol = nullptr;
    // The service takes a pointer to a non-const GUID, so it is given a local copy.
    EFI_GUID guid = kSmmStatusCodeProtocolGuid;
    if (!EFI_ERROR(gFrame.Smst->SmmLocateProtocol(&guid, nullptr, &protocol))) {
      gFrame.SmmStatusCode = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL*>(protocol);
    }
  } else if (gFrame.BootServices != nullptr) {
    VOID* protocol = nullptr;
    EFI_GUID guid = kStatusCodeRuntimeProtocolGuid;
    if (!EFI_ERROR(gFrame.BootServices->LocateProtocol(&guid, nullptr, &protocol))) {
      gFrame.RuntimeStatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(protocol);
    }
  }
}

VOID ReportStatusCode(UINT32 Type, UINT32 Value) {
  // InSmm picks the protocol. No lookup happens here, so reports are dropped until
  // LocateStatusCodeProtocol has filled the matching field.
  if (gFrame.InSmm) {
    if (gFrame.SmmStatusCode != nullptr) {
      (void)gFrame.SmmStatusCode->ReportStatusCode(gFrame.SmmStatusCode, Type, Value, 0, nullptr,
                                                   nullptr);
    }
  } else if (gFrame.RuntimeStatusCode != nullptr) {
    (void)gFrame.RuntimeStatusCode->ReportStatusCode(Type, Value, 0, nullptr, nullptr);
  }
}
