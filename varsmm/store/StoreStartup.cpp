// Store start-up: HOB, flash window, flash interface, the NvStore image through the back end or
// in memory, the StoreList, the volatile store, the scratch pool and the name-cache pool.
#include "common/Driver.h"

#include "varsmm/store/StoreStartup.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/Platform.h"
#include "varsmm/backend/FlashInterface.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/backend/MemoryStoreOps.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/store/NameCache.h"

// Brings the variable stores up from the HOB list to a searchable StoreList. SetUpStores copies
// the flash description out of its HOB, clears the list and allocates the scratch pool before
// SetUpNvStore loads or makes the non-volatile image; the volatile store and the name cache
// follow, since the cache is rebuilt from the listed stores. Progress is kept in gStoreStartup and
// gStoreList, which the steps share. The flash window is queried only if MarkFlashWindowUnqueried
// ran first. FindPeiStore stands apart: it only leaves a HOB pointer for the later import.
constinit StoreStartupState gStoreStartup = {};

namespace {

// True when [Address, Address + Size) lies inside the window (overflow-safe).
bool InsideWindow(UINT64 Address, UINT64 Size, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Window) {
  if (Address < Window.BaseAddress) return false;
  const UINT64 offset = Address - Window.BaseAddress;
  // Compares Size with the room left, so Address + Size is not formed and cannot wrap. With Length
  // 0x100 and offset 0xC0 the room is 0x40: Size 0x40 fits, 0x41 does not.
  return offset <= Window.Length && Size <= Window.Length - offset;
}

// Learns the GCD memory space of the flash once; a flash area outside it makes the window unusable.
VOID QueryFlashWindow(const NvStoreHobData& Description) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR& window = gStoreStartup.FlashWindow;
  // A window already found unusable has Length 0 and also returns here, so a failed query is not
  // repeated.
  if (window.Length != 1) return;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (gFrame.DxeServices != nullptr) {
    status = gFrame.DxeServices->GetMemorySpaceDescriptor(Description.MainAddress, &window);
  }
  // Only the main address was queried, so the spare area must lie in the same memory space as the
  // main one. A spare address of 0 means there is none to check.
  if (EFI_ERROR(status) || !InsideWindow(Description.MainAddress, Description.StoreSize, window) ||
      (Description.SpareAddress != 0 &&
       !InsideWindow(Description.SpareAddress, Description.StoreSize, window))) {
    window.BaseAddress = 0;
    window.Length = 0;
  }
}

// The flash interface from the flash provider protocol, or null.
FlashInterface* LocateFlashInterface() {
  if (gFrame.Smst == nullptr) return nullptr;
  VOID* protocol = nullptr;
  EFI_GUID guid = kFlashProviderProtocolGuid;
  if (EFI_ERROR(gFrame.Smst->SmmLocateProtocol(&guid, nullptr, &protocol)) || protocol == nullptr) {
    return nullptr;
  }
  FlashInterface* flash = nullptr;
  auto* provider = static_cast<FlashProviderProtocol*>(protocol);
  if (EFI_ERROR(provider->GetFlashInterface(&flash))) return nullptr;
  // Still null if the provider reported success without storing an interface; the caller has one
  // null test for both cases.
  return flash;
}

}  // namespace

// Makes the volatile store in the next StoreList slot.
EFI_STATUS SetUpVolatileStore() {
  auto* image = static_cast<UINT8*>(AllocateStorePages(VOLATILE_STORE_SIZE));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  // The fill must precede RefreshStore, which looks for records in the image.
  SetMem(image, VOLATILE_STORE_SIZE, 0xFF);
  StoreDescriptor* slot = &gStoreList.Slots[gStoreList.StoreCount];
  // Zeroed flags and body offset describe a writable, volatile store whose records start at the
  // image's first byte.
  ZeroMem(slot, sizeof *slot);
  slot->Image = image;
  slot->Size = VOLATILE_STORE_SIZE;
  slot->Operations = &MemoryStoreOps;
  RefreshStore(slot);
  ++gStoreList.StoreCount;
  gStoreList.VolatileStore = slot;
  return EFI_SUCCESS;
}

VOID MarkFlashWindowUnqueried() {
  ZeroMem(&gStoreStartup.FlashWindow, sizeof gStoreStartup.FlashWindow);
  // Zeroing alone would leave Length 0, which QueryFlashWindow takes as already settled.
  gStoreStartup.FlashWindow.Length = 1;
}

VOID* AllocateStorePages(UINTN Size) {
  return AllocatePages(Size);
}

