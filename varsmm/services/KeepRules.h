// Which variables survive when a store is rebuilt: the name and GUID lists, the predicates built
// on them, and the carry hooks that bring "BootOrder" and its boot options along.
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/services/Reclaim.h"

// A list entry; a list ends with a null Name. Name "*" matches every name under the GUID.
struct NameGuidEntry {
  const CHAR16* Name;
  EFI_GUID Guid;
};

typedef bool (*VARIABLE_PREDICATE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid);

extern const NameGuidEntry ReclaimKeepList[];
extern const NameGuidEntry PeiGuidList[];

// True when an entry of List matches; false for a null name or GUID.
bool MatchNameGuidList(const NameGuidEntry* List, const CHAR16* VariableName,
                       const EFI_GUID* VendorGuid);

bool IsOnKeepList(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool IsOnPeiGuidList(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool IsKeptInReclaim(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool HasDefaultCopy(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool IsReclaimPreferred(const CHAR16* VariableName, const EFI_GUID* VendorGuid);

// Null-ended predicate tables.
extern VARIABLE_PREDICATE const ReclaimKeepRules[];  // IsKeptInReclaim, IsOnPeiGuidList,
                                                     // HasDefaultCopy
extern VARIABLE_PREDICATE const KeepListRules[];     // IsOnKeepList

// True at the first entry of Table that is true; false for a null or empty table.
bool AnyPredicate(VARIABLE_PREDICATE const* Table, const CHAR16* VariableName,
                  const EFI_GUID* VendorGuid);
// AnyPredicate as a CopyVariables filter: Context is the predicate table.
bool AnyPredicateFilter(const VOID* Context, const CHAR16* VariableName,
                        const EFI_GUID* VendorGuid);

// The null-ended post-copy hook table of every rebuild that drops variables.
extern POST_COPY_HOOK const CarryHooks[];  // CarryBootOptions

// Calls the hooks of Table in order; the first error stops. EFI_SUCCESS at the end.
EFI_STATUS RunHookTable(POST_COPY_HOOK const* Table, EFI_GET_VARIABLE ReadFromSource,
                        COPY_TO_DESTINATION CopyToDestination);
// RunHookTable over CarryHooks: the post-copy hook of the filtered compaction of a full store, of
// a store rebuilt into a fresh area, of the migrations and of the defaults rebuild.
EFI_STATUS RunCarryHooks(EFI_GET_VARIABLE ReadFromSource, COPY_TO_DESTINATION CopyToDestination);
// Carries "BootOrder" and the Boot#### options it lists from the source to the destination.
EFI_STATUS CarryBootOptions(EFI_GET_VARIABLE ReadFromSource, COPY_TO_DESTINATION CopyToDestination);
