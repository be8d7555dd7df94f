// The lock mailbox and the board's variables on VarSmm.efi, from outside SMM: passwords verified
// and changed through the pseudo-variables with the handled status, the lock state in
// "NvLockMailbox", the failure limit, the late write restriction with its published switch, and the
// saved password store and boot flow of the board. The setup browser's fields are scrambled here
// with the build's multiplier, apart from the driver's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

const EFI_GUID kPasswordGuid = Guid("5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF");
const EFI_GUID kZolqsbGuid = Guid("C811FA38-42C8-4579-A9BB-60E94EDDFB34");
const EFI_GUID kLockMailboxGuid = Guid("504AF431-3025-4D32-9FBF-E9F31855551D");
const EFI_GUID kSetupGuid = Guid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
const EFI_GUID kCounterGuid = Guid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
const EFI_GUID kSwitchTableGuid = Guid("2441822E-7E0C-4D66-8F32-C9B2EACE4003");
const EFI_GUID kFlagTableGuid = Guid("D53AB180-EACD-4C2B-BA2C-7BDCA97F517B");
const EFI_GUID kSavedGuid = Guid("7517573A-796D-4856-9E1C-86F033B506FA");
const EFI_GUID kItemControlGuid = Guid("0024FD50-3BC1-436C-BDDD-2C92515C1285");
const EFI_GUID kBootFlowGuid = Guid("EF152FB4-7B2F-427D-BDB4-7E0A05826E64");
constexpr EFI_STATUS kHandled = 0x800000000000005FULL;
constexpr uint32_t kAll = kNv | kBs | kRt;

std::vector<uint8_t> Utf16(const std::u16string& text, bool terminated) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The browser's scrambled field: unit i (from 1) XORed with i times the multiplier.
std::vector<uint8_t> Scrambled(const std::u16string& password) {
  std::vector<uint8_t> field = Utf16(password, false);
  field.resize(40, 0);
  for (unsigned i = 1; i <= 20; ++i) {
    const auto mask = static_cast<uint16_t>(i * VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER);
    field[2 * i - 2] ^= static_cast<uint8_t>(mask);
    field[2 * i - 1] ^= static_cast<uint8_t>(mask >> 8);
  }
  return field;
}

std::vector<uint8_t> Le(uint64_t value, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

class LockMailboxAcceptanceTest : public AcceptanceTest {
 protected:
  // Boots over a flash holding "Setup" with the lock feature on and a password store with the
  // administrator password "Admin#77" (scrambled) and the user password "user-pw" (plain).
  void BootWithPasswords(std::vector<test::VariableContent> more = {}) {
    Board& board = MakeBoard();
    test::StoreImageBuilder area = board.AreaBuilder();
    std::vector<uint8_t> setup(3368, 0);
    setup[3208] = 1;
    area.AppendVariable(test::Variable(u"Setup", kSetupGuid, setup, kRecordRuntime));
    std::vector<uint8_t> passwords = Utf16(u"user-pw", false);
    passwords.resize(40, 0);
    const std::vector<uint8_t> admin = Scrambled(u"Admin#77");
    passwords.insert(passwords.end(), admin.begin(), admin.end());
    passwords.push_back(0x33);
    area.AppendVariable(test::Variable(u"ZOLQSBSetup", kZolqsbGuid, passwords, kRecordRuntime));
    area.AppendVariable(
        test::Variable(u"MonotonicCounter", kCounterGuid, Le(7, 4), kRecordRuntime));
    for (const test::VariableContent& variable : more)
      area.AppendVariable(variable);
    board.WriteMainArea(area);
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  }
  EFI_STATUS Password(const std::u16string& name, const std::u16string& password) {
    return board().SmiSet(name, kPasswordGuid, kAll, Utf16(password, true));
  }
  // "NvLockMailbox" as served: its 8 bytes, or empty when it cannot be read.
  std::vector<uint8_t> Mailbox() {
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    if (board().SmiGet(u"NvLockMailbox", kLockMailboxGuid, &attributes, &data) != EFI_SUCCESS) {
      return {};
    }
    EXPECT_EQ(attributes, kBs);
    return data;
  }
  bool StoreNames(const std::u16string& name) {
    const std::vector<uint8_t> area = board().AreaInUse();
    const std::vector<uint8_t> needle = Utf16(name, false);
    return std::search(area.begin(), area.end(), needle.begin(), needle.end()) != area.end();
  }
};

TEST_F(LockMailboxAcceptanceTest, PasswordsVerifyInBothFormsAndTheMailboxFollowsTheLock) {
  BootWithPasswords();
  EXPECT_EQ(Password(u"$SETUPPASSWD", u"Admin#77"), kHandled);
  EXPECT_EQ(Mailbox(), Le(0, 8));
  EXPECT_EQ(Password(u"$SETUPPASSWD", u"admin#77"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Mailbox(), Le(1, 8));
  EXPECT_EQ(Password(u"$SETUPPASSWDANY", u"user-pw"), kHandled);
  EXPECT_EQ(Mailbox(), Le(0, 8));
  // The mailbox is the other firmware's door to the lock state, boot-service access only.
  EXPECT_EQ(board().SmiSet(u"NvLockMailbox", kLockMailboxGuid, kAll, Le(0, 8)), EFI_ACCESS_DENIED);
  for (const char16_t* name : {u"$SETUPPASSWD", u"$SETUPPASSWDANY"}) {
    std::vector<uint8_t> data;
    uint32_t attributes = 0;
    EXPECT_EQ(board().SmiGet(name, kPasswordGuid, &attributes, &data), EFI_NOT_FOUND);
    EXPECT_FALSE(StoreNames(name));
  }
}

TEST_F(LockMailboxAcceptanceTest, AfterTheFailureLimitEvenTheRightPasswordIsRefused) {
  BootWithPasswords();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Password(u"$SETUPPASSWD", u"guess-" + std::u16string(1, u'a' + i)),
              EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Password(u"$SETUPPASSWD", u"Admin#77"), EFI_ACCESS_DENIED);
  EXPECT_EQ(Mailbox(), Le(1, 8));
}

TEST_F(LockMailboxAcceptanceTest, AChangeStoresTheScrambledFieldAndKeepsTheRest) {
  BootWithPasswords();
  EXPECT_EQ(Password(u"$SETADMINPASSWD", u"Fresh-Pass1"), kHandled);
  uint32_t attributes = 0;
  std::vector<uint8_t> stored;
  ASSERT_EQ(board().SmiGet(u"ZOLQSBSetup", kZolqsbGuid, &attributes, &stored), EFI_SUCCESS);
  EXPECT_EQ(attributes, kAll);
  ASSERT_EQ(stored.size(), 81u);
  std::vector<uint8_t> user = Utf16(u"user-pw", false);
  user.resize(40, 0);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 40), user);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 40, stored.begin() + 80),
            Scrambled(u"Fresh-Pass1"));
  EXPECT_EQ(stored[80], 0x33);
  EXPECT_EQ(Password(u"$SETUPPASSWD", u"Fresh-Pass1"), kHandled);
  EXPECT_EQ(Password(u"$SETUPPASSWD", u"Admin#77"), EFI_SECURITY_VIOLATION);
  // Locked now: no change.
  EXPECT_EQ(Password(u"$SETUSERPASSWD", u"another1"), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(StoreNames(u"Fresh-Pass1"));
}

