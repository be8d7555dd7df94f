// The policy command: boots the driver over an image, reads the variable policy table through the
// policy SMI handler's paged dump and prints one line per policy.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/GuidText.h"
#include "host/PolicySmiClient.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/Text.h"
#include "tools/varsmm/VariableText.h"

namespace varsmm {
namespace {

// A name as printed: UTF-8, "*" for a policy over the whole namespace, "" in quotes when empty.
std::string PolicyNameText(const std::optional<std::u16string>& name) {
  if (!name) return "*";
  if (name->empty()) return "\"\"";
  return Utf16ToUtf8(*name);
}

std::string LockText(const host::PolicyFields& policy) {
  switch (policy.lockType) {
    case 0:
      return "none";
    case 1:
      return "now";
    case 2:
      return "on create";
    default: {
      char value[8];
      std::snprintf(value, sizeof value, "0x%02X", policy.stateValue);
      return "on variable state " + PolicyNameText(policy.stateName) + " " +
             host::GuidToText(policy.stateNamespace) + " = " + value;
    }
  }
}

}  // namespace

SessionAction DefinePolicy(CLI::App*) {
  return [](DriverSession& session) {
    host::PolicySmiClient client(session.GetMachine());
    std::vector<uint8_t> table;
    std::string problem;
    const EFI_STATUS status = client.Dump(&table, &problem);
    if (EFI_ERROR(status)) {
      if (problem.empty()) throw StatusFailure("policy dump", status);
      throw Failure(kExitStatus, "policy dump: " + problem);
    }
    std::vector<host::PolicyFields> policies;
    std::string error;
    if (!host::DecodePolicyTable(table.data(), table.size(), &policies, &error)) {
      throw Failure(kExitStatus, "policy table: " + error);
    }

    std::vector<std::vector<std::string>> rows;
    for (const host::PolicyFields& p : policies) {
      rows.push_back({host::GuidToText(p.nameSpace), PolicyNameText(p.name),
                      std::to_string(p.minSize), std::to_string(p.maxSize),
                      AttributeText(p.mustHave), AttributeText(p.cantHave), LockText(p)});
    }
    std::fputs(AlignedTable(rows).c_str(), stdout);
    return kExitOk;
  };
}

}  // namespace varsmm
