// Firmware volumes for the emulated DXE phase: handles with the firmware volume 2 protocol whose
// ReadSection serves added file sections, and the platform's firmware defaults file.
#include "host/FirmwareVolume.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/uefi/Guids.h"
#include "common/uefi/Pi.h"
#include "varsmm/store/NvarRecord.h"

namespace host {

namespace {

struct Section {
  EFI_GUID file;
  uint8_t type;
  std::vector<uint8_t> bytes;
};

// The protocol comes first so that ReadSection finds its volume from This.
struct Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol{};
  FirmwareVolumes::State* owner = nullptr;
  EFI_HANDLE handle = nullptr;
  std::vector<Section> sections;
};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

}  // namespace

struct FirmwareVolumes::State {
  Machine& machine;
  std::vector<std::unique_ptr<Volume>> volumes;
  size_t readSectionCalls = 0;
};

namespace {

// Copies section SectionInstance of SectionType in file NameGuid: into *Buffer (truncated with
// EFI_WARN_BUFFER_TOO_SMALL when *BufferSize is short) or, with *Buffer null, into new
// boot-services pool. EFI_NOT_FOUND when the volume has no such file or section.
EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                              UINT8 SectionType, UINTN SectionInstance, VOID** Buffer,
                              UINTN* BufferSize, UINT32* AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* volume = reinterpret_cast<const Volume*>(This);
  volume->owner->readSectionCalls++;
  bool fileFound = false;
  const Section* section = nullptr;
  UINTN instance = 0;
  for (const Section& candidate : volume->sections) {
    if (!SameGuid(candidate.file, *NameGuid)) continue;
    fileFound = true;
    if (candidate.type != SectionType) continue;
    if (instance++ == SectionInstance) {
      section = &candidate;
      break;
    }
  }
  if (!fileFound || section == nullptr) return EFI_NOT_FOUND;

  *AuthenticationStatus = 0;
  const size_t size = section->bytes.size();
  if (*Buffer == nullptr) {
    VOID* pool = nullptr;
    EFI_BOOT_SERVICES* bs = volume->owner->machine.BootServices();
    const EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, size, &pool);
    if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
    if (size != 0) std::memcpy(pool, section->bytes.data(), size);
    *Buffer = pool;
    *BufferSize = size;
    return EFI_SUCCESS;
  }
  const size_t copied = *BufferSize < size ? *BufferSize : size;
  if (copied != 0) std::memcpy(*Buffer, section->bytes.data(), copied);
  const bool truncated = copied < size;
  *BufferSize = size;
  return truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

}  // namespace

FirmwareVolumes::FirmwareVolumes(Machine& machine) : state_(new State{machine, {}, 0}) {}

// The Machine has no uninstall: the volumes must outlive every driver call into them, so the
// Machine is destroyed first or the protocol is no longer reached.
FirmwareVolumes::~FirmwareVolumes() {
  delete state_;
}

size_t FirmwareVolumes::AddVolume() {
  auto volume = std::make_unique<Volume>();
  volume->protocol.ReadSection = ReadSection;
  volume->owner = state_;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(state_->machine.InstallProtocol(kFirmwareVolume2ProtocolGuid, &volume->protocol,
                                                &handle))) {
    state_->machine.RecordFault("FirmwareVolumes: installing a volume's protocol failed");
  }
  volume->handle = handle;
  state_->volumes.push_back(std::move(volume));
  return state_->volumes.size() - 1;
}

void FirmwareVolumes::AddSection(size_t volume, const EFI_GUID& file, uint8_t sectionType,
                                 const std::vector<uint8_t>& bytes) {
  if (volume >= state_->volumes.size()) {
    state_->machine.RecordFault("FirmwareVolumes: section added to a volume that does not exist");
    return;
  }
  state_->volumes[volume]->sections.push_back(Section{file, sectionType, bytes});
}

size_t FirmwareVolumes::ReadSectionCalls() const {
  return state_->readSectionCalls;
}

// --- The platform's firmware defaults ---

