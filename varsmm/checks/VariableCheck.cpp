// The variable-check registries: properties by name and GUID (a run-time list in SMM pool ahead
// of six fixed pattern rows) and the check-handler array, both frozen once registration closes.
#include "common/Driver.h"

#include "varsmm/checks/VariableCheck.h"

#include "common/Memory.h"
#include "common/Platform.h"
#include "common/uefi/Guids.h"

namespace {

// One run-time property entry, a single SMM pool block: this header, then the name (UTF-16 with
// its terminator) from offset 40.
struct PropertyEntry {
  EFI_GUID VendorGuid;
  VariableProperty Property;
};
static_assert(offsetof(PropertyEntry, Property) == 16);
static_assert(sizeof(PropertyEntry) == 40);

// Both arrays grow by this many slots: a new array, the old pointers copied, the old one freed.
constexpr UINTN REGISTRY_GROWTH = 8;

struct PatternRow {
  const EFI_GUID* VendorGuid;
  const CHAR16* Pattern;  // ends in "####"
};

constexpr UINTN PATTERN_ROW_COUNT = 6;
constexpr PatternRow kPatternRows[PATTERN_ROW_COUNT] = {
    {&kEfiGlobalVariableGuid, u"Boot####"},
    {&kEfiGlobalVariableGuid, u"Driver####"},
    {&kEfiGlobalVariableGuid, u"SysPrep####"},
    {&kEfiGlobalVariableGuid, u"Key####"},
    {&kEfiGlobalVariableGuid, u"PlatformRecovery####"},
    {&kHardwareErrorRecordGuid, u"HwErrRec####"},
};

struct VariableCheckState {
  PropertyEntry** Entries;  // SMM pool, null until the first entry
  UINTN EntryCount;
  UINTN EntryCapacity;
  // The fixed rows' properties: all zero (revision 0, so no property) until a property-set
  // request names the pattern text itself.
  VariableProperty PatternProperties[PATTERN_ROW_COUNT];
  VARIABLE_CHECK_HANDLER* Handlers;  // SMM pool, null until the first handler
  UINTN HandlerCount;
  UINTN HandlerCapacity;
  bool RegistrationClosed;  // one-way
};

constinit VariableCheckState gVariableCheck = {};

CHAR16* EntryName(PropertyEntry* Entry) {
  return reinterpret_cast<CHAR16*>(reinterpret_cast<UINT8*>(Entry) + sizeof(PropertyEntry));
}

bool IsUpperHexDigit(CHAR16 Character) {
  return (Character >= u'0' && Character <= u'9') || (Character >= u'A' && Character <= u'F');
}

// Name matches a pattern row: the pattern text itself, or (Wildcard) the same text with four
// upper-case hexadecimal digits in place of "####". Never reads past the name's terminator: a
// comparison stops at the first mismatch, and the terminator mismatches every pattern character.
bool MatchesPattern(const CHAR16* Name, const CHAR16* Pattern, bool Wildcard) {
  if (SameString(Name, Pattern)) return true;
  if (!Wildcard) return false;
  UINTN i = 0;
  for (; Pattern[i] != u'#'; ++i) {
    if (Name[i] != Pattern[i]) return false;
  }
  for (; Pattern[i] == u'#'; ++i) {
    if (!IsUpperHexDigit(Name[i])) return false;
  }
  return Name[i] == 0;
}

VariableProperty* LookUpProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                 bool Wildcard) {
  for (UINTN i = 0; i < gVariableCheck.EntryCount; ++i) {
    PropertyEntry* entry = gVariableCheck.Entries[i];
    if (CompareGuid(entry->VendorGuid, *VendorGuid) && SameString(EntryName(entry), VariableName)) {
      return &entry->Property;
    }
  }
  for (UINTN row = 0; row < PATTERN_ROW_COUNT; ++row) {
    if (CompareGuid(*kPatternRows[row].VendorGuid, *VendorGuid) &&
        MatchesPattern(VariableName, kPatternRows[row].Pattern, Wildcard)) {
      return &gVariableCheck.PatternProperties[row];
    }
  }
  return nullptr;
}

