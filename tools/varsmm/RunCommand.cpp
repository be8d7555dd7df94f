// varsmm run IMAGE SCRIPT: many operations in one boot, one per line, in the tool's own command
// words (set, get, delete, list, query) and the platform's events (ready-to-lock,
// end-of-boot-services, ready-to-boot, runtime, reboot, power-cut N), so that volatile
// variables, lock-down and runtime behaviour can be tried.
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/ImageFile.h"

namespace varsmm {
namespace {

// A power cut asked for by power-cut, for the next line.
struct PendingCut {
  bool armed = false;
  uint64_t operation = 0;  // the n-th flash operation of the next line, 1 first
  size_t bytes = 0;        // how much of that operation is done when the power goes
};

std::string ScriptWords() {
  std::string words;
  for (const Command& command : ScriptCommands())
    words += std::string(words.empty() ? "" : ", ") + command.name;
  for (const PlatformPoint& point : PlatformPoints())
    words += std::string(", ") + point.name;
  return words + ", reboot, power-cut";
}

std::string ScriptHelp() {
  std::string words;
  for (const Command& command : ScriptCommands())
    words += std::string(words.empty() ? "" : ", ") + command.name;
  std::string events;
  for (const PlatformPoint& point : PlatformPoints())
    events += std::string(point.name) + ", ";
  return "One operation per line, in the tool's own words without IMAGE (" + words +
         ", as `varsmm CMD --help` shows them), or a platform event: " + events +
         "reboot (a new boot: volatile variables are gone), power-cut N [BYTES] (the power goes "
         "off at the N-th flash operation of the next line, which then boots again). Blank lines "
         "and lines starting with # are skipped.";
}

// Builds the script's command line (a fresh one for every line, so that nothing of one line's
// options is left for the next) and parses line. Returns the line's action, or throws a usage
// Failure.
SessionAction ParseLine(const std::string& line, PendingCut* cut) {
  CLI::App script("a line of a run script", "run");
  script.require_subcommand(1);
  SessionAction chosen;
  for (const Command& command : ScriptCommands()) {
    CLI::App* sub = script.add_subcommand(command.name, command.description);
    SessionAction action = command.session(sub);
    sub->callback([&chosen, action] { chosen = action; });
  }
  for (const PlatformPoint& point : PlatformPoints()) {
    CLI::App* sub = script.add_subcommand(point.name, "signal this platform point");
    sub->callback([&chosen, &point] {
      chosen = [&point](DriverSession& session) {
        const EFI_STATUS status = point.reach(session.Platform());
        if (EFI_ERROR(status)) throw StatusFailure(point.name, status);
        return kExitOk;
      };
    });
  }
  script.add_subcommand("reboot", "a new boot over the flash as it is")->callback([&chosen] {
    chosen = [](DriverSession& session) {
      session.Reboot();
      return kExitOk;
    };
  });
  CLI::App* power = script.add_subcommand(
      "power-cut", "cut the power at the N-th flash operation of the next line");
  auto operation = std::make_shared<uint64_t>(0);
  auto bytes = std::make_shared<size_t>(0);
  power->add_option("N", *operation, "the flash operation, 1 first")
      ->required()
      ->check(CLI::Range(uint64_t{1}, std::numeric_limits<uint64_t>::max()));
  power->add_option("BYTES", *bytes, "bytes of that operation done before the cut (default 0)");
  power->callback([&chosen, cut, operation, bytes] {
    chosen = [cut, operation, bytes](DriverSession&) {
      *cut = {true, *operation, *bytes};
      return kExitOk;
    };
  });
  std::istringstream words(line);
  std::string word;
  words >> word;
  bool known = false;
  for (const CLI::App* sub : script.get_subcommands({}))
    known = known || sub->get_name() == word;
  if (!known) throw UsageFailure("unknown word '" + word + "' (" + ScriptWords() + ")");
  try {
    script.parse(line, false);
  } catch (const CLI::Success&) {
    // --help or --version on a line: the help is the command line's, not a script's.
    throw UsageFailure("a script line takes no --help (varsmm " + word +
                       " --help shows its arguments)");
  } catch (const CLI::ParseError& e) {
    throw UsageFailure(e.what());
  }
  return chosen;
}

}  // namespace

std::function<int()> DefineRun(CLI::App* sub) {
  struct Options {
    std::string image, script;
    bool keepGoing = false, echo = false;
    BootOptions boot;
  };
  auto o = std::make_shared<Options>();
  sub->add_option("IMAGE", o->image,
                  "the flash image file (made with two 256 KiB areas when missing)")
      ->required();
  sub->add_option("SCRIPT", o->script, "the script file; - for standard input")->required();
  sub->add_flag("--keep-going", o->keepGoing,
                "run every line even after one failed, and save what the boot did (the exit "
                "status is still the first failing line's)");
  sub->add_flag("--echo", o->echo, "print each line on stdout, after '> ', before its output");
  AddBootOptions(sub, &o->boot, Access::Write);
  sub->footer(ScriptHelp());
  return [o] {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadInput(o->script, &bytes, &error)) throw UsageFailure(error);
    DriverSession session(o->image, o->boot, Access::Write);
    session.SetInScript();
    session.Open();
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    int firstFailure = kExitOk;
    PendingCut cut;
    size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      const size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      if (o->echo) std::cout << "> " << line.substr(first) << std::endl;
      int exitCode = kExitOk;
      std::string failure;
      const PendingCut thisLine = cut;
      cut = {};
      try {
        const SessionAction action = ParseLine(line, &cut);
        if (thisLine.armed) {
          session.Flash().CutPowerDuring(session.Flash().Operations() + thisLine.operation,
                                         thisLine.bytes);
        }
        exitCode = action(session);
      } catch (const Failure& f) {
        exitCode = f.ExitCode();
        failure = f.what();
      }
      std::cout.flush();
      if (thisLine.armed) {
        if (!session.Flash().PowerOn()) {
          // Whatever the line's request answered, it is the cut that counts.
          std::cerr << "varsmm: line " << number << ": the power went off at flash operation "
                    << thisLine.operation << " of this line; the platform boots again\n";
          session.Reboot();
          continue;
        }
        session.Flash().ClearFaults();
        if (failure.empty()) {
          exitCode = kExitUsage;
          failure = "power-cut " + std::to_string(thisLine.operation) +
                    ": the line made fewer flash operations; the power stayed on";
        }
      }
      if (exitCode == kExitOk) continue;
      std::cerr << "varsmm: line " << number << ": " << failure << "\n";
      if (firstFailure == kExitOk) firstFailure = exitCode;
      if (!o->keepGoing) return firstFailure;
    }
    if (cut.armed) throw UsageFailure("power-cut on the last line: no line follows it");
    if (firstFailure != kExitOk) session.KeepChangesOnFailure();
    session.Finish();
    return firstFailure;
  };
}

}  // namespace varsmm
