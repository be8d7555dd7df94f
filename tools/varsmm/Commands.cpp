// The table of the tool's commands: the one place that lists them, in the order help shows them.
#include "tools/varsmm/Commands.h"

namespace varsmm {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"create", "make an erased flash image", Access::Write, nullptr, DefineCreate},
      {"list", "list the variables", Access::Read, DefineList, nullptr},
      {"get", "read one variable (decoded, hex dump, raw or efivarfs form)", Access::Read,
       DefineGet, nullptr},
      {"set", "write one variable, or one field of a setup variable", Access::Write, DefineSet,
       nullptr},
      {"delete", "delete one variable", Access::Write, DefineDelete, nullptr},
      {"query", "storage figures of a store (QueryVariableInfo)", Access::Read, DefineQuery,
       nullptr},
      {"policy", "list the variable policies", Access::Read, DefinePolicy, nullptr},
      {"password", "verify or set a setup password as the setup browser does", Access::Write,
       DefinePassword, nullptr},
      {"secureboot", "the Secure Boot mode and the signature lists of PK, KEK, db, dbx, dbt, dbr",
       Access::Read, DefineSecureBoot, nullptr},
      {"run", "many operations and platform events in one boot, from a script", Access::Write,
       nullptr, DefineRun},
      {"export", "write the non-volatile variables as a JSON variable store", Access::Read,
       DefineExport, nullptr},
      {"import", "set the variables of a JSON variable store through SetVariable", Access::Write,
       DefineImport, nullptr},
      {"dump", "areas, records and GuidStore as the file holds them, without a boot", Access::Read,
       nullptr, DefineDump},
      {"map", "a picture of the store: areas, records, free space, what a reclaim recovers",
       Access::Read, nullptr, DefineMap},
      {"fieldmap", "print a setup variable's field table (with --values: each field's value)",
       Access::Read, nullptr, DefineFieldMap},
  };
  return commands;
}

const std::vector<Command>& ScriptCommands() {
  static const std::vector<Command> commands = [] {
    std::vector<Command> chosen;
    for (const Command& c : Commands()) {
      const std::string name = c.name;
      if (name == "set" || name == "get" || name == "delete" || name == "list" || name == "query")
        chosen.push_back(c);
    }
    return chosen;
  }();
  return commands;
}

}  // namespace varsmm
