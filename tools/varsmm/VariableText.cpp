// Variable names, GUIDs with their short names, attribute lists and hex data as the variable
// commands read and print them.
#include "tools/varsmm/VariableText.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "common/uefi/Guids.h"
#include "host/FirmwareVolume.h"
#include "host/GuidText.h"
#include "tools/varsmm/Text.h"

namespace varsmm {
namespace {

struct ShortGuid {
  const char* name;
  EFI_GUID guid;
};
constexpr ShortGuid kShortGuids[] = {
    {"global", kEfiGlobalVariableGuid},
    {"imgsec", kImageSecurityDatabaseGuid},
    {"hwerr", kHardwareErrorRecordGuid},
};

// Names of the global variables; '#' stands for one hex digit.
constexpr const char* kGlobalNames[] = {
    "Boot####",
    "Driver####",
    "SysPrep####",
    "Key####",
    "PlatformRecovery####",
    "BootOrder",
    "DriverOrder",
    "SysPrepOrder",
    "BootNext",
    "BootCurrent",
    "BootOptionSupport",
    "Timeout",
    "PlatformLang",
    "PlatformLangCodes",
    "Lang",
    "LangCodes",
    "ConIn",
    "ConOut",
    "ErrOut",
    "ConInDev",
    "ConOutDev",
    "ErrOutDev",
    "PK",
    "KEK",
    "SecureBoot",
    "SetupMode",
    "AuditMode",
    "DeployedMode",
    "OsIndications",
    "OsIndicationsSupported",
    "HwErrRecSupport",
    "PKDefault",
    "KEKDefault",
    "dbDefault",
    "dbxDefault",
    "VendorKeys",
    "SignatureSupport",
    "OsRecoveryOrder",
};
constexpr const char* kImageSecurityNames[] = {"db", "dbx", "dbt", "dbr"};

bool MatchesPattern(const std::string& name, const char* pattern) {
  const std::string p = pattern;
  if (name.size() != p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '#' ? !std::isxdigit(static_cast<unsigned char>(name[i])) : p[i] != name[i])
      return false;
  }
  return true;
}

// The GUID of a variable the tool knows by name alone.
bool KnownGuidOf(const std::string& name, EFI_GUID* guid) {
  for (const char* pattern : kGlobalNames) {
    if (MatchesPattern(name, pattern)) {
      *guid = kEfiGlobalVariableGuid;
      return true;
    }
  }
  for (const char* known : kImageSecurityNames) {
    if (name == known) {
      *guid = kImageSecurityDatabaseGuid;
      return true;
    }
  }
  for (const host::SetupVariableInfo& setup : host::PlatformSetupVariables()) {
    if (Utf16ToUtf8(setup.name) == name) {
      *guid = setup.guid;
      return true;
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string VariableId::Text() const {
  return Utf16ToUtf8(name) + "-" + host::GuidToText(guid);
}

bool ParseGuid(const std::string& text, EFI_GUID* guid) {
  if (host::GuidFromText(text, guid)) return true;
  for (const ShortGuid& s : kShortGuids) {
    if (strcasecmp(text.c_str(), s.name) == 0) {
      *guid = s.guid;
      return true;
    }
  }
  for (const host::SetupVariableInfo& setup : host::PlatformSetupVariables()) {
    if (strcasecmp(text.c_str(), Utf16ToUtf8(setup.name).c_str()) == 0) {
      *guid = setup.guid;
      return true;
    }
  }
  return false;
}

std::string GuidShortNames() {
  std::string names;
  for (const ShortGuid& s : kShortGuids)
    names += std::string(names.empty() ? "" : ", ") + s.name;
  for (const host::SetupVariableInfo& setup : host::PlatformSetupVariables())
    names += ", " + Utf16ToUtf8(setup.name);
  return names;
}

bool ParseVariableId(const std::vector<std::string>& words, VariableId* id, std::string* error) {
  if (words.empty() || words.size() > 2) {
    *error = "name a variable as NAME GUID or Name-GUID";
    return false;
  }
  std::string name = words[0];
  bool haveGuid = false;
  if (words.size() == 2) {
    if (!ParseGuid(words[1], &id->guid)) {
      *error = "malformed GUID '" + words[1] +
               "' (expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx or one of " + GuidShortNames() +
               ")";
      return false;
    }
    haveGuid = true;
  } else {
    // Name-GUID: the GUID text is the last 36 characters, a short name what follows the last '-'.
    constexpr size_t kGuidText = 36;
    if (name.size() > kGuidText + 1 && name[name.size() - kGuidText - 1] == '-' &&
        host::GuidFromText(name.substr(name.size() - kGuidText), &id->guid)) {
      name.resize(name.size() - kGuidText - 1);
      haveGuid = true;
    } else if (const size_t dash = name.rfind('-');
               dash != std::string::npos && dash > 0 &&
               ParseGuid(name.substr(dash + 1), &id->guid) &&
               !host::GuidFromText(name.substr(dash + 1), &id->guid)) {
      name.resize(dash);
      haveGuid = true;
    }
  }
  if (!Utf8ToUtf16(name, &id->name, error)) return false;
  if (!haveGuid && !KnownGuidOf(name, &id->guid)) {
    *error = "no GUID for '" + name + "': name the variable as NAME GUID or Name-GUID";
    return false;
  }
  return true;
}

// Bits are ORed together, so order and repeats do not matter. Spaces are not trimmed: "NV, BS"
// fails on the word " BS".
bool ParseAttributes(const std::string& text, UINT32* attributes, std::string* error) {
  *attributes = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Without a further comma the count is npos and substr takes the rest. A trailing comma, as in
    // "NV,", therefore yields an empty last word, which is refused.
    std::string word = text.substr(start, comma == std::string::npos ? comma : comma - start);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : word)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    for (const AttributeName& a : kAttributeNames) {
      if (word == a.name) {
        *attributes |= a.bit;
        known = true;
      }
    }
    if (!known) {
      *error =
          (word.empty() ? std::string("empty attribute") : "unknown attribute '" + word + "'") +
          " in --attrs (expected NV, BS, RT, HR, AT, TA, AP)";
      return false;
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::string AttributeText(UINT32 attributes) {
  std::string text;
  UINT32 named = 0;
  for (const AttributeName& a : kAttributeNames) {
    named |= a.bit;
    if ((attributes & a.bit) == 0) continue;
    if (!text.empty()) text += ",";
    text += a.name;
  }
  if ((attributes & ~named) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", attributes & ~named);
    text += (text.empty() ? "" : ",") + std::string(hex);
  }
  return text.empty() ? "-" : text;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  // rfind with position 0 matches only at the start of the text. A bare "0x" or an empty text
  // passes with no bytes.
  size_t i = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
  if ((text.size() - i) % 2 != 0) {
    *error = "--data needs pairs of hex digits";
    return false;
  }
  for (; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      *error = "--data holds a character that is no hex digit";
      return false;
    }
    // Both digits are known to be 0 to 15 here: "a5" gives 10 << 4 | 5, which is 165.
    bytes->push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace varsmm
