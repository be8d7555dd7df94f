// Names, attribute lists and hex data as the variable commands read and print them.
#include "tools/varsmm/VariableText.h"

#include <cctype>
#include <cstdio>

namespace varsmm {
namespace {

// Converts between the command-line text of variable names, attribute lists and data and the
// binary forms the services take. The parsers reset their output first, return false with an error
// text at the first bad item, and may leave the part already parsed in the output, so a caller
// must not use it after a failure. Attribute parsing and printing share one table, which fixes the
// accepted words and the printed order. The functions keep no state between calls.
struct AttributeName {
  UINT32 bit;
  const char* name;
};
constexpr AttributeName kAttributeNames[] = {
    {EFI_VARIABLE_NON_VOLATILE, "NV"},
    {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
    {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
    {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
    {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AT"},
    {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "TA"},
    {EFI_VARIABLE_APPEND_WRITE, "AP"},
};

// Picks the shortest form by range, then puts six bits in each continuation byte. For example
// U+20AC becomes E2 82 AC. It does not check c, so callers pass neither surrogates nor values
// above 0x10FFFF.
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Utf8ToUtf16(const std::string& text, std::u16string* name, std::string* error) {
  name->clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    // least is the smallest code point that needs this sequence length. The bytes C0 80 decode to
    // 0, below 0x80, and are refused as overlong.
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
      *error = "the name is not valid UTF-8";
      return false;
    }
    // The loop keeps i below text.size(), so the subtraction cannot wrap. The test must come
    // before the continuation bytes are read.
    if (length > text.size() - i) {
      *error = "the name is not valid UTF-8";
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        *error = "the name is not valid UTF-8";
        return false;
      }
      c = (c << 6) | (next & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      *error = "the name is not valid UTF-8";
      return false;
    }
    if (c == 0) {
      *error = "the name holds a NUL character";
      return false;
    }
    // U+1F600 leaves 0xF600 after the subtraction; its upper ten bits give D83D and its lower ten
    // DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      *name += static_cast<char16_t>(0xD800 + (c >> 10));
      *name += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *name += static_cast<char16_t>(c);
    }
    i += length;
  }
  return true;
}

std::string Utf16ToUtf8(const std::u16string& name) {
  std::string text;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    // The bounds test comes before name[i + 1] is read, so a high surrogate at the end falls
    // through to the escape.
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (name[i + 1] - 0xDC00), &text);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Six characters and the terminating NUL need seven bytes, as a 16-bit unit prints as
      // exactly four digits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      text += escaped;
    } else {
      AppendUtf8(unit, &text);
    }
  }
  return text;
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

// Bits that have no table entry are not printed, so a value holding only such bits also gives "-".
std::string AttributeText(UINT32 attributes) {
  std::string text;
  for (const AttributeName& a : kAttributeNames) {
    if ((attributes & a.bit) == 0) continue;
    if (!text.empty()) text += ",";
    text += a.name;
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

}  // namespace varsmm
