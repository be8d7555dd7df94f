// Field-row expansion and rendering of the generated field tables (host code, run at build time).
#include "fieldmap/gen/FieldRows.h"

#include <sstream>
#include <unordered_set>

namespace fieldrows {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || IsDigit(c);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

size_t DecimalDigits(uint64_t value) {
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// One row as written, with the line it starts on.
struct RawRow {
  std::string text;
  size_t line;
};

// A row taken apart: the name or stem, the element count (0 for a scalar) and the width.
struct ParsedRow {
  std::string_view stem;
  bool isArray = false;
  uint64_t count = 1;
  uint64_t width = 1;
};

// Reads a run of decimal digits at text[*pos]. Returns false when there is none or it has a
// leading zero; a run too long for any valid value yields UINT64_MAX.
bool ReadNumber(std::string_view text, size_t* pos, uint64_t* value) {
  const size_t start = *pos;
  while (*pos < text.size() && IsDigit(text[*pos]))
    ++*pos;
  const size_t length = *pos - start;
  if (length == 0) return false;
  if (length > 1 && text[start] == '0') return false;
  if (length > 9) {
    *value = UINT64_MAX;
    return true;
  }
  uint64_t v = 0;
  for (size_t i = start; i < *pos; ++i)
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  *value = v;
  return true;
}

std::string Where(const RawRow& row) {
  return "line " + std::to_string(row.line) + ": row \"" + std::string(row.text) + "\": ";
}

bool ParseRow(const RawRow& row, ParsedRow* parsed, std::string* error) {
  const std::string_view text = row.text;
  size_t pos = 0;
  if (text.empty() || !IsNameStart(text[0])) {
    *error = Where(row) + "a row is a name, optionally [count] and :width";
    return false;
  }
  while (pos < text.size() && IsNameChar(text[pos]))
    ++pos;
  parsed->stem = text.substr(0, pos);
  if (pos < text.size() && text[pos] == '[') {
    ++pos;
    parsed->isArray = true;
    if (!ReadNumber(text, &pos, &parsed->count) || pos >= text.size() || text[pos] != ']') {
      *error = Where(row) + "an element count is a decimal number in brackets";
      return false;
    }
    ++pos;
    if (parsed->count == 0) {
      *error = Where(row) + "an array has at least one element";
      return false;
    }
  }
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!ReadNumber(text, &pos, &parsed->width)) {
      *error = Where(row) + "a width is a decimal number after the colon";
      return false;
    }
    const uint64_t w = parsed->width;
    if (w != 1 && w != 2 && w != 4 && w != 8) {
      *error = Where(row) + "width " +
               (w == UINT64_MAX ? std::string("(too long)") : std::to_string(w)) +
               " is not 1, 2, 4 or 8";
      return false;
    }
  }
  if (pos != text.size()) {
    *error = Where(row) + "unexpected \"" + std::string(text.substr(pos)) + "\"";
    return false;
  }
  return true;
}

// Splits the text into rows at commas, dropping whole-line comments. A row that runs over a line
// break keeps the break as a space, which the row parser then rejects.
bool SplitRows(std::string_view text, std::vector<RawRow>* rows, std::string* error) {
  std::string pending;
  size_t pendingLine = 0;
  size_t line = 1;
  auto finish = [&]() -> bool {
    const std::string_view trimmed = Trim(pending);
    if (trimmed.empty()) {
      *error = "line " + std::to_string(line) + ": empty row";
      return false;
    }
    rows->push_back(RawRow{std::string(trimmed), pendingLine});
    pending.clear();
    return true;
  };
  for (size_t pos = 0; pos <= text.size(); ++line) {
    const size_t lineEnd = text.find('\n', pos);
    const size_t end = lineEnd == std::string_view::npos ? text.size() : lineEnd;
    const std::string_view content = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (content.empty() || content.front() == '#') continue;
    if (!Trim(pending).empty()) pending += ' ';
    for (const char c : content) {
      if (c == ',') {
        if (!finish()) return false;
        continue;
      }
      if (Trim(pending).empty() && !IsSpace(c)) pendingLine = line;
      pending += c;
    }
  }
  if (Trim(pending).empty()) {
    *error = rows->empty() ? std::string("no rows") : "empty row after the last comma";
    return false;
  }
  return finish();
}

}  // namespace

