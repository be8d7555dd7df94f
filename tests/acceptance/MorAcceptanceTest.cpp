// The memory-overwrite request and its lock on VarSmm.efi: everything passes until ready-to-lock,
// which starts every boot unlocked; then the lock's states with and without a key, the MOR writes
// each state allows, every service door filtered alike, and the key kept out of the flash part.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

const std::u16string kMor = u"MemoryOverwriteRequestControl";
const std::u16string kMorLock = u"MemoryOverwriteRequestControlLock";
constexpr uint32_t kMorAttributes = kNv | kBs | kRt;

const std::vector<uint8_t> kKey = {'K', '3', 'y', '!', 'M', 'o', 'r', '9'};
const std::vector<uint8_t> kWrongKey = {'W', 'r', 'o', 'n', 'g', 'K', 'e', 'y'};
const std::vector<uint8_t> kZeroKey(8, 0);

class MorTest : public AcceptanceTest {
 protected:
  EFI_STATUS WriteLock(uint32_t attributes, const std::vector<uint8_t>& data) {
    return board().SmiSet(kMorLock, kMorLockGuid, attributes, data);
  }
  EFI_STATUS WriteMor(uint32_t attributes, const std::vector<uint8_t>& data) {
    return board().SmiSet(kMor, kMorGuid, attributes, data);
  }
  // Expects the variable to be served with attributes 7 and exactly these bytes.
  void ExpectStored(const std::u16string& name, const EFI_GUID& guid,
                    const std::vector<uint8_t>& expected) {
    SCOPED_TRACE(Text(name));
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(board().SmiGet(name, guid, &attributes, &data), EFI_SUCCESS);
    EXPECT_EQ(attributes, kMorAttributes);
    EXPECT_EQ(data, expected);
  }
};

