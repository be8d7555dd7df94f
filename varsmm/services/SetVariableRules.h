// The rules a SetVariable request must meet before anything is written: arguments, attribute
// mask, the UEFI rules for global variables, the image security database and hardware error
// records, and the variable-check registries (properties and check handlers).
#pragma once

#include "common/uefi/Base.h"

// {D719B2CB-3D3A-4596-A3BC-DAD00E67656F}: the image security database ("db", "dbx", ...).
inline constexpr EFI_GUID kImageSecurityDatabaseGuid = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
// {414E6BDD-E47B-47CC-B244-BB61020CF516}: hardware error records ("HwErrRec####").
inline constexpr EFI_GUID kHardwareErrorRecordGuid = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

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
