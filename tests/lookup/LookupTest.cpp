// Lookup and enumeration across the StoreList: visible and writable copies in the four store
// orders, the enumeration order with shadowed stores, hints, short buffers and the runtime filter;
// shadowed stores passed over through the index of the earlier stores as record by record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/StoreImageBuilder.h"
#include "varsmm/Flags.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/store/Lookup.h"

namespace {

using test::NameForm;
using test::StoreImageBuilder;
using test::VariableContent;

// Most test variables live under this GUID. The tests pair it with kOther, because a name alone
// does not identify a variable: "Shared" under one GUID and "Shared" under the other are two
// variables.
constexpr EFI_GUID kVendor = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kOther = {
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// EFI_GUID is 4 + 2 + 2 + 8 bytes with no padding, so comparing raw memory gives the same answer
// as comparing the members.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Adds no terminator: "12345" becomes exactly five bytes, the size that ReadFromStoreStatuses
// expects back.
std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Leaves nameForm and guidInline at the builder's defaults, so a caller that wants another layout
// changes them on the result before appending it. With extraFlags left at 0 the variable lacks
// NVAR_RUNTIME, which makes it one that the runtime filter hides.
VariableContent Var(std::u16string name, const EFI_GUID& guid, const std::string& data,
                    uint8_t extraFlags = 0) {
  VariableContent spec;
  spec.name = std::move(name);
  spec.guid = guid;
  spec.data = Bytes(data);
  spec.options.extraFlags = extraFlags;
  return spec;
}

// The kinds of store a StoreList holds.
enum class Kind { Mfg, Std, Nv, Vol };

// Stores installed directly into gStoreList, with images from the test builder.
class StoreListTest : public ::testing::Test {
 protected:
  // gStoreList and the flags are globals shared by the whole test program, so each test starts by
  // clearing whatever came before it.
  void SetUp() override {
    ResetStoreList();
    ResetVarSmmFlags();
  }
  // Runs before the fixture's members are destroyed, so the global list is cleared while the
  // images in builders_ still exist.
  void TearDown() override { ResetStoreList(); }

  // Appends a store to gStoreList and returns its builder (already filled by Fill).
  template <typename FillFn>
  StoreImageBuilder& AddStore(uint8_t flags, FillFn fill, size_t size = 0x1000) {
    // Each builder sits behind its own pointer so that the reference returned here stays valid
    // when a later AddStore makes the vector grow.
    builders_.push_back(std::make_unique<StoreImageBuilder>(size));
    StoreImageBuilder& builder = *builders_.back();
    // The records go in before the descriptor is taken below, because a scanned descriptor depends
    // on what the image holds at that moment.
    fill(builder);
    // Defaults stores are never scanned: their free pointer stays at their end.
    const auto mode = (flags & STORE_READ_ONLY) != 0 ? test::DescriptorMode::Unscanned
                                                     : test::DescriptorMode::Scanned;
    // Slots are handed out in call order, so slot n belongs to builders_[n] as long as the list is
    // not reset within the test. Tests that call ResetStoreList in a loop keep the older images in
    // builders_, and must use the returned reference or Slot instead of an index into builders_.
    gStoreList.Slots[gStoreList.StoreCount++] = builder.Descriptor(flags, mode);
    return builder;
  }

  // Does not compare the index with StoreCount. EmptyListHoldsNothing relies on this to get a
  // non-null address from an empty list.
  StoreDescriptor* Slot(UINT32 index) { return &gStoreList.Slots[index]; }

  // Owns the image memory behind the installed descriptors, so it has to outlive their use through
  // gStoreList.
  std::vector<std::unique_ptr<StoreImageBuilder>> builders_;
};

// ---------------------------------------------------------------------------------------------
// The four StoreList orders, each store with a fixed set of variables:
//   MfgDefaults: Shared, DefBoth, MfgOnly (UTF-16 name)
//   StdDefaults: DefBoth, Shared, StdOnly (inline GUID)
//   NvStore:     NvOnly, Shared (with a continuation), Shared under another GUID
//   volatile:    Vol + U+0416 (a UTF-16 name)

const std::u16string kVolName = u"Vol\u0416";

// What Build remembers about one store. Offsets count from the start of the image and become
// pointers through RecordAt. Zero is a real offset for sharedOffset, since the first record of an
// image stands there, as Shared does in MfgDefaults.
struct OrderedStores {
  Kind kind;
  size_t sharedOffset = 0;        // first record of Shared/kVendor
  // Zero can serve as "not set" while Build runs, because a continuation is appended after its
  // first record and so cannot stand at offset 0.
  size_t sharedNewestOffset = 0;  // its newest record
  size_t otherOffset = 0;         // Shared/kOther (NvStore only)
};

// Build appends to stores_ and, through AddStore, to builders_ and gStoreList once per kind. One
// index therefore selects the same store in all three, and the expectation tables use that index
// as a slot number.
class StoreOrderTest : public StoreListTest {
 protected:
  // Builds the StoreList in the given order; the NvStore is shadowed unless it comes first.
  void Build(const std::vector<Kind>& order) {
    for (Kind kind : order) {
      OrderedStores entry{kind};
      switch (kind) {
        case Kind::Mfg:
          AddStore(STORE_DEFAULTS, [&](StoreImageBuilder& b) {
            // Shared is the one name in the defaults stores with runtime access. The runtime
            // filter test depends on this: DefBoth and the "Only" variables must disappear there.
            entry.sharedOffset =
                b.AppendVariable(Var(u"Shared", kVendor, "mfg", NVAR_RUNTIME)).record;
            b.AppendVariable(Var(u"DefBoth", kVendor, "mfg"));
            VariableContent only = Var(u"MfgOnly", kVendor, "m");
            only.nameForm = NameForm::Utf16;
            b.AppendVariable(only);
          });
          break;
        case Kind::Std:
          AddStore(STORE_DEFAULTS, [&](StoreImageBuilder& b) {
            b.AppendVariable(Var(u"DefBoth", kVendor, "std"));
            // Shared comes second here but first in MfgDefaults, so the expected walks can tell
            // record order within a store from a fixed order of names.
            entry.sharedOffset =
                b.AppendVariable(Var(u"Shared", kVendor, "std", NVAR_RUNTIME)).record;
            VariableContent only = Var(u"StdOnly", kVendor, "s");
            only.guidInline = true;
            b.AppendVariable(only);
          });
          break;
        case Kind::Nv: {
          // With the NvStore in front no earlier store can hide its records. In the other orders a
          // defaults store precedes it, and STORE_SHADOWED makes enumeration drop its
          // Shared/kVendor while keeping Shared/kOther.
          const uint8_t flags =
              order.front() == Kind::Nv ? STORE_NON_VOLATILE : STORE_NON_VOLATILE | STORE_SHADOWED;
          AddStore(flags, [&](StoreImageBuilder& b) {
            b.AppendVariable(Var(u"NvOnly", kVendor, "n"));
            entry.sharedOffset =
                b.AppendVariable(Var(u"Shared", kVendor, "nv", NVAR_RUNTIME)).record;
            entry.otherOffset = b.AppendVariable(Var(u"Shared", kOther, "other")).record;
            // The continuation is appended after Shared/kOther, so the chain of Shared/kVendor
            // passes over an unrelated record. Taking the neighbouring record for the newest one
            // would give the wrong answer.
            entry.sharedNewestOffset =
                b.AppendContinuation(entry.sharedOffset, Bytes("nv2")).record;
          });
          break;
        }
        case Kind::Vol:
          AddStore(0, [&](StoreImageBuilder& b) {
            b.AppendVariable(Var(kVolName, kVendor, "v", NVAR_RUNTIME));
          });
          break;
      }
      // Without a continuation the first record is also the newest, so tests can compare against
      // sharedNewestOffset for every kind of store.
      if (entry.sharedNewestOffset == 0) entry.sharedNewestOffset = entry.sharedOffset;
      stores_.push_back(entry);
    }
  }

  // The slot of the store of this kind, or -1.
  int SlotOf(Kind kind) const {
    for (size_t i = 0; i < stores_.size(); ++i) {
      if (stores_[i].kind == kind) return static_cast<int>(i);
    }
    return -1;
  }

  // Parallel to builders_ and to the slots of gStoreList.
  std::vector<OrderedStores> stores_;
};

// Expected result of looking up one name under kVendor. For example {Shared, 0, 1} in
// MfgDefaultsFirst says that the copy in slot 0 is the one seen, while the copy that can be
// written is in slot 1, the NvStore.
struct LocateExpectation {
  std::u16string name;
  int visible;   // kind index into Order::kinds of the visible copy, -1 when absent
  int writable;  // kind index of the writable copy, -1 when there is none
};

// One parameter of the StoreOrders suite: a store order with its expected lookups and its expected
// enumeration. Shared must stay the first entry of locate, since LocateFollowsTheChainOfEachCopy
// takes the front entry and asserts its name.
struct Order {
  const char* label;
  std::vector<Kind> kinds;
  std::vector<LocateExpectation> locate;
  // Enumeration: (name, GUID is kOther, slot the step reports from), in visiting order.
  struct Step {
    std::u16string name;
    // False is taken to mean kVendor; a walk records only whether the GUID equals kOther.
    bool other;
    UINT32 slot;
  };
  std::vector<Step> walk;
};

// A walk lists the stores in slot order and leaves out what an earlier store already reported. In
// MfgDefaultsFirst, slot 0 gives Shared, DefBoth and MfgOnly; slot 1 gives NvOnly and
// Shared/kOther, its Shared/kVendor being hidden; slot 2 gives only StdOnly, as its DefBoth and
// Shared are hidden; slot 3 gives the volatile variable. A continuation is part of its variable
// and gets no step of its own.
const Order kOrders[] = {
    {"NvStoreFirst",
     {Kind::Nv, Kind::Std, Kind::Vol},
     {{u"Shared", 0, 0},
      {u"DefBoth", 1, -1},
      {u"StdOnly", 1, -1},
      {u"NvOnly", 0, 0},
      {kVolName, 2, 2},
      {u"MfgOnly", -1, -1}},
     {{u"NvOnly", false, 0},
      {u"Shared", false, 0},
      {u"Shared", true, 0},
      {u"DefBoth", false, 1},
      {u"StdOnly", false, 1},
      {kVolName, false, 2}}},
    {"MfgDefaultsFirst",
     {Kind::Mfg, Kind::Nv, Kind::Std, Kind::Vol},
     {{u"Shared", 0, 1},
      {u"DefBoth", 0, -1},
      {u"MfgOnly", 0, -1},
      {u"StdOnly", 2, -1},
      {u"NvOnly", 1, 1},
      {kVolName, 3, 3}},
     {{u"Shared", false, 0},
      {u"DefBoth", false, 0},
      {u"MfgOnly", false, 0},
      {u"NvOnly", false, 1},
      {u"Shared", true, 1},
      {u"StdOnly", false, 2},
      {kVolName, false, 3}}},
    {"StdDefaultsFirst",
     {Kind::Std, Kind::Nv, Kind::Vol},
     {{u"Shared", 0, 1},
      {u"DefBoth", 0, -1},
      {u"StdOnly", 0, -1},
      {u"NvOnly", 1, 1},
      {kVolName, 2, 2},
      {u"MfgOnly", -1, -1}},
     {{u"DefBoth", false, 0},
      {u"Shared", false, 0},
      {u"StdOnly", false, 0},
      {u"NvOnly", false, 1},
      {u"Shared", true, 1},
      {kVolName, false, 2}}},
    {"BothDefaultsFirst",
     {Kind::Mfg, Kind::Std, Kind::Nv, Kind::Vol},
     {{u"Shared", 0, 2},
      {u"DefBoth", 0, -1},
      {u"MfgOnly", 0, -1},
      {u"StdOnly", 1, -1},
      {u"NvOnly", 2, 2},
      {kVolName, 3, 3}},
     {{u"Shared", false, 0},
      {u"DefBoth", false, 0},
      {u"MfgOnly", false, 0},
      {u"StdOnly", false, 1},
      {u"NvOnly", false, 2},
      {u"Shared", true, 2},
      {kVolName, false, 3}}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in failure
// messages instead of the raw bytes of the parameter.
void PrintTo(const Order& order, std::ostream* out) {
  *out << order.label;
}

// Runs each test once per entry of kOrders. The base SetUp has to come first, because it clears
// the list that Build then fills.
class StoreOrders : public StoreOrderTest, public ::testing::WithParamInterface<Order> {
 protected:
  void SetUp() override {
    StoreOrderTest::SetUp();
    Build(GetParam().kinds);
  }
};

// Checks the pointers against each other through MatchRecord and LastInChain, without using known
// offsets. The next test pins them to exact records for Shared.
TEST_P(StoreOrders, LocateReportsVisibleAndWritableCopies) {
  for (const LocateExpectation& want : GetParam().locate) {
    // Narrowing to char drops the high byte of U+0416 in kVolName; this affects only the text of a
    // failure message.
    SCOPED_TRACE(std::string(want.name.begin(), want.name.end()));
    UINTN nameLength = 99;
    const NvarRecord* visible = nullptr;
    const NvarRecord* visibleNewest = nullptr;
    StoreDescriptor* visibleStore = nullptr;
    const NvarRecord* writable = nullptr;
    const NvarRecord* writableNewest = nullptr;
    StoreDescriptor* writableStore = nullptr;
    // The initialiser is positional, so its order has to follow the members of VariableLocation:
    // the name length, then the three visible outputs, then the three writable ones.
    const VariableLocation location = {&nameLength, &visible,        &visibleNewest, &visibleStore,
                                       &writable,   &writableNewest, &writableStore};
    const bool found = LocateVariable(want.name.c_str(), &kVendor, location);
    // An assertion, because the checks after it depend on which of the two outcomes was reached.
    ASSERT_EQ(want.visible >= 0, found);
    if (!found) {
      EXPECT_EQ(nullptr, visible);
      EXPECT_EQ(nullptr, visibleStore);
      EXPECT_EQ(nullptr, writableStore);
      continue;
    }
    EXPECT_EQ(Slot(want.visible), visibleStore);
    ASSERT_NE(nullptr, visible);
    EXPECT_TRUE(MatchRecord(visible, want.name.c_str(), &kVendor, visibleStore, nullptr));
    EXPECT_EQ(LastInChain(visible, visibleStore), visibleNewest);
    // A variable held only by defaults stores, such as DefBoth, is found and visible but has no
    // writable copy. All three writable outputs must then be null although the lookup succeeded.
    if (want.writable < 0) {
      EXPECT_EQ(nullptr, writable);
      EXPECT_EQ(nullptr, writableNewest);
      EXPECT_EQ(nullptr, writableStore);
    } else {
      EXPECT_EQ(Slot(want.writable), writableStore);
      ASSERT_NE(nullptr, writable);
      EXPECT_TRUE(MatchRecord(writable, want.name.c_str(), &kVendor, writableStore, nullptr));
      EXPECT_EQ(LastInChain(writable, writableStore), writableNewest);
      // When one store supplies both copies they must be the same record, as for Shared in
      // NvStoreFirst, where both indices are 0.
      if (want.writable == want.visible) {
        EXPECT_EQ(visible, writable);
      }
    }
  }
}

// Pins both copies of Shared to the offsets that Build recorded. Where a defaults store comes
// first, the visible chain has a single record while the writable one has two, so a mix-up of the
// chains shows.
TEST_P(StoreOrders, LocateFollowsTheChainOfEachCopy) {
  const auto& expected = GetParam().locate.front();  // Shared
  ASSERT_EQ(u"Shared", expected.name);
  const NvarRecord* visible = nullptr;
  const NvarRecord* visibleNewest = nullptr;
  const NvarRecord* writable = nullptr;
  const NvarRecord* writableNewest = nullptr;
  UINTN nameLength = 0;
  // VisibleStore and WritableStore stay null here, so this also covers a caller that asks for only
  // some of the outputs.
  VariableLocation location = {};
  location.NameLength = &nameLength;
  location.Visible = &visible;
  location.VisibleNewest = &visibleNewest;
  location.Writable = &writable;
  location.WritableNewest = &writableNewest;
  ASSERT_TRUE(LocateVariable(u"Shared", &kVendor, location));
  EXPECT_EQ(7u, nameLength);  // "Shared" stored as 8-bit characters with its terminator

  const OrderedStores& vis = stores_[expected.visible];
  const OrderedStores& wr = stores_[expected.writable];
  const auto* visImage = builders_[expected.visible].get();
  const auto* wrImage = builders_[expected.writable].get();
  EXPECT_EQ(visImage->RecordAt(vis.sharedOffset), visible);
  EXPECT_EQ(visImage->RecordAt(vis.sharedNewestOffset), visibleNewest);
  EXPECT_EQ(wrImage->RecordAt(wr.sharedOffset), writable);
  // The writable copy is always the NvStore's, whose newest record is the continuation.
  EXPECT_EQ(wrImage->RecordAt(wr.sharedNewestOffset), writableNewest);
  // Guards the test itself: if the NvStore lost its continuation, the newest-record check above
  // would hold without any chain being followed.
  EXPECT_NE(writable, writableNewest);
}

// Collects every step of a full enumeration, optionally probing each step first with a buffer
// too small for any name, which must change nothing.
std::vector<Order::Step> Walk(bool useEnumerationStore, bool probe, bool filter = false) {
  // The empty name asks for the first variable. After that each call gets the name and GUID that
  // the previous one returned, so the buffers carry the position of the walk.
  std::vector<Order::Step> steps;
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  // Null stands for a caller that keeps no store index between calls. The walk must come out the
  // same, but no slot can be reported.
  UINT32* enumerationStore = useEnumerationStore ? &gStoreList.EnumerationStore : nullptr;
  // Bounds a walk that cycles. The longest expected walk has seven steps, so 64 leaves ample room.
  for (int guard = 0; guard < 64; ++guard) {
    if (probe) {
      CHAR16 before[64];
      std::memcpy(before, name, sizeof name);
      const EFI_GUID guidBefore = guid;
      // Two bytes hold a terminator and nothing else; even a one-letter name needs four.
      UINTN small = 2;
      const EFI_STATUS status = EnumerateStores(&small, name, &guid, gStoreList.StoreCount,
                                                gStoreList.Slots, enumerationStore, filter);
      // The end is reported whatever the buffer size, so with probing on the walk normally
      // finishes here and not at the check below.
      if (status == EFI_NOT_FOUND) {
        EXPECT_EQ(0u, gStoreList.EnumerationStore);
        return steps;
      }
      EXPECT_EQ(EFI_BUFFER_TOO_SMALL, status);
      EXPECT_GT(small, 2u);
      EXPECT_EQ(0, std::memcmp(before, name, sizeof name)) << "the caller's name is kept";
      EXPECT_TRUE(SameGuid(guidBefore, guid)) << "the caller's GUID is kept";
    }
    UINTN size = sizeof name;
    const EFI_STATUS status = EnumerateStores(&size, name, &guid, gStoreList.StoreCount,
                                              gStoreList.Slots, enumerationStore, filter);
    if (status == EFI_NOT_FOUND) {
      EXPECT_EQ(0u, gStoreList.EnumerationStore);
      return steps;
    }
    EXPECT_EQ(EFI_SUCCESS, status);
    // The function returns a value, so the fatal ASSERT macros cannot be used; a failed
    // expectation is followed by an explicit return.
    if (status != EFI_SUCCESS) return steps;
    const std::u16string got(name);
    // The returned size counts bytes including the terminator: for "Shared" it is (6 + 1) * 2 =
    // 14.
    EXPECT_EQ((got.size() + 1) * sizeof(CHAR16), size);
    // 99 fills the slot when none is tracked. Callers of such walks pass checkSlots as false, so
    // it is not compared.
    steps.push_back({got, SameGuid(guid, kOther),
                     useEnumerationStore ? gStoreList.EnumerationStore : UINT32{99}});
  }
  ADD_FAILURE() << "enumeration did not end";
  return steps;
}

void ExpectSteps(const std::vector<Order::Step>& want, const std::vector<Order::Step>& got,
                 bool checkSlots) {
  // The loop below indexes both lists by the size of want, so unequal lengths must end the
  // comparison here.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].name, got[i].name);
    EXPECT_EQ(want[i].other, got[i].other);
    if (checkSlots) {
      EXPECT_EQ(want[i].slot, got[i].slot);
    }
  }
}

// The first walk remembers its store in EnumerationStore and the second passes null, so the result
// is shown not to depend on the remembered index.
TEST_P(StoreOrders, FullWalkVisitsEveryVariableOnceInStoreThenRecordOrder) {
  ExpectSteps(GetParam().walk, Walk(true, false), true);
  ExpectSteps(GetParam().walk, Walk(false, false), false);
}

TEST_P(StoreOrders, ShortBufferBeforeEveryStepChangesNothing) {
  ExpectSteps(GetParam().walk, Walk(true, true), true);
  ExpectSteps(GetParam().walk, Walk(false, true), false);
}

// The label becomes part of the test name, where GoogleTest accepts no spaces or punctuation, so
// labels in kOrders have to be plain alphanumeric words.
INSTANTIATE_TEST_SUITE_P(Lookup, StoreOrders, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Enumeration details on the NvStore-first order.

class EnumerationTest : public StoreOrderTest {
 protected:
  // Fixes the slots for these tests: 0 is the NvStore, 1 StdDefaults and 2 the volatile store.
  void SetUp() override {
    StoreOrderTest::SetUp();
    Build({Kind::Nv, Kind::Std, Kind::Vol});
  }

  // Makes one enumeration call from a given variable. The outputs are copied whatever the status,
  // which lets tests check that a failed call kept the name and GUID. The default size of 128 is
  // the full buffer, 64 units of two bytes.
  EFI_STATUS Step(const std::u16string& from, const EFI_GUID& fromGuid, std::u16string* next,
                  EFI_GUID* nextGuid, UINTN size = 128, bool filter = false) {
    // Clears what an earlier step left, so the buffer holds only the starting name; from and its
    // terminator must fit in 64 units.
    std::memset(name_, 0, sizeof name_);
    std::memcpy(name_, from.c_str(), (from.size() + 1) * sizeof(CHAR16));
    guid_ = fromGuid;
    size_ = size;
    const EFI_STATUS status =
        EnumerateStores(&size_, name_, &guid_, gStoreList.StoreCount, gStoreList.Slots,
                        &gStoreList.EnumerationStore, filter);
    if (next != nullptr) *next = name_;
    if (nextGuid != nullptr) *nextGuid = guid_;
    return status;
  }

  CHAR16 name_[64] = {};
  EFI_GUID guid_{};
  UINTN size_ = 0;
};

// A hint is only a shortcut to the record of the current variable. Each case plants a pointer that
// does not name that record in this store, and the step must still find Shared/kOther, the
// variable after Shared/kVendor.
TEST_F(EnumerationTest, StaleHintsAreNotTrusted) {
  StoreDescriptor* nv = Slot(0);
  StoreImageBuilder& image = *builders_[0];
  // Holds a genuine Shared/kVendor record but is not installed in gStoreList. A check of name and
  // GUID alone would accept it, so this case needs the hint to be tested against the store's own
  // image.
  StoreImageBuilder foreign(0x100);
  foreign.AppendVariable(Var(u"Shared", kVendor, "x"));
  struct Case {
    const char* label;
    UINT8* hint;
  } cases[] = {
      {"another variable's record", image.At(0)},
      {"inside a record's data", image.At(stores_[0].sharedOffset + 12)},
      {"beyond the free pointer", image.At(image.freeOffset() + 16)},
      {"past the image end", image.At(0) + image.image().size() + 64},
      {"a matching record of another image", foreign.At(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    nv->EnumerationHint = c.hint;
    // The previous case may have moved the index, so each one starts again from the NvStore.
    gStoreList.EnumerationStore = 0;
    std::u16string next;
    EFI_GUID nextGuid{};
    ASSERT_EQ(EFI_SUCCESS, Step(u"Shared", kVendor, &next, &nextGuid));
    EXPECT_EQ(u"Shared", next);
    EXPECT_TRUE(SameGuid(kOther, nextGuid));
    // The stale value must be replaced and not just ignored, so that the next call can resume from
    // the record reported now.
    EXPECT_EQ(image.At(stores_[0].otherOffset), nv->EnumerationHint)
        << "the hint names the reported record";
  }
}

TEST_F(EnumerationTest, StaleEnumerationStoreRestartsFromTheFirstStore) {
  // With three stores, 2 is a valid slot that does not hold NvOnly, and 7 lies beyond the list.
  // Both must fall back to a search from slot 0.
  for (UINT32 stale : {UINT32{2}, UINT32{7}}) {
    SCOPED_TRACE(stale);
    gStoreList.EnumerationStore = stale;
    std::u16string next;
    EFI_GUID nextGuid{};
    ASSERT_EQ(EFI_SUCCESS, Step(u"NvOnly", kVendor, &next, &nextGuid));
    EXPECT_EQ(u"Shared", next);
    EXPECT_TRUE(SameGuid(kVendor, nextGuid));
    EXPECT_EQ(0u, gStoreList.EnumerationStore);
  }
}

TEST_F(EnumerationTest, NameInNoStoreIsInvalid) {
  struct Case {
    const char* label;
    std::u16string name;
    EFI_GUID guid;
  } cases[] = {
      {"unknown name", u"Nowhere", kVendor},
      {"known name, other GUID", u"DefBoth", kOther},
      {"prefix of a name", u"Shar", kVendor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from a non-zero index so that the check for 0 below shows a real reset.
    gStoreList.EnumerationStore = 1;
    std::u16string next;
    EXPECT_EQ(EFI_INVALID_PARAMETER, Step(c.name, c.guid, &next, nullptr));
    EXPECT_EQ(c.name, next) << "the caller's name is kept";
    EXPECT_EQ(0u, gStoreList.EnumerationStore);
  }
}

TEST_F(EnumerationTest, ShortBufferKeepsNameGuidAndHint) {
  // Across a store boundary: after the last NvStore variable comes DefBoth in StdDefaults.
  StoreDescriptor* std = Slot(1);
  // Cleared first so that a null hint after the short call means that nothing was stored there.
  std->EnumerationHint = nullptr;
  std::u16string next;
  EFI_GUID nextGuid{};
  // One byte below the need: "DefBoth" takes (7 + 1) * 2 = 16. The repeat with exactly 16
  // succeeds, which fixes the limit from both sides.
  ASSERT_EQ(EFI_BUFFER_TOO_SMALL, Step(u"Shared", kOther, &next, &nextGuid, 15));
  EXPECT_EQ(16u, size_);  // "DefBoth" and its terminator as UTF-16
  EXPECT_EQ(u"Shared", next) << "the first unit, cleared to enter the next store, is restored";
  EXPECT_TRUE(SameGuid(kOther, nextGuid));
  EXPECT_EQ(nullptr, std->EnumerationHint);

  ASSERT_EQ(EFI_SUCCESS, Step(u"Shared", kOther, &next, &nextGuid, 16));
  EXPECT_EQ(u"DefBoth", next);
  EXPECT_EQ(1u, gStoreList.EnumerationStore);
  EXPECT_NE(nullptr, std->EnumerationHint);
}

TEST_F(EnumerationTest, RuntimeFilterHidesVariablesWithoutRuntimeAccess) {
  // Shared/kVendor and the volatile variable have runtime access; StdDefaults' runtime copy of
  // Shared is shadowed by the NvStore's.
  const std::vector<Order::Step> want = {{u"Shared", false, 0}, {kVolName, false, 2}};
  ExpectSteps(want, Walk(true, false, true), true);
  ExpectSteps(want, Walk(true, true, true), true);

  // A step from a variable that the filter hides names no variable at all.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Step(u"NvOnly", kVendor, nullptr, nullptr, 128, true));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Step(u"Shared", kOther, nullptr, nullptr, 128, true));
}

TEST_F(EnumerationTest, EndOfTheLastStoreIsNotFound) {
  // Points straight at the last store, so the step goes from its only variable to the end of the
  // list, where the index must return to 0.
  gStoreList.EnumerationStore = 2;
  std::u16string next;
  EXPECT_EQ(EFI_NOT_FOUND, Step(kVolName, kVendor, &next, nullptr));
  EXPECT_EQ(0u, gStoreList.EnumerationStore);
  EXPECT_EQ(nullptr, Slot(2)->EnumerationHint);
}

// Works on one descriptor without the list. Shared appears twice because two GUIDs hold it, and
// the continuation of the first adds no third entry.
TEST_F(EnumerationTest, NextInStoreWalksOneStoreWithoutFilter) {
  StoreDescriptor* nv = Slot(0);
  CHAR16 name[32] = {};
  EFI_GUID guid{};
  std::vector<std::u16string> names;
  for (;;) {
    UINTN size = sizeof name;
    const EFI_STATUS status = NextInStore(&size, name, &guid, nv);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(EFI_SUCCESS, status);
    names.emplace_back(name);
  }
  EXPECT_EQ((std::vector<std::u16string>{u"NvOnly", u"Shared", u"Shared"}), names);
  // The final EFI_NOT_FOUND call left the GUID of the last success in place, which shows that the
  // second Shared was the one under kOther.
  EXPECT_TRUE(SameGuid(kOther, guid));
}

// ---------------------------------------------------------------------------------------------
// Name measurement and copying.

class NameTest : public StoreListTest {};

// The size depends on the number of characters and not on how they are stored: "A" needs (1 + 1) *
// 2 = 4 bytes in either form, and the three 8-bit characters need (3 + 1) * 2 = 8.
TEST_F(NameTest, SizeNeededIsTheUtf16LengthOfTheStoredName) {
  struct Case {
    const char* label;
    std::u16string name;
    NameForm form;
    UINTN needed;
  } cases[] = {
      {"8-bit A", u"A", NameForm::Ascii, 4},
      {"UTF-16 A", u"A", NameForm::Utf16, 4},
      {"8-bit above 0x7F", u"\u00E9t\u00E9", NameForm::Ascii, 8},
      {"UTF-16 above 0xFF", u"\u0416\u0417", NameForm::Utf16, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetStoreList();
    AddStore(STORE_NON_VOLATILE, [&](StoreImageBuilder& b) {
      VariableContent spec = Var(c.name, kVendor, "data");
      spec.nameForm = c.form;
      b.AppendVariable(spec);
    });
    CHAR16 name[16];
    // The pattern makes stray writes visible; the first unit is then cleared so that the call
    // starts from the empty name.
    std::memset(name, 0xAA, sizeof name);
    name[0] = 0;
    // Differs from the stored GUID, so the test can see that the short call leaves it alone and
    // the successful one replaces it. It also shows that the GUID is not matched when the name is
    // empty.
    EFI_GUID guid = kOther;
    UINTN size = c.needed - 1;
    ASSERT_EQ(EFI_BUFFER_TOO_SMALL,
              EnumerateStores(&size, name, &guid, 1, gStoreList.Slots, nullptr, false));
    EXPECT_EQ(c.needed, size);
    EXPECT_EQ(0, name[0]);
    EXPECT_EQ(0xAAAA, name[1]);
    EXPECT_TRUE(SameGuid(kOther, guid));

    size = c.needed;
    ASSERT_EQ(EFI_SUCCESS,
              EnumerateStores(&size, name, &guid, 1, gStoreList.Slots, nullptr, false));
    EXPECT_EQ(c.needed, size);
    // Also checks widening: the 8-bit 0xE9 must come back as 0x00E9, not sign-extended to 0xFFE9.
    EXPECT_EQ(c.name, std::u16string(name));
    // Halving the byte count gives the index of the first unit after the terminator: 4 / 2 = 2 for
    // "A".
    EXPECT_EQ(0xAAAA, name[c.needed / 2]) << "nothing written past the name";
    EXPECT_TRUE(SameGuid(kVendor, guid));
  }
}

TEST_F(NameTest, NameWithoutTerminatorInsideTheRecordIsSkipped) {
  struct Case {
    const char* label;
    NameForm form;
    bool runtimeBetween;  // a variable without runtime access follows the broken one
  } cases[] = {
      {"8-bit", NameForm::Ascii, false},
      {"UTF-16", NameForm::Utf16, false},
      {"8-bit, filtered", NameForm::Ascii, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetStoreList();
    size_t broken = 0;
    StoreImageBuilder& image = AddStore(STORE_NON_VOLATILE, [&](StoreImageBuilder& b) {
      b.AppendVariable(Var(u"Good1", kVendor, "1", NVAR_RUNTIME));
      // Empty data makes the name's terminator the end of the record. The variable has runtime
      // access, so in the filtered case it is the broken name that excludes it, not the filter.
      VariableContent spec = Var(u"Bad", kVendor, "", NVAR_RUNTIME);
      spec.nameForm = c.form;
      const auto at = b.AppendVariable(spec);
      broken = at.record;
      // The terminator is the record's last byte (no data): overwrite it.
      b.SetByte(at.record + at.size - 1, 'x');
      // Placed directly after the broken record, so skipping that record must still apply the
      // filter to the one that follows.
      if (c.runtimeBetween) b.AppendVariable(Var(u"Hidden", kVendor, "h"));
      b.AppendVariable(Var(u"Good2", kVendor, "2", NVAR_RUNTIME));
    });
    const bool filter = c.runtimeBetween;
    CHAR16 name[32] = u"Good1";
    EFI_GUID guid = kVendor;
    UINTN size = sizeof name;
    ASSERT_EQ(EFI_SUCCESS,
              EnumerateStores(&size, name, &guid, 1, gStoreList.Slots, nullptr, filter));
    EXPECT_EQ(u"Good2", std::u16string(name));

    // CopyOutName handed the broken record itself moves on to the next nameable variable.
    size = sizeof name;
    ASSERT_EQ(EFI_SUCCESS,
              CopyOutName(image.RecordAt(broken), name, &size, &guid, Slot(0), filter));
    EXPECT_EQ(u"Good2", std::u16string(name));
  }
}

// A record with an empty name cannot be named to a caller: handed back, "" would mean "start
// over", and every walk would cycle on it. It is stepped over wherever it stands.
TEST_F(NameTest, EmptyStoredNameIsSkipped) {
  for (const NameForm form : {NameForm::Ascii, NameForm::Utf16}) {
    for (const bool first : {true, false}) {
      SCOPED_TRACE(std::string(form == NameForm::Ascii ? "8-bit" : "UTF-16") +
                   (first ? ", first" : ", between"));
      ResetStoreList();
      AddStore(STORE_NON_VOLATILE, [&](StoreImageBuilder& b) {
        VariableContent empty = Var(u"", kVendor, "e");
        empty.nameForm = form;
        if (first) b.AppendVariable(empty);
        b.AppendVariable(Var(u"Good1", kVendor, "1"));
        if (!first) b.AppendVariable(empty);
        b.AppendVariable(Var(u"Good2", kVendor, "2"));
      });
      std::vector<std::u16string> seen;
      CHAR16 name[32] = {0};
      EFI_GUID guid = kVendor;
      // A correct walk needs three calls: two names and the end. The limit of four stops a cycling
      // walk, whose surplus names then fail the comparison below.
      for (int step = 0; step < 4; ++step) {
        UINTN size = sizeof name;
        const EFI_STATUS status =
            EnumerateStores(&size, name, &guid, 1, gStoreList.Slots, nullptr, false);
        if (status == EFI_NOT_FOUND) break;
        ASSERT_EQ(EFI_SUCCESS, status);
        seen.push_back(name);
      }
      EXPECT_EQ((std::vector<std::u16string>{u"Good1", u"Good2"}), seen);
    }
  }
}

TEST_F(NameTest, ShadowedStoreSkipsWhatAnEarlierStoreHolds) {
  // A name held by both stores sits in the middle of the shadowed store; a short buffer at the
  // store boundary must not make the next call resume from the shadowed store's copy of it.
  AddStore(STORE_NON_VOLATILE, [](StoreImageBuilder& b) {
    b.AppendVariable(Var(u"A", kVendor, "a"));
    b.AppendVariable(Var(u"B", kVendor, "b"));
  });
  AddStore(STORE_NON_VOLATILE | STORE_SHADOWED, [](StoreImageBuilder& b) {
    b.AppendVariable(Var(u"C", kVendor, "c"));
    b.AppendVariable(Var(u"B", kVendor, "b2"));
    b.AppendVariable(Var(u"D", kVendor, "d"));
    b.AppendVariable(Var(u"B", kOther, "other"));  // another variable: reported
  });
  const std::vector<Order::Step> want = {
      {u"A", false, 0}, {u"B", false, 0}, {u"C", false, 1}, {u"D", false, 1}, {u"B", true, 1}};
  // The second walk adds a short call before each step, including the one that crosses from B in
  // slot 0 to C in slot 1. The third does the same without a remembered store.
  ExpectSteps(want, Walk(true, false), true);
  ExpectSteps(want, Walk(true, true), true);
  ExpectSteps(want, Walk(false, true), false);
}

TEST_F(NameTest, StoresOfDifferentVolatilityNeverShadowEachOther) {
  AddStore(STORE_NON_VOLATILE,
           [](StoreImageBuilder& b) { b.AppendVariable(Var(u"Same", kVendor, "nv")); });
  // Flagged as shadowed but without STORE_NON_VOLATILE, so the flag by itself must not hide a name
  // that only a store of the other volatility holds.
  AddStore(STORE_SHADOWED,
           [](StoreImageBuilder& b) { b.AppendVariable(Var(u"Same", kVendor, "volatile")); });
  const std::vector<Order::Step> want = {{u"Same", false, 0}, {u"Same", false, 1}};
  // Both steps return the same name and GUID, so only the slot tells them apart; the walk
  // therefore passes the remembered store index.
  ExpectSteps(want, Walk(true, false), true);
}

// Every step of a full enumeration: the name, the GUID's first word and the store reported from.
struct Reported {
  std::u16string name;
  uint32_t guid;
  UINT32 store;
  bool operator==(const Reported&) const = default;
};

void PrintTo(const Reported& r, std::ostream* out) {
  *out << std::string(r.name.begin(), r.name.end()) << "/" << std::hex << r.guid << std::dec
       << " in " << r.store;
}

std::vector<Reported> FullEnumeration(bool runtimeOnly) {
  std::vector<Reported> steps;
  CHAR16 name[128] = {};
  EFI_GUID guid{};
  for (int guard = 0; guard < 4000; ++guard) {
    UINTN size = sizeof name;
    const EFI_STATUS status =
        EnumerateStores(&size, name, &guid, gStoreList.StoreCount, gStoreList.Slots,
                        &gStoreList.EnumerationStore, runtimeOnly);
    if (status == EFI_NOT_FOUND) return steps;
    EXPECT_EQ(EFI_SUCCESS, status);
    if (status != EFI_SUCCESS) return steps;
    steps.push_back({std::u16string(name), guid.Data1, gStoreList.EnumerationStore});
  }
  ADD_FAILURE() << "enumeration did not end";
  return steps;
}

// A rewrite cut short between programming a variable's new first record and retiring the old one
// leaves two current first records of one variable (in either name form). Lookups find the earlier
// one; enumeration reports that one once, with its hint and without (a step from the name then
// starts at the earlier record and must not come back to the later one).
TEST_F(NameTest, ASecondFirstRecordOfAVariableIsReportedNowhere) {
  const std::u16string longName(100, u'L');  // longer than the names the check copies out
  AddStore(STORE_NON_VOLATILE, [&](StoreImageBuilder& b) {
    b.AppendVariable(Var(u"A", kVendor, "a"));
    b.AppendVariable(Var(u"B", kVendor, "old"));
    b.AppendVariable(Var(u"C", kVendor, "c"));
    b.AppendVariable(Var(u"B", kVendor, "new"));
    VariableContent wide = Var(u"B", kVendor, "wide");
    wide.nameForm = NameForm::Utf16;
    b.AppendVariable(wide);
    b.AppendVariable(Var(u"B", kOther, "other"));  // another variable: reported
    b.AppendVariable(Var(longName, kVendor, "long"));
    b.AppendVariable(Var(u"D", kVendor, "d"));
    b.AppendVariable(Var(longName, kVendor, "long again"));
  });
  const std::vector<Reported> want = {{u"A", kVendor.Data1, 0},     {u"B", kVendor.Data1, 0},
                                      {u"C", kVendor.Data1, 0},     {u"B", kOther.Data1, 0},
                                      {longName, kVendor.Data1, 0}, {u"D", kVendor.Data1, 0}};
  EXPECT_EQ(want, FullEnumeration(false));

  std::vector<Reported> withoutHints;
  CHAR16 name[128] = {};
  EFI_GUID guid{};
  for (int guard = 0; guard < 16; ++guard) {
    Slot(0)->EnumerationHint = nullptr;
    UINTN size = sizeof name;
    const EFI_STATUS status =
        EnumerateStores(&size, name, &guid, 1, gStoreList.Slots, nullptr, false);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(EFI_SUCCESS, status);
    withoutHints.push_back({std::u16string(name), guid.Data1, 0});
  }
  EXPECT_EQ(want, withoutHints);

  UINT32 attributes = 0;
  UINTN dataSize = 8;
  char data[8] = {};
  ASSERT_EQ(EFI_SUCCESS,
            ReadFromStore(u"B", &kVendor, &attributes, &dataSize, data, Slot(0), nullptr));
  EXPECT_EQ("old", std::string(data, dataSize));
}

TEST_F(NameTest, ShadowedStoresArePassedOverAlikeThroughTheIndexAndRecordByRecord) {
  // Two shadowed stores behind an NvStore and a volatile store, most of their variables held
  // by those (so that steps pass over long runs), some in the other name form, under the other
  // GUID, in a store of the other volatility or retired there, which an earlier store does not
  // hold in the same form.
  std::mt19937 random(20270103);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  auto variable = [&](int number) {
    VariableContent spec =
        Var(u"V" + std::u16string(1, u'A' + number % 26) + std::u16string(1, u'a' + number / 26),
            chance(20) ? kOther : kVendor, "data", chance(50) ? NVAR_RUNTIME : 0);
    spec.nameForm = chance(15) ? NameForm::Utf16 : NameForm::Auto;
    spec.guidInline = chance(20);
    return spec;
  };
  auto fill = [&](int count, int retiredPercent) {
    return [&, count, retiredPercent](StoreImageBuilder& b) {
      for (int i = 0; i < count; ++i) {
        VariableContent spec = variable(static_cast<int>(random() % 300));
        spec.options.valid = !chance(retiredPercent);
        b.AppendVariable(spec);
      }
    };
  };
  AddStore(STORE_NON_VOLATILE, fill(260, 10), 0x4000);
  AddStore(0, fill(60, 10), 0x1000);
  AddStore(STORE_NON_VOLATILE | STORE_SHADOWED, fill(200, 5), 0x4000);
  AddStore(STORE_SHADOWED, fill(80, 5), 0x1000);

  std::vector<uint8_t> pool(3 * 0x4000);
  for (const bool runtimeOnly : {false, true}) {
    SCOPED_TRACE(runtimeOnly ? "runtime filter" : "no filter");
    SetUpScratchPool(nullptr, 0);
    const std::vector<Reported> recordByRecord = FullEnumeration(runtimeOnly);
    ASSERT_GT(recordByRecord.size(), 100u);

    SetUpScratchPool(pool.data(), static_cast<UINT32>(pool.size()));
    EXPECT_EQ(recordByRecord, FullEnumeration(runtimeOnly));
    EXPECT_EQ(0, gScratchPool.BusyMask) << "the index's slot was not released";

    // No slot free: every step compares record by record.
    VOID* held[] = {AcquireScratch(1), AcquireScratch(1), AcquireScratch(1)};
    EXPECT_EQ(recordByRecord, FullEnumeration(runtimeOnly));
    for (VOID* slot : held)
      ReleaseScratch(slot);
  }
  SetUpScratchPool(nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Single-store reads and argument checks.

TEST_F(StoreListTest, ReadFromStoreStatuses) {
  size_t offset = 0;
  AddStore(STORE_NON_VOLATILE, [&](StoreImageBuilder& b) {
    offset = b.AppendVariable(Var(u"Five", kVendor, "12345", NVAR_RUNTIME)).record;
  });
  StoreDescriptor* store = Slot(0);
  const NvarRecord* expected = builders_[0]->RecordAt(offset);
  uint8_t buffer[8] = {};
  struct Case {
    const char* label;
    const CHAR16* name;
    const EFI_GUID* guid;
    bool withSize;
    UINTN size;
    bool withBuffer;
    EFI_STATUS status;
    UINTN sizeOut;
    bool recordOut;
  } cases[] = {
      {"no GUID", u"Five", nullptr, true, 8, true, EFI_INVALID_PARAMETER, 8, false},
      {"no size", u"Five", &kVendor, false, 0, true, EFI_INVALID_PARAMETER, 0, false},
      {"no buffer with size", u"Five", &kVendor, true, 1, false, EFI_INVALID_PARAMETER, 1, false},
      {"no name", nullptr, &kVendor, true, 8, true, EFI_INVALID_PARAMETER, 8, false},
      {"absent", u"Six", &kVendor, true, 8, true, EFI_NOT_FOUND, 8, false},
      {"size query", u"Five", &kVendor, true, 0, false, EFI_BUFFER_TOO_SMALL, 5, true},
      {"short", u"Five", &kVendor, true, 4, true, EFI_BUFFER_TOO_SMALL, 5, true},
      {"read", u"Five", &kVendor, true, 8, true, EFI_SUCCESS, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::memset(buffer, 0xEE, sizeof buffer);
    UINTN size = c.size;
    UINT32 attributes = 0;
    // Starts as a non-null pointer so that a null result proves the call wrote it. It is only
    // compared, not dereferenced.
    const NvarRecord* record = reinterpret_cast<const NvarRecord*>(buffer);
    EXPECT_EQ(c.status, ReadFromStore(c.name, c.guid, &attributes, c.withSize ? &size : nullptr,
                                      c.withBuffer ? buffer : nullptr, store, &record));
    EXPECT_EQ(c.sizeOut, size);
    EXPECT_EQ(c.recordOut ? expected : nullptr, record);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(0, std::memcmp(buffer, "12345", 5));
      // The buffer has room for eight bytes and the data has five, so the sixth must keep its fill
      // value.
      EXPECT_EQ(0xEE, buffer[5]);
      EXPECT_EQ(
          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
          attributes);
    } else {
      EXPECT_EQ(0xEE, buffer[0]) << "nothing copied";
    }
  }
}

// Leaves out one argument at a time with the others valid, so each error can be traced to the
// missing one. The last two checks show that no rejected call changed the size or left a hint.
TEST_F(StoreListTest, MissingArgumentsAreInvalid) {
  AddStore(STORE_NON_VOLATILE,
           [](StoreImageBuilder& b) { b.AppendVariable(Var(u"X", kVendor, "x")); });
  StoreDescriptor* store = Slot(0);
  const NvarRecord* first = FirstVariable(store);
  CHAR16 name[8] = {};
  EFI_GUID guid{};
  UINTN size = sizeof name;
  const NvarRecord* record = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, EnumerateStores(nullptr, name, &guid, 1, store, nullptr, false));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            EnumerateStores(&size, nullptr, &guid, 1, store, nullptr, false));
  EXPECT_EQ(EFI_INVALID_PARAMETER, EnumerateStores(&size, name, nullptr, 1, store, nullptr, false));
  EXPECT_EQ(EFI_INVALID_PARAMETER, FindNextInStore(name, nullptr, store, false, &record));
  EXPECT_EQ(EFI_INVALID_PARAMETER, FindNextInStore(nullptr, &guid, store, false, &record));
  EXPECT_EQ(EFI_INVALID_PARAMETER, CopyOutName(nullptr, name, &size, &guid, store, false));
  EXPECT_EQ(EFI_INVALID_PARAMETER, CopyOutName(first, nullptr, &size, &guid, store, false));
  EXPECT_EQ(EFI_INVALID_PARAMETER, CopyOutName(first, name, nullptr, &guid, store, false));
  EXPECT_EQ(EFI_INVALID_PARAMETER, CopyOutName(first, name, &size, nullptr, store, false));
  EXPECT_EQ(sizeof name, size);
  EXPECT_EQ(nullptr, store->EnumerationHint);
}

TEST_F(StoreListTest, EmptyListHoldsNothing) {
  // A non-null start value, so the null check below shows that a failed lookup clears the output.
  StoreDescriptor* visibleStore = Slot(3);
  VariableLocation location = {};
  location.VisibleStore = &visibleStore;
  EXPECT_FALSE(LocateVariable(u"Any", &kVendor, location));
  EXPECT_EQ(nullptr, visibleStore);
  CHAR16 name[8] = {};
  EFI_GUID guid{};
  UINTN size = sizeof name;
  // With no stores even the empty name, which asks for the first variable, gives the end of the
  // enumeration and not an argument error.
  EXPECT_EQ(EFI_NOT_FOUND, EnumerateStores(&size, name, &guid, 0, gStoreList.Slots,
                                           &gStoreList.EnumerationStore, false));
}

}  // namespace
