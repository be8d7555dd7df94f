// Which Secure Boot class a variable belongs to, from its name and GUID: the platform key, the key
// exchange keys, the image-security databases, the OS-recovery variables, or a private variable.
#pragma once

#include "common/uefi/Base.h"

enum KeyVariableKind : UINT32 {
  KindPk = 0,
  KindKek = 1,
  KindImageSecurityDb = 2,
  KindOsRecovery = 3,
  KindPrivate = 4,
};

// "PK" under the global GUID.
bool IsPk(const CHAR16* Name, const EFI_GUID* Guid);
// "KEK" under the global GUID.
bool IsKek(const CHAR16* Name, const EFI_GUID* Guid);
// "OsRecoveryOrder" under the global GUID, or under any GUID "OsRecovery" followed by exactly four
// upper-case hexadecimal digits.
bool IsOsRecovery(const CHAR16* Name, const EFI_GUID* Guid);
// The class of Name/Guid; every name under the image-security database GUID is a database.
KeyVariableKind ClassifyKeyVariable(const CHAR16* Name, const EFI_GUID* Guid);
