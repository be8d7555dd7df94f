// The lock mailbox on the booted driver, natively linked and as the PE32+ image: the lock state
// each event leads to, the failure limit, the password forms and sizes, the change of a stored
// password, the feature switch, the late write restriction with its two published tables, and the
// guard of the late-protected setup variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/SetupBrowser.h"
#include "host/StatusText.h"
#include "host/VariableSmiClient.h"
#include "tests/frame/BootedDriver.h"
#include "varsmm/policy/LockMailbox.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/store/NvarRecord.h"

namespace {

using test::BootedDriverTest;
using test::ReadBack;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS_RT = NV | BS | RT;

constexpr EFI_GUID kGlobalGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
constexpr EFI_GUID kDefaultsGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
constexpr EFI_GUID kPchSetupGuid = {
    0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}};
constexpr EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

const std::u16string kVerify = u"$SETUPPASSWD";
const std::u16string kVerifyAny = u"$SETUPPASSWDANY";
const std::u16string kSetAdmin = u"$SETADMINPASSWD";
const std::u16string kSetUser = u"$SETUSERPASSWD";
const std::u16string kAdminPassword = u"Adm1nPass";
const std::u16string kUserPassword = u"us3rpass";

Bytes Mailbox(uint64_t value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

Bytes Counter(uint32_t value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// "Setup" as the board stores it, with the lock-feature switch at 3208.
Bytes SetupData(uint8_t featureSwitch) {
  Bytes setup(3368, 0);
  setup[0] = 1;
  setup[SETUP_LOCK_SWITCH_OFFSET] = featureSwitch;
  return setup;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

Bytes Utf16(const std::u16string& text) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// What the flash holds when the platform boots.
struct Board {
  uint8_t featureSwitch = 1;
  std::optional<Bytes> setup;  // "Setup" as stored in place of SetupData(featureSwitch)
  std::optional<Bytes> passwords = host::ZolqsbSetupData(
      host::ScrambledPasswordField(kUserPassword), host::ScrambledPasswordField(kAdminPassword));
  bool passwordsAtRuntime = true;   // "ZOLQSBSetup" with runtime access
  std::optional<uint64_t> mailbox;  // written once the driver runs
  std::optional<uint32_t> counter = 41;
};

class LockMailboxTest : public BootedDriverTest {
 protected:
  void Boot(const Board& board = {}) {
    // The board's own standard defaults (one setup variable) keep the firmware's out, so that
    // first boot keeps "Setup" as stored.
    const Bytes defaults = test::StoreWith(
        {test::Variable(u"PchSetup", kPchSetupGuid, Bytes(16, 1), NVAR_RUNTIME)}, 0x100);
    std::vector<test::VariableContent> variables = {
        test::Variable(u"StdDefaults", kDefaultsGuid, defaults),
        test::Variable(u"Setup", kSetupVariableGuid,
                       board.setup ? *board.setup : SetupData(board.featureSwitch), NVAR_RUNTIME)};
    if (board.passwords) {
      variables.push_back(test::Variable(u"ZOLQSBSetup", kZolqsbSetupGuid, *board.passwords,
                                         board.passwordsAtRuntime ? NVAR_RUNTIME : 0));
    }
    if (board.counter) {
      variables.push_back(test::Variable(u"MonotonicCounter", kMonotonicCounterGuid,
                                         Counter(*board.counter), NVAR_RUNTIME));
    }
    Platform({}, test::FlashAreaWith(variables));
    const EFI_STATUS started = Start();
    ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
    // The mailbox is volatile: other firmware writes it in each boot.
    if (board.mailbox) {
      ASSERT_EQ(EFI_SUCCESS, WriteMailbox(*board.mailbox));
    }
  }

  // A write through the service table's SetVariable; the name and data lie in buffers of exactly
  // their size.
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const Bytes& data) {
    return Write(platform().ServiceTable()->SetVariable, name, attributes, data, guid);
  }
  EFI_STATUS Password(const std::u16string& name, const Bytes& data) {
    return Set(name, kSetupPasswordGuid, NV_BS_RT, data);
  }
  EFI_STATUS Verify(const std::u16string& password) {
    return Password(kVerify, host::PasswordRequestData(password));
  }
  ReadBack Get(const std::u16string& name, const EFI_GUID& guid) {
    return Read(*SmmVariable(), name, guid);
  }
  std::optional<uint64_t> MailboxValue() {
    const ReadBack read = Get(u"NvLockMailbox", kNvLockMailboxGuid);
    if (read.status != EFI_SUCCESS || read.data.size() != sizeof(uint64_t)) return std::nullopt;
    uint64_t value = 0;
    std::memcpy(&value, read.data.data(), sizeof value);
    return value;
  }
  EFI_STATUS WriteMailbox(uint64_t value) {
    return Set(u"NvLockMailbox", kNvLockMailboxGuid, BS, Mailbox(value));
  }
  // Whether the hook holds the platform locked, without changing anything: a password change of
  // 4 bytes is refused for the lock (EFI_SECURITY_VIOLATION) before its size
  // (EFI_INVALID_PARAMETER).
  bool Locked() {
    const EFI_STATUS status = Password(kSetUser, {'a', 0, 'b', 0});
    EXPECT_TRUE(status == EFI_SECURITY_VIOLATION || status == EFI_INVALID_PARAMETER)
        << host::StatusName(status);
    return status == EFI_SECURITY_VIOLATION;
  }
  // The write-restriction request from outside SMM.
  void RestrictWrites() {
    host::VariableSmiClient client(machine());
    ASSERT_EQ(EFI_SUCCESS, client.WriteRestriction());
  }
};

enum class Start { Unlocked, Locked };
enum class Event {
  RightPassword,
  WrongPassword,
  NoPasswordEmptyRequest,
  NoPasswordOtherRequest,
  Runtime,
  MailboxReadsLocked,
  MailboxReadsUnlocked,
  SuspendedMailboxChange,
};

struct LockCase {
  const char* what;
  Start from;
  Event event;
  EFI_STATUS status;  // of the event's request (EFI_SUCCESS where the event is no request)
  bool locked;        // afterwards
};

// From each state, every event of the lock state's life.
const LockCase kLockCases[] = {
    {"unlocked, right password", Start::Unlocked, Event::RightPassword, VARSMM_HANDLED, false},
    {"locked, right password", Start::Locked, Event::RightPassword, VARSMM_HANDLED, false},
    {"unlocked, wrong password", Start::Unlocked, Event::WrongPassword, EFI_SECURITY_VIOLATION,
     true},
    {"locked, wrong password", Start::Locked, Event::WrongPassword, EFI_SECURITY_VIOLATION, true},
    {"unlocked, no password, empty request", Start::Unlocked, Event::NoPasswordEmptyRequest,
     VARSMM_HANDLED, false},
    {"locked, no password, empty request", Start::Locked, Event::NoPasswordEmptyRequest,
     VARSMM_HANDLED, false},
    {"unlocked, no password, other request", Start::Unlocked, Event::NoPasswordOtherRequest,
     EFI_NOT_READY, true},
    {"locked, no password, other request", Start::Locked, Event::NoPasswordOtherRequest,
     EFI_NOT_READY, true},
    {"unlocked, runtime", Start::Unlocked, Event::Runtime, EFI_SUCCESS, true},
    {"locked, runtime", Start::Locked, Event::Runtime, EFI_SUCCESS, true},
    {"unlocked, mailbox reads 1", Start::Unlocked, Event::MailboxReadsLocked, EFI_SUCCESS, true},
    {"locked, mailbox reads 1", Start::Locked, Event::MailboxReadsLocked, EFI_SUCCESS, true},
    {"unlocked, mailbox reads 0", Start::Unlocked, Event::MailboxReadsUnlocked, EFI_SUCCESS, false},
    {"locked, mailbox reads 0", Start::Locked, Event::MailboxReadsUnlocked, EFI_SUCCESS, false},
    {"unlocked, suspended, mailbox set to 1", Start::Unlocked, Event::SuspendedMailboxChange,
     EFI_SUCCESS, false},
    {"locked, suspended, mailbox set to 0", Start::Locked, Event::SuspendedMailboxChange,
     EFI_SUCCESS, true},
};

TEST_P(LockMailboxTest, EachEventLeadsFromEachStateToItsLockState) {
  for (const LockCase& c : kLockCases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Board board;
    const bool noPassword =
        c.event == Event::NoPasswordEmptyRequest || c.event == Event::NoPasswordOtherRequest;
    if (noPassword) board.passwords = host::ZolqsbSetupData({}, {});
    board.mailbox = c.from == Start::Locked ? 1 : 0;
    Boot(board);
    ASSERT_EQ(c.from == Start::Locked, Locked());

    EFI_STATUS status = EFI_SUCCESS;
    switch (c.event) {
      case Event::RightPassword:
        status = Verify(kAdminPassword);
        break;
      case Event::WrongPassword:
        status = Verify(u"not-the-password");
        break;
      case Event::NoPasswordEmptyRequest:
        status = Password(kVerify, Bytes(6, 0));
        break;
      case Event::NoPasswordOtherRequest:
        status = Verify(u"anything");
        break;
      case Event::Runtime:
        ASSERT_EQ(EFI_SUCCESS, platform().EnterPhase(host::Phase::Runtime));
        break;
      case Event::MailboxReadsLocked:
        ASSERT_EQ(EFI_SUCCESS, WriteMailbox(1));
        break;
      case Event::MailboxReadsUnlocked:
        ASSERT_EQ(EFI_SUCCESS, WriteMailbox(0));
        break;
      case Event::SuspendedMailboxChange:
        ASSERT_EQ(EFI_SUCCESS, platform().SuspendRestriction(false));
        ASSERT_EQ(EFI_SUCCESS, WriteMailbox(c.from == Start::Locked ? 0 : 1));
        break;
    }
    EXPECT_EQ(c.status, status) << host::StatusName(status);
    EXPECT_EQ(c.locked, Locked());
    // Before runtime the mailbox mirrors the lock state; suspended, it holds what was written.
    if (c.event != Event::Runtime && c.event != Event::SuspendedMailboxChange) {
      EXPECT_EQ(std::optional<uint64_t>(c.locked ? 1 : 0), MailboxValue());
    }
  }
}

TEST_P(LockMailboxTest, FourWrongPasswordsFromUnlockedRefuseEvenTheRightOne) {
  Boot();
  EXPECT_EQ(VARSMM_HANDLED, Verify(kUserPassword));
  // The first wrong one only locks; the next three are counted.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EFI_SECURITY_VIOLATION, Verify(u"wrong-" + std::u16string(1, u'0' + i)));
  }
  EXPECT_EQ(EFI_ACCESS_DENIED, Verify(kAdminPassword));
  EXPECT_EQ(EFI_ACCESS_DENIED, Password(kVerifyAny, host::PasswordRequestData(kUserPassword)));
  EXPECT_TRUE(Locked());
  EXPECT_EQ(std::optional<uint64_t>(1), MailboxValue());
}

TEST_P(LockMailboxTest, ThreeCountedFailuresAreForgivenByTheRightPasswordBeforeTheLimit) {
  Boot();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Verify(u"wrong-a"));  // locks, counter 0
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Verify(u"wrong-b"));  // 1
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Verify(u"wrong-c"));  // 2
  EXPECT_EQ(VARSMM_HANDLED, Verify(kAdminPassword));      // counter back to 0
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Verify(u"wrong-d"));  // unlocked: locks, counter 0
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Verify(u"wrong-e"));  // 1
  EXPECT_EQ(VARSMM_HANDLED, Verify(kUserPassword));
}

