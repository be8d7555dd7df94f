// The varsmm tool's frame: exit codes, the failure a command ends with, and the two kinds of
// command (one on its own, one that also runs as a line of a run script) with their table.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/uefi/Base.h"

namespace varsmm {

// Exit codes: 0 success, 1 a UEFI error status (or a refused variable), 2 bad input.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStatus = 1;
inline constexpr int kExitUsage = 2;

// What ends a command early: printed as "varsmm: <message>" (one line) with its exit code.
class Failure : public std::runtime_error {
 public:
  Failure(int exitCode, const std::string& message)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int ExitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// Returns a Failure for bad input (exit code 2).
Failure UsageFailure(const std::string& message);
// Returns a Failure naming the status a request ended with: "<what>: EFI_NOT_FOUND" (exit 1).
Failure StatusFailure(const std::string& what, EFI_STATUS status);

class DriverSession;  // tools/varsmm/DriverSession.h

// What a session command does once its line is parsed: returns the exit code, or throws Failure.
using SessionAction = std::function<int(DriverSession&)>;

// Whether a command may change the variables: a reading command saves what start-up changed only
// with --write; a writing command makes a missing image and saves once it succeeded.
enum class Access { Read, Write };

// One command of the tool, of one of two kinds:
// - a session command (list, get, set, ...) talks to a booted driver. session adds the command's
//   own arguments and options to sub, binding them to state it owns, and returns the action. The
//   same definition serves `varsmm CMD IMAGE ...` (IMAGE and the boot options are added around
//   it) and a line of a run script (run in the script's boot);
// - a standalone command (create, dump, run, ...) runs on its own: standalone adds its arguments
//   and options to sub and returns what runs it (the exit code, or a Failure thrown).
struct Command {
  const char* name;
  const char* description;
  Access access = Access::Read;
  SessionAction (*session)(CLI::App* sub) = nullptr;
  std::function<int()> (*standalone)(CLI::App* sub) = nullptr;
};

// Every command, in the order help lists them (tools/varsmm/Commands.cpp). A new command is a
// source file with its define function and one line in this table.
const std::vector<Command>& Commands();

// Builds the whole command line of the tool: every command, its options and its help. Returns the
// action of the command that the parse chooses through *run (set by the parse).
void DefineTool(CLI::App* app, std::function<int()>* run);

// Runs the tool on argv as main does: help and --version on stdout, errors on stderr as one line.
// Returns the exit code.
int RunTool(int argc, const char* const* argv);

}  // namespace varsmm
