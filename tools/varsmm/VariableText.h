// The text forms the variable commands read and print: names (UTF-8 on the command line, UTF-16
// in the services), attribute lists (NV,BS,RT,...) and hex data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uefi/Base.h"

namespace varsmm {

// Decodes UTF-8 into UTF-16 (characters above U+FFFF as surrogate pairs). Returns false with
// *error set for malformed UTF-8 (overlong forms, surrogates, bytes cut short) or a NUL.
bool Utf8ToUtf16(const std::string& text, std::u16string* name, std::string* error);
// Encodes a UTF-16 name as UTF-8; a unit that is half of no pair is written as \uXXXX.
std::string Utf16ToUtf8(const std::u16string& name);

// Parses a comma-separated list of NV, BS, RT, HR, AT, TA, AP (either letter case). Returns
// false with *error set for an empty list or an unknown name.
bool ParseAttributes(const std::string& text, UINT32* attributes, std::string* error);
// Returns the attribute list as "NV,BS,RT", or "-" for none.
std::string AttributeText(UINT32 attributes);

// Parses pairs of hex digits, with an optional 0x prefix. Returns false with *error set for an
// odd count or a character that is no hex digit.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace varsmm
