// The classification of Secure Boot variables by name and GUID.
#include "common/Driver.h"

#include "varsmm/secureboot/KeyVariables.h"

#include "common/Memory.h"
#include "common/uefi/Guids.h"

namespace {

constexpr CHAR16 kOsRecoveryPrefix[] = u"OsRecovery";
constexpr UINTN OS_RECOVERY_PREFIX_LENGTH = sizeof kOsRecoveryPrefix / sizeof(CHAR16) - 1;
constexpr UINTN OS_RECOVERY_DIGITS = 4;

bool IsGlobal(const EFI_GUID* Guid) {
  return Guid != nullptr && CompareGuid(*Guid, kEfiGlobalVariableGuid);
}

// The digits the "%04X" format prints.
bool IsUpperHexDigit(CHAR16 C) {
  return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F');
}

}  // namespace

bool IsPk(const CHAR16* Name, const EFI_GUID* Guid) {
  return Name != nullptr && IsGlobal(Guid) && SameString(Name, u"PK");
}

bool IsKek(const CHAR16* Name, const EFI_GUID* Guid) {
  return Name != nullptr && IsGlobal(Guid) && SameString(Name, u"KEK");
}

bool IsOsRecovery(const CHAR16* Name, const EFI_GUID* Guid) {
  if (Name == nullptr) return false;
  if (IsGlobal(Guid) && SameString(Name, u"OsRecoveryOrder")) return true;
  // Compared one code unit at a time, so a shorter name is never read past its terminator.
  for (UINTN i = 0; i < OS_RECOVERY_PREFIX_LENGTH; ++i) {
    if (Name[i] != kOsRecoveryPrefix[i]) return false;
  }
  const CHAR16* digits = Name + OS_RECOVERY_PREFIX_LENGTH;
  for (UINTN i = 0; i < OS_RECOVERY_DIGITS; ++i) {
    if (!IsUpperHexDigit(digits[i])) return false;
  }
  return digits[OS_RECOVERY_DIGITS] == 0;
}

KeyVariableKind ClassifyKeyVariable(const CHAR16* Name, const EFI_GUID* Guid) {
  if (Guid != nullptr && CompareGuid(*Guid, kImageSecurityDatabaseGuid)) {
    return KindImageSecurityDb;
  }
  if (IsPk(Name, Guid)) return KindPk;
  if (IsKek(Name, Guid)) return KindKek;
  if (IsOsRecovery(Name, Guid)) return KindOsRecovery;
  return KindPrivate;
}
