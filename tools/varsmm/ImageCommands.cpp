// The flash image commands: create, list, get and dump.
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
#include "varsmm/services/GetVariable.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/NvarRecord.h"

namespace varsmm {
namespace {

constexpr size_t kDefaultAreaSize = 0x40000;  // 256 KiB

int StatusError(const std::string& what, EFI_STATUS status) {
  std::cerr << "varsmm: " << what << ": " << host::StatusName(status) << "\n";
  return kExitStatus;
}

std::string Utf16ToText(const std::u16string& name) {
  std::string text;
  for (char16_t c : name) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      text += escaped;
    }
  }
  return text;
}

std::u16string TextToUtf16(const std::string& text) {
  std::u16string name;
  for (unsigned char c : text)
    name += static_cast<char16_t>(c);
  return name;
}

std::string AttributeText(UINT32 attributes) {
  static constexpr struct {
    UINT32 bit;
    const char* name;
  } kNames[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
                {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AT"},
                {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "TA"},
                {EFI_VARIABLE_APPEND_WRITE, "AP"}};
  std::string text;
  for (const auto& n : kNames) {
    if ((attributes & n.bit) == 0) continue;
    if (!text.empty()) text += ",";
    text += n.name;
  }
  return text.empty() ? "-" : text;
}

// Boots the stores over the image; returns an exit code when it could not.
bool Boot(StoreSession* session, const std::string& path, int* exitCode) {
  std::string error;
  EFI_STATUS status = EFI_SUCCESS;
  if (!session->Open(path, 0, &error, &status)) {
    *exitCode = UsageError(error);
    return false;
  }
  if (EFI_ERROR(status)) {
    *exitCode = StatusError("store start-up", status);
    return false;
  }
  if (!session->Save(&error)) {
    *exitCode = UsageError(error);
    return false;
  }
  return true;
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
  if (!Boot(&session, args.positional[0], &exitCode)) return exitCode;

  struct Line {
    std::string name;
    std::string attributes;
    UINTN size;
  };
  std::vector<Line> lines;
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid = {};
  for (;;) {
    UINTN nameSize = name.size() * sizeof(CHAR16);
    EFI_STATUS status = EnumerateStores(&nameSize, name.data(), &guid, gStoreList.StoreCount,
                                        gStoreList.Slots, &gStoreList.EnumerationStore, false);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(nameSize / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) return StatusError("enumeration", status);
    UINT32 attributes = 0;
    UINTN dataSize = 0;
    status = GetVariable(name.data(), &guid, &attributes, &dataSize, nullptr);
    if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) return StatusError("read", status);
    lines.push_back({Utf16ToText(name.data()) + "-" + host::GuidToText(guid),
                     AttributeText(attributes), dataSize});
  }
  size_t nameWidth = 0, attributeWidth = 0;
  for (const Line& l : lines) {
    nameWidth = std::max(nameWidth, l.name.size());
    attributeWidth = std::max(attributeWidth, l.attributes.size());
  }
  for (const Line& l : lines) {
    std::printf("%-*s  %-*s  %zu\n", static_cast<int>(nameWidth), l.name.c_str(),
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
  std::u16string name = TextToUtf16(args.positional[1]);
  StoreSession session;
  int exitCode = kExitOk;
  if (!Boot(&session, args.positional[0], &exitCode)) return exitCode;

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