TEST_P(LockMailboxTest, EveryEntryAnswersTheHandledStatus) {
  Boot();
  const Bytes right = host::PasswordRequestData(kAdminPassword);
  EXPECT_EQ(VARSMM_HANDLED,
            Write(SmmVariable()->SetVariable, kVerify, NV_BS_RT, right, kSetupPasswordGuid));
  VariableServicesTable* mailboxServices = Protocol<VariableServicesTable>(kNvramMailboxGuid);
  ASSERT_NE(nullptr, mailboxServices);
  EXPECT_EQ(VARSMM_HANDLED,
            Write(mailboxServices->SetVariable, kVerify, NV_BS_RT, right, kSetupPasswordGuid));
  host::VariableSmiClient client(machine());
  EXPECT_EQ(VARSMM_HANDLED, client.Set(kVerify, kSetupPasswordGuid, NV_BS_RT, right));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, client.Set(kVerify, kSetupPasswordGuid, NV_BS_RT,
                                               host::PasswordRequestData(u"nope!!")));
  EXPECT_EQ("VARSMM_HANDLED", host::StatusName(VARSMM_HANDLED));
}

TEST_P(LockMailboxTest, PlainAndScrambledFieldsAreBothAccepted) {
  struct Case {
    const char* what;
    Bytes user;
    Bytes admin;
    std::u16string password;
  };
  const Case cases[] = {
      {"plain administrator", {}, host::PlainPasswordField(kAdminPassword), kAdminPassword},
      {"scrambled administrator", {}, host::ScrambledPasswordField(kAdminPassword), kAdminPassword},
      {"plain user", host::PlainPasswordField(kUserPassword), {}, kUserPassword},
      {"scrambled user", host::ScrambledPasswordField(kUserPassword), {}, kUserPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Board board;
    board.passwords = host::ZolqsbSetupData(c.user, c.admin);
    board.mailbox = 1;
    Boot(board);
    EXPECT_EQ(VARSMM_HANDLED, Verify(c.password));
    EXPECT_FALSE(Locked());
  }
}

TEST_P(LockMailboxTest, AFieldThatIsNotSetMatchesNoPassword) {
  // Only the administrator password is set: zero characters do not match the empty user field.
  Board board;
  board.passwords = host::ZolqsbSetupData({}, host::ScrambledPasswordField(kAdminPassword));
  Boot(board);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Password(kVerify, Bytes(8, 0)));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Password(kVerify, Bytes(6, 0)));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Password(kVerify, Bytes(40, 0)));
  EXPECT_TRUE(Locked());
}

