// Signature-list payloads for the tests and the fuzz target: a builder of lists, and the append
// filter written as the plain walk it is defined by (every existing signature looked for in the
// whole new payload, list by list, each match removed in place on the spot), against which the
// driver's single pass is compared.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/uefi/Base.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace test {

struct SignatureEntry {
  EFI_GUID owner;
  std::vector<uint8_t> data;  // SignatureSize - 16 bytes
};

// One EFI_SIGNATURE_LIST; the sizes are computed unless overridden.
struct SignatureListSpec {
  EFI_GUID type;
  uint32_t signatureSize;
  std::vector<SignatureEntry> entries;
  uint32_t headerSize = 0;     // bytes of zero list header written
  uint32_t listSizeDelta = 0;  // added to the computed SignatureListSize (wraps)
};

inline void AppendList(std::vector<uint8_t>& out, const SignatureListSpec& spec) {
  EFI_SIGNATURE_LIST header{};
  header.SignatureType = spec.type;
  header.SignatureHeaderSize = spec.headerSize;
  header.SignatureSize = spec.signatureSize;
  size_t size = sizeof header + spec.headerSize;
  for (const SignatureEntry& entry : spec.entries)
    size += sizeof(EFI_GUID) + entry.data.size();
  header.SignatureListSize = static_cast<uint32_t>(size) + spec.listSizeDelta;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  out.insert(out.end(), bytes, bytes + sizeof header);
  out.insert(out.end(), spec.headerSize, 0);
  for (const SignatureEntry& entry : spec.entries) {
    const auto* owner = reinterpret_cast<const uint8_t*>(&entry.owner);
    out.insert(out.end(), owner, owner + sizeof(EFI_GUID));
    out.insert(out.end(), entry.data.begin(), entry.data.end());
  }
}

inline std::vector<uint8_t> Payload(const std::vector<SignatureListSpec>& lists) {
  std::vector<uint8_t> out;
  for (const SignatureListSpec& list : lists)
    AppendList(out, list);
  return out;
}

namespace model {

inline EFI_SIGNATURE_LIST Header(const std::vector<uint8_t>& bytes, size_t offset) {
  EFI_SIGNATURE_LIST header;
  std::memcpy(&header, bytes.data() + offset, sizeof header);
  return header;
}

// The list at offset when the bytes left hold its header and all of it, and its size is not 0.
inline bool NextList(const std::vector<uint8_t>& bytes, size_t offset, EFI_SIGNATURE_LIST* header) {
  if (bytes.size() - offset < sizeof(EFI_SIGNATURE_LIST)) return false;
  *header = Header(bytes, offset);
  return header->SignatureListSize != 0 && header->SignatureListSize <= bytes.size() - offset;
}

// Where a list's entries start, and how many whole ones it has; entries shorter than their owner
// make none.
inline size_t Entries(const EFI_SIGNATURE_LIST& h, size_t* start) {
  *start = sizeof h + h.SignatureHeaderSize;
  if (h.SignatureSize < sizeof(EFI_GUID) || h.SignatureListSize < *start) return 0;
  return (h.SignatureListSize - *start) / h.SignatureSize;
}

}  // namespace model

// The append filter, walked as it is defined. A new list is removed whole when it came with a
// single signature and that one is found; otherwise each signature found goes and the header
// stays.
inline EFI_STATUS ModelDropDuplicates(std::vector<uint8_t>& payload,
                                      const std::vector<uint8_t>& existing) {
  using model::Entries;
  using model::NextList;
  if (existing.empty()) return EFI_SUCCESS;
  // The signatures each new list came with, in walk order.
  std::vector<size_t> came;
  EFI_SIGNATURE_LIST n;
  for (size_t offset = 0; NextList(payload, offset, &n); offset += n.SignatureListSize) {
    size_t start = 0;
    came.push_back(Entries(n, &start));
  }
  EFI_SIGNATURE_LIST e;
  for (size_t eOffset = 0; NextList(existing, eOffset, &e); eOffset += e.SignatureListSize) {
    size_t eStart = 0;
    const size_t eCount = Entries(e, &eStart);
    for (size_t i = 0; i < eCount; ++i) {
      const uint8_t* data = existing.data() + eOffset + eStart + i * e.SignatureSize + 16;
      const size_t dataSize = e.SignatureSize - 16;
      size_t offset = 0;
      size_t index = 0;
      while (NextList(payload, offset, &n)) {
        bool removedList = false;
        if (std::memcmp(&n.SignatureType, &e.SignatureType, sizeof(EFI_GUID)) == 0 &&
            n.SignatureSize == e.SignatureSize) {
          size_t start = 0;
          (void)Entries(n, &start);
          size_t at = offset + start;
          while (n.SignatureListSize >= start &&
                 at - offset + n.SignatureSize <= n.SignatureListSize) {
            if (std::memcmp(payload.data() + at + 16, data, dataSize) != 0) {
              at += n.SignatureSize;
              continue;
            }
            if (came[index] == 1) {
              payload.erase(payload.begin() + offset,
                            payload.begin() + offset + n.SignatureListSize);
              came.erase(came.begin() + index);
              removedList = true;
              break;
            }
            payload.erase(payload.begin() + at, payload.begin() + at + n.SignatureSize);
            n.SignatureListSize -= n.SignatureSize;
            std::memcpy(payload.data() + offset + 16, &n.SignatureListSize, 4);
          }
        }
        if (removedList) continue;
        offset += n.SignatureListSize;
        ++index;
      }
    }
  }
  return payload.empty() ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

}  // namespace test