namespace {

constexpr EFI_GUID kDefaultsVendorGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

// A read-only store of records as the driver reads a defaults store: records from offset 0, each
// with an 8-bit name and a GuidStore index, erased bytes after them, and the GuidStore at the end
// (GUID i ends 16*i bytes before the end).
class DefaultsStoreWriter {
 public:
  // Appends a runtime-accessible variable (the store adds non-volatile and boot-service access).
  void Add(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data) {
    size_t index = 0;
    while (index < guids_.size() && !SameGuid(guids_[index], guid))
      index++;
    if (index == guids_.size()) guids_.push_back(guid);
    const size_t size = NVAR_NAME_OFFSET_INDEX + name.size() + 1 + data.size();
    if (size > NVAR_MAX_SIZE || index > 0xFF) abort();
    const size_t at = records_.size();
    records_.resize(at + size, 0);
    uint8_t* record = records_.data() + at;
    const uint32_t signature = NVAR_SIGNATURE;
    std::memcpy(record, &signature, 4);
    record[4] = static_cast<uint8_t>(size);
    record[5] = static_cast<uint8_t>(size >> 8);
    record[6] = record[7] = record[8] = 0xFF;  // no continuation
    record[9] = NVAR_VALID | NVAR_RUNTIME | NVAR_ASCII_NAME;
    record[NVAR_BODY_OFFSET] = static_cast<uint8_t>(index);
    size_t offset = NVAR_NAME_OFFSET_INDEX;
    for (char16_t c : name) {
      if (c == 0 || c > 0xFF) abort();
      record[offset++] = static_cast<uint8_t>(c);
    }
    record[offset++] = 0;
    if (!data.empty()) std::memcpy(record + offset, data.data(), data.size());
  }

  // The records, an erased gap that ends the record walk, and the GuidStore.
  std::vector<uint8_t> Image() const {
    constexpr size_t kGap = 16;
    std::vector<uint8_t> image(records_);
    image.resize(records_.size() + kGap + NVAR_GUID_SIZE * guids_.size(), 0xFF);
    for (size_t i = 0; i < guids_.size(); i++)
      std::memcpy(image.data() + image.size() - NVAR_GUID_SIZE * (i + 1), &guids_[i],
                  sizeof(EFI_GUID));
    return image;
  }

 private:
  std::vector<uint8_t> records_;
  std::vector<EFI_GUID> guids_;
};

}  // namespace

const std::vector<SetupVariableInfo>& PlatformSetupVariables() {
  static const std::vector<SetupVariableInfo> variables = {
      {u"Setup",
       {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}},
       3368},
      {u"SaSetup",
       {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}},
       1434},
      {u"CpuSetup",
       {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}},
       962},
      {u"MeSetup",
       {0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}},
       55},
      {u"PchSetup",
       {0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}},
       2065},
  };
  return variables;
}

// Mostly zero, with an option byte every 64 bytes (values 1..4 that depend on the variable and
// the offset) and byte 0 an enable switch. Manufacturing defaults differ in byte 1 (a debug
// option turned on). Setup offset 3208 stays 0.
std::vector<uint8_t> SetupDefaultData(const SetupVariableInfo& variable, bool mfg) {
  std::vector<uint8_t> data(variable.size, 0);
  unsigned seed = 0;
  for (const char16_t* c = variable.name; *c != 0; c++)
    seed = seed * 31u + static_cast<unsigned>(*c);
  for (size_t offset = 3; offset < data.size(); offset += 64)
    data[offset] = static_cast<uint8_t>(1 + (seed + offset / 64) % 4);
  if (!data.empty()) data[0] = 1;
  if (data.size() > 1) data[1] = mfg ? 1 : 0;
  if (std::u16string(variable.name) == u"Setup" && data.size() > 3208) data[3208] = 0;
  return data;
}

std::vector<uint8_t> BuildPlatformDefaultsFile() {
  return BuildPlatformDefaultsFile({});
}

std::vector<uint8_t> BuildPlatformDefaultsFile(const std::vector<DefaultsVariable>& extra) {
  auto defaultsStore = [&extra](bool mfg) {
    DefaultsStoreWriter writer;
    for (const SetupVariableInfo& variable : PlatformSetupVariables())
      writer.Add(variable.name, variable.guid, SetupDefaultData(variable, mfg));
    for (const DefaultsVariable& variable : extra)
      writer.Add(variable.name, variable.guid, variable.data);
    return writer.Image();
  };
  DefaultsStoreWriter file;
  file.Add(u"StdDefaults", kDefaultsVendorGuid, defaultsStore(false));
  file.Add(u"MfgDefaults", kDefaultsVendorGuid, defaultsStore(true));
  return file.Image();
}

void AddPlatformDefaults(FirmwareVolumes& volumes, size_t volume) {
  constexpr EFI_GUID kDefaultsFile = {
      0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
  volumes.AddSection(volume, kDefaultsFile, EFI_SECTION_RAW, BuildPlatformDefaultsFile());
}

}  // namespace host
