// Reclaim: a store rebuilt with only the current value of each live variable. BuildCompactImage
// copies the live variables, one complete record each, into a fresh image in a scratch slot;
// CommitImage makes that image the store's content through the back end's rewrite operations.
// The same copy machinery serves CheckStore (run before every write: it rebuilds a store whose
// image no longer matches the flash) and QueryVariableInfo (which walks the same copy without
// writing it, adding up the records it would write).
#pragma once

#include "common/uefi/SystemTable.h"
#include "varsmm/store/StoreDescriptor.h"

// A variable filter: true means copy the variable. Context is the filter's own.
typedef bool (*VARIABLE_FILTER)(const VOID* Context, const CHAR16* VariableName,
                                const EFI_GUID* VendorGuid);
// Copies Name/Guid from the source to the destination of the copy in progress.
typedef EFI_STATUS (*COPY_TO_DESTINATION)(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
// A post-copy hook: runs after a filtered copy to carry extra variables. ReadFromSource has the
// GetVariable contract on the copy's source store.
typedef EFI_STATUS (*POST_COPY_HOOK)(EFI_GET_VARIABLE ReadFromSource,
                                     COPY_TO_DESTINATION CopyToDestination);

// CheckStore's answers besides errors.
inline constexpr EFI_STATUS STORE_CHECK_HEALTHY = 0;
inline constexpr EFI_STATUS STORE_CHECK_REBUILT = 3;   // image and flash disagreed: rebuilt
inline constexpr EFI_STATUS STORE_CHECK_REPLACED = 5;  // a new area was put in from outside

// Makes *Descriptor an empty memory store of Size bytes in a scratch slot (filled with 0xFF),
// with MemoryStoreOps. EFI_OUT_OF_RESOURCES when no slot is free or Size exceeds one.
EFI_STATUS CreateMemoryStore(StoreDescriptor* Descriptor, UINTN Size, UINT32 BodyOffset,
                             UINT8 Flags);
// Copies the current value of one variable from Source into Destination as one complete record.
// EFI_ALREADY_STARTED (nothing written) when Destination already holds it with data.
EFI_STATUS CopyVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                        StoreDescriptor* Source, StoreDescriptor* Destination);
// Copies every live variable of Source (record order) that Filter accepts (all without one),
// then runs Hook (optional) with the copy's callbacks.
EFI_STATUS CopyVariables(StoreDescriptor* Source, StoreDescriptor* Destination,
                         VARIABLE_FILTER Filter, const VOID* FilterContext, POST_COPY_HOOK Hook);
// Builds in *Image (a scratch slot the caller releases with ReleaseCompactImage) the compacted
// form of Store. On failure nothing stays taken.
EFI_STATUS BuildCompactImage(StoreDescriptor* Store, VARIABLE_FILTER Filter,
                             const VOID* FilterContext, StoreDescriptor* Image,
                             POST_COPY_HOOK Hook);
// Bytes between the last record of Image and the GuidStore slot a new GUID would take; 0 when the
// descriptor's pointers leave no such room.
UINT64 RoomAfterLastRecord(const StoreDescriptor& Image);
// Puts in *Room what RoomAfterLastRecord gives for the image BuildCompactImage(Store) builds
// (0 on failure) and returns that build's answer, without building the image where it can: the
// copy is walked with the writer's own layout of each record it would write. Store's enumeration
// hint is left as the build leaves it.
EFI_STATUS MeasureCompactImage(StoreDescriptor* Store, UINT64* Room);
// Releases the scratch slot of an image made by CreateMemoryStore or BuildCompactImage and clears
// its Image pointer. A descriptor without an image is ignored.
VOID ReleaseCompactImage(StoreDescriptor* Image);
// Replaces Store's records and GuidStore with those of Image.
EFI_STATUS CommitImage(StoreDescriptor* Store, StoreDescriptor* Image);
// Walks the records from the first one and sets the free pointer, the last record size and the
// GUID count. Leaves the descriptor unchanged when its first record is not valid.
VOID ScanStore(StoreDescriptor* Store);
// STORE_CHECK_HEALTHY, STORE_CHECK_REBUILT, STORE_CHECK_REPLACED, or an error.
EFI_STATUS CheckStore(StoreDescriptor* Store);
// Re-points the defaults-store descriptors at the data of "MfgDefaults"/"StdDefaults" in NvStore
// after its content moved.
VOID RelocateDefaultsStores();
// The callbacks handed to post-copy hooks; EFI_UNSUPPORTED when no copy is in progress.
EFI_STATUS EFIAPI ReadFromSource(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                 UINTN* DataSize, VOID* Data);
EFI_STATUS CopyToDestination(const CHAR16* VariableName, const EFI_GUID* VendorGuid);

#if defined(VARSMM_HOST_BUILD)
// Clears the carry context.
VOID ResetReclaimState();
#endif