TEST_P(LockMailboxTest, AChangeRewritesOnlyItsFieldOfThePasswordStore) {
  struct Case {
    const char* what;
    const std::u16string& name;
    size_t field;
  };
  const Case cases[] = {{"administrator", kSetAdmin, ZOLQSB_ADMIN_FIELD},
                        {"user", kSetUser, ZOLQSB_USER_FIELD}};
  const std::u16string newPassword = u"N3wPassw0rd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Board board;
    board.passwords = host::ZolqsbSetupData(host::ScrambledPasswordField(kUserPassword),
                                            host::PlainPasswordField(kAdminPassword), 0x5A);
    Boot(board);
    const ReadBack before = Get(u"ZOLQSBSetup", kZolqsbSetupGuid);
    ASSERT_EQ(EFI_SUCCESS, before.status);

    EXPECT_EQ(VARSMM_HANDLED, Password(c.name, host::PasswordRequestData(newPassword)));

    const ReadBack after = Get(u"ZOLQSBSetup", kZolqsbSetupGuid);
    ASSERT_EQ(EFI_SUCCESS, after.status);
    EXPECT_EQ(before.attributes, after.attributes);
    ASSERT_EQ(before.data.size(), after.data.size());
    Bytes expected = before.data;
    const Bytes field = host::ScrambledPasswordField(newPassword);
    std::copy(field.begin(), field.end(), expected.begin() + static_cast<long>(c.field));
    EXPECT_EQ(expected, after.data);
    // The DXE side's copy follows the change although the request ends with the handled status.
    std::vector<uint8_t>& shadow = dxe().NvBuffer();
    EXPECT_EQ(expected, ReadBuffer(shadow, test::kBootBody, u"ZOLQSBSetup", kZolqsbSetupGuid).data);
    EXPECT_EQ(VARSMM_HANDLED, Verify(newPassword));
  }
}

