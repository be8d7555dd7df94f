// The flash image commands that read: create, list and get.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/FlashArea.h"
#include "host/FlashImageFile.h"
#include "host/GuidText.h"
#include "host/StatusText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/VariableText.h"

namespace varsmm {
namespace {

// The name area of the first GetNextVariableName request, and the largest one the walk offers
// when the handler asks for more.
constexpr uint64_t kFirstNameRoom = 1024;
// If the handler asks for more than this, ListCommand stops retrying and reports
// EFI_BUFFER_TOO_SMALL as an error.
constexpr uint64_t kLargestNameRoom = 0x10000;

// GetVariable through the handler: with room for the largest record first, then, should the
// variable need more, with the room the handler asked for.
EFI_STATUS ReadVariable(host::VariableSmiClient& client, const std::u16string& name,
                        const EFI_GUID& guid, host::SmiVariable* variable) {
  *variable = client.Get(name, guid);
  // The failed reply carries the size needed, which becomes the room of the second request. There
  // is one retry only, and its status is returned whatever it is.
  if (variable->status == EFI_BUFFER_TOO_SMALL) {
    *variable = client.Get(name, guid, variable->dataSize);
  }
  return variable->status;
}

// The columns a UTF-8 text takes: one per character.
size_t Columns(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 of an
  // accented e count as one column.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

int CreateCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, {"--no-spare"}, {"--size"}, &args, &error)) return UsageError(error);
  if (args.positional.size() != 1) {
    return UsageError("usage: varsmm create IMAGE [--size BYTES] [--no-spare]");
  }
  size_t size = kDefaultAreaSize;
  if (auto text = args.Value("--size")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 0);
    // Base 0 lets 262144 and 0x40000 mean the same size. A number too large for strtoull comes
    // back as its maximum, which is not a multiple of 4096 and so is refused.
    if (text->empty() || *end != '\0' || (*text)[0] == '-' || value % 4096 != 0 ||
        value < host::kMinFlashAreaSize || value > host::kMaxFlashAreaSize) {
      return UsageError("--size must be a multiple of 4096 from " +
                        std::to_string(host::kMinFlashAreaSize) + " to " +
                        std::to_string(host::kMaxFlashAreaSize));
    }
    size = static_cast<size_t>(value);
  }
  const std::string& path = args.positional[0];
  struct stat existing;
  // Anything already at the path, even a directory, stops the command, so create does not
  // overwrite an image.
  if (stat(path.c_str(), &existing) == 0) return UsageError(path + " already exists");
  // The size is that of one area, so the default makes a 512 KiB file, or 256 KiB with --no-spare.
  const auto image = host::NewFlashImage({size, !args.Has("--no-spare")});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  // A failed open also leaves the stream in a failed state, so this test reports it without a
  // check of its own.
  if (!out) return UsageError("cannot write " + path);
  return kExitOk;
}

