// The read and write hooks of the board on the booted driver, natively linked and as the PE32+
// image: the saved password store and the board flag table read in place of their variables, the
// boot-flow value acknowledged without being stored, and the item provider's values laid over
// setup variables and handed the values written.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "host/BoardItemProvider.h"
#include "host/FirmwareVolume.h"
#include "host/StatusText.h"
#include "host/VariableSmiClient.h"
#include "tests/frame/BootedDriver.h"
#include "varsmm/policy/BoardItems.h"
#include "varsmm/policy/LockMailbox.h"
#include "varsmm/store/NvarRecord.h"

namespace {

using test::BootedDriverTest;
using test::ReadBack;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr EFI_GUID kSaSetupGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

// Count bytes from First up.
Bytes Counting(size_t count, uint8_t first) {
  Bytes bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

Bytes Value32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// A GetVariable answer with the caller's buffer as it was left (every byte of it).
struct Answer {
  EFI_STATUS status;
  UINTN size;
  uint32_t attributes;
  Bytes buffer;
};

class BoardItemsTest : public BootedDriverTest {
 protected:
  void Boot(const std::vector<test::VariableContent>& variables) {
    Platform({}, test::FlashAreaWith(variables));
    const EFI_STATUS started = Start();
    ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
  }

  // GetVariable through the SMM variable protocol with a buffer of room bytes (none for 0)
  // filled with 0xEE; the attributes start as 0xA5A5A5A5.
  Answer GetInto(const std::u16string& name, const EFI_GUID& guid, size_t room) {
    std::u16string text = name;
    EFI_GUID vendor = guid;
    Answer answer{EFI_SUCCESS, room, 0xA5A5A5A5, Bytes(room, 0xEE)};
    answer.status =
        SmmVariable()->GetVariable(text.data(), &vendor, &answer.attributes, &answer.size,
                                   room == 0 ? nullptr : answer.buffer.data());
    return answer;
  }
  ReadBack Get(const std::u16string& name, const EFI_GUID& guid) {
    return Read(*SmmVariable(), name, guid);
  }
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const Bytes& data) {
    return Write(platform().ServiceTable()->SetVariable, name, attributes, data, guid);
  }
};

// --- The saved password store ---

const Bytes kStoredPasswords = Counting(81, 0x10);
const Bytes kSavedPasswords = Counting(163, 0x80);

std::vector<test::VariableContent> PasswordBoard(std::optional<Bytes> flagTable,
                                                 const Bytes& saved = kSavedPasswords) {
  std::vector<test::VariableContent> variables = {
      test::Variable(u"ZOLQSBSetup", kZolqsbSetupGuid, kStoredPasswords),
      test::Variable(u"SaveZOLQSBSetup", kSavedSetupGuid, saved, NVAR_RUNTIME)};
  if (flagTable) {
    variables.push_back(test::Variable(u"ORPAPSWFlagTable", kPasswordFlagTableGuid, *flagTable));
  }
  return variables;
}

TEST_P(BoardItemsTest, ThePasswordStoreIsReadFromItsSavedCopyWhileTheFlagSaysSo) {
  Boot(PasswordBoard(Bytes{1, 0}));
  const Answer answer = GetInto(u"ZOLQSBSetup", kZolqsbSetupGuid, 200);
  EXPECT_EQ(EFI_SUCCESS, answer.status);
  EXPECT_EQ(81u, answer.size);
  EXPECT_EQ(NV_BS_RT, answer.attributes);
  const Bytes expected(kSavedPasswords.begin() + 1, kSavedPasswords.begin() + 82);
  EXPECT_EQ(expected, Bytes(answer.buffer.begin(), answer.buffer.begin() + 81));
  EXPECT_EQ(Bytes(119, 0xEE), Bytes(answer.buffer.begin() + 81, answer.buffer.end()));
}

TEST_P(BoardItemsTest, ThePasswordStoreIsReadFromTheStoreWhenTheRedirectDeclines) {
  struct Case {
    const char* what;
    std::optional<Bytes> flagTable;
    Bytes saved;
  };
  const Case cases[] = {
      {"no flag table", std::nullopt, kSavedPasswords},
      {"flag 0", Bytes{0, 1}, kSavedPasswords},
      {"flag table larger than 2 bytes", Bytes{1, 0, 0}, kSavedPasswords},
      {"saved copy larger than 163 bytes", Bytes{1, 0}, Counting(164, 0x80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Boot(PasswordBoard(c.flagTable, c.saved));
    const ReadBack read = Get(u"ZOLQSBSetup", kZolqsbSetupGuid);
    EXPECT_EQ(EFI_SUCCESS, read.status);
    EXPECT_EQ(kStoredPasswords, read.data);
    EXPECT_EQ(NV_BS, read.attributes);
  }
}

TEST_P(BoardItemsTest, ASizeQueryOfThePasswordStoreIsNeverRedirected) {
  std::vector<test::VariableContent> board = PasswordBoard(Bytes{1, 0});
  board[0] = test::Variable(u"ZOLQSBSetup", kZolqsbSetupGuid, Counting(90, 0x10));
  Boot(board);
  const Answer query = GetInto(u"ZOLQSBSetup", kZolqsbSetupGuid, 0);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, query.status);
  EXPECT_EQ(90u, query.size);
}

TEST_P(BoardItemsTest, TooSmallABufferForARedirectedReadIsToldTheSizeAndLeftUntouched) {
  Boot(PasswordBoard(Bytes{1, 0}));
  Answer answer = GetInto(u"ZOLQSBSetup", kZolqsbSetupGuid, 80);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, answer.status);
  EXPECT_EQ(81u, answer.size);
  EXPECT_EQ(Bytes(80, 0xEE), answer.buffer);

  NewMachine();
  Boot(std::vector<test::VariableContent>{
      test::Variable(u"SIBoardItemControl", kBoardItemControlGuid, Counting(31, 0)),
      test::Variable(u"SIBoardFlagTable", kBoardFlagTableGuid, Counting(33, 0x40))});
  answer = GetInto(u"SIBoardItemControl", kBoardItemControlGuid, 30);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, answer.status);
  EXPECT_EQ(31u, answer.size);
  EXPECT_EQ(Bytes(30, 0xEE), answer.buffer);
}

