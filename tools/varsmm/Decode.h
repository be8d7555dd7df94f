// Values decoded for reading: load options (Boot####, Driver####, SysPrep####) with their device
// paths as text, the order lists, Timeout, the language variables and signature lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/varsmm/VariableText.h"

namespace varsmm {

// The lines that describe the value of a variable the tool can read, or none for the others
// (and for data that does not decode, which then gets its hex dump).
std::vector<std::string> DecodeVariable(const VariableId& id, const std::vector<uint8_t>& data);
// A device path (size bytes) as text for the common node types ("PciRoot(0x0)/Pci(0x1F,0x2)/
// Sata(0x0,0xFFFF,0x0)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI"), other nodes as Path(type,sub,hex);
// instances apart by ",". *wellFormed tells whether it ended with the end node and nothing after.
std::string DevicePathText(const uint8_t* path, size_t size, bool* wellFormed);
// The value in one short line for list --decode, or "" when there is none.
std::string DecodeSummary(const VariableId& id, const std::vector<uint8_t>& data);

}  // namespace varsmm
