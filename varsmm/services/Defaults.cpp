// Arranging the StoreList with the defaults stores, the rebuild of the non-volatile store from
// its defaults (kept variables carried over), and the firmware's defaults file.
#include "common/Driver.h"

#include "varsmm/services/Defaults.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/Platform.h"
#include "common/uefi/Guids.h"
#include "varsmm/services/KeepRules.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreStartup.h"

namespace {

// Appends a defaults store view of Name when the variable exists.
VOID AppendDefaultsStore(const CHAR16* Name, const StoreDescriptor* NvDescriptor) {
  // The view is built in place in the first unused slot and counted only on success, so a missing
  // variable leaves no gap: the next append reuses the slot.
  StoreDescriptor* slot = &gStoreList.Slots[gStoreList.StoreCount];
  if (OpenDefaultsStore(Name, NvDescriptor, slot) != nullptr) ++gStoreList.StoreCount;
}

// Stores a copy of the descriptor, so the shadowed flag and later changes made through NvStore do
// not reach the caller's descriptor.
VOID AppendNvStore(const StoreDescriptor* NvDescriptor, bool Shadowed) {
  StoreDescriptor* slot = &gStoreList.Slots[gStoreList.StoreCount++];
  *slot = *NvDescriptor;
  if (Shadowed) slot->Flags |= STORE_SHADOWED;
  gStoreList.NvStore = slot;
}

}  // namespace

// With no mode flags the order is the non-volatile store, then StdDefaults. With both flags it is
// MfgDefaults, StdDefaults, then the non-volatile store. The shadowed mark follows the mode flags
// alone, so it is set even when the defaults variable that would stand ahead is missing.
VOID ArrangeStoreTable(const StoreDescriptor* NvDescriptor) {
  const UINT32 mode = gStoreStartup.ModeFlags;
  gStoreList.EnumerationStore = 0;
  // The count restarts at 0, so a repeated call rebuilds the list instead of growing it. At most
  // three entries are appended below.
  gStoreList.StoreCount = 0;
  if ((mode & MODE_MANUFACTURING) != 0) AppendDefaultsStore(u"MfgDefaults", NvDescriptor);
  if ((mode & MODE_DEFAULTS_FIRST) != 0) {
    AppendDefaultsStore(u"StdDefaults", NvDescriptor);
    AppendNvStore(NvDescriptor, true);
  } else {
    AppendNvStore(NvDescriptor, (mode & MODE_MANUFACTURING) != 0);
    AppendDefaultsStore(u"StdDefaults", NvDescriptor);
  }
  // Scans the list's own copy, since the descriptor passed in is const and stays as it was.
  ScanStore(gStoreList.NvStore);
}

namespace {

// The copy filter's answer for a variable of the non-volatile store.
bool HasStandardDefault(const DefaultsRebuildContext* Context, const CHAR16* VariableName,
                        const EFI_GUID* VendorGuid) {
  // Without a standard-defaults view every variable counts as lacking a default, so
  // DEFAULTS_REBUILD_NO_DEFAULT then keeps them all.
  if (Context->StdDefaults == nullptr) return false;
  return FindVariable(VariableName, VendorGuid, Context->StdDefaults, nullptr) != nullptr;
}

// Bytes from the image start to the first byte after the last record.
UINTN UsedLength(const StoreDescriptor* Store) {
  // Relies on a current FreePointer, which is why RebuildDefaults scans the store first. The bytes
  // before the body are included.
  return static_cast<UINTN>(Store->FreePointer - Store->Image);
}

}  // namespace

bool DefaultsRebuildFilter(const VOID* Context, const CHAR16* VariableName,
                           const EFI_GUID* VendorGuid) {
  if (VariableName == nullptr || VendorGuid == nullptr) return false;
  // The defaults variables come from the rebuild's source, never from the store being rebuilt.
  if (IsDefaultsVariable(VariableName, VendorGuid)) return false;
  // A null context copies everything except the defaults variables refused above.
  if (Context == nullptr) return true;
  const auto* context = static_cast<const DefaultsRebuildContext*>(Context);
  // The two modes add up. With Mode 0x3 a variable without a default is copied here, and one with
  // a default still gets through if it is on the keep list. Mode 0 copies nothing.
  if ((context->Mode & DEFAULTS_REBUILD_NO_DEFAULT) != 0 &&
      !HasStandardDefault(context, VariableName, VendorGuid)) {
    return true;
  }
  if ((context->Mode & DEFAULTS_REBUILD_KEEP_LIST) != 0) {
    return IsOnKeepList(VariableName, VendorGuid);
  }
  return false;
}

