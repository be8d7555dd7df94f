// The flash image commands that read: create, list and get.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "host/FlashImageFile.h"
#include "host/GuidText.h"
#include "host/StatusText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/StoreSession.h"
#include "tools/varsmm/VariableText.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/VariableServices.h"

namespace varsmm {
namespace {

constexpr size_t kDefaultAreaSize = 0x40000;  // 256 KiB

// The columns a UTF-8 text takes: one per character.
size_t Columns(const std::string& text) {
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
  if (stat(path.c_str(), &existing) == 0) return UsageError(path + " already exists");
  const auto image = host::NewFlashImage({size, !args.Has("--no-spare")});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  if (!out) return UsageError("cannot write " + path);
  return kExitOk;
}

int ListCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, {}, {}, &args, &error)) return UsageError(error);
  if (args.positional.size() != 1) return UsageError("usage: varsmm list IMAGE");
  StoreSession session;
  int exitCode = kExitOk;
  if (!BootStores(&session, args.positional[0], true, &exitCode)) return exitCode;

  struct Line {
    std::string name;
    std::string attributes;
    UINTN size;
  };
  std::vector<Line> lines;
  // The walk a firmware caller makes: GetNextVariableName from the empty name, a larger buffer
  // whenever it asks for one, then GetVariable for the attributes and size.
  std::vector<CHAR16> name(64, 0);
  EFI_GUID guid = {};
  for (;;) {
    UINTN nameSize = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(&nameSize, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL && nameSize > name.size() * sizeof(CHAR16)) {
      name.resize(nameSize / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) return StatusError("GetNextVariableName", status);
    UINT32 attributes = 0;
    UINTN dataSize = 0;
    status = GetVariable(name.data(), &guid, &attributes, &dataSize, nullptr);
    if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) {
      return StatusError("GetVariable", status);
    }
    lines.push_back({Utf16ToUtf8(name.data()) + "-" + host::GuidToText(guid),
                     AttributeText(attributes), dataSize});
  }
  size_t nameWidth = 0, attributeWidth = 0;
  for (const Line& l : lines) {
    nameWidth = std::max(nameWidth, Columns(l.name));
    attributeWidth = std::max(attributeWidth, l.attributes.size());
  }
  for (const Line& l : lines) {
    const std::string padding(nameWidth - Columns(l.name), ' ');
    std::printf("%s%s  %-*s  %zu\n", l.name.c_str(), padding.c_str(),
                static_cast<int>(attributeWidth), l.attributes.c_str(),
                static_cast<size_t>(l.size));
  }
  return kExitOk;
}

int GetCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, {"--raw"}, {}, &args, &error)) return UsageError(error);
  if (args.positional.size() != 3) return UsageError("usage: varsmm get IMAGE NAME GUID [--raw]");
  EFI_GUID guid;
  if (!host::GuidFromText(args.positional[2], &guid)) {
    return UsageError("malformed GUID '" + args.positional[2] +
                      "' (expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
  }
  std::u16string name;
  if (!Utf8ToUtf16(args.positional[1], &name, &error)) return UsageError(error);
  StoreSession session;
  int exitCode = kExitOk;
  if (!BootStores(&session, args.positional[0], true, &exitCode)) return exitCode;

  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = GetVariable(name.data(), &guid, &attributes, &size, nullptr);
  std::vector<UINT8> data(size);
  if (status == EFI_BUFFER_TOO_SMALL) {
    status = GetVariable(name.data(), &guid, &attributes, &size, data.data());
  }
  if (EFI_ERROR(status)) return StatusError("GetVariable", status);
  if (args.Has("--raw")) {
    std::fwrite(data.data(), 1, data.size(), stdout);
    return kExitOk;
  }
  std::printf("%s-%s  %s  %zu bytes\n", args.positional[1].c_str(), host::GuidToText(guid).c_str(),
              AttributeText(attributes).c_str(), data.size());
  for (size_t offset = 0; offset < data.size(); offset += 16) {
    std::string hex, ascii;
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
