// Booting the whole VarSmm driver over an image file.
#include "tools/varsmm/DriverSession.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "host/FlashImageFile.h"

namespace varsmm {
namespace {

struct NamedValue {
  const char* name;
  uint32_t value;
};

// The ModeFlags bits of the NvStoreHob.
constexpr NamedValue kModeNames[] = {
    {"manufacturing", 0x01},
    {"rebuild", 0x02},
    {"defaults-first", 0x04},
    {"memory-only", 0x08},
};

struct PhaseName {
  const char* name;
  host::Phase phase;
};
constexpr PhaseName kPhaseNames[] = {
    {"dxe", host::Phase::Dxe},
    {"ready-to-lock", host::Phase::ReadyToLock},
    {"ready-to-boot", host::Phase::ReadyToBoot},
    {"runtime", host::Phase::Runtime},
};

std::string Lower(std::string text) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF, which bytes above 0x7F can be where char is signed.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One item of --mode: a flag name or a number that fits 32 bits.
bool ParseModeItem(const std::string& item, uint32_t* flags) {
  const std::string word = Lower(item);
  for (const NamedValue& m : kModeNames) {
    if (word == m.name) {
      *flags |= m.value;
      return true;
    }
  }
  // The leading digit is required because strtoull itself would skip spaces and accept a sign,
  // turning "-1" into a huge value instead of an error.
  if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  // Base 0 accepts decimal, hex and octal: "10" and "0x0A" both give 10, while "010" gives 8.
  const unsigned long long value = std::strtoull(word.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || value > 0xFFFFFFFFull) return false;
  *flags |= static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// Options are reset first, so an absent --mode or --phase leaves the default of BootOptions. After
// a failure they may be partly filled and should not be used.
bool ParseBootOptions(const Args& args, BootOptions* options, std::string* error) {
  *options = {};
  if (auto mode = args.Value("--mode")) {
    size_t start = 0;
    // Items are ORed together: "rebuild,0x08" gives 0x02 | 0x08 = 0x0A, the same as
    // "rebuild,memory-only". The loop ends only after an item with no comma behind it, so an empty
    // --mode or a trailing comma yields an empty item and is rejected.
    for (;;) {
      const size_t comma = mode->find(',', start);
      const std::string item =
          mode->substr(start, comma == std::string::npos ? comma : comma - start);
      if (!ParseModeItem(item, &options->modeFlags)) {
        *error = (item.empty() ? std::string("empty item") : "unknown mode '" + item + "'") +
                 " in --mode (expected manufacturing, rebuild, defaults-first, memory-only or a "
                 "number)";
        return false;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (auto phase = args.Value("--phase")) {
    const std::string word = Lower(*phase);
    bool known = false;
    for (const PhaseName& p : kPhaseNames) {
      if (word == p.name) {
        options->phase = p.phase;
        known = true;
      }
    }
    if (!known) {
      *error = "unknown phase '" + *phase +
               "' in --phase (expected dxe, ready-to-lock, ready-to-boot, runtime)";
      return false;
    }
  }
  return true;
}

// True means only that no new image was needed or that one was written; whether an existing path
// can be read is left to the ReadFile call in Open.
bool EnsureImage(const std::string& path, std::string* error) {
  struct stat existing;
  // Only ENOENT leads to creation. With any other stat error, such as a denied folder, the path
  // may well exist, and opening it for output would truncate it.
  if (stat(path.c_str(), &existing) == 0 || errno != ENOENT) return true;
  const auto image = host::NewFlashImage({kDefaultAreaSize, true});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  out.close();
  // The stream is tested after close so that a failure while flushing buffered data is caught as
  // well.
  if (!out) {
    // A partial file left here would be taken for an existing image on the next run.
    std::remove(path.c_str());
    *error = "cannot write " + path;
    return false;
  }
  std::cerr << "varsmm: " << path << " did not exist: created a new image of two "
            << kDefaultAreaSize / 1024 << " KiB areas\n";
  return true;
}

// Also runs after a failed Open, when machine_ may still be null or the driver may have stopped
// halfway; faults recorded up to then are still printed.
DriverSession::~DriverSession() {
  // What the driver did to the platform that a real one would not survive is worth a warning,
  // whatever the command's outcome.
  if (machine_) {
    for (const std::string& fault : machine_->Faults())
      std::cerr << "varsmm: warning: platform fault: " << fault << "\n";
    for (const std::string& service : machine_->MissingServices())
      std::cerr << "varsmm: warning: the driver called a missing platform service: " << service
                << "\n";
  }
  // Users go before what they use: the client was built on the machine, and the platform on both
  // the machine and the flash chip.
  client_.reset();
  platform_.reset();
  flash_.reset();
  machine_.reset();
}

// Bad options, files or driver images give kExitUsage, and a failing driver gives kExitStatus.
// exitCode is left untouched on success. Options are parsed before the path is touched, so a
// mistyped --mode does not create an image.
bool DriverSession::Open(const std::string& path, const Args& args, int* exitCode) {
  std::string error;
  BootOptions options;
  if (!ParseBootOptions(args, &options, &error)) {
    *exitCode = UsageError(error);
    return false;
  }
  path_ = path;
  // EnsureImage must come first, so that a newly created image is read back like any other.
  // original_ then holds the file's bytes, the baseline for Save.
  if (!EnsureImage(path, &error) || !host::ReadFile(path, &original_, &error)) {
    *exitCode = UsageError(error);
    return false;
  }
  host::FlashImageLayout layout;
  if (!host::DetectFlashImageLayout(original_, &layout, &error)) {
    *exitCode = UsageError(path + ": " + error);
    return false;
  }
  driver_ = LoadDriver("VarSmm", args, &error);
  if (!driver_.Valid()) {
    *exitCode = UsageError(error);
    return false;
  }

  machine_ = std::make_unique<host::Machine>();
  // The chip takes its geometry from the detected layout and its contents from the file, both
  // before Start lets the driver see them.
  flash_ = std::make_unique<host::FlashChip>(layout.areaSize, layout.withSpare);
  flash_->Cells() = original_;
  host::PlatformConfig config;
  config.modeFlags = options.modeFlags;
  platform_ = std::make_unique<host::VarSmmPlatform>(*machine_, *flash_, config);
  const EFI_STATUS started = platform_->Start(driver_);
  if (EFI_ERROR(started)) {
    *exitCode = StatusError("VarSmm start-up", started);
    return false;
  }
  // The phase is entered only once start-up has succeeded, and the client is created last, so its
  // requests meet a driver already in the requested phase.
  const EFI_STATUS entered = platform_->EnterPhase(options.phase);
  if (EFI_ERROR(entered)) {
    *exitCode = StatusError("entering the phase", entered);
    return false;
  }
  client_ = std::make_unique<host::VariableSmiClient>(*machine_);
  return true;
}

bool DriverSession::Save(std::string* error) {
  // Without a chip there is nothing to save. The comparison is against the file's bytes as read,
  // so changes made during start-up count too, while a session that changed nothing leaves the
  // file unwritten.
  if (!flash_ || flash_->Cells() == original_) return true;
  if (!flash_->Save(path_)) {
    *error = "cannot write " + path_;
    return false;
  }
  // Moving the baseline makes a second Save without further changes a no-op. A failed write skips
  // this, so a later call tries again.
  original_ = flash_->Cells();
  return true;
}

}  // namespace varsmm