// Gathers the lines first and prints them last, because the column widths depend on the longest
// entry. An error during the walk therefore leaves no partial list on stdout.
int ListCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, kBootFlags, kBootValues, &args, &error)) return UsageError(error);
  if (args.positional.size() != 1)
    return UsageError(std::string("usage: varsmm list IMAGE") + kBootUsage);
  DriverSession session;
  int exitCode = kExitOk;
  if (!session.Open(args.positional[0], args, &exitCode)) return exitCode;
  host::VariableSmiClient& client = session.Client();

  struct Line {
    std::string name;
    std::string attributes;
    uint64_t size;
  };
  std::vector<Line> lines;
  // The GUID is kept as text, which gives the pair an order that std::set can use.
  std::set<std::pair<std::u16string, std::string>> seen;
  // The walk the OS side makes: GetNextVariableName from the empty name, a larger name area
  // whenever the handler asks for one, then GetVariable for the attributes and size.
  std::u16string name;
  EFI_GUID guid = {};
  uint64_t nameRoom = kFirstNameRoom;
  for (;;) {
    // The request works on copies, so a reply that asks for more room leaves name and guid at the
    // previous variable for the retry.
    std::u16string nextName = name;
    EFI_GUID nextGuid = guid;
    uint64_t needed = 0;
    EFI_STATUS status = client.GetNext(&nextName, &nextGuid, nameRoom, &needed);
    // The room only grows, so the previous name always fits the next request.
    if (status == EFI_BUFFER_TOO_SMALL && needed > nameRoom && needed <= kLargestNameRoom) {
      // With room for 1024 and 1500 needed, the same request is repeated with 1500. The needed >
      // nameRoom test above prevents an endless retry at an unchanged size.
      nameRoom = needed;
      continue;
    }
    // This is the normal end of the walk. It must be tested before EFI_ERROR, which is true for
    // this status as well.
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) return StatusError("GetNextVariableName", status);
    name = nextName;
    guid = nextGuid;
    const std::string text = Utf16ToUtf8(name) + "-" + host::GuidToText(guid);
    // A walk that comes back to a variable would never end.
    if (!seen.insert({name, host::GuidToText(guid)}).second) {
      std::cerr << "varsmm: GetNextVariableName returned " << text << " twice\n";
      return kExitStatus;
    }
    host::SmiVariable variable;
    status = ReadVariable(client, name, guid, &variable);
    if (EFI_ERROR(status)) return StatusError("GetVariable " + text, status);
    lines.push_back({text, AttributeText(variable.attributes), variable.data.size()});
  }
  // Reached only after a complete walk: an earlier return leaves the file as Open left it.
  if (!session.Save(&error)) return UsageError(error);
  size_t nameWidth = 0, attributeWidth = 0;
  for (const Line& l : lines) {
    nameWidth = std::max(nameWidth, Columns(l.name));
    attributeWidth = std::max(attributeWidth, l.attributes.size());
  }
  for (const Line& l : lines) {
    // Padded by hand because printf counts bytes in a field width, which would misalign names with
    // characters outside ASCII.
    const std::string padding(nameWidth - Columns(l.name), ' ');
    std::printf("%s%s  %-*s  %llu\n", l.name.c_str(), padding.c_str(),
                static_cast<int>(attributeWidth), l.attributes.c_str(),
                static_cast<unsigned long long>(l.size));
  }
  return kExitOk;
}

// The GUID and name are checked before the session opens, so a malformed argument neither boots
// the driver nor creates a missing image.
int GetCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  std::vector<std::string> flags = kBootFlags;
  flags.push_back("--raw");
  if (!ParseArgs(words, flags, kBootValues, &args, &error)) return UsageError(error);
  if (args.positional.size() != 3) {
    return UsageError(std::string("usage: varsmm get IMAGE NAME GUID [--raw]") + kBootUsage);
  }
  EFI_GUID guid;
  if (!host::GuidFromText(args.positional[2], &guid)) {
    return UsageError("malformed GUID '" + args.positional[2] +
                      "' (expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
  }
  std::u16string name;
  if (!Utf8ToUtf16(args.positional[1], &name, &error)) return UsageError(error);
  DriverSession session;
  int exitCode = kExitOk;
  if (!session.Open(args.positional[0], args, &exitCode)) return exitCode;

  host::SmiVariable variable;
  const EFI_STATUS status = ReadVariable(session.Client(), name, guid, &variable);
  if (EFI_ERROR(status)) return StatusError("GetVariable", status);
  if (!session.Save(&error)) return UsageError(error);
  const std::vector<uint8_t>& data = variable.data;
  const UINT32 attributes = variable.attributes;
  // Writes the data bytes alone, with no summary line or newline, so that the output can be
  // redirected to a file.
  if (args.Has("--raw")) {
    std::fwrite(data.data(), 1, data.size(), stdout);
    return kExitOk;
  }
  std::printf("%s-%s  %s  %zu bytes\n", args.positional[1].c_str(), host::GuidToText(guid).c_str(),
              AttributeText(attributes).c_str(), data.size());
  for (size_t offset = 0; offset < data.size(); offset += 16) {
    std::string hex, ascii;
    // Runs over 16 positions even in a short last row, where a missing byte becomes three spaces
    // to keep the text column aligned. For 20 bytes, the second row has 4 values and 36 spaces.
    for (size_t i = offset; i < offset + 16; ++i) {
      char byte[4];
      if (i < data.size()) {
        std::snprintf(byte, sizeof byte, "%02X ", data[i]);
        ascii += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
      } else {
        std::snprintf(byte, sizeof byte, "   ");
      }
      hex += byte;
    }
    std::printf("%08zX  %s %s\n", offset, hex.c_str(), ascii.c_str());
  }
  return kExitOk;
}

}  // namespace varsmm
