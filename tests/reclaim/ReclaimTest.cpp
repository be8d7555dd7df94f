// Reclaim: compacting a store into a scratch image, committing an image through the store's back
// end (memory stores, a spy over the operations, and the flash device on the emulated part with
// and without a spare area), the store check after the flash changed under the image, and the
// defaults stores re-pointed after the non-volatile store moved its content.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/StoreBoot.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/backend/AreaHeader.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/backend/MemoryStoreOps.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/KeepRules.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/StoreStartup.h"

namespace {

// The three vendor GUIDs differ in their first field alone, so a lookup that compared just the
// tail of a GUID would mix their variables up.
constexpr EFI_GUID kVendorA = {0xA0A0A0A0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kVendorB = {0xB0B0B0B0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kVendorC = {0xC0C0C0C0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
// Every variable of this GUID is on the keep list.
constexpr EFI_GUID kKeptGuid = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
constexpr EFI_GUID kGlobal = kEfiGlobalVariableGuid;

// Bytes before the first record of a headed area.
constexpr uint32_t kBody = 72 + 24;

// The defaults describe a failed read. Data is filled after a success alone, so comparing it with
// non-empty expected bytes also fails when the variable could not be read.
struct Value {
  EFI_STATUS status = EFI_NOT_FOUND;
  std::vector<uint8_t> data;
  UINT32 attributes = 0;
};

// Reads with one call into a buffer of 0x1000 bytes instead of asking for the size first. The
// values in these tests stay far below that; the largest is 0x300 bytes. On success the call
// leaves the data length in size, which cuts the buffer down to the value.
Value Read(StoreDescriptor* store, const std::u16string& name, const EFI_GUID& guid) {
  Value value;
  std::vector<uint8_t> buffer(0x1000);
  UINTN size = buffer.size();
  value.status =
      ReadFromStore(name.c_str(), &guid, &value.attributes, &size, buffer.data(), store, nullptr);
  if (value.status == EFI_SUCCESS) value.data.assign(buffer.begin(), buffer.begin() + size);
  return value;
}

// The names of the store's variables in record order.
std::vector<std::u16string> NamesIn(StoreDescriptor* store) {
  std::vector<std::u16string> names;
  std::vector<CHAR16> name(512, 0);
  // The name and the GUID carry the position: each call continues after the variable they hold and
  // overwrites them with the next one. The empty name at the start asks for the first variable.
  EFI_GUID guid{};
  for (;;) {
    // Set again on each pass because the call gets it by address as the capacity of the name
    // buffer and may leave the length of the name in it.
    UINTN size = name.size() * sizeof(CHAR16);
    // Whatever is not EFI_SUCCESS ends the walk, so an error halfway looks like a shorter list.
    // The GUID is not returned, so equal names under two GUIDs would appear twice.
    if (NextInStore(&size, name.data(), &guid, store) != EFI_SUCCESS) break;
    names.emplace_back(name.data());
  }
  return names;
}

// Takes a copy of the whole store, bytes before the first record and erased space included, so a
// snapshot stays valid while the store is rewritten and a comparison notices a change at any
// offset.
std::vector<uint8_t> Bytes(const StoreDescriptor& store) {
  return std::vector<uint8_t>(store.Image, store.Image + store.Size);
}

// Works on its own copy and adds the flag with OR, so flags the caller has already set remain.
test::VariableContent Runtime(test::VariableContent variable) {
  variable.options.extraFlags |= NVAR_RUNTIME;
  return variable;
}

// --- Memory stores ---

class ReclaimMemoryTest : public ::testing::Test {
 protected:
  // One scratch slot has this size too: the pool gets three times as many bytes, and a store just
  // 0x10 bytes larger is refused for lack of a slot.
  static constexpr size_t kStore = 0x1000;

  void SetUp() override {
    // The pool and the store list are globals, so leftovers of an earlier test have to go before
    // the new pool is set up.
    ResetVarSmmState();
    scratch_.assign(3 * kStore, 0);
    SetUpScratchPool(scratch_.data(), static_cast<UINT32>(scratch_.size()));
  }
  void TearDown() override {
    // Must come before the reset, which would hide a slot still in use. A test that forgets
    // ReleaseCompactImage on a successful image fails here.
    EXPECT_EQ(0, gScratchPool.BusyMask) << "a scratch slot was not released";
    ResetVarSmmState();
  }
  static StoreDescriptor MemoryStore(test::StoreImageBuilder& builder,
                                     uint8_t flags = STORE_NON_VOLATILE) {
    // The descriptor points into the builder's own bytes. The builder must therefore outlive it,
    // and what a commit writes through the descriptor shows up in builder.image().
    StoreDescriptor store = builder.Descriptor(flags);
    // CommitImage and CheckStore answer EFI_UNSUPPORTED for a store without operations, so each
    // memory store gets this table.
    store.Operations = &MemoryStoreOps;
    return store;
  }

  // The pool hands out pointers into this vector, so it must not be resized between SetUp and
  // TearDown.
  std::vector<uint8_t> scratch_;
};

// The expected image is written from nothing by a second builder and compared byte for byte, so
// leftover records, wrong GUID indexes and stray bytes outside the records all make the test fail.
TEST_F(ReclaimMemoryTest, CompactionKeepsOneCompleteRecordPerLiveVariable) {
  test::StoreImageBuilder source(kStore, kBody);
  // Registers the GUIDs as A, B, C although the records use C first and A next. An index copied
  // unchanged into the compact image would then name the wrong GUID.
  source.AddGuid(kVendorA);
  source.AddGuid(kVendorB);
  source.AddGuid(kVendorC);
  // Ten updates of one variable.
  const size_t counter = source.AppendVariable(Runtime({u"Counter", kVendorC, {0}})).record;
  // Update i consists of i bytes of value i, so both length and content tell which one was read.
  // The last is ten bytes of 10, the single record expected in the image.
  for (uint8_t i = 1; i <= 10; ++i)
    source.AppendContinuation(counter, std::vector<uint8_t>(i, i));
  const size_t gone = source.AppendVariable({u"Gone", kVendorB, {1, 2}}).record;
  // With this record retired, kVendorB is left with the inline variable alone, which needs no
  // GuidStore entry. The image therefore ends up with two GUIDs where the source had three.
  source.Retire(gone);
  source.AppendVariable({u"Lang", kVendorA, {'e', 'n', 'g'}});
  source.AppendVariable({.name = u"Inline", .guid = kVendorB, .data = {7}, .guidInline = true});
  // The digest stands in the first record and the later continuation brings an empty one with a
  // higher timestamp. Compaction has to merge both: 0x2222 from the update, the 32 digest bytes
  // from the first record.
  test::AuthExtension firstAuth{EXT_AUTH_TIME_BASED, 0x1111, std::vector<uint8_t>(32, 0xAB)};
  const size_t db =
      source
          .AppendVariable(
              {.name = u"db", .guid = kVendorA, .data = {0xD0}, .options = {.auth = firstAuth}})
          .record;
  source.AppendContinuation(db, {0xD1, 0xD2},
                            {.auth = test::AuthExtension{EXT_AUTH_TIME_BASED, 0x2222, {}}});
  source.AppendVariable({u"\u4E2D\u6587", kVendorA, {0x20}});
  StoreDescriptor store = MemoryStore(source);

  // Without a filter each live variable is copied, and without a hook nothing is added afterwards.
  StoreDescriptor image{};
  ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(&store, nullptr, nullptr, &image, nullptr));

  // Record order kept, the newest data and the attributes of each variable; GUIDs renumbered in
  // the order they were first written (C, then A; B stays inline); the authentication state
  // carried with the newest timestamp and the first record's key digest.
  test::StoreImageBuilder expected(kStore, kBody);
  expected.AppendVariable(Runtime({u"Counter", kVendorC, std::vector<uint8_t>(10, 10)}));
  expected.AppendVariable({u"Lang", kVendorA, {'e', 'n', 'g'}});
  expected.AppendVariable({.name = u"Inline", .guid = kVendorB, .data = {7}, .guidInline = true});
  test::AuthExtension carried{EXT_AUTH_TIME_BASED, 0x2222, std::vector<uint8_t>(32, 0xAB)};
  expected.AppendVariable(
      {.name = u"db", .guid = kVendorA, .data = {0xD1, 0xD2}, .options = {.auth = carried}});
  // The start of the last record is kept because LastRecordSize must equal the distance from there
  // to the free offset.
  const size_t last = expected.AppendVariable({u"\u4E2D\u6587", kVendorA, {0x20}}).record;
  EXPECT_EQ(expected.image(), Bytes(image));
  EXPECT_EQ(image.Image + expected.freeOffset(), image.FreePointer);
  EXPECT_EQ(2u, image.GuidCount);
  EXPECT_EQ(expected.freeOffset() - last, image.LastRecordSize);
  EXPECT_EQ(&MemoryStoreOps, image.Operations);
  // The two sides are compared with each other, not with a constant: what matters is that a reader
  // sees the same attributes before and after compaction.
  EXPECT_EQ(Read(&store, u"Counter", kVendorC).attributes,
            Read(&image, u"Counter", kVendorC).attributes);
  EXPECT_EQ(Read(&store, u"db", kVendorA).attributes, Read(&image, u"db", kVendorA).attributes);
  ReleaseCompactImage(&image);
  // Releasing also clears the pointer, so the descriptor no longer refers to a slot that the next
  // compaction may reuse.
  EXPECT_EQ(nullptr, image.Image);
}

TEST_F(ReclaimMemoryTest, AStoreWithoutLiveVariablesCompactsToAnEmptyImage) {
  // Both sources must give the same image: a retired record leaves neither bytes nor a GUID
  // behind.
  for (bool withRetired : {false, true}) {
    SCOPED_TRACE(withRetired ? "only a retired variable" : "no records");
    test::StoreImageBuilder source(kStore, kBody);
    if (withRetired) source.Retire(source.AppendVariable({u"Gone", kVendorA, {1}}).record);
    StoreDescriptor store = MemoryStore(source);
    StoreDescriptor image{};
    ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(&store, nullptr, nullptr, &image, nullptr));
    // The first record of the image keeps the offset it has in the source, here 72 + 24 = 96, even
    // when there is nothing to copy.
    EXPECT_EQ(image.Image + kBody, image.FreePointer);
    EXPECT_EQ(0u, image.GuidCount);
    // Erased bytes read 0xFF, and the whole 0x1000 bytes must be so, the 96 before the first
    // record included.
    EXPECT_EQ(std::vector<uint8_t>(kStore, 0xFF), Bytes(image));
    ReleaseCompactImage(&image);
  }
}

TEST_F(ReclaimMemoryTest, TheDestinationsOwnCopyWins) {
  test::StoreImageBuilder source(kStore);
  source.AppendVariable({u"Lang", kVendorA, {'e', 'n'}});
  source.AppendVariable({u"Timeout", kVendorA, {5}});
  StoreDescriptor from = MemoryStore(source);
  test::StoreImageBuilder destination(kStore);
  destination.AppendVariable({u"Lang", kVendorA, {'f', 'r'}});
  StoreDescriptor to = MemoryStore(destination);
  const std::vector<uint8_t> before = destination.image();
  // Kept next to the bytes because a refused copy must not move the free pointer either; a moved
  // pointer would leave a gap although the bytes look the same.
  UINT8* const freeBefore = to.FreePointer;

  // A variable that the destination already holds is left alone and reported with its own status,
  // which lets the caller tell it apart from a failure.
  EXPECT_EQ(EFI_ALREADY_STARTED, CopyVariable(u"Lang", &kVendorA, &from, &to));
  EXPECT_EQ(before, destination.image());
  EXPECT_EQ(freeBefore, to.FreePointer);
  EXPECT_EQ(EFI_NOT_FOUND, CopyVariable(u"Absent", &kVendorA, &from, &to));
  EXPECT_EQ(EFI_INVALID_PARAMETER, CopyVariable(nullptr, &kVendorA, &from, &to));

  // The copy of the whole store succeeds although "Lang" is already present: EFI_ALREADY_STARTED
  // for one variable is no reason to stop, and "Timeout" still follows.
  ASSERT_EQ(EFI_SUCCESS, CopyVariables(&from, &to, nullptr, nullptr, nullptr));
  EXPECT_EQ((std::vector<uint8_t>{'f', 'r'}), Read(&to, u"Lang", kVendorA).data);
  EXPECT_EQ((std::vector<uint8_t>{5}), Read(&to, u"Timeout", kVendorA).data);
  EXPECT_EQ((std::vector<std::u16string>{u"Lang", u"Timeout"}), NamesIn(&to));
}

TEST_F(ReclaimMemoryTest, AFilterDecidesWhatIsCopied) {
  test::StoreImageBuilder source(kStore);
  source.AppendVariable({u"KEK", kGlobal, {1}});
  source.AppendVariable({u"Other", kVendorA, {2}});
  source.AppendVariable({u"Kept", kKeptGuid, {3}});
  StoreDescriptor from = MemoryStore(source);
  // A predicate table ends with a null entry, so this one holds no rule and accepts nothing. That
  // is different from a null filter, which accepts everything.
  const VARIABLE_PREDICATE empty[] = {nullptr};
  struct Case {
    const char* what;
    VARIABLE_FILTER filter;
    const VOID* context;
    std::vector<std::u16string> copied;
  };
  const Case cases[] = {
      {"no filter", nullptr, nullptr, {u"KEK", u"Other", u"Kept"}},
      {"keep list", AnyPredicateFilter, KeepListRules, {u"KEK", u"Kept"}},
      {"second compaction", AnyPredicateFilter, ReclaimKeepRules, {u"KEK"}},
      {"empty table", AnyPredicateFilter, empty, {}},
  };
  // "KEK" passes both rule tables, "Kept" passes KeepListRules but not ReclaimKeepRules, and
  // "Other" passes neither, so each table gives a different list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreDescriptor image{};
    ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(&from, c.filter, c.context, &image, nullptr));
    EXPECT_EQ(c.copied, NamesIn(&image));
    if (c.copied.empty()) {
      // This source has no headers, so its first record would start at offset 0 and an image
      // without records has its free pointer at the very beginning.
      EXPECT_EQ(image.Image, image.FreePointer);
    }
    ReleaseCompactImage(&image);
  }
}