// --- The board flag table ---

TEST_P(BoardItemsTest, TheBoardItemControlIsReadFromTheFlagTableWhileItsFlagSaysSo) {
  const Bytes control = Counting(31, 0);
  Bytes table = Counting(33, 0x40);
  table[1] = 1;
  Boot({test::Variable(u"SIBoardItemControl", kBoardItemControlGuid, control),
        test::Variable(u"SIBoardFlagTable", kBoardFlagTableGuid, table)});
  const Answer answer = GetInto(u"SIBoardItemControl", kBoardItemControlGuid, 64);
  EXPECT_EQ(EFI_SUCCESS, answer.status);
  // The caller's size and attributes stay as they were passed.
  EXPECT_EQ(64u, answer.size);
  EXPECT_EQ(0xA5A5A5A5u, answer.attributes);
  EXPECT_EQ(Bytes(table.begin() + 2, table.end()),
            Bytes(answer.buffer.begin(), answer.buffer.begin() + 31));
  EXPECT_EQ(Bytes(33, 0xEE), Bytes(answer.buffer.begin() + 31, answer.buffer.end()));
}

TEST_P(BoardItemsTest, TheBoardItemControlIsReadFromTheStoreWhenTheRedirectDeclines) {
  const Bytes control = Counting(31, 0);
  struct Case {
    const char* what;
    std::optional<Bytes> table;
    size_t room;
  };
  Bytes flagOff = Counting(33, 0x40);
  flagOff[1] = 0;
  const Case cases[] = {
      {"no flag table", std::nullopt, 64},
      {"flag 0", flagOff, 64},
      {"flag table larger than 33 bytes", Counting(34, 0x40), 64},
      {"a size query", Counting(33, 0x40), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    std::vector<test::VariableContent> board = {
        test::Variable(u"SIBoardItemControl", kBoardItemControlGuid, control)};
    if (c.table)
      board.push_back(test::Variable(u"SIBoardFlagTable", kBoardFlagTableGuid, *c.table));
    Boot(board);
    const Answer answer = GetInto(u"SIBoardItemControl", kBoardItemControlGuid, c.room);
    EXPECT_EQ(31u, answer.size);
    if (c.room == 0) {
      EXPECT_EQ(EFI_BUFFER_TOO_SMALL, answer.status);
    } else {
      EXPECT_EQ(EFI_SUCCESS, answer.status);
      EXPECT_EQ(control, Bytes(answer.buffer.begin(), answer.buffer.begin() + 31));
    }
  }
}

// --- The boot flow ---

TEST_P(BoardItemsTest, BootFlowSixIsAcknowledgedWithoutBeingStoredUnderOneBoardSetting) {
  struct Case {
    const char* what;
    std::optional<Bytes> control;
    bool redirectedToAcknowledging;  // the flag table would hand out 01 00
    uint32_t value;
    bool stored;
  };
  Bytes setting0100(31, 0);
  setting0100[0] = 1;
  Bytes setting0101 = setting0100;
  setting0101[1] = 1;
  const Case cases[] = {
      {"01 00, value 6", setting0100, false, 6, false},
      {"01 00, value 5", setting0100, false, 5, true},
      {"01 01, value 6", setting0101, false, 6, true},
      {"no board item control, value 6", std::nullopt, false, 6, true},
      {"01 01 stored, 01 00 through the flag table, value 6", setting0101, true, 6, true},
  };
  const Bytes previous = Value32(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    std::vector<test::VariableContent> board = {
        test::Variable(u"BootFlow", kBootFlowGuid, previous, NVAR_RUNTIME)};
    if (c.control) {
      board.push_back(test::Variable(u"SIBoardItemControl", kBoardItemControlGuid, *c.control));
    }
    if (c.redirectedToAcknowledging) {
      Bytes table(33, 0);
      table[1] = 1;
      table[2] = 1;  // hands out 01 00 ...
      board.push_back(test::Variable(u"SIBoardFlagTable", kBoardFlagTableGuid, table));
    }
    Boot(board);
    EXPECT_EQ(EFI_SUCCESS, Set(u"BootFlow", kBootFlowGuid, NV_BS_RT, Value32(c.value)));
    EXPECT_EQ(c.stored ? Value32(c.value) : previous, Get(u"BootFlow", kBootFlowGuid).data);
  }
}

TEST_P(BoardItemsTest, ABootFlowShorterThanFourBytesIsStored) {
  Bytes setting(31, 0);
  setting[0] = 1;
  Boot({test::Variable(u"SIBoardItemControl", kBoardItemControlGuid, setting)});
  EXPECT_EQ(EFI_SUCCESS, Set(u"BootFlow", kBootFlowGuid, NV_BS_RT, {6, 0}));
  EXPECT_EQ((Bytes{6, 0}), Get(u"BootFlow", kBootFlowGuid).data);
}

// --- The item overlay ---

class ItemOverlayTest : public BoardItemsTest {
 protected:
  // Boots over an empty flash: "Setup" (3368 bytes) and "SaSetup" come from the platform's
  // defaults.
  void BootPlatform() {
    Platform();
    const EFI_STATUS started = Start();
    ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
  }
  static Bytes SetupDefault(const std::u16string& name) {
    for (const host::SetupVariableInfo& info : host::PlatformSetupVariables()) {
      if (info.name == name) return host::SetupDefaultData(info, false);
    }
    return {};
  }
  std::vector<host::BoardItemProvider::Call> SetCalls() {
    std::vector<host::BoardItemProvider::Call> calls;
    for (const auto& call : provider_->Calls()) {
      if (call.set) calls.push_back(call);
    }
    return calls;
  }
  std::unique_ptr<host::BoardItemProvider> provider_;
};

TEST_P(ItemOverlayTest, AProviderValueOfTheItemsSizeIsLaidOverTheStoredBytes) {
  BootPlatform();
  // Published after start-up: the hook looks the provider up on every call.
  provider_ = std::make_unique<host::BoardItemProvider>(machine());
  provider_->SetValue(0x7011, {0xAB});
  provider_->SetValue(0x7012, {0xCD, 0xEF});  // the item is one byte: left as stored
  Bytes expected = SetupDefault(u"Setup");
  ASSERT_EQ(3368u, expected.size());
  expected[3304] = 0xAB;
  const ReadBack read = Get(u"Setup", kSetupVariableGuid);
  EXPECT_EQ(EFI_SUCCESS, read.status);
  EXPECT_EQ(expected, read.data);
  EXPECT_EQ(NV_BS_RT & ~EFI_VARIABLE_RUNTIME_ACCESS,
            read.attributes & ~EFI_VARIABLE_RUNTIME_ACCESS);
  // Every item of "Setup" was asked for, in table order, with its entry.
  std::vector<uint32_t> asked;
  for (const auto& call : provider_->Calls())
    asked.push_back(call.itemId);
  EXPECT_EQ((std::vector<uint32_t>{0x7006, 0x7007, 0x7011, 0x7012, 0x7013, 0x7014, 0x7019, 0x7018}),
            asked);
  const auto& first = provider_->Calls().front();
  EXPECT_EQ(u"Setup", first.variable);
  EXPECT_EQ(0x80000001u, first.flags);
  EXPECT_EQ(3276u, first.offset);
  EXPECT_EQ(1u, first.size);
}

TEST_P(ItemOverlayTest, WithoutAFittingValueTheVariableReadsAsStored) {
  BootPlatform();
  provider_ = std::make_unique<host::BoardItemProvider>(machine());
  provider_->SetValue(0x7011, {0xAB, 0xCD});
  EXPECT_EQ(SetupDefault(u"Setup"), Get(u"Setup", kSetupVariableGuid).data);
  // Too small a buffer: the normal read answers with the size needed.
  provider_->SetValue(0x7011, {0xAB});
  const Answer answer = GetInto(u"Setup", kSetupVariableGuid, 100);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, answer.status);
  EXPECT_EQ(3368u, answer.size);
  EXPECT_EQ(Bytes(100, 0xEE), answer.buffer);
}

