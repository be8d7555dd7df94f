// The keep rules: the keep list and the PEI GUID list as written down, the predicates built on
// them, the predicate and hook tables, and the carry hook that brings "BootOrder" with the boot
// options it lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/Memory.h"
#include "common/uefi/Guids.h"
#include "host/GuidText.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/services/KeepRules.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

// A text that doesn't parse is recorded as a non-fatal failure with the offending literal, and the
// caller goes on with whatever the GUID then holds. Look at this failure first when later checks
// fail along with it.
EFI_GUID Guid(const char* text) {
  EFI_GUID guid{};
  EXPECT_TRUE(host::GuidFromText(text, &guid)) << text;
  return guid;
}

const char* const kGlobal = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
// Its "*" row puts every name under this GUID on the keep list, yet the tests below expect
// IsKeptInReclaim to say no. It is the case that tells the two predicates apart.
const char* const kDroppedOnCompaction = "77FA9ABD-0359-4D32-BD60-28F4E78F784B";
const char* const kPei = "01368881-C4AD-4B1D-B631-D57A8EC8DB6B";

// Building a string from a null pointer is undefined, so a null name becomes an empty string and
// comparisons can still fail in the ordinary way.
std::u16string Name(const CHAR16* name) {
  return name == nullptr ? std::u16string() : std::u16string(name);
}

// The keep list as the platform defines it, typed in independently of the driver's table.
TEST(KeepRulesTest, ListsHoldExactlyTheNamedVariables) {
  struct Row {
    std::u16string name;
    const char* guid;
  };
  // Order matters: rows are compared by index, so moving a row in the driver's table fails this
  // test even when the set of entries is unchanged.
  const std::vector<Row> keepList = {
      {u"KEK", kGlobal},
      {u"PK", kGlobal},
      {u"*", "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
      {u"SecureBootSetup", "7B59104A-C00D-4158-87FF-F04D6396A915"},
      {u"*", kDroppedOnCompaction},
      {u"ConIn", kGlobal},
      {u"ConOut", kGlobal},
      {u"MemoryOverwriteRequestControl", "E20939BE-32D4-41BE-A150-897F85D49829"},
      {u"MemoryOverwriteRequestControlLock", "BB983CCF-151D-40E1-A07B-4A17BE168292"},
      {u"*", "2FE2CBFC-B9AA-4A93-AB5B-40173B581C42"},
      {u"*", "86A885EE-D71E-2ED6-0FC1-9D6CCC9677EB"},
      {u"HiiDBSize", "1B838190-4625-4EAD-ABC9-CD5E6AF18FE0"},
      {u"TlsCaCertificate", "FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE"},
      {u"DeploymentModeNv", "97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6"},
      {u"VendorKeysNv", "550E42E1-B6FA-4E99-BBD9-1A901F001D7A"},
      {u"OrpaSecureVerifyKey", "E9ED4E6B-279B-4FBF-82E6-BDFCCAC54FF9"},
      {u"SaveZOLQSBSetup", "7517573A-796D-4856-9E1C-86F033B506FA"},
  };
  size_t i = 0;
  for (; ReclaimKeepList[i].Name != nullptr; ++i) {
    // This has to be the fatal ASSERT form. With a surplus row in the driver's table, the lines
    // below would index past the end of keepList.
    ASSERT_LT(i, keepList.size()) << "extra entry " << host::GuidToText(ReclaimKeepList[i].Guid);
    EXPECT_EQ(keepList[i].name, Name(ReclaimKeepList[i].Name)) << "row " << i;
    EXPECT_EQ(keepList[i].guid, host::GuidToText(ReclaimKeepList[i].Guid)) << "row " << i;
  }
  // The loop stops at the row with the null name, so i is the number of real rows. This catches
  // rows missing from the end of the driver's table, which the loop alone would pass over.
  EXPECT_EQ(keepList.size(), i);

  EXPECT_EQ(u"*", Name(PeiGuidList[0].Name));
  EXPECT_EQ(kPei, host::GuidToText(PeiGuidList[0].Guid));
  // The list has to end right after its single wildcard row, because walkers recognise the end
  // only by a null name.
  EXPECT_EQ(nullptr, PeiGuidList[1].Name);
}

TEST(KeepRulesTest, PredicatesMatchNamesUnderTheirGuids) {
  struct Case {
    std::u16string name;
    const char* guid;
    bool onKeepList;
    // Narrower than onKeepList: a variable can be on the list and still not be kept in reclaim, as
    // the kDroppedOnCompaction rows show.
    bool keptInReclaim;
    bool onPeiList;
  };
  // Near misses surround each match: a longer name, a shorter one, different case, and a listed
  // name under another row's GUID. Both the name and the GUID of the same row must fit. An empty
  // name still matches a "*" row.
  const Case cases[] = {
      {u"KEK", kGlobal, true, true, false},
      {u"kek", kGlobal, false, false, false},  // names are case-sensitive
      {u"KEKs", kGlobal, false, false, false},
      {u"KE", kGlobal, false, false, false},
      {u"KEK", "D719B2CB-3D3A-4596-A3BC-DAD00E67656F", true, true, false},  // by the "*" row
      {u"anything", "D719B2CB-3D3A-4596-A3BC-DAD00E67656F", true, true, false},
      {u"anything", kDroppedOnCompaction, true, false, false},
      {u"PK", kDroppedOnCompaction, true, false, false},
      {u"*", kGlobal, false, false, false},  // a name "*" is no wildcard on a named row
      {u"Boot0001", kGlobal, false, false, false},
      {u"MemoryOverwriteRequestControl", "BB983CCF-151D-40E1-A07B-4A17BE168292", false, false,
       false},
      {u"MemoryOverwriteRequestControlLock", "BB983CCF-151D-40E1-A07B-4A17BE168292", true, true,
       false},
      {u"SaveZOLQSBSetup", "7517573A-796D-4856-9E1C-86F033B506FA", true, true, false},
      {u"PeiThing", kPei, false, false, true},
      {u"", kPei, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.guid) + " " + std::string(c.name.begin(), c.name.end()));
    const EFI_GUID guid = Guid(c.guid);
    EXPECT_EQ(c.onKeepList, IsOnKeepList(c.name.c_str(), &guid));
    EXPECT_EQ(c.keptInReclaim, IsKeptInReclaim(c.name.c_str(), &guid));
    EXPECT_EQ(c.onPeiList, IsOnPeiGuidList(c.name.c_str(), &guid));
    // The preferred set is the union of the two lists, so it needs no column of its own.
    // "anything" under kDroppedOnCompaction is preferred although it isn't kept in reclaim, and
    // "PeiThing" is preferred through the PEI list alone.
    EXPECT_EQ(c.onKeepList || c.onPeiList, IsReclaimPreferred(c.name.c_str(), &guid));
  }
  const EFI_GUID global = Guid(kGlobal);
  // A null name or GUID has to count as no match, even against a table that has wildcard rows.
  EXPECT_FALSE(MatchNameGuidList(ReclaimKeepList, nullptr, &global));
  EXPECT_FALSE(MatchNameGuidList(ReclaimKeepList, u"KEK", nullptr));
  EXPECT_FALSE(IsKeptInReclaim(u"KEK", nullptr));
}

