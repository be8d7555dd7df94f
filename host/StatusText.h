// EFI_STATUS values by name, for the tool's output and test messages.
#pragma once

#include <string>

#include "common/uefi/Base.h"

namespace host {
// "EFI_NOT_FOUND" for a known status, else the value in hex ("0x8000000000000063").
std::string StatusName(EFI_STATUS status);
}  // namespace host
