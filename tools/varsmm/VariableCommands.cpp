// The session commands over single variables and the whole store: list, get, set, delete and
// query. Each is defined once; it runs as `varsmm CMD IMAGE ...` and as a line of a run script.
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/GuidText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/Decode.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/FieldTable.h"
#include "tools/varsmm/ImageFile.h"
#include "tools/varsmm/Text.h"
#include "tools/varsmm/VariableAccess.h"

namespace varsmm {
namespace {

constexpr const char* kVariableHelp =
    "the variable: NAME GUID, or Name-GUID as one word (the efivarfs form); the GUID as text or "
    "a short name (global, imgsec, hwerr, Setup, CpuSetup, MeSetup, SaSetup, PchSetup); the "
    "GUID may be left out for the global variables, db/dbx/dbt/dbr and the setup variables";

void AddVariable(CLI::App* sub, std::vector<std::string>* words) {
  sub->add_option("VARIABLE", *words, kVariableHelp)->required()->expected(1, 2);
}

VariableId ParseVariable(const std::vector<std::string>& words) {
  VariableId id;
  std::string error;
  if (!ParseVariableId(words, &id, &error)) throw UsageFailure(error);
  return id;
}

UINT32 ParseAttributeList(const std::string& text) {
  UINT32 attributes = 0;
  std::string error;
  if (!ParseAttributes(text, &attributes, &error)) throw UsageFailure(error);
  return attributes;
}

// The efivarfs file form: the attributes as a little-endian 32-bit word, then the data.
constexpr size_t kEfivarfsHeader = 4;

void PrintHexDump(const std::vector<uint8_t>& data) {
  for (size_t offset = 0; offset < data.size(); offset += 16) {
    std::string hex, ascii;
    for (size_t i = offset; i < offset + 16; ++i) {
      char byte[4];
      if (i < data.size()) {
        std::snprintf(byte, sizeof byte, "%02X ", data[i]);
        ascii += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
      } else {
        std::snprintf(byte, sizeof byte, "   ");
      }
      hex += byte;
    }
    std::printf("%08zX  %s %s\n", offset, hex.c_str(), ascii.c_str());
  }
}

void WriteOut(const std::vector<uint8_t>& bytes) {
  std::fflush(stdout);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

host::SmiVariable Read(DriverSession& session, const VariableId& id) {
  host::SmiVariable variable;
  const EFI_STATUS status = ReadVariable(session.Client(), id, &variable);
  if (EFI_ERROR(status)) throw StatusFailure("GetVariable " + id.Text(), status);
  return variable;
}

// Whether a write may cost other variables their place. When it does not fit, the store is
// compacted, which frees what QueryVariableInfo reports as remaining; only a write that may not fit
// even then reaches the platform's last resort, a compaction that keeps only the variables its
// rules name. The estimate is generous (header, GUID, name, authentication data and more).
bool MayEvict(DriverSession& session, const VariableId& id, UINT32 attributes, size_t dataSize) {
  // An append's record carries the old data too.
  if ((attributes & EFI_VARIABLE_APPEND_WRITE) != 0) return true;
  const host::SmiQueryInfo info = session.Client().Query(attributes);
  if (info.status != EFI_SUCCESS) return true;
  const uint64_t needed = dataSize + 2 * (id.name.size() + 1) + 128;
  return needed > info.remainingStorageSize;
}

std::set<std::pair<std::u16string, std::string>> NameSet(const std::vector<VariableId>& ids) {
  std::set<std::pair<std::u16string, std::string>> names;
  for (const VariableId& v : ids)
    names.insert({v.name, host::GuidToText(v.guid)});
  return names;
}

// SetVariable. A write that may evict is bracketed by two listings, and every variable the second
// lacks is named on stderr. Outside a run script a volatile variable ends with the boot, which is
// worth saying.
void Write(DriverSession& session, const VariableId& id, UINT32 attributes,
           const std::vector<uint8_t>& data) {
  const bool mayEvict = MayEvict(session, id, attributes, data.size());
  const std::vector<VariableId> before =
      mayEvict ? ListVariableNames(session.Client()) : std::vector<VariableId>{};
  const EFI_STATUS status = session.Client().Set(id.name, id.guid, attributes, data);
  if (EFI_ERROR(status)) throw StatusFailure("SetVariable " + id.Text(), status);
  if (mayEvict) {
    const auto after = NameSet(ListVariableNames(session.Client()));
    for (const VariableId& v : before) {
      if (after.count({v.name, host::GuidToText(v.guid)}) != 0) continue;
      std::cerr << "varsmm: note: the store was full: writing " << id.Text() << " evicted "
                << v.Text() << "\n";
    }
  }
  if (!session.InScript() && !data.empty() && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    std::cerr << "varsmm: note: " << id.Text()
              << " is volatile: it ends with this boot (varsmm run keeps one boot for many "
                 "commands)\n";
  }
}

}  // namespace

// --- list ---

SessionAction DefineList(CLI::App* sub) {
  auto decode = std::make_shared<bool>(false);
  sub->add_flag("--decode", *decode,
                "add a column with the decoded value of the variables the tool can read "
                "(load options, boot order, timeout, languages, signature lists)");
  return [decode](DriverSession& session) {
    std::vector<std::vector<std::string>> rows;
    for (const ListedVariable& v : ReadAllVariables(session.Client())) {
      rows.push_back({v.id.Text(), AttributeText(v.attributes), std::to_string(v.data.size())});
      if (*decode) rows.back().push_back(DecodeSummary(v.id, v.data));
    }
    std::fputs(AlignedTable(rows).c_str(), stdout);
    return kExitOk;
  };
}

// --- get ---

SessionAction DefineGet(CLI::App* sub) {
  struct Options {
    std::vector<std::string> variable;
    bool raw = false, hex = false, efivarfs = false;
    std::string field;
  };
  auto o = std::make_shared<Options>();
  AddVariable(sub, &o->variable);
  auto* raw = sub->add_flag("--raw", o->raw, "print the data bytes as they are");
  auto* efivarfs = sub->add_flag("--efivarfs", o->efivarfs,
                                 "print the efivarfs file form: the attributes as a 32-bit "
                                 "little-endian word, then the data");
  auto* hex = sub->add_flag("--hex", o->hex, "a hex dump even where the value can be decoded");
  auto* field = sub->add_option("--field", o->field,
                                "print one field of a setup variable, named as in its field map");
  raw->excludes(efivarfs)->excludes(hex)->excludes(field);
  efivarfs->excludes(hex)->excludes(field);
  hex->excludes(field);
  return [o](DriverSession& session) {
    const VariableId id = ParseVariable(o->variable);
    const host::SmiVariable variable = Read(session, id);
    const std::vector<uint8_t>& data = variable.data;
    if (o->raw) {
      WriteOut(data);
    } else if (o->efivarfs) {
      std::vector<uint8_t> file(kEfivarfsHeader);
      for (size_t i = 0; i < kEfivarfsHeader; ++i)
        file[i] = static_cast<uint8_t>(variable.attributes >> (8 * i));
      file.insert(file.end(), data.begin(), data.end());
      WriteOut(file);
    } else if (!o->field.empty()) {
      const FieldTable table = FieldTableOf(session, id);
      const SetupField& f = table.Find(o->field);
      std::printf("%s\n", FieldValueText(f, data).c_str());
    } else {
      std::printf("%s  %s  %zu bytes\n", id.Text().c_str(),
                  AttributeText(variable.attributes).c_str(), data.size());
      const std::vector<std::string> decoded =
          o->hex ? std::vector<std::string>{} : DecodeVariable(id, data);
      if (decoded.empty()) PrintHexDump(data);
      for (const std::string& line : decoded)
        std::printf("  %s\n", line.c_str());
    }
    return kExitOk;
  };
}

// --- set ---

SessionAction DefineSet(CLI::App* sub) {
  struct Options {
    std::vector<std::string> variable;
    std::string attrs, data, file, efivarfs, field;
    bool append = false;
  };
  auto o = std::make_shared<Options>();
  AddVariable(sub, &o->variable);
  auto* attrs = sub->add_option("--attrs", o->attrs,
                                "attributes, comma-separated: NV BS RT HR AT TA AP (either case)");
  auto* data = sub->add_option("--data", o->data, "the data as pairs of hex digits (0x optional)");
  auto* file = sub->add_option("--file", o->file, "the data from a file; - for standard input");
  auto* efivarfs = sub->add_option("--efivarfs", o->efivarfs,
                                   "attributes and data from a file in the efivarfs form (a "
                                   "32-bit attribute word, then the data); - for standard input");
  auto* field = sub->add_option(
      "--field", o->field,
      "NAME=VALUE: change one field of a setup variable, named as in its field map, and keep "
      "every other byte and the attributes");
  sub->add_flag("--append", o->append, "append the data (adds AP)");
  data->excludes(file)->excludes(efivarfs)->excludes(field);
  file->excludes(efivarfs)->excludes(field);
  efivarfs->excludes(attrs)->excludes(field);
  return [o](DriverSession& session) {
    const VariableId id = ParseVariable(o->variable);
    UINT32 attributes = o->attrs.empty() ? 0 : ParseAttributeList(o->attrs);
    std::vector<uint8_t> bytes;
    std::string error;
    if (!o->field.empty()) {
      const size_t equals = o->field.find('=');
      if (equals == std::string::npos) throw UsageFailure("--field needs NAME=VALUE");
      const FieldTable table = FieldTableOf(session, id);
      const SetupField& f = table.Find(o->field.substr(0, equals));
      const host::SmiVariable current = Read(session, id);
      bytes = current.data;
      SetFieldValue(f, o->field.substr(equals + 1), &bytes);
      if (o->attrs.empty()) attributes = current.attributes;
    } else if (!o->efivarfs.empty()) {
      if (!ReadInput(o->efivarfs, &bytes, &error)) throw UsageFailure(error);
      if (bytes.size() < kEfivarfsHeader)
        throw UsageFailure(o->efivarfs + ": an efivarfs file starts with a 4-byte attribute word");
      for (size_t i = 0; i < kEfivarfsHeader; ++i)
        attributes |= static_cast<UINT32>(bytes[i]) << (8 * i);
      bytes.erase(bytes.begin(), bytes.begin() + kEfivarfsHeader);
    } else {
      if (o->attrs.empty()) throw UsageFailure("set needs --attrs (or --efivarfs or --field)");
      if (o->data.empty() == o->file.empty())
        throw UsageFailure("set needs --data or --file (or --efivarfs or --field)");
      if (!o->data.empty() && !ParseHex(o->data, &bytes, &error)) throw UsageFailure(error);
      if (!o->file.empty() && !ReadInput(o->file, &bytes, &error)) throw UsageFailure(error);
    }
    if (o->append) attributes |= EFI_VARIABLE_APPEND_WRITE;
    Write(session, id, attributes, bytes);
    return kExitOk;
  };
}

// --- delete ---

SessionAction DefineDelete(CLI::App* sub) {
  auto variable = std::make_shared<std::vector<std::string>>();
  AddVariable(sub, variable.get());
  return [variable](DriverSession& session) {
    const VariableId id = ParseVariable(*variable);
    // A write of no data with no attributes is a deletion.
    const EFI_STATUS status = session.Client().Set(id.name, id.guid, 0, {});
    if (EFI_ERROR(status)) throw StatusFailure("SetVariable " + id.Text(), status);
    return kExitOk;
  };
}

// --- query ---

SessionAction DefineQuery(CLI::App* sub) {
  auto attrs = std::make_shared<std::string>();
  sub->add_option("--attrs", *attrs,
                  "the attributes that select the store: with NV the non-volatile one, else the "
                  "volatile one")
      ->required();
  return [attrs](DriverSession& session) {
    const host::SmiQueryInfo info = session.Client().Query(ParseAttributeList(*attrs));
    if (EFI_ERROR(info.status)) throw StatusFailure("QueryVariableInfo", info.status);
    std::printf("MaximumVariableStorageSize    %llu\n",
                static_cast<unsigned long long>(info.maximumStorageSize));
    std::printf("RemainingVariableStorageSize  %llu\n",
                static_cast<unsigned long long>(info.remainingStorageSize));
    std::printf("MaximumVariableSize           %llu\n",
                static_cast<unsigned long long>(info.maximumVariableSize));
    return kExitOk;
  };
}

}  // namespace varsmm