// Makes room for one more pointer in *Array. False (array unchanged) when the larger array
// cannot be allocated.
bool MakeRoom(VOID*** Array, UINTN Count, UINTN* Capacity) {
  if (Count < *Capacity) return true;
  const UINTN newCapacity = *Capacity + REGISTRY_GROWTH;
  auto** grown = static_cast<VOID**>(AllocatePool(newCapacity * sizeof(VOID*)));
  if (grown == nullptr) return false;
  ZeroMem(grown, newCapacity * sizeof(VOID*));
  if (*Array != nullptr) {
    CopyMem(grown, *Array, Count * sizeof(VOID*));
    FreePool(*Array);
  }
  *Array = grown;
  *Capacity = newCapacity;
  return true;
}

}  // namespace

constinit VariableCheckProtocol gVariableCheckProtocol = {RegisterCheckHandler, SetVariableProperty,
                                                          GetVariableProperty, 1};

EFI_STATUS EFIAPI RegisterCheckHandler(VARIABLE_CHECK_HANDLER Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (gVariableCheck.RegistrationClosed) return EFI_ACCESS_DENIED;
  if (!MakeRoom(reinterpret_cast<VOID***>(&gVariableCheck.Handlers), gVariableCheck.HandlerCount,
                &gVariableCheck.HandlerCapacity)) {
    return EFI_OUT_OF_RESOURCES;
  }
  gVariableCheck.Handlers[gVariableCheck.HandlerCount++] = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariableProperty(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                      VariableProperty* Property) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr ||
      Property == nullptr || Property->Revision != VARIABLE_PROPERTY_REVISION) {
    return EFI_INVALID_PARAMETER;
  }
  if (gVariableCheck.RegistrationClosed) return EFI_ACCESS_DENIED;

  // An exact match is replaced in place; this is also how a pattern row gets its property.
  VariableProperty* existing = LookUpProperty(VariableName, VendorGuid, false);
  if (existing != nullptr) {
    CopyMem(existing, Property, sizeof(VariableProperty));
    return EFI_SUCCESS;
  }

  UINTN nameLength = 0;
  while (VariableName[nameLength] != 0)
    ++nameLength;
  if (nameLength >= (~static_cast<UINTN>(0) - sizeof(PropertyEntry)) / sizeof(CHAR16)) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINTN entrySize = sizeof(PropertyEntry) + (nameLength + 1) * sizeof(CHAR16);
  auto* entry = static_cast<PropertyEntry*>(AllocatePool(entrySize));
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(entry, entrySize);
  CopyMem(&entry->VendorGuid, VendorGuid, sizeof(EFI_GUID));
  CopyMem(&entry->Property, Property, sizeof(VariableProperty));
  CopyMem(EntryName(entry), VariableName, nameLength * sizeof(CHAR16));

  if (!MakeRoom(reinterpret_cast<VOID***>(&gVariableCheck.Entries), gVariableCheck.EntryCount,
                &gVariableCheck.EntryCapacity)) {
    FreePool(entry);
    return EFI_OUT_OF_RESOURCES;
  }
  gVariableCheck.Entries[gVariableCheck.EntryCount++] = entry;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariableProperty(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                      VariableProperty* Property) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr ||
      Property == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const VariableProperty* found = LookUpProperty(VariableName, VendorGuid, true);
  if (found == nullptr || found->Revision != VARIABLE_PROPERTY_REVISION) return EFI_NOT_FOUND;
  CopyMem(Property, found, sizeof(VariableProperty));
  return EFI_SUCCESS;
}

const VariableProperty* FindVariableProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             bool Wildcard) {
  if (VariableName == nullptr || VendorGuid == nullptr) return nullptr;
  return LookUpProperty(VariableName, VendorGuid, Wildcard);
}

VARIABLE_CHECK_HANDLER const* CheckHandlers() {
  return gVariableCheck.Handlers;
}

UINTN CheckHandlerCount() {
  return gVariableCheck.HandlerCount;
}

VOID CloseVariableCheckRegistration() {
  gVariableCheck.RegistrationClosed = true;
}

bool VariableCheckRegistrationClosed() {
  return gVariableCheck.RegistrationClosed;
}

// Only the field's first byte carries the flag; the other seven bytes are left as they are.
bool ProtocolCallInProgress() {
  return (gVariableCheckProtocol.NoProtocolCall & 0xFF) == 0;
}

VOID SetProtocolCallInProgress(bool InProgress) {
  gVariableCheckProtocol.NoProtocolCall =
      (gVariableCheckProtocol.NoProtocolCall & ~static_cast<UINT64>(0xFF)) | (InProgress ? 0 : 1);
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetVariableCheckState() {
  gVariableCheck = {};
  gVariableCheckProtocol = {RegisterCheckHandler, SetVariableProperty, GetVariableProperty, 1};
}
#endif
