// Variables of the PEI phase carried into the stores once start-up is done: the PEI record HOBs
// collected into "ZolPeiVarStr", and the variables of the PEI variable store.
#pragma once

#include "common/uefi/Base.h"

// {9F7D5E81-252A-40E3-9106-D345255008BC}: one PEI record (u16 length L, vendor GUID, L bytes
// starting with the NUL-terminated UTF-16 name).
inline constexpr EFI_GUID kPeiRecordHobGuid = {
    0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};
// {01368881-C4AD-4B1D-B631-D57A8EC8DB6B}: the vendor GUID of "ZolPeiVarStr".
inline constexpr EFI_GUID kZolPeiVarStrGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
inline constexpr UINTN ZOL_PEI_VAR_STR_MAX = 0xC000;

// Imports the PEI records and the PEI variable store through SetVariableEntry. EFI_NOT_FOUND
// without a PEI store, EFI_INVALID_PARAMETER for a bad store header, else the last error of the
// imports (EFI_SUCCESS when every variable went in). The driver entry ignores the result.
EFI_STATUS ImportPeiVariables();
