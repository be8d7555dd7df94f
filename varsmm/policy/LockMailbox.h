// The lock mailbox and the setup passwords: four pseudo-variables through which the setup browser
// (or any caller of SetVariable) verifies and changes the passwords kept in "ZOLQSBSetup", the lock
// state they drive, mirrored into "NvLockMailbox", and the late write restriction that refuses
// writes of protected variables while the platform is locked.
#pragma once

#include "common/uefi/Base.h"

// {5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF}: "$SETUPPASSWD", "$SETUPPASSWDANY", "$SETADMINPASSWD",
// "$SETUSERPASSWD" (never stored).
inline constexpr EFI_GUID kSetupPasswordGuid = {
    0x5855CE1B, 0xFB8E, 0x47E4, {0xBC, 0x1A, 0x39, 0xEC, 0xAA, 0x0C, 0x96, 0xCF}};
// {C811FA38-42C8-4579-A9BB-60E94EDDFB34}: "ZOLQSBSetup", the setup browser's password store.
inline constexpr EFI_GUID kZolqsbSetupGuid = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
// {504AF431-3025-4D32-9FBF-E9F31855551D}: "NvLockMailbox", 8 bytes: 1 locked, 0 unlocked.
inline constexpr EFI_GUID kNvLockMailboxGuid = {
    0x504AF431, 0x3025, 0x4D32, {0x9F, 0xBF, 0xE9, 0xF3, 0x18, 0x55, 0x55, 0x1D}};
// {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}: "Setup" and the setup browser's other variables.
inline constexpr EFI_GUID kSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// {01368881-C4AD-4B1D-B631-D57A8EC8DB6B}: "MonotonicCounter" (and the PEI-phase variables).
inline constexpr EFI_GUID kMonotonicCounterGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
// {2441822E-7E0C-4D66-8F32-C9B2EACE4003}: SMM configuration table, the one-byte restriction switch.
inline constexpr EFI_GUID kRestrictionSwitchTableGuid = {
    0x2441822E, 0x7E0C, 0x4D66, {0x8F, 0x32, 0xC9, 0xB2, 0xEA, 0xCE, 0x40, 0x03}};
// {1BD378D6-D2D6-417F-87F6-9E52F28DCB2F}: SMM configuration table, 8 bytes: SuspendRestriction.
inline constexpr EFI_GUID kSuspendRestrictionTableGuid = {
    0x1BD378D6, 0xD2D6, 0x417F, {0x87, 0xF6, 0x9E, 0x52, 0xF2, 0x8D, 0xCB, 0x2F}};

// The status of a password request the hook answered in full (a verification that unlocked, a
// change that was stored). Not a UEFI code: it has the error bit, so nothing treats the
// pseudo-variable as written.
inline constexpr EFI_STATUS VARSMM_HANDLED = 0x800000000000005FULL;

// Byte offset of the lock-feature switch in "Setup" (0: the feature is off), and the size of the
// buffer "Setup" is read into.
inline constexpr UINTN SETUP_LOCK_SWITCH_OFFSET = 3208;
inline constexpr UINTN SETUP_READ_SIZE = 3383;
// "ZOLQSBSetup": the user field at 0, the administrator field at 40, one browser byte at 80.
inline constexpr UINTN ZOLQSB_SETUP_SIZE = 81;
inline constexpr UINTN ZOLQSB_USER_FIELD = 0;
inline constexpr UINTN ZOLQSB_ADMIN_FIELD = 40;
// Failed verifications counted while locked after which every verification is refused.
inline constexpr UINT16 PASSWORD_FAILURE_LIMIT = 3;

typedef EFI_STATUS(EFIAPI* SUSPEND_RESTRICTION)(BOOLEAN Enable);
// The 8 bytes of the SMM configuration table {1BD378D6-...}.
struct SuspendRestrictionTable {
  SUSPEND_RESTRICTION SuspendRestriction;
};
static_assert(sizeof(SuspendRestrictionTable) == 8);

// The first SetVariable hook. Answers the four password pseudo-variables itself (they never reach
// the store), refuses "NvLockMailbox" with runtime access, locks at the start of runtime, and while
// locked after the write-restriction request refuses protected variables with
// EFI_SECURITY_VIOLATION. Declines (EFI_UNSUPPORTED) everything else.
EFI_STATUS EFIAPI LockMailboxHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, VOID* Data);
// Published to other SMM drivers: FALSE suspends the restriction (and the mailbox reads), TRUE
// resumes them. Returns 0.
EFI_STATUS EFIAPI SuspendRestriction(BOOLEAN Enable);

#if defined(VARSMM_HOST_BUILD)
// The lock state as the hook holds it (for tests).
struct LockMailboxStateView {
  bool Locked;
  UINT16 FailureCount;
  bool RuntimeLockDone;
  UINT8 FeatureSwitch;  // 0xFF until "Setup" was read
  UINT8 RestrictionSwitch;
  bool Suspended;
};
LockMailboxStateView CurrentLockMailboxState();
// Returns the lock mailbox to its load-time state.
VOID ResetLockMailboxState();
#endif
