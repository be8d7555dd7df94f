// Store descriptors: the derived fields RefreshStore sets from an image, the descriptor of a
// defaults store carried as variable data in the NV store, and the store list's reset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/StoreImageBuilder.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

using test::DescriptorMode;
using test::RecordOffsets;
using test::StoreImageBuilder;
using test::VariableContent;

// Checks what RefreshStore, OpenDefaultsStore and ResetStoreList leave in the store structures,
// using images laid out by StoreImageBuilder. The refresh tests start from a descriptor with wrong
// derived fields and compare each result with an offset in the image. The defaults tests put one
// whole store image inside a variable of another, open it, and then look up and read a variable
// through the new descriptor. Descriptors point into the builder's bytes, so the builder has to
// outlive them. The last test works on the global gStoreList and leaves it reset.
constexpr EFI_GUID kSetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kOtherGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

VariableContent Var(std::u16string name, std::vector<uint8_t> data = {1, 2, 3},
                    EFI_GUID guid = kSetupGuid) {
  VariableContent spec;
  spec.name = std::move(name);
  spec.guid = guid;
  spec.data = std::move(data);
  return spec;
}

// A descriptor as the owner sets it up, with stale derived fields that RefreshStore must replace.
StoreDescriptor Owned(StoreImageBuilder& b, uint32_t bodyOffset) {
  StoreDescriptor d{};
  d.Image = b.image().data();
  d.Size = b.image().size();
  d.BodyOffset = bodyOffset;
  d.Flags = STORE_NON_VOLATILE;
  // From here on the values differ from the results the tests expect, so a field that RefreshStore
  // fails to set shows up. GuidCount, for example, starts at 7 where the tests want 0.
  d.GuidCount = 7;
  d.LastRecordSize = 99;
  d.EnumerationHint = d.Image + 3;
  d.FreePointer = d.Image + 5;
  d.FirstRecord = d.Image + 9;
  d.GuidStoreTop = d.Image;
  return d;
}

TEST(RefreshStoreTest, ErasedImageIsAnEmptyStore) {
  // Offset 0 puts the records at the very start of the image; 0x48 leaves bytes in front of them
  // that must not count as records.
  for (const uint32_t body : {0u, 0x48u}) {
    SCOPED_TRACE(body);
    StoreImageBuilder b(0x1000, body);
    StoreDescriptor d = Owned(b, body);
    RefreshStore(&d);
    EXPECT_EQ(b.image().data(), d.Image);
    EXPECT_EQ(0x1000u, d.Size);
    EXPECT_EQ(body, d.BodyOffset);
    EXPECT_EQ(STORE_NON_VOLATILE, d.Flags);
    EXPECT_EQ(b.At(body), d.FirstRecord);
    EXPECT_EQ(b.At(body), d.FreePointer);
    // GuidStoreTop is the address of the 16-byte slot for GUID index 0, here 0xFF0, so it is set
    // even though the store holds no GUID.
    EXPECT_EQ(b.At(0x1000 - 16), d.GuidStoreTop);
    EXPECT_EQ(0, d.GuidCount);
    EXPECT_EQ(0, d.LastRecordSize);
    EXPECT_EQ(nullptr, d.EnumerationHint);
  }
}

// One state of a two-record store; the changes are made after both records are in place, so the
// offsets are the same in each case.
struct RefreshCase {
  const char* label;
  bool retireFirst;
  bool unsignFirst;
  bool retireSecond;
  size_t expectedFirst;  // 0: the first record, 1: the second
};

