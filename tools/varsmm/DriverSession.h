// A boot of the whole VarSmm driver over a flash image file, for the image commands: the emulated
// platform around the file's bytes, the driver started on it and brought to the phase asked for,
// and the variable SMI client through which the commands talk to it as the OS side would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/VarSmmPlatform.h"
#include "host/VariableSmiClient.h"
#include "tools/varsmm/Cli.h"

namespace varsmm {

// The options every booting image command takes, for ParseArgs.
inline const std::vector<std::string> kBootFlags = {"--native"};
inline const std::vector<std::string> kBootValues = {"--efi-dir", "--mode", "--phase"};
// Their part of a usage line.
inline constexpr const char* kBootUsage =
    " [--native] [--efi-dir DIR] [--mode LIST] [--phase PHASE]";

// The area size of the image made by create and on first use: two areas of 256 KiB.
inline constexpr size_t kDefaultAreaSize = 0x40000;

// How the platform boots: the NvStoreHob's mode flags and the point reached before the command.
struct BootOptions {
  uint32_t modeFlags = 0;
  host::Phase phase = host::Phase::Dxe;
};

// Parses --mode (comma-separated manufacturing, rebuild, defaults-first, memory-only, or numbers,
// decimal or 0x hex) and --phase (dxe, ready-to-lock, ready-to-boot, runtime). Returns false with
// *error set for an unknown name, an empty item or a number beyond 32 bits.
bool ParseBootOptions(const Args& args, BootOptions* options, std::string* error);

// Makes a new image of two default areas at path when no file is there, and says so on stderr.
// Returns false with *error set when it cannot be written (an existing file is left alone).
bool EnsureImage(const std::string& path, std::string* error);

class DriverSession {
 public:
  DriverSession() = default;
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Makes the image if it is missing, reads it, boots the driver (PE32+ image or --native, with
  // the boot options of args) and brings the platform to the phase asked for. Returns false with
  // *exitCode set: kExitUsage when the options, the image or the driver file are bad,
  // kExitStatus with the status printed when start-up or the phase change failed.
  bool Open(const std::string& path, const Args& args, int* exitCode);

  // The client of the variable SMI handler (valid after a successful Open).
  host::VariableSmiClient& Client() { return *client_; }
  // The booted platform's Machine, for the other SMI clients (valid after a successful Open).
  host::Machine& GetMachine() { return *machine_; }

  // Writes the flash back to the file when it changed. Returns false with *error on failure.
  bool Save(std::string* error);

 private:
  std::string path_;
  std::vector<uint8_t> original_;
  // Destroyed in reverse order: the platform before the flash and the Machine, the driver's
  // mapping last, since the Machine keeps pointers into it until it is gone.
  host::DriverImage driver_;
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  std::unique_ptr<host::VariableSmiClient> client_;
};

}  // namespace varsmm
