// The platform's Secure Boot firmware: defaults for a new machine, and the state variables and
// access grants it creates while the pre-boot phase lasts.
#include "host/SecureBootFirmware.h"

#include <cstring>

#include "common/uefi/Guids.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/secureboot/SecureBootState.h"

namespace host {

namespace {

constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The signature types the platform verifies: SHA-256, RSA-2048, X.509.
constexpr EFI_GUID kSupportedSignatureTypes[] = {
    {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}},
    {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}},
    {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}},
};

class Firmware {
 public:
  explicit Firmware(VariableServicesTable* services) : services_(services) {}

  // The byte a variable holds, or fallback when it is absent or empty.
  uint8_t ReadByte(const char16_t* name, const EFI_GUID& guid, uint8_t fallback) {
    std::u16string text(name);
    EFI_GUID vendor = guid;
    uint8_t value[16] = {};
    UINTN size = sizeof value;
    UINT32 attributes = 0;
    const EFI_STATUS status =
        services_->GetVariable(text.data(), &vendor, &attributes, &size, value);
    return EFI_ERROR(status) || size == 0 ? fallback : value[0];
  }

  void Set(const char16_t* name, const EFI_GUID& guid, uint32_t attributes,
           std::vector<uint8_t> data) {
    std::u16string text(name);
    EFI_GUID vendor = guid;
    const EFI_STATUS status = services_->SetVariable(text.data(), &vendor, attributes, data.size(),
                                                     data.empty() ? nullptr : data.data());
    if (EFI_ERROR(status) && !EFI_ERROR(first_)) first_ = status;
  }

  EFI_STATUS Result() const { return first_; }

 private:
  VariableServicesTable* services_;
  EFI_STATUS first_ = EFI_SUCCESS;
};

}  // namespace

std::vector<DefaultsVariable> SecureBootDefaults(const SecureBootFirmwareConfig& config) {
  std::vector<DefaultsVariable> variables;
  if (!config.enabled) return variables;
  variables.push_back({u"DeploymentModeNv", kDeploymentModeGuid, {config.firstBootMode}});
  if (config.setupDefault.has_value()) {
    variables.push_back({u"SecureBootSetup", kSecureBootSetupGuid, *config.setupDefault});
  }
  return variables;
}

EFI_STATUS RunSecureBootFirmware(Machine& machine, const SecureBootFirmwareConfig& config) {
  if (!config.enabled) return EFI_SUCCESS;
  auto* services =
      static_cast<VariableServicesTable*>(machine.FindSmmProtocol(kSmmVariableProtocolGuid));
  if (services == nullptr) return EFI_NOT_FOUND;
  Firmware firmware(services);

  const uint8_t mode = firmware.ReadByte(u"DeploymentModeNv", kDeploymentModeGuid,
                                         static_cast<uint8_t>(SECURE_BOOT_MODE_USER));
  const bool setupLike = mode == SECURE_BOOT_MODE_SETUP || mode == SECURE_BOOT_MODE_AUDIT;
  firmware.Set(u"SetupMode", kEfiGlobalVariableGuid, BS_RT, {static_cast<uint8_t>(setupLike)});
  firmware.Set(u"SecureBoot", kEfiGlobalVariableGuid, BS_RT,
               {static_cast<uint8_t>(!setupLike && config.secureBootEnabled)});
  firmware.Set(u"AuditMode", kEfiGlobalVariableGuid, BS_RT,
               {static_cast<uint8_t>(mode == SECURE_BOOT_MODE_AUDIT)});
  firmware.Set(u"DeployedMode", kEfiGlobalVariableGuid, BS_RT,
               {static_cast<uint8_t>(mode == SECURE_BOOT_MODE_DEPLOYED)});
  firmware.Set(u"VendorKeys", kEfiGlobalVariableGuid, BS_RT,
               {firmware.ReadByte(u"VendorKeysNv", kVendorKeysNvGuid, 1)});
  std::vector<uint8_t> types(sizeof kSupportedSignatureTypes);
  std::memcpy(types.data(), kSupportedSignatureTypes, types.size());
  firmware.Set(u"SignatureSupport", kEfiGlobalVariableGuid, BS_RT, types);

  const struct {
    const char16_t* name;
    const std::vector<uint8_t>* data;
  } keyDefaults[] = {{u"PKDefault", &config.pkDefault},
                     {u"KEKDefault", &config.kekDefault},
                     {u"dbDefault", &config.dbDefault},
                     {u"dbxDefault", &config.dbxDefault}};
  for (const auto& key : keyDefaults) {
    if (!key.data->empty()) firmware.Set(key.name, kEfiGlobalVariableGuid, BS_RT, *key.data);
  }

  if (config.zolSecureBootAccess) {
    firmware.Set(u"ZolSecureBootAccess", kZolSecureBootAccessGuid, BS, {1});
  }
  if (config.systemAccess.has_value()) {
    firmware.Set(u"SystemAccess", kSystemAccessGuid, BS, {*config.systemAccess});
  }
  return firmware.Result();
}

}  // namespace host
