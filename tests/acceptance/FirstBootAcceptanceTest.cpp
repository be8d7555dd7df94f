// VarSmm.efi taking over from the DXE-phase NVRAM driver: a first boot on erased flash, what it
// installs and where, the commit of the DXE copy, and a second boot from the same flash.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/FlashArea.h"
#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

using FirstBootTest = AcceptanceTest;

typedef EFI_STATUS(EFIAPI* BypassFunction)(BOOLEAN Bypass);

bool Holds(const std::vector<ImageVariable>& variables, const std::u16string& name,
           const EFI_GUID& guid) {
  return std::any_of(variables.begin(), variables.end(), [&](const ImageVariable& v) {
    return v.name == name && SameGuid(v.guid, guid);
  });
}

TEST_F(FirstBootTest, ErasedFlashTakesOverTheDxeStoresAndInstallsEveryService) {
  Board& board = MakeBoard();
  board.DxeVolatileBuilder().AppendVariable(
      test::Variable(u"DxeVolatile", kTestGuid, Bytes("vol"), kRecordRuntime));
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);

  // The mailbox was read once, through the DXE driver's runtime GetVariable, into 32 bytes.
  ASSERT_EQ(board.DxeGetCalls().size(), 1u);
  EXPECT_EQ(board.DxeGetCalls()[0].name, u"NvramMailBox");
  EXPECT_TRUE(SameGuid(board.DxeGetCalls()[0].guid, kMailboxGuid));
  EXPECT_EQ(board.DxeGetCalls()[0].dataSize, 32u);
  EXPECT_EQ(board.CompletionCalls(), 1);
  EXPECT_EQ(board.ShadowStatus()[0], 0);
  EXPECT_EQ(board.ShadowStatus()[1], 3);

  // The NV shadow is the flash area in use byte for byte; the volatile shadow is the DXE store
  // carried over with the mailbox deleted.
  const std::vector<uint8_t> area = board.AreaInUse();
  ASSERT_FALSE(area.empty()) << "no flash area in use after a first boot";
  EXPECT_TRUE(area == board.DxeNv()) << "the DXE NV shadow differs from the flash area";
  const std::vector<ImageVariable> nv =
      ParseStore(board.DxeNv().data(), board.DxeNv().size(), board.AreaBodyOffset(), true);
  const std::vector<ImageVariable> vol =
      ParseStore(board.DxeVolatile().data(), board.DxeVolatile().size(), 0, false);
  EXPECT_FALSE(Holds(vol, u"NvramMailBox", kMailboxGuid));
  EXPECT_TRUE(Holds(vol, u"DxeVolatile", kTestGuid));
  ASSERT_TRUE(Holds(nv, u"HwErrRecSupport", kGlobalVariableGuid));

  // What the shadows hold is exactly what the driver serves.
  std::vector<ImageVariable> shadowed = nv;
  shadowed.insert(shadowed.end(), vol.begin(), vol.end());
  EFI_STATUS end = EFI_SUCCESS;
  const std::vector<ServedVariable> served = board.SmiEnumerate(&end);
  EXPECT_EQ(end, EFI_NOT_FOUND);
  EXPECT_EQ(served.size(), shadowed.size());
  for (const ImageVariable& variable : shadowed) {
    SCOPED_TRACE(Text(variable.name));
    EXPECT_EQ(std::count_if(served.begin(), served.end(),
                            [&](const ServedVariable& s) {
                              return s.name == variable.name && SameGuid(s.guid, variable.guid);
                            }),
              1);
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(board.SmiGet(variable.name, variable.guid, &attributes, &data), EFI_SUCCESS);
    EXPECT_EQ(attributes, variable.attributes);
    EXPECT_EQ(data, variable.data);
  }
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(board.SmiGet(u"HwErrRecSupport", kGlobalVariableGuid, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(attributes, kNv | kBs | kRt);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_EQ(board.SmiGet(u"NvramMailBox", kMailboxGuid, nullptr, nullptr), EFI_NOT_FOUND);

  // The SMM runtime table, both protocols and the bypass table serve the same stores.
  EFI_RUNTIME_SERVICES& runtime = board.SmmRuntime();
  ASSERT_NE(runtime.GetVariable, nullptr);
  ASSERT_NE(runtime.GetNextVariableName, nullptr);
  ASSERT_NE(runtime.SetVariable, nullptr);
  ASSERT_NE(runtime.QueryVariableInfo, nullptr);
  EXPECT_NE(machine().RuntimeServices()->GetVariable, runtime.GetVariable)
      << "the DXE driver's own runtime table was overwritten";
  VariableServices tableServices{runtime.GetVariable, runtime.GetNextVariableName,
                                 runtime.SetVariable, runtime.QueryVariableInfo};
  VariableServices* smmVariable = board.SmmVariable();
  VariableServices* mailbox = board.MailboxServices();
  ASSERT_NE(smmVariable, nullptr);
  ASSERT_NE(mailbox, nullptr);
  for (const VariableServices* services : {&tableServices, smmVariable, mailbox}) {
    EXPECT_EQ(
        Board::ProtocolGet(services, u"HwErrRecSupport", kGlobalVariableGuid, &attributes, &data),
        EFI_SUCCESS);
    EXPECT_EQ(attributes, kNv | kBs | kRt);
    EXPECT_EQ(data, (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_EQ(Board::ProtocolGet(services, u"DxeVolatile", kTestGuid, &attributes, &data),
              EFI_SUCCESS);
    EXPECT_EQ(data, Bytes("vol"));
  }
  EXPECT_EQ(mailbox->SetVariable, runtime.SetVariable);
  EXPECT_NE(smmVariable->SetVariable, runtime.SetVariable)
      << "the SMM variable protocol must carry the protocol-call variant of SetVariable";

  void* bypassTable = machine().FindSmmConfigurationTable(kBypassTableGuid);
  ASSERT_NE(bypassTable, nullptr);
  EXPECT_NE(*static_cast<BypassFunction*>(bypassTable), nullptr);

  // The second-stage protocols share one handle, apart from the mailbox protocol's own.
  const std::vector<EFI_HANDLE> shared = machine().SmmHandles(kSmmVariableGuid);
  ASSERT_EQ(shared.size(), 1u);
  for (const EFI_GUID* guid : {&kNvramUpdateGuid, &kVariableCheckGuid}) {
    EXPECT_EQ(machine().SmmHandles(*guid), shared);
  }
  ASSERT_EQ(machine().SmmHandles(kMailboxGuid).size(), 1u);
  EXPECT_NE(machine().SmmHandles(kMailboxGuid)[0], shared[0]);
  const auto* check = static_cast<const uint8_t*>(machine().FindSmmProtocol(kVariableCheckGuid));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check[24], 1) << "the protocol-call flag is kept inverted after the three functions";
  EXPECT_EQ(machine().SmiHandlerCount(kMailboxGuid), 1u);

  // The erased part was formatted: the former spare area is in use, the former main area is
  // headed as superseded.
  std::vector<uint8_t> spare =
      board.flash()->Bytes(board.flash()->SpareAddress(), board.flash()->AreaSize());
  std::vector<uint8_t> main =
      board.flash()->Bytes(board.flash()->MainAddress(), board.flash()->AreaSize());
  EXPECT_TRUE(spare == area);
  EXPECT_EQ(host::InspectFlashArea(main).stateByte, 0xE0);
}

// The variable-lock facility is the fourth protocol of the shared handle (a 64-bit revision
// 0x10000, then its five members, each answering as its place says) and has an SMI handler of
// its own.
TEST_F(FirstBootTest, VariableLockFacilityIsInstalled) {
  BootBoard();
  EXPECT_EQ(machine().SmiHandlerCount(kPolicySmiGuid), 1u);
  const std::vector<EFI_HANDLE> shared = machine().SmmHandles(kSmmVariableGuid);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(machine().SmmHandles(kVariableLockGuid), shared);
  auto* lock = static_cast<PolicyProtocol*>(machine().FindSmmProtocol(kVariableLockGuid));
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->Revision, 0x10000u);
  ASSERT_NE(lock->DisablePolicy, nullptr);
  ASSERT_NE(lock->IsPolicyEnabled, nullptr);
  ASSERT_NE(lock->RegisterPolicy, nullptr);
  ASSERT_NE(lock->DumpPolicy, nullptr);
  ASSERT_NE(lock->LockPolicy, nullptr);

  EXPECT_EQ(lock->DisablePolicy(), EFI_WRITE_PROTECTED);
  BOOLEAN enabled = FALSE;
  EXPECT_EQ(lock->IsPolicyEnabled(&enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, TRUE) << "the engine is set up before the driver's entry";
  EXPECT_EQ(lock->RegisterPolicy(nullptr), EFI_INVALID_PARAMETER);
  // Start-up has locked "HwErrRecSupport" and "ZolPeiVarStr": two lock-now entries.
  uint32_t size = 0;
  EXPECT_EQ(lock->DumpPolicy(nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, LockNowEntry(u"HwErrRecSupport", kGlobalVariableGuid).size() +
                      LockNowEntry(u"ZolPeiVarStr", kPeiRecordVariableGuid).size());
  EXPECT_EQ(lock->LockPolicy(), EFI_SUCCESS);
  EXPECT_EQ(lock->LockPolicy(), EFI_WRITE_PROTECTED);
}

TEST_F(FirstBootTest, WithoutAnSmmRuntimeTableTheServicesGoIntoTheSystemRuntimeTable) {
  BoardConfig config;
  config.smmRuntimeTable = false;
  Board& board = BootBoard(config);
  VariableServices system{
      machine().RuntimeServices()->GetVariable, machine().RuntimeServices()->GetNextVariableName,
      machine().RuntimeServices()->SetVariable, machine().RuntimeServices()->QueryVariableInfo};
  // The DXE driver's table answered only the mailbox; now the driver's stores answer.
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(
      Board::ProtocolGet(&system, u"HwErrRecSupport", kGlobalVariableGuid, &attributes, &data),
      EFI_SUCCESS);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_EQ(Board::ProtocolSet(&system, u"ViaSystem", kTestGuid, kNv | kBs, Bytes("sys")),
            EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"ViaSystem", kTestGuid, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("sys"));
  EXPECT_EQ(system.SetVariable, board.MailboxServices()->SetVariable);
}

// With the commit flag the DXE copy of the NV store replaces the flash content before anything
// else; without it the copy is only overwritten by the shadow refresh.
TEST_F(FirstBootTest, CommitFlagWritesTheDxeNvCopyToFlash) {
  for (uint8_t commit : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(commit);
    if (commit == 0) RemakeMachine({});
    BoardConfig config;
    config.commitFlag = commit;
    Board& board = MakeBoard(config);
    board.DxeNvBuilder().AppendVariable(
        test::Variable(u"Committed", kTestGuid, Bytes("from-dxe"), kRecordRuntime));
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    const std::vector<uint8_t> area = board.AreaInUse();
    ASSERT_FALSE(area.empty());
    const std::vector<ImageVariable> flash =
        ParseStore(area.data(), area.size(), board.AreaBodyOffset(), true);
    if (commit != 0) {
      EXPECT_EQ(board.SmiGet(u"Committed", kTestGuid, &attributes, &data), EFI_SUCCESS);
      EXPECT_EQ(attributes, kNv | kBs | kRt);
      EXPECT_EQ(data, Bytes("from-dxe"));
      EXPECT_TRUE(Holds(flash, u"Committed", kTestGuid));
    } else {
      EXPECT_EQ(board.SmiGet(u"Committed", kTestGuid, &attributes, &data), EFI_NOT_FOUND);
      EXPECT_FALSE(Holds(flash, u"Committed", kTestGuid));
    }
    EXPECT_TRUE(Holds(flash, u"HwErrRecSupport", kGlobalVariableGuid));
    EXPECT_TRUE(area == board.DxeNv());
  }
}

TEST_F(FirstBootTest, VariablesWrittenAtOneBootAreServedAtTheNext) {
  std::vector<uint8_t> cells;
  {
    Board& board = BootBoard();
    ASSERT_EQ(board.SmiSet(u"Persisted", kTestGuid, kNv | kBs | kRt, Bytes("kept")), EFI_SUCCESS);
    ASSERT_EQ(board.SmiSet(u"Forgotten", kTestGuid, kBs | kRt, Bytes("lost")), EFI_SUCCESS);
    cells = board.flash()->Cells();
  }
  RemakeMachine({});
  Board& board = MakeBoard();
  board.flash()->Cells() = cells;
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(board.SmiGet(u"Persisted", kTestGuid, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(attributes, kNv | kBs | kRt);
  EXPECT_EQ(data, Bytes("kept"));
  EXPECT_EQ(board.SmiGet(u"Forgotten", kTestGuid, &attributes, &data), EFI_NOT_FOUND);
  // HwErrRecSupport is rewritten at every boot with the same value: still one variable.
  EFI_STATUS end = EFI_SUCCESS;
  const std::vector<ServedVariable> served = board.SmiEnumerate(&end);
  EXPECT_EQ(std::count_if(served.begin(), served.end(),
                          [](const ServedVariable& s) { return s.name == u"HwErrRecSupport"; }),
            1);
  EXPECT_TRUE(board.AreaInUse() == board.DxeNv());
}

}  // namespace
}  // namespace acceptance
