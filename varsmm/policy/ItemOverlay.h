// The setup-item overlay: an outside item provider, found in the SMM configuration table, supplies
// the current values of fifteen setup items that live inside setup variables (laid over the stored
// bytes when the variable is read) and receives their new values when the variable is written.
#pragma once

#include "common/uefi/Base.h"

// {8D4982D8-EB15-4F44-ABE9-E6075FE06B15}: SMM configuration table of the item provider.
inline constexpr EFI_GUID kItemProviderTableGuid = {
    0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}};

// One item as handed to the provider (by address).
struct ItemEntry {
  UINT32 ItemId;
  UINT32 Flags;                // passed to the provider, not interpreted here
  EFI_GUID VendorGuid;         // of the variable holding the item
  const CHAR16* VariableName;  // null ends the table
  UINT64 Offset;               // of the item inside the variable's data
  UINT64 Size;                 // of the item in bytes
};
static_assert(offsetof(ItemEntry, Flags) == 4);
static_assert(offsetof(ItemEntry, VendorGuid) == 8);
static_assert(offsetof(ItemEntry, VariableName) == 24);
static_assert(offsetof(ItemEntry, Offset) == 32);
static_assert(offsetof(ItemEntry, Size) == 40);
static_assert(sizeof(ItemEntry) == 48);

// Contract: on success *Value and *ValueSize describe the item's current value, which stays valid
// until the provider is called again; any error means there is no value to overlay.
typedef EFI_STATUS(EFIAPI* GET_ITEM_VALUE)(ItemEntry* Item, VOID** Value, UINT64* ValueSize);
// Contract: takes ValueSize bytes at Value as the item's new value; EFI_WRITE_PROTECTED when it
// refuses the value.
typedef EFI_STATUS(EFIAPI* SET_ITEM_VALUE)(ItemEntry* Item, VOID* Value, UINT64 ValueSize);

// The interface the configuration table's pointer addresses.
struct ItemProvider {
  GET_ITEM_VALUE GetItemValue;
  SET_ITEM_VALUE SetItemValue;
};
static_assert(offsetof(ItemProvider, SetItemValue) == 8);
static_assert(sizeof(ItemProvider) == 16);

inline constexpr UINTN ITEM_TABLE_COUNT = 15;
// The fifteen items, followed by an entry with a null name.
extern constinit ItemEntry ItemTable[ITEM_TABLE_COUNT + 1];

// The provider published in the SMM configuration table now, or null.
ItemProvider* FindItemProvider();

// The first GetVariable hook: for a variable that holds items, reads it into the caller's buffer
// and lays over it every item value the provider has that fits (its size equal to the item's, the
// item inside the variable's data). EFI_SUCCESS when at least one item was laid over; declines
// (EFI_UNSUPPORTED) when there is no provider, no item of the variable, the read fails (too small a
// buffer included) or no value fitted.
EFI_STATUS EFIAPI ItemOverlayReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                      UINT32* Attributes, UINTN* DataSize, VOID* Data);
// The SetVariable post-write hook: after a successful write hands the provider each item of the
// variable that lies wholly inside the written data. Provider failures are ignored; always
// EFI_SUCCESS.
EFI_STATUS EFIAPI ItemOverlayWriteHook(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, VOID* Data,
                                       EFI_STATUS Status);
