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
#include "tools/varsmm/VariableText.h"

namespace varsmm {
namespace {

// The attribute bits the tool has words for (NV .. AP).
constexpr uint32_t kNamedAttributes = 0x7F;

// The attribute words, with any bit beyond them appended in hex ("NV,BS,0x80000000"); "-" for
// none.
std::string PolicyAttributeText(uint32_t attributes) {
  const uint32_t other = attributes & ~kNamedAttributes;
  std::string text = AttributeText(attributes & kNamedAttributes);
  if (other == 0) return text;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", other);
  return text == "-" ? std::string(hex) : text + "," + hex;
}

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

// The columns a UTF-8 text takes: one per character.
size_t Columns(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

int PolicyCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, kBootFlags, kBootValues, &args, &error)) return UsageError(error);
  if (args.positional.size() != 1)
    return UsageError(std::string("usage: varsmm policy IMAGE") + kBootUsage);
  DriverSession session;
  int exitCode = kExitOk;
  if (!session.Open(args.positional[0], args, &exitCode)) return exitCode;

  // The table is only read: what the boot wrote to the flash is not saved.
  host::PolicySmiClient client(session.GetMachine());
  std::vector<uint8_t> table;
  std::string problem;
  const EFI_STATUS status = client.Dump(&table, &problem);
  if (EFI_ERROR(status)) {
    if (problem.empty()) return StatusError("policy dump", status);
    std::cerr << "varsmm: policy dump: " << problem << "\n";
    return kExitStatus;
  }
  std::vector<host::PolicyFields> policies;
  if (!host::DecodePolicyTable(table.data(), table.size(), &policies, &error)) {
    std::cerr << "varsmm: policy table: " << error << "\n";
    return kExitStatus;
  }

  std::vector<std::vector<std::string>> rows;
  for (const host::PolicyFields& p : policies) {
    rows.push_back({host::GuidToText(p.nameSpace), PolicyNameText(p.name),
                    std::to_string(p.minSize), std::to_string(p.maxSize),
                    PolicyAttributeText(p.mustHave), PolicyAttributeText(p.cantHave), LockText(p)});
  }
  // Every column but the last is padded to its widest cell.
  std::vector<size_t> widths(7, 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], Columns(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - Columns(row[i]) + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  return kExitOk;
}

}  // namespace varsmm
