// The variable policy engine: rules that bind a variable name (with '#' standing for one
// hexadecimal digit) or a whole vendor-GUID namespace to size limits, attribute requirements and a
// lock condition. Drivers register them until the platform locks down; from then on every
// SetVariable request is judged by the best-matching rule.
#pragma once

#include "common/uefi/Base.h"
#include "common/uefi/SystemTable.h"

// A policy as registered, dumped and carried in SMI requests (packed, little-endian). The name,
// when present, starts at NameOffset and its terminator ends exactly at Size; lock type 3 puts a
// VariableLockOnVarState block and the controlling variable's name between the header and it.
#pragma pack(push, 1)
struct VariablePolicyEntry {
  UINT32 Version;  // VARIABLE_POLICY_ENTRY_REVISION
  UINT16 Size;     // the whole entry in bytes
  UINT16 NameOffset;
  EFI_GUID Namespace;
  UINT32 MinSize;  // 0: none
  UINT32 MaxSize;  // never 0; VARIABLE_POLICY_NO_MAX_SIZE: none
  UINT32 AttributesMustHave;
  UINT32 AttributesCantHave;
  UINT8 LockPolicyType;  // VARIABLE_POLICY_TYPE_*
  UINT8 Reserved[3];
};
struct VariableLockOnVarState {
  EFI_GUID Namespace;  // the controlling variable's vendor GUID
  UINT8 Value;         // the value of its first byte that locks
  UINT8 Reserved;
  // the controlling variable's name follows (UTF-16, with terminator)
};
#pragma pack(pop)
static_assert(sizeof(VariablePolicyEntry) == 44);
static_assert(offsetof(VariablePolicyEntry, NameOffset) == 6);
static_assert(offsetof(VariablePolicyEntry, Namespace) == 8);
static_assert(offsetof(VariablePolicyEntry, MinSize) == 24);
static_assert(offsetof(VariablePolicyEntry, MaxSize) == 28);
static_assert(offsetof(VariablePolicyEntry, AttributesMustHave) == 32);
static_assert(offsetof(VariablePolicyEntry, AttributesCantHave) == 36);
static_assert(offsetof(VariablePolicyEntry, LockPolicyType) == 40);
static_assert(sizeof(VariableLockOnVarState) == 18);

inline constexpr UINT32 VARIABLE_POLICY_ENTRY_REVISION = 0x10000;
inline constexpr UINT32 VARIABLE_POLICY_NO_MIN_SIZE = 0;
inline constexpr UINT32 VARIABLE_POLICY_NO_MAX_SIZE = 0xFFFFFFFF;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_NO_LOCK = 0;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_LOCK_NOW = 1;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_LOCK_ON_CREATE = 2;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE = 3;
// Where a lock-type-3 entry's controlling name starts (header + VariableLockOnVarState).
inline constexpr UINT16 VARIABLE_POLICY_VAR_STATE_NAME_OFFSET = 62;
// The score of a name-less (whole-namespace) match; '#' counts stop just below it.
inline constexpr UINT8 VARIABLE_POLICY_NAMESPACE_SCORE = 255;

// The SMM protocol of the engine: a revision and five members.
inline constexpr UINT64 VARIABLE_POLICY_PROTOCOL_REVISION = 0x10000;
typedef EFI_STATUS(EFIAPI* DISABLE_VARIABLE_POLICY)();
typedef EFI_STATUS(EFIAPI* IS_VARIABLE_POLICY_ENABLED)(BOOLEAN* State);
typedef EFI_STATUS(EFIAPI* REGISTER_VARIABLE_POLICY)(const VariablePolicyEntry* Entry);
typedef EFI_STATUS(EFIAPI* DUMP_VARIABLE_POLICY)(UINT8* Policy, UINT32* Size);
typedef EFI_STATUS(EFIAPI* LOCK_VARIABLE_POLICY)();
struct VariablePolicyProtocol {
  UINT64 Revision;
  DISABLE_VARIABLE_POLICY DisablePolicy;
  IS_VARIABLE_POLICY_ENABLED IsPolicyEnabled;
  REGISTER_VARIABLE_POLICY RegisterPolicy;
  DUMP_VARIABLE_POLICY DumpPolicy;
  LOCK_VARIABLE_POLICY LockPolicy;
};
static_assert(offsetof(VariablePolicyProtocol, DisablePolicy) == 8);
static_assert(offsetof(VariablePolicyProtocol, IsPolicyEnabled) == 16);
static_assert(offsetof(VariablePolicyProtocol, RegisterPolicy) == 24);
static_assert(offsetof(VariablePolicyProtocol, DumpPolicy) == 32);
static_assert(offsetof(VariablePolicyProtocol, LockPolicy) == 40);
static_assert(sizeof(VariablePolicyProtocol) == 48);