// What a post-copy hook saw through its callbacks.
struct HookProbe {
  // The results start with values the test does not expect, so a hook that was not called cannot
  // pass by accident. The last field is different: it is an input, the status the hook shall
  // return.
  EFI_STATUS read = EFI_UNSUPPORTED;
  std::vector<uint8_t> data;
  EFI_STATUS copy = EFI_UNSUPPORTED;
  EFI_STATUS copyAgain = EFI_UNSUPPORTED;
  EFI_STATUS nullName = EFI_SUCCESS;
  EFI_STATUS answer = EFI_SUCCESS;
};
// The hook gets two callbacks and no context pointer, so it can hand over its results through a
// global alone. Each run must start from a fresh HookProbe.
HookProbe gProbe;

// Records what the callbacks answer and leaves the judging to the test. The name is a local array
// because the read callback takes a pointer to non-const characters.
EFI_STATUS ProbeHook(EFI_GET_VARIABLE readFromSource, COPY_TO_DESTINATION copyToDestination) {
  CHAR16 name[] = u"Extra";
  EFI_GUID guid = kVendorB;
  UINT8 buffer[8] = {};
  UINTN size = sizeof(buffer);
  gProbe.read = readFromSource(name, &guid, nullptr, &size, buffer);
  // After a successful read, size has gone from 8 to the length of the value, here 2. After a
  // failed one nothing is taken, since the buffer holds no value.
  gProbe.data.assign(buffer, buffer + (gProbe.read == EFI_SUCCESS ? size : 0));
  gProbe.nullName = readFromSource(nullptr, &guid, nullptr, &size, buffer);
  gProbe.copy = copyToDestination(name, &guid);
  // The second request shows that the first one really put the variable into the destination: it
  // must now be refused as already present.
  gProbe.copyAgain = copyToDestination(name, &guid);
  return gProbe.answer;
}