TEST_F(LockMailboxAcceptanceTest, WhileLockedTheRestrictedCounterOnlyCountsUpByOne) {
  BootWithPasswords();
  ASSERT_EQ(Password(u"$SETUPPASSWD", u"wrong-one"), EFI_SECURITY_VIOLATION);
  std::vector<uint8_t> request(8, 0);
  Put64(request, 0, kFnWriteRestriction);
  ASSERT_EQ(board().Send(request), EFI_SUCCESS);
  EXPECT_EQ(board().SmiSet(u"MonotonicCounter", kCounterGuid, kAll, Le(9, 4)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(board().SmiSet(u"MonotonicCounter", kCounterGuid, kAll, Le(8, 4)), EFI_SUCCESS);
  EXPECT_EQ(board().SmiSet(u"ConOut", kGlobalVariableGuid, kAll, {1, 2}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(board().SmiSet(u"MemoryOverwriteRequestControl", kMorGuid, kAll, {1}), EFI_SUCCESS);
  // Another SMM driver turns the restriction off through the published switch.
  auto* restrictionSwitch =
      static_cast<uint8_t*>(machine().FindSmmConfigurationTable(kSwitchTableGuid));
  ASSERT_NE(restrictionSwitch, nullptr);
  *restrictionSwitch = 0;
  EXPECT_EQ(board().SmiSet(u"MonotonicCounter", kCounterGuid, kAll, Le(100, 4)), EFI_SUCCESS);
}

TEST_F(LockMailboxAcceptanceTest, TheBoardsStandInsAnswerReadsAndTheBootFlow) {
  std::vector<uint8_t> saved(163);
  for (size_t i = 0; i < saved.size(); ++i)
    saved[i] = static_cast<uint8_t>(0x40 + i);
  std::vector<uint8_t> control(31, 0);
  control[0] = 1;
  BootWithPasswords({test::Variable(u"ORPAPSWFlagTable", kFlagTableGuid, {1, 0}),
                     test::Variable(u"SaveZOLQSBSetup", kSavedGuid, saved),
                     test::Variable(u"SIBoardItemControl", kItemControlGuid, control),
                     test::Variable(u"BootFlow", kBootFlowGuid, Le(3, 4), kRecordRuntime)});
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(board().SmiGet(u"ZOLQSBSetup", kZolqsbGuid, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(attributes, kAll);
  EXPECT_EQ(data, std::vector<uint8_t>(saved.begin() + 1, saved.begin() + 82));
  EXPECT_EQ(board().SmiGet(u"ZOLQSBSetup", kZolqsbGuid, &attributes, &data, 40),
            EFI_BUFFER_TOO_SMALL);

  EXPECT_EQ(board().SmiSet(u"BootFlow", kBootFlowGuid, kAll, Le(6, 4)), EFI_SUCCESS);
  ASSERT_EQ(board().SmiGet(u"BootFlow", kBootFlowGuid, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Le(3, 4));
  EXPECT_EQ(board().SmiSet(u"BootFlow", kBootFlowGuid, kAll, Le(5, 4)), EFI_SUCCESS);
  ASSERT_EQ(board().SmiGet(u"BootFlow", kBootFlowGuid, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Le(5, 4));
}

}  // namespace
}  // namespace acceptance