TEST_P(ItemOverlayTest, OnlyItemsInsideTheStoredVariableAreLaidOver) {
  BootPlatform();
  const Bytes stored = Counting(300, 0);
  ASSERT_EQ(EFI_SUCCESS, Set(u"SaSetup", kSaSetupGuid, NV_BS_RT, stored));
  provider_ = std::make_unique<host::BoardItemProvider>(machine());
  provider_->SetValue(0x7001, {0x99});           // offset 250
  provider_->SetValue(0x7004, Bytes(31, 0x77));  // 282..312: beyond 300 bytes
  provider_->SetValue(0x7002, {0x55});           // offset 1001
  Bytes expected = stored;
  expected[250] = 0x99;
  EXPECT_EQ(expected, Get(u"SaSetup", kSaSetupGuid).data);
}

TEST_P(ItemOverlayTest, AWriteHandsTheProviderTheItemsInsideTheWrittenData) {
  BootPlatform();
  provider_ = std::make_unique<host::BoardItemProvider>(machine());
  const Bytes data = Counting(300, 0);
  ASSERT_EQ(EFI_SUCCESS, Set(u"SaSetup", kSaSetupGuid, NV_BS_RT, data));
  const auto calls = SetCalls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(0x7001u, calls[0].itemId);
  EXPECT_EQ(Bytes{data[250]}, calls[0].value);
  EXPECT_EQ(0x7003u, calls[1].itemId);
  EXPECT_EQ(Bytes(data.begin() + 251, data.begin() + 282), calls[1].value);
}

