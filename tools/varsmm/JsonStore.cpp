// Reading and writing the JSON variable-store format through nlohmann-json.
#include "tools/varsmm/JsonStore.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "host/GuidText.h"
#include "tools/varsmm/Text.h"

namespace varsmm {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kStoreVersion = 2;
constexpr size_t kTimeSize = 16;

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A hex field of entry; an absent optional one leaves *bytes empty.
bool HexField(const Json& entry, const char* key, bool required, std::vector<uint8_t>* bytes,
              std::string* error) {
  const auto it = entry.find(key);
  if (it == entry.end()) {
    if (required) *error = std::string("'") + key + "' is missing";
    return !required;
  }
  std::string hexError;
  if (!it->is_string() || !ParseHex(it->get<std::string>(), bytes, &hexError)) {
    *error = std::string("'") + key + "' is not a string of hex digit pairs";
    return false;
  }
  return true;
}

bool ReadVariable(const Json& entry, JsonVariable* v, std::string* error) {
  if (!entry.is_object()) {
    *error = "is not an object";
    return false;
  }
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) {
    *error = "'name' is missing or not a string";
    return false;
  }
  std::string nameError;
  if (!Utf8ToUtf16(name->get<std::string>(), &v->id.name, &nameError)) {
    *error = "'name': " + nameError;
    return false;
  }
  if (v->id.name.empty()) {
    *error = "'name' is empty";
    return false;
  }
  const auto guid = entry.find("guid");
  if (guid == entry.end() || !guid->is_string() ||
      !host::GuidFromText(guid->get<std::string>(), &v->id.guid)) {
    *error = "'guid' is missing or not a GUID";
    return false;
  }
  const auto attr = entry.find("attr");
  if (attr == entry.end() || !attr->is_number_unsigned() || attr->get<uint64_t>() > 0xFFFFFFFFu) {
    *error = "'attr' is missing or not a number from 0 to 4294967295";
    return false;
  }
  v->attributes = attr->get<UINT32>();
  if (!HexField(entry, "data", true, &v->data, error) ||
      !HexField(entry, "time", false, &v->time, error) ||
      !HexField(entry, "digest", false, &v->digest, error))
    return false;
  if (!v->time.empty() && v->time.size() != kTimeSize) {
    *error = "'time' is not 16 bytes (an EFI_TIME)";
    return false;
  }
  return true;
}

}  // namespace

std::string WriteJsonStore(const std::vector<JsonVariable>& variables) {
  Json list = Json::array();
  for (const JsonVariable& v : variables) {
    Json entry;
    entry["name"] = Utf16ToUtf8(v.id.name);
    entry["guid"] = Lower(host::GuidToText(v.id.guid));
    entry["attr"] = v.attributes;
    entry["data"] = Lower(HexText(v.data));
    if (!v.time.empty()) entry["time"] = Lower(HexText(v.time));
    if (!v.digest.empty()) entry["digest"] = Lower(HexText(v.digest));
    list.push_back(std::move(entry));
  }
  Json store;
  store["version"] = kStoreVersion;
  store["variables"] = std::move(list);
  return store.dump(4) + "\n";
}

bool ReadJsonStore(const std::string& text, std::vector<JsonVariable>* variables,
                   std::string* error) {
  const Json store = Json::parse(text, nullptr, false);
  if (store.is_discarded()) {
    *error = "not JSON";
    return false;
  }
  if (!store.is_object() || !store.contains("version") || store["version"] != kStoreVersion) {
    *error = "not a variable store of version 2 (an object with \"version\": 2)";
    return false;
  }
  const auto list = store.find("variables");
  if (list == store.end() || !list->is_array()) {
    *error = "'variables' is missing or not an array";
    return false;
  }
  variables->clear();
  for (size_t i = 0; i < list->size(); ++i) {
    JsonVariable v;
    std::string problem;
    if (!ReadVariable((*list)[i], &v, &problem)) {
      *error = "variable " + std::to_string(i + 1) + ": " + problem;
      return false;
    }
    variables->push_back(std::move(v));
  }
  return true;
}

}  // namespace varsmm
