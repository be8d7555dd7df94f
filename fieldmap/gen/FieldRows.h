// Host-side expansion of field rows (the compact notation the field tables are kept in) into
// named, offset field entries, and the C++ text of the generated field tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fieldrows {

// Longest field name: the 48-byte name of an entry holds it with a terminator to spare.
inline constexpr size_t MAX_NAME_LENGTH = 46;
// Most entries one table may have: the protocol hands out its count as a u16.
inline constexpr uint64_t MAX_TABLE_ENTRIES = 0xFFFF;

// One expanded entry.
struct Field {
  std::string name;
  uint64_t offset;
  uint64_t size;

  bool operator==(const Field&) const = default;
};

// One variable's table, expanded.
struct Table {
  std::string variable;  // "Setup", "CpuSetup", ...
  unsigned code;         // the variable code callers pass
  std::vector<Field> fields;
  uint64_t bytes;  // data size covered: the end of the last field
};

// Expands a rows text: comma-separated rows `Name`, `Name:width`, `Stem[n]`, `Stem[n]:width`, with
// free whitespace around rows and whole-line `#` comments. Offsets run from 0, each field starting
// where the previous one ends. Returns true with *table's fields and bytes filled, or false with
// *error saying which line and row are wrong (bad syntax, a name over 46 characters, a width other
// than 1, 2, 4 or 8, a zero count, a name given twice, no rows, more than 65535 entries).
bool ExpandRows(std::string_view text, Table* table, std::string* error);

// Returns the generated C++ text: every table's entries as one constant array, back to back in
// the order given, then per variable code the first entry index, count and bytes covered. Every
// code below the number of tables must occur once.
std::string RenderTables(const std::vector<Table>& storageOrder);

}  // namespace fieldrows