// Until the store is scanned the free pointer stays at the image end whenever records exist.
TEST(RefreshStoreTest, FirstRecordMovesToTheFirstCurrentVariable) {
  const RefreshCase cases[] = {
      {"FirstCurrent", false, false, false, 0},
      {"FirstRetired", true, false, false, 1},
      {"FirstUnsigned", false, true, false, 1},
      {"AllRetired", true, false, true, 0},
  };
  for (const RefreshCase& c : cases) {
    SCOPED_TRACE(c.label);
    StoreImageBuilder b(0x400, 0x40);
    const RecordOffsets first = b.AppendVariable(Var(u"First"));
    const RecordOffsets second = b.AppendVariable(Var(u"Second"));
    if (c.retireFirst) b.Retire(first.record);
    if (c.unsignFirst) b.Unsign(first.record);
    if (c.retireSecond) b.Retire(second.record);
    StoreDescriptor d = Owned(b, 0x40);
    RefreshStore(&d);
    // "First" takes 10 header bytes, 1 index byte, 6 name bytes and 3 data bytes, so it lies at
    // 0x40 and "Second" at 0x54. Retiring or unsigning the first moves FirstRecord to 0x54; with
    // both retired it stays at 0x40.
    EXPECT_EQ(b.At(c.expectedFirst == 0 ? first.record : second.record), d.FirstRecord);
    EXPECT_EQ(b.At(0x400), d.FreePointer);
    EXPECT_EQ(0, d.GuidCount);
    EXPECT_EQ(nullptr, d.EnumerationHint);
  }
}

TEST(RefreshStoreTest, DamagedOnlyRecordLeavesAnEmptyStore) {
  StoreImageBuilder b(0x400);
  VariableContent spec = Var(u"Half");
  // The size and flags are still written and only the signature stays erased. With no signed
  // record after it, the free pointer goes back to the body start instead of the image end.
  spec.options.sign = false;
  b.AppendVariable(spec);
  StoreDescriptor d = Owned(b, 0);
  RefreshStore(&d);
  EXPECT_EQ(b.At(0), d.FirstRecord);
  EXPECT_EQ(b.At(0), d.FreePointer);
}

TEST(RefreshStoreTest, BodyOffsetBeyondTheImageLeavesNoRecords) {
  StoreImageBuilder b(0x100);
  // Only the descriptor gets the bad offset. The record pointers must stop at the image end,
  // 0x100, and not point 0x100 bytes past it.
  StoreDescriptor d = Owned(b, 0x200);
  RefreshStore(&d);
  EXPECT_EQ(b.image().data() + 0x100, d.FirstRecord);
  EXPECT_EQ(b.image().data() + 0x100, d.FreePointer);
  EXPECT_EQ(nullptr, FirstVariable(&d));
  // Passes by returning: a null descriptor must be ignored.
  RefreshStore(nullptr);
}

// The defaults store is a complete image carried as the data of "StdDefaults" or "MfgDefaults".
class OpenDefaultsStoreTest : public ::testing::Test {
 protected:
  // A defaults image whose GUID index 0 is kOtherGuid, so kSetupGuid is index 1 there, while the
  // NV store's index 0 is kDefaultsGuid.
  static std::vector<uint8_t> DefaultsImage(uint8_t value) {
    // The "Setup" record fills bytes 0 to 18 and the two GUIDs lie at 0x70 and 0x60, so the image
    // stands on its own wherever it is copied.
    StoreImageBuilder defaults(0x80);
    defaults.AddGuid(kOtherGuid);
    defaults.AppendVariable(Var(u"Setup", {value, value}));
    return defaults.image();
  }

  StoreImageBuilder nv{0x1000, 0x48};
};

TEST_F(OpenDefaultsStoreTest, DescribesTheNewestDataAsAReadOnlyStore) {
  // "Other" comes first, so the defaults record is not at the body start and the search has to go
  // past a record with a different name and GUID.
  nv.AppendVariable(Var(u"Other", {0}));
  const RecordOffsets stdDefaults =
      nv.AppendVariable(Var(u"StdDefaults", DefaultsImage(1), kDefaultsGuid));
  const StoreDescriptor nvStore = nv.Descriptor();

  StoreDescriptor d;
  // Filling the descriptor with a non-zero pattern proves that OpenDefaultsStore writes the zero
  // and null fields itself and does not rely on a cleared descriptor.
  std::memset(&d, 0xA5, sizeof(d));
  ASSERT_EQ(&d, OpenDefaultsStore(u"StdDefaults", &nvStore, &d));
  // The new store is a view of the variable's data inside the NV image, not a copy.
  EXPECT_EQ(nv.At(stdDefaults.data), d.Image);
  EXPECT_EQ(0x80u, d.Size);
  EXPECT_EQ(0u, d.BodyOffset);
  EXPECT_EQ(STORE_DEFAULTS, d.Flags);
  EXPECT_EQ(nullptr, d.Operations);
  EXPECT_EQ(nullptr, d.EnumerationHint);
  EXPECT_EQ(d.Image, d.FirstRecord);
  EXPECT_EQ(d.Image + d.Size, d.FreePointer);  // not scanned
  EXPECT_EQ(0, d.GuidCount);
  EXPECT_EQ(0, d.LastRecordSize);

  // Its GUID indexes resolve in its own GuidStore, though that store was never scanned.
  UINTN length = 0;
  // Finding "Setup" needs index 1 resolved to kSetupGuid through the GUIDs at the end of the inner
  // image, 0x60 here.
  const NvarRecord* setup = FindVariable(u"Setup", &kSetupGuid, &d, &length);
  ASSERT_NE(nullptr, setup);
  uint8_t data[2] = {};
  UINTN size = sizeof(data);
  EXPECT_EQ(EFI_SUCCESS, ReadVariableData(setup, length, nullptr, &size, data, &d));
  EXPECT_EQ(1, data[0]);
}