EFI_STATUS LoadNvStore(NvStoreHobData* Description, StoreDescriptor* Nv) {
  UINT64 size = NV_STORE_DEFAULT_SIZE;
  if (Description != nullptr) {
    gStoreStartup.ModeFlags = Description->ModeFlags;
    if (Description->MainAddress == 0 || Description->StoreSize == 0) {
      return EFI_INVALID_PARAMETER;
    }
    size = Description->StoreSize;
    QueryFlashWindow(*Description);
  } else {
    gStoreStartup.ModeFlags = MODE_MEMORY_ONLY;
  }
  const bool memoryOnly = (gStoreStartup.ModeFlags & MODE_MEMORY_ONLY) != 0;

  auto* image = static_cast<UINT8*>(AllocateStorePages(size));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  gStoreStartup.NvImageAllocation = size;
  UINT32 bodyOffset = 0;
  StoreOps* flashOps = nullptr;
  if (Description != nullptr) {
    FlashInterface* flash = LocateFlashInterface();
    if (flash == nullptr) return EFI_NOT_FOUND;
    gFlashStoreDevice = kFlashStoreDeviceTemplate;
    gFlashStoreDevice.Spare = Description->SpareAddress;
    gFlashStoreDevice.Main = Description->MainAddress;
    gFlashStoreDevice.Flash = flash;
    flashOps = &gFlashStoreDevice.Ops;
    const EFI_STATUS status = flashOps->LoadArea(flashOps, image, size, memoryOnly, &bodyOffset);
    // Warnings (an empty store made, a fresh area taken into use) let start-up go on.
    if (EFI_ERROR(status)) return status;
  } else {
    SetMem(image, size, 0xFF);
  }

  ZeroMem(Nv, sizeof *Nv);
  Nv->Image = image;
  Nv->Size = size;
  Nv->BodyOffset = bodyOffset;
  Nv->Flags = STORE_NON_VOLATILE;
  Nv->Operations = memoryOnly ? &MemoryStoreOps : flashOps;
  RefreshStore(Nv);
  return EFI_SUCCESS;
}

bool ReadNvStoreHob(NvStoreHobData* Description) {
  VOID* hob = gFrame.HobList;
  if (hob == nullptr || EFI_ERROR(GetNextGuidHob(kNvStoreHobGuid, &hob))) return false;
  auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  // A HOB too short to hold the description is treated as no description.
  if (guidHob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + NV_STORE_HOB_DATA_SIZE) return false;
  auto* data = reinterpret_cast<UINT8*>(guidHob + 1);
  CopyMem(Description, data, NV_STORE_HOB_DATA_SIZE);
  // The rebuild request is consumed as soon as it is read.
  const UINT32 cleared = Description->ModeFlags & ~MODE_REBUILD;
  CopyMem(data + offsetof(NvStoreHobData, ModeFlags), &cleared, sizeof cleared);
  return true;
}

VOID ReleaseScratchPool() {
  if (gStoreStartup.ScratchPages != nullptr) {
    FreePages(gStoreStartup.ScratchPages, gStoreStartup.ScratchSize);
  }
  SetUpScratchPool(nullptr, 0);
  gStoreStartup.ScratchPages = nullptr;
  gStoreStartup.ScratchSize = 0;
}

EFI_STATUS AllocateScratchPool(UINT64 SlotSize) {
  // The pool's size is recorded in 32 bits.
  if (SlotSize > 0xFFFFFFFFULL / 3) return EFI_OUT_OF_RESOURCES;
  auto* scratch = static_cast<UINT8*>(AllocateStorePages(3 * SlotSize));
  if (scratch == nullptr) return EFI_OUT_OF_RESOURCES;
  gStoreStartup.ScratchPages = scratch;
  gStoreStartup.ScratchSize = static_cast<UINT32>(3 * SlotSize);
  SetUpScratchPool(scratch, gStoreStartup.ScratchSize);
  return EFI_SUCCESS;
}

VOID SetUpNameCachePool() {
  // A failed allocation only leaves the cache off.
  gStoreStartup.CachePool = static_cast<UINT8*>(AllocateStorePages(NAME_CACHE_POOL_SIZE));
  gStoreStartup.CachePoolSize = gStoreStartup.CachePool != nullptr ? NAME_CACHE_POOL_SIZE : 0;
  if (gStoreStartup.CachePool != nullptr) {
    CacheEnable(gStoreStartup.CachePool, gStoreStartup.CachePoolSize);
    CacheRebuild();
  }
}

UINT64 LargestWritableStoreSize(UINT64 AtLeast) {
  UINT64 largest = AtLeast;
  for (UINT32 i = 0; i < gStoreList.StoreCount; ++i) {
    const StoreDescriptor& store = gStoreList.Slots[i];
    if ((store.Flags & STORE_READ_ONLY) == 0 && store.Size > largest) largest = store.Size;
  }
  return largest;
}

VOID FindPeiStore() {
  gStoreStartup.PeiStore = nullptr;
  const EFI_GUID* const names[] = {&kAuthVariableStoreGuid, &kVariableStoreGuid};
  for (const EFI_GUID* name : names) {
    // Each search restarts at the head of the list, so an authenticated store wins even when a
    // plain one comes earlier.
    VOID* hob = gFrame.HobList;
    if (hob != nullptr && !EFI_ERROR(GetNextGuidHob(*name, &hob))) {
      gStoreStartup.PeiStore = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
      return;
    }
  }
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetStoreStartup() {
  // This leaves the window's Length at 0, so MarkFlashWindowUnqueried must run again before a
  // flash query.
  gStoreStartup = StoreStartupState{};
}
#endif
