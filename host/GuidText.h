// GUIDs in their text form, 8BE4DF61-93CA-11D2-AA0D-00E098032B8C.
#pragma once

#include <string>

#include "common/uefi/Base.h"

namespace host {
// Upper-case text form.
std::string GuidToText(const EFI_GUID& guid);
// Parses the text form (either letter case, optional braces). Returns false when malformed.
bool GuidFromText(const std::string& text, EFI_GUID* guid);
}  // namespace host