bool ExpandRows(std::string_view text, Table* table, std::string* error) {
  std::vector<RawRow> rows;
  if (!SplitRows(text, &rows, error)) return false;
  table->fields.clear();
  table->bytes = 0;
  std::unordered_set<std::string> names;
  for (const RawRow& row : rows) {
    ParsedRow parsed;
    if (!ParseRow(row, &parsed, error)) return false;
    const size_t longest = parsed.isArray ? parsed.stem.size() + 2 + DecimalDigits(parsed.count - 1)
                                          : parsed.stem.size();
    if (longest > MAX_NAME_LENGTH) {
      *error = Where(row) + "a name has at most " + std::to_string(MAX_NAME_LENGTH) +
               " characters (" + std::to_string(longest) + " here)";
      return false;
    }
    if (parsed.count > MAX_TABLE_ENTRIES - table->fields.size()) {
      *error = Where(row) + "a table has at most " + std::to_string(MAX_TABLE_ENTRIES) + " entries";
      return false;
    }
    for (uint64_t i = 0; i < parsed.count; ++i) {
      std::string name(parsed.stem);
      if (parsed.isArray) name += "[" + std::to_string(i) + "]";
      if (!names.insert(name).second) {
        *error = Where(row) + "the name \"" + name + "\" is already used in this table";
        return false;
      }
      table->fields.push_back(Field{std::move(name), table->bytes, parsed.width});
      table->bytes += parsed.width;
    }
  }
  return true;
}

std::string RenderTables(const std::vector<Table>& storageOrder) {
  size_t total = 0;
  for (const Table& table : storageOrder)
    total += table.fields.size();
  std::vector<const Table*> byCode(storageOrder.size(), nullptr);
  std::vector<size_t> firstByCode(storageOrder.size(), 0);

  std::ostringstream out;
  out << "// Generated at build time from the field rows of";
  for (size_t i = 0; i < storageOrder.size(); ++i) {
    out << (i == 0 ? " " : (i + 1 == storageOrder.size() ? " and " : ", "))
        << storageOrder[i].variable;
  }
  out << ".\n// Do not edit: change the rows instead.\n\n";
  out << "inline constexpr UINTN FIELD_MAP_ENTRY_TOTAL = " << total << ";\n\n";
  out << "// Every table, back to back in storage order.\n";
  out << "constexpr FIELD_MAP_ENTRY kFieldMapEntries[FIELD_MAP_ENTRY_TOTAL] = {\n";
  size_t first = 0;
  for (const Table& table : storageOrder) {
    if (table.code < byCode.size()) {
      byCode[table.code] = &table;
      firstByCode[table.code] = first;
    }
    out << "    // " << table.variable << " (code " << table.code << "): " << table.fields.size()
        << " entries, " << table.bytes << " bytes\n";
    for (const Field& field : table.fields) {
      out << "    {\"" << field.name << "\", " << field.offset << ", " << field.size << "},\n";
    }
    first += table.fields.size();
  }
  out << "};\n\n";
  out << "// By variable code: first entry, entry count, bytes covered.\n";
  out << "constexpr FIELD_MAP_TABLE kFieldMapTables[" << byCode.size() << "] = {\n";
  for (size_t code = 0; code < byCode.size(); ++code) {
    const Table* table = byCode[code];
    if (table == nullptr) {
      out << "    {0, 0, 0},  // " << code << ": no table\n";
      continue;
    }
    out << "    {" << firstByCode[code] << ", " << table->fields.size() << ", " << table->bytes
        << "},  // " << code << " " << table->variable << "\n";
  }
  out << "};\n";
  return out.str();
}

}  // namespace fieldrows
