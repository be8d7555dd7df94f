// Booting the whole VarSmm driver over an image file, and writing the file back by the rules of
// the command that booted it.
#include "tools/varsmm/DriverSession.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "common/Frame.h"
#include "host/FlashImageFile.h"
#include "tools/varsmm/ImageFile.h"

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
constexpr uint32_t kModeRebuild = 0x02;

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

uint32_t ParseMode(const std::string& mode) {
  uint32_t flags = 0;
  if (mode.empty()) return 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = mode.find(',', start);
    const std::string item = mode.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!ParseModeItem(item, &flags)) {
      throw UsageFailure(
          (item.empty() ? std::string("empty item") : "unknown mode '" + item + "'") +
          " in --mode (expected manufacturing, rebuild, defaults-first, memory-only or a number)");
    }
    if (comma == std::string::npos) return flags;
    start = comma + 1;
  }
}

std::string PhaseNames() {
  std::string names = "dxe";
  for (const PlatformPoint& p : PlatformPoints())
    names += std::string(", ") + p.name;
  return names;
}

// The number of platform points up to and including the named one (0 for dxe or none).
size_t ParsePhase(const std::string& phase) {
  const std::string word = Lower(phase);
  if (word == "dxe") return 0;
  const auto& points = PlatformPoints();
  for (size_t i = 0; i < points.size(); ++i) {
    if (word == points[i].name) return i + 1;
  }
  throw UsageFailure("unknown phase '" + phase + "' in --phase (expected " + PhaseNames() + ")");
}

}  // namespace

void AddDriverOptions(CLI::App* sub, BootOptions* options) {
  sub->add_flag("--native", options->native,
                "boot the driver linked into the tool (default: the PE32+ image)");
  sub->add_option("--efi-dir", options->efiDir,
                  "the folder of VarSmm.efi and FieldMapSmm.efi (default: efi beside the tool)");
}

void AddBootOptions(CLI::App* sub, BootOptions* options, Access access) {
  AddDriverOptions(sub, options);
  sub->add_option("--mode", options->mode,
                  "NvStoreHob mode flags: manufacturing, rebuild, defaults-first, memory-only "
                  "(comma-separated) or a number");
  sub->add_option(
      "--phase", options->phase,
      "the point the platform reaches before the command: " + PhaseNames() + " (default dxe)");
  if (access == Access::Read) {
    sub->add_flag("--write", options->write,
                  "save what start-up changed (a first boot, a recovery, a rebuild) to IMAGE");
  }
}

const std::vector<PlatformPoint>& PlatformPoints() {
  static const std::vector<PlatformPoint> points = {
      {"ready-to-lock",
       [](host::VarSmmPlatform& p) {
         p.SignalReadyToLock();
         return EFI_SUCCESS;
       }},
      {"ready-to-boot",
       [](host::VarSmmPlatform& p) {
         p.SignalReadyToBoot();
         return EFI_SUCCESS;
       }},
      {"end-of-boot-services",
       [](host::VarSmmPlatform& p) {
         p.SignalEndOfBootServices();
         return EFI_SUCCESS;
       }},
      // Boot services end (if they have not) and the runtime request is sent.
      {"runtime", [](host::VarSmmPlatform& p) { return p.EnterPhase(host::Phase::Runtime); }},
  };
  return points;
}

