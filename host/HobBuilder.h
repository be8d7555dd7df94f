// Builds a HOB list in memory: the handoff HOB first, then the HOBs added, then the end HOB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/uefi/Pi.h"

namespace host {

class HobBuilder {
 public:
  HobBuilder();
  // Adds a GUID-extension HOB whose data (after the 24-byte header) is the given bytes; the HOB
  // length is rounded up to a multiple of 8.
  void AddGuidHob(const EFI_GUID& name, const void* data, size_t size);
  // Adds a HOB of any type with the given body (after the 8-byte generic header).
  void AddRawHob(uint16_t type, const void* body, size_t size);
  // The list laid out: PHIT, the HOBs added, the end HOB. The storage stays valid until the next
  // Add or Clear.
  const uint8_t* Data();
  size_t Size();
  void Clear();

 private:
  std::vector<std::vector<uint8_t>> hobs_;
  std::vector<uint8_t> image_;
  bool dirty_ = true;
};

}  // namespace host
