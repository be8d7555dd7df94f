// Walking the records of a flash image's areas from their bytes, every read bounded by the area.
#include "tools/varsmm/StoreWalk.h"

#include <cstring>
#include <map>

#include "host/FlashImageFile.h"
#include "host/GuidText.h"
#include "tools/varsmm/Tool.h"
#include "varsmm/store/NvarRecord.h"

namespace varsmm {
namespace {

template <typename T>
T Read(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The GUID number index of an area's GuidStore (16 bytes ending 16 * index bytes before the end).
EFI_GUID GuidAt(const uint8_t* area, size_t size, size_t index) {
  EFI_GUID guid;
  std::memcpy(&guid, area + size - 16 * (index + 1), sizeof guid);
  return guid;
}

void WalkRecords(const uint8_t* area, WalkedArea* walked) {
  const size_t size = walked->size;
  size_t offset = walked->info.bodyOffset;
  while (offset <= size - sizeof(NvarRecord)) {
    WalkedRecord r;
    r.offset = offset;
    r.signature = Read<uint32_t>(area + offset);
    r.size = Read<uint16_t>(area + offset + 4);
    r.next = area[offset + 6] | (area[offset + 7] << 8) | (area[offset + 8] << 16);
    r.flags = area[offset + 9];
    if (r.signature == 0xFFFFFFFF && r.size == 0xFFFF) {
      walked->cleanEnd = true;
      break;
    }
    if (r.size < NVAR_MIN_SIZE || r.size > NVAR_MAX_SIZE || r.size > size - offset) {
      walked->endReason = "implausible size " + std::to_string(r.size);
      break;
    }
    r.name = "(data only)";
    size_t dataStart = offset + NVAR_BODY_OFFSET;
    if ((r.flags & NVAR_DATA_ONLY) == 0) {
      size_t nameOffset;
      if ((r.flags & NVAR_GUID_INLINE) != 0) {
        EFI_GUID g;
        std::memcpy(&g, area + offset + NVAR_BODY_OFFSET, sizeof g);
        r.guid = host::GuidToText(g);
        nameOffset = offset + NVAR_NAME_OFFSET_INLINE;
      } else {
        const uint8_t index = area[offset + NVAR_BODY_OFFSET];
        r.guidIndex = index;
        if (index > walked->largestGuidIndex) walked->largestGuidIndex = index;
        r.guid = "#" + std::to_string(index);
        if (16u * (index + 1u) <= size) r.guid += " " + host::GuidToText(GuidAt(area, size, index));
        nameOffset = offset + NVAR_NAME_OFFSET_INDEX;
      }
      r.name.clear();
      size_t at = nameOffset;
      const size_t end = offset + r.size;
      const bool ascii = (r.flags & NVAR_ASCII_NAME) != 0;
      bool terminated = false;
      while (at + (ascii ? 1 : 2) <= end) {
        const unsigned unit = ascii ? area[at] : Read<uint16_t>(area + at);
        at += ascii ? 1 : 2;
        if (unit == 0) {
          terminated = true;
          break;
        }
        r.name += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
      }
      if (!terminated) r.name += " (unterminated)";
      dataStart = at;
    }
    size_t dataEnd = offset + r.size;
    if ((r.flags & NVAR_EXTENSION) != 0) {
      const uint16_t extension = Read<uint16_t>(area + offset + r.size - 2);
      if (extension >= 3 && extension <= r.size - NVAR_BODY_OFFSET) dataEnd -= extension;
    }
    r.dataSize = dataEnd > dataStart ? dataEnd - dataStart : 0;
    r.chainStart = offset;
    walked->records.push_back(r);
    offset += r.size;
  }
  walked->recordsEnd = offset;
  if (!walked->cleanEnd && walked->endReason.empty()) walked->endReason = "the area ends";

  // The chains: from each first record along Next to the records it reaches, in order.
  std::map<size_t, size_t> byOffset;
  for (size_t i = 0; i < walked->records.size(); ++i)
    byOffset[walked->records[i].offset] = i;
  for (WalkedRecord& first : walked->records) {
    if ((first.flags & NVAR_DATA_ONLY) != 0 || first.signature != NVAR_SIGNATURE) continue;
    const bool live = (first.flags & NVAR_VALID) != 0;
    std::vector<size_t> chain;
    size_t at = first.offset;
    for (;;) {
      const size_t index = byOffset[at];
      chain.push_back(index);
      const WalkedRecord& r = walked->records[index];
      // A Next that reaches no record (a link cut short) ends the chain; so does a loop.
      if (r.next == NVAR_NO_NEXT || r.next == 0 || r.next > size - at) break;
      const auto found = byOffset.find(at + r.next);
      if (found == byOffset.end() || chain.size() > walked->records.size()) break;
      at = found->first;
    }
    size_t newest = chain.front();
    for (size_t index : chain) {
      if ((walked->records[index].flags & NVAR_VALID) != 0) newest = index;
    }
    for (size_t index : chain) {
      WalkedRecord& r = walked->records[index];
      r.chainStart = first.offset;
      r.state = !live ? RecordState::Deleted
                      : (index == newest ? RecordState::Current : RecordState::Superseded);
    }
  }
}

}  // namespace

std::vector<WalkedArea> WalkImage(const std::string& path, const std::vector<uint8_t>& image) {
  host::FlashImageLayout layout;
  std::string error;
  if (!host::DetectFlashImageLayout(image, &layout, &error))
    throw UsageFailure(path + ": " + error);
  std::vector<WalkedArea> areas;
  const size_t count = layout.withSpare ? 2 : 1;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* area = image.data() + i * layout.areaSize;
    WalkedArea walked;
    walked.index = i;
    walked.size = layout.areaSize;
    walked.info = host::InspectFlashArea(area, layout.areaSize);
    if (walked.info.bodyOffset != 0) WalkRecords(area, &walked);
    areas.push_back(std::move(walked));
  }
  return areas;
}

}  // namespace varsmm
