// The tool's command line, built from the table of commands: every command with its options and
// generated help, the session commands wrapped in a boot over their IMAGE.
#include "tools/varsmm/Tool.h"

#include <iostream>
#include <memory>

#include "host/StatusText.h"
#include "tools/varsmm/DriverSession.h"

#ifndef VARSMM_VERSION
#define VARSMM_VERSION "unknown"
#endif

namespace varsmm {

Failure UsageFailure(const std::string& message) {
  return Failure(kExitUsage, message);
}

Failure StatusFailure(const std::string& what, EFI_STATUS status) {
  return Failure(kExitStatus, what + ": " + host::StatusName(status));
}

namespace {

// `varsmm CMD IMAGE ...`: one boot over IMAGE for one session command.
void DefineSessionCommand(CLI::App* app, const Command& command, std::function<int()>* run) {
  CLI::App* sub = app->add_subcommand(command.name, command.description);
  auto image = std::make_shared<std::string>();
  auto boot = std::make_shared<BootOptions>();
  sub->add_option("IMAGE", *image,
                  command.access == Access::Write
                      ? "the flash image file (made with two 256 KiB areas when missing)"
                      : "the flash image file (only read)")
      ->required();
  const SessionAction action = command.session(sub);
  AddBootOptions(sub, boot.get(), command.access);
  const Access access = command.access;
  sub->callback([=] {
    *run = [=] {
      DriverSession session(*image, *boot, access);
      session.Open();
      const int exitCode = action(session);
      if (exitCode == kExitOk || session.KeepsChangesOnFailure()) session.Finish();
      return exitCode;
    };
  });
}

// The placeholders help shows for option values, by option name (CLI11 would say TEXT).
void NameValues(CLI::App* app) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"--attrs", "LIST"},    {"--data", "HEX"},           {"--file", "FILE"},
      {"--efivarfs", "FILE"}, {"--field", "NAME[=VALUE]"}, {"--mode", "LIST"},
      {"--phase", "PHASE"},   {"--efi-dir", "DIR"},        {"--size", "BYTES"},
      {"--values", "IMAGE"},  {"--svg", "FILE"},           {"--width", "N"},
  };
  for (CLI::Option* option : app->get_options()) {
    if (option->get_positional()) {
      option->type_name("");
      continue;
    }
    for (const auto& [name, value] : kNames) {
      if (option->check_lname(std::string(name).substr(2))) option->type_name(value);
    }
  }
  for (CLI::App* sub : app->get_subcommands({}))
    NameValues(sub);
}

}  // namespace

void DefineTool(CLI::App* app, std::function<int()>* run) {
  app->description(
      "varsmm boots the VarSmm drivers on the platform emulator and reads, writes and inspects\n"
      "the variable stores of flash image files, as the firmware would.");
  app->set_version_flag("--version", std::string("varsmm ") + VARSMM_VERSION);
  app->require_subcommand(1);
  app->footer(
      "`varsmm COMMAND --help` shows a command's arguments and options.\n"
      "Exit status: 0 done, 1 a UEFI error status, 2 bad input.");
  for (const Command& command : Commands()) {
    if (command.session != nullptr) {
      DefineSessionCommand(app, command, run);
    } else {
      CLI::App* sub = app->add_subcommand(command.name, command.description);
      auto action = command.standalone(sub);
      sub->callback([run, action] { *run = action; });
    }
  }
  NameValues(app);
}

int RunTool(int argc, const char* const* argv) {
  CLI::App app("", "varsmm");
  std::function<int()> run;
  DefineTool(&app, &run);
  // CLI11 would only say that a command is needed.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const Command& command : Commands())
      known = known || std::string(argv[1]) == command.name;
    if (!known) {
      std::cerr << "varsmm: unknown command '" << argv[1] << "' (see varsmm --help)\n";
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The command that was being parsed, for the pointer to its help.
    std::string where = "varsmm";
    for (const CLI::App* sub : app.get_subcommands())
      where += std::string(" ") + sub->get_name();
    std::cerr << "varsmm: " << e.what() << " (see " << where << " --help)\n";
    return kExitUsage;
  } catch (const Failure& f) {
    std::cerr << "varsmm: " << f.what() << "\n";
    return f.ExitCode();
  }
  if (!run) return kExitUsage;
  try {
    return run();
  } catch (const Failure& f) {
    std::cerr << "varsmm: " << f.what() << "\n";
    return f.ExitCode();
  }
}

}  // namespace varsmm