// gStoreList is global, so it is reset on both sides of each test. No store from an earlier test
// can answer a lookup, and none stays listed once the builders local to a test are gone.
class HasDefaultCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetStoreList(); }
  void TearDown() override { ResetStoreList(); }
};

TEST_F(HasDefaultCopyTest, TrueForTheDefaultsVariablesAndWhatAReadOnlyStoreHolds) {
  const EFI_GUID vendor = Guid("0A0B0C0D-1111-2222-3333-444455556666");
  test::StoreImageBuilder defaults(0x200);
  defaults.AppendVariable({u"Timeout", vendor, {5}});
  test::StoreImageBuilder writable(0x200);
  writable.AppendVariable({u"Lang", vendor, {'e'}});
  // The writable store takes slot 0 and the defaults slot 1, so that lowering StoreCount to 1
  // later cuts off just the defaults.
  gStoreList.Slots[0] = writable.Descriptor(STORE_NON_VOLATILE);
  gStoreList.Slots[1] = defaults.Descriptor(STORE_DEFAULTS);
  gStoreList.StoreCount = 2;

  // Neither store holds a variable with these two names, so the answer must come from the name and
  // GUID themselves. The next two checks show that both parts are needed.
  EXPECT_TRUE(HasDefaultCopy(u"StdDefaults", &kDefaultsGuid));
  EXPECT_TRUE(HasDefaultCopy(u"MfgDefaults", &kDefaultsGuid));
  EXPECT_FALSE(HasDefaultCopy(u"StdDefaults", &vendor));
  EXPECT_FALSE(HasDefaultCopy(u"OtherDefaults", &kDefaultsGuid));
  EXPECT_TRUE(HasDefaultCopy(u"Timeout", &vendor));
  EXPECT_FALSE(HasDefaultCopy(u"Timeout", &kDefaultsGuid));
  EXPECT_FALSE(HasDefaultCopy(u"Lang", &vendor));  // only in a writable store
  EXPECT_FALSE(HasDefaultCopy(nullptr, &vendor));

  // Only stores in use count.
  gStoreList.StoreCount = 1;
  // Slot 1 is still filled, yet the query that succeeded above now fails: the search is bounded by
  // StoreCount, not by what the slots contain.
  EXPECT_FALSE(HasDefaultCopy(u"Timeout", &vendor));
}

