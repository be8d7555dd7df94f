// Store start-up: the non-volatile store loaded from the flash area the NvStoreHob names (or made
// in memory without one), the volatile store, the scratch pool and the name-cache pool, and the
// PEI-phase variable store located for import.
#pragma once

#include "common/uefi/Pi.h"
#include "varsmm/store/StoreDescriptor.h"

// {C0EC00FD-C2F8-4E47-90EF-9C8155285BEC}: the HOB that describes the flash NVRAM area.
inline constexpr EFI_GUID kNvStoreHobGuid = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
// PEI variable stores, authenticated form first.
inline constexpr EFI_GUID kAuthVariableStoreGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID kVariableStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

// The data of the NvStoreHob (24 bytes into the HOB).
struct NvStoreHobData {
  UINT64 MainAddress;   // flash address of the main area
  UINT64 SpareAddress;  // flash address of the spare area, 0 for none
  UINT32 StoreSize;     // bytes of one area
  UINT32 Reserved;      // not read
  UINT32 ModeFlags;     // MODE_* bits
};
static_assert(offsetof(NvStoreHobData, StoreSize) == 16 &&
              offsetof(NvStoreHobData, ModeFlags) == 24);
inline constexpr UINTN NV_STORE_HOB_DATA_SIZE = 28;  // the bytes the HOB must carry

// ModeFlags.
inline constexpr UINT32 MODE_MANUFACTURING = 0x01;   // MfgDefaults opened and placed first
inline constexpr UINT32 MODE_REBUILD = 0x02;         // rebuild the NvStore from its defaults
inline constexpr UINT32 MODE_DEFAULTS_FIRST = 0x04;  // StdDefaults precedes the NvStore
inline constexpr UINT32 MODE_MEMORY_ONLY = 0x08;     // changes stay in memory

inline constexpr UINT32 NV_STORE_DEFAULT_SIZE = 0x30000;   // without a HOB
inline constexpr UINT32 NV_STORE_MIN_BASE_SIZE = 0x10000;  // the least base size of the pools
inline constexpr UINT32 VOLATILE_STORE_SIZE = 0x10000;
inline constexpr UINT32 NAME_CACHE_POOL_SIZE = 0x10000;

struct StoreStartupState {
  UINT32 ModeFlags;
  bool StdDefaultsMissing;  // the NvStore held no "StdDefaults" when it was loaded
  // The GCD memory space of the flash; Length 1 means not yet queried, 0 means unusable.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR FlashWindow;
  UINT64 NvImageAllocation;  // bytes the NvStore image's pages were allocated for
  UINT8* ScratchPages;       // the scratch pool's pages
  UINT32 ScratchSize;        // their size in bytes
  UINT8* CachePool;          // the name cache's pool, or null
  UINT32 CachePoolSize;
  const EFI_HOB_GUID_TYPE* PeiStore;  // the PEI variable store HOB, or null
};

extern constinit StoreStartupState gStoreStartup;

// Marks the flash window as not yet queried (done by the driver entry before start-up).
VOID MarkFlashWindowUnqueried();
// Copies the NvStoreHob's description into Description and clears the HOB's rebuild request.
// Returns false when there is no HOB or it is too short to hold a description.
bool ReadNvStoreHob(NvStoreHobData* Description);
// Loads the non-volatile store image as Description says (null: a memory-only store) into a
// descriptor Nv, not yet listed. Records the mode flags. Returns EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND (no flash interface), EFI_INVALID_PARAMETER (a description
// naming no area), or the back end's load error.
[[nodiscard]] EFI_STATUS LoadNvStore(NvStoreHobData* Description, StoreDescriptor* Nv);
// Makes the volatile store in the next StoreList slot. Returns EFI_SUCCESS or
// EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS SetUpVolatileStore();
// Frees the scratch pool's pages, if any, and leaves the pool empty.
VOID ReleaseScratchPool();
// Allocates a scratch pool of three slots of SlotSize bytes. Returns EFI_SUCCESS or
// EFI_OUT_OF_RESOURCES (no pages, or a pool too large to record).
[[nodiscard]] EFI_STATUS AllocateScratchPool(UINT64 SlotSize);
// Allocates the name cache's pool and builds the cache over the listed stores; without pages
// the cache stays off.
VOID SetUpNameCachePool();
// The size of the largest writable listed store, at least AtLeast.
UINT64 LargestWritableStoreSize(UINT64 AtLeast);
// Locates the PEI variable store HOB (authenticated form first) into gStoreStartup.PeiStore.
VOID FindPeiStore();
// ceil(Size / 4096) SMM pages. Returns the address, or null.
VOID* AllocateStorePages(UINTN Size);

#if defined(VARSMM_HOST_BUILD)
VOID ResetStoreStartup();
#endif