TEST_F(ReclaimMemoryTest, APostCopyHookCarriesFromTheSourceOnlyWhileItRuns) {
  test::StoreImageBuilder source(kStore);
  source.AppendVariable({u"Extra", kVendorB, {0xE1, 0xE2}});
  source.AppendVariable({u"Plain", kVendorA, {1}});
  StoreDescriptor from = MemoryStore(source);
  // This table rejects each variable, so whatever the image holds came in through the hook.
  const VARIABLE_PREDICATE none[] = {nullptr};

  gProbe = HookProbe{};
  StoreDescriptor image{};
  ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(&from, AnyPredicateFilter, none, &image, ProbeHook));
  EXPECT_EQ(EFI_SUCCESS, gProbe.read);
  EXPECT_EQ((std::vector<uint8_t>{0xE1, 0xE2}), gProbe.data);
  EXPECT_EQ(EFI_INVALID_PARAMETER, gProbe.nullName);
  EXPECT_EQ(EFI_SUCCESS, gProbe.copy);
  EXPECT_EQ(EFI_ALREADY_STARTED, gProbe.copyAgain);
  // "Plain" was rejected by the filter and not asked for by the hook, so it is missing; "Extra"
  // was rejected too but carried over by the callback.
  EXPECT_EQ((std::vector<std::u16string>{u"Extra"}), NamesIn(&image));
  ReleaseCompactImage(&image);

  // No copy in progress now.
  CHAR16 name[] = u"Extra";
  EFI_GUID guid = kVendorB;
  UINTN size = 0;
  // Called directly with no copy running, there is neither a source nor a destination to work on,
  // so both must refuse instead of using the stores of the last copy.
  EXPECT_EQ(EFI_UNSUPPORTED, ReadFromSource(name, &guid, nullptr, &size, nullptr));
  EXPECT_EQ(EFI_UNSUPPORTED, CopyToDestination(name, &guid));

  // The hook's error is the copy's result, and the image is given back.
  gProbe = HookProbe{};
  gProbe.answer = EFI_DEVICE_ERROR;
  EXPECT_EQ(EFI_DEVICE_ERROR,
            BuildCompactImage(&from, AnyPredicateFilter, none, &image, ProbeHook));
  // After a failure the caller has nothing to release. The check in TearDown confirms that the
  // slot went back as well.
  EXPECT_EQ(nullptr, image.Image);
}

TEST_F(ReclaimMemoryTest, ACompactionNeedsAllThreeSlotsAndGivesThemBackOnEveryPath) {
  test::StoreImageBuilder source(kStore);
  source.AppendVariable({u"Lang", kVendorA, {'e', 'n'}});
  StoreDescriptor store = MemoryStore(source);
  // Taking a single slot already makes the compaction fail, which shows that it needs all three.
  // The runs with two and three slots taken fail at a later or earlier request and must give back
  // just what they took themselves.
  for (UINT32 taken = 0; taken <= 3; ++taken) {
    SCOPED_TRACE(taken);
    std::vector<VOID*> held;
    for (UINT32 i = 0; i < taken; ++i)
      held.push_back(AcquireScratch(1));
    // Taken after the test's own slots are held, so the comparison further down catches a slot
    // leaked by the compaction as well as one of the test's that it released by mistake.
    const UINT8 mask = gScratchPool.BusyMask;
    StoreDescriptor image{};
    const EFI_STATUS status = BuildCompactImage(&store, nullptr, nullptr, &image, nullptr);
    if (taken == 0) {
      EXPECT_EQ(EFI_SUCCESS, status);
      // Bit 0 alone is set: the finished image keeps one slot until it is released, while the two
      // used for working are free again.
      EXPECT_EQ(1, gScratchPool.BusyMask);  // the image only
      ReleaseCompactImage(&image);
    } else {
      EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
      EXPECT_EQ(nullptr, image.Image);
    }
    EXPECT_EQ(mask, gScratchPool.BusyMask);
    for (VOID* slot : held)
      ReleaseScratch(slot);
  }

  // A store larger than a slot cannot be compacted.
  test::StoreImageBuilder large(kStore + 0x10);
  StoreDescriptor big = MemoryStore(large);
  StoreDescriptor image{};
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, BuildCompactImage(&big, nullptr, nullptr, &image, nullptr));
}

// The destination has 0x100 bytes and "Large" needs more than 0x200. "After" would fit, but the
// copy stops at the first variable without room, so a destination that got this error is
// incomplete: here it holds "Small" alone.
TEST_F(ReclaimMemoryTest, ADestinationWithoutRoomStopsTheCopy) {
  test::StoreImageBuilder source(kStore);
  source.AppendVariable({u"Small", kVendorA, {1}});
  source.AppendVariable({u"Large", kVendorA, std::vector<uint8_t>(0x200, 2)});
  source.AppendVariable({u"After", kVendorA, {3}});
  StoreDescriptor from = MemoryStore(source);
  test::StoreImageBuilder destination(0x100);
  StoreDescriptor to = MemoryStore(destination);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, CopyVariables(&from, &to, nullptr, nullptr, nullptr));
  EXPECT_EQ((std::vector<std::u16string>{u"Small"}), NamesIn(&to));
}

TEST_F(ReclaimMemoryTest, CommitReplacesTheContentAndResetsTheEnumeration) {
  test::StoreImageBuilder source(kStore);
  const size_t lang = source.AppendVariable({u"Lang", kVendorA, {'e'}}).record;
  source.AppendContinuation(lang, {'f', 'r'});
  source.Retire(source.AppendVariable({u"Gone", kVendorB, {1}}).record);
  source.AppendVariable({u"Timeout", kVendorC, {5}});
  StoreDescriptor store = MemoryStore(source);
  StoreDescriptor image{};
  ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(&store, nullptr, nullptr, &image, nullptr));
  // An arbitrary value other than zero, so that the zero found after the commit proves a reset. An
  // enumeration begun before the commit would otherwise go on over records that have moved.
  gStoreList.EnumerationStore = 2;

  ASSERT_EQ(EFI_SUCCESS, CommitImage(&store, &image));
  // The commit writes through the store's pointers into the builder's memory, which is why the
  // builder's bytes can be compared with the image.
  EXPECT_EQ(Bytes(image), source.image());
  // The image lies in a scratch slot, so its pointers mean nothing for the store. The free pointer
  // has to be carried over as an offset from the start.
  EXPECT_EQ(store.Image + (image.FreePointer - image.Image), store.FreePointer);
  EXPECT_EQ(image.GuidCount, store.GuidCount);
  EXPECT_EQ(image.LastRecordSize, store.LastRecordSize);
  EXPECT_EQ(0u, gStoreList.EnumerationStore);
  EXPECT_EQ((std::vector<uint8_t>{'f', 'r'}), Read(&store, u"Lang", kVendorA).data);
  EXPECT_EQ(EFI_NOT_FOUND, Read(&store, u"Gone", kVendorB).status);
  ReleaseCompactImage(&image);
}

