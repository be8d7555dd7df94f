// The variable-check registries on the emulated platform: the property list ahead of the fixed
// pattern rows, replacement, growth of both arrays, closing, argument errors and pool failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "tests/support/MachineTest.h"
#include "tests/support/SmmPoolWatch.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/SetVariableRules.h"

namespace {

// Tests the property registry and the handler registry through the protocol table and by direct
// calls, reading results back by lookup and by counting SMRAM blocks and bytes. The fixture builds
// a fresh emulated machine, runs the driver's constructors, then empties the registries so that a
// test starts with no entries. Properties live in two places that share one lookup: a growing list
// of exact names, searched first, and fixed rows for names ending in ####. Both registries are
// global state, so each test depends on the resets around it, and memory checks compare against a
// baseline taken inside the test.
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// The defaults form an acceptable property, so a test names only the fields it cares about. The
// argument order differs from the order in the structure, where revision and flags come first.
VariableProperty Property(UINT32 attributes, UINT64 minSize = 0, UINT64 maxSize = 100,
                          UINT16 flags = 0, UINT16 revision = VARIABLE_PROPERTY_REVISION) {
  return {revision, flags, attributes, minSize, maxSize};
}

// Each N yields a distinct function with its own address, which lets the tests tell handlers apart
// by pointer. The body is irrelevant because no test here calls one.
template <int N>
EFI_STATUS EFIAPI NumberedHandler(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  return EFI_SUCCESS;
}

class VariableCheckTest : public test::MachineTest {
 protected:
  // The order matters: the machine must exist before the constructors use its system table, and
  // the registry reset must follow them because they register a handler that would upset the
  // handler counts and indexes below.
  void SetUp() override {
    MachineTest::SetUp();
    ResetVarSmmState();
    VarSmmConstructors(nullptr, machine().SystemTable());
    // The registries alone: without the check handler the constructors register.
    ResetVariableCheckState();
  }
  // The pool watch is lifted first, while the machine it is attached to still exists, so a test
  // that stops early with a limit in force does not carry it into the teardown.
  void TearDown() override {
    AllowAllocations();
    MachineTest::TearDown();
    ResetVarSmmState();
  }

  // From now on the SMM pool grants `granted` more allocations, then refuses.
  void LimitAllocations(int granted) { test::WatchSmmPool(machine(), granted); }
  void AllowAllocations() { test::UnwatchSmmPool(machine()); }

  // The name is taken by value because data() then gives the writable pointer the call wants. All
  // three arguments are copies that end with this call, so a later successful lookup also shows
  // that the registry keeps its own data.
  EFI_STATUS Set(std::u16string name, EFI_GUID guid, VariableProperty property) {
    return gVariableCheckProtocol.SetVariableProperty(name.data(), &guid, &property);
  }
  // The registered property of name/guid as GetVariableProperty answers, in *out.
  EFI_STATUS Get(std::u16string name, EFI_GUID guid, VariableProperty* out) {
    return gVariableCheckProtocol.GetVariableProperty(name.data(), &guid, out);
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a
  // failed lookup the result is not meaningful, but the test is already marked failed, which
  // matters where the expected maximum is 0.
  UINT64 MaxSizeOf(std::u16string name, EFI_GUID guid = kVendor) {
    VariableProperty found = {};
    EXPECT_EQ(Get(name, guid, &found), EFI_SUCCESS) << std::string(name.begin(), name.end());
    return found.MaxSize;
  }
  // Every error status counts as not found here; tests that care which error is returned call the
  // registry functions directly.
  bool Found(std::u16string name, EFI_GUID guid) {
    VariableProperty found = {};
    return Get(name, guid, &found) == EFI_SUCCESS;
  }
};

TEST_F(VariableCheckTest, ExactEntryMatchesOnlyItsNameAndGuidAndIsCopiedWhole) {
  const VariableProperty stored = Property(0x07, 2, 9, VARIABLE_PROPERTY_READ_ONLY);
  ASSERT_EQ(Set(u"Setting", kVendor, stored), EFI_SUCCESS);

  VariableProperty found = {};
  ASSERT_EQ(Get(u"Setting", kVendor, &found), EFI_SUCCESS);
  // Comparing the whole structure covers revision, flags, attributes and minimum size too, where
  // the other tests look only at the maximum. The sizes 2 and 9 differ from the helper's defaults
  // of 0 and 100.
  EXPECT_EQ(std::memcmp(&found, &stored, sizeof(found)), 0);
  // Near misses, in order: another letter case, one character more, one character fewer, and the
  // right name under another GUID.
  EXPECT_FALSE(Found(u"setting", kVendor));
  EXPECT_FALSE(Found(u"Setting2", kVendor));
  EXPECT_FALSE(Found(u"Settin", kVendor));
  EXPECT_FALSE(Found(u"Setting", kEfiGlobalVariableGuid));
}

TEST_F(VariableCheckTest, PatternRowCountsOnlyOnceThePatternTextIsSet) {
  // The rows exist from the start, with revision 0: found by the lookup, not a property.
  const VariableProperty* row = FindVariableProperty(u"Boot0001", &kEfiGlobalVariableGuid, true);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Revision, 0);
  EXPECT_FALSE(Found(u"Boot0001", kEfiGlobalVariableGuid));

