// The constant field tables of FieldMapSmm: every entry of the five tables in one array, and where
// each variable's table lies in it.
#pragma once

#include "fieldmap/FieldMap.h"

// Where one variable's table lies in kFieldMapEntries.
struct FIELD_MAP_TABLE {
  UINT32 First;  // index of the table's first entry
  UINT16 Count;  // number of entries
  UINT32 Bytes;  // size of the variable's data: the end of the last entry
};

// Every entry of the five tables, back to back in the order SaSetup, Setup, MeSetup, PchSetup,
// CpuSetup. Constant, in the image's read-only data.
extern const FIELD_MAP_ENTRY kFieldMapEntries[];
// The tables by variable code (FIELD_MAP_CODE).
extern const FIELD_MAP_TABLE kFieldMapTables[FIELD_MAP_TABLE_COUNT];
