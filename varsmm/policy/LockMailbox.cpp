// The lock mailbox hook: the lock-feature switch, the password pseudo-variables, the lock state and
// its mirror "NvLockMailbox", the late write restriction and the two SMM configuration tables
// through which other SMM drivers reach the restriction.
#include "common/Driver.h"

#include "varsmm/policy/LockMailbox.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/uefi/Smm.h"
#include "common/uefi/SystemTable.h"
#include "varsmm/Flags.h"
#include "varsmm/frame/Shadow.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/policy/SetupPassword.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/KeepRules.h"
#include "varsmm/services/SetVariable.h"

namespace {

struct LockMailboxGlobals {
  bool SwitchRead;          // "Setup" has been read
  UINT8 FeatureSwitch;      // its byte at 3208; 0xFF (on) until read
  bool Locked;              // the lock state
  UINT64 MailboxValue;      // last read from or written to "NvLockMailbox"
  bool RuntimeLockDone;     // locked at the start of runtime; the mailbox is no longer read
  UINT16 FailureCount;      // failed verifications counted while locked
  UINT8 RestrictionSwitch;  // published: 0 turns the late write restriction off
  UINT8 Suspended;          // set through SuspendRestriction(FALSE)
  bool SwitchTableInstalled;
  bool SuspendTableInstalled;
};

constexpr LockMailboxGlobals kLockMailboxAtLoad = {.FeatureSwitch = 0xFF, .RestrictionSwitch = 1};
constinit LockMailboxGlobals gLockMailbox = kLockMailboxAtLoad;
constinit SuspendRestrictionTable gSuspendRestrictionTable = {SuspendRestriction};

constexpr UINT32 MAILBOX_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT64 MAILBOX_LOCKED = 1;
constexpr UINT64 MAILBOX_UNLOCKED = 0;

enum class PasswordRequest { None, Verify, SetAdmin, SetUser };
enum class PasswordMatch { NoPassword, NoMatch, Administrator, User };

PasswordRequest ClassifyRequest(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (!CompareGuid(*VendorGuid, kSetupPasswordGuid)) return PasswordRequest::None;
  if (SameString(VariableName, u"$SETUPPASSWD") || SameString(VariableName, u"$SETUPPASSWDANY")) {
    return PasswordRequest::Verify;
  }
  if (SameString(VariableName, u"$SETADMINPASSWD")) return PasswordRequest::SetAdmin;
  if (SameString(VariableName, u"$SETUSERPASSWD")) return PasswordRequest::SetUser;
  return PasswordRequest::None;
}

// The store read of the hook's own variables. Once the OS runs, ReadVariable hides variables
// without runtime access from callers; the hook judges by the store as it is, or a password store
// kept from the OS would read as "no password" and let the empty password unlock.
EFI_STATUS ReadStored(const CHAR16* Name, const EFI_GUID& Guid, UINT32* Attributes, UINTN* Size,
                      VOID* Data) {
  EFI_GUID guid = Guid;
  const bool hiding = RuntimeCheckActive();
  if (hiding) (void)SetRuntimeAccessBypass(TRUE);
  const EFI_STATUS status = ReadVariable(const_cast<CHAR16*>(Name), &guid, Attributes, Size, Data);
  if (hiding) (void)SetRuntimeAccessBypass(FALSE);
  return status;
}

// Reads the lock-feature switch until a read of "Setup" succeeds. Kept out of the hook's frame:
// the buffer is large and the hook is entered again by its own mailbox writes.
[[gnu::noinline]] VOID ResolveFeatureSwitch() {
  if (gLockMailbox.SwitchRead) return;
  UINT8 setup[SETUP_READ_SIZE];
  ZeroMem(setup, sizeof setup);
  UINTN size = sizeof setup;
  if (EFI_ERROR(ReadStored(u"Setup", kSetupVariableGuid, nullptr, &size, setup))) return;
  gLockMailbox.SwitchRead = true;
  gLockMailbox.FeatureSwitch = setup[SETUP_LOCK_SWITCH_OFFSET];
}

// Writes Value to "NvLockMailbox" through the whole SetVariable path (this hook included, which
// lets the mailbox through). A failed write leaves the lock state as the caller set it.
VOID WriteMailbox(UINT64 Value) {
  CHAR16 name[] = u"NvLockMailbox";
  EFI_GUID guid = kNvLockMailboxGuid;
  UINT64 data = Value;
  gLockMailbox.MailboxValue = Value;
  (void)SetVariableAndSync(name, &guid, MAILBOX_ATTRIBUTES, sizeof data, &data);
}

VOID Lock() {
  gLockMailbox.Locked = true;
  WriteMailbox(MAILBOX_LOCKED);
}

VOID Unlock() {
  gLockMailbox.Locked = false;
  WriteMailbox(MAILBOX_UNLOCKED);
}

VOID RefreshLockState() {
  UINT64 value = 0;
  UINTN size = sizeof value;
  if (EFI_ERROR(ReadStored(u"NvLockMailbox", kNvLockMailboxGuid, nullptr, &size, &value))) return;
  gLockMailbox.MailboxValue = value;
  gLockMailbox.Locked = value == MAILBOX_LOCKED;
}

VOID PublishTables() {
  EFI_SMM_SYSTEM_TABLE2* smst = gFrame.Smst;
  if (smst == nullptr) return;
  if (!gLockMailbox.SwitchTableInstalled) {
    gLockMailbox.SwitchTableInstalled = !EFI_ERROR(smst->SmmInstallConfigurationTable(
        smst, &kRestrictionSwitchTableGuid, &gLockMailbox.RestrictionSwitch,
        sizeof gLockMailbox.RestrictionSwitch));
  }
  if (!gLockMailbox.SuspendTableInstalled) {
    gLockMailbox.SuspendTableInstalled = !EFI_ERROR(smst->SmmInstallConfigurationTable(
        smst, &kSuspendRestrictionTableGuid, &gSuspendRestrictionTable,
        sizeof gSuspendRestrictionTable));
  }
}

// "ZOLQSBSetup" as read into SMRAM: it holds both password fields, so it is zeroed on every path.
struct StoredPasswords {
  StoredPasswords() = default;
  StoredPasswords(const StoredPasswords&) = delete;
  StoredPasswords& operator=(const StoredPasswords&) = delete;
  ~StoredPasswords() { ScrubSecret(Bytes, sizeof Bytes); }

