// The text forms the variable commands read and print: variables named as NAME GUID or as one
// Name-GUID word (the efivarfs form), GUIDs by short names, attribute lists (NV,BS,RT,...) and
// hex data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uefi/Base.h"

namespace varsmm {

// A variable as the commands name it.
struct VariableId {
  std::u16string name;
  EFI_GUID guid{};
  // Returns "Name-GUID", as list prints it.
  std::string Text() const;
};

// Parses a GUID in its text form or one of the short names: global, imgsec, hwerr, and each
// setup variable's name for its GUID (Setup, CpuSetup, ...), in either letter case. Returns false
// when it is neither.
bool ParseGuid(const std::string& text, EFI_GUID* guid);
// The short names ParseGuid knows, for messages: "global, imgsec, ...".
std::string GuidShortNames();

// Parses the words that name a variable: NAME GUID, one word Name-GUID (Name-global too), or a
// NAME alone whose GUID the tool knows (the global variables such as Boot0001, BootOrder, PK;
// db, dbx, dbt, dbr; the setup variables). Returns false with *error set for a name that is not
// UTF-8, a GUID that is neither text nor short name, or a NAME whose GUID is unknown.
bool ParseVariableId(const std::vector<std::string>& words, VariableId* id, std::string* error);

// The attribute bits, named.
struct AttributeName {
  UINT32 bit;
  const char* name;
};
inline constexpr AttributeName kAttributeNames[] = {
    {EFI_VARIABLE_NON_VOLATILE, "NV"},
    {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
    {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
    {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
    {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AT"},
    {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "TA"},
    {EFI_VARIABLE_APPEND_WRITE, "AP"},
};

// Parses a comma-separated list of NV, BS, RT, HR, AT, TA, AP (either letter case). Returns
// false with *error set for an empty list or an unknown name.
bool ParseAttributes(const std::string& text, UINT32* attributes, std::string* error);
// Returns the attribute list as "NV,BS,RT", or "-" for none; bits beyond AP in hex.
std::string AttributeText(UINT32 attributes);

// Parses pairs of hex digits, with an optional 0x prefix. Returns false with *error set for an
// odd count or a character that is no hex digit.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes, std::string* error);
// Returns the bytes as upper-case hex digit pairs (no separators).
std::string HexText(const std::vector<uint8_t>& bytes);

}  // namespace varsmm
