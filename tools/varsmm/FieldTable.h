// Setup fields by name: the field tables FieldMapSmm publishes, read from the booted driver as a
// setup browser reads them, and a field's value within a setup variable's data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fieldmap/FieldMap.h"
#include "tools/varsmm/VariableText.h"

namespace varsmm {

class DriverSession;

struct SetupField {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;  // 1, 2, 4 or 8
};

struct FieldTable {
  std::string variable;  // the setup variable it describes
  std::vector<SetupField> fields;
  // Returns the field of that name (exact letter case). Throws a usage Failure naming the
  // variable when it has no such field.
  const SetupField& Find(const std::string& name) const;
};

// Returns the code of the named table (a variable name in either case, or 0 to 4), or -1.
int FieldTableCode(const std::string& text);
// Returns "0 Setup, 1 CpuSetup, ...", for messages.
std::string FieldTableNames();

// Reads table code through the protocol. Throws a status Failure when the protocol gives none.
FieldTable ReadFieldTable(const FIELD_MAP_PROTOCOL& protocol, UINT8 code);
// The table of setup variable id (its name and its GUID must be those of one of the platform's
// setup variables) from the FieldMapSmm started in session. Throws a usage Failure for another
// variable.
FieldTable FieldTableOf(DriverSession& session, const VariableId& id);

// The field's value in data, in decimal, as a little-endian number. Throws a usage Failure when
// the field lies past the end of data.
uint64_t FieldValue(const SetupField& field, const std::vector<uint8_t>& data);
std::string FieldValueText(const SetupField& field, const std::vector<uint8_t>& data);
// Writes value (decimal or 0x hex; it must fit the field) into the field's bytes of *data and
// changes no other byte. Throws a usage Failure for a bad value or a field past the end.
void SetFieldValue(const SetupField& field, const std::string& value, std::vector<uint8_t>* data);

}  // namespace varsmm