  // A concrete name makes a list entry of its own and leaves the row alone.
  ASSERT_EQ(Set(u"Boot0001", kEfiGlobalVariableGuid, Property(0x07, 0, 11)), EFI_SUCCESS);
  EXPECT_EQ(MaxSizeOf(u"Boot0001", kEfiGlobalVariableGuid), 11u);
  // Boot0002 matches the same row as Boot0001, so finding nothing here shows that the concrete
  // name did not fill in the row.
  EXPECT_FALSE(Found(u"Boot0002", kEfiGlobalVariableGuid));

  ASSERT_EQ(Set(u"Boot####", kEfiGlobalVariableGuid, Property(0x07, 0, 22)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"HwErrRec####", kHardwareErrorRecordGuid, Property(0x0F, 0, 33)), EFI_SUCCESS);
  EXPECT_EQ(FindVariableProperty(u"Boot0002", &kEfiGlobalVariableGuid, true)->MaxSize, 22u);

  // Since 0 stands for no property, a registered maximum used in this table must not be 0. The
  // values 11, 22 and 33 also tell which entry answered: the list entry, the Boot row or the
  // HwErrRec row.
  struct Case {
    const char16_t* name;
    const EFI_GUID* guid;
    UINT64 maxSize;  // 0: no property
  };
  const Case cases[] = {
      {u"Boot0001", &kEfiGlobalVariableGuid, 11},  // the list is searched before the rows
      {u"Boot00A1", &kEfiGlobalVariableGuid, 22},
      {u"BootFFFF", &kEfiGlobalVariableGuid, 22},
      {u"Boot####", &kEfiGlobalVariableGuid, 22},
      {u"Boot00a1", &kEfiGlobalVariableGuid, 0},  // upper-case digits only
      {u"Boot001", &kEfiGlobalVariableGuid, 0},
      {u"Boot00001", &kEfiGlobalVariableGuid, 0},
      {u"Boot00#1", &kEfiGlobalVariableGuid, 0},
      {u"Boot0G01", &kEfiGlobalVariableGuid, 0},
      {u"boot0001", &kEfiGlobalVariableGuid, 0},
      {u"Boot00A1", &kVendor, 0},
      {u"Driver0001", &kEfiGlobalVariableGuid, 0},  // its row still has revision 0
      {u"HwErrRec12AB", &kHardwareErrorRecordGuid, 33},
      {u"HwErrRec12AB", &kEfiGlobalVariableGuid, 0},
  };
  for (const Case& c : cases) {
    const std::u16string name = c.name;
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    if (c.maxSize == 0) {
      EXPECT_FALSE(Found(name, *c.guid));
    } else {
      EXPECT_EQ(MaxSizeOf(name, *c.guid), c.maxSize);
    }
  }