// Each case spoils one aspect of a valid descriptor. CommitImage must notice before it erases,
// because after the erase the old content could no longer be left as it was.
TEST_F(ReclaimMemoryTest, AnImageWhoseRangesDoNotFitIsRefusedBeforeAnythingIsErased) {
  test::StoreImageBuilder source(kStore);
  source.AppendVariable({u"Lang", kVendorA, {'e'}});
  StoreDescriptor store = MemoryStore(source);
  StoreDescriptor good{};
  ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(&store, nullptr, nullptr, &good, nullptr));
  struct Case {
    const char* what;
    void (*spoil)(StoreDescriptor*);
  };
  // In the GuidCount case, 255 GUIDs of 16 bytes take 4080 of the 4096 bytes, so the GuidStore
  // would reach down to offset 16, into the "Lang" record.
  const Case cases[] = {
      {"free pointer below the first record",
       [](StoreDescriptor* d) { d->FreePointer = d->FirstRecord - 1; }},
      {"free pointer past the end",
       [](StoreDescriptor* d) { d->FreePointer = d->Image + d->Size + 1; }},
      {"first record before the image", [](StoreDescriptor* d) { d->FirstRecord = d->Image - 1; }},
      {"GuidStore over the records", [](StoreDescriptor* d) { d->GuidCount = 0xFF; }},
      {"GuidStore top moved", [](StoreDescriptor* d) { d->GuidStoreTop += 16; }},
      {"larger than the store",
       [](StoreDescriptor* d) {
         // Size, GuidStore top and free pointer move together, so this descriptor is consistent in
         // itself: 0x1100 bytes with records up to 0x1080. What rules it out is the comparison
         // with the 0x1000 bytes of the store.
         d->Size += 0x100;
         d->GuidStoreTop += 0x100;
         d->FreePointer = d->Image + d->Size - 0x80;
       }},
      {"no image", [](StoreDescriptor* d) { d->Image = nullptr; }},
  };
  const std::vector<uint8_t> before = source.image();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the descriptor is copied; the image bytes are shared. The good descriptor stays intact
    // for the next case and for the release at the end.
    StoreDescriptor spoilt = good;
    c.spoil(&spoilt);
    EXPECT_EQ(EFI_INVALID_PARAMETER, CommitImage(&store, &spoilt));
    EXPECT_EQ(before, source.image());
  }
  ReleaseCompactImage(&good);
}

// A spy over a store's operations: logs each call, forwards it to the real table, and answers
// as told where a case says so.
struct Spy {
  StoreOps ops;  // first: the table the store points at
  StoreOps* real = nullptr;
  std::vector<std::string> log;
  std::optional<EFI_STATUS> beginRewrite;  // replaces BeginRewrite's answer
  bool beginRewriteRuns = true;            // whether the real BeginRewrite runs first
  int failProgram = 0;                     // the n-th ProgramRange (1 first) fails
  int programs = 0;
  std::vector<EFI_STATUS> endRewrite;  // answers of the first EndRewrite calls
};
// The spy functions ignore the table they are given and work on this object, so one spied store at
// a time is possible.
Spy gSpy;

BOOLEAN SpyBeginWrite(StoreOps*, UINT8* address, UINTN size) {
  gSpy.log.push_back("BeginWrite");
  // The real function gets its own table and not the spy's, as it would if the store called it
  // directly.
  return gSpy.real->BeginWrite(gSpy.real, address, size);
}
BOOLEAN SpyEndWrite(StoreOps*, UINT8* address, UINTN size) {
  gSpy.log.push_back("EndWrite");
  return gSpy.real->EndWrite(gSpy.real, address, size);
}
BOOLEAN SpyEraseRange(StoreOps*, UINT8* address, UINTN size) {
  gSpy.log.push_back("EraseRange");
  return gSpy.real->EraseRange(gSpy.real, address, size);
}
BOOLEAN SpyProgramRange(StoreOps*, UINT8* address, UINTN size, const VOID* source) {
  gSpy.log.push_back("ProgramRange");
  // Counts first and compares then, so 1 refuses the first call and the default 0 refuses none. A
  // refused call is not forwarded and leaves the memory as it was.
  if (++gSpy.programs == gSpy.failProgram) return FALSE;
  return gSpy.real->ProgramRange(gSpy.real, address, size, source);
}
EFI_STATUS SpyBeginRewrite(StoreOps*, UINT8* image, UINTN size) {
  gSpy.log.push_back("BeginRewrite");
  EFI_STATUS status = EFI_SUCCESS;
  // Running the real function and replacing its answer are separate choices. The in-place case
  // lets it run and changes the answer alone; the failing case does not run it, so the store is
  // still untouched.
  if (gSpy.beginRewriteRuns) status = gSpy.real->BeginRewrite(gSpy.real, image, size);
  return gSpy.beginRewrite.value_or(status);
}
EFI_STATUS SpyEndRewrite(StoreOps*, BOOLEAN failed, UINT8* image) {
  gSpy.log.push_back(failed ? "EndRewrite(failed)" : "EndRewrite");
  // The real function runs even when a different answer is queued. Queued answers are used up one
  // by one, so with a single error the second call, the one reporting failure, gets the real
  // status again.
  const EFI_STATUS status = gSpy.real->EndRewrite(gSpy.real, failed, image);
  if (gSpy.endRewrite.empty()) return status;
  const EFI_STATUS answer = gSpy.endRewrite.front();
  gSpy.endRewrite.erase(gSpy.endRewrite.begin());
  return answer;
}
EFI_STATUS SpyConvertPointers(StoreOps*, UINT8* image) {
  // Forwarded but not logged, so it cannot appear in the call sequences the tests compare.
  return gSpy.real->ConvertPointers(gSpy.real, image);
}
EFI_STATUS SpyVerifyArea(StoreOps*, UINT8* image) {
  gSpy.log.push_back("VerifyArea");
  return gSpy.real->VerifyArea(gSpy.real, image);
}
EFI_STATUS SpyLoadArea(StoreOps*, UINT8* image, UINTN size, BOOLEAN noWrite, UINT32* body) {
  gSpy.log.push_back("LoadArea");
  return gSpy.real->LoadArea(gSpy.real, image, size, noWrite, body);
}

void InstallSpy(StoreOps* real) {
  // Clears the log, the counter and all instructions, so a test has to set its instructions after
  // this call.
  gSpy = Spy{};
  // The order must follow the members of StoreOps. The first three functions have the same
  // signature, so the compiler would accept them swapped.
  gSpy.ops = {SpyBeginWrite, SpyEndWrite,        SpyEraseRange, SpyProgramRange, SpyBeginRewrite,
              SpyEndRewrite, SpyConvertPointers, SpyVerifyArea, SpyLoadArea};
  gSpy.real = real;
}

size_t Count(const std::vector<std::string>& log, const std::string& call) {
  size_t n = 0;
  for (const auto& entry : log)
    n += entry == call;
  return n;
}

