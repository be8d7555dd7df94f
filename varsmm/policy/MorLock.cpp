// The MOR filter and its lock: the lock state and the 8-byte key live in SMRAM only; the filter
// answers writes of the two variables once the ready-to-lock point has turned it on.
#include "common/Driver.h"

#include "varsmm/policy/MorLock.h"

#include "common/Memory.h"
#include "common/uefi/SystemTable.h"
#include "varsmm/frame/Shadow.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"

namespace {

// The lock state. The key is never written to a store and never reported; it is zeroed as soon as
// an unlock attempt takes it. All zero bytes mean that no key is held.
struct MorLockGlobals {
  bool FilterActive;
  bool Locked;
  UINT8 Key[MOR_LOCK_KEY_SIZE];
};
constinit MorLockGlobals gMorLock = {};

constexpr UINT32 MOR_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// A MOR value may carry only the clear-memory and disable-automatic-detection bits.
constexpr UINT8 MOR_RESERVED_BITS =
    static_cast<UINT8>(~(MOR_CLEAR_MEMORY | MOR_DISABLE_AUTO_DETECT));

constexpr CHAR16 kMorControlName[] = u"MemoryOverwriteRequestControl";
constexpr CHAR16 kMorControlLockName[] = u"MemoryOverwriteRequestControlLock";
constexpr UINTN kMorControlNameLength = sizeof kMorControlName / sizeof(CHAR16);
constexpr UINTN kMorControlLockNameLength = sizeof kMorControlLockName / sizeof(CHAR16);

// True when Name equals Expected (Length characters, its terminator included), case-sensitively.
// Reads Name only up to its first difference, so never past a shorter name's terminator.
bool IsName(const CHAR16* Name, const CHAR16* Expected, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    if (Name[i] != Expected[i]) return false;
  }
  return true;
}

bool KeyHeld() {
  UINT8 any = 0;
  for (UINTN i = 0; i < MOR_LOCK_KEY_SIZE; ++i)
    any |= gMorLock.Key[i];
  return any != 0;
}

// True when Offered equals the held key. Looks at all eight bytes whatever they hold, so the time
// taken tells nothing about how many leading bytes matched.
bool KeyMatches(const UINT8* Offered) {
  UINT8 difference = 0;
  for (UINTN i = 0; i < MOR_LOCK_KEY_SIZE; ++i)
    difference |= static_cast<UINT8>(gMorLock.Key[i] ^ Offered[i]);
  return difference == 0;
}

// Stores a one-byte value with attributes 7 through the SetVariable core and the shadow update,
// without passing the filter again. Returns the core's status.
EFI_STATUS OwnWrite(const CHAR16* Name, UINTN NameLength, const EFI_GUID& Guid, UINT8 Value) {
  CHAR16 name[kMorControlLockNameLength];
  CopyMem(name, Name, NameLength * sizeof(CHAR16));
  EFI_GUID vendor = Guid;
  UINT8 data = Value;
  const EFI_STATUS status = SetVariableEntry(name, &vendor, MOR_ATTRIBUTES, sizeof data, &data);
  return SyncAfterSetVariable(MOR_ATTRIBUTES, sizeof data, status);
}

EFI_STATUS StoreLockValue(UINT8 Value) {
  return OwnWrite(kMorControlLockName, kMorControlLockNameLength, kMorControlLockGuid, Value);
}

// The filter's answer after it stored the lock value for a key request itself: the store's status,
// except that EFI_UNSUPPORTED, which would tell SetVariableAndSync that the filter declined and so
// send the caller's eight key bytes on to the store, becomes EFI_DEVICE_ERROR.
EFI_STATUS AnswerKeyRequest(UINT8 Value) {
  const EFI_STATUS status = StoreLockValue(Value);
  return status == EFI_UNSUPPORTED ? EFI_DEVICE_ERROR : status;
}

