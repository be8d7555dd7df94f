// The driver side of the model-based runs.
#include "tests/model/ModelRig.h"

#include <utility>

#include "common/uefi/Guids.h"
#include "host/StoreBoot.h"
#include "tests/powerloss/PlatformProblems.h"
#include "varsmm/Flags.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/NvarRecord.h"

namespace model {

namespace {

constexpr size_t kNameBufferBytes = 512;

// The Machine as it was made, put back for every boot.
host::Machine& FreshMachine() {
  host::MachineConfig config;
  config.smramSize = 2u << 20;
  config.bootPoolSize = 1u << 20;
  config.commBufferSize = 64u << 10;
  return host::ReusedMachine(config);
}

}  // namespace

ModelRig::ModelRig(size_t areaSize, bool spare, test::DriverForm form)
    : areaSize_(areaSize), spare_(spare), form_(form) {}

ModelRig::~ModelRig() {
  platform_.reset();
  flash_.reset();
  if (machine_ != nullptr) FreshMachine();
}

EFI_STATUS ModelRig::Boot(std::vector<uint8_t> cells) {
  platform_.reset();
  services_ = nullptr;
  flash_.reset();  // one part at a time; it reports into the Machine
  machine_ = &FreshMachine();
  flash_ = std::make_unique<host::FlashChip>(areaSize_, spare_);
  if (!cells.empty()) flash_->Cells() = std::move(cells);
  EFI_STATUS status = EFI_SUCCESS;
  if (form_ == test::DriverForm::Native) {
    status = host::BootNativeStores(*machine_, *flash_);
  } else {
    // A PE32+ image keeps its globals in its own mapping: a reset loads it anew.
    std::string error;
    driver_ = host::LoadVarSmm(false, "", &error);
    if (!driver_.Valid()) return EFI_LOAD_ERROR;
    // Without a firmware defaults volume, as the native boot of the stores alone.
    host::PlatformConfig config;
    config.firmwareDefaults = false;
    platform_ = std::make_unique<host::VarSmmPlatform>(*machine_, *flash_, config);
    status = platform_->Start(driver_);
    services_ =
        static_cast<VariableServicesTable*>(machine_->FindSmmProtocol(kSmmVariableProtocolGuid));
    if (status == EFI_SUCCESS && services_ == nullptr) status = EFI_NOT_STARTED;
  }
  flash_->ResetCounters();
  return status;
}

EFI_STATUS ModelRig::GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                 VOID* data) {
  if (services_ != nullptr) return services_->GetVariable(name, guid, attributes, size, data);
  return ::GetVariable(name, guid, attributes, size, data);
}

EFI_STATUS ModelRig::GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  if (services_ != nullptr) return services_->GetNextVariableName(size, name, guid);
  return ::GetNextVariableName(size, name, guid);
}

EFI_STATUS ModelRig::Set(const Request& request) {
  std::u16string name = request.key.name;
  EFI_GUID guid = request.key.guid;
  std::vector<uint8_t> data = request.data;
  VOID* bytes = data.empty() ? nullptr : data.data();
  if (services_ != nullptr) {
    return services_->SetVariable(name.data(), &guid, request.attributes, data.size(), bytes);
  }
  return SetVariableEntry(name.data(), &guid, request.attributes, data.size(), bytes);
}

std::optional<Value> ModelRig::Get(const Key& key, EFI_STATUS* status) {
  std::u16string name = key.name;
  EFI_GUID guid = key.guid;
  Value value;
  UINTN size = 0;
  *status = GetVariable(name.data(), &guid, &value.attributes, &size, nullptr);
  if (*status == EFI_SUCCESS) return value;  // no data at all
  if (*status != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  // A buffer of exactly the announced size, so a write past it is caught.
  value.data.resize(size);
  const UINTN announced = size;
  *status = GetVariable(name.data(), &guid, &value.attributes, &size, value.data.data());
  if (*status != EFI_SUCCESS) return std::nullopt;
  if (size != announced) *status = EFI_BAD_BUFFER_SIZE;  // the two answers disagree
  return value;
}

std::vector<Key> ModelRig::Walk(EFI_STATUS* status) {
  std::vector<Key> keys;
  std::vector<CHAR16> name(kNameBufferBytes / sizeof(CHAR16), 0);
  EFI_GUID guid{};
  // More steps than the stores could hold variables means the walk does not end.
  for (size_t steps = 0; steps < 2 * (areaSize_ + 0x10000) / NVAR_MIN_SIZE; ++steps) {
    UINTN size = kNameBufferBytes;
    *status = GetNextVariableName(&size, name.data(), &guid);
    if (*status == EFI_NOT_FOUND) {
      *status = EFI_SUCCESS;
      return keys;
    }
    if (EFI_ERROR(*status)) return keys;
    keys.push_back({std::u16string(reinterpret_cast<const char16_t*>(name.data())), guid});
  }
  *status = EFI_ABORTED;
  return keys;
}

QueryAnswer ModelRig::Query(uint32_t attributes) {
  QueryAnswer answer;
  if (services_ != nullptr) {
    answer.status = services_->QueryVariableInfo(attributes, &answer.maximumStorage,
                                                 &answer.remaining, &answer.maximumVariable);
  } else {
    answer.status = QueryVariableInfo(attributes, &answer.maximumStorage, &answer.remaining,
                                      &answer.maximumVariable);
  }
  return answer;
}

void ModelRig::PrepareRuntime() {
  if (platform_ != nullptr) (void)platform_->EnterPhase(host::Phase::ReadyToBoot);
}

void ModelRig::EnterRuntime() {
  if (platform_ != nullptr) {
    // The platform's own way there: ready-to-lock, ready-to-boot, the end of boot services and
    // the variable SMI's runtime request.
    (void)platform_->EnterPhase(host::Phase::Runtime);
    return;
  }
  gVarSmmFlags.BootServicesEnded = true;
  gVarSmmFlags.Runtime = true;
}

std::vector<std::string> ModelRig::TakeProblems() {
  return powerloss::TakePlatformProblems(*flash_, *machine_);
}

}  // namespace model
