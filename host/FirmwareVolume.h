// Firmware volumes as the DXE phase offers them: handles carrying the firmware volume 2 protocol
// whose ReadSection serves the sections of the files added here, in boot-services pool the caller
// frees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "host/Machine.h"

namespace host {

class FirmwareVolumes {
 public:
  explicit FirmwareVolumes(Machine& machine);
  ~FirmwareVolumes();
  FirmwareVolumes(const FirmwareVolumes&) = delete;
  FirmwareVolumes& operator=(const FirmwareVolumes&) = delete;

  // Adds a volume (a new handle with the protocol in the boot-services database); returns its
  // index.
  size_t AddVolume();
  // Adds to volume `volume` a file with one section of the given type holding bytes.
  void AddSection(size_t volume, const EFI_GUID& file, uint8_t sectionType,
                  const std::vector<uint8_t>& bytes);
  // ReadSection calls the driver made.
  size_t ReadSectionCalls() const;

  struct State;

 private:
  State* state_;
};

// The platform's firmware defaults file content: a store of records holding "StdDefaults" and
// "MfgDefaults" (DefaultsGuid), each a store of records with the setup variables below.
std::vector<uint8_t> BuildPlatformDefaultsFile();
// One more variable both defaults stores carry, with the same data in each.
struct DefaultsVariable {
  std::u16string name;
  EFI_GUID guid;
  std::vector<uint8_t> data;
};
// The same file with extra variables after the setup variables in both defaults stores.
std::vector<uint8_t> BuildPlatformDefaultsFile(const std::vector<DefaultsVariable>& extra);
// Adds to volume `volume` the platform's firmware defaults file (GUID
// 9221315B-30BB-46B5-813E-1B1BF4712BD3) with BuildPlatformDefaultsFile() as its raw section.
void AddPlatformDefaults(FirmwareVolumes& volumes, size_t volume);

// The setup variables the platform's defaults carry.
struct SetupVariableInfo {
  const char16_t* name;
  EFI_GUID guid;
  uint32_t size;
};
const std::vector<SetupVariableInfo>& PlatformSetupVariables();
// The standard (manufacturing: mfg = true) default data of one of them.
std::vector<uint8_t> SetupDefaultData(const SetupVariableInfo& variable, bool mfg);

}  // namespace host
