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
// The value in one short line for list --decode, or "" when there is none.
std::string DecodeSummary(const VariableId& id, const std::vector<uint8_t>& data);

}  // namespace varsmm