TEST_P(LockMailboxTest, AChangeWhileLockedOrOfAStoreTooShortIsRefused) {
  Board board;
  board.mailbox = 1;
  Boot(board);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Password(kSetAdmin, host::PasswordRequestData(u"abcdefgh")));

  NewMachine();
  board.mailbox.reset();
  board.passwords = Bytes(50, 0);  // room for the user field only
  Boot(board);
  const ReadBack before = Get(u"ZOLQSBSetup", kZolqsbSetupGuid);
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, Password(kSetAdmin, host::PasswordRequestData(u"abcdefgh")));
  EXPECT_EQ(before.data, Get(u"ZOLQSBSetup", kZolqsbSetupGuid).data);
  EXPECT_EQ(VARSMM_HANDLED, Password(kSetUser, host::PasswordRequestData(u"abcdefgh")));

  NewMachine();
  board.passwords.reset();
  Boot(board);
  EXPECT_EQ(EFI_NOT_FOUND, Password(kSetUser, host::PasswordRequestData(u"abcdefgh")));
}

TEST_P(LockMailboxTest, PasswordSizesCountWithoutOneTrailingTerminator) {
  struct Case {
    const char* what;
    Bytes request;
    EFI_STATUS status;
  };
  const Bytes twenty = Utf16(u"abcdefghijklmnopqrst");
  Bytes twentyTerminated = twenty;
  twentyTerminated.insert(twentyTerminated.end(), {0, 0});
  const Case cases[] = {
      {"4 bytes", Utf16(u"ab"), EFI_INVALID_PARAMETER},
      {"4 bytes and a terminator", host::PasswordRequestData(u"ab"), EFI_INVALID_PARAMETER},
      {"6 bytes", Utf16(u"abc"), VARSMM_HANDLED},
      {"6 bytes and a terminator", host::PasswordRequestData(u"abc"), VARSMM_HANDLED},
      {"40 bytes", twenty, VARSMM_HANDLED},
      {"40 bytes and a terminator (42)", twentyTerminated, VARSMM_HANDLED},
      {"42 bytes without a terminator", Utf16(u"abcdefghijklmnopqrstu"), EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Boot();
    EXPECT_EQ(c.status, Password(kSetUser, c.request));
    if (c.status == VARSMM_HANDLED) {
      // The stored form is the password's own: its plain text verifies, terminated or not.
      Bytes plain = c.request;
      if (plain.size() % 2 == 0 && plain.size() >= 2 && plain[plain.size() - 1] == 0 &&
          plain[plain.size() - 2] == 0) {
        plain.resize(plain.size() - 2);
      }
      EXPECT_EQ(VARSMM_HANDLED, Password(kVerify, plain));
    }
  }
}

TEST_P(LockMailboxTest, PseudoVariablesAndPasswordsNeverReachTheStore) {
  for (uint8_t featureSwitch : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(featureSwitch);
    NewMachine();
    Board board;
    board.featureSwitch = featureSwitch;
    Boot(board);
    const std::u16string secret = u"Secret#Pw42";
    const EFI_STATUS off = EFI_NOT_STARTED;
    EXPECT_EQ(featureSwitch ? EFI_SECURITY_VIOLATION : off, Verify(secret));
    EXPECT_EQ(featureSwitch ? EFI_SECURITY_VIOLATION : off, Password(kSetAdmin, Utf16(u"ab")));
    EXPECT_EQ(featureSwitch ? VARSMM_HANDLED : off, Verify(kAdminPassword));
    EXPECT_EQ(featureSwitch ? VARSMM_HANDLED : off,
              Password(kSetUser, host::PasswordRequestData(secret)));
    EXPECT_EQ(featureSwitch ? VARSMM_HANDLED : off,
              Password(kVerifyAny, host::PasswordRequestData(secret)));
    for (const std::u16string& name : {kVerify, kVerifyAny, kSetAdmin, kSetUser}) {
      EXPECT_EQ(EFI_NOT_FOUND, Get(name, kSetupPasswordGuid).status);
      EXPECT_FALSE(Contains(flash().Cells(), Utf16(name)));
    }
    // Neither the flash nor the DXE side's copies hold a password in the clear.
    for (const Bytes* bytes : {&flash().Cells(), &dxe().NvBuffer(), &dxe().VolatileBuffer()}) {
      EXPECT_FALSE(Contains(*bytes, Utf16(secret)));
      EXPECT_FALSE(Contains(*bytes, Utf16(kAdminPassword)));
    }
  }
}

TEST_P(LockMailboxTest, NoFreedSmramCopyOfARequestHoldsItsSecret) {
  Boot();
  const std::u16string wrong = u"Wr0ng#Secret";
  const std::u16string fresh = u"Fr3sh#Secret";
  const Bytes morKey = {0x5E, 0xC2, 0xE7, 0x4B, 0x3A, 0x91, 0x0D, 0x66};
  std::vector<Bytes> leaked;
  machine().WatchSmmPoolFrees([&](const uint8_t* bytes, size_t size) {
    const Bytes block(bytes, bytes + size);
    for (const Bytes& secret : {Utf16(wrong), Utf16(kAdminPassword), Utf16(fresh), morKey}) {
      if (Contains(block, secret)) leaked.push_back(secret);
    }
  });
  host::VariableSmiClient client(machine());
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            client.Set(kVerify, kSetupPasswordGuid, NV_BS_RT, host::PasswordRequestData(wrong)));
  EXPECT_EQ(VARSMM_HANDLED, client.Set(kVerify, kSetupPasswordGuid, NV_BS_RT,
                                       host::PasswordRequestData(kAdminPassword)));
  EXPECT_EQ(VARSMM_HANDLED,
            client.Set(kSetUser, kSetupPasswordGuid, NV_BS_RT, host::PasswordRequestData(fresh)));
  EXPECT_EQ(EFI_SUCCESS, client.Set(u"MemoryOverwriteRequestControlLock", kMorControlLockGuid,
                                    NV_BS_RT, morKey));
  machine().WatchSmmPoolFrees({});
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " freed blocks held a secret";
}

