// varsmm map IMAGE [--svg FILE]: a picture of the store read straight from the file: each area
// with its state and header, the records in order by how they stand (current, superseded,
// deleted, continuations of a chain), the free space and the GuidStore, and the share of the area
// that a reclaim would recover; as a text bar in the terminal and, with --svg, as an SVG picture.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/varsmm/Commands.h"
#include "tools/varsmm/ImageFile.h"
#include "tools/varsmm/StoreWalk.h"
#include "tools/varsmm/Text.h"
#include "varsmm/store/NvarRecord.h"

namespace varsmm {
namespace {

// What a stretch of an area holds, with its bar letter and its colour in the picture.
enum class Kind { Header, Current, Superseded, Deleted, Orphan, Damaged, Free, GuidStore, Count };
struct KindLook {
  char letter;
  const char* name;
  const char* colour;
};
constexpr KindLook kLooks[] = {
    {'H', "area header", "#7f7f7f"},
    {'#', "current", "#2e8b57"},
    {'s', "superseded", "#e0a030"},
    {'x', "deleted", "#c83c3c"},
    {'o', "orphan continuation", "#a050c0"},
    {'!', "unreadable", "#000000"},
    {'.', "free", "#f4f4f4"},
    {'G', "GuidStore", "#3c64c8"},
};
const KindLook& Look(Kind kind) {
  return kLooks[static_cast<size_t>(kind)];
}

struct Stretch {
  size_t offset, size;
  Kind kind;
  std::string label;
};

Kind KindOf(const WalkedRecord& r) {
  if (r.signature != NVAR_SIGNATURE) return Kind::Damaged;
  switch (r.state) {
    case RecordState::Current:
      return Kind::Current;
    case RecordState::Superseded:
      return Kind::Superseded;
    case RecordState::Deleted:
      return Kind::Deleted;
    default:
      return Kind::Orphan;
  }
}

// The area's stretches from its start to its end, in order.
std::vector<Stretch> Stretches(const WalkedArea& area) {
  std::vector<Stretch> out;
  const size_t body = area.info.bodyOffset;
  if (body == 0) {
    out.push_back({0, area.size, Kind::Damaged, "no usable area header"});
    return out;
  }
  out.push_back({0, body, Kind::Header, "volume and file headers"});
  for (const WalkedRecord& r : area.records) {
    out.push_back(
        {r.offset, r.size, KindOf(r),
         r.name + (r.guid.empty() ? "" : " " + r.guid) + ", " + std::to_string(r.size) + " bytes"});
  }
  const size_t guidStore = std::min(area.GuidStoreSize(), area.size - area.recordsEnd);
  const size_t guidStart = area.size - guidStore;
  if (guidStart > area.recordsEnd) {
    out.push_back({area.recordsEnd, guidStart - area.recordsEnd,
                   area.cleanEnd ? Kind::Free : Kind::Damaged,
                   area.cleanEnd ? "free" : "not walked: " + area.endReason});
  }
  if (guidStore > 0)
    out.push_back({guidStart, guidStore, Kind::GuidStore,
                   std::to_string(area.largestGuidIndex + 1) + " GUIDs"});
  return out;
}

// The bytes a compaction keeps of each live variable: its first record without the data, and the
// data of its current record.
size_t CompactedSize(const WalkedArea& area) {
  std::map<size_t, const WalkedRecord*> firsts;
  for (const WalkedRecord& r : area.records) {
    if (r.offset == r.chainStart) firsts[r.offset] = &r;
  }
  size_t kept = 0;
  for (const WalkedRecord& r : area.records) {
    if (r.state != RecordState::Current || r.signature != NVAR_SIGNATURE) continue;
    const auto first = firsts.find(r.chainStart);
    if (first == firsts.end()) continue;
    kept += first->second->size - first->second->dataSize + r.dataSize;
  }
  return kept;
}

std::string Bar(const std::vector<Stretch>& stretches, size_t areaSize, size_t width) {
  std::string bar(width, ' ');
  for (size_t column = 0; column < width; ++column) {
    const size_t from = areaSize * column / width, to = areaSize * (column + 1) / width;
    // The letter of what takes most of this column's bytes.
    std::vector<size_t> bytes(static_cast<size_t>(Kind::Count), 0);
    for (const Stretch& s : stretches) {
      const size_t start = std::max(from, s.offset), end = std::min(to, s.offset + s.size);
      if (start < end) bytes[static_cast<size_t>(s.kind)] += end - start;
    }
    size_t best = static_cast<size_t>(Kind::Free);
    for (size_t k = 0; k < bytes.size(); ++k) {
      if (bytes[k] > bytes[best]) best = k;
    }
    bar[column] = kLooks[best].letter;
  }
  return bar;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

std::string Svg(const std::string& path, const std::vector<WalkedArea>& areas) {
  constexpr double kWidth = 1000, kRow = 36, kTop = 30, kGap = 44;
  const double height = kTop + areas.size() * (kRow + kGap) + 40;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1040\" height=\"" +
                    std::to_string(static_cast<int>(height)) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<text x=\"20\" y=\"18\">" + Escape(path) + "</text>\n";
  double y = kTop;
  for (const WalkedArea& area : areas) {
    svg += "<text x=\"20\" y=\"" + std::to_string(y + 12) + "\">Area " +
           std::to_string(area.index) + ", " + std::to_string(area.size) + " bytes, state 0x" +
           [&] {
             char hex[4];
             std::snprintf(hex, sizeof hex, "%02X", area.info.areaState);
             return std::string(hex);
           }() +
           "</text>\n";
    for (const Stretch& s : Stretches(area)) {
      const double x = 20 + kWidth * static_cast<double>(s.offset) / area.size;
      const double w = std::max(0.5, kWidth * static_cast<double>(s.size) / area.size);
      char rect[256];
      std::snprintf(rect, sizeof rect,
                    "<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"%s\" "
                    "stroke=\"#ffffff\" stroke-width=\"0.2\">",
                    x, y + 18, w, kRow, Look(s.kind).colour);
      char where[64];
      std::snprintf(where, sizeof where, " at 0x%zX", s.offset);
      svg += std::string(rect) + "<title>" +
             Escape(std::string(Look(s.kind).name) + ": " + s.label + where) + "</title></rect>\n";
    }
    y += kRow + kGap;
  }
  double x = 20;
  for (const KindLook& look : kLooks) {
    svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" width=\"12\" height=\"12\" fill=\"" + look.colour + "\" stroke=\"#999999\"/>";
    svg += "<text x=\"" + std::to_string(x + 16) + "\" y=\"" + std::to_string(y + 11) + "\">" +
           look.name + "</text>\n";
    x += 30 + 7.0 * std::string(look.name).size();
  }
  return svg + "</svg>\n";
}

}  // namespace

std::function<int()> DefineMap(CLI::App* sub) {
  struct Options {
    std::string image, svg;
    size_t width = 64;
    bool records = false;
  };
  auto o = std::make_shared<Options>();
  sub->add_option("IMAGE", o->image, "the flash image file (only read)")->required();
  sub->add_option(
      "--svg", o->svg,
      "also draw the map as an SVG picture into this file (- for standard output, then alone)");
  sub->add_option("--width", o->width, "the columns of the text bar (default 64)")
      ->check(CLI::Range(8, 1000));
  sub->add_flag("--records", o->records, "list every record with how it stands");
  return [o] {
    std::vector<uint8_t> image;
    std::string error;
    if (!ReadInput(o->image, &image, &error)) throw UsageFailure(error);
    if (o->svg != "-" && SameFile(o->svg, o->image))
      throw UsageFailure(o->svg + " is the image: --svg draws the picture into another file");
    const std::vector<WalkedArea> areas = WalkImage(o->image, image);
    // The picture first, so that a file that cannot be written is said before anything else.
    if (!o->svg.empty() && !WriteFileSafely(o->svg, Svg(o->image, areas), &error))
      throw UsageFailure(error);
    if (o->svg == "-") return kExitOk;  // standard output holds the picture alone
    for (const WalkedArea& area : areas) {
      const std::vector<Stretch> stretches = Stretches(area);
      std::vector<size_t> bytes(static_cast<size_t>(Kind::Count), 0), count(bytes.size(), 0);
      for (const Stretch& s : stretches) {
        bytes[static_cast<size_t>(s.kind)] += s.size;
        ++count[static_cast<size_t>(s.kind)];
      }
      std::printf("Area %zu (%s), %zu bytes, state 0x%02X\n", area.index,
                  area.index == 0 ? "first" : "second", area.size, area.info.areaState);
      std::printf("  [%s]\n", Bar(stretches, area.size, o->width).c_str());
      std::vector<std::vector<std::string>> rows;
      for (size_t k = 0; k < bytes.size(); ++k) {
        if (bytes[k] == 0) continue;
        const bool records =
            k >= static_cast<size_t>(Kind::Current) && k <= static_cast<size_t>(Kind::Damaged);
        char share[16];
        std::snprintf(share, sizeof share, "%.1f %%", 100.0 * bytes[k] / area.size);
        rows.push_back(
            {std::string("  ") + kLooks[k].letter, kLooks[k].name,
             std::to_string(bytes[k]) + " bytes", share,
             records ? std::to_string(count[k]) + (count[k] == 1 ? " record" : " records") : ""});
      }
      std::fputs(AlignedTable(rows).c_str(), stdout);
      if (area.info.bodyOffset != 0) {
        // A reclaim keeps one record per live variable and the GuidStore; the rest of what the
        // records take comes back.
        const size_t used = area.recordsEnd - area.info.bodyOffset;
        const size_t kept = std::min(used, CompactedSize(area));
        std::printf("  a reclaim would recover about %zu bytes (%.1f %% of the area)\n",
                    used - kept, 100.0 * (used - kept) / area.size);
      }
      if (o->records && !area.records.empty()) {
        std::vector<std::vector<std::string>> list = {{"  Offset", "Size", "Stands", "Name"}};
        for (const WalkedRecord& r : area.records) {
          char offset[16];
          std::snprintf(offset, sizeof offset, "  %08zX", r.offset);
          std::string name = r.name + (r.guid.empty() ? "" : " " + r.guid);
          if (r.chainStart != r.offset) {
            char first[32];
            std::snprintf(first, sizeof first, " (chain of 0x%zX)", r.chainStart);
            name += first;
          }
          list.push_back({offset, std::to_string(r.size), Look(KindOf(r)).name, name});
        }
        std::fputs(AlignedTable(list).c_str(), stdout);
      }
    }
    return kExitOk;
  };
}

}  // namespace varsmm
