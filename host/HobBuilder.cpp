// Lays out a HOB list: the handoff HOB, the HOBs added in order, the end HOB, each a multiple of
// 8 bytes long.
#include "host/HobBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// Keeps each added HOB as a finished block of bytes and joins the blocks into one list when it is
// asked for. Adding and clearing only mark the joined image stale; Data rebuilds it, and Size goes
// through Data so that both describe the same bytes.
constexpr uint32_t HANDOFF_TABLE_VERSION = 0x0009;
constexpr size_t HOB_ALIGNMENT = 8;
constexpr size_t MAX_HOB_LENGTH = 0xFFF8;  // the largest multiple of 8 that fits HobLength

std::vector<uint8_t> MakeHob(uint16_t type, size_t headerSize, const void* prefix,
                             size_t prefixSize, const void* body, size_t size) {
  // Subtracting from the limit, rather than adding to size, keeps a huge size from wrapping. The
  // limit is itself a multiple of 8, so the rounding below cannot push the length past 16 bits.
  if (size > MAX_HOB_LENGTH - headerSize - prefixSize) {
    std::fprintf(stderr, "HobBuilder: a HOB of %zu data bytes does not fit a 16-bit length\n",
                 size);
    std::abort();
  }
  // A GUID HOB with 5 data bytes needs 8 + 16 + 5 = 29 bytes and becomes 32 long; the 3 padding
  // bytes stay zero.
  const size_t length = (headerSize + prefixSize + size + HOB_ALIGNMENT - 1) & ~(HOB_ALIGNMENT - 1);
  std::vector<uint8_t> hob(length, 0);
  EFI_HOB_GENERIC_HEADER header = {type, static_cast<uint16_t>(length), 0};
  std::memcpy(hob.data(), &header, sizeof(header));
  if (prefixSize != 0) std::memcpy(hob.data() + headerSize, prefix, prefixSize);
  if (size != 0) std::memcpy(hob.data() + headerSize + prefixSize, body, size);
  return hob;
}

}  // namespace

HobBuilder::HobBuilder() = default;

void HobBuilder::AddGuidHob(const EFI_GUID& name, const void* data, size_t size) {
  hobs_.push_back(MakeHob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GENERIC_HEADER), &name,
                          sizeof(name), data, size));
  dirty_ = true;
}

void HobBuilder::AddRawHob(uint16_t type, const void* body, size_t size) {
  hobs_.push_back(MakeHob(type, sizeof(EFI_HOB_GENERIC_HEADER), nullptr, 0, body, size));
  dirty_ = true;
}

const uint8_t* HobBuilder::Data() {
  if (dirty_) {
    size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
    for (const auto& hob : hobs_)
      total += hob.size();
    image_.assign(total, 0);
    size_t offset = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    for (const auto& hob : hobs_) {
      std::memcpy(image_.data() + offset, hob.data(), hob.size());
      offset += hob.size();
    }
    EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    std::memcpy(image_.data() + offset, &end, sizeof(end));

    EFI_HOB_HANDOFF_INFO_TABLE handoff = {};
    handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
    handoff.Version = HANDOFF_TABLE_VERSION;
    // This is an absolute address inside image_, so a copy of the list placed elsewhere must have
    // the field set again.
    handoff.EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image_.data() + offset);
    std::memcpy(image_.data(), &handoff, sizeof(handoff));
    dirty_ = false;
  }
  return image_.data();
}

size_t HobBuilder::Size() {
  Data();
  return image_.size();
}

void HobBuilder::Clear() {
  hobs_.clear();
  dirty_ = true;
}

}  // namespace host
