// Board-specific variables that stand in for others: the saved password store read in place of
// "ZOLQSBSetup" while the board's password flag table says so, the board flag table read in place
// of "SIBoardItemControl", and the boot-flow value 6 acknowledged without being stored under one
// board item setting.
#pragma once

#include "common/uefi/Base.h"

// {D53AB180-EACD-4C2B-BA2C-7BDCA97F517B}: "ORPAPSWFlagTable"; byte 0 not 0 redirects reads of
// "ZOLQSBSetup".
inline constexpr EFI_GUID kPasswordFlagTableGuid = {
    0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
// {7517573A-796D-4856-9E1C-86F033B506FA}: "SaveZOLQSBSetup"; bytes 1 to 81 are the saved copy.
inline constexpr EFI_GUID kSavedSetupGuid = {
    0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};
// {0024FD50-3BC1-436C-BDDD-2C92515C1285}: "SIBoardItemControl"; bytes 0 and 1 the board setting.
inline constexpr EFI_GUID kBoardItemControlGuid = {
    0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
// {4229A693-587D-45D7-BDC6-41ABBF4956F5}: "SIBoardFlagTable"; byte 1 not 0 redirects reads of
// "SIBoardItemControl", bytes 2 to 32 are handed out.
inline constexpr EFI_GUID kBoardFlagTableGuid = {
    0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};
// {EF152FB4-7B2F-427D-BDB4-7E0A05826E64}: "BootFlow", a 32-bit boot-flow value.
inline constexpr EFI_GUID kBootFlowGuid = {
    0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};

// Bytes a redirected read hands out.
inline constexpr UINTN SAVED_SETUP_ANSWER_SIZE = 81;
inline constexpr UINTN BOARD_ITEM_ANSWER_SIZE = 31;

// The third GetVariable hook: a read of "ZOLQSBSetup" with a data buffer, while "ORPAPSWFlagTable"
// byte 0 is not 0, is answered with bytes 1 to 81 of "SaveZOLQSBSetup", size 81, attributes 7 (the
// saved copy's read status). A buffer smaller than 81 bytes gets EFI_BUFFER_TOO_SMALL with
// *DataSize 81 and nothing written. Declines (EFI_UNSUPPORTED) otherwise.
EFI_STATUS EFIAPI SavedSetupReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                     UINTN* DataSize, VOID* Data);
// The second GetVariable hook: a read of "SIBoardItemControl" with a data buffer, while
// "SIBoardFlagTable" byte 1 is not 0, gets bytes 2 to 32 of that table (31 bytes; *DataSize and the
// attributes as the caller passed them; the table's read status). A buffer smaller than 31 bytes
// gets EFI_BUFFER_TOO_SMALL with *DataSize 31 and nothing written. Declines otherwise.
EFI_STATUS EFIAPI BoardItemReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                    UINTN* DataSize, VOID* Data);
// The fifth SetVariable hook: with "SIBoardItemControl" stored as 01 00 ..., a write of "BootFlow"
// whose first 4 bytes hold the value 6 succeeds (EFI_SUCCESS) and stores nothing. Declines
// otherwise.
EFI_STATUS EFIAPI BootFlowHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, VOID* Data);