// Asks the firmware volumes in handle order and stops at the first non-empty section. Once the
// arguments are accepted, both outputs are cleared, so a failure leaves a null buffer and size 0.
EFI_STATUS FindFirmwareDefaults(VOID** Buffer, UINTN* Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  if (bs == nullptr) return EFI_NOT_FOUND;

  EFI_GUID protocolGuid = kFirmwareVolume2ProtocolGuid;
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      bs->LocateHandleBuffer(ByProtocol, &protocolGuid, nullptr, &handleCount, &handles);
  if (EFI_ERROR(status) || handles == nullptr) return EFI_NOT_FOUND;

  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < handleCount; ++i) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* volume = nullptr;
    if (EFI_ERROR(
            bs->HandleProtocol(handles[i], &protocolGuid, reinterpret_cast<VOID**>(&volume))) ||
        volume == nullptr || volume->ReadSection == nullptr) {
      continue;
    }
    // A null buffer pointer makes ReadSection allocate the section itself, so it has to start as
    // null for each volume.
    VOID* section = nullptr;
    UINTN sectionSize = 0;
    UINT32 authentication = 0;
    const EFI_STATUS read = volume->ReadSection(volume, &kFirmwareDefaultsFileGuid, EFI_SECTION_RAW,
                                                0, &section, &sectionSize, &authentication);
    // Compared with EFI_SUCCESS, not tested with EFI_ERROR, so a warning status also moves on to
    // the next volume.
    if (read != EFI_SUCCESS || section == nullptr) continue;
    if (sectionSize == 0) {
      // An empty section holds no defaults: look on in the other volumes.
      (void)bs->FreePool(section);
      continue;
    }
    *Buffer = section;
    *Size = sectionSize;
    status = EFI_SUCCESS;
    break;
  }
  (void)bs->FreePool(handles);
  return status;
}

// Builds the new contents in a memory image and hands it to CommitImage only at the end, so a
// failed copy never reaches the commit. The defaults variables go in first, then the variables the
// filter keeps.
EFI_STATUS RebuildDefaults(StoreDescriptor* NvDescriptor, bool FromFirmware, UINT32 Mode) {
  if (NvDescriptor == nullptr || NvDescriptor->Image == nullptr) return EFI_INVALID_PARAMETER;
  ReportStatusCode(DEFAULTS_REPORT_PROGRESS_TYPE, DEFAULTS_REPORT_REBUILD);
  // The store's used length decides below whether anything changed.
  ScanStore(NvDescriptor);

  StoreDescriptor image = {};
  EFI_STATUS status = CreateMemoryStore(&image, static_cast<UINTN>(NvDescriptor->Size),
                                        NvDescriptor->BodyOffset, NvDescriptor->Flags);
  if (EFI_ERROR(status)) return status;
  // Only the bytes before the body are taken over as they are; the records are copied one variable
  // at a time below.
  CopyMem(image.Image, NvDescriptor->Image, NvDescriptor->BodyOffset);

  // The source of the defaults variables: the firmware's defaults file, or the store itself.
  VOID* firmware = nullptr;
  StoreDescriptor firmwareStore = {};
  StoreDescriptor* source = NvDescriptor;
  if (FromFirmware) {
    UINTN firmwareSize = 0;
    // A missing firmware file is no failure: the image is dropped and the store keeps its
    // contents.
    if (EFI_ERROR(FindFirmwareDefaults(&firmware, &firmwareSize))) {
      ReleaseCompactImage(&image);
      return EFI_SUCCESS;
    }
    // The raw section is treated as a store whose records begin at its first byte, hence
    // BodyOffset 0. It is used in place, so the buffer must stay allocated until the copies are
    // done.
    firmwareStore.Image = static_cast<UINT8*>(firmware);
    firmwareStore.Size = firmwareSize;
    firmwareStore.BodyOffset = 0;
    firmwareStore.Flags = STORE_DEFAULTS;
    firmwareStore.Operations = nullptr;
    RefreshStore(&firmwareStore);
    source = &firmwareStore;
  }

  static constexpr const CHAR16* kDefaultsNames[] = {u"StdDefaults", u"MfgDefaults"};
  for (const CHAR16* name : kDefaultsNames) {
    status = CopyVariable(name, &kDefaultsGuid, source, &image);
    // Either defaults variable may be absent from the source; any other error ends the copying.
    if (status == EFI_NOT_FOUND) status = EFI_SUCCESS;
    if (EFI_ERROR(status)) break;
  }
  if (!EFI_ERROR(status)) {
    StoreDescriptor stdDefaults = {};
    DefaultsRebuildContext context = {};
    // The view comes from the source, so with FromFirmware variables are judged against the
    // firmware's defaults, not the old ones in the store.
    context.StdDefaults = OpenDefaultsStore(u"StdDefaults", source, &stdDefaults);
    context.Mode = Mode;
    // The kept variables are read from the non-volatile store even when the defaults came from the
    // firmware.
    status = CopyVariables(NvDescriptor, &image, DefaultsRebuildFilter, &context,
                           (Mode & DEFAULTS_REBUILD_KEEP_LIST) != 0 ? RunCarryHooks : nullptr);
  }

  // The firmware's buffer is read for the last time above.
  if (firmware != nullptr) (void)gFrame.BootServices->FreePool(firmware);

  // An image without records is never committed, so the store cannot be replaced by an empty one.
  const bool holdsRecords = FirstVariable(&image) != nullptr;
  // Without FromFirmware everything in the image came from this store, so an equal used length is
  // taken to mean that nothing was dropped, and the write is skipped. Firmware defaults may differ
  // at the same length, so they are committed regardless.
  if (!EFI_ERROR(status) && holdsRecords &&
      (FromFirmware || UsedLength(&image) != UsedLength(NvDescriptor))) {
    status = CommitImage(NvDescriptor, &image);
  }
  ReleaseCompactImage(&image);
  return status;
}
