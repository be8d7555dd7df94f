// Lookup and enumeration across the stores of the StoreList: which copy a reader sees (the
// visible copy, in the lowest-numbered store holding the variable), which copy a writer changes
// (the writable copy, the first at or after it in a store that is not read-only), and the order in
// which enumeration visits the variables of all stores.
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

// Where LocateVariable found a variable. Every member is optional: the caller passes null for
// what it does not need; asking for any Writable* member asks for the writable copy. Every member
// asked for is cleared first, so a variable that is absent leaves nulls (and a length of 0).
struct VariableLocation {
  UINTN* NameLength;                  // the visible copy's stored name length in bytes, with NUL
  const NvarRecord** Visible;         // first record of the visible copy
  const NvarRecord** VisibleNewest;   // newest record of the visible copy's chain
  StoreDescriptor** VisibleStore;     // its store
  const NvarRecord** Writable;        // first record of the writable copy, or null
  const NvarRecord** WritableNewest;  // newest record of the writable copy's chain
  StoreDescriptor** WritableStore;    // its store, or null
};

// True when Name/Guid exists in some store of the StoreList; fills what Location asks for.
bool LocateVariable(const CHAR16* Name, const EFI_GUID* Guid, const VariableLocation& Location);

// Reads Name/Guid from one store. EFI_INVALID_PARAMETER for a missing GUID or size, or a missing
// buffer with a non-zero size; EFI_NOT_FOUND when absent; else ReadVariableData's status.
// *Record (optional) receives the first record.
[[nodiscard]] EFI_STATUS ReadFromStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes,
                                       UINTN* DataSize, VOID* Data, StoreDescriptor* Store,
                                       const NvarRecord** Record);

// One step of enumeration across Stores[0..StoreCount): the variable after Name/Guid (the first
// one for an empty name). EFI_SUCCESS with Name, Guid and *NameSize filled; EFI_BUFFER_TOO_SMALL
// with *NameSize set; EFI_NOT_FOUND after the last variable; EFI_INVALID_PARAMETER when the given
// name is in no store. EnumerationStore (optional) carries the store of the last step.
[[nodiscard]] EFI_STATUS EnumerateStores(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid,
                                         UINT32 StoreCount, StoreDescriptor* Stores,
                                         UINT32* EnumerationStore, bool RuntimeOnlyFilter);
// The variable after Name/Guid inside Store (the first for an empty name) in *Record.
// EFI_INVALID_PARAMETER when Name is not in the store (or fails the filter); EFI_NOT_FOUND
// after the last one.
[[nodiscard]] EFI_STATUS FindNextInStore(const CHAR16* Name, const EFI_GUID* Guid,
                                         StoreDescriptor* Store, bool RuntimeOnlyFilter,
                                         const NvarRecord** Record);
// Copies the name (widened to UTF-16) and GUID of Record into the caller's buffers and makes
// Record the store's enumeration hint. EFI_BUFFER_TOO_SMALL with *NameSize set when short;
// EFI_NOT_FOUND when no variable with a complete name is left.
[[nodiscard]] EFI_STATUS CopyOutName(const NvarRecord* Record, CHAR16* Name, UINTN* NameSize,
                                     EFI_GUID* Guid, StoreDescriptor* Store,
                                     bool RuntimeOnlyFilter);
// One enumeration step inside one store, without filter.
[[nodiscard]] EFI_STATUS NextInStore(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid,
                                     StoreDescriptor* Store);
