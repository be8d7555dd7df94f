// Field tables from FieldMapSmm's protocol and field values inside setup variables' data.
#include "tools/varsmm/FieldTable.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/FirmwareVolume.h"
#include "host/StatusText.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/Text.h"

namespace varsmm {

const SetupField& FieldTable::Find(const std::string& name) const {
  for (const SetupField& f : fields) {
    if (f.name == name) return f;
  }
  throw UsageFailure(variable + " has no field '" + name + "' (varsmm fieldmap " + variable +
                     " lists them)");
}

int FieldTableCode(const std::string& text) {
  for (UINTN i = 0; i < FIELD_MAP_TABLE_COUNT; ++i) {
    if (strcasecmp(text.c_str(), kFieldMapVariableNames[i]) == 0) return static_cast<int>(i);
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || text[0] == '-' || errno != 0 ||
      value >= FIELD_MAP_TABLE_COUNT)
    return -1;
  return static_cast<int>(value);
}

std::string FieldTableNames() {
  std::string list;
  for (UINTN i = 0; i < FIELD_MAP_TABLE_COUNT; ++i) {
    if (i != 0) list += ", ";
    list += std::to_string(i) + " " + kFieldMapVariableNames[i];
  }
  return list;
}

FieldTable ReadFieldTable(const FIELD_MAP_PROTOCOL& protocol, UINT8 code) {
  UINT16 count = 0;
  const FIELD_MAP_ENTRY* entries = nullptr;
  const EFI_STATUS status = protocol.GetFieldMap(code, &count, &entries);
  if (EFI_ERROR(status) || entries == nullptr)
    throw StatusFailure("GetFieldMap", EFI_ERROR(status) ? status : EFI_NOT_FOUND);
  FieldTable table;
  table.variable = kFieldMapVariableNames[code];
  for (UINT16 i = 0; i < count; ++i) {
    const FIELD_MAP_ENTRY& e = entries[i];
    table.fields.push_back({std::string(e.Name, strnlen(e.Name, sizeof e.Name)), e.Offset, e.Size});
  }
  return table;
}

FieldTable FieldTableOf(DriverSession& session, const VariableId& id) {
  const std::string name = Utf16ToUtf8(id.name);
  for (const host::SetupVariableInfo& setup : host::PlatformSetupVariables()) {
    if (Utf16ToUtf8(setup.name) != name || std::memcmp(&setup.guid, &id.guid, sizeof id.guid) != 0)
      continue;
    const int code = FieldTableCode(name);
    if (code >= 0) return ReadFieldTable(session.FieldMap(), static_cast<UINT8>(code));
  }
  throw UsageFailure(id.Text() + " has no field map (setup variables: " + FieldTableNames() + ")");
}

namespace {

void CheckInside(const SetupField& field, size_t dataSize) {
  if (field.size == 0 || field.size > 8 || field.offset > dataSize ||
      field.size > dataSize - field.offset) {
    throw UsageFailure("field " + field.name + " (offset " + std::to_string(field.offset) +
                       ", size " + std::to_string(field.size) + ") lies past the variable's " +
                       std::to_string(dataSize) + " bytes");
  }
}

}  // namespace

uint64_t FieldValue(const SetupField& field, const std::vector<uint8_t>& data) {
  CheckInside(field, data.size());
  uint64_t value = 0;
  for (uint64_t i = 0; i < field.size; ++i)
    value |= static_cast<uint64_t>(data[field.offset + i]) << (8 * i);
  return value;
}

std::string FieldValueText(const SetupField& field, const std::vector<uint8_t>& data) {
  return std::to_string(FieldValue(field, data));
}

void SetFieldValue(const SetupField& field, const std::string& value, std::vector<uint8_t>* data) {
  CheckInside(field, data->size());
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
  const bool fits = field.size >= 8 || number < (1ull << (8 * field.size));
  if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || !fits) {
    throw UsageFailure(
        "'" + value + "' is no value for " + field.name + " (" + std::to_string(field.size) +
        " byte" + (field.size == 1 ? "" : "s") + ": 0 to " +
        std::to_string(field.size >= 8 ? ~0ull : (1ull << (8 * field.size)) - 1) + ")");
  }
  for (uint64_t i = 0; i < field.size; ++i)
    (*data)[field.offset + i] = static_cast<uint8_t>(number >> (8 * i));
}

}  // namespace varsmm
