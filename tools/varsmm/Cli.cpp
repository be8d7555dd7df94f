// Argument parsing and driver loading shared by the varsmm commands.
#include "tools/varsmm/Cli.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>

#include "fieldmap/FieldMap.h"
#include "host/StatusText.h"
#include "host/VarSmmPlatform.h"

namespace varsmm {

std::optional<std::string> Args::Value(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// Both lists hold names with their dashes, since words are compared whole. A repeated option keeps
// its last value, and on failure args still holds the words handled before the bad one.
bool ParseArgs(const std::vector<std::string>& words, const std::vector<std::string>& flags,
               const std::vector<std::string>& valued, Args* args, std::string* error) {
  auto contains = [](const std::vector<std::string>& list, const std::string& w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "--" is an ordinary positional word and does not end option parsing; so is a
    // single-dash word such as "-x".
    if (word.rfind("--", 0) != 0 || word == "--") {
      args->positional.push_back(word);
    } else if (contains(flags, word)) {
      args->options[word] = "";
    } else if (contains(valued, word)) {
      if (i + 1 >= words.size()) {
        *error = word + " needs a value";
        return false;
      }
      // The next word is taken as it stands, even if it looks like an option: "--efi-dir --native"
      // stores "--native" as the folder and leaves the native flag unset.
      args->options[word] = words[++i];
    } else {
      *error = "unknown option " + word;
      return false;
    }
  }
  return true;
}

int UsageError(const std::string& message) {
  std::cerr << "varsmm: " << message << "\n";
  return kExitUsage;
}

int StatusError(const std::string& what, EFI_STATUS status) {
  std::cerr << "varsmm: " << what << ": " << host::StatusName(status) << "\n";
  return kExitStatus;
}

std::string EfiDir(const Args& args) {
  if (auto dir = args.Value("--efi-dir")) return *dir;
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length. An
  // error gives -1 and falls back to "efi" in the working directory.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "efi";
  std::string path(self, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  // For example, "/opt/bin/varsmm" gives "/opt/bin/efi".
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/efi";
}

host::DriverImage LoadDriver(const std::string& name, const Args& args, std::string* error) {
  // VarSmm is handled ahead of the general --native branch because its loader takes both the
  // native flag and the image path.
  if (name == "VarSmm") {
    return host::LoadVarSmm(args.Has("--native"), EfiDir(args) + "/VarSmm.efi", error);
  }
  if (args.Has("--native")) {
    if (name == "FieldMapSmm")
      return host::DriverImage::Native(FieldMapImageEntry, ResetFieldMapState);
    *error = "no native build of " + name;
    return {};
  }
  return host::DriverImage::LoadPe(EfiDir(args) + "/" + name + ".efi", error);
}

}  // namespace varsmm
