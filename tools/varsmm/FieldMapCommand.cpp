// varsmm fieldmap <code|name>: boots FieldMapSmm on the emulator and prints one field table; with
// --values IMAGE it boots VarSmm over the image too and adds each field's value and default.
#include <cstdio>
#include <iostream>
#include <memory>

#include "host/FirmwareVolume.h"
#include "host/StatusText.h"
#include "tools/varsmm/Commands.h"
#include "tools/varsmm/DriverSession.h"
#include "tools/varsmm/FieldTable.h"
#include "tools/varsmm/Text.h"
#include "tools/varsmm/VariableAccess.h"

namespace varsmm {
namespace {

// A stand-in for the platform protocol FieldMapSmm waits for; nothing of it is called.
struct Prerequisite {
  UINT64 unused;
} gPrerequisite;

FieldTable BootAndRead(const BootOptions& boot, UINT8 code) {
  host::DriverImage driver = LoadDriver("FieldMapSmm", boot);
  host::Machine machine;
  machine.InstallSmmProtocol(kFieldMapPrerequisiteGuid, &gPrerequisite);
  const EFI_STATUS started = machine.Start(driver);
  if (EFI_ERROR(started)) throw StatusFailure("FieldMapSmm start-up", started);
  auto* protocol = static_cast<FIELD_MAP_PROTOCOL*>(machine.FindSmmProtocol(kFieldMapProtocolGuid));
  if (protocol == nullptr) throw StatusFailure("FieldMapSmm's field map", EFI_NOT_FOUND);
  return ReadFieldTable(*protocol, code);
}

}  // namespace

std::function<int()> DefineFieldMap(CLI::App* sub) {
  struct Options {
    std::string table;
    std::string image;
    BootOptions boot;
  };
  auto o = std::make_shared<Options>();
  sub->add_option("TABLE", o->table,
                  "the table: its code or its variable's name (" + FieldTableNames() + ")")
      ->required();
  sub->add_option("--values", o->image,
                  "boot VarSmm over this image (only read) and add each field's current value "
                  "and its standard default");
  AddBootOptions(sub, &o->boot, Access::Read);
  return [o] {
    const int code = FieldTableCode(o->table);
    if (code < 0)
      throw UsageFailure("unknown field table '" + o->table + "'; valid: " + FieldTableNames());
    std::vector<std::vector<std::string>> rows;
    if (o->image.empty()) {
      const FieldTable table = BootAndRead(o->boot, static_cast<UINT8>(code));
      rows.push_back({"Index", "Name", "Offset", "Size"});
      for (size_t i = 0; i < table.fields.size(); ++i) {
        const SetupField& f = table.fields[i];
        rows.push_back(
            {std::to_string(i), f.name, std::to_string(f.offset), std::to_string(f.size)});
      }
    } else {
      DriverSession session(o->image, o->boot, Access::Read);
      session.Open();
      const host::SetupVariableInfo& setup = host::PlatformSetupVariables().at(code);
      VariableId id{setup.name, setup.guid};
      const FieldTable table = FieldTableOf(session, id);
      host::SmiVariable variable;
      const EFI_STATUS status = ReadVariable(session.Client(), id, &variable);
      if (EFI_ERROR(status)) throw StatusFailure("GetVariable " + id.Text(), status);
      const std::vector<uint8_t> defaults = host::SetupDefaultData(setup, false);
      rows.push_back({"Index", "Name", "Offset", "Size", "Value", "Default"});
      for (size_t i = 0; i < table.fields.size(); ++i) {
        const SetupField& f = table.fields[i];
        const std::string value = FieldValueText(f, variable.data);
        const std::string standard = FieldValueText(f, defaults);
        rows.push_back({std::to_string(i), f.name, std::to_string(f.offset), std::to_string(f.size),
                        value, standard + (value == standard ? "" : " *")});
      }
      session.Finish();
    }
    std::fputs(AlignedTable(rows).c_str(), stdout);
    return kExitOk;
  };
}

}  // namespace varsmm
