// varsmm fieldmap <code|name>: boots FieldMapSmm on the emulator and prints one field table.
#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "fieldmap/FieldMap.h"
#include "host/StatusText.h"
#include "tools/varsmm/Commands.h"

namespace varsmm {
namespace {

// Accepts a code (0 to 4, decimal or 0x hex) or a variable name (any letter case).
bool ParseTableCode(const std::string& text, UINT8* code) {
  // Names are tried before numbers, and the position of a name in the array is its table code.
  for (UINTN i = 0; i < FIELD_MAP_TABLE_COUNT; ++i) {
    if (strcasecmp(text.c_str(), kFieldMapVariableNames[i]) == 0) {
      *code = static_cast<UINT8>(i);
      return true;
    }
  }
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // strtoul takes "0x3" as 3 and stops at the first character it cannot use, so "3x" fails the end
  // test. An empty text would otherwise pass as 0, and a minus sign would be accepted and wrapped.
  if (text.empty() || *end != '\0' || text[0] == '-' || value >= FIELD_MAP_TABLE_COUNT)
    return false;
  *code = static_cast<UINT8>(value);
  return true;
}

// Built from the same array that ParseTableCode searches, so the error message lists the names it
// accepts.
std::string ValidTables() {
  std::string list;
  for (UINTN i = 0; i < FIELD_MAP_TABLE_COUNT; ++i) {
    if (i != 0) list += ", ";
    list += std::to_string(i) + " " + kFieldMapVariableNames[i];
  }
  return list;
}

// A stand-in for the platform protocol FieldMapSmm waits for; nothing of it is called.
struct Prerequisite {
  UINT64 unused;
} gPrerequisite;

}  // namespace

int FieldMapCommand(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!ParseArgs(words, {"--native"}, {"--efi-dir"}, &args, &error)) return UsageError(error);
  if (args.positional.size() != 1)
    return UsageError("usage: varsmm fieldmap <code|name> [--native]");
  UINT8 code = 0;
  if (!ParseTableCode(args.positional[0], &code)) {
    return UsageError("unknown field table '" + args.positional[0] + "'; valid: " + ValidTables());
  }

  // Declared before the Machine so that it is destroyed after it: the Machine keeps pointers into
  // the driver's mapping.
  host::DriverImage driver = LoadDriver("FieldMapSmm", args, &error);
  if (!driver.Valid()) return UsageError(error);
  host::Machine machine;
  // Has to be in place before Start, since the driver waits for this protocol.
  machine.InstallSmmProtocol(kFieldMapPrerequisiteGuid, &gPrerequisite);
  const EFI_STATUS started = machine.Start(driver);
  if (EFI_ERROR(started)) {
    std::cerr << "varsmm: FieldMapSmm did not start: " << host::StatusName(started) << "\n";
    return kExitStatus;
  }
  auto* protocol = static_cast<FIELD_MAP_PROTOCOL*>(machine.FindSmmProtocol(kFieldMapProtocolGuid));
  if (protocol == nullptr) {
    std::cerr << "varsmm: FieldMapSmm installed no field map protocol: EFI_NOT_FOUND\n";
    return kExitStatus;
  }
  UINT16 count = 0;
  const FIELD_MAP_ENTRY* table = nullptr;
  const EFI_STATUS status = protocol->GetFieldMap(code, &count, &table);
  // A success status without a table is treated as a failure too, and is reported as
  // EFI_NOT_FOUND.
  if (EFI_ERROR(status) || table == nullptr) {
    std::cerr << "varsmm: GetFieldMap: "
              << host::StatusName(EFI_ERROR(status) ? status : EFI_NOT_FOUND) << "\n";
    return kExitStatus;
  }

  // Starts at 4, the width of the heading "Name". strnlen is used because a name that fills its
  // field has no terminator.
  size_t nameWidth = 4;
  for (UINT16 i = 0; i < count; ++i)
    nameWidth = std::max(nameWidth, strnlen(table[i].Name, sizeof table[i].Name));
  std::printf("%5s  %-*s  %6s  %4s\n", "Index", static_cast<int>(nameWidth), "Name", "Offset",
              "Size");
  for (UINT16 i = 0; i < count; ++i) {
    const FIELD_MAP_ENTRY& e = table[i];
    // The two int arguments are the column width and the most characters to read, which keeps
    // printf inside an unterminated name.
    std::printf("%5u  %-*.*s  %6llu  %4llu\n", i, static_cast<int>(nameWidth),
                static_cast<int>(sizeof e.Name), e.Name, static_cast<unsigned long long>(e.Offset),
                static_cast<unsigned long long>(e.Size));
  }
  return kExitOk;
}

}  // namespace varsmm