  EFI_STATUS Read() {
    ZeroMem(Bytes, sizeof Bytes);
    Size = sizeof Bytes;
    return ReadStored(u"ZOLQSBSetup", kZolqsbSetupGuid, &Attributes, &Size, Bytes);
  }

  UINT8 Bytes[ZOLQSB_SETUP_SIZE];
  UINTN Size = 0;
  UINT32 Attributes = 0;
};

PasswordMatch MatchStoredPassword(const UINT8* Data, UINTN DataSize) {
  StoredPasswords stored;
  if (EFI_ERROR(stored.Read())) return PasswordMatch::NoPassword;
  const UINT8* user = stored.Bytes + ZOLQSB_USER_FIELD;
  const UINT8* admin = stored.Bytes + ZOLQSB_ADMIN_FIELD;
  const bool userSet = !FieldEmpty(user);
  const bool adminSet = !FieldEmpty(admin);
  if (!userSet && !adminSet) return PasswordMatch::NoPassword;

  const UINTN size = PasswordSize(Data, DataSize);
  if (size < PASSWORD_MIN_SIZE || size > PASSWORD_FIELD_SIZE) return PasswordMatch::NoMatch;
  PasswordField plain;
  PasswordField scrambled;
  PlainPasswordField(Data, size, &plain);
  ScrambledPasswordField(Data, size, &scrambled);
  // All four comparisons run whatever the first ones found. A field that is not set matches
  // nothing: a password of zero characters would otherwise equal it.
  const bool adminPlain = SameField(plain.Bytes, admin);
  const bool adminScrambled = SameField(scrambled.Bytes, admin);
  const bool userPlain = SameField(plain.Bytes, user);
  const bool userScrambled = SameField(scrambled.Bytes, user);
  const bool isAdmin = adminSet && (adminPlain || adminScrambled);
  const bool isUser = userSet && (userPlain || userScrambled);
  if (isAdmin) return PasswordMatch::Administrator;
  if (isUser) return PasswordMatch::User;
  return PasswordMatch::NoMatch;
}

bool IsEmptyPassword(const UINT8* Data, UINTN DataSize) {
  if (DataSize != PASSWORD_MIN_SIZE) return false;
  UINT8 any = 0;
  for (UINTN i = 0; i < DataSize; ++i)
    any |= Data[i];
  return any == 0;
}

EFI_STATUS VerifyPassword(const UINT8* Data, UINTN DataSize) {
  if (gLockMailbox.FailureCount >= PASSWORD_FAILURE_LIMIT) return EFI_ACCESS_DENIED;
  switch (MatchStoredPassword(Data, DataSize)) {
    case PasswordMatch::Administrator:
    case PasswordMatch::User:
      Unlock();
      gLockMailbox.FailureCount = 0;
      return VARSMM_HANDLED;
    case PasswordMatch::NoMatch:
      gLockMailbox.FailureCount =
          gLockMailbox.Locked ? static_cast<UINT16>(gLockMailbox.FailureCount + 1) : 0;
      Lock();
      return EFI_SECURITY_VIOLATION;
    case PasswordMatch::NoPassword:
      break;
  }
  if (IsEmptyPassword(Data, DataSize)) {
    Unlock();
    gLockMailbox.FailureCount = 0;
    return VARSMM_HANDLED;
  }
  Lock();
  return EFI_NOT_READY;
}

EFI_STATUS ChangePassword(PasswordRequest Request, const UINT8* Data, UINTN DataSize) {
  if (gLockMailbox.Locked) return EFI_SECURITY_VIOLATION;
  const UINTN size = PasswordSize(Data, DataSize);
  if (size < PASSWORD_MIN_SIZE || size > PASSWORD_FIELD_SIZE) return EFI_INVALID_PARAMETER;
  StoredPasswords stored;
  const EFI_STATUS readStatus = stored.Read();
  if (EFI_ERROR(readStatus)) return readStatus;
  const UINTN field = Request == PasswordRequest::SetAdmin ? ZOLQSB_ADMIN_FIELD : ZOLQSB_USER_FIELD;
  // A store too short for the field would keep only part of the new password, which then never
  // verifies: refuse instead of reporting a change that did not happen.
  if (stored.Size < field + PASSWORD_FIELD_SIZE) return EFI_BAD_BUFFER_SIZE;
  {
    PasswordField scrambled;
    ScrambledPasswordField(Data, size, &scrambled);
    CopyMem(stored.Bytes + field, scrambled.Bytes, PASSWORD_FIELD_SIZE);
  }
  CHAR16 name[] = u"ZOLQSBSetup";
  EFI_GUID guid = kZolqsbSetupGuid;
  const EFI_STATUS status =
      WriteVariable(name, &guid, stored.Attributes, stored.Size, stored.Bytes);
  if (EFI_ERROR(status)) return status;
  // The request itself ends with an error status, after which no shadow is refreshed: the new
  // field is mirrored to the DXE side here, as any stored change is.
  (void)SyncAfterSetVariable(stored.Attributes, stored.Size, EFI_SUCCESS);
  return VARSMM_HANDLED;
}

// True when the late write restriction refuses the request.
bool RestrictionRefuses(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                        UINTN DataSize, const VOID* Data) {
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) return false;
  if (CompareGuid(*VendorGuid, kMonotonicCounterGuid) &&
      SameString(VariableName, u"MonotonicCounter")) {
    // The counter only ever counts up by one.
    if (DataSize != sizeof(UINT32) || Data == nullptr) return true;
    UINT32 current = 0;
    UINTN size = sizeof current;
    if (EFI_ERROR(
            ReadStored(u"MonotonicCounter", kMonotonicCounterGuid, nullptr, &size, &current))) {
      return true;
    }
    UINT32 next = 0;
    CopyMem(&next, Data, sizeof next);
    return next != static_cast<UINT32>(current + 1);
  }
  if (!AnyPredicate(ReclaimKeepRules, VariableName, VendorGuid)) return false;
  return !CompareGuid(*VendorGuid, kMorControlGuid) &&
         !CompareGuid(*VendorGuid, kMorControlLockGuid);
}

}  // namespace