  // Without the wildcard only the pattern text reaches its row.
  EXPECT_EQ(FindVariableProperty(u"Boot00A1", &kEfiGlobalVariableGuid, false), nullptr);
  // The # characters match literally here, so a setter can find the row it has to fill without an
  // ordinary name such as Boot00A1 landing on it.
  EXPECT_NE(FindVariableProperty(u"Boot####", &kEfiGlobalVariableGuid, false), nullptr);
}

TEST_F(VariableCheckTest, SettingAgainReplacesWithoutGrowing) {
  ASSERT_EQ(Set(u"Setting", kVendor, Property(0x07, 0, 5)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Boot####", kEfiGlobalVariableGuid, Property(0x07, 0, 5)), EFI_SUCCESS);
  // The baseline is taken after the first two calls, so the list entry and its array are already
  // counted. Blocks and bytes are both compared: an extra block changes the first, a block swapped
  // for one of another size changes the second.
  const size_t blocks = machine().SmramAllocationCount();
  const size_t bytes = machine().SmramBytesInUse();

  EXPECT_EQ(Set(u"Setting", kVendor, Property(0x03, 0, 6)), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Boot####", kEfiGlobalVariableGuid, Property(0x07, 0, 7)), EFI_SUCCESS);
  EXPECT_EQ(machine().SmramAllocationCount(), blocks);
  EXPECT_EQ(machine().SmramBytesInUse(), bytes);
  EXPECT_EQ(MaxSizeOf(u"Setting"), 6u);
  EXPECT_EQ(MaxSizeOf(u"Boot0003", kEfiGlobalVariableGuid), 7u);
}

TEST_F(VariableCheckTest, BothArraysGrowByEightKeepingOrder) {
  const VARIABLE_CHECK_HANDLER handlers[] = {
      NumberedHandler<1>, NumberedHandler<2>, NumberedHandler<3>,
      NumberedHandler<4>, NumberedHandler<5>, NumberedHandler<6>,
      NumberedHandler<7>, NumberedHandler<8>, NumberedHandler<9>,
  };
  // Start-up has already allocated SMRAM, so growth is measured as a difference from this point.
  // With 8-byte pointers the handler array takes 64 bytes for the first eight handlers and 128
  // after the ninth; keeping the old array as well would give 192.
  const size_t before = machine().SmramBytesInUse();
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(gVariableCheckProtocol.RegisterCheckHandler(handlers[i]), EFI_SUCCESS);
  EXPECT_EQ(machine().SmramBytesInUse() - before, 8 * sizeof(VOID*));
  ASSERT_EQ(gVariableCheckProtocol.RegisterCheckHandler(handlers[8]), EFI_SUCCESS);
  // The old array of 8 is freed; one of 16 takes its place.
  EXPECT_EQ(machine().SmramBytesInUse() - before, 16 * sizeof(VOID*));
  // Must be an ASSERT, because the loop below indexes nine elements of the array.
  ASSERT_EQ(CheckHandlerCount(), 9u);
  for (size_t i = 0; i < 9; ++i)
    EXPECT_EQ(CheckHandlers()[i], handlers[i]) << i;

  for (int i = 0; i < 9; ++i) {
    // Gives EntryA to EntryI, all six characters plus a terminator, so that every entry has the
    // same size. The final sum, with 8-byte pointers, is 256 bytes for the two arrays plus 9 * 54
    // = 486 for the entries, 742 in all.
    const std::u16string name = u"Entry" + std::u16string(1, u'A' + i);
    ASSERT_EQ(Set(name, kVendor, Property(0, 0, 100 + i)), EFI_SUCCESS);
  }
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(MaxSizeOf(u"Entry" + std::u16string(1, u'A' + i)), 100u + i);
  // Nine entries of 40 + 2 * 7 bytes, and the property array of 16 pointers.
  EXPECT_EQ(machine().SmramBytesInUse() - before, 2 * 16 * sizeof(VOID*) + 9 * (40 + 14));
}

TEST_F(VariableCheckTest, BadArgumentsAreRefusedAndAddNothing) {
  EFI_GUID guid = kVendor;
  std::u16string name = u"Setting";
  std::u16string empty;
  VariableProperty good = Property(0x07);
  // Differs from the good property in the revision alone, as does the next one, so a refusal can
  // only be due to that field.
  VariableProperty revision0 = Property(0x07, 0, 100, 0, 0);
  VariableProperty revision2 = Property(0x07, 0, 100, 0, 2);
  VariableProperty out = {};
  const size_t bytes = machine().SmramBytesInUse();

  // Calls the function directly, since the fixture's Set supplies a valid pointer for every
  // argument.
  EXPECT_EQ(SetVariableProperty(nullptr, &guid, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(empty.data(), &guid, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(name.data(), nullptr, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(name.data(), &guid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(name.data(), &guid, &revision0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(name.data(), &guid, &revision2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterCheckHandler(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine().SmramBytesInUse(), bytes);
  EXPECT_EQ(CheckHandlerCount(), 0u);

  // Stored before the lookups below, so that their refusals come from the bad argument and not
  // from a missing entry.
  ASSERT_EQ(SetVariableProperty(name.data(), &guid, &good), EFI_SUCCESS);
  EXPECT_EQ(GetVariableProperty(nullptr, &guid, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableProperty(empty.data(), &guid, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableProperty(name.data(), nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableProperty(name.data(), &guid, nullptr), EFI_INVALID_PARAMETER);
  // A failed replacement keeps the stored property.
  EXPECT_EQ(SetVariableProperty(name.data(), &guid, &revision2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MaxSizeOf(u"Setting"), 100u);
}

TEST_F(VariableCheckTest, ClosedRegistriesRefuseChangesButStillAnswer) {
  ASSERT_EQ(Set(u"Setting", kVendor, Property(0x07, 0, 5)), EFI_SUCCESS);
  ASSERT_EQ(RegisterCheckHandler(NumberedHandler<1>), EFI_SUCCESS);
  EXPECT_FALSE(VariableCheckRegistrationClosed());
  CloseVariableCheckRegistration();
  // The second call shows that closing again is harmless and does not toggle the state.
  CloseVariableCheckRegistration();
  EXPECT_TRUE(VariableCheckRegistrationClosed());
  const size_t bytes = machine().SmramBytesInUse();

  EXPECT_EQ(RegisterCheckHandler(NumberedHandler<2>), EFI_ACCESS_DENIED);
  // Closing blocks all three ways to change a property: replacing a list entry, adding one, and
  // filling a pattern row.
  EXPECT_EQ(Set(u"Setting", kVendor, Property(0x07, 0, 6)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Set(u"Other", kVendor, Property(0x07)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Set(u"Boot####", kEfiGlobalVariableGuid, Property(0x07)), EFI_ACCESS_DENIED);
  // Bad arguments are still reported as such.
  EXPECT_EQ(Set(u"Other", kVendor, Property(0x07, 0, 5, 0, 2)), EFI_INVALID_PARAMETER);

  EXPECT_EQ(machine().SmramBytesInUse(), bytes);
  EXPECT_EQ(MaxSizeOf(u"Setting"), 5u);
  EXPECT_FALSE(Found(u"Other", kVendor));
  EXPECT_FALSE(Found(u"Boot0001", kEfiGlobalVariableGuid));
  ASSERT_EQ(CheckHandlerCount(), 1u);
  EXPECT_EQ(CheckHandlers()[0], NumberedHandler<1>);
}

TEST_F(VariableCheckTest, PoolFailuresLeaveTheRegistriesAsTheyWere) {
  // No pool at all: neither the entry nor the first array.
  const size_t initialBlocks = machine().SmramAllocationCount();
  LimitAllocations(0);
  EXPECT_EQ(Set(u"First", kVendor, Property(0)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RegisterCheckHandler(NumberedHandler<1>), EFI_OUT_OF_RESOURCES);
  AllowAllocations();
  EXPECT_EQ(machine().SmramAllocationCount(), initialBlocks);
  EXPECT_FALSE(Found(u"First", kVendor));
  EXPECT_EQ(CheckHandlerCount(), 0u);

  // Full arrays whose growth fails: the new entry is given back, the old arrays stay.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Set(u"Entry" + std::u16string(1, u'A' + i), kVendor, Property(0, 0, i)), EFI_SUCCESS);
    // The same handler is registered eight times on purpose: duplicates are not merged, so each
    // takes a slot and the array becomes full, as the count of 8 below confirms.
    ASSERT_EQ(RegisterCheckHandler(NumberedHandler<1>), EFI_SUCCESS);
  }
  const size_t blocks = machine().SmramAllocationCount();
  const size_t bytes = machine().SmramBytesInUse();
  LimitAllocations(1);  // the entry, not the larger array
  // The entry is allocated before the array is enlarged, so the single grant goes to the entry. If
  // it were not freed after the array is refused, the block count below would be one higher.
  EXPECT_EQ(Set(u"Ninth", kVendor, Property(0)), EFI_OUT_OF_RESOURCES);
  // A new handler needs no entry of its own, only the larger array, so refusing the very first
  // request is enough.
  LimitAllocations(0);
  EXPECT_EQ(RegisterCheckHandler(NumberedHandler<2>), EFI_OUT_OF_RESOURCES);
  AllowAllocations();
  EXPECT_EQ(machine().SmramAllocationCount(), blocks);
  EXPECT_EQ(machine().SmramBytesInUse(), bytes);
  EXPECT_FALSE(Found(u"Ninth", kVendor));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(MaxSizeOf(u"Entry" + std::u16string(1, u'A' + i)), static_cast<UINT64>(i));
  EXPECT_EQ(CheckHandlerCount(), 8u);

  // With pool again, the same requests succeed.
  EXPECT_EQ(Set(u"Ninth", kVendor, Property(0)), EFI_SUCCESS);
  EXPECT_EQ(RegisterCheckHandler(NumberedHandler<2>), EFI_SUCCESS);
  EXPECT_EQ(CheckHandlers()[8], NumberedHandler<2>);
}

TEST_F(VariableCheckTest, ProtocolCallFlagIsKeptInvertedInTheFirstByteOfTheField) {
  EXPECT_EQ(gVariableCheckProtocol.NoProtocolCall, 1u);
  EXPECT_FALSE(ProtocolCallInProgress());
  SetProtocolCallInProgress(true);
  EXPECT_EQ(gVariableCheckProtocol.NoProtocolCall, 0u);
  EXPECT_TRUE(ProtocolCallInProgress());
  SetProtocolCallInProgress(false);
  EXPECT_EQ(gVariableCheckProtocol.NoProtocolCall, 1u);

  // A caller outside this driver may write the byte directly.
  reinterpret_cast<UINT8*>(&gVariableCheckProtocol.NoProtocolCall)[0] = 0;
  EXPECT_TRUE(ProtocolCallInProgress());
}

TEST_F(VariableCheckTest, ResetReturnsToLoadTimeState) {
  // The setup moves every piece of state checked below away from its starting value. Closing has
  // to come last, because the registrations would be refused after it.
  ASSERT_EQ(Set(u"Boot####", kEfiGlobalVariableGuid, Property(0x07)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Setting", kVendor, Property(0x07)), EFI_SUCCESS);
  ASSERT_EQ(RegisterCheckHandler(NumberedHandler<1>), EFI_SUCCESS);
  SetProtocolCallInProgress(true);
  CloseVariableCheckRegistration();

  ResetVariableCheckState();
  EXPECT_FALSE(VariableCheckRegistrationClosed());
  EXPECT_FALSE(ProtocolCallInProgress());
  EXPECT_EQ(CheckHandlerCount(), 0u);
  EXPECT_FALSE(Found(u"Boot0001", kEfiGlobalVariableGuid));
  EXPECT_FALSE(Found(u"Setting", kVendor));
}

}  // namespace
