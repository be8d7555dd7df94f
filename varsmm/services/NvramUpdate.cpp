// The NVRAM update protocol: the variables that must survive carried into a caller's new NVRAM
// image (optionally committed as the live store), or onto new flash areas.
#include "common/Driver.h"

#include "varsmm/services/NvramUpdate.h"

#include "common/Memory.h"
#include "common/Platform.h"
#include "common/uefi/Pi.h"
#include "varsmm/backend/AreaHeader.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/backend/MemoryStoreOps.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/frame/Shadow.h"
#include "varsmm/services/KeepRules.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/store/NameCache.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"

constinit NvramUpdateProtocol gNvramUpdateProtocol = {MigrateIntoImage, SwitchFlashArea};

namespace {

constexpr UINT8 FILE_TYPE_RAW = 0x01;
constexpr UINTN FILE_SIZE_OFFSET = 20;                 // the 24-bit size inside a file header
constexpr UINTN FILE_TYPE_OFFSET = 18;                 // the type byte inside a file header
constexpr UINT64 MAX_SWITCH_SIZE = 0xFFFFFFFFull / 3;  // the scratch pool size is 32-bit

UINT64 ReadU64(const UINT8* Bytes) {
  UINT64 value = 0;
  for (UINTN i = 0; i < 8; ++i)
    value |= static_cast<UINT64>(Bytes[i]) << (8 * i);
  return value;
}

// HeaderSize of the first Size bytes at Image, without reading past them: the header is judged
// on a copy in which the bytes beyond Size read as 0.
UINT32 BoundedHeaderSize(const UINT8* Image, UINTN Size) {
  UINT8 header[AREA_HEADER_READ_SPAN];
  ZeroMem(header, sizeof header);
  CopyMem(header, Image, Size < sizeof header ? Size : sizeof header);
  return HeaderSize(header);
}

// True when [Address, Address + Size) lies inside the window, computed without wrapping.
bool InsideWindow(UINT64 Base, UINT64 Length, UINT64 Address, UINT64 Size) {
  if (Address < Base) return false;
  const UINT64 offset = Address - Base;
  return offset <= Length && Size <= Length - offset;
}

// True when the two ranges of Size bytes share a byte (both lie inside the window).
bool Overlap(UINT64 A, UINT64 B, UINT64 Size) {
  return A < B ? B - A < Size : A - B < Size;
}

// The checks on the new areas: the spare erased, the main area a volume whose first file is the
// NVRAM raw file that fills it. Buffer holds Size bytes.
EFI_STATUS CheckNewAreas(FlashInterface* Flash, UINT64 NewMain, UINT64 NewSpare, UINTN Size,
                         UINT8* Buffer) {
  if (NewSpare != 0) {
    if (EFI_ERROR(Flash->Read(NewSpare, Size, Buffer))) return EFI_SECURITY_VIOLATION;
    for (UINTN i = 0; i < Size; ++i) {
      if (Buffer[i] != 0xFF) return EFI_SECURITY_VIOLATION;
    }
  }
  if (EFI_ERROR(Flash->Read(NewMain, Size, Buffer))) return EFI_SECURITY_VIOLATION;
  const UINT32 headerSize = BoundedHeaderSize(Buffer, Size);
  if (headerSize == 0 || headerSize > Size || Size - headerSize < AREA_FILE_HEADER_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8* file = Buffer + headerSize;
  if (file[FILE_TYPE_OFFSET] != FILE_TYPE_RAW) return EFI_SECURITY_VIOLATION;
  EFI_GUID name;
  CopyMem(&name, file, sizeof name);
  if (!CompareGuid(name, kNvramFileGuid)) return EFI_SECURITY_VIOLATION;
  const UINT32 fileSize = static_cast<UINT32>(file[FILE_SIZE_OFFSET]) |
                          static_cast<UINT32>(file[FILE_SIZE_OFFSET + 1]) << 8 |
                          static_cast<UINT32>(file[FILE_SIZE_OFFSET + 2]) << 16;
  if (fileSize != Size - headerSize) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

// Makes the scratch pool hold three slots of Size bytes. The larger pool is allocated before the
// old one is freed, so a failure leaves the pool as it was. EFI_UNSUPPORTED without memory.
EFI_STATUS GrowScratchPool(UINT64 Size) {
  const UINT64 needed = 3 * Size;  // Size <= MAX_SWITCH_SIZE: fits 32 bits
  if (needed <= gStoreStartup.ScratchSize) return EFI_SUCCESS;
  auto* pool = static_cast<UINT8*>(AllocateStorePages(static_cast<UINTN>(needed)));
  if (pool == nullptr) return EFI_UNSUPPORTED;
  if (gStoreStartup.ScratchPages != nullptr) {
    FreePages(gStoreStartup.ScratchPages, gStoreStartup.ScratchSize);
  }
  gStoreStartup.ScratchPages = pool;
  gStoreStartup.ScratchSize = static_cast<UINT32>(needed);
  SetUpScratchPool(pool, gStoreStartup.ScratchSize);
  return EFI_SUCCESS;
}

// True when the defaults-store descriptor views data inside the image of Size bytes at Image.
bool ViewsImage(const StoreDescriptor* Store, const UINT8* Image, UINT64 Size) {
  const UINTN start = reinterpret_cast<UINTN>(Image);
  const UINTN address = reinterpret_cast<UINTN>(Store->Image);
  return Store->Flags == STORE_DEFAULTS && address >= start && address - start <= Size;
}

}  // namespace

EFI_STATUS EFIAPI MigrateIntoImage(NvramUpdateProtocol* This, VOID* Image, UINTN Size,
                                   BOOLEAN Apply) {
  (void)This;
  if (Image == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  StoreDescriptor* nv = gStoreList.NvStore;
  if (nv == nullptr || nv->Image == nullptr) return EFI_NOT_READY;
  if (Apply && Size != nv->Size) return EFI_BAD_BUFFER_SIZE;

  auto* bytes = static_cast<UINT8*>(Image);
  const UINT32 headerSize = BoundedHeaderSize(bytes, Size);
  if (headerSize == 0 || Size < AREA_FV_LENGTH_OFFSET + sizeof(UINT64) ||
      ReadU64(bytes + AREA_FV_LENGTH_OFFSET) != Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  // The records begin after the file header; an image too small to hold it and one GUID is no
  // store.
  if (headerSize > Size || Size - headerSize < AREA_FILE_HEADER_SIZE + 16) {
    return EFI_VOLUME_CORRUPTED;
  }

  StoreDescriptor view = {};
  view.Image = bytes;
  view.Size = Size;
  view.BodyOffset = headerSize + static_cast<UINT32>(AREA_FILE_HEADER_SIZE);
  view.Flags = nv->Flags;
  view.Operations = &MemoryStoreOps;
  RefreshStore(&view);
  ScanStore(&view);

  // What the image already holds stays: CopyVariable leaves a variable present with data alone.
  const EFI_STATUS status =
      CopyVariables(nv, &view, AnyPredicateFilter, KeepListRules, RunCarryHooks);
  if (EFI_ERROR(status) || !Apply) return status;
  const EFI_STATUS committed = CommitImage(nv, &view);
  // The DXE side reads the store from its copy: it must see the new content too.
  if (!EFI_ERROR(committed)) ShadowSync(true, false);
  return committed;
}

EFI_STATUS EFIAPI SwitchFlashArea(NvramUpdateProtocol* This, UINT64 NewMain, UINT64 NewSpare,
                                  UINTN Size) {
  (void)This;
  StoreDescriptor* nv = gStoreList.NvStore;
  if (nv == nullptr || nv->Image == nullptr || nv->Operations != FlashStoreOps() ||
      gFlashStoreDevice.Flash == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Size == 0) return EFI_INVALID_PARAMETER;

  const UINT64 base = gStoreStartup.FlashWindow.BaseAddress;
  const UINT64 length = gStoreStartup.FlashWindow.Length;
  if (base == 0 || length == 0 || length > ~static_cast<UINT64>(0) - base) {
    return EFI_SECURITY_VIOLATION;
  }
  if (!InsideWindow(base, length, NewMain, Size)) return EFI_SECURITY_VIOLATION;
  if (NewSpare != 0) {
    if (!InsideWindow(base, length, NewSpare, Size)) return EFI_SECURITY_VIOLATION;
    // A rewrite erases the spare: it must not share a byte with the main area.
    if (Overlap(NewMain, NewSpare, Size)) return EFI_SECURITY_VIOLATION;
  }
  if (Size > MAX_SWITCH_SIZE) return EFI_UNSUPPORTED;

  // A larger store needs its own image and a larger scratch pool.
  const UINT64 oldSize = nv->Size;
  UINT8* newImage = nullptr;
  if (Size > oldSize) {
    newImage = static_cast<UINT8*>(AllocateStorePages(Size));
    if (newImage == nullptr) return EFI_UNSUPPORTED;
    if (EFI_ERROR(GrowScratchPool(Size))) {
      FreePages(newImage, Size);
      return EFI_UNSUPPORTED;
    }
  }

  auto* buffer = static_cast<UINT8*>(AcquireScratch(Size));
  EFI_STATUS status = EFI_SECURITY_VIOLATION;
  if (buffer != nullptr) {
    status = CheckNewAreas(gFlashStoreDevice.Flash, NewMain, NewSpare, Size, buffer);
    ReleaseScratch(buffer);
  }

  // The current content, to carry the surviving variables from and to restore on failure.
  StoreDescriptor saved = {};
  if (!EFI_ERROR(status)) {
    status = CreateMemoryStore(&saved, static_cast<UINTN>(oldSize), nv->BodyOffset, nv->Flags);
  }
  if (EFI_ERROR(status)) {
    if (newImage != nullptr) FreePages(newImage, Size);
    return status;
  }
  CopyMem(saved.Image, nv->Image, static_cast<UINTN>(oldSize));
  RefreshStore(&saved);
  ScanStore(&saved);

  // Load the new main area into the image that will hold it: the new pages for a larger store
  // (the old image stays untouched until the load succeeded), else the current image.
  const FlashStoreDevice previousDevice = gFlashStoreDevice;
  UINT8* const oldImage = nv->Image;
  const UINT32 oldBodyOffset = nv->BodyOffset;
  UINT8* const target = newImage != nullptr ? newImage : oldImage;
  gFlashStoreDevice.Main = NewMain;
  gFlashStoreDevice.Spare = NewSpare;
  UINT32 bodyOffset = 0;
  const EFI_STATUS loaded =
      nv->Operations->LoadArea(nv->Operations, target, Size, FALSE, &bodyOffset);
  if (EFI_ERROR(loaded)) {
    // Back to the previous areas and content, as if the call had not been made.
    gFlashStoreDevice = previousDevice;
    if (newImage != nullptr) {
      FreePages(newImage, Size);
    } else {
      CopyMem(oldImage, saved.Image, static_cast<UINTN>(oldSize));
    }
    nv->Image = oldImage;
    nv->Size = oldSize;
    nv->BodyOffset = oldBodyOffset;
    RefreshStore(nv);
    ScanStore(nv);
    ReleaseCompactImage(&saved);
    return loaded;
  }

  if (newImage != nullptr) {
    // The defaults stores viewed the old image: point them at the new one, where
    // RelocateDefaultsStores finds their variables again.
    for (UINT32 i = 0; i < gStoreList.StoreCount && i < STORE_LIST_SLOTS; ++i) {
      StoreDescriptor* store = &gStoreList.Slots[i];
      if (store == nv || !ViewsImage(store, oldImage, oldSize)) continue;
      store->Image = newImage;
      store->Size = 0;
      RefreshStore(store);
    }
    // The old image keeps the size it was allocated with, which a move to smaller areas left
    // larger than the store.
    const UINT64 oldAllocation =
        gStoreStartup.NvImageAllocation > oldSize ? gStoreStartup.NvImageAllocation : oldSize;
    FreePages(oldImage, static_cast<UINTN>(oldAllocation));
    gStoreStartup.NvImageAllocation = Size;
    nv->Image = newImage;
  }
  nv->Size = Size;
  nv->BodyOffset = bodyOffset;
  RefreshStore(nv);
  ScanStore(nv);
  // The defaults stores follow the new content before anything reads through the StoreList.
  RelocateDefaultsStores();

  status = CopyVariables(&saved, nv, AnyPredicateFilter, KeepListRules, RunCarryHooks);
  ReleaseCompactImage(&saved);
  gStoreList.EnumerationStore = 0;
  RelocateDefaultsStores();
  CacheRebuild();
  ShadowSync(true, true);
  return status;
}
