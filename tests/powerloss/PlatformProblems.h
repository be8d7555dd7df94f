// What the emulated platform saw go wrong during a power-loss case: the flash part's violations,
// the Machine's faults and its missing services, each listed once.
#pragma once

#include <string>
#include <vector>

#include "host/FlashChip.h"
#include "host/Machine.h"

namespace powerloss {

// Returns and clears the part's violations and the Machine's faults and missing services. The
// part reports its violations into the Machine as well; they are listed once, as the part's.
inline std::vector<std::string> TakePlatformProblems(host::FlashChip& flash,
                                                     host::Machine& machine) {
  std::vector<std::string> problems;
  for (const std::string& violation : flash.TakeViolations())
    problems.push_back("flash: " + violation);
  for (const std::string& fault : machine.TakeFaults()) {
    if (fault.rfind("flash part: ", 0) != 0) problems.push_back("machine: " + fault);
  }
  for (const std::string& missing : machine.TakeMissingServices())
    problems.push_back("missing service: " + missing);
  return problems;
}

}  // namespace powerloss