EFI_STATUS EFIAPI LockMailboxHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, VOID* Data) {
  // The SetVariable rules ran first: the name and the GUID are there, and Data holds DataSize
  // bytes.
  ResolveFeatureSwitch();
  const PasswordRequest request = ClassifyRequest(VariableName, VendorGuid);
  if (gLockMailbox.FeatureSwitch == 0) {
    return request == PasswordRequest::None ? EFI_UNSUPPORTED : EFI_NOT_STARTED;
  }
  if (CompareGuid(*VendorGuid, kNvLockMailboxGuid) && SameString(VariableName, u"NvLockMailbox")) {
    return (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
  }
  if (!gLockMailbox.RuntimeLockDone && gVarSmmFlags.Runtime) {
    gLockMailbox.RuntimeLockDone = true;
    Lock();
  }
  PublishTables();
  if (gLockMailbox.Suspended == 0 && !gLockMailbox.RuntimeLockDone) RefreshLockState();

  const UINT8* bytes = static_cast<const UINT8*>(Data);
  if (request == PasswordRequest::Verify) return VerifyPassword(bytes, DataSize);
  if (request != PasswordRequest::None) return ChangePassword(request, bytes, DataSize);

  if (gVarSmmFlags.WriteRestricted && gLockMailbox.RestrictionSwitch != 0 && gLockMailbox.Locked &&
      gLockMailbox.Suspended == 0 &&
      RestrictionRefuses(VariableName, VendorGuid, Attributes, DataSize, Data)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SuspendRestriction(BOOLEAN Enable) {
  gLockMailbox.Suspended = Enable == FALSE ? 1 : 0;
  return EFI_SUCCESS;
}

#if defined(VARSMM_HOST_BUILD)
LockMailboxStateView CurrentLockMailboxState() {
  return {gLockMailbox.Locked,        gLockMailbox.FailureCount,      gLockMailbox.RuntimeLockDone,
          gLockMailbox.FeatureSwitch, gLockMailbox.RestrictionSwitch, gLockMailbox.Suspended != 0};
}

VOID ResetLockMailboxState() {
  gLockMailbox = kLockMailboxAtLoad;
  gSuspendRestrictionTable = {SuspendRestriction};
}
#endif