TEST_P(ItemOverlayTest, ARefusedValueIsFollowedByAReadAndTheWriteStillSucceeds) {
  BootPlatform();
  provider_ = std::make_unique<host::BoardItemProvider>(machine());
  provider_->Refuse(0x7001);
  const Bytes data = Counting(300, 3);
  EXPECT_EQ(EFI_SUCCESS, Set(u"SaSetup", kSaSetupGuid, NV_BS_RT, data));
  const auto& calls = provider_->Calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_TRUE(calls[0].set);
  EXPECT_EQ(0x7001u, calls[0].itemId);
  EXPECT_FALSE(calls[1].set);
  EXPECT_EQ(0x7001u, calls[1].itemId);
  EXPECT_TRUE(calls[1].valuePointerWasNull);
  EXPECT_TRUE(calls[2].set);
  EXPECT_EQ(0x7003u, calls[2].itemId);
  // The stored variable is what was written.
  provider_.reset();
  EXPECT_EQ(data, Get(u"SaSetup", kSaSetupGuid).data);
}

TEST_P(ItemOverlayTest, AFailedWriteOrNoProviderHandsNothingOver) {
  BootPlatform();
  provider_ = std::make_unique<host::BoardItemProvider>(machine());
  // A volatile write of a variable with a non-volatile defaults copy is refused.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Set(u"SaSetup", kSaSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Counting(300, 0)));
  EXPECT_TRUE(provider_->Calls().empty());
  provider_.reset();
  const Bytes data = Counting(300, 1);
  EXPECT_EQ(EFI_SUCCESS, Set(u"SaSetup", kSaSetupGuid, NV_BS_RT, data));
  EXPECT_EQ(data, Get(u"SaSetup", kSaSetupGuid).data);
}