// What the second compaction and the rebuild after a new area keep.
TEST_F(HasDefaultCopyTest, TheRuleTablesCombineThePredicates) {
  const EFI_GUID dropped = Guid(kDroppedOnCompaction);
  const EFI_GUID pei = Guid(kPei);
  const EFI_GUID global = Guid(kGlobal);
  struct Case {
    const CHAR16* name;
    const EFI_GUID* guid;
    bool reclaimKeeps;
    bool keepListKeeps;
  };
  const Case cases[] = {
      {u"KEK", &global, true, true},         {u"Any", &dropped, false, true},
      {u"Any", &pei, true, false},           {u"StdDefaults", &kDefaultsGuid, true, false},
      {u"BootOrder", &global, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + Name(c.name).size()));
    EXPECT_EQ(c.reclaimKeeps, AnyPredicateFilter(ReclaimKeepRules, c.name, c.guid));
    EXPECT_EQ(c.keepListKeeps, AnyPredicateFilter(KeepListRules, c.name, c.guid));
  }
}

// Predicates that log their calls.
std::vector<int> gPredicateCalls;
bool First(const CHAR16*, const EFI_GUID*) {
  gPredicateCalls.push_back(1);
  return false;
}
bool Second(const CHAR16*, const EFI_GUID*) {
  gPredicateCalls.push_back(2);
  return true;
}
bool Third(const CHAR16*, const EFI_GUID*) {
  gPredicateCalls.push_back(3);
  return true;
}

TEST(KeepRulesTest, AnyPredicateStopsAtTheFirstTrueEntry) {
  const EFI_GUID guid = Guid(kGlobal);
  // Third would also return true, so the result alone can't show where the walk ended. Only its
  // absence from the call log proves that evaluation stopped at Second.
  const VARIABLE_PREDICATE table[] = {First, Second, Third, nullptr};
  const VARIABLE_PREDICATE none[] = {First, nullptr};
  const VARIABLE_PREDICATE empty[] = {nullptr};

  // The log is a global that outlives each call, so it is cleared before every logged check.
  // Otherwise the second one would see {1, 2, 1, 2}.
  gPredicateCalls.clear();
  EXPECT_TRUE(AnyPredicate(table, u"X", &guid));
  EXPECT_EQ((std::vector<int>{1, 2}), gPredicateCalls);
  gPredicateCalls.clear();
  EXPECT_TRUE(AnyPredicateFilter(table, u"X", &guid));  // the context is the table
  EXPECT_EQ((std::vector<int>{1, 2}), gPredicateCalls);
  EXPECT_FALSE(AnyPredicate(none, u"X", &guid));
  EXPECT_FALSE(AnyPredicate(empty, u"X", &guid));
  EXPECT_FALSE(AnyPredicate(nullptr, u"X", &guid));
  EXPECT_FALSE(AnyPredicateFilter(empty, u"X", &guid));
}

// Post-copy hooks that log their calls and answer as told.
std::vector<int> gHookCalls;
// Hooks are plain function pointers and can't capture state, so the test sets HookTwo's answer
// through this global.
EFI_STATUS gSecondHookAnswer = EFI_SUCCESS;
EFI_STATUS HookOne(EFI_GET_VARIABLE, COPY_TO_DESTINATION) {
  gHookCalls.push_back(1);
  return EFI_SUCCESS;
}
EFI_STATUS HookTwo(EFI_GET_VARIABLE, COPY_TO_DESTINATION) {
  gHookCalls.push_back(2);
  return gSecondHookAnswer;
}
EFI_STATUS HookThree(EFI_GET_VARIABLE, COPY_TO_DESTINATION) {
  gHookCalls.push_back(3);
  return EFI_SUCCESS;
}

