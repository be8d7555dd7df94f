// The Secure Boot state: the mode cache with "DeploymentModeNv" and "SetupMode", the vendor-keys
// flag with "VendorKeysNv" and "VendorKeys", the pre-boot phase, the key-management predicate and
// the write hook of the key variables.
#include "common/Driver.h"

#include "varsmm/secureboot/SecureBootState.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/uefi/Guids.h"
#include "varsmm/secureboot/KeyVariables.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/store/Lookup.h"

constinit SecureBootState gSecureBoot = {
    SECURE_BOOT_MODE_USER, 1, 1, {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04}, nullptr};

namespace {

constexpr UINT32 ATTRIBUTES_BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 ATTRIBUTES_BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 ATTRIBUTES_NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 ATTRIBUTES_NV_BS_RT = ATTRIBUTES_NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 AUTHENTICATION_BITS =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The services take names and GUIDs through non-const pointers but never write them.
CHAR16* Name(const CHAR16* Text) {
  return const_cast<CHAR16*>(Text);
}
EFI_GUID* Guid(const EFI_GUID& Value) {
  return const_cast<EFI_GUID*>(&Value);
}

bool IsKnownMode(UINT32 Mode) {
  return Mode <= SECURE_BOOT_MODE_DEPLOYED;
}

// Reads a one-byte variable into *Value with ReadVariable and the exact size 1 (so a longer
// variable fails); true when that succeeds with attributes exactly BS.
bool ReadBootServicesByte(const CHAR16* VariableName, const EFI_GUID& VendorGuid, UINT8* Value) {
  UINT32 attributes = 0;
  UINTN size = sizeof *Value;
  const EFI_STATUS status =
      ReadVariable(Name(VariableName), Guid(VendorGuid), &attributes, &size, Value);
  return !EFI_ERROR(status) && attributes == ATTRIBUTES_BS;
}

// "ZolSecureBootAccess" grants key management by its presence, during the pre-boot phase.
bool ZolSecureBootAccessGranted() {
  if (gSecureBoot.PreBootPhase != 1) return false;
  UINT8 value = 0;
  return ReadBootServicesByte(u"ZolSecureBootAccess", kZolSecureBootAccessGuid, &value);
}

// "SystemAccess" grants key management when it holds 0.
bool SystemAccessGranted() {
  UINT8 value = 1;
  return ReadBootServicesByte(u"SystemAccess", kSystemAccessGuid, &value) && value == 0;
}

// A "SecureBootSetup" created for this boot only (attributes exactly BS) that enables custom key
// management.
bool CustomModeRequested() {
  UINT8 setup[SECURE_BOOT_SETUP_SIZE] = {};
  UINT32 attributes = 0;
  UINTN size = sizeof setup;
  const EFI_STATUS status =
      ReadVariable(Name(u"SecureBootSetup"), Guid(kSecureBootSetupGuid), &attributes, &size, setup);
  return !EFI_ERROR(status) && attributes == ATTRIBUTES_BS &&
         setup[SECURE_BOOT_SETUP_CUSTOM_MODE] == 1;
}

// After a key change under key management the keys are no longer the vendor's: the flag is
// cleared once, in memory, in "VendorKeysNv" and in "VendorKeys". Returns the last write's status.
EFI_STATUS ClearVendorKeys() {
  if (gSecureBoot.VendorKeys != 1) return EFI_SUCCESS;
  gSecureBoot.VendorKeys = 0;
  EFI_STATUS status =
      WriteVariable(Name(u"VendorKeysNv"), Guid(kVendorKeysNvGuid), ATTRIBUTES_NV_BS,
                    sizeof gSecureBoot.VendorKeys, &gSecureBoot.VendorKeys);
  if (EFI_ERROR(status)) return status;
  return SetVolatileByte(u"VendorKeys", &gSecureBoot.VendorKeys);
}

// The mode a change of PK leads to from Mode, or Mode itself when it stays.
UINT32 ModeAfterPkChange(UINT32 Mode) {
  if (IsPkEnrolled()) {
    if (Mode == SECURE_BOOT_MODE_SETUP) return SECURE_BOOT_MODE_USER;
    if (Mode == SECURE_BOOT_MODE_AUDIT) return SECURE_BOOT_MODE_DEPLOYED;
    return Mode;
  }
  if (Mode == SECURE_BOOT_MODE_USER || Mode == SECURE_BOOT_MODE_DEPLOYED) {
    return SECURE_BOOT_MODE_SETUP;
  }
  return Mode;
}

}  // namespace

