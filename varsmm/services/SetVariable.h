// The SetVariable service: SetVariableEntry (watchdog bracket, rules, write hooks, post-write
// hooks) and the write core beneath it, WriteVariable, which creates, updates, appends or deletes
// and falls back to a reclaim of the store when a write does not fit.
#pragma once

#include "common/uefi/SystemTable.h"

// A post-write hook: the request's arguments and its status, which it cannot change. Declines
// with EFI_UNSUPPORTED (the next hook is then asked).
typedef EFI_STATUS(EFIAPI* SET_VARIABLE_POST_HOOK)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                                   UINT32 Attributes, UINTN DataSize, VOID* Data,
                                                   EFI_STATUS Status);

// The service entry: arms the board watchdog, checks the request, offers it to the write hooks,
// writes it when none took it, shows the outcome to the post-write hooks, stops the watchdog.
EFI_STATUS EFIAPI SetVariableEntry(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, VOID* Data);
// The write core without the hooks; policy code uses it for the variables its hooks intercept.
EFI_STATUS EFIAPI WriteVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                UINTN DataSize, VOID* Data);

// Whether Data may replace the current image of defaults variable VariableName: values may
// change, never the set of variables, their attributes or sizes (but "PlatformLang"'s).
// EFI_SUCCESS, EFI_NOT_FOUND (no current image), EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED.
EFI_STATUS CheckDefaultsImage(const CHAR16* VariableName, UINTN DataSize, const VOID* Data);

// The write hooks and post-write hooks, walked in order. Null-ended; assembled by the frame's
// wiring (unit tests link their own).
extern EFI_SET_VARIABLE const SetVariableHooks[];
extern SET_VARIABLE_POST_HOOK const SetVariablePostHooks[];
