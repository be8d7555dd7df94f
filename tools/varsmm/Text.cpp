// UTF-8/UTF-16 conversion and display width; the widths come from the C library's character
// tables of the C.UTF-8 locale, used for this thread only so that nothing else changes locale.
#include "tools/varsmm/Text.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdio>

namespace varsmm {
namespace {

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one character at text[*at]; returns false (leaving *at) for malformed UTF-8.
bool DecodeUtf8(const std::string& text, size_t* at, char32_t* out) {
  const auto lead = static_cast<unsigned char>(text[*at]);
  size_t length = 0;
  char32_t c = 0, least = 0;
  if (lead < 0x80) {
    length = 1, c = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return false;
  }
  if (length > text.size() - *at) return false;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[*at + k]);
    if ((next & 0xC0) != 0x80) return false;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *at += length;
  *out = c;
  return true;
}

}  // namespace

bool Utf8ToUtf16(const std::string& text, std::u16string* name, std::string* error) {
  name->clear();
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    if (!DecodeUtf8(text, &i, &c)) {
      *error = "the name is not valid UTF-8";
      return false;
    }
    if (c == 0) {
      *error = "the name holds a NUL character";
      return false;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      *name += static_cast<char16_t>(0xD800 + (c >> 10));
      *name += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *name += static_cast<char16_t>(c);
    }
  }
  return true;
}

std::string Utf16ToUtf8(const std::u16string& name) {
  std::string text;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (name[i + 1] - 0xDC00), &text);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      text += escaped;
    } else {
      AppendUtf8(unit, &text);
    }
  }
  return text;
}

size_t DisplayWidth(const std::string& text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : nullptr;
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    if (!DecodeUtf8(text, &i, &c)) {
      ++width, ++i;
      continue;
    }
    const int columns = utf8 != static_cast<locale_t>(0) ? wcwidth(static_cast<wchar_t>(c)) : 1;
    width += columns < 0 ? 1 : static_cast<size_t>(columns);
  }
  if (previous != nullptr) uselocale(previous);
  return width;
}

std::string AlignedTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
    }
    // An empty last cell leaves no padding behind.
    out.erase(out.find_last_not_of(' ') + 1);
    out += '\n';
  }
  return out;
}

}  // namespace varsmm
