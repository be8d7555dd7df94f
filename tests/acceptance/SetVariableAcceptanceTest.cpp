// SetVariable into VarSmm.efi through the SMI handler and through both SMM protocols: values read
// back through the other paths, the DXE shadow buffers refreshed by the kind of write, and the
// shadows given up for good once they cannot be kept in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

enum class Path { Smi, SmmVariableProtocol, MailboxProtocol };

const char* PathName(Path path) {
  switch (path) {
    case Path::Smi:
      return "Smi";
    case Path::SmmVariableProtocol:
      return "SmmVariableProtocol";
    case Path::MailboxProtocol:
      return "MailboxProtocol";
  }
  return "?";
}

EFI_STATUS SetThrough(Board& board, Path path, const std::u16string& name, const EFI_GUID& guid,
                      uint32_t attributes, const std::vector<uint8_t>& data) {
  switch (path) {
    case Path::Smi:
      return board.SmiSet(name, guid, attributes, data);
    case Path::SmmVariableProtocol:
      return Board::ProtocolSet(board.SmmVariable(), name, guid, attributes, data);
    case Path::MailboxProtocol:
      return Board::ProtocolSet(board.MailboxServices(), name, guid, attributes, data);
  }
  return EFI_ABORTED;
}

bool AllBytes(const std::vector<uint8_t>& bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

const ImageVariable* Find(const std::vector<ImageVariable>& variables, const std::u16string& name) {
  for (const ImageVariable& variable : variables) {
    if (variable.name == name && SameGuid(variable.guid, kTestGuid)) return &variable;
  }
  return nullptr;
}

class SetVariablePathTest : public AcceptanceTest, public ::testing::WithParamInterface<Path> {};

// Which shadow a write refreshes follows from its attributes and size alone; a refused write
// refreshes none.
TEST_P(SetVariablePathTest, ShadowsAreRefreshedByTheKindOfWrite) {
  Board& board = BootBoard();
  ASSERT_NE(board.SmmVariable(), nullptr);
  ASSERT_NE(board.MailboxServices(), nullptr);
  ASSERT_EQ(board.SmiSet(u"NvVar", kTestGuid, kNv | kBs | kRt, Bytes("n1")), EFI_SUCCESS);
  ASSERT_EQ(board.SmiSet(u"VolVar", kTestGuid, kBs | kRt, Bytes("v1")), EFI_SUCCESS);

  struct Row {
    const char* label;
    const char16_t* name;
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status;
    uint8_t bits;  // ShadowStatus byte 1 afterwards, from 0
    // What the refreshed shadow then shows for the name: its data, or absent (nullopt).
    std::optional<std::vector<uint8_t>> shown;
  };
  const Row rows[] = {
      {"non-volatile write", u"NvVar", kNv | kBs | kRt, Bytes("n2"), EFI_SUCCESS, 1, Bytes("n2")},
      {"non-volatile append", u"NvVar", kNv | kBs | kRt | kAppend, Bytes("+"), EFI_SUCCESS, 1,
       Bytes("n2+")},
      {"volatile write", u"VolVar", kBs | kRt, Bytes("v2"), EFI_SUCCESS, 2, Bytes("v2")},
      {"new volatile variable", u"VolNew", kBs, Bytes("v3"), EFI_SUCCESS, 2, Bytes("v3")},
      {"refused write", u"NvVar", kNv | kRt, Bytes("xx"), EFI_INVALID_PARAMETER, 0, std::nullopt},
      {"deleting a missing variable", u"Missing", 0, {}, EFI_NOT_FOUND, 0, std::nullopt},
      {"non-volatile delete", u"NvVar", 0, {}, EFI_SUCCESS, 3, std::nullopt},
      {"volatile delete", u"VolVar", 0, {}, EFI_SUCCESS, 3, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    board.ShadowStatus()[1] = 0;
    std::fill(board.DxeNv().begin(), board.DxeNv().end(), 0xA5);
    std::fill(board.DxeVolatile().begin(), board.DxeVolatile().end(), 0xA5);
    EXPECT_EQ(SetThrough(board, GetParam(), row.name, kTestGuid, row.attributes, row.data),
              row.status);
    EXPECT_EQ(board.ShadowStatus()[0], 0);
    EXPECT_EQ(board.ShadowStatus()[1], row.bits);
    const bool nvRefreshed = (row.bits & 1) != 0;
    const bool volatileRefreshed = (row.bits & 2) != 0;
    if (nvRefreshed) {
      EXPECT_TRUE(board.DxeNv() == board.AreaInUse()) << "the NV shadow is not the flash area";
    } else {
      EXPECT_TRUE(AllBytes(board.DxeNv(), 0xA5)) << "the NV shadow was written";
    }
    if (!volatileRefreshed) {
      EXPECT_TRUE(AllBytes(board.DxeVolatile(), 0xA5)) << "the volatile shadow was written";
    }
    if (row.status != EFI_SUCCESS) continue;
    const bool nonVolatile =
        row.attributes != 0 ? (row.attributes & kNv) != 0 : std::u16string(row.name) == u"NvVar";
    const std::vector<uint8_t>& shadow = nonVolatile ? board.DxeNv() : board.DxeVolatile();
    const std::vector<ImageVariable> shown = ParseStore(
        shadow.data(), shadow.size(), nonVolatile ? board.AreaBodyOffset() : 0, nonVolatile);
    const ImageVariable* variable = Find(shown, row.name);
    if (row.shown) {
      ASSERT_NE(variable, nullptr);
      EXPECT_EQ(variable->data, *row.shown);
    } else {
      EXPECT_EQ(variable, nullptr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SetVariablePathTest,
                         ::testing::Values(Path::Smi, Path::SmmVariableProtocol,
                                           Path::MailboxProtocol),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return std::string(PathName(info.param));
                         });

using SetVariableTest = AcceptanceTest;

TEST_F(SetVariableTest, AValueWrittenOnOnePathReadsTheSameOnTheOthers) {
  Board& board = BootBoard();
  struct Row {
    const char16_t* name;
    uint32_t attributes;
    Path writer;
  };
  const Row rows[] = {
      {u"FromSmiNv", kNv | kBs | kRt, Path::Smi},
      {u"FromSmiVolatile", kBs, Path::Smi},
      {u"FromProtocolNv", kNv | kBs, Path::SmmVariableProtocol},
      {u"FromProtocolVolatile", kBs | kRt, Path::SmmVariableProtocol},
      {u"FromMailboxNv", kNv | kBs | kRt, Path::MailboxProtocol},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Text(row.name));
    const std::vector<uint8_t> value = NameBytes(row.name);  // a value unique to the row
    ASSERT_EQ(SetThrough(board, row.writer, row.name, kOtherGuid, row.attributes, value),
              EFI_SUCCESS);
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(board.SmiGet(row.name, kOtherGuid, &attributes, &data), EFI_SUCCESS);
    EXPECT_EQ(attributes, row.attributes);
    EXPECT_EQ(data, value);
    for (const VariableServices* services : {board.SmmVariable(), board.MailboxServices()}) {
      EXPECT_EQ(Board::ProtocolGet(services, row.name, kOtherGuid, &attributes, &data),
                EFI_SUCCESS);
      EXPECT_EQ(attributes, row.attributes);
      EXPECT_EQ(data, value);
    }
  }
  // A delete through the protocol is seen by the SMI handler, and the reverse.
  EXPECT_EQ(Board::ProtocolSet(board.SmmVariable(), u"FromSmiNv", kOtherGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"FromSmiNv", kOtherGuid, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(board.SmiSet(u"FromProtocolNv", kOtherGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(
      Board::ProtocolGet(board.SmmVariable(), u"FromProtocolNv", kOtherGuid, nullptr, nullptr),
      EFI_NOT_FOUND);
}

// A check handler sees the protocol-call flag, kept inverted after the three functions of the
// variable check protocol: 0 only while a SetVariable of the SMM variable protocol runs. Handlers
// are consulted once registration has closed at SMM ready-to-lock.
struct VariableCheckProtocol {
  EFI_STATUS(EFIAPI* RegisterCheckHandler)(void* Handler);
  void* SetVariableProperty;
  void* GetVariableProperty;
  uint8_t NotInProtocolCall;
};
std::vector<uint8_t> gSeenFlags;
const VariableCheckProtocol* gCheck = nullptr;

EFI_STATUS EFIAPI RecordProtocolCallFlag(CHAR16* /*name*/, EFI_GUID* /*guid*/,
                                         UINT32 /*attributes*/, UINTN /*size*/, VOID* /*data*/) {
  gSeenFlags.push_back(gCheck->NotInProtocolCall);
  return EFI_SUCCESS;
}

TEST_F(SetVariableTest, TheProtocolCallFlagIsSetOnlyDuringSmmVariableProtocolWrites) {
  Board& board = BootBoard();
  gCheck = static_cast<const VariableCheckProtocol*>(machine().FindSmmProtocol(kVariableCheckGuid));
  ASSERT_NE(gCheck, nullptr);
  ASSERT_EQ(gCheck->RegisterCheckHandler(reinterpret_cast<void*>(&RecordProtocolCallFlag)),
            EFI_SUCCESS);
  static uint8_t readyToLock = 0;
  ASSERT_EQ(machine().InstallSmmProtocol(kReadyToLockGuid, &readyToLock), EFI_SUCCESS);
  for (Path path : {Path::Smi, Path::SmmVariableProtocol, Path::MailboxProtocol}) {
    SCOPED_TRACE(PathName(path));
    gSeenFlags.clear();
    ASSERT_EQ(SetThrough(board, path, u"Flagged", kTestGuid, kNv | kBs, Bytes("f")), EFI_SUCCESS);
    ASSERT_FALSE(gSeenFlags.empty()) << "the check handler was not called";
    const uint8_t expected = path == Path::SmmVariableProtocol ? 0 : 1;
    for (uint8_t seen : gSeenFlags)
      EXPECT_EQ(seen, expected);
    EXPECT_EQ(gCheck->NotInProtocolCall, 1);
  }
  gCheck = nullptr;
}

TEST_F(SetVariableTest, OnceTheDxeSideGivesUpTheShadowsNoWriteCopiesThem) {
  Board& board = BootBoard();
  board.ShadowStatus()[0] = 1;
  board.ShadowStatus()[1] = 0;
  std::fill(board.DxeNv().begin(), board.DxeNv().end(), 0xA5);
  std::fill(board.DxeVolatile().begin(), board.DxeVolatile().end(), 0xA5);
  EXPECT_EQ(board.SmiSet(u"AfterGiveUp", kTestGuid, kNv | kBs, Bytes("1")), EFI_SUCCESS);
  // The stop is the driver's own from now on, even if the DXE side clears its byte again.
  board.ShadowStatus()[0] = 0;
  EXPECT_EQ(board.SmiSet(u"AfterGiveUp", kTestGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Board::ProtocolSet(board.SmmVariable(), u"Later", kTestGuid, kBs, Bytes("2")),
            EFI_SUCCESS);
  EXPECT_EQ(board.ShadowStatus()[1], 0);
  EXPECT_TRUE(AllBytes(board.DxeNv(), 0xA5));
  EXPECT_TRUE(AllBytes(board.DxeVolatile(), 0xA5));
  // The stores themselves go on.
  std::vector<uint8_t> data;
  EXPECT_EQ(board.SmiGet(u"Later", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("2"));
}

// A DXE NV copy that does not match the NV store in size or body offset cannot be kept in step:
// start-up still succeeds, but the driver gives the shadows up before copying anything.
TEST_F(SetVariableTest, MismatchedDxeNvCopyStopsTheShadowsAtStartUp) {
  struct Row {
    const char* label;
    size_t dxeNvSize;
    int64_t bodyOffset;
  };
  const Row rows[] = {{"smaller copy", 0x8000, -1}, {"other body offset", 0, 0}};
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (!first) RemakeMachine({});
    first = false;
    BoardConfig config;
    config.dxeNvSize = row.dxeNvSize;
    config.dxeNvBodyOffset = row.bodyOffset;
    Board& board = MakeBoard(config);
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    const std::vector<uint8_t> nvBefore = board.DxeNvBuilder().image();
    const std::vector<uint8_t> volatileBefore = board.DxeVolatileBuilder().image();
    EXPECT_TRUE(board.DxeNv() == nvBefore);
    EXPECT_TRUE(board.DxeVolatile() == volatileBefore);
    EXPECT_EQ(board.ShadowStatus()[0], 1);
    EXPECT_EQ(board.ShadowStatus()[1], 0);
    EXPECT_EQ(board.CompletionCalls(), 1);
    EXPECT_EQ(board.SmiSet(u"Unshadowed", kTestGuid, kBs, Bytes("u")), EFI_SUCCESS);
    EXPECT_EQ(board.ShadowStatus()[1], 0);
    EXPECT_TRUE(board.DxeNv() == nvBefore);
    EXPECT_TRUE(board.DxeVolatile() == volatileBefore);
  }
}

}  // namespace
}  // namespace acceptance