TEST(KeepRulesTest, RunHookTableRunsAllUntilTheFirstError) {
  const POST_COPY_HOOK table[] = {HookOne, HookTwo, HookThree, nullptr};
  const POST_COPY_HOOK empty[] = {nullptr};
  struct Case {
    EFI_STATUS secondAnswer;
    EFI_STATUS result;
    std::vector<int> calls;
  };
  // The warning row checks two things: the hooks after it still run, and the table returns
  // EFI_SUCCESS instead of passing the warning on. With the device error, HookThree is never
  // reached and the error comes back unchanged.
  const Case cases[] = {
      {EFI_SUCCESS, EFI_SUCCESS, {1, 2, 3}},
      {EFI_WARN_STALE_DATA, EFI_SUCCESS, {1, 2, 3}},  // a warning is no error
      {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {1, 2}},
  };
  for (const Case& c : cases) {
    gHookCalls.clear();
    gSecondHookAnswer = c.secondAnswer;
    EXPECT_EQ(c.result, RunHookTable(table, nullptr, nullptr));
    EXPECT_EQ(c.calls, gHookCalls);
  }
  EXPECT_EQ(EFI_SUCCESS, RunHookTable(empty, nullptr, nullptr));
}

// A copy in progress as CarryBootOptions sees it: a source holding some variables, and a log of
// what it asked to copy.
struct FakeCopy {
  // Raw bytes instead of 16-bit entries, so that a test can also supply an odd length.
  std::vector<uint8_t> bootOrder;
  // Separates a missing variable, which reads as EFI_NOT_FOUND, from one that exists with no data.
  bool hasBootOrder = true;
  std::vector<std::u16string> present;  // boot options the source holds
  std::vector<std::u16string> copied;
  std::u16string failOn;  // CopyToDestination fails for this name
  EFI_STATUS failWith = EFI_DEVICE_ERROR;
  EFI_STATUS bootOrderCopy = EFI_SUCCESS;
};
// The two fakes below are passed as bare function pointers, so their shared state has to be
// global.
FakeCopy gCopy;

EFI_STATUS EFIAPI FakeReadFromSource(CHAR16* name, EFI_GUID* guid, UINT32*, UINTN* size,
                                     VOID* data) {
  if (Name(name) != u"BootOrder" || !CompareGuid(*guid, kEfiGlobalVariableGuid) ||
      !gCopy.hasBootOrder) {
    return EFI_NOT_FOUND;
  }
  // The caller's capacity must be saved before the size is overwritten. As with the UEFI
  // GetVariable service, the size needed is reported even when the buffer is too small.
  const UINTN room = *size;
  *size = gCopy.bootOrder.size();
  if (room < gCopy.bootOrder.size()) return EFI_BUFFER_TOO_SMALL;
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!gCopy.bootOrder.empty()) std::memcpy(data, gCopy.bootOrder.data(), gCopy.bootOrder.size());
  return EFI_SUCCESS;
}

EFI_STATUS FakeCopyToDestination(const CHAR16* name, const EFI_GUID* guid) {
  EXPECT_TRUE(CompareGuid(*guid, kEfiGlobalVariableGuid));
  const std::u16string text = Name(name);
  // Logged before the outcome is decided, so copied lists attempts, including those that fail.
  gCopy.copied.push_back(text);
  // Checked first, so a test can make BootOrder or an option that is present fail.
  if (text == gCopy.failOn) return gCopy.failWith;
  if (text == u"BootOrder") return gCopy.bootOrderCopy;
  for (const auto& option : gCopy.present)
    if (option == text) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

// Encodes each option low byte first, as UEFI stores it: 0x000A becomes 0A 00 and 0xBEEF becomes
// EF BE.
std::vector<uint8_t> BootOrder(const std::vector<uint16_t>& options) {
  std::vector<uint8_t> bytes;
  for (uint16_t option : options) {
    bytes.push_back(static_cast<uint8_t>(option));
    bytes.push_back(static_cast<uint8_t>(option >> 8));
  }
  return bytes;
}

class CarryBootOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { gCopy = FakeCopy{}; }
  EFI_STATUS Carry() { return CarryBootOptions(FakeReadFromSource, FakeCopyToDestination); }
};

