// Start-up of VarSmm.efi that cannot complete: the status the image returns and what it leaves
// installed; and the memory-only platform without an NvStoreHob, which adopts the DXE NV copy.
#include <gtest/gtest.h>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

using StartupTest = AcceptanceTest;

// Nothing of the services is reachable: no protocol, no runtime slot, no bypass table, and the
// variable SMI handler and the shared protocols only when the entry got past its second stage.
void ExpectServicesNotInstalled(Board& board, bool smiHandlerRegistered) {
  host::Machine& machine = board.machine();
  EXPECT_EQ(board.MailboxServices(), nullptr);
  EXPECT_EQ(machine.FindSmmConfigurationTable(kBypassTableGuid), nullptr);
  EXPECT_EQ(board.SmmRuntime().GetVariable, nullptr);
  EXPECT_EQ(board.SmmRuntime().GetNextVariableName, nullptr);
  EXPECT_EQ(board.SmmRuntime().SetVariable, nullptr);
  EXPECT_EQ(board.SmmRuntime().QueryVariableInfo, nullptr);
  EXPECT_EQ(machine.SmiHandlerCount(kMailboxGuid), smiHandlerRegistered ? 1u : 0u);
  if (!smiHandlerRegistered) {
    EXPECT_EQ(board.SmmVariable(), nullptr);
    EXPECT_EQ(machine.FindSmmProtocol(kNvramUpdateGuid), nullptr);
    EXPECT_EQ(machine.FindSmmProtocol(kVariableCheckGuid), nullptr);
  }
}

TEST_F(StartupTest, FailuresEndStartUpWithTheirStatusAndInstallNothing) {
  struct Row {
    const char* label;
    BoardConfig config;
    EFI_STATUS status;
    size_t mailboxReads;
  };
  BoardConfig noMailbox;
  noMailbox.mailbox = false;
  BoardConfig smallVolatile;
  smallVolatile.dxeVolatileSize = 0x8000;
  BoardConfig largeVolatile;
  largeVolatile.dxeVolatileSize = 0x20000;
  BoardConfig noProvider;
  noProvider.flashProvider = false;
  BoardConfig memoryOnlyMismatch;
  memoryOnlyMismatch.nvStoreHob = false;
  memoryOnlyMismatch.dxeNvSize = 0x10000;
  BoardConfig memoryOnlyErased;
  memoryOnlyErased.modeFlags = 0x8;
  const Row rows[] = {
      {"no NvramMailBox", noMailbox, EFI_NOT_FOUND, 1},
      {"DXE volatile buffer of 32 KiB", smallVolatile, EFI_INVALID_PARAMETER, 1},
      {"DXE volatile buffer of 128 KiB", largeVolatile, EFI_INVALID_PARAMETER, 1},
      {"no flash provider", noProvider, EFI_NOT_FOUND, 1},
      {"memory-only store and a DXE NV copy of another size", memoryOnlyMismatch,
       EFI_INVALID_PARAMETER, 1},
      {"memory-only mode over an erased flash part", memoryOnlyErased, EFI_VOLUME_CORRUPTED, 1},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (!first) RemakeMachine({});
    first = false;
    Board& board = MakeBoard(row.config);
    EXPECT_EQ(board.Boot(), row.status);
    EXPECT_EQ(board.DxeGetCalls().size(), row.mailboxReads);
    EXPECT_EQ(board.CompletionCalls(), 0);
    EXPECT_EQ(board.ShadowStatus()[0], 0);
    EXPECT_EQ(board.ShadowStatus()[1], 0);
    ExpectServicesNotInstalled(board, false);
  }
}

// A failing DXE completion ends the entry after the second stage: the SMI handler and the shared
// protocols stay, but the runtime slots, the mailbox protocol and the bypass table never come.
TEST_F(StartupTest, AFailingDxeCompletionEndsStartUpBeforeTheServicesArePublished) {
  BoardConfig config;
  config.completionStatus = EFI_DEVICE_ERROR;
  Board& board = MakeBoard(config);
  EXPECT_EQ(board.Boot(), EFI_DEVICE_ERROR);
  EXPECT_EQ(board.CompletionCalls(), 1);
  ExpectServicesNotInstalled(board, true);
  EXPECT_NE(machine().FindSmmProtocol(kSmmVariableGuid), nullptr);
}

// Without an NvStoreHob the NV store is a 192 KiB memory store: the DXE NV copy becomes its
// content, writes never reach the flash, and the shadows are kept.
TEST_F(StartupTest, WithoutAnNvStoreHobTheDxeNvCopyIsTheStore) {
  BoardConfig config;
  config.nvStoreHob = false;
  Board& board = MakeBoard(config);
  board.DxeNvBuilder().AppendVariable(
      test::Variable(u"FromDxeCopy", kTestGuid, Bytes("copy"), kRecordRuntime));
  const std::vector<uint8_t> flashBefore = board.flash()->Cells();
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(board.SmiGet(u"FromDxeCopy", kTestGuid, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(attributes, kNv | kBs | kRt);
  EXPECT_EQ(data, Bytes("copy"));
  EXPECT_EQ(board.SmiSet(u"MemoryOnly", kTestGuid, kNv | kBs, Bytes("m")), EFI_SUCCESS);
  std::vector<uint8_t> query = QueryRequest(kNv | kBs);
  ASSERT_EQ(board.Send(query), EFI_SUCCESS);
  EXPECT_EQ(Get64(query, 16), 0x30000u);
  EXPECT_TRUE(board.flash()->Cells() == flashBefore);
  EXPECT_EQ(board.flash()->Operations(), 0u);
  EXPECT_EQ(board.ShadowStatus()[0], 0);
  const std::vector<ImageVariable> shadow =
      ParseStore(board.DxeNv().data(), board.DxeNv().size(), 0, true);
  bool found = false;
  for (const ImageVariable& variable : shadow) {
    if (variable.name == u"MemoryOnly") found = variable.data == Bytes("m");
  }
  EXPECT_TRUE(found) << "the NV shadow lacks the memory-only write";
}

// In memory-only mode the flash area is read but the DXE NV copy becomes the store, and no change
// ever reaches the flash.
TEST_F(StartupTest, MemoryOnlyModeKeepsEveryChangeOffTheFlash) {
  BoardConfig config;
  config.modeFlags = 0x8;
  Board& board = MakeBoard(config);
  test::StoreImageBuilder area = board.AreaBuilder();
  area.AppendVariable(test::Variable(u"InFlash", kTestGuid, Bytes("flash"), kRecordRuntime));
  board.WriteMainArea(area);
  board.DxeNvBuilder().AppendVariable(
      test::Variable(u"InDxeCopy", kTestGuid, Bytes("dxe"), kRecordRuntime));
  const std::vector<uint8_t> flashBefore = board.flash()->Cells();
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  std::vector<uint8_t> data;
  EXPECT_EQ(board.SmiGet(u"InDxeCopy", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("dxe"));
  EXPECT_EQ(board.SmiGet(u"InFlash", kTestGuid, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(board.SmiSet(u"InMemory", kTestGuid, kNv | kBs | kRt, Bytes("mem")), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"InMemory", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("mem"));
  EXPECT_EQ(board.flash()->Operations(), 0u);
  EXPECT_TRUE(board.flash()->Cells() == flashBefore);
  EXPECT_EQ(board.ShadowStatus()[0], 0);
}

}  // namespace
}  // namespace acceptance