TEST_P(ItemOverlayTest, CallersOutsideSmmSeeTheOverlayAndHandItemsOver) {
  BootPlatform();
  provider_ = std::make_unique<host::BoardItemProvider>(machine());
  provider_->SetValue(0x7018, {0x42});  // offset 2812
  host::VariableSmiClient client(machine());
  Bytes expected = SetupDefault(u"Setup");
  expected[2812] = 0x42;
  const host::SmiVariable read = client.Get(u"Setup", kSetupVariableGuid);
  EXPECT_EQ(EFI_SUCCESS, read.status);
  EXPECT_EQ(expected.size(), read.dataSize);
  EXPECT_EQ(expected, read.data);
  const host::SmiVariable small = client.Get(u"Setup", kSetupVariableGuid, 16);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, small.status);
  EXPECT_EQ(expected.size(), small.dataSize);

  provider_->ClearCalls();
  Bytes written = SetupDefault(u"Setup");
  written[3304] = 0x11;
  ASSERT_EQ(EFI_SUCCESS, client.Set(u"Setup", kSetupVariableGuid, NV_BS_RT, written));
  const auto calls = SetCalls();
  std::vector<uint32_t> handed;
  for (const auto& call : calls)
    handed.push_back(call.itemId);
  EXPECT_EQ((std::vector<uint32_t>{0x7006, 0x7007, 0x7011, 0x7012, 0x7013, 0x7014, 0x7019, 0x7018}),
            handed);
  ASSERT_EQ(8u, calls.size());
  EXPECT_EQ(Bytes{0x11}, calls[2].value);
  // A refused write of the variable itself hands nothing over.
  provider_->ClearCalls();
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            client.Set(u"Setup", kSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, written));
  EXPECT_TRUE(SetCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, BoardItemsTest, testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);
INSTANTIATE_TEST_SUITE_P(Forms, ItemOverlayTest, testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
