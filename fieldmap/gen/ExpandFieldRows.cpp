// Build-time generator: expands the five field-row files into the constant field tables the
// driver compiles in. Fails (exit status 1, a message naming file and line) on any bad row.
//
// Usage: expand_field_rows <output.inc> <Variable>.rows... (in storage order)
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fieldmap/FieldMap.h"
#include "fieldmap/gen/FieldRows.h"

namespace {

// Returns the variable code of a rows file named after its variable, or -1.
int CodeOf(const std::string& variable) {
  for (size_t code = 0; code < FIELD_MAP_TABLE_COUNT; ++code) {
    if (variable == kFieldMapVariableNames[code]) return static_cast<int>(code);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 + static_cast<int>(FIELD_MAP_TABLE_COUNT)) {
    std::cerr << "usage: " << argv[0]
              << " <output.inc> <one .rows file per variable, in storage order>\n";
    return 2;
  }
  const std::filesystem::path output = argv[1];
  std::vector<fieldrows::Table> tables;
  std::vector<bool> seen(FIELD_MAP_TABLE_COUNT, false);
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    const std::string variable = path.stem().string();
    const int code = CodeOf(variable);
    if (code < 0 || seen[static_cast<size_t>(code)]) {
      std::cerr << path.string() << ": "
                << (code < 0 ? "not named after a field-map variable" : "variable given twice")
                << "\n";
      return 1;
    }
    seen[static_cast<size_t>(code)] = true;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << path.string() << ": cannot be read\n";
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    fieldrows::Table table;
    table.variable = variable;
    table.code = static_cast<unsigned>(code);
    std::string error;
    if (!fieldrows::ExpandRows(text.str(), &table, &error)) {
      std::cerr << path.string() << ": " << error << "\n";
      return 1;
    }
    tables.push_back(std::move(table));
  }

  const std::string rendered = fieldrows::RenderTables(tables);
  // Rewrite only on change, so an unchanged table does not recompile the driver.
  {
    std::ifstream old(output, std::ios::binary);
    std::ostringstream previous;
    if (old) previous << old.rdbuf();
    if (old && previous.str() == rendered) return 0;
  }
  std::filesystem::create_directories(output.parent_path());
  const std::filesystem::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << rendered;
    if (!out.flush()) {
      std::cerr << temporary.string() << ": cannot be written\n";
      return 1;
    }
  }
  std::filesystem::rename(temporary, output);
  return 0;
}
