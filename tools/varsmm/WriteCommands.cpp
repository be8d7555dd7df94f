// The flash image commands that write or measure: set, delete and query. Each boots the stores
// over the image and makes one request of the services, as a firmware caller would; a write is
// saved back to the file only when the service accepted it and the flash changed.
#include <cstdio>
#include <string>
#include <vector>

#include "host/FlashImageFile.h"
#include "host/GuidText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/StoreSession.h"
#include "tools/varsmm/VariableText.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"

namespace varsmm {
namespace {

// The name and GUID of positional words 1 and 2. Returns false with *exitCode set.
bool ParseVariable(const Args& args, std::u16string* name, EFI_GUID* guid, int* exitCode) {
  std::string error;
  if (!Utf8ToUtf16(args.positional[1], name, &error)) {
    *exitCode = UsageError(error);
    return false;
  }
  if (!host::GuidFromText(args.positional[2], guid)) {
    *exitCode = UsageError("malformed GUID '" + args.positional[2] +
                           "' (expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
    return false;
  }
  return true;
}

// Boots the stores, makes the request and saves the flash when it succeeded.
int WriteRequest(const std::string& path, std::u16string name, EFI_GUID guid, UINT32 attributes,
                 std::vector<uint8_t> data) {
  StoreSession session;
  int exitCode = kExitOk;
  // Nothing reaches the file unless the request succeeds, not even what start-up formatted.
  if (!BootStores(&session, path, false, &exitCode)) return exitCode;
  const EFI_STATUS status = SetVariableEntry(name.data(), &guid, attributes, data.size(),
                                             data.empty() ? nullptr : data.data());
  if (EFI_ERROR(status)) return StatusError("SetVariable", status);
  std::string error;
  if (!session.Save(&error)) return UsageError(error);
  return kExitOk;
}

}  // namespace

int SetCommand(const std::vector<std::string>& words) {
  static const char* kUsage =
      "usage: varsmm set IMAGE NAME GUID --attrs NV,BS[,RT,HR,AT,TA,AP] (--data HEX | --file F) "
      "[--append]";
  Args args;
  std::string error;
  if (!ParseArgs(words, {"--append"}, {"--attrs", "--data", "--file"}, &args, &error)) {
    return UsageError(error);
  }
  if (args.positional.size() != 3) return UsageError(kUsage);
  if (!args.Has("--attrs")) return UsageError("set needs --attrs");
  if (args.Has("--data") == args.Has("--file")) return UsageError("set needs --data or --file");

  std::u16string name;
  EFI_GUID guid;
  int exitCode = kExitOk;
  if (!ParseVariable(args, &name, &guid, &exitCode)) return exitCode;
  UINT32 attributes = 0;
  if (!ParseAttributes(*args.Value("--attrs"), &attributes, &error)) return UsageError(error);
  if (args.Has("--append")) attributes |= EFI_VARIABLE_APPEND_WRITE;
  std::vector<uint8_t> data;
  if (auto hex = args.Value("--data")) {
    if (!ParseHex(*hex, &data, &error)) return UsageError(error);
  } else if (!host::ReadFile(*args.Value("--file"), &data, &error)) {
    return UsageError(error);
  }
  return WriteRequest(args.positional[0], std::move(name), guid, attributes, std::move(data));
}

int DeleteCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, {}, {}, &args, &error)) return UsageError(error);
  if (args.positional.size() != 3) return UsageError("usage: varsmm delete IMAGE NAME GUID");
  std::u16string name;
  EFI_GUID guid;
  int exitCode = kExitOk;
  if (!ParseVariable(args, &name, &guid, &exitCode)) return exitCode;
  // A write of no data with no attributes is a deletion.
  return WriteRequest(args.positional[0], std::move(name), guid, 0, {});
}

int QueryCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, {}, {"--attrs"}, &args, &error)) return UsageError(error);
  if (args.positional.size() != 1 || !args.Has("--attrs")) {
    return UsageError("usage: varsmm query IMAGE --attrs NV,BS[,...]");
  }
  UINT32 attributes = 0;
  if (!ParseAttributes(*args.Value("--attrs"), &attributes, &error)) return UsageError(error);
  StoreSession session;
  int exitCode = kExitOk;
  if (!BootStores(&session, args.positional[0], true, &exitCode)) return exitCode;

  UINT64 maximumStorage = 0, remaining = 0, maximumVariable = 0;
  const EFI_STATUS status =
      QueryVariableInfo(attributes, &maximumStorage, &remaining, &maximumVariable);
  if (EFI_ERROR(status)) return StatusError("QueryVariableInfo", status);
  std::printf("MaximumVariableStorageSize    %llu\n",
              static_cast<unsigned long long>(maximumStorage));
  std::printf("RemainingVariableStorageSize  %llu\n", static_cast<unsigned long long>(remaining));
  std::printf("MaximumVariableSize           %llu\n",
              static_cast<unsigned long long>(maximumVariable));
  return kExitOk;
}

}  // namespace varsmm
