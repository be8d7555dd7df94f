// The JSON variable-store format that QEMU's uefi-vars device and virt-firmware read and write:
// {"version": 2, "variables": [{"name", "guid", "attr", "data", "time"?, "digest"?}, ...]} with
// the GUID as lower-case text, the attributes as a number and data, time and digest as hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/varsmm/VariableText.h"

namespace varsmm {

struct JsonVariable {
  VariableId id;
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> time;    // an EFI_TIME (16 bytes), time-based authenticated variables only
  std::vector<uint8_t> digest;  // the signer's digest, time-based authenticated variables only
};

// Returns the store as JSON text (4-space indentation, a newline at the end).
std::string WriteJsonStore(const std::vector<JsonVariable>& variables);

// Parses a store. Returns false with *error set naming what is wrong and where ("variable 2:
// 'guid' is not a GUID") for text that is no JSON, a version other than 2, or a variable whose
// fields are missing, of the wrong type or out of range.
bool ReadJsonStore(const std::string& text, std::vector<JsonVariable>* variables,
                   std::string* error);

}  // namespace varsmm
