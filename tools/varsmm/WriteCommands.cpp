// The flash image commands that write or measure: set, delete and query. Each boots the driver over
// the image and makes one request through the variable SMI handler, as the OS side would; the
// flash is saved back to the file only when the request succeeded and the flash changed.
#include <cstdio>
#include <string>
#include <vector>

#include "host/FlashImageFile.h"
#include "host/GuidText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/VariableText.h"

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

// Boots the driver, makes the SetVariable request and saves the flash when it succeeded.
int WriteRequest(const Args& args, const std::u16string& name, const EFI_GUID& guid,
                 UINT32 attributes, const std::vector<uint8_t>& data) {
  DriverSession session;
  int exitCode = kExitOk;
  // Nothing reaches the file unless the request succeeds, not even what start-up wrote.
  if (!session.Open(args.positional[0], args, &exitCode)) return exitCode;
  const EFI_STATUS status = session.Client().Set(name, guid, attributes, data);
  if (EFI_ERROR(status)) return StatusError("SetVariable", status);
  std::string error;
  if (!session.Save(&error)) return UsageError(error);
  return kExitOk;
}

}  // namespace

int SetCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  std::vector<std::string> flags = kBootFlags, valued = kBootValues;
  flags.push_back("--append");
  valued.insert(valued.end(), {"--attrs", "--data", "--file"});
  if (!ParseArgs(words, flags, valued, &args, &error)) return UsageError(error);
  if (args.positional.size() != 3) {
    return UsageError(
        std::string("usage: varsmm set IMAGE NAME GUID --attrs NV,BS[,RT,HR,AT,TA,AP] (--data HEX "
                    "| --file F) [--append]") +
        kBootUsage);
  }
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
  return WriteRequest(args, name, guid, attributes, data);
}

int DeleteCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, kBootFlags, kBootValues, &args, &error)) return UsageError(error);
  if (args.positional.size() != 3) {
    return UsageError(std::string("usage: varsmm delete IMAGE NAME GUID") + kBootUsage);
  }
  std::u16string name;
  EFI_GUID guid;
  int exitCode = kExitOk;
  if (!ParseVariable(args, &name, &guid, &exitCode)) return exitCode;
  // A write of no data with no attributes is a deletion.
  return WriteRequest(args, name, guid, 0, {});
}

int QueryCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  std::vector<std::string> valued = kBootValues;
  valued.push_back("--attrs");
  if (!ParseArgs(words, kBootFlags, valued, &args, &error)) return UsageError(error);
  if (args.positional.size() != 1 || !args.Has("--attrs")) {
    return UsageError(std::string("usage: varsmm query IMAGE --attrs NV,BS[,...]") + kBootUsage);
  }
  UINT32 attributes = 0;
  if (!ParseAttributes(*args.Value("--attrs"), &attributes, &error)) return UsageError(error);
  DriverSession session;
  int exitCode = kExitOk;
  if (!session.Open(args.positional[0], args, &exitCode)) return exitCode;

  const host::SmiQueryInfo info = session.Client().Query(attributes);
  if (EFI_ERROR(info.status)) return StatusError("QueryVariableInfo", info.status);
  if (!session.Save(&error)) return UsageError(error);
  std::printf("MaximumVariableStorageSize    %llu\n",
              static_cast<unsigned long long>(info.maximumStorageSize));
  std::printf("RemainingVariableStorageSize  %llu\n",
              static_cast<unsigned long long>(info.remainingStorageSize));
  std::printf("MaximumVariableSize           %llu\n",
              static_cast<unsigned long long>(info.maximumVariableSize));
  return kExitOk;
}

}  // namespace varsmm
