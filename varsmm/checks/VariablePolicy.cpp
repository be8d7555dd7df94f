// The variable policy engine: the policy table in one SMRAM pool buffer, entry validation, name
// matching with '#' wildcards, the check handler that judges SetVariable requests, and the lock
// request built on a lock-now policy.
#include "common/Driver.h"

#include "varsmm/checks/VariablePolicy.h"

#include "common/Memory.h"
#include "common/Platform.h"

constinit VariablePolicyProtocol gVariablePolicyProtocol = {VARIABLE_POLICY_PROTOCOL_REVISION,
                                                            DisablePolicy,
                                                            IsPolicyEnabled,
                                                            RegisterPolicy,
                                                            DumpPolicy,
                                                            LockPolicy};

namespace {

// The table grows in whole multiples of this many bytes.
constexpr UINT32 POLICY_TABLE_GRANULE = 4096;
constexpr UINT32 POLICY_HEADER_SIZE = sizeof(VariablePolicyEntry);
// The longest name a lock request can carry: header, name and terminator within 0xFFFF bytes.
constexpr UINTN LOCK_NAME_MAX_LENGTH = (0xFFFF - POLICY_HEADER_SIZE) / sizeof(CHAR16) - 1;
constexpr UINTN MAX_ADDRESS = ~static_cast<UINTN>(0);
// A matching score that no entry reaches: no match.
constexpr UINT32 NO_MATCH = 0x100;

struct VariablePolicyState {
  UINT8* Table;  // SMM pool, null until the first entry; entries back to back
  UINT32 EntryCount;
  UINT32 UsedSize;               // bytes of Table holding entries
  UINT32 Capacity;               // bytes of Table
  EFI_GET_VARIABLE GetVariable;  // the engine's own reader of variables
  bool Ready;
  bool Locked;  // one-way
};

constinit VariablePolicyState gVariablePolicy = {};

// Entries are packed and may sit at any address (an SMI copy, a caller's buffer): every field is
// read through these byte loads, never through a misaligned pointer.
UINT16 ReadUnit(const UINT8* Bytes, UINTN Index) {
  return static_cast<UINT16>(Bytes[2 * Index] | (Bytes[2 * Index + 1] << 8));
}

VariablePolicyEntry ReadHeader(const VOID* Entry) {
  VariablePolicyEntry header;
  CopyMem(&header, Entry, sizeof(header));
  return header;
}

bool IsHexDigit(UINT16 Unit) {
  return (Unit >= u'0' && Unit <= u'9') || (Unit >= u'a' && Unit <= u'f') ||
         (Unit >= u'A' && Unit <= u'F');
}

// Units before the terminator of a name that is known to be terminated.
UINTN NameLength(const UINT8* Name) {
  UINTN length = 0;
  while (ReadUnit(Name, length) != 0)
    ++length;
  return length;
}

// The target name of a valid entry: its first byte and its length in units without the
// terminator; false for a name-less entry.
bool EntryName(const UINT8* Entry, const VariablePolicyEntry& Header, const UINT8** Name,
               UINTN* Length) {
  if (Header.NameOffset == Header.Size) return false;
  *Name = Entry + Header.NameOffset;
  *Length = (Header.Size - Header.NameOffset) / sizeof(CHAR16) - 1;
  return true;
}

// How well a valid entry matches Name (Length units) in namespace Guid (16 bytes): 255 for a
// name-less entry, the '#' count for a wildcard match, 0 for an exact one, NO_MATCH otherwise.
UINT32 MatchScore(const UINT8* Entry, const UINT8* Name, UINTN Length, const UINT8* Guid) {
  const VariablePolicyEntry header = ReadHeader(Entry);
  if (CompareMem(Entry + offsetof(VariablePolicyEntry, Namespace), Guid, sizeof(EFI_GUID)) != 0)
    return NO_MATCH;
  const UINT8* pattern = nullptr;
  UINTN patternLength = 0;
  if (!EntryName(Entry, header, &pattern, &patternLength)) return VARIABLE_POLICY_NAMESPACE_SCORE;
  if (patternLength != Length) return NO_MATCH;
  UINT32 score = 0;
  for (UINTN i = 0; i < Length; ++i) {
    const UINT16 wanted = ReadUnit(pattern, i);
    const UINT16 given = ReadUnit(Name, i);
    if (wanted == u'#') {
      if (!IsHexDigit(given)) return NO_MATCH;
      if (score < VARIABLE_POLICY_NAMESPACE_SCORE) ++score;
    } else if (wanted != given) {
      return NO_MATCH;
    }
  }
  return score;
}

// The best entry of the table for Name (Length units) in Guid: the lowest score, the earlier
// entry among equals; the walk stops at an exact match. Returns the entry, or null.
const UINT8* FindBestEntry(const UINT8* Name, UINTN Length, const UINT8* Guid, UINT32* Score) {
  const UINT8* best = nullptr;
  UINT32 bestScore = NO_MATCH;
  UINT32 offset = 0;
  for (UINT32 i = 0; i < gVariablePolicy.EntryCount && bestScore != 0; ++i) {
    const UINT8* entry = gVariablePolicy.Table + offset;
    const UINT32 score = MatchScore(entry, Name, Length, Guid);
    if (score < bestScore) {
      best = entry;
      bestScore = score;
    }
    offset += ReadHeader(entry).Size;
  }
  if (Score != nullptr) *Score = bestScore;
  return best;
}

// The engine's own read of a variable, through the reader start-up handed in (which sees the
// store as it is, not as the OS is shown it).
EFI_STATUS ReadForPolicy(CHAR16* Name, EFI_GUID* Guid, UINTN* Size, VOID* Data) {
  UINT32 attributes = 0;
  return gVariablePolicy.GetVariable(Name, Guid, &attributes, Size, Data);
}

// Lock type 3: the controlling variable's first byte decides. Entry is a valid table entry, its
// controlling name 2-byte aligned (the table is pool-aligned and every valid entry's size even).
EFI_STATUS CheckVariableState(const UINT8* Entry) {
  VariableLockOnVarState state;
  CopyMem(&state, Entry + POLICY_HEADER_SIZE, sizeof(state));
  // The reader gets a GUID of its own type's alignment, not a member of the packed block.
  EFI_GUID controllingGuid;
  CopyMem(&controllingGuid, &state.Namespace, sizeof(controllingGuid));
  auto* controllingName =
      reinterpret_cast<CHAR16*>(const_cast<UINT8*>(Entry + VARIABLE_POLICY_VAR_STATE_NAME_OFFSET));
  UINT8 value = 0;
  UINTN size = sizeof(value);
  const EFI_STATUS status = ReadForPolicy(controllingName, &controllingGuid, &size, &value);
  if (status == EFI_NOT_FOUND || status == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return EFI_ABORTED;
  return (size >= sizeof(value) && value == state.Value) ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
}

}  // namespace

VOID ResetVariablePolicy(EFI_GET_VARIABLE GetVariable) {
  // The buffer, if any, is kept for the entries to come.
  gVariablePolicy.EntryCount = 0;
  gVariablePolicy.UsedSize = 0;
  gVariablePolicy.GetVariable = GetVariable;
  gVariablePolicy.Locked = false;
  gVariablePolicy.Ready = true;
}

EFI_STATUS EFIAPI DisablePolicy() {
  // Before set-up there are no policies to keep in force: the engine is simply not there yet.
  if (!gVariablePolicy.Ready) return EFI_NOT_READY;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI IsPolicyEnabled(BOOLEAN* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = gVariablePolicy.Ready ? TRUE : FALSE;
  return EFI_SUCCESS;
}

bool ValidatePolicyEntry(const VariablePolicyEntry* Entry, UINTN MaxBytes) {
  if (Entry == nullptr || MaxBytes < POLICY_HEADER_SIZE) return false;
  const auto* bytes = reinterpret_cast<const UINT8*>(Entry);
  UINT16 size = 0;
  CopyMem(&size, bytes + offsetof(VariablePolicyEntry, Size), sizeof(size));
  if (size < POLICY_HEADER_SIZE || size > MaxBytes) return false;
  if (reinterpret_cast<UINTN>(bytes) > MAX_ADDRESS - size) return false;
  // From here on every read lies below size, itself within MaxBytes.
  const VariablePolicyEntry header = ReadHeader(bytes);
  if (header.Version != VARIABLE_POLICY_ENTRY_REVISION) return false;
  if (header.MaxSize == 0) return false;
  if (header.LockPolicyType > VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) return false;

  if (header.LockPolicyType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
    // The controlling name runs from offset 62 to its terminator, and the target name (if any)
    // starts right after that terminator.
    UINTN unit = VARIABLE_POLICY_VAR_STATE_NAME_OFFSET;
    for (;;) {
      if (unit > size || size - unit < sizeof(CHAR16)) return false;
      if (bytes[unit] == 0 && bytes[unit + 1] == 0) break;
      unit += sizeof(CHAR16);
    }
    if (header.NameOffset != unit + sizeof(CHAR16)) return false;
  } else if (header.NameOffset != POLICY_HEADER_SIZE) {
    return false;
  }

  if (header.NameOffset == size) return true;  // no name: the whole namespace
  if (header.NameOffset > size) return false;
  const UINTN nameBytes = size - header.NameOffset;
  if (nameBytes % sizeof(CHAR16) != 0) return false;
  // The first terminator must be the last unit: the name ends exactly at size.
  const UINT8* name = bytes + header.NameOffset;
  const UINTN units = nameBytes / sizeof(CHAR16);
  UINTN wildcards = 0;
  for (UINTN i = 0; i + 1 < units; ++i) {
    const UINT16 unit = ReadUnit(name, i);
    if (unit == 0) return false;
    if (unit == u'#' && ++wildcards > VARIABLE_POLICY_NAMESPACE_SCORE) return false;
  }
  return ReadUnit(name, units - 1) == 0;
}

EFI_STATUS EFIAPI RegisterPolicy(const VariablePolicyEntry* Entry) {
  if (!gVariablePolicy.Ready) return EFI_NOT_READY;
  if (gVariablePolicy.Locked) return EFI_WRITE_PROTECTED;
  // A caller inside SMM hands over a whole entry: its own size bounds what is read.
  if (!ValidatePolicyEntry(Entry, MAX_ADDRESS)) return EFI_INVALID_PARAMETER;
  const auto* bytes = reinterpret_cast<const UINT8*>(Entry);
  const VariablePolicyEntry header = ReadHeader(bytes);

  const UINT8* name = nullptr;
  UINTN length = 0;
  if (EntryName(bytes, header, &name, &length)) {
    UINT32 score = NO_MATCH;
    const UINT8* guid = bytes + offsetof(VariablePolicyEntry, Namespace);
    if (FindBestEntry(name, length, guid, &score) != nullptr && score == 0)
      return EFI_ALREADY_STARTED;
  }

  if (header.Size > 0xFFFFFFFFu - gVariablePolicy.UsedSize) return EFI_ABORTED;
  const UINT32 newUsed = gVariablePolicy.UsedSize + header.Size;
  if (newUsed > gVariablePolicy.Capacity) {
    if (newUsed > 0xFFFFFFFFu - (POLICY_TABLE_GRANULE - 1)) return EFI_ABORTED;
    const UINT32 newCapacity =
        (newUsed + POLICY_TABLE_GRANULE - 1) / POLICY_TABLE_GRANULE * POLICY_TABLE_GRANULE;
    auto* table = static_cast<UINT8*>(AllocatePool(newCapacity));
    if (table == nullptr) return EFI_OUT_OF_RESOURCES;
    if (gVariablePolicy.UsedSize != 0)
      CopyMem(table, gVariablePolicy.Table, gVariablePolicy.UsedSize);
    FreePool(gVariablePolicy.Table);
    gVariablePolicy.Table = table;
    gVariablePolicy.Capacity = newCapacity;
  }
  CopyMem(gVariablePolicy.Table + gVariablePolicy.UsedSize, bytes, header.Size);
  gVariablePolicy.UsedSize = newUsed;
  ++gVariablePolicy.EntryCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DumpPolicy(UINT8* Policy, UINT32* Size) {
  if (!gVariablePolicy.Ready) return EFI_NOT_READY;
  if (Size == nullptr || (*Size != 0 && Policy == nullptr)) return EFI_INVALID_PARAMETER;
  if (*Size < gVariablePolicy.UsedSize) {
    *Size = gVariablePolicy.UsedSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (gVariablePolicy.UsedSize != 0)
    CopyMem(Policy, gVariablePolicy.Table, gVariablePolicy.UsedSize);
  *Size = gVariablePolicy.UsedSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockPolicy() {
  if (!gVariablePolicy.Ready) return EFI_NOT_READY;
  if (gVariablePolicy.Locked) return EFI_WRITE_PROTECTED;
  gVariablePolicy.Locked = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PolicyCheck(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, VOID* Data) {
  (void)Data;
  if (!gVariablePolicy.Ready) return EFI_NOT_READY;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  const bool isDelete = DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;

  // The caller has made sure the name is terminated; it may be long and need not be aligned.
  const auto* name = reinterpret_cast<const UINT8*>(VariableName);
  const UINT8* entry =
      FindBestEntry(name, NameLength(name), reinterpret_cast<const UINT8*>(VendorGuid), nullptr);
  if (entry == nullptr) return EFI_SUCCESS;
  const VariablePolicyEntry header = ReadHeader(entry);

  if (!isDelete) {
    if (header.MinSize != 0 && header.MinSize > DataSize) return EFI_INVALID_PARAMETER;
    if (header.MaxSize != 0 && header.MaxSize < DataSize) return EFI_INVALID_PARAMETER;
    if ((Attributes & header.AttributesMustHave) != header.AttributesMustHave)
      return EFI_INVALID_PARAMETER;
    if ((Attributes & header.AttributesCantHave) != 0) return EFI_INVALID_PARAMETER;
  }

  switch (header.LockPolicyType) {
    case VARIABLE_POLICY_TYPE_LOCK_NOW:
      return EFI_WRITE_PROTECTED;
    case VARIABLE_POLICY_TYPE_LOCK_ON_CREATE: {
      UINTN size = 0;
      const EFI_STATUS status = ReadForPolicy(VariableName, VendorGuid, &size, nullptr);
      return status == EFI_BUFFER_TOO_SMALL ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    }
    case VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE:
      return CheckVariableState(entry);
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS RequestToLock(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  // Like every operation of the engine, nothing is judged before set-up, the arguments neither.
  if (!gVariablePolicy.Ready) return EFI_NOT_READY;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  const auto* name = reinterpret_cast<const UINT8*>(VariableName);
  if (ReadUnit(name, 0) == 0) return EFI_INVALID_PARAMETER;
  // Measured no further than the longest name an entry can hold.
  UINTN length = 0;
  while (ReadUnit(name, length) != 0) {
    if (length == LOCK_NAME_MAX_LENGTH) return EFI_BUFFER_TOO_SMALL;
    ++length;
  }
  const UINTN nameBytes = (length + 1) * sizeof(CHAR16);
  const auto size = static_cast<UINT16>(POLICY_HEADER_SIZE + nameBytes);

  auto* entry = static_cast<UINT8*>(AllocatePool(size));
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  VariablePolicyEntry header = {};
  header.Version = VARIABLE_POLICY_ENTRY_REVISION;
  header.Size = size;
  header.NameOffset = POLICY_HEADER_SIZE;
  CopyMem(&header.Namespace, VendorGuid, sizeof(EFI_GUID));
  header.MinSize = VARIABLE_POLICY_NO_MIN_SIZE;
  header.MaxSize = VARIABLE_POLICY_NO_MAX_SIZE;
  header.LockPolicyType = VARIABLE_POLICY_TYPE_LOCK_NOW;
  CopyMem(entry, &header, sizeof(header));
  CopyMem(entry + POLICY_HEADER_SIZE, name, nameBytes);

  EFI_STATUS status = RegisterPolicy(reinterpret_cast<VariablePolicyEntry*>(entry));
  if (status == EFI_ALREADY_STARTED) {
    // Another policy has this exact name: fine only if it already locks the variable. The pool
    // copy of the name is aligned, unlike the caller's may be.
    EFI_GUID guid;
    CopyMem(&guid, VendorGuid, sizeof(guid));
    status = PolicyCheck(reinterpret_cast<CHAR16*>(entry + POLICY_HEADER_SIZE), &guid, 0, 0,
                         nullptr) == EFI_WRITE_PROTECTED
                 ? EFI_SUCCESS
                 : EFI_ACCESS_DENIED;
  }
  // The entry is a copy of the caller's name: no request's bytes stay behind in freed pool.
  ZeroMem(entry, size);
  FreePool(entry);
  return status;
}

VOID LockVariablePolicy() {
  (void)LockPolicy();
}

#if defined(VARSMM_HOST_BUILD)
UINT32 PolicyTableSize() {
  return gVariablePolicy.UsedSize;
}

UINT32 PolicyEntryCount() {
  return gVariablePolicy.EntryCount;
}

VOID ResetVariablePolicyState() {
  gVariablePolicy = {};
}
#endif
