// GUID text conversion.
#include "host/GuidText.h"

#include <cctype>
#include <cstdio>

namespace host {

// Converts GUIDs to text and back. The text shows Data1, Data2 and Data3 as whole numbers, most
// significant digit first, and Data4 byte by byte, so the parser rebuilds the first three with
// shifts. It writes *guid only after the entire text has passed, so a failed parse leaves the old
// value.
std::string GuidToText(const EFI_GUID& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool GuidFromText(const std::string& input, EFI_GUID* guid) {
  std::string text = input;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    // Reading i + 1 stays inside the text: the hyphen positions leave groups of 8, 4, 4, 4 and 12
    // digits, so the last pair starts at 34.
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return false;
    }
    bytes[n++] = static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  guid->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                (uint32_t{bytes[2]} << 8) | bytes[3];
  guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i)
    guid->Data4[i] = bytes[8 + i];
  return true;
}

}  // namespace host
