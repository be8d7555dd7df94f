// A boot of the whole VarSmm driver over a flash image file, for the session commands: the
// emulated platform around the file's bytes, the driver started on it and brought to the point
// asked for, the variable SMI client through which the commands talk to it as the OS side would,
// and the rules by which the file is (or is not) written back.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fieldmap/FieldMap.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/VarSmmPlatform.h"
#include "host/VariableSmiClient.h"
#include "tools/varsmm/Tool.h"

namespace varsmm {

// The area size of the image made by create and by a writing command on a missing image.
inline constexpr size_t kDefaultAreaSize = 0x40000;

// How the driver is loaded and booted, as the command line gives it.
struct BootOptions {
  bool native = false;        // the driver linked into the tool instead of VarSmm.efi
  std::string efiDir;         // the folder of the .efi images; empty: efi beside the tool
  std::string mode;           // the NvStoreHob's mode flags, as names or numbers
  std::string phase = "dxe";  // the platform point reached before the command
  bool write = false;         // a reading command saves what start-up changed
};

// Adds --native, --efi-dir, --mode, --phase (and --write for a reading command) to sub.
void AddBootOptions(CLI::App* sub, BootOptions* options, Access access);
// Adds --native and --efi-dir alone (for the commands that boot FieldMapSmm only).
void AddDriverOptions(CLI::App* sub, BootOptions* options);

// The platform points a boot passes after start-up, in order; --phase names one of them (or dxe)
// and a run script signals them one by one.
struct PlatformPoint {
  const char* name;
  // Signals the point on the platform; returns the status of the request it sends, if any.
  EFI_STATUS (*reach)(host::VarSmmPlatform& platform);
};
const std::vector<PlatformPoint>& PlatformPoints();

// The folder of the built .efi images: options.efiDir, else "efi" beside the tool's executable.
std::string EfiDir(const BootOptions& options);
// The named driver (FieldMapSmm or VarSmm), as its PE32+ image from EfiDir or, with native,
// linked into the tool. Throws a usage Failure when the image cannot be loaded.
host::DriverImage LoadDriver(const std::string& name, const BootOptions& options);

class DriverSession {
 public:
  // Checks the options (throws a usage Failure for an unknown mode or phase); nothing is read.
  DriverSession(std::string path, const BootOptions& options, Access access);
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Reads the image (a writing command makes the default image when none is there, and says so;
  // for a reading command a missing image is an error), boots the driver and brings the platform
  // to the phase asked for. Throws Failure: usage for a bad file or driver image, status for a
  // failed start-up or phase.
  void Open();
  // A new boot over the flash as it is now: volatile variables are gone, the power is back on.
  void Reboot();

  host::VariableSmiClient& Client() { return *client_; }
  host::Machine& GetMachine() { return *machine_; }
  host::VarSmmPlatform& Platform() { return *platform_; }
  host::FlashChip& Flash() { return *flash_; }
  const std::string& Path() const { return path_; }
  // Whether the session runs a run script (a volatile variable then outlives one line).
  bool InScript() const { return inScript_; }
  void SetInScript() { inScript_ = true; }
  // Makes Finish save what succeeded even though the command ends with a failure (an import
  // that saves the variables it could write and reports the others).
  void KeepChangesOnFailure() { keepOnFailure_ = true; }
  bool KeepsChangesOnFailure() const { return keepOnFailure_; }

  // The field map protocol of FieldMapSmm, started in this boot on first use (the PE32+ image
  // beside VarSmm.efi, or linked in with --native). Throws Failure when it does not start.
  const FIELD_MAP_PROTOCOL& FieldMap();

  // Ends the command that succeeded: a writing command saves the flash when it changed; a reading
  // command saves what start-up changed only with --write and otherwise says on stderr that the
  // file was left as it was. Throws a usage Failure when the file cannot be written.
  void Finish();

 private:
  void Boot();
  void TearDown();
  // Whether the image read is an erased one, as create makes it.
  bool IsErasedImage() const;
  // Says why start-up changed the flash of an image that held a store.
  std::string StartupChange() const;

  std::string path_;
  BootOptions options_;
  Access access_;
  uint32_t modeFlags_ = 0;
  size_t pointCount_ = 0;  // the platform points --phase passes
  bool inScript_ = false;
  bool keepOnFailure_ = false;
  bool created_ = false;  // no file was there: the image is new
  std::vector<uint8_t> original_;
  std::vector<uint8_t> afterStartup_;
  std::vector<uint8_t> cells_;  // the flash between boots
  size_t areaSize_ = 0;
  bool withSpare_ = false;
  // Destroyed in reverse order: the platform before the flash and the Machine, the drivers'
  // mappings last, since the Machine keeps pointers into them until it is gone.
  host::DriverImage driver_;
  host::DriverImage fieldMapDriver_;
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  std::unique_ptr<host::VariableSmiClient> client_;
  const FIELD_MAP_PROTOCOL* fieldMap_ = nullptr;
};

}  // namespace varsmm