TEST_P(LockMailboxTest, WithTheFeatureOffOnlyThePseudoVariablesAreAnswered) {
  Board board;
  board.featureSwitch = 0;
  Boot(board);
  for (const std::u16string& name : {kVerify, kVerifyAny, kSetAdmin, kSetUser}) {
    EXPECT_EQ(EFI_NOT_STARTED, Password(name, host::PasswordRequestData(kAdminPassword)));
  }
  EXPECT_EQ(EFI_SUCCESS, Set(u"NvLockMailbox", kNvLockMailboxGuid, NV_BS_RT, Mailbox(1)));
  RestrictWrites();
  EXPECT_EQ(EFI_SUCCESS, Set(u"MonotonicCounter", kMonotonicCounterGuid, NV_BS_RT, Counter(50)));
  // Nothing is published for other drivers.
  EXPECT_EQ(nullptr, platform().RestrictionSwitch());
  EXPECT_EQ(EFI_NOT_FOUND, platform().SuspendRestriction(false));
}

TEST_P(LockMailboxTest, TheFeatureSwitchIsReadUntilSetupReadsAndThenKept) {
  struct Case {
    const char* what;
    Bytes setup;
    bool on;
  };
  Bytes large(4000, 0);       // larger than the switch's read: the read fails, which counts as on
  Bytes shortSetup(3208, 1);  // ends before the switch: off
  const Case cases[] = {
      {"Setup larger than the read", large, true},
      {"Setup ending before the switch", shortSetup, false},
      {"switch 0xFF", SetupData(0xFF), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Board board;
    board.setup = c.setup;
    Boot(board);
    EXPECT_EQ(c.on ? VARSMM_HANDLED : EFI_NOT_STARTED, Verify(kAdminPassword));
  }
  // A failed read is tried again on the next call; a read value is kept for good.
  NewMachine();
  Board board;
  board.setup = large;
  Boot(board);
  EXPECT_EQ(VARSMM_HANDLED, Verify(kAdminPassword));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Setup", kSetupVariableGuid, NV_BS_RT, SetupData(0)));
  EXPECT_EQ(EFI_NOT_STARTED, Verify(kAdminPassword));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Setup", kSetupVariableGuid, NV_BS_RT, SetupData(1)));
  EXPECT_EQ(EFI_NOT_STARTED, Verify(kAdminPassword));
}

TEST_P(LockMailboxTest, AtRuntimeTheLockStateNoLongerFollowsTheMailbox) {
  Board board;
  board.mailbox = 0;
  Boot(board);
  ASSERT_FALSE(Locked());
  ASSERT_EQ(EFI_SUCCESS, platform().EnterPhase(host::Phase::Runtime));
  // The first call locks; the mailbox cannot be written at runtime and still holds 0, yet the
  // state stays locked.
  EXPECT_TRUE(Locked());
  EXPECT_TRUE(Locked());
  EXPECT_EQ(VARSMM_HANDLED, Verify(kUserPassword));
  EXPECT_FALSE(Locked());
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Verify(u"not-it-at-all"));
  EXPECT_TRUE(Locked());
}

