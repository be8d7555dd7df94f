// The rules a SetVariable request must meet before anything is written: arguments, attribute
// mask, the UEFI rules for global variables, the image security database and hardware error
// records, and the variable-check registries (properties and check handlers).
#pragma once

#include "common/uefi/Base.h"
#include "common/uefi/Guids.h"

// Every attribute bit a request may carry.
inline constexpr UINT32 VARIABLE_ATTRIBUTES_VALID = 0x7F;

// Check levels of RunVariableChecks.
inline constexpr UINT32 VARIABLE_CHECK_LENIENT = 2;  // read-only and WRITE_PROTECTED ignored
inline constexpr UINT32 VARIABLE_CHECK_STRICT = 3;   // after ready-to-lock, outside protocol calls

// EFI_SUCCESS, or the status of the first rule the request breaks. Changes no store. Never reads
// outside Data[0..DataSize).
EFI_STATUS CheckSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                            UINTN DataSize, VOID* Data);
// The variable-check step on the payload: the property of the variable, then every registered
// check handler. EFI_SUCCESS while registration is open. Level is VARIABLE_CHECK_*.
EFI_STATUS RunVariableChecks(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                             UINTN PayloadSize, VOID* Payload, UINT32 Level);
