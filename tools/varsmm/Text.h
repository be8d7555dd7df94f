// Text as the tool reads and prints it: UTF-8 on the command line and the terminal, UTF-16 in the
// services, and the columns a text takes on a terminal, for aligned tables.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varsmm {

// Decodes UTF-8 into UTF-16 (characters above U+FFFF as surrogate pairs). Returns false with
// *error set for malformed UTF-8 (overlong forms, surrogates, bytes cut short) or a NUL.
bool Utf8ToUtf16(const std::string& text, std::u16string* name, std::string* error);
// Encodes a UTF-16 name as UTF-8; a unit that is half of no pair is written as \uXXXX.
std::string Utf16ToUtf8(const std::u16string& name);

// Returns the terminal columns of a UTF-8 text: two for wide characters (CJK, emoji), none for
// combining marks, one for other printable characters; a byte that is no UTF-8 counts one.
size_t DisplayWidth(const std::string& text);

// Rows of cells printed with every column but the last padded to its widest cell by display
// width, two spaces apart; each line ends with a newline.
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace varsmm
