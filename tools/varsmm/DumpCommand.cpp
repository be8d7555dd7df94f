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
#include "tools/varsmm/StoreWalk.h"
#include "varsmm/store/NvarRecord.h"

namespace varsmm {
namespace {

// The state is compared as a whole value, not bit by bit, so a combination that is not listed
// prints as "other".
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

// The hex value comes first, so the byte is readable even when no bit has a name: 0 gives just
// "0x00".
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

// Prints the record walk of one area.
void DumpRecords(const WalkedArea& area) {
  std::printf("  %-8s %-7s %6s %8s  %-28s %-40s %s\n", "Offset", "Sig", "Size", "Next", "Flags",
              "Name", "GUID / data size");
  for (const WalkedRecord& r : area.records) {
    const char* sig = r.signature == NVAR_SIGNATURE ? "NVAR"
                      : r.signature == 0xFFFFFFFF   ? "erased"
                                                    : "bad";
    char nextText[16];
    if (r.next == NVAR_NO_NEXT) {
      std::snprintf(nextText, sizeof nextText, "-");
    } else {
      std::snprintf(nextText, sizeof nextText, "+0x%X", r.next);
    }
    std::printf("  %08zX %-7s %6u %8s  %-28s %-40s %s%sdata %zu\n", r.offset, sig, r.size, nextText,
                FlagText(r.flags).c_str(), r.name.c_str(), r.guid.c_str(),
                r.guid.empty() ? "" : "  ", r.dataSize);
  }
  if (area.cleanEnd) {
    std::printf("  %08zX free space to the GuidStore\n", area.recordsEnd);
  } else {
    std::printf("  %08zX the walk ends: %s\n", area.recordsEnd, area.endReason.c_str());
  }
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
  for (const WalkedArea& area : WalkImage(path, image)) {
    const host::FlashAreaInfo& info = area.info;
    const size_t i = area.index;
    std::printf("Area %zu (%s) at file offset 0x%zX, %zu bytes\n", i, i == 0 ? "first" : "second",
                i * area.size, area.size);
    std::printf(
        "  volume: signature %s, FvLength 0x%llX, HeaderLength %u, checksum %s, "
        "ExtHeaderOffset %u, header size %zu, body offset %zu\n",
        info.signatureValid ? "_FVH" : "missing", static_cast<unsigned long long>(info.fvLength),
        info.headerLength, info.checksumValid ? "ok" : "bad", info.extHeaderOffset, info.headerSize,
        info.bodyOffset);
    std::printf("  state: byte 0x%02X at 0x%zX, AreaState 0x%02X (%s)\n", info.stateByte,
                info.stateOffset, info.areaState, AreaStateText(info.areaState));
    if (info.bodyOffset == 0) continue;
    DumpRecords(area);
    const uint8_t* bytes = image.data() + i * area.size;
    std::printf("  GuidStore: %d GUID%s\n", area.largestGuidIndex + 1,
                area.largestGuidIndex == 0 ? "" : "s");
    for (int index = 0; index <= area.largestGuidIndex; ++index) {
      EFI_GUID guid;
      std::memcpy(&guid, bytes + area.size - 16 * (index + 1), sizeof guid);
      std::printf("    #%d %s\n", index, host::GuidToText(guid).c_str());
    }
  }
}

}  // namespace varsmm
