// The define functions of the tool's commands (see Command in tools/varsmm/Tool.h), one source
// file each or a few related ones together.
#pragma once

#include "tools/varsmm/Tool.h"

namespace varsmm {

// Session commands: they talk to a booted driver, on their own or as lines of a run script.
SessionAction DefineList(CLI::App* sub);    // VariableCommands.cpp
SessionAction DefineGet(CLI::App* sub);     // VariableCommands.cpp
SessionAction DefineSet(CLI::App* sub);     // VariableCommands.cpp
SessionAction DefineDelete(CLI::App* sub);  // VariableCommands.cpp
SessionAction DefineQuery(CLI::App* sub);   // VariableCommands.cpp
SessionAction DefinePolicy(CLI::App* sub);  // PolicyCommand.cpp
SessionAction DefineExport(CLI::App* sub);  // JsonCommands.cpp
SessionAction DefineImport(CLI::App* sub);  // JsonCommands.cpp
// The setup browser's password requests (PasswordCommand.cpp).
SessionAction DefinePassword(CLI::App* sub);
// The Secure Boot mode and signature lists of a boot (SecureBootCommand.cpp).
SessionAction DefineSecureBoot(CLI::App* sub);

// Standalone commands.
std::function<int()> DefineCreate(CLI::App* sub);    // CreateCommand.cpp
std::function<int()> DefineRun(CLI::App* sub);       // RunCommand.cpp
std::function<int()> DefineDump(CLI::App* sub);      // DumpCommand.cpp
std::function<int()> DefineMap(CLI::App* sub);       // MapCommand.cpp
std::function<int()> DefineFieldMap(CLI::App* sub);  // FieldMapCommand.cpp

// The session commands a run script's lines may use, by name (set, get, delete, list, query).
const std::vector<Command>& ScriptCommands();

}  // namespace varsmm