// In bulk a commit needs two programs, one for the records and one for the GuidStore; in place it
// needs 3 * 2 + 2 = 8. Once BeginRewrite has succeeded, a failed program is still followed by
// EndWrite, then by EndRewrite with the failure flag and a LoadArea that reads the area again.
// When BeginRewrite itself fails, it is the last call.
TEST_F(ReclaimMemoryTest, CommitTakesTheBulkOrTheRecordByRecordRoadAndAlwaysEndsTheRewrite) {
  struct Case {
    const char* what;
    std::optional<EFI_STATUS> beginRewrite;
    bool beginRewriteRuns;
    int failProgram;
    std::vector<EFI_STATUS> endRewrite;
    EFI_STATUS result;
    size_t programs;  // ProgramRange calls
    // The last calls of the log, in order. Earlier calls are not compared, apart from the number
    // of programs.
    std::vector<std::string> tail;
  };
  // Three variables under two GUIDs: the record-by-record road programs each record and its
  // signature, and each new GUID.
  const Case cases[] = {
      {"bulk", {}, true, 0, {}, EFI_SUCCESS, 2, {"ProgramRange", "EndWrite", "EndRewrite"}},
      {"only area erased",
       STORE_REWRITE_IN_PLACE,
       true,
       0,
       {},
       EFI_SUCCESS,
       3 * 2 + 2,
       {"ProgramRange", "EndWrite", "EndRewrite"}},
      {"begin rewrite fails",
       EFI_DEVICE_ERROR,
       false,
       0,
       {},
       EFI_DEVICE_ERROR,
       0,
       {"BeginRewrite"}},
      {"records not programmed",
       {},
       true,
       1,
       {},
       EFI_DEVICE_ERROR,
       1,
       {"ProgramRange", "EndWrite", "EndRewrite(failed)", "LoadArea"}},
      {"GuidStore not programmed",
       {},
       true,
       2,
       {},
       EFI_DEVICE_ERROR,
       2,
       {"ProgramRange", "EndWrite", "EndRewrite(failed)", "LoadArea"}},
      {"end rewrite fails",
       {},
       true,
       0,
       {EFI_DEVICE_ERROR},
       EFI_DEVICE_ERROR,
       2,
       {"EndRewrite", "EndRewrite(failed)", "LoadArea"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::StoreImageBuilder source(kStore);
    const size_t lang = source.AppendVariable({u"Lang", kVendorA, {'e'}}).record;
    source.AppendContinuation(lang, {'f', 'r'});
    source.AppendVariable({u"Timeout", kVendorB, {5}});
    source.AppendVariable({u"Mode", kVendorA, {1}});
    StoreDescriptor store = MemoryStore(source);
    StoreDescriptor image{};
    ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(&store, nullptr, nullptr, &image, nullptr));
    // Both snapshots serve the case in which BeginRewrite fails without having run. There the
    // store must keep its bytes and its free pointer.
    const StoreDescriptor before = store;
    const std::vector<uint8_t> bytesBefore = source.image();
    // Installed after the image was built, so the log holds the calls of the commit alone.
    InstallSpy(&MemoryStoreOps);
    gSpy.beginRewrite = c.beginRewrite;
    gSpy.beginRewriteRuns = c.beginRewriteRuns;
    gSpy.failProgram = c.failProgram;
    gSpy.endRewrite = c.endRewrite;
    store.Operations = &gSpy.ops;

    EXPECT_EQ(c.result, CommitImage(&store, &image));
    EXPECT_EQ(c.programs, Count(gSpy.log, "ProgramRange"));
    // Stops the test before the next line would form an iterator in front of the start of a log
    // that is too short.
    ASSERT_GE(gSpy.log.size(), c.tail.size());
    EXPECT_EQ(c.tail, std::vector<std::string>(gSpy.log.end() - c.tail.size(), gSpy.log.end()));
    if (c.result == EFI_SUCCESS) {
      EXPECT_EQ(Bytes(image), source.image());
      EXPECT_EQ((std::vector<uint8_t>{'f', 'r'}), Read(&store, u"Lang", kVendorA).data);
    }
    if (c.beginRewriteRuns == false) {
      EXPECT_EQ(bytesBefore, source.image());
      EXPECT_EQ(before.FreePointer, store.FreePointer);
    }
    ReleaseCompactImage(&image);
  }
}

TEST_F(ReclaimMemoryTest, CommitAndCheckNeedOperations) {
  test::StoreImageBuilder source(kStore);
  StoreDescriptor store = source.Descriptor();
  StoreDescriptor image{};
  // The image is empty as well, which alone would give EFI_INVALID_PARAMETER. The answer shows
  // that the operations are looked at first.
  EXPECT_EQ(EFI_UNSUPPORTED, CommitImage(&store, &image));
  EXPECT_EQ(EFI_UNSUPPORTED, CheckStore(&store));
  EXPECT_EQ(EFI_UNSUPPORTED, CheckStore(nullptr));
  store.Operations = &MemoryStoreOps;
  // The store's image is also its backing memory, so there is nothing that could have changed
  // behind it.
  EXPECT_EQ(STORE_CHECK_HEALTHY, CheckStore(&store));  // memory agrees with itself
}

// --- Stores booted from the emulated flash part ---

constexpr size_t kArea = 0x10000;

// A headed area in state stateByte; records go after the headers.
test::StoreImageBuilder Area(uint8_t stateByte = 0xF0) {
  // The builder leaves the first 96 bytes free for the headers, which are written there below.
  // Records start at kBody, so the two do not overlap whatever the order.
  test::StoreImageBuilder builder(kArea, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kArea;
  layout.stateByte = stateByte;
  host::WriteFlashArea(builder.At(0), layout);
  return builder;
}

// A defaults store image holding one variable.
std::vector<uint8_t> DefaultsImage(const std::u16string& name, uint8_t value) {
  // A complete store of 0x200 bytes that is used as the data of a variable: once booted, the
  // defaults store is a window into the data of that variable inside the non-volatile store.
  test::StoreImageBuilder builder(0x200);
  builder.AppendVariable({name, kVendorA, {value}});
  return builder.image();
}

class ReclaimFlashTest : public test::MachineTest {
 protected:
  void TearDown() override {
    // The part goes before the machine, the same order in which Boot replaces them.
    flash_.reset();
    MachineTest::TearDown();
  }

  // A fresh boot over a flash part whose cells are cells (one area, or both with a spare).
  EFI_STATUS Boot(const std::vector<uint8_t>& cells, bool withSpare, uint32_t mode = 0) {
    flash_.reset();  // one part at a time
    // The first boot uses the machine the fixture already provides. A later one needs a new
    // machine, or state of the previous boot would survive.
    if (booted_) RemakeMachine({});
    booted_ = true;
    mode_ = mode;
    flash_ = std::make_unique<host::FlashChip>(kArea, withSpare);
    // The cells have to be in place before the boot, which builds the stores from them.
    flash_->SetBytes(flash_->MainAddress(), cells);
    return host::BootNativeStores(machine(), *flash_, mode);
  }
  // Boots again from what the part holds now.
  EFI_STATUS Reboot() {
    // Copied first because Boot destroys the part before it creates the next one.
    const std::vector<uint8_t> cells = flash_->Cells();
    return Boot(cells, flash_->SpareAddress() != 0, mode_);
  }

 public:
  // These helpers are public because the change functions of a test reach them through a
  // ReclaimFlashTest pointer, which a derived test class may not do with protected members.
  host::FlashChip& flash() { return *flash_; }
  // Looked up on each use, since a new boot sets up the store list again and a kept pointer could
  // be stale.
  StoreDescriptor* nv() { return gStoreList.NvStore; }
  // The area the device does not use.
  uint64_t OtherArea() const {
    // A commit with a spare swaps the roles, so the device's current main area decides and not the
    // fixed address. Without a spare there is no other area and the result has no use.
    return gFlashStoreDevice.Main == flash_->MainAddress() ? flash_->SpareAddress()
                                                           : flash_->MainAddress();
  }

 protected:
  uint8_t StateOf(uint64_t area) {
    // Reads the cells of the part, not the store's image in memory, so it shows what a later boot
    // would find.
    return host::InspectFlashArea(flash_->Bytes(area, kArea)).areaState;
  }

  std::unique_ptr<host::FlashChip> flash_;
  bool booted_ = false;
  uint32_t mode_ = 0;
};

// An area whose variables were updated, so that compaction has something to drop.
std::vector<uint8_t> UpdatedArea() {
  test::StoreImageBuilder area = Area();
  const size_t lang = area.AppendVariable(Runtime({u"Lang", kVendorA, {'e', 'n'}})).record;
  // The updates are {'x', 0} to {'x', 4}, so a correct read gives {'x', 4}. After compaction three
  // variables remain, with kVendorA and kVendorB in the GuidStore and kVendorC inline.
  for (uint8_t i = 0; i < 5; ++i)
    area.AppendContinuation(lang, {'x', i});
  area.Retire(area.AppendVariable({u"Gone", kVendorB, std::vector<uint8_t>(0x300, 1)}).record);
  area.AppendVariable({u"Timeout", kVendorB, {5}});
  area.AppendVariable({.name = u"Inline", .guid = kVendorC, .data = {7}, .guidInline = true});
  return area.image();
}

TEST_F(ReclaimFlashTest, WithASpareTheImageIsWrittenInTwoRangesIntoAFreshlyErasedArea) {
  ASSERT_EQ(EFI_SUCCESS, Boot(UpdatedArea(), true));
  const uint64_t oldMain = gFlashStoreDevice.Main;
  // Taken from the part before the commit, to show later that the old area lost nothing but its
  // State byte value.
  const std::vector<uint8_t> oldArea = flash().Bytes(oldMain, kArea);
  StoreDescriptor image{};
  ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(nv(), nullptr, nullptr, &image, nullptr));
  const size_t recordBytes = image.FreePointer - image.FirstRecord;
  const size_t guidBytes = image.GuidCount * NVAR_GUID_SIZE;
  ASSERT_EQ(2u, image.GuidCount);
  // Keeps the calls made by the boot out of the log, so that everything examined below belongs to
  // the commit.
  flash().ResetCounters();

  ASSERT_EQ(EFI_SUCCESS, CommitImage(nv(), &image));
  const uint64_t newMain = gFlashStoreDevice.Main;
  // The two areas have changed places: the former main area is now the one the device does not
  // use.
  EXPECT_EQ(OtherArea(), oldMain);
  ASSERT_NE(oldMain, newMain);

  // The content went in with two programs: the records, then the GuidStore.
  std::vector<std::pair<uint64_t, size_t>> content;
  for (const auto& write : flash().LogOf(host::FlashCall::Write)) {
    // Header and state writes lie below kBody, and the state change of the old area lies outside
    // the new one, so the filter leaves the content writes.
    if (write.address >= newMain + kBody && write.address < newMain + kArea)
      content.emplace_back(write.address, write.size);
  }
  // The GuidStore occupies the end of the area. Two GUIDs take 32 bytes, so the second program
  // starts at offset 0x10000 - 0x20 = 0xFFE0.
  const std::vector<std::pair<uint64_t, size_t>> expected = {
      {newMain + kBody, recordBytes}, {newMain + kArea - guidBytes, guidBytes}};
  EXPECT_EQ(expected, content);
  // Each block of the receiving area erased once, the old area not at all.
  std::map<uint64_t, int> erased;
  for (const auto& erase : flash().LogOf(host::FlashCall::Erase)) {
    // Counts per block of 4096 bytes because one erase may cover several. The -1 matters: an erase
    // of 0x1000 bytes at 0x2000 ends at 0x2FFF and is block 2 alone, not block 3 as well.
    for (uint64_t block = erase.address / 4096; block <= (erase.address + erase.size - 1) / 4096;
         ++block)
      ++erased[block];
  }
  // 0x10000 / 4096 = 16 blocks. With the range checks below, this shows that the receiving area
  // was erased completely and nothing else was touched.
  ASSERT_EQ(kArea / 4096, erased.size());
  for (const auto& [block, count] : erased) {
    EXPECT_EQ(1, count) << block;
    EXPECT_GE(block * 4096, newMain);
    EXPECT_LT(block * 4096, newMain + kArea);
  }

  // The new area holds exactly the image, and the old one is superseded but otherwise untouched.
  const std::vector<uint8_t> newArea = flash().Bytes(newMain, kArea);
  // Compared from kBody on, because the headers belong to the area and are not part of the
  // compacted content.
  EXPECT_EQ(std::vector<uint8_t>(image.Image + kBody, image.Image + kArea),
            std::vector<uint8_t>(newArea.begin() + kBody, newArea.end()));
  EXPECT_EQ(AREA_STATE_IN_USE, StateOf(newMain));
  EXPECT_EQ(AREA_STATE_SUPERSEDED, StateOf(oldMain));
  std::vector<uint8_t> oldNow = flash().Bytes(oldMain, kArea);
  // Puts the former State byte back, so that the comparison shows it to be the sole difference.
  oldNow[AREA_PLAIN_STATE_OFFSET] = oldArea[AREA_PLAIN_STATE_OFFSET];
  EXPECT_EQ(oldArea, oldNow);
  EXPECT_EQ(nv()->FirstRecord + recordBytes, nv()->FreePointer);
  ReleaseCompactImage(&image);

  // What a later boot finds.
  ASSERT_EQ(EFI_SUCCESS, Reboot());
  // The reboot starts from the cells alone, so this proves that the content is in the flash and
  // not just in the image in memory.
  EXPECT_EQ((std::vector<uint8_t>{'x', 4}), Read(nv(), u"Lang", kVendorA).data);
  EXPECT_EQ((std::vector<std::u16string>{u"Lang", u"Timeout", u"Inline"}), NamesIn(nv()));
}

TEST_F(ReclaimFlashTest, WithoutASpareTheContentIsRebuiltRecordByRecord) {
  ASSERT_EQ(EFI_SUCCESS, Boot(UpdatedArea(), false));
  StoreDescriptor image{};
  ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(nv(), nullptr, nullptr, &image, nullptr));
  flash().ResetCounters();

  ASSERT_EQ(EFI_SUCCESS, CommitImage(nv(), &image));
  size_t contentWrites = 0;
  // Each comparison adds 0 or 1. There is one area, so a lower bound is enough to leave out the
  // header writes.
  for (const auto& write : flash().LogOf(host::FlashCall::Write))
    contentWrites += write.address >= flash().MainAddress() + kBody;
  EXPECT_EQ(3u * 2 + 2, contentWrites);  // each record and its signature, and each new GUID
  EXPECT_EQ(std::vector<uint8_t>(image.Image + kBody, image.Image + kArea),
            flash().Bytes(flash().MainAddress() + kBody, kArea - kBody));
  // The in-place rebuild must also finish the state of the area; otherwise the reboot below could
  // not rely on it.
  EXPECT_EQ(AREA_STATE_IN_USE, StateOf(flash().MainAddress()));
  ReleaseCompactImage(&image);

  ASSERT_EQ(EFI_SUCCESS, Reboot());
  EXPECT_EQ((std::vector<uint8_t>{'x', 4}), Read(nv(), u"Lang", kVendorA).data);
  EXPECT_EQ((std::vector<std::u16string>{u"Lang", u"Timeout", u"Inline"}), NamesIn(nv()));
}

