// The field tables, generated at build time from the rows in fieldmap/tables, and the
// compile-time checks that hold them to the layouts the protocol's callers rely on.
#include "common/Driver.h"

#include "fieldmap/FieldMapTables.h"

#include "fieldmap/FieldTables.inc"

namespace {

// The variable codes in the order their tables are stored.
constexpr UINT8 kStorageOrder[FIELD_MAP_TABLE_COUNT] = {FIELD_MAP_SA_SETUP, FIELD_MAP_SETUP,
                                                        FIELD_MAP_ME_SETUP, FIELD_MAP_PCH_SETUP,
                                                        FIELD_MAP_CPU_SETUP};

constexpr bool StoredBackToBack() {
  UINTN next = 0;
  for (const UINT8 code : kStorageOrder) {
    if (kFieldMapTables[code].First != next) return false;
    next += kFieldMapTables[code].Count;
  }
  return next == FIELD_MAP_ENTRY_TOTAL;
}

// True when the table of Code has Count entries covering Bytes without gaps or overlaps, every
// size is 1, 2, 4 or 8, and every name is 1 to 46 characters, NUL-terminated and NUL-padded.
constexpr bool TableIsPacked(UINT8 code, UINT16 count, UINT32 bytes) {
  const FIELD_MAP_TABLE& table = kFieldMapTables[code];
  if (table.Count != count || table.Bytes != bytes) return false;
  UINT64 end = 0;
  for (UINTN i = table.First; i < table.First + table.Count; ++i) {
    const FIELD_MAP_ENTRY& entry = kFieldMapEntries[i];
    if (entry.Offset != end) return false;
    if (entry.Size != 1 && entry.Size != 2 && entry.Size != 4 && entry.Size != 8) return false;
    end += entry.Size;
    UINTN length = 0;
    while (length < sizeof(entry.Name) && entry.Name[length] != '\0')
      ++length;
    if (length == 0 || length > 46) return false;
    for (UINTN k = length; k < sizeof(entry.Name); ++k) {
      if (entry.Name[k] != '\0') return false;
    }
  }
  return end == bytes;
}

static_assert(StoredBackToBack());
static_assert(TableIsPacked(FIELD_MAP_SETUP, 2454, 3368));
static_assert(TableIsPacked(FIELD_MAP_CPU_SETUP, 734, 962));
static_assert(TableIsPacked(FIELD_MAP_ME_SETUP, 53, 55));
static_assert(TableIsPacked(FIELD_MAP_SA_SETUP, 1279, 1434));
static_assert(TableIsPacked(FIELD_MAP_PCH_SETUP, 1750, 2065));

}  // namespace
