// Command-line plumbing of the varsmm tool: parsed arguments, exit codes and the driver images.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/Machine.h"

namespace varsmm {

// Exit codes: 0 success, 1 a UEFI error status, 2 bad input.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStatus = 1;
inline constexpr int kExitUsage = 2;

// A command line split into positional words and --options (with or without a value).
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--native" -> "", "--efi-dir" -> "DIR"
  bool Has(const std::string& name) const { return options.count(name) != 0; }
  std::optional<std::string> Value(const std::string& name) const;
};

// Splits argv after the command word. Options that take a value are named in valued. Returns
// false with *error set for an unknown option or a missing value.
bool ParseArgs(const std::vector<std::string>& words, const std::vector<std::string>& flags,
               const std::vector<std::string>& valued, Args* args, std::string* error);

// Prints "varsmm: <message>" to stderr and returns kExitUsage.
int UsageError(const std::string& message);
// Prints "varsmm: <what>: <status name>" to stderr and returns kExitStatus.
int StatusError(const std::string& what, EFI_STATUS status);

// The folder of the built .efi images: --efi-dir, else "efi" beside the tool's executable.
std::string EfiDir(const Args& args);

// The named driver (FieldMapSmm or VarSmm), as its PE32+ image from EfiDir (default) or, with
// --native, linked into the tool. On failure returns an invalid image with *error set.
host::DriverImage LoadDriver(const std::string& name, const Args& args, std::string* error);

}  // namespace varsmm