TEST_F(OpenDefaultsStoreTest, FollowsAnUpdatedDefaultsVariable) {
  const RecordOffsets first =
      nv.AppendVariable(Var(u"MfgDefaults", DefaultsImage(1), kDefaultsGuid));
  // The update is a data-only record linked from the first one, so its data starts right after its
  // 10-byte header. The two images differ just in the value of "Setup", which tells below which
  // one was opened.
  const RecordOffsets update = nv.AppendContinuation(first.record, DefaultsImage(2));
  const StoreDescriptor nvStore = nv.Descriptor();
  StoreDescriptor d{};
  ASSERT_EQ(&d, OpenDefaultsStore(u"MfgDefaults", &nvStore, &d));
  EXPECT_EQ(nv.At(update.data), d.Image);
  uint8_t data[2] = {};
  UINTN size = sizeof(data);
  UINTN length = 0;
  const NvarRecord* setup = FindVariable(u"Setup", &kSetupGuid, &d, &length);
  EXPECT_EQ(EFI_SUCCESS, ReadVariableData(setup, length, nullptr, &size, data, &d));
  EXPECT_EQ(2, data[0]);
}

TEST_F(OpenDefaultsStoreTest, MissingVariableGivesNoStore) {
  nv.AppendVariable(Var(u"StdDefaults", DefaultsImage(1), kOtherGuid));  // wrong GUID
  const RecordOffsets retired =
      nv.AppendVariable(Var(u"MfgDefaults", DefaultsImage(1), kDefaultsGuid));
  // A retired record no longer counts, although its name, GUID and data are still in the image.
  // Together with the wrong GUID above and the null arguments below, each must give a null result.
  nv.Retire(retired.record);
  const StoreDescriptor nvStore = nv.Descriptor();
  StoreDescriptor d{};
  EXPECT_EQ(nullptr, OpenDefaultsStore(u"StdDefaults", &nvStore, &d));
  EXPECT_EQ(nullptr, OpenDefaultsStore(u"MfgDefaults", &nvStore, &d));
  EXPECT_EQ(nullptr, OpenDefaultsStore(nullptr, &nvStore, &d));
  EXPECT_EQ(nullptr, OpenDefaultsStore(u"StdDefaults", nullptr, &d));
}

TEST(StoreListTest, ResetReturnsTheLoadTimeState) {
  gStoreList.StoreCount = 3;
  gStoreList.EnumerationStore = 2;
  // A slot beyond the first is changed too, so that a reset of the counters and pointers alone
  // would not pass.
  gStoreList.Slots[1].Size = 0x1000;
  gStoreList.NvStore = &gStoreList.Slots[0];
  ResetStoreList();
  EXPECT_EQ(0u, gStoreList.StoreCount);
  EXPECT_EQ(0u, gStoreList.EnumerationStore);
  EXPECT_EQ(0u, gStoreList.Slots[1].Size);
  EXPECT_EQ(nullptr, gStoreList.NvStore);
  EXPECT_EQ(nullptr, gStoreList.VolatileStore);
}

}  // namespace
