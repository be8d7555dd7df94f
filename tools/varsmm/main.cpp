// varsmm: boots the VarSmm drivers on the platform emulator and reads, writes and inspects what
// they serve, as the firmware would.
#include <iostream>
#include <string>
#include <vector>

#include "tools/varsmm/Commands.h"

namespace {

// Dispatches the command line through one table that pairs each command word with its handler and
// its help text. main looks the first argument up, hands the remaining words to the handler and
// returns the handler's result as the process exit code. The help screen is printed from the same
// table, so a new entry there makes a command both callable and listed.
struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& words);
  const char* usage;
};

constexpr Command kCommands[] = {
    {"fieldmap", varsmm::FieldMapCommand,
     "fieldmap <code|name> [--native] [--efi-dir DIR]  print a setup field table"},
    {"create", varsmm::CreateCommand,
     "create IMAGE [--size BYTES] [--no-spare]        make an erased flash image"},
    {"list", varsmm::ListCommand,
     "list IMAGE                                       list the variables"},
    {"get", varsmm::GetCommand,
     "get IMAGE NAME GUID [--raw]                      read one variable (hex dump or raw)"},
    {"set", varsmm::SetCommand,
     "set IMAGE NAME GUID --attrs NV,BS[,RT,HR,AT,TA,AP] (--data HEX | --file F) [--append]\n"
     "                                                   write one variable"},
    {"delete", varsmm::DeleteCommand,
     "delete IMAGE NAME GUID                           delete one variable"},
    {"query", varsmm::QueryCommand,
     "query IMAGE --attrs NV,BS[,...]                  storage figures of a store"},
    {"policy", varsmm::PolicyCommand,
     "policy IMAGE                                     list the variable policies"},
    {"dump", varsmm::DumpCommand,
     "dump IMAGE                                       areas, records and GuidStore, raw"},
};

// Prints to standard error and returns the usage exit code, so that main can report a missing or
// unknown command in one return statement.
int Usage() {
  std::cerr << "usage: varsmm <command> [arguments]\ncommands:\n";
  for (const Command& c : kCommands)
    std::cerr << "  " << c.usage << "\n";
  std::cerr
      << "list, get, set, delete, query and policy boot the VarSmm driver over IMAGE (made with "
         "two\n"
         "256 KiB areas when it does not exist) and take:\n"
         "  --native           the driver linked into the tool (default: the PE32+ image)\n"
         "  --efi-dir DIR      the folder of VarSmm.efi (default: efi beside the tool)\n"
         "  --mode LIST        NvStoreHob mode flags: manufacturing, rebuild, defaults-first,\n"
         "                     memory-only (comma-separated) or a number\n"
         "  --phase PHASE      dxe (default), ready-to-lock, ready-to-boot or runtime\n";
  return varsmm::kExitUsage;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string name = argv[1];
  // Help that was asked for is no error: the code from Usage is dropped and success returned. This
  // test runs before the table search, so a table entry with one of these names would never be
  // reached.
  if (name == "--help" || name == "-h" || name == "help") {
    Usage();
    return varsmm::kExitOk;
  }
  for (const Command& c : kCommands) {
    // The match is exact and case-sensitive. With no further arguments argv + 2 equals argv +
    // argc, and the handler gets an empty list.
    if (name == c.name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::cerr << "varsmm: unknown command '" << name << "'\n";
  return Usage();
}
