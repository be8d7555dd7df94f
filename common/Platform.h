// Platform wrappers both drivers call: SMM and boot-services memory, configuration tables, the HOB
// list and status-code reports. They read the tables the frame keeps (Frame.h).
#pragma once

#include "common/uefi/Base.h"

// SMM pool (runtime-services data). Returns the address, or null on any error.
VOID* AllocatePool(UINTN Size);
// A new zeroed SMM pool buffer holding min(OldSize, NewSize) bytes of Old; Old is then freed.
// Returns null on failure, with Old untouched.
VOID* ReallocatePool(UINTN OldSize, UINTN NewSize, VOID* Old);
// Frees Buffer to SMM pool when it lies in an SMRAM range, or when no SMRAM range is known (every
// block AllocatePool hands out is SMM pool), else to boot-services pool.
VOID FreePool(VOID* Buffer);
// ceil(Size / 4096) SMM pages (runtime-services data). Returns the address, or null.
VOID* AllocatePages(UINTN Size);
// Frees the ceil(Size / 4096) SMM pages at Address.
VOID FreePages(VOID* Address, UINTN Size);
// True when Address lies in one of the SMRAM ranges read at start-up.
bool IsInSmram(const VOID* Address);
// True when start-up read an SMRAM map holding at least one non-empty range.
bool SmramMapKnown();

// Finds Guid in the system table's configuration table: EFI_SUCCESS with *Table, or EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS GetConfigurationTable(const EFI_GUID& Guid, VOID** Table);
// Finds Guid in the SMST configuration table. Returns the table, or null.
VOID* GetSmmConfigurationTable(const EFI_GUID& Guid);
// Returns the first HOB of the HOB list, or null when there is none.
VOID* GetHobList();
// Steps past the HOB at *Cursor to the next GUID-extension HOB named Guid. EFI_SUCCESS with
// *Cursor on that HOB (its data 24 bytes in), or EFI_NOT_FOUND at the end of the list.
[[nodiscard]] EFI_STATUS GetNextGuidHob(const EFI_GUID& Guid, VOID** Cursor);

// Looks up the status-code protocol once (SMM or runtime, as the code runs); later reports use it.
VOID LocateStatusCodeProtocol();
// Reports a status code with instance 0, no caller id and no data; dropped without a protocol.
VOID ReportStatusCode(UINT32 Type, UINT32 Value);
