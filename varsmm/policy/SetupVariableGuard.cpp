// The late-protected setup variables. The guard is armed by the end of boot services, which
// start-up watches for (the SMM protocol notification, or the exit-boot-services event group
// outside SMM).
#include "common/Driver.h"

#include "varsmm/policy/SetupVariableGuard.h"

#include "common/Memory.h"
#include "varsmm/Flags.h"
#include "varsmm/policy/LockMailbox.h"

namespace {

struct ProtectedVariable {
  const CHAR16* Name;
  EFI_GUID Guid;
};

constexpr ProtectedVariable kLateProtected[] = {
    {u"SetupVolatileData", kSetupVariableGuid},
    {u"InitSetupVariable", kSetupVariableGuid},
    {u"SetupCpuFeatures", kSetupVariableGuid},
    {u"BoardInfoSetup",
     {0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}}},
    {u"CpuSetupVolatileData",
     {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}}},
    {u"SecureBootEnable",
     {0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}}},
};

}  // namespace

EFI_STATUS EFIAPI SetupVariableGuard(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, VOID* Data) {
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  if (!gVarSmmFlags.BootServicesEnded) return EFI_SUCCESS;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_SUCCESS;
  for (const ProtectedVariable& entry : kLateProtected) {
    if (CompareGuid(entry.Guid, *VendorGuid) && SameString(entry.Name, VariableName)) {
      return EFI_WRITE_PROTECTED;
    }
  }
  return EFI_SUCCESS;
}