// The numbers follow the commit's own order: one erase step, then writes for the header, the
// records, the GuidStore, the old area's state and the new area's state. Adding or reordering a
// write in the commit shifts these numbers, and the cases would then fail a different step than
// their names say.
TEST_F(ReclaimFlashTest, AFailedCommitLeavesThePreviousAreaInUseAndShown) {
  struct Case {
    const char* what;
    host::FlashCall call;
    uint64_t n;
    uint8_t oldState;  // the old area's State byte afterwards
  };
  const Case cases[] = {
      {"receiving area not erased", host::FlashCall::Erase, 1, AREA_STORED_IN_USE},
      {"receiving area not headed", host::FlashCall::Write, 1, AREA_STORED_IN_USE},
      {"records not written", host::FlashCall::Write, 2, AREA_STORED_IN_USE},
      {"GuidStore not written", host::FlashCall::Write, 3, AREA_STORED_IN_USE},
      {"old area not marked superseded", host::FlashCall::Write, 4, AREA_STORED_IN_USE},
      // Superseded but still the winner: the new area never became usable.
      {"new area not marked in use", host::FlashCall::Write, 5, AREA_STORED_SUPERSEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case boots from the same cells, since the previous one left a half-written spare and
    // possibly a changed State byte.
    ASSERT_EQ(EFI_SUCCESS, Boot(UpdatedArea(), true));
    const uint64_t oldMain = gFlashStoreDevice.Main;
    const std::vector<uint8_t> oldArea = flash().Bytes(oldMain, kArea);
    const std::vector<uint8_t> imageBefore = Bytes(*nv());
    UINT8* const freeBefore = nv()->FreePointer;
    StoreDescriptor image{};
    ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(nv(), nullptr, nullptr, &image, nullptr));
    flash().ResetCounters();
    // The reset comes first because n counts calls from there; otherwise the calls of the boot
    // would use it up.
    flash().FailCall(c.call, c.n);

    EXPECT_EQ(EFI_DEVICE_ERROR, CommitImage(nv(), &image));
    // The device may switch to the new area only when the whole commit has succeeded.
    EXPECT_EQ(oldMain, gFlashStoreDevice.Main);
    std::vector<uint8_t> oldNow = flash().Bytes(oldMain, kArea);
    EXPECT_EQ(c.oldState, oldNow[AREA_PLAIN_STATE_OFFSET]);
    // The comparison covers the headers too, so the image must also show a State byte that changed
    // in the flash during the failed commit.
    EXPECT_EQ(oldNow, Bytes(*nv()));  // the image shows the area in use
    oldNow[AREA_PLAIN_STATE_OFFSET] = oldArea[AREA_PLAIN_STATE_OFFSET];
    EXPECT_EQ(oldArea, oldNow);
    std::vector<uint8_t> imageNow = Bytes(*nv());
    // Needed for the last case, where the State byte has become superseded. In the other cases it
    // replaces the byte with the same value.
    imageNow[AREA_PLAIN_STATE_OFFSET] = imageBefore[AREA_PLAIN_STATE_OFFSET];
    EXPECT_EQ(imageBefore, imageNow);
    EXPECT_EQ(freeBefore, nv()->FreePointer);
    EXPECT_EQ((std::vector<uint8_t>{'x', 4}), Read(nv(), u"Lang", kVendorA).data);
    ReleaseCompactImage(&image);
    // The check before the next write finds the store healthy.
    EXPECT_EQ(STORE_CHECK_HEALTHY, CheckStore(nv()));
  }
}