TEST_P(LockMailboxTest, AtTheFailureLimitAVerificationChangesNothing) {
  Boot();
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(EFI_SECURITY_VIOLATION, Verify(u"wrong-" + std::u16string(1, u'a' + i)));
  // Other firmware clears the mailbox: the platform reads as unlocked, and a refused
  // verification, right or wrong, neither locks nor writes the mailbox.
  ASSERT_EQ(EFI_SUCCESS, WriteMailbox(0));
  EXPECT_EQ(EFI_ACCESS_DENIED, Verify(u"wrong-e"));
  EXPECT_EQ(std::optional<uint64_t>(0), MailboxValue());
  EXPECT_EQ(EFI_ACCESS_DENIED, Verify(kAdminPassword));
  EXPECT_EQ(std::optional<uint64_t>(0), MailboxValue());
  EXPECT_FALSE(Locked());
}

TEST_P(LockMailboxTest, TheMailboxTakesOnlyBootServiceAttributes) {
  Boot();
  EXPECT_EQ(EFI_ACCESS_DENIED, Set(u"NvLockMailbox", kNvLockMailboxGuid, NV_BS_RT, Mailbox(0)));
  EXPECT_EQ(EFI_ACCESS_DENIED, Set(u"NvLockMailbox", kNvLockMailboxGuid, BS | RT, Mailbox(0)));
  EXPECT_EQ(std::nullopt, MailboxValue());
  EXPECT_EQ(EFI_SUCCESS, Set(u"NvLockMailbox", kNvLockMailboxGuid, BS, Mailbox(0)));
  const ReadBack read = Get(u"NvLockMailbox", kNvLockMailboxGuid);
  EXPECT_EQ(EFI_SUCCESS, read.status);
  EXPECT_EQ(BS, read.attributes);
  EXPECT_EQ(Mailbox(0), read.data);
}