// {5640E7E6-C937-4952-BA87-956B514231ED}
inline constexpr EFI_GUID kVariablePolicyProtocolGuid = {
    0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}};

// The interface start-up installs last on the shared handle.
extern constinit VariablePolicyProtocol gVariablePolicyProtocol;

// Sets the engine up (constructor step): GetVariable becomes the engine's own reader of
// controlling variables (it must see every variable the store holds), the table is
// emptied, the locked flag cleared and the engine marked ready. Until then every operation
// answers EFI_NOT_READY.
VOID ResetVariablePolicy(EFI_GET_VARIABLE GetVariable);

// The protocol members.
// EFI_WRITE_PROTECTED: policies cannot be switched off (EFI_NOT_READY before set-up).
EFI_STATUS EFIAPI DisablePolicy();
// EFI_SUCCESS (EFI_INVALID_PARAMETER for a null State); *State TRUE once the engine is ready.
EFI_STATUS EFIAPI IsPolicyEnabled(BOOLEAN* State);
// Appends a copy of Entry. EFI_NOT_READY, EFI_WRITE_PROTECTED (locked), EFI_INVALID_PARAMETER
// (invalid entry), EFI_ALREADY_STARTED (an exact match for its name exists), EFI_ABORTED (the
// table would pass 4 GiB), EFI_OUT_OF_RESOURCES; the table is unchanged on every failure.
EFI_STATUS EFIAPI RegisterPolicy(const VariablePolicyEntry* Entry);
// Copies the table (the entries back to back) into Policy. EFI_NOT_READY; EFI_INVALID_PARAMETER
// for a null Size or a non-zero *Size with a null Policy; EFI_BUFFER_TOO_SMALL with *Size set to
// the bytes needed; else EFI_SUCCESS with *Size the bytes copied.
EFI_STATUS EFIAPI DumpPolicy(UINT8* Policy, UINT32* Size);
// EFI_SUCCESS, or EFI_WRITE_PROTECTED when already locked (EFI_NOT_READY before set-up).
EFI_STATUS EFIAPI LockPolicy();

// True when Entry (of at most MaxBytes readable bytes) is a well-formed policy entry.
bool ValidatePolicyEntry(const VariablePolicyEntry* Entry, UINTN MaxBytes);

// The check handler: judges a SetVariable request by the best-matching policy. EFI_SUCCESS when
// none matches or the policy allows it; EFI_INVALID_PARAMETER (size or attributes),
// EFI_WRITE_PROTECTED (locked), EFI_ABORTED (the controlling variable could not be read),
// EFI_NOT_READY before set-up. Lock types 2 and 3 read through the engine's reader with the
// runtime-access check switched off for that read: a variable hidden from the OS still counts.
EFI_STATUS EFIAPI PolicyCheck(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, VOID* Data);

// Locks Name/Guid at once by registering a lock-now policy. EFI_SUCCESS also when it is locked
// already; EFI_ACCESS_DENIED when another policy with its exact name does not lock it;
// EFI_NOT_READY before set-up, whatever the arguments; EFI_INVALID_PARAMETER for a null or empty
// name or a null GUID; EFI_BUFFER_TOO_SMALL when the name does not fit an entry of 0xFFFF bytes;
// EFI_OUT_OF_RESOURCES; otherwise RegisterPolicy's status. The entry it builds is freed on every
// path.
EFI_STATUS RequestToLock(const CHAR16* VariableName, const EFI_GUID* VendorGuid);

// The ready-to-lock step of the engine: LockPolicy, its status not needed.
VOID LockVariablePolicy();

#if defined(VARSMM_HOST_BUILD)
// The table as it stands (for tests): the bytes used and the number of entries.
UINT32 PolicyTableSize();
UINT32 PolicyEntryCount();
// Returns the engine to its load-time state (not ready, no table; the pool it used belongs to the
// Machine that is torn down with the test).
VOID ResetVariablePolicyState();
#endif
