// varsmm dump IMAGE: the raw view of a flash image, read straight from the file without booting
// the driver: each area's headers and State byte, every record the walk meets, and the GuidStore.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "host/FlashImageFile.h"
#include "host/GuidText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/ImageFile.h"
#include "varsmm/store/NvarRecord.h"

namespace varsmm {
namespace {

template <typename T>
T Read(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

const char* AreaStateText(uint8_t state) {
  switch (state) {
    case 0x07:
      return "complete, not yet in use";
    case 0x0F:
      return "in use";
    case 0x03:
      return "being rewritten";
    case 0x1F:
      return "superseded";
    case 0x20:
      return "erased or no valid header";
    default:
      return "other";
  }
}

std::string FlagText(uint8_t flags) {
  static constexpr struct {
    uint8_t bit;
    const char* name;
  } kNames[] = {{NVAR_VALID, "VALID"},      {NVAR_AUTHENTICATED, "AUTH"},
                {NVAR_HW_ERROR, "HWERR"},   {NVAR_EXTENSION, "EXT"},
                {NVAR_DATA_ONLY, "DATA"},   {NVAR_GUID_INLINE, "GUID"},
                {NVAR_ASCII_NAME, "ASCII"}, {NVAR_RUNTIME, "RT"}};
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", flags);
  std::string text = hex;
  std::string names;
  for (const auto& n : kNames) {
    if ((flags & n.bit) == 0) continue;
    names += names.empty() ? "" : ",";
    names += n.name;
  }
  return names.empty() ? text : text + " " + names;
}

// The GUID number index of an area's GuidStore (16 bytes ending 16 * index bytes before the end).
EFI_GUID GuidAt(const uint8_t* area, size_t size, size_t index) {
  EFI_GUID guid;
  std::memcpy(&guid, area + size - 16 * (index + 1), sizeof guid);
  return guid;
}

// Prints the record walk of one area from its body offset; returns the largest GUID index used.
int DumpRecords(const uint8_t* area, size_t size, size_t body) {
  int largestIndex = -1;
  size_t offset = body;
  std::printf("  %-8s %-7s %6s %8s  %-28s %-40s %s\n", "Offset", "Sig", "Size", "Next", "Flags",
              "Name", "GUID / data size");
  while (offset <= size - sizeof(NvarRecord)) {
    const uint32_t signature = Read<uint32_t>(area + offset);
    const uint16_t recordSize = Read<uint16_t>(area + offset + 4);
    const uint32_t next = area[offset + 6] | (area[offset + 7] << 8) | (area[offset + 8] << 16);
    const uint8_t flags = area[offset + 9];
    if (signature == 0xFFFFFFFF && recordSize == 0xFFFF) {
      std::printf("  %08zX free space to the GuidStore\n", offset);
      break;
    }
    const char* sig = signature == NVAR_SIGNATURE ? "NVAR"
                      : signature == 0xFFFFFFFF   ? "erased"
                                                  : "bad";
    if (recordSize < NVAR_MIN_SIZE || recordSize > NVAR_MAX_SIZE || recordSize > size - offset) {
      std::printf("  %08zX %-7s %6u  the walk ends: implausible size\n", offset, sig, recordSize);
      break;
    }
    char nextText[16];
    if (next == NVAR_NO_NEXT) {
      std::snprintf(nextText, sizeof nextText, "-");
    } else {
      std::snprintf(nextText, sizeof nextText, "+0x%X", next);
    }
    std::string name = "(data only)", guid;
    size_t dataStart = offset + NVAR_BODY_OFFSET;
    if ((flags & NVAR_DATA_ONLY) == 0) {
      size_t nameOffset;
      if ((flags & NVAR_GUID_INLINE) != 0) {
        EFI_GUID g;
        std::memcpy(&g, area + offset + NVAR_BODY_OFFSET, sizeof g);
        guid = host::GuidToText(g);
        nameOffset = offset + NVAR_NAME_OFFSET_INLINE;
      } else {
        const uint8_t index = area[offset + NVAR_BODY_OFFSET];
        if (index > largestIndex) largestIndex = index;
        guid = "#" + std::to_string(index);
        if (16u * (index + 1u) <= size) guid += " " + host::GuidToText(GuidAt(area, size, index));
        nameOffset = offset + NVAR_NAME_OFFSET_INDEX;
      }
      name.clear();
      size_t at = nameOffset;
      const size_t end = offset + recordSize;
      const bool ascii = (flags & NVAR_ASCII_NAME) != 0;
      bool terminated = false;
      while (at + (ascii ? 1 : 2) <= end) {
        const unsigned unit = ascii ? area[at] : Read<uint16_t>(area + at);
        at += ascii ? 1 : 2;
        if (unit == 0) {
          terminated = true;
          break;
        }
        name += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
      }
      if (!terminated) name += " (unterminated)";
      dataStart = at;
    }
    size_t dataEnd = offset + recordSize;
    if ((flags & NVAR_EXTENSION) != 0) {
      const uint16_t extension = Read<uint16_t>(area + offset + recordSize - 2);
      if (extension >= 3 && extension <= recordSize - NVAR_BODY_OFFSET) dataEnd -= extension;
    }
    const size_t dataSize = dataEnd > dataStart ? dataEnd - dataStart : 0;
    std::printf("  %08zX %-7s %6u %8s  %-28s %-40s %s%sdata %zu\n", offset, sig, recordSize,
                nextText, FlagText(flags).c_str(), name.c_str(), guid.c_str(),
                guid.empty() ? "" : "  ", dataSize);
    offset += recordSize;
  }
  return largestIndex;
}

}  // namespace

// Prints the areas, records and GuidStore of image.
static void DumpImage(const std::string& path, const std::vector<uint8_t>& image);

std::function<int()> DefineDump(CLI::App* sub) {
  auto path = std::make_shared<std::string>();
  sub->add_option("IMAGE", *path, "the flash image file (only read)")->required();
  return [path] {
    std::vector<uint8_t> image;
    std::string error;
    if (!ReadInput(*path, &image, &error)) throw UsageFailure(error);
    DumpImage(*path, image);
    return kExitOk;
  };
}

static void DumpImage(const std::string& path, const std::vector<uint8_t>& image) {
  std::string error;
  host::FlashImageLayout layout;
  if (!host::DetectFlashImageLayout(image, &layout, &error))
    throw UsageFailure(path + ": " + error);

  const size_t areas = layout.withSpare ? 2 : 1;
  for (size_t i = 0; i < areas; ++i) {
    const uint8_t* area = image.data() + i * layout.areaSize;
    const host::FlashAreaInfo info = host::InspectFlashArea(area, layout.areaSize);
    std::printf("Area %zu (%s) at file offset 0x%zX, %zu bytes\n", i, i == 0 ? "first" : "second",
                i * layout.areaSize, layout.areaSize);
    std::printf(
        "  volume: signature %s, FvLength 0x%llX, HeaderLength %u, checksum %s, "
        "ExtHeaderOffset %u, header size %zu, body offset %zu\n",
        info.signatureValid ? "_FVH" : "missing", static_cast<unsigned long long>(info.fvLength),
        info.headerLength, info.checksumValid ? "ok" : "bad", info.extHeaderOffset, info.headerSize,
        info.bodyOffset);
    std::printf("  state: byte 0x%02X at 0x%zX, AreaState 0x%02X (%s)\n", info.stateByte,
                info.stateOffset, info.areaState, AreaStateText(info.areaState));
    if (info.bodyOffset == 0) continue;
    const int largestIndex = DumpRecords(area, layout.areaSize, info.bodyOffset);
    std::printf("  GuidStore: %d GUID%s\n", largestIndex + 1, largestIndex == 0 ? "" : "s");
    for (int index = 0; index <= largestIndex; ++index) {
      std::printf(
          "    #%d %s\n", index,
          host::GuidToText(GuidAt(area, layout.areaSize, static_cast<size_t>(index))).c_str());
    }
  }
}

}  // namespace varsmm