struct RestrictionCase {
  const char* what;
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Bytes data;
  EFI_STATUS status;
};

TEST_P(LockMailboxTest, WhileLockedTheRestrictionRefusesProtectedVariables) {
  const RestrictionCase cases[] = {
      {"counter + 1", u"MonotonicCounter", kMonotonicCounterGuid, NV_BS_RT, Counter(42),
       EFI_SUCCESS},
      {"counter + 2", u"MonotonicCounter", kMonotonicCounterGuid, NV_BS_RT, Counter(43),
       EFI_SECURITY_VIOLATION},
      {"counter unchanged", u"MonotonicCounter", kMonotonicCounterGuid, NV_BS_RT, Counter(41),
       EFI_SECURITY_VIOLATION},
      {"counter of 8 bytes", u"MonotonicCounter", kMonotonicCounterGuid, NV_BS_RT, Mailbox(42),
       EFI_SECURITY_VIOLATION},
      {"counter deleted",
       u"MonotonicCounter",
       kMonotonicCounterGuid,
       0,
       {},
       EFI_SECURITY_VIOLATION},
      {"keep-listed ConOut",
       u"ConOut",
       kGlobalGuid,
       NV_BS_RT,
       {1, 2, 3, 4},
       EFI_SECURITY_VIOLATION},
      {"a PEI-phase variable",
       u"PeiThing",
       kMonotonicCounterGuid,
       NV_BS_RT,
       {1},
       EFI_SECURITY_VIOLATION},
      {"a variable with a default", u"PchSetup", kPchSetupGuid, NV_BS_RT, Bytes(16, 2),
       EFI_SECURITY_VIOLATION},
      {"MOR", u"MemoryOverwriteRequestControl", kMorControlGuid, NV_BS_RT, {1}, EFI_SUCCESS},
      {"MOR lock",
       u"MemoryOverwriteRequestControlLock",
       kMorControlLockGuid,
       NV_BS_RT,
       {0},
       EFI_SUCCESS},
      {"not listed", u"Scratch", kOtherGuid, NV_BS_RT, {9}, EFI_SUCCESS},
  };
  for (const RestrictionCase& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Board board;
    board.mailbox = 1;
    Boot(board);
    RestrictWrites();
    const ReadBack before = Get(c.name, c.guid);
    EXPECT_EQ(c.status, Set(c.name, c.guid, c.attributes, c.data));
    const ReadBack after = Get(c.name, c.guid);
    if (c.status == EFI_SECURITY_VIOLATION) {
      EXPECT_EQ(before.status, after.status);
      EXPECT_EQ(before.data, after.data);
    } else {
      EXPECT_EQ(c.data, after.data);
    }
  }
}