TEST_F(ReclaimFlashTest, AHealthyStoreIsCheckedWithoutAnyChange) {
  ASSERT_EQ(EFI_SUCCESS, Boot(UpdatedArea(), true));
  const std::vector<uint8_t> before = Bytes(*nv());
  const StoreDescriptor descriptor = *nv();
  flash().ResetCounters();
  EXPECT_EQ(STORE_CHECK_HEALTHY, CheckStore(nv()));
  // The check runs before writes, so for a healthy store it must neither operate on the flash nor
  // enable it for writing.
  EXPECT_EQ(0u, flash().Operations());
  EXPECT_EQ(0u, flash().Enables());
  EXPECT_EQ(before, Bytes(*nv()));
  EXPECT_EQ(descriptor.FreePointer, nv()->FreePointer);
  EXPECT_EQ(0, gScratchPool.BusyMask);
}

// The variables of the image before the flash changed under it.
std::vector<uint8_t> BootArea() {
  test::StoreImageBuilder area = Area();
  area.AppendVariable({u"KEK", kGlobal, {0x4B}});
  area.AppendVariable({u"ConIn", kGlobal, {0xC1}});
  // Three little-endian numbers: 0x0001, 0x0003 and 0x000A. Boot0003 is listed but does not exist,
  // Boot0002 exists but is not listed, and Boot000A needs a hexadecimal name, so following the
  // order is tested with a gap and a letter.
  area.AppendVariable({u"BootOrder", kGlobal, {0x01, 0x00, 0x03, 0x00, 0x0A, 0x00}});
  area.AppendVariable({u"Boot0001", kGlobal, {0xB1}});
  area.AppendVariable({u"Boot000A", kGlobal, {0xBA}});
  area.AppendVariable({u"Boot0002", kGlobal, {0xB2}});  // not in the boot order
  area.AppendVariable({u"Other", kVendorA, {0x0E}});
  area.AppendVariable({u"Kept", kKeptGuid, {0x77}});
  area.AppendVariable({u"Shared", kVendorA, {'o', 'l', 'd'}});
  return area.image();
}

// Must name the same variables as BootArea, since tests expect exactly this set when everything is
// carried over.
const std::vector<std::u16string> kAllBootVariables = {u"KEK",      u"ConIn",    u"BootOrder",
                                                       u"Boot0001", u"Boot000A", u"Boot0002",
                                                       u"Other",    u"Kept",     u"Shared"};

// The variables of the named set that a store holds, by name (every GUID is tried).
std::set<std::u16string> Held(StoreDescriptor* store) {
  const std::vector<std::u16string> names = NamesIn(store);
  // As a set the result does not depend on record order, which differs after a rebuild: what the
  // flash holds is not in the order of the old image.
  return std::set<std::u16string>(names.begin(), names.end());
}

