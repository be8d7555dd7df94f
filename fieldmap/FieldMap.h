// The setup field map: for each of five setup variables, a table naming every field of the
// variable's data with its byte offset and size, published through one SMM protocol.
#pragma once

#include "common/uefi/SystemTable.h"

// One field: its name, NUL-padded, and where it lies in the variable's data.
struct FIELD_MAP_ENTRY {
  CHAR8 Name[48];  // ASCII, NUL-terminated and NUL-padded; at most 46 characters
  UINT64 Offset;   // byte offset inside the variable's data
  UINT64 Size;     // 1, 2, 4 or 8
};
static_assert(sizeof(FIELD_MAP_ENTRY) == 64);
static_assert(offsetof(FIELD_MAP_ENTRY, Offset) == 48 && offsetof(FIELD_MAP_ENTRY, Size) == 56);

// Variable codes, as GetFieldMap takes them.
enum FIELD_MAP_CODE : UINT8 {
  FIELD_MAP_SETUP = 0,
  FIELD_MAP_CPU_SETUP = 1,
  FIELD_MAP_ME_SETUP = 2,
  FIELD_MAP_SA_SETUP = 3,
  FIELD_MAP_PCH_SETUP = 4,
};
inline constexpr UINTN FIELD_MAP_TABLE_COUNT = 5;
// The variable each code describes, by code.
inline constexpr const char* kFieldMapVariableNames[FIELD_MAP_TABLE_COUNT] = {
    "Setup", "CpuSetup", "MeSetup", "SaSetup", "PchSetup"};

// For codes 0 to 4 (only the low 8 bits of Code count) writes the table's entry count and the
// address of its first entry; for other codes writes neither. Returns EFI_SUCCESS in every case.
// A null output address is skipped (the other output is still written).
typedef EFI_STATUS(EFIAPI* GET_FIELD_MAP)(UINTN Code, UINT16* Count,
                                          const FIELD_MAP_ENTRY** Table);

struct FIELD_MAP_PROTOCOL {
  GET_FIELD_MAP GetFieldMap;
};
static_assert(sizeof(FIELD_MAP_PROTOCOL) == 8);

// {3B423276-EAC6-49A5-BCAE-65CCCA4EA07C}: the SMM protocol FieldMapSmm installs.
inline constexpr EFI_GUID kFieldMapProtocolGuid = {
    0x3B423276, 0xEAC6, 0x49A5, {0xBC, 0xAE, 0x65, 0xCC, 0xCA, 0x4E, 0xA0, 0x7C}};
// {441FFA18-8714-421E-8C95-587080796FEE}: an SMM protocol FieldMapSmm requires before it installs
// anything; none of its members is called.
inline constexpr EFI_GUID kFieldMapPrerequisiteGuid = {
    0x441FFA18, 0x8714, 0x421E, {0x8C, 0x95, 0x58, 0x70, 0x80, 0x79, 0x6F, 0xEE}};

extern "C" {
// The image entry of FieldMapSmm.
EFI_STATUS EFIAPI FieldMapImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
}

#if defined(VARSMM_HOST_BUILD)
// Returns the natively linked driver to its load-time state.
VOID ResetFieldMapState();
#endif