bool Contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Until ready-to-lock the filter lets everything through, even what it refuses later; the
// notification then resets the lock to 0 and keeps a MOR value that already exists.
TEST_F(MorTest, BeforeReadyToLockEveryWritePassesAndReadyToLockStartsUnlocked) {
  BootBoard();
  EXPECT_EQ(WriteMor(kMorAttributes, {0x10}), EFI_SUCCESS);
  ExpectStored(kMor, kMorGuid, {0x10});
  EXPECT_EQ(WriteLock(kMorAttributes, {0x02}), EFI_SUCCESS);
  EXPECT_EQ(WriteLock(kMorAttributes, kKey), EFI_SUCCESS);
  ExpectStored(kMorLock, kMorLockGuid, kKey);
  EXPECT_EQ(WriteLock(0, {}), EFI_SUCCESS);
  EXPECT_EQ(WriteLock(kMorAttributes, {0x01}), EFI_SUCCESS);
  ExpectStored(kMorLock, kMorLockGuid, {0x01});
  // Stored before ready-to-lock, a 1 locks nothing: the state lives in SMRAM alone.
  EXPECT_EQ(WriteMor(kMorAttributes, {0x01}), EFI_SUCCESS);
  EXPECT_EQ(WriteMor(kMorAttributes, {0x10}), EFI_SUCCESS);

  board().SignalReadyToLock();
  ExpectStored(kMorLock, kMorLockGuid, {0x00});
  ExpectStored(kMor, kMorGuid, {0x10});
  EXPECT_EQ(WriteMor(kMorAttributes, {0x10}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteMor(kMorAttributes, {0x11}), EFI_SUCCESS);
  ExpectStored(kMor, kMorGuid, {0x11});
}

TEST_F(MorTest, ReadyToLockCreatesBothVariablesWhereNoneExist) {
  BootBoard();
  EXPECT_EQ(board().SmiGet(kMor, kMorGuid, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(board().SmiGet(kMorLock, kMorLockGuid, nullptr, nullptr), EFI_NOT_FOUND);
  board().SignalReadyToLock();
  ExpectStored(kMorLock, kMorLockGuid, {0x00});
  ExpectStored(kMor, kMorGuid, {0x00});
  // Both are non-volatile: the NV shadow holds them as the flash does.
  const std::vector<ImageVariable> nv =
      ParseStore(board().DxeNv().data(), board().DxeNv().size(), board().AreaBodyOffset(), true);
  for (const std::u16string* name : {&kMor, &kMorLock}) {
    EXPECT_TRUE(std::any_of(nv.begin(), nv.end(), [&](const ImageVariable& v) {
      return v.name == *name;
    })) << Text(*name);
  }
  EXPECT_TRUE(board().AreaInUse() == board().DxeNv());
}

// One write of the lock variable and the status it gets.
struct LockWrite {
  uint32_t attributes;
  std::vector<uint8_t> data;
  EFI_STATUS expected;
};

struct LockCase {
  const char* label;
  std::vector<LockWrite> writes;  // after ready-to-lock, in order
  std::vector<uint8_t> stored;    // the lock variable afterwards
  bool morAllowed;                // whether a MOR write of 1 is then taken
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.label;
}

const LockCase kLockCases[] = {
    {"value 0 keeps it unlocked", {{7, {0x00}, EFI_SUCCESS}}, {0x00}, true},
    {"value 1 locks without a key",
     {{7, {0x01}, EFI_SUCCESS},
      {7, {0x00}, EFI_ACCESS_DENIED},
      {7, {0x01}, EFI_ACCESS_DENIED},
      {7, kKey, EFI_ACCESS_DENIED}},
     {0x01},
     false},
    {"a key locks and stores 2",
     {{7, kKey, EFI_SUCCESS}, {7, {0x00}, EFI_ACCESS_DENIED}, {7, {0x01}, EFI_ACCESS_DENIED}},
     {0x02},
     false},
    {"the right key unlocks and stores 0",
     {{7, kKey, EFI_SUCCESS}, {7, kKey, EFI_SUCCESS}},
     {0x00},
     true},
    {"unlocked by its key, it locks again with a new key",
     {{7, kKey, EFI_SUCCESS},
      {7, kKey, EFI_SUCCESS},
      {7, kWrongKey, EFI_SUCCESS},
      {7, kKey, EFI_ACCESS_DENIED}},
     {0x02},
     false},
    {"a wrong key spends the key: the right one no longer opens",
     {{7, kKey, EFI_SUCCESS}, {7, kWrongKey, EFI_ACCESS_DENIED}, {7, kKey, EFI_ACCESS_DENIED}},
     {0x02},
     false},
    {"an all-zero key locks with no key held",
     {{7, kZeroKey, EFI_SUCCESS}, {7, kZeroKey, EFI_ACCESS_DENIED}, {7, kKey, EFI_ACCESS_DENIED}},
     {0x02},
     false},
    {"value 2 in one byte is refused", {{7, {0x02}, EFI_INVALID_PARAMETER}}, {0x00}, true},
    {"attributes 3 are refused", {{3, {0x01}, EFI_INVALID_PARAMETER}}, {0x00}, true},
    {"sizes other than 1 and 8 are refused",
     {{7, {0x01, 0x00}, EFI_INVALID_PARAMETER},
      {7, std::vector<uint8_t>(9, 0x01), EFI_INVALID_PARAMETER}},
     {0x00},
     true},
    {"deletes are write-protected",
     {{0, {}, EFI_WRITE_PROTECTED}, {7, {}, EFI_WRITE_PROTECTED}},
     {0x00},
     true},
    {"a refused delete or bad attributes do not spend the key",
     {{7, kKey, EFI_SUCCESS},
      {0, {}, EFI_WRITE_PROTECTED},
      {3, kKey, EFI_INVALID_PARAMETER},
      {7, kKey, EFI_SUCCESS}},
     {0x00},
     true},
};

class MorLockStateTest : public MorTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(MorLockStateTest, LockWritesMoveTheStateAndDecideMorWrites) {
  const LockCase& c = GetParam();
  BootBoard();
  ASSERT_EQ(WriteMor(kMorAttributes, {0x10 | 0x01}), EFI_SUCCESS);
  board().SignalReadyToLock();
  for (size_t i = 0; i < c.writes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "lock write " << i);
    EXPECT_EQ(WriteLock(c.writes[i].attributes, c.writes[i].data), c.writes[i].expected);
  }
  ExpectStored(kMorLock, kMorLockGuid, c.stored);
  if (c.morAllowed) {
    EXPECT_EQ(WriteMor(kMorAttributes, {0x01}), EFI_SUCCESS);
    ExpectStored(kMor, kMorGuid, {0x01});
  } else {
    EXPECT_EQ(WriteMor(kMorAttributes, {0x01}), EFI_ACCESS_DENIED);
    // A malformed request is refused as malformed, locked or not.
    EXPECT_EQ(WriteMor(kMorAttributes, {0x10}), EFI_INVALID_PARAMETER);
    ExpectStored(kMor, kMorGuid, {0x11});
  }
}

INSTANTIATE_TEST_SUITE_P(States, MorLockStateTest, ::testing::ValuesIn(kLockCases),
                         [](const ::testing::TestParamInfo<LockCase>& info) {
                           return CaseName(info.param.label);
                         });

// MOR writes while unlocked: one byte, attributes 7, bits 0 and 4 only and not bit 4 alone.
TEST_F(MorTest, MorWritesAreValidatedAfterReadyToLock) {
  BootBoard();
  board().SignalReadyToLock();
  struct Row {
    const char* label;
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS expected;
  };
  const Row rows[] = {
      {"clear memory", 7, {0x01}, EFI_SUCCESS},
      {"clear memory, no automatic detection", 7, {0x11}, EFI_SUCCESS},
      {"nothing requested", 7, {0x00}, EFI_SUCCESS},
      {"bit 4 alone", 7, {0x10}, EFI_INVALID_PARAMETER},
      {"bit 1", 7, {0x02}, EFI_INVALID_PARAMETER},
      {"bit 7 with bit 0", 7, {0x81}, EFI_INVALID_PARAMETER},
      {"attributes 3", 3, {0x01}, EFI_INVALID_PARAMETER},
      {"two bytes", 7, {0x01, 0x00}, EFI_INVALID_PARAMETER},
      {"delete", 0, {}, EFI_INVALID_PARAMETER},
  };
  std::vector<uint8_t> stored = {0x00};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(WriteMor(row.attributes, row.data), row.expected);
    if (row.expected == EFI_SUCCESS) stored = row.data;
    ExpectStored(kMor, kMorGuid, stored);
  }
}

// The filter knows exactly two variables: same names under other GUIDs, other names under the MOR
// GUIDs and names differing in case are ordinary variables, even while the lock is held.
TEST_F(MorTest, OtherVariablesPassTheFilterWhileLocked) {
  BootBoard();
  board().SignalReadyToLock();
  ASSERT_EQ(WriteLock(kMorAttributes, {0x01}), EFI_SUCCESS);
  struct Row {
    std::u16string name;
    EFI_GUID guid;
  };
  const Row rows[] = {
      {u"MorNeighbour", kMorGuid},
      {u"MorLockNeighbour", kMorLockGuid},
      {kMor, kTestGuid},
      {kMorLock, kTestGuid},
      {kMor, kMorLockGuid},
      {kMorLock, kMorGuid},
      {u"memoryoverwriterequestcontrollock", kMorLockGuid},
      {u"MemoryOverwriteRequestContro", kMorGuid},
      {u"MemoryOverwriteRequestControlLockX", kMorLockGuid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Text(row.name));
    EXPECT_EQ(board().SmiSet(row.name, row.guid, kNv | kBs, Bytes("plain")), EFI_SUCCESS);
    EXPECT_EQ(board().SmiSet(row.name, row.guid, 0, {}), EFI_SUCCESS);
  }
}

// The filter stands in front of every way in: the SMI handler, the SMM variable protocol, the
// mailbox protocol and the SMM runtime-services table.
TEST_F(MorTest, EveryServiceDoorIsFiltered) {
  Board& board = BootBoard();
  board.SignalReadyToLock();
  EFI_RUNTIME_SERVICES& runtime = board.SmmRuntime();
  VariableServices table{runtime.GetVariable, runtime.GetNextVariableName, runtime.SetVariable,
                         runtime.QueryVariableInfo};
  ASSERT_NE(board.SmmVariable(), nullptr);
  ASSERT_NE(board.MailboxServices(), nullptr);
  const std::pair<const char*, const VariableServices*> doors[] = {
      {"SMM variable protocol", board.SmmVariable()},
      {"mailbox protocol", board.MailboxServices()},
      {"SMM runtime table", &table}};
  for (const auto& [label, services] : doors) {
    SCOPED_TRACE(label);
    EXPECT_EQ(Board::ProtocolSet(services, kMorLock, kMorLockGuid, kMorAttributes, kKey),
              EFI_SUCCESS);
    EXPECT_EQ(Board::ProtocolSet(services, kMor, kMorGuid, kMorAttributes, {0x01}),
              EFI_ACCESS_DENIED);
    EXPECT_EQ(Board::ProtocolSet(services, kMorLock, kMorLockGuid, 0, {}), EFI_WRITE_PROTECTED);
    std::vector<uint8_t> data;
    EXPECT_EQ(Board::ProtocolGet(services, kMorLock, kMorLockGuid, nullptr, &data), EFI_SUCCESS);
    EXPECT_EQ(data, std::vector<uint8_t>{0x02});
    EXPECT_EQ(Board::ProtocolSet(services, kMorLock, kMorLockGuid, kMorAttributes, kKey),
              EFI_SUCCESS);
    EXPECT_EQ(Board::ProtocolSet(services, kMor, kMorGuid, kMorAttributes, {0x01}), EFI_SUCCESS);
    // A size without data is malformed.
    std::u16string name = kMorLock;
    EFI_GUID guid = kMorLockGuid;
    EXPECT_EQ(services->SetVariable(name.data(), &guid, kMorAttributes, 1, nullptr),
              EFI_INVALID_PARAMETER);
  }
  ExpectStored(kMorLock, kMorLockGuid, {0x00});
}

// The key stays in SMRAM: neither the flash part nor the DXE shadows ever hold it, and the lock
// state does not survive a reset; the next boot starts unlocked again.
TEST_F(MorTest, TheKeyNeverReachesFlashAndARebootStartsUnlocked) {
  std::vector<uint8_t> cells;
  {
    Board& board = BootBoard();
    board.SignalReadyToLock();
    ASSERT_EQ(WriteLock(kMorAttributes, kKey), EFI_SUCCESS);
    ASSERT_EQ(WriteLock(kMorAttributes, kWrongKey), EFI_ACCESS_DENIED);
    ExpectStored(kMorLock, kMorLockGuid, {0x02});
    cells = board.flash()->Cells();
    for (const std::vector<uint8_t>* key : {&kKey, &kWrongKey}) {
      EXPECT_FALSE(Contains(cells, *key)) << "a key reached the flash part";
      EXPECT_FALSE(Contains(board.DxeNv(), *key)) << "a key reached the NV shadow";
      EXPECT_FALSE(Contains(board.DxeVolatile(), *key)) << "a key reached the volatile shadow";
    }
  }
  RemakeMachine({});
  Board& board = MakeBoard();
  board.flash()->Cells() = cells;
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  ExpectStored(kMorLock, kMorLockGuid, {0x02});
  board.SignalReadyToLock();
  ExpectStored(kMorLock, kMorLockGuid, {0x00});
  EXPECT_EQ(WriteMor(kMorAttributes, {0x01}), EFI_SUCCESS);
  // The former boot's key means nothing now: a new key locks, and opens again.
  EXPECT_EQ(WriteLock(kMorAttributes, kKey), EFI_SUCCESS);
  EXPECT_EQ(WriteLock(kMorAttributes, kKey), EFI_SUCCESS);
  EXPECT_FALSE(Contains(board.flash()->Cells(), kKey));
}

}  // namespace
}  // namespace acceptance