// The outcome depends on what the flash shows. For a fresh area just the kept variables and the
// listed boot options are added, so "Other" and Boot0002 disappear. For an area in use or an
// erased one, everything missing is added. A variable present in the flash wins in either case,
// hence "Shared" reads "new" in the first two cases and "old" in the last.
TEST_F(ReclaimFlashTest, TheCheckRebuildsFromTheImageWhatTheFlashLacks) {
  struct Case {
    const char* what;
    bool withSpare;
    // A plain function pointer, so the lambdas cannot capture and get the fixture as a parameter
    // instead.
    void (*change)(ReclaimFlashTest*);
    EFI_STATUS result;
    std::set<std::u16string> held;
    std::vector<uint8_t> shared;
  };
  const Case cases[] = {
      {"a flash tool put in a fresh area",
       true,
       [](ReclaimFlashTest* t) {
         // The state is what sets this case apart from the next: a fresh area counts as new
         // content put there on purpose, so not everything from the image is brought back.
         test::StoreImageBuilder fresh = Area(AREA_STORED_FRESH);
         fresh.AppendVariable({u"ToolVar", kVendorB, {0x70}});
         fresh.AppendVariable({u"Shared", kVendorA, {'n', 'e', 'w'}});
         t->flash().SetBytes(gFlashStoreDevice.Main, fresh.image());
       },
       STORE_CHECK_REPLACED,
       {u"ToolVar", u"Shared", u"KEK", u"ConIn", u"Kept", u"BootOrder", u"Boot0001", u"Boot000A"},
       {'n', 'e', 'w'}},
      {"the other area took over with part of the content",
       true,
       [](ReclaimFlashTest* t) {
         test::StoreImageBuilder other = Area(AREA_STORED_IN_USE);
         other.AppendVariable({u"Shared", kVendorA, {'n', 'e', 'w'}});
         other.AppendVariable({u"KEK", kGlobal, {0x4B}});
         // Both steps are needed for the takeover: the other area gets valid content in use, and
         // the current one is then marked superseded directly in its cells.
         t->flash().SetBytes(t->OtherArea(), other.image());
         *t->flash().At(gFlashStoreDevice.Main + AREA_PLAIN_STATE_OFFSET) = AREA_STORED_SUPERSEDED;
       },
       STORE_CHECK_REBUILT,
       {u"KEK", u"ConIn", u"BootOrder", u"Boot0001", u"Boot000A", u"Boot0002", u"Other", u"Kept",
        u"Shared"},
       {'n', 'e', 'w'}},
      {"the only area was erased",
       false,
       [](ReclaimFlashTest* t) {
         t->flash().SetBytes(t->flash().MainAddress(), std::vector<uint8_t>(kArea, 0xFF));
       },
       STORE_CHECK_REBUILT,
       std::set<std::u16string>(kAllBootVariables.begin(), kAllBootVariables.end()),
       {'o', 'l', 'd'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(EFI_SUCCESS, Boot(BootArea(), c.withSpare));
    // Changes the cells behind the running stores. The image in memory still shows the old
    // variables, and the check has to find the difference.
    c.change(this);
    gStoreList.EnumerationStore = 1;

    EXPECT_EQ(c.result, CheckStore(nv()));
    EXPECT_EQ(c.held, Held(nv()));
    EXPECT_EQ(c.shared, Read(nv(), u"Shared", kVendorA).data);
    EXPECT_EQ(0u, gStoreList.EnumerationStore);
    EXPECT_EQ(0, gScratchPool.BusyMask);
    // A second check finds nothing to do, so the first one also wrote its result to the flash and
    // did not just repair the image.
    EXPECT_EQ(STORE_CHECK_HEALTHY, CheckStore(nv()));

    ASSERT_EQ(EFI_SUCCESS, Reboot());
    EXPECT_EQ(c.held, Held(nv()));
    EXPECT_EQ(c.shared, Read(nv(), u"Shared", kVendorA).data);
  }
}

TEST_F(ReclaimFlashTest, ACheckWhoseLoadFailsKeepsTheImageItHad) {
  ASSERT_EQ(EFI_SUCCESS, Boot(BootArea(), false));
  const std::vector<uint8_t> before = Bytes(*nv());
  flash().SetBytes(flash().MainAddress(), std::vector<uint8_t>(kArea, 0xFF));
  // Fail the first read after those the verification makes.
  flash().ResetCounters();
  StoreOps* ops = nv()->Operations;
  // Called directly to learn how many reads the verification takes on this erased area. If it
  // takes n, failing read n + 1 lets the check detect the change and then hits the load that
  // follows.
  ASSERT_TRUE(EFI_ERROR(ops->VerifyArea(ops, nv()->Image)));
  const uint64_t verifyReads = flash().Reads();
  flash().ResetCounters();
  flash().FailCall(host::FlashCall::Read, verifyReads + 1);

  EXPECT_EQ(EFI_DEVICE_ERROR, CheckStore(nv()));
  // The image is the last copy of the variables, as the flash is erased. A failed load must
  // therefore not leave it empty or half overwritten.
  EXPECT_EQ(before, Bytes(*nv()));
  EXPECT_EQ(std::set<std::u16string>(kAllBootVariables.begin(), kAllBootVariables.end()),
            Held(nv()));
  EXPECT_EQ(0, gScratchPool.BusyMask);
}

TEST_F(ReclaimFlashTest, TheDefaultsStoresFollowTheirVariablesAfterACommit) {
  struct Case {
    const char* what;
    bool withMfg;
    std::vector<std::u16string> defaultsOrder;  // the variable each defaults slot shows
  };
  const Case cases[] = {
      {"both defaults variables", true, {u"MfgDefaults", u"StdDefaults"}},
      {"no MfgDefaults", false, {u"StdDefaults"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::StoreImageBuilder area = Area();
    // Four records of which compaction keeps one. The space saved moves the defaults variables
    // that follow to lower addresses, which the test needs to show that the stores are re-pointed.
    const size_t filler = area.AppendVariable({u"Filler", kVendorB, {0}}).record;
    for (uint8_t i = 1; i <= 3; ++i)
      area.AppendContinuation(filler, std::vector<uint8_t>(0x40, i));
    if (c.withMfg)
      area.AppendVariable({u"MfgDefaults", kDefaultsGuid, DefaultsImage(u"MfgOnly", 1)});
    area.AppendVariable({u"StdDefaults", kDefaultsGuid, DefaultsImage(u"StdOnly", 2)});
    // In this mode the boot opens a store for each of the two defaults variables, with
    // "MfgDefaults" first when it exists.
    ASSERT_EQ(EFI_SUCCESS, Boot(area.image(), true, MODE_MANUFACTURING));

    std::vector<StoreDescriptor*> defaults;
    for (UINT32 i = 0; i < gStoreList.StoreCount; ++i)
      if (gStoreList.Slots[i].Flags == STORE_DEFAULTS) defaults.push_back(&gStoreList.Slots[i]);
    ASSERT_EQ(c.defaultsOrder.size(), defaults.size());
    std::vector<UINT8*> before;
    // The old addresses are kept because the slots themselves are updated in place by the commit.
    for (StoreDescriptor* d : defaults)
      before.push_back(d->Image);

    StoreDescriptor image{};
    ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(nv(), nullptr, nullptr, &image, nullptr));
    ASSERT_EQ(EFI_SUCCESS, CommitImage(nv(), &image));
    ReleaseCompactImage(&image);

    for (size_t i = 0; i < defaults.size(); ++i) {
      SCOPED_TRACE(i);
      UINTN nameLength = 0;
      const NvarRecord* record =
          FindVariable(c.defaultsOrder[i].c_str(), &kDefaultsGuid, nv(), &nameLength);
      ASSERT_NE(nullptr, record);
      UINTN size = 0;
      const UINT8* data = RecordData(record, nameLength, nv(), &size);
      EXPECT_EQ(data, defaults[i]->Image);
      EXPECT_EQ(size, defaults[i]->Size);
      EXPECT_NE(before[i], defaults[i]->Image);  // the data moved
    }
    const std::u16string shown = c.withMfg ? u"MfgOnly" : u"StdOnly";
    // Reading through the slot shows that the moved data is still a usable store and that each
    // slot kept its own variable.
    EXPECT_EQ(EFI_SUCCESS, Read(defaults[0], shown, kVendorA).status);
    if (c.withMfg) {
      EXPECT_EQ(EFI_SUCCESS, Read(defaults[1], u"StdOnly", kVendorA).status);
    }
  }
}

TEST_F(ReclaimFlashTest, ADefaultsStoreWhoseVariableIsGoneBecomesEmpty) {
  test::StoreImageBuilder area = Area();
  area.AppendVariable({u"StdDefaults", kDefaultsGuid, DefaultsImage(u"StdOnly", 2)});
  area.AppendVariable({u"KEK", kGlobal, {1}});
  ASSERT_EQ(EFI_SUCCESS, Boot(area.image(), true));
  // The slot is assumed by position, so the next line confirms that it really is the defaults
  // store.
  StoreDescriptor* defaults = &gStoreList.Slots[1];
  ASSERT_EQ(STORE_DEFAULTS, defaults->Flags);

  // A rebuild that keeps only the keep list drops "StdDefaults".
  StoreDescriptor image{};
  ASSERT_EQ(EFI_SUCCESS,
            BuildCompactImage(nv(), AnyPredicateFilter, KeepListRules, &image, RunCarryHooks));
  ASSERT_EQ(EFI_SUCCESS, CommitImage(nv(), &image));
  ReleaseCompactImage(&image);
  // Size 0 at the start of the non-volatile image: the pointer stays valid while no record can be
  // found through it. The slot and its flags remain, so the store list keeps its shape.
  EXPECT_EQ(0u, defaults->Size);
  EXPECT_EQ(nv()->Image, defaults->Image);
  EXPECT_EQ(STORE_DEFAULTS, defaults->Flags);
  EXPECT_EQ(EFI_NOT_FOUND, Read(defaults, u"StdOnly", kVendorA).status);
}

}  // namespace
