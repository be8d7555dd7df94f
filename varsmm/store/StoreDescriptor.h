// Store descriptors: one per store image, and the StoreList that lookups search in order.
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/backend/StoreOps.h"

// Store flags.
inline constexpr UINT8 STORE_NON_VOLATILE = 0x01;  // records carry the non-volatile attribute
inline constexpr UINT8 STORE_READ_ONLY = 0x02;     // a defaults store: never written or compacted
inline constexpr UINT8 STORE_SHADOWED = 0x04;      // earlier stores take precedence
inline constexpr UINT8 STORE_DEFAULTS = 0x07;      // the value that marks a defaults store

// The layout is shared with the DXE-phase NVRAM driver, whose descriptors the driver reads.
struct StoreDescriptor {
  UINT8* Image;            // first byte of the image; owned by the store's owner
  UINT64 Size;             // bytes of the image
  UINT8* GuidStoreTop;     // Image + Size - 16: GUID number 0; number i lies 16*i below
  UINT8* FreePointer;      // first byte after the last record; Image + Size until scanned
  UINT8* FirstRecord;      // Image + BodyOffset, or the first current variable further on
  UINT16 GuidCount;        // GUIDs in the GuidStore
  UINT16 LastRecordSize;   // size of the record written last (it ends at FreePointer)
  UINT8* EnumerationHint;  // record returned by the last enumeration step here, or null
  UINT8 Flags;             // STORE_* bits
  UINT32 BodyOffset;       // bytes before the first record
  StoreOps* Operations;    // back end, or null for a read-only store
};
static_assert(offsetof(StoreDescriptor, Size) == 8);
static_assert(offsetof(StoreDescriptor, GuidStoreTop) == 16);
static_assert(offsetof(StoreDescriptor, FreePointer) == 24);
static_assert(offsetof(StoreDescriptor, FirstRecord) == 32);
static_assert(offsetof(StoreDescriptor, GuidCount) == 40);
static_assert(offsetof(StoreDescriptor, LastRecordSize) == 42);
static_assert(offsetof(StoreDescriptor, EnumerationHint) == 48);
static_assert(offsetof(StoreDescriptor, Flags) == 56);
static_assert(offsetof(StoreDescriptor, BodyOffset) == 60);
static_assert(offsetof(StoreDescriptor, Operations) == 64);
static_assert(sizeof(StoreDescriptor) == 72);

inline constexpr UINTN STORE_LIST_SLOTS = 10;

// The stores lookups search, slot 0 first, and the descriptors start-up points at.
struct StoreListState {
  StoreDescriptor Slots[STORE_LIST_SLOTS];
  UINT32 StoreCount;               // slots in use (at most four)
  UINT32 EnumerationStore;         // store of the last successful enumeration step
  StoreDescriptor* NvStore;        // the non-volatile store's slot, or null
  StoreDescriptor* VolatileStore;  // the volatile store's slot, or null
};

extern constinit StoreListState gStoreList;

// {4599D26F-1A11-49B8-B91F-858745CFF824}: vendor GUID of "StdDefaults" and "MfgDefaults".
inline constexpr EFI_GUID kDefaultsGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

// True for "StdDefaults" and "MfgDefaults" under kDefaultsGuid; false for a null name or GUID.
bool IsDefaultsVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
// Recomputes the derived fields from Image, Size and BodyOffset.
VOID RefreshStore(StoreDescriptor* Store);
// Describes the defaults store carried in variable Name (under kDefaultsGuid) of NvStore in
// *Descriptor. Returns Descriptor, or null when the variable or its data is missing.
StoreDescriptor* OpenDefaultsStore(const CHAR16* Name, const StoreDescriptor* NvStore,
                                   StoreDescriptor* Descriptor);

#if defined(VARSMM_HOST_BUILD)
// Returns the store list to its load-time state.
VOID ResetStoreList();
#endif