EFI_STATUS FilterLockWrite(UINT32 Attributes, UINTN DataSize, const UINT8* Data) {
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  // The lock variable outlives every request: a delete is never allowed.
  if (Attributes == 0 || DataSize == 0 || Data == nullptr) return EFI_WRITE_PROTECTED;
  if (Attributes != MOR_ATTRIBUTES) return EFI_INVALID_PARAMETER;
  if (DataSize != 1 && DataSize != MOR_LOCK_KEY_SIZE) return EFI_INVALID_PARAMETER;

  if (!gMorLock.Locked) {
    if (DataSize == 1) {
      if (Data[0] == MOR_LOCK_UNLOCKED) return EFI_UNSUPPORTED;
      if (Data[0] != MOR_LOCK_WITHOUT_KEY) return EFI_INVALID_PARAMETER;
      // Locked before the value is stored: a failed write leaves the lock in place.
      gMorLock.Locked = true;
      return EFI_UNSUPPORTED;
    }
    // An all-zero key is kept as "no key": that lock can no longer be opened this boot.
    gMorLock.Locked = true;
    CopyMem(gMorLock.Key, Data, MOR_LOCK_KEY_SIZE);
    return AnswerKeyRequest(MOR_LOCK_WITH_KEY);
  }

  if (DataSize == 1) return EFI_ACCESS_DENIED;
  // Every attempt uses up the held key, so a wrong guess leaves nothing to guess at.
  const bool opens = KeyHeld() && KeyMatches(Data);
  ClearMorKeySlot();
  if (!opens) return EFI_ACCESS_DENIED;
  gMorLock.Locked = false;
  return AnswerKeyRequest(MOR_LOCK_UNLOCKED);
}

EFI_STATUS FilterMorWrite(UINT32 Attributes, UINTN DataSize, const UINT8* Data) {
  if (Attributes != MOR_ATTRIBUTES || DataSize != 1) return EFI_INVALID_PARAMETER;
  if (Data != nullptr) {
    if ((Data[0] & MOR_RESERVED_BITS) != 0) return EFI_INVALID_PARAMETER;
    // Disabling automatic detection means nothing without the request to clear memory.
    if (Data[0] == MOR_DISABLE_AUTO_DETECT) return EFI_INVALID_PARAMETER;
  }
  return gMorLock.Locked ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS EFIAPI MorFilter(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                            UINTN DataSize, VOID* Data) {
  if (!gMorLock.FilterActive) return EFI_UNSUPPORTED;
  // A missing name or GUID is the SetVariable core's to refuse.
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_UNSUPPORTED;
  const UINT8* bytes = static_cast<const UINT8*>(Data);
  if (IsName(VariableName, kMorControlLockName, kMorControlLockNameLength) &&
      CompareGuid(*VendorGuid, kMorControlLockGuid)) {
    return FilterLockWrite(Attributes, DataSize, bytes);
  }
  if (IsName(VariableName, kMorControlName, kMorControlNameLength) &&
      CompareGuid(*VendorGuid, kMorControlGuid)) {
    return FilterMorWrite(Attributes, DataSize, bytes);
  }
  return EFI_UNSUPPORTED;
}

bool IsMorKeyRequest(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINTN DataSize) {
  return VariableName != nullptr && VendorGuid != nullptr && DataSize == MOR_LOCK_KEY_SIZE &&
         IsName(VariableName, kMorControlLockName, kMorControlLockNameLength) &&
         CompareGuid(*VendorGuid, kMorControlLockGuid);
}

VOID ClearMorKeySlot() {
  // Through a volatile pointer, so that the compiler keeps the stores.
  volatile UINT8* key = gMorLock.Key;
  for (UINTN i = 0; i < MOR_LOCK_KEY_SIZE; ++i)
    key[i] = 0;
}

VOID MorReadyToLock() {
  // A repeated notification must not store "unlocked" over a lock that is in force.
  if (gMorLock.FilterActive) return;
  // Every boot starts unlocked, whatever an earlier boot stored.
  (void)StoreLockValue(MOR_LOCK_UNLOCKED);
  CHAR16 name[kMorControlNameLength];
  CopyMem(name, kMorControlName, sizeof name);
  EFI_GUID vendor = kMorControlGuid;
  UINTN size = 0;
  if (GetVariable(name, &vendor, nullptr, &size, nullptr) == EFI_NOT_FOUND) {
    (void)OwnWrite(kMorControlName, kMorControlNameLength, kMorControlGuid, 0);
  }
  gMorLock.FilterActive = true;
}

#if defined(VARSMM_HOST_BUILD)
MorLockState CurrentMorLockState() {
  MorLockState state = {gMorLock.FilterActive, gMorLock.Locked, 0};
  CopyMem(&state.Key, gMorLock.Key, MOR_LOCK_KEY_SIZE);
  return state;
}

VOID ResetMorLockState() {
  gMorLock = MorLockGlobals{};
}
#endif
