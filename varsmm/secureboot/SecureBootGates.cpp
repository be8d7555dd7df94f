// The two write gates of the Secure Boot state: "SecureBootSetup" behind the pre-boot phase, an
// access grant and the CMOS switch; the published Secure Boot variables read-only.
#include "common/Driver.h"

#include "varsmm/secureboot/SecureBootGates.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/uefi/Guids.h"
#include "varsmm/secureboot/SecureBootState.h"

namespace {

// Under the global GUID, in the order they are looked for.
constexpr const CHAR16* kReadOnlyGlobalNames[] = {
    u"SetupMode", u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault", u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault",
};

// Bit 2 of CMOS byte 0x78, read through the SMM port services; clear when they are missing.
bool CmosUnlocksSecureBootSetup() {
  if (gFrame.Smst == nullptr) return false;
  EFI_SMM_CPU_IO2_PROTOCOL* io = &gFrame.Smst->SmmIo;
  if (io->Io.Read == nullptr || io->Io.Write == nullptr) return false;
  UINT8 index = CMOS_SECURE_BOOT_BYTE;
  UINT8 value = 0;
  if (EFI_ERROR(io->Io.Write(io, SMM_IO_UINT8, CMOS_INDEX_PORT, 1, &index)) ||
      EFI_ERROR(io->Io.Read(io, SMM_IO_UINT8, CMOS_DATA_PORT, 1, &value))) {
    return false;
  }
  return (value & CMOS_SECURE_BOOT_SETUP_UNLOCKED) != 0;
}

bool IsReadOnlySecureBootVariable(const CHAR16* Name, const EFI_GUID* Guid) {
  for (const CHAR16* protectedName : kReadOnlyGlobalNames) {
    if (SameString(Name, protectedName)) {
      if (CompareGuid(*Guid, kEfiGlobalVariableGuid)) return true;
      break;
    }
  }
  return (CompareGuid(*Guid, kDeploymentModeGuid) && SameString(Name, u"DeploymentModeNv")) ||
         (CompareGuid(*Guid, kVendorKeysNvGuid) && SameString(Name, u"VendorKeysNv"));
}

}  // namespace

EFI_STATUS EFIAPI SecureBootSetupGate(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                      UINTN DataSize, VOID* Data) {
  (void)Data;
  if (VariableName == nullptr || VendorGuid == nullptr ||
      !CompareGuid(*VendorGuid, kSecureBootSetupGuid) ||
      !SameString(VariableName, u"SecureBootSetup")) {
    return EFI_UNSUPPORTED;
  }
  if (CmosUnlocksSecureBootSetup()) return EFI_UNSUPPORTED;
  if (gSecureBoot.PreBootPhase == 0) return EFI_WRITE_PROTECTED;
  if (!HasAccessGrant()) return EFI_WRITE_PROTECTED;
  // Only a whole new 7-byte value passes. A request without boot-service access or with
  // attributes 0 deletes whatever its size, and an append would grow the variable past the 7
  // bytes start-up reads, which would leave the next boot without authenticated writes.
  const bool writesValue = (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 &&
                           (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  if (DataSize == SECURE_BOOT_SETUP_SIZE && writesValue) return EFI_UNSUPPORTED;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI ReadOnlySecureBootHook(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                         UINT32 Attributes, UINTN DataSize, VOID* Data) {
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  if (VariableName == nullptr || VendorGuid == nullptr ||
      !IsReadOnlySecureBootVariable(VariableName, VendorGuid)) {
    return EFI_UNSUPPORTED;
  }
  if (gSecureBoot.PreBootPhase == 0) return EFI_WRITE_PROTECTED;
  const UINT8* data = nullptr;
  UINTN size = 0;
  if (ReadVariableInPlace(VariableName, VendorGuid, nullptr, &data, &size) != EFI_NOT_FOUND) {
    return EFI_WRITE_PROTECTED;
  }
  return EFI_UNSUPPORTED;
}