TEST_F(CarryBootOptionsTest, CarriesTheOrderAndEveryListedOptionSkippingMissingOnes) {
  // 0x000A and 0xBEEF pin the name format to four upper-case hexadecimal digits with leading
  // zeros.
  gCopy.bootOrder = BootOrder({0x0001, 0x0003, 0x000A, 0xBEEF});
  gCopy.present = {u"Boot0001", u"Boot000A", u"BootBEEF"};  // Boot0003 is missing
  EXPECT_EQ(EFI_SUCCESS, Carry());
  // BootOrder goes first, then the options in listed order. Boot0003 appears because it was asked
  // for; its EFI_NOT_FOUND neither ends the carry nor changes the result.
  EXPECT_EQ((std::vector<std::u16string>{u"BootOrder", u"Boot0001", u"Boot0003", u"Boot000A",
                                         u"BootBEEF"}),
            gCopy.copied);
}

TEST_F(CarryBootOptionsTest, ABootOrderBeyondFiftyEntriesOrMissingCarriesNothing) {
  struct Case {
    const char* what;
    size_t entries;
    bool present;
    size_t copies;
  };
  // Fifty entries take 100 bytes and give 51 copies: BootOrder plus fifty requests for Boot0002,
  // since repeated entries aren't merged. One entry more needs 102 bytes, and then not even
  // BootOrder is copied, though the result is still success. An empty order is itself copied.
  const Case cases[] = {
      {"60 entries", 60, true, 0},
      {"51 entries", 51, true, 0},
      {"50 entries fill the buffer", 50, true, 51},
      {"no boot order", 3, false, 0},
      {"empty boot order", 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once per test, not per row, so without this reset the copies of earlier rows
    // would add to the count.
    gCopy = FakeCopy{};
    gCopy.bootOrder = BootOrder(std::vector<uint16_t>(c.entries, 0x0002));
    gCopy.hasBootOrder = c.present;
    gCopy.present = {u"Boot0002"};
    EXPECT_EQ(EFI_SUCCESS, Carry());
    EXPECT_EQ(c.copies, gCopy.copied.size());
  }
}

TEST_F(CarryBootOptionsTest, CopyErrorsOtherThanAbsentOrPresentStopTheCarry) {
  struct Case {
    const char* what;
    std::u16string failOn;
    EFI_STATUS failWith;
    EFI_STATUS result;
    size_t copies;
  };
  // A full carry makes 3 attempts: the order and two options. EFI_ALREADY_STARTED is passed over
  // for both kinds, but EFI_NOT_FOUND is tolerated only for an option; for BootOrder it ends the
  // carry after 1 attempt and is returned.
  const Case cases[] = {
      {"boot order already there", u"BootOrder", EFI_ALREADY_STARTED, EFI_SUCCESS, 3},
      {"option already there", u"Boot0001", EFI_ALREADY_STARTED, EFI_SUCCESS, 3},
      {"boot order refused", u"BootOrder", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1},
      {"boot order not found", u"BootOrder", EFI_NOT_FOUND, EFI_NOT_FOUND, 1},
      {"option refused", u"Boot0001", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gCopy = FakeCopy{};
    gCopy.bootOrder = BootOrder({0x0001, 0x0002});
    gCopy.present = {u"Boot0001", u"Boot0002"};
    gCopy.failOn = c.failOn;
    gCopy.failWith = c.failWith;
    EXPECT_EQ(c.result, Carry());
    EXPECT_EQ(c.copies, gCopy.copied.size());
  }
}

TEST_F(CarryBootOptionsTest, AnOddTrailingByteIsNoEntry) {
  // The first two bytes form 0x0007. The third has no high byte to pair with, so Boot0009 must not
  // be requested, while the order itself and Boot0007 are still carried.
  gCopy.bootOrder = {0x07, 0x00, 0x09};
  gCopy.present = {u"Boot0007"};
  EXPECT_EQ(EFI_SUCCESS, Carry());
  EXPECT_EQ((std::vector<std::u16string>{u"BootOrder", u"Boot0007"}), gCopy.copied);
}

}  // namespace
