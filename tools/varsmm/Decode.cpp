// Decoding the values of the variables a firmware engineer reads most.
#include "tools/varsmm/Decode.h"

namespace varsmm {

std::vector<std::string> DecodeVariable(const VariableId&, const std::vector<uint8_t>&) {
  return {};
}

std::string DecodeSummary(const VariableId&, const std::vector<uint8_t>&) {
  return "";
}

}  // namespace varsmm