TEST_P(LockMailboxTest, TheRestrictionAppliesOnlyWhileAllItsConditionsHold) {
  struct Case {
    const char* what;
    bool restricted;
    bool locked;
    uint8_t restrictionSwitch;
    bool suspended;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"all conditions", true, true, 1, false, EFI_SECURITY_VIOLATION},
      {"no write-restriction request", false, true, 1, false, EFI_SUCCESS},
      {"unlocked", true, false, 1, false, EFI_SUCCESS},
      {"switch turned off by another driver", true, true, 0, false, EFI_SUCCESS},
      {"switch set to another value", true, true, 7, false, EFI_SECURITY_VIOLATION},
      {"suspended", true, true, 1, true, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Board board;
    board.mailbox = c.locked ? 1 : 0;
    Boot(board);
    uint8_t* restrictionSwitch = platform().RestrictionSwitch();
    ASSERT_NE(nullptr, restrictionSwitch);
    EXPECT_EQ(1, *restrictionSwitch);
    *restrictionSwitch = c.restrictionSwitch;
    if (c.suspended) {
      EXPECT_EQ(EFI_SUCCESS, platform().SuspendRestriction(false));
    }
    if (c.restricted) RestrictWrites();
    EXPECT_EQ(c.status, Set(u"MonotonicCounter", kMonotonicCounterGuid, NV_BS_RT, Counter(43)));
  }
}

TEST_P(LockMailboxTest, SuspensionEndsWhenTheRestrictionIsResumed) {
  Board board;
  board.mailbox = 1;
  Boot(board);
  RestrictWrites();
  ASSERT_EQ(EFI_SUCCESS, platform().SuspendRestriction(false));
  EXPECT_EQ(EFI_SUCCESS, Set(u"ConOut", kGlobalGuid, NV_BS_RT, {1}));
  ASSERT_EQ(EFI_SUCCESS, platform().SuspendRestriction(true));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"ConOut", kGlobalGuid, NV_BS_RT, {2}));
}

TEST_P(LockMailboxTest, AtRuntimeThePasswordStoreCountsAsStoredWithoutRuntimeAccess) {
  Board board;
  board.passwordsAtRuntime = false;
  Boot(board);
  ASSERT_EQ(EFI_SUCCESS, platform().EnterPhase(host::Phase::Runtime));
  // Hidden from the OS, the store still holds a password: the empty one does not unlock.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Password(kVerify, Bytes(6, 0)));
  EXPECT_TRUE(Locked());
  EXPECT_EQ(VARSMM_HANDLED, Verify(kAdminPassword));
}

TEST_P(LockMailboxTest, TheGuardProtectsSetupVariablesOnceBootServicesEnd) {
  struct Case {
    const char* what;
    std::u16string name;
    EFI_GUID guid;
    bool protectedOnceArmed;
  };
  const Case cases[] = {
      {"SetupVolatileData", u"SetupVolatileData", kSetupVariableGuid, true},
      {"InitSetupVariable", u"InitSetupVariable", kSetupVariableGuid, true},
      {"SetupCpuFeatures", u"SetupCpuFeatures", kSetupVariableGuid, true},
      {"BoardInfoSetup",
       u"BoardInfoSetup",
       {0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}},
       true},
      {"CpuSetupVolatileData",
       u"CpuSetupVolatileData",
       {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}},
       true},
      {"SecureBootEnable", u"SecureBootEnable", kSecureBootEnableGuid, true},
      {"SecureBootEnable under another GUID", u"SecureBootEnable", kOtherGuid, false},
      {"a name that only begins like one", u"SecureBootEnableX", kSecureBootEnableGuid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Boot();
    host::VariableSmiClient client(machine());
    platform().SignalReadyToLock();
    EXPECT_EQ(EFI_SUCCESS, client.Set(c.name, c.guid, NV_BS_RT, {1}));
    platform().SignalEndOfBootServices();
    EXPECT_EQ(c.protectedOnceArmed ? EFI_WRITE_PROTECTED : EFI_SUCCESS,
              client.Set(c.name, c.guid, NV_BS_RT, {2}));
    // The SMM variable protocol's callers are trusted past the guard.
    EXPECT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, c.name, NV_BS_RT, {3}, c.guid));
    EXPECT_EQ(Bytes{3}, Get(c.name, c.guid).data);
  }
}

TEST_P(LockMailboxTest, BeforeReadyToLockTheArmedGuardIsNotConsulted) {
  Boot();
  platform().SignalEndOfBootServices();
  host::VariableSmiClient client(machine());
  EXPECT_EQ(EFI_SUCCESS, client.Set(u"SecureBootEnable", kSecureBootEnableGuid, NV_BS_RT, {1}));
}

INSTANTIATE_TEST_SUITE_P(Forms, LockMailboxTest, testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
