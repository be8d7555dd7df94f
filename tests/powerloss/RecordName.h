// The name a record's bytes store, for naming the flash operations a power cut lands on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varsmm/store/NvarRecord.h"

namespace powerloss {

// The name a first record stores (8-bit or UTF-16, other units as '?'), or "" when the bytes do
// not hold one.
inline std::string RecordName(const std::vector<uint8_t>& record) {
  if (record.size() < sizeof(NvarRecord) + 1) return "";
  const uint8_t flags = record[9];
  if ((flags & NVAR_DATA_ONLY) != 0) return "";
  size_t at = sizeof(NvarRecord) + ((flags & NVAR_GUID_INLINE) != 0 ? NVAR_GUID_SIZE : 1);
  std::string name;
  if ((flags & NVAR_ASCII_NAME) != 0) {
    for (; at < record.size() && record[at] != 0; ++at)
      name += static_cast<char>(record[at]);
  } else {
    for (; at + 1 < record.size() && (record[at] | record[at + 1]) != 0; at += 2)
      name += record[at + 1] == 0 ? static_cast<char>(record[at]) : '?';
  }
  return name;
}

}  // namespace powerloss
