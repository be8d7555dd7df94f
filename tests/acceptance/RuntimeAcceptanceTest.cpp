// The runtime phase of VarSmm.efi: after the runtime SMI request only runtime-accessible variables
// are seen and written, on every path, until another SMM module switches the check off through
// the bypass configuration table.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

using RuntimeTest = AcceptanceTest;

// The bypass table starts with a pointer to this function, so the tests cast the table address to
// a BypassFunction* and dereference it once to get something callable.
typedef EFI_STATUS(EFIAPI* BypassFunction)(BOOLEAN Bypass);

// Walks the whole enumeration through the SMI handler on each call and compares names alone, not
// GUIDs, so a test needs names that no other variable shares.
bool Enumerated(Board& board, const std::u16string& name) {
  const std::vector<ServedVariable> served = board.SmiEnumerate();
  return std::any_of(served.begin(), served.end(),
                     [&](const ServedVariable& s) { return s.name == name; });
}

// The request is the 8-byte function code and nothing more; a runtime request of 16 bytes is
// refused with EFI_INVALID_PARAMETER.
EFI_STATUS SendRuntime(Board& board) {
  std::vector<uint8_t> request(8, 0);
  Put64(request, 0, kFnRuntime);
  return board.Send(request);
}

TEST_F(RuntimeTest, BootServiceVariablesDisappearOnceRuntimeBegins) {
  Board& board = BootBoard();
  ASSERT_EQ(board.SmiSet(u"BootNv", kTestGuid, kNv | kBs, Bytes("bn")), EFI_SUCCESS);
  ASSERT_EQ(board.SmiSet(u"BootVolatile", kTestGuid, kBs, Bytes("bv")), EFI_SUCCESS);
  ASSERT_EQ(board.SmiSet(u"RuntimeNv", kTestGuid, kNv | kBs | kRt, Bytes("rn")), EFI_SUCCESS);
  // Shows that the name is enumerated before runtime, so its absence later is due to the runtime
  // request.
  ASSERT_TRUE(Enumerated(board, u"BootNv"));

  EXPECT_EQ(SendRuntime(board), EFI_SUCCESS);
  // The second request finds the runtime phase already begun and must still succeed.
  EXPECT_EQ(SendRuntime(board), EFI_SUCCESS);

  std::vector<uint8_t> data;
  for (const char16_t* name : {u"BootNv", u"BootVolatile"}) {
    SCOPED_TRACE(Text(name));
    EXPECT_EQ(board.SmiGet(name, kTestGuid, nullptr, &data), EFI_NOT_FOUND);
    EXPECT_EQ(Board::ProtocolGet(board.SmmVariable(), name, kTestGuid, nullptr, &data),
              EFI_NOT_FOUND);
    EXPECT_FALSE(Enumerated(board, name));
    // A hidden variable cannot serve as the previous name of a walk either: it is answered like an
    // unknown name. The 64-byte area holds both names with room to spare ("BootVolatile" takes 26
    // bytes with its terminator), so size cannot be the reason for the refusal.
    std::vector<uint8_t> next = GetNextRequest(name, kTestGuid, 64);
    EXPECT_EQ(board.Send(next), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(board.SmiGet(u"RuntimeNv", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("rn"));
  EXPECT_TRUE(Enumerated(board, u"RuntimeNv"));
  // The test never writes this variable; it is there after boot and has to survive the filter too.
  EXPECT_TRUE(Enumerated(board, u"HwErrRecSupport"));

  // Writes must now be non-volatile with runtime access; deletions still pass the rules.
  struct Row {
    const char* label;
    uint32_t attributes;
    EFI_STATUS status;
  };
  // The rows share one name, and the two refused rows come first, so the last row creates the
  // variable instead of updating it.
  for (const Row& row : {Row{"volatile", kBs | kRt, EFI_INVALID_PARAMETER},
                         Row{"without runtime access", kNv | kBs, EFI_INVALID_PARAMETER},
                         Row{"non-volatile runtime", kNv | kBs | kRt, EFI_SUCCESS}}) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(board.SmiSet(u"LateWrite", kTestGuid, row.attributes, Bytes("lw")), row.status);
  }
  EXPECT_EQ(board.SmiSet(u"RuntimeNv", kTestGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"RuntimeNv", kTestGuid, nullptr, nullptr), EFI_NOT_FOUND);
}

TEST_F(RuntimeTest, TheBypassTableSwitchesTheRuntimeCheckOffAndOn) {
  Board& board = BootBoard();
  ASSERT_EQ(board.SmiSet(u"BootNv", kTestGuid, kNv | kBs, Bytes("bn")), EFI_SUCCESS);
  void* table = machine().FindSmmConfigurationTable(kBypassTableGuid);
  ASSERT_NE(table, nullptr);
  const BypassFunction bypass = *static_cast<BypassFunction*>(table);
  ASSERT_NE(bypass, nullptr);
  ASSERT_EQ(SendRuntime(board), EFI_SUCCESS);
  std::vector<uint8_t> data;
  // The baseline: the variable is hidden before the bypass is switched on, so the success that
  // follows can be put down to the bypass.
  ASSERT_EQ(board.SmiGet(u"BootNv", kTestGuid, nullptr, &data), EFI_NOT_FOUND);

  EXPECT_EQ(bypass(TRUE), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"BootNv", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("bn"));
  EXPECT_TRUE(Enumerated(board, u"BootNv"));
  // The same attributes are refused at runtime without the bypass, so the bypass lifts the write
  // rule as well as the read filter.
  EXPECT_EQ(board.SmiSet(u"BypassWrite", kTestGuid, kNv | kBs, Bytes("w")), EFI_SUCCESS);

  EXPECT_EQ(bypass(FALSE), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"BootNv", kTestGuid, nullptr, &data), EFI_NOT_FOUND);
  // The variable was stored a moment ago, but it lacks runtime access and is hidden again once the
  // check is back.
  EXPECT_EQ(board.SmiGet(u"BypassWrite", kTestGuid, nullptr, &data), EFI_NOT_FOUND);
  EXPECT_FALSE(Enumerated(board, u"BootNv"));
}

// Before the runtime request the bypass changes nothing: the check needs both.
TEST_F(RuntimeTest, BeforeRuntimeTheBypassChangesNothing) {
  Board& board = BootBoard();
  const BypassFunction bypass =
      *static_cast<BypassFunction*>(machine().FindSmmConfigurationTable(kBypassTableGuid));
  ASSERT_EQ(board.SmiSet(u"BootVolatile", kTestGuid, kBs, Bytes("bv")), EFI_SUCCESS);
  // FALSE leaves the check enabled, yet boot-service variables can still be read and created
  // because runtime has not begun.
  EXPECT_EQ(bypass(FALSE), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"BootVolatile", kTestGuid, nullptr, nullptr, 2), EFI_SUCCESS);
  EXPECT_EQ(board.SmiSet(u"BootVolatile2", kTestGuid, kBs, Bytes("b2")), EFI_SUCCESS);
}

}  // namespace
}  // namespace acceptance