EFI_STATUS ReadVariableInPlace(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                               UINT32* Attributes, const UINT8** Data, UINTN* DataSize) {
  const NvarRecord* first = nullptr;
  StoreDescriptor* store = nullptr;
  UINTN nameLength = 0;
  VariableLocation location{};
  location.NameLength = &nameLength;
  location.Visible = &first;
  location.VisibleStore = &store;
  if (VariableName == nullptr || VendorGuid == nullptr ||
      !LocateVariable(VariableName, VendorGuid, location) || first == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Data == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* data = RecordData(first, nameLength, store, DataSize);
  if (data == nullptr) return EFI_ABORTED;
  *Data = data;
  if (Attributes == nullptr) return EFI_SUCCESS;
  return RecordAttributes(first, store, Attributes);
}

EFI_STATUS SetVolatileByte(const CHAR16* VariableName, const UINT8* Value) {
  const UINT8* data = nullptr;
  UINTN size = 0;
  const NvarRecord* first = nullptr;
  StoreDescriptor* store = nullptr;
  VariableLocation location{};
  location.Visible = &first;
  location.VisibleStore = &store;
  const bool found = LocateVariable(VariableName, &kEfiGlobalVariableGuid, location);
  // Only a copy in the volatile store is changed in place: a byte changed in another store's
  // image would differ from what its flash holds.
  if (found && store != nullptr && store == gStoreList.VolatileStore &&
      !EFI_ERROR(
          ReadVariableInPlace(VariableName, &kEfiGlobalVariableGuid, nullptr, &data, &size)) &&
      size == 1) {
    if (data != Value) *const_cast<UINT8*>(data) = *Value;
    return ReadVariableInPlace(VariableName, &kEfiGlobalVariableGuid, nullptr, &data, &size);
  }
  return WriteVariable(Name(VariableName), Guid(kEfiGlobalVariableGuid), ATTRIBUTES_BS_RT, 1,
                       const_cast<UINT8*>(Value));
}

EFI_STATUS WriteDeploymentMode(UINT32 Mode) {
  UINT8 value = static_cast<UINT8>(Mode);
  const EFI_STATUS status = WriteVariable(Name(u"DeploymentModeNv"), Guid(kDeploymentModeGuid),
                                          ATTRIBUTES_NV_BS_RT, sizeof value, &value);
  if (!EFI_ERROR(status)) gSecureBoot.Mode = Mode;
  return status;
}

EFI_STATUS ChangeSecureBootMode(UINT32 Target) {
  const UINT32 from = gSecureBoot.Mode;
  if (!IsKnownMode(from) || !IsKnownMode(Target)) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = WriteDeploymentMode(Target);
  if (EFI_ERROR(status)) return status;
  // "SetupMode" is written only when its value changes.
  if (IsSetupLikeMode(from) == IsSetupLikeMode(Target)) return status;
  const UINT8 setupMode = IsSetupLikeMode(Target) ? 1 : 0;
  return SetVolatileByte(u"SetupMode", &setupMode);
}

EFI_STATUS LoadSecureBootState() {
  const UINT8* data = nullptr;
  UINTN size = 0;
  gSecureBoot.Mode = SECURE_BOOT_MODE_USER;
  if (!EFI_ERROR(
          ReadVariableInPlace(u"DeploymentModeNv", &kDeploymentModeGuid, nullptr, &data, &size)) &&
      size != 0) {
    gSecureBoot.Mode = data[0];
  }
  gSecureBoot.VendorKeys = 1;
  if (!EFI_ERROR(ReadVariableInPlace(u"VendorKeysNv", &kVendorKeysNvGuid, nullptr, &data, &size)) &&
      size != 0) {
    gSecureBoot.VendorKeys = data[0];
  }
  return RefreshSecureBootSetup();
}

EFI_STATUS RefreshSecureBootSetup() {
  if (gSecureBoot.PreBootPhase == 0) return EFI_SUCCESS;
  UINTN size = sizeof gSecureBoot.SetupCache;
  return ReadVariable(Name(u"SecureBootSetup"), Guid(kSecureBootSetupGuid), nullptr, &size,
                      gSecureBoot.SetupCache);
}

bool IsPkEnrolled() {
  UINT32 attributes = 0;
  const UINT8* data = nullptr;
  UINTN size = 0;
  return !EFI_ERROR(
             ReadVariableInPlace(u"PK", &kEfiGlobalVariableGuid, &attributes, &data, &size)) &&
         (attributes & AUTHENTICATION_BITS) != 0;
}

bool IsSetupLikeMode(UINT32 Mode) {
  return Mode == SECURE_BOOT_MODE_SETUP || Mode == SECURE_BOOT_MODE_AUDIT;
}

bool HasAccessGrant() {
  return ZolSecureBootAccessGranted() || SystemAccessGranted();
}

bool IsKeyManagementAllowed() {
  if (gSecureBoot.PreBootPhase == 0) return false;
  (void)RefreshSecureBootSetup();
  if (!HasAccessGrant()) return false;
  if (CustomModeRequested()) return true;
  return gSecureBoot.SetupCache[SECURE_BOOT_SETUP_CUSTOM_MODE] == 1;
}

EFI_STATUS EFIAPI SecureBootKeyHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                    UINTN DataSize, VOID* Data) {
  const KeyVariableKind kind = ClassifyKeyVariable(VariableName, VendorGuid);
  if (kind == KindPrivate) return EFI_UNSUPPORTED;
  EFI_STATUS status = WriteVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(status)) return status;

  if (IsKeyManagementAllowed() && !IsSetupLikeMode(gSecureBoot.Mode)) {
    status = ClearVendorKeys();
    if (EFI_ERROR(status)) return status;
  }
  if (kind != KindPk) return status;

  const UINT32 target = ModeAfterPkChange(gSecureBoot.Mode);
  if (target == gSecureBoot.Mode) return EFI_SUCCESS;
  return ChangeSecureBootMode(target);
}

EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  gSecureBoot.PreBootPhase = 0;
  (void)WriteVariable(Name(u"AuthVarPreBootPhase"), Guid(kSecureBootSetupGuid), ATTRIBUTES_BS_RT,
                      sizeof gSecureBoot.PreBootPhase, &gSecureBoot.PreBootPhase);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BindCryptoServices(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  if (gFrame.Smst == nullptr) return EFI_NOT_READY;
  VOID* crypto = nullptr;
  const EFI_STATUS status =
      gFrame.Smst->SmmLocateProtocol(Guid(kCryptoServicesProtocolGuid), nullptr, &crypto);
  gSecureBoot.Crypto = static_cast<CryptoServices*>(crypto);
  return status;
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetSecureBootState() {
  gSecureBoot = SecureBootState{
      SECURE_BOOT_MODE_USER, 1, 1, {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04}, nullptr};
}
#endif