std::string EfiDir(const BootOptions& options) {
  if (!options.efiDir.empty()) return options.efiDir;
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "efi";
  std::string path(self, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/efi";
}

host::DriverImage LoadDriver(const std::string& name, const BootOptions& options) {
  std::string error;
  host::DriverImage image;
  if (name == "VarSmm") {
    image = host::LoadVarSmm(options.native, EfiDir(options) + "/VarSmm.efi", &error);
  } else if (options.native && name == "FieldMapSmm") {
    image = host::DriverImage::Native(FieldMapImageEntry, ResetFieldMapState);
  } else {
    image = host::DriverImage::LoadPe(EfiDir(options) + "/" + name + ".efi", &error);
  }
  if (!image.Valid()) throw UsageFailure(error.empty() ? "cannot load " + name : error);
  return image;
}

DriverSession::DriverSession(std::string path, const BootOptions& options, Access access)
    : path_(std::move(path)), options_(options), access_(access) {
  modeFlags_ = ParseMode(options.mode);
  pointCount_ = ParsePhase(options.phase);
}

DriverSession::~DriverSession() {
  TearDown();
}

void DriverSession::TearDown() {
  // What the driver did to the platform that a real one would not survive is worth a warning,
  // whatever the command's outcome.
  if (machine_) {
    for (const std::string& fault : machine_->Faults())
      std::cerr << "varsmm: warning: platform fault: " << fault << "\n";
    for (const std::string& service : machine_->MissingServices())
      std::cerr << "varsmm: warning: the driver called a missing platform service: " << service
                << "\n";
  }
  if (flash_) cells_ = flash_->Cells();
  client_.reset();
  fieldMap_ = nullptr;
  platform_.reset();
  flash_.reset();
  machine_.reset();
  fieldMapDriver_ = host::DriverImage();
  driver_ = host::DriverImage();
}

void DriverSession::Open() {
  std::string error;
  if (!PathExists(path_) && access_ == Access::Write) {
    original_ = host::NewFlashImage({kDefaultAreaSize, true});
    created_ = true;
  } else if (!ReadInput(path_, &original_, &error)) {
    throw UsageFailure(error);
  }
  host::FlashImageLayout layout;
  if (!host::DetectFlashImageLayout(original_, &layout, &error))
    throw UsageFailure(path_ + ": " + error);
  areaSize_ = layout.areaSize;
  withSpare_ = layout.withSpare;
  cells_ = original_;
  Boot();
  afterStartup_ = flash_->Cells();
  for (size_t i = 0; i < pointCount_; ++i) {
    const EFI_STATUS status = PlatformPoints()[i].reach(*platform_);
    if (EFI_ERROR(status))
      throw StatusFailure(std::string("reaching ") + PlatformPoints()[i].name, status);
  }
}

void DriverSession::Boot() {
  driver_ = LoadDriver("VarSmm", options_);
  machine_ = std::make_unique<host::Machine>();
  flash_ = std::make_unique<host::FlashChip>(areaSize_, withSpare_);
  flash_->Cells() = cells_;
  host::PlatformConfig config;
  config.modeFlags = modeFlags_;
  // The platform's Secure Boot firmware takes part in every boot.
  config.secureBoot.enabled = true;
  platform_ = std::make_unique<host::VarSmmPlatform>(*machine_, *flash_, config);
  const EFI_STATUS started = platform_->Start(driver_);
  if (EFI_ERROR(started)) throw StatusFailure("VarSmm start-up", started);
  client_ = std::make_unique<host::VariableSmiClient>(*machine_);
}

void DriverSession::Reboot() {
  TearDown();
  Boot();
}

const FIELD_MAP_PROTOCOL& DriverSession::FieldMap() {
  if (fieldMap_ != nullptr) return *fieldMap_;
  // A stand-in for the platform protocol FieldMapSmm waits for; nothing of it is called.
  static uint64_t prerequisite = 0;
  fieldMapDriver_ = LoadDriver("FieldMapSmm", options_);
  if (machine_->FindSmmProtocol(kFieldMapPrerequisiteGuid) == nullptr)
    (void)machine_->InstallSmmProtocol(kFieldMapPrerequisiteGuid, &prerequisite);
  // Linked into the tool, both drivers share one frame state, which FieldMapSmm's start would
  // take from VarSmm: VarSmm gets its own back once FieldMapSmm has published its tables (which
  // need nothing of the frame).
  const FrameState varSmmFrame = gFrame;
  const EFI_STATUS started = machine_->Start(fieldMapDriver_);
  if (options_.native) gFrame = varSmmFrame;
  if (EFI_ERROR(started)) throw StatusFailure("FieldMapSmm start-up", started);
  fieldMap_ =
      static_cast<const FIELD_MAP_PROTOCOL*>(machine_->FindSmmProtocol(kFieldMapProtocolGuid));
  if (fieldMap_ == nullptr) throw StatusFailure("FieldMapSmm's field map", EFI_NOT_FOUND);
  return *fieldMap_;
}

bool DriverSession::IsErasedImage() const {
  return original_ == host::NewFlashImage({areaSize_, withSpare_});
}

std::string DriverSession::StartupChange() const {
  if (IsErasedImage())
    return "the first boot of an erased image formatted an area and filled it from the defaults";
  if ((modeFlags_ & kModeRebuild) != 0) return "start-up rebuilt the store from its defaults";
  return "start-up rewrote the store (a damaged area header recovered, an interrupted reclaim "
         "finished or PEI variables imported)";
}

void DriverSession::Finish() {
  std::vector<uint8_t> now = flash_ ? flash_->Cells() : cells_;
  const bool startupChanged = afterStartup_ != original_;
  std::string error;
  if (access_ == Access::Read && !options_.write) {
    if (startupChanged) {
      std::cerr << "varsmm: note: " << StartupChange() << "; " << path_
                << " is left as it was (--write saves it)\n";
    }
    return;
  }
  if (now == original_) return;
  if (!WriteFileSafely(path_, now, &error)) throw UsageFailure(error);
  // A first boot is what a new image is for; any other change start-up made is worth a word.
  if (created_) {
    std::cerr << "varsmm: " << path_ << " did not exist: made a new image of two "
              << kDefaultAreaSize / 1024 << " KiB areas\n";
  } else if (startupChanged && (access_ == Access::Read || !IsErasedImage())) {
    std::cerr << "varsmm: note: " << StartupChange() << "; saved to " << path_ << "\n";
  }
  original_ = now;
}

}  // namespace varsmm
