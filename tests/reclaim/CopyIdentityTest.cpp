// The one-pass store copy against the variable-by-variable copy it replaced, kept here as the
// reference: enumerate the source with NextInStore and CopyVariable each name, which searches the
// destination and the source again for every variable. On randomised stores (duplicated names in
// both name forms, retired variables, update chains, unsigned and authenticated records, inline and
// indexed GUIDs, empty data, stores so dense that the index does not fit) both must leave the
// same destination bytes and descriptor, the same source hint and the same answer, with and
// without a filter and a post-copy hook, into empty and into filled destinations.
//
// Then the measurement of a compacted image (QueryVariableInfo's free space) against building that
// image and reading the room after its last record: on the same kind of stores, and on stores with
// more GUIDs than a one-byte index reaches, damaged records and stores packed up to their
// GuidStore, both must give the same answer, the same room and the same source hint.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/StoreImageBuilder.h"
#include "varsmm/backend/MemoryStoreOps.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/store/Lookup.h"

namespace {

constexpr uint32_t kBody = 96;
const EFI_GUID kGuids[] = {
    {0xA0A0A0A0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0xB0B0B0B0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0xC0C0C0C0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 9}},
};

// The copy loop as it stood: enumeration of the source alone, one CopyVariable per name.
EFI_STATUS ReferenceCopyVariables(StoreDescriptor* source, StoreDescriptor* destination,
                                  VARIABLE_FILTER filter, const VOID* context,
                                  EFI_STATUS (*hook)(StoreDescriptor*, StoreDescriptor*)) {
  auto* name = static_cast<CHAR16*>(AcquireScratch(source->Size));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  name[0] = 0;
  EFI_GUID guid = {};
  UINTN stepsLeft = source->Size / NVAR_MIN_SIZE + 1;
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    UINTN nameSize = source->Size;
    status = NextInStore(&nameSize, name, &guid, source);
    if (EFI_ERROR(status)) break;
    if (stepsLeft-- == 0) {
      status = EFI_ABORTED;
      break;
    }
    if (filter != nullptr && !filter(context, name, &guid)) continue;
    const EFI_STATUS copied = CopyVariable(name, &guid, source, destination);
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND && copied != EFI_ALREADY_STARTED) {
      status = copied;
      break;
    }
  }
  if (status == EFI_NOT_FOUND) status = EFI_SUCCESS;
  if (!EFI_ERROR(status) && hook != nullptr) status = hook(source, destination);
  ReleaseScratch(name);
  return status;
}

// A filter that keeps about two names in three, by their characters.
bool SomeNames(const VOID*, const CHAR16* name, const EFI_GUID* guid) {
  unsigned sum = guid->Data1;
  for (const CHAR16* c = name; *c != 0; ++c)
    sum = sum * 31 + *c;
  return sum % 3 != 0;
}

// The names a post-copy hook carries: some are in the source, filtered out or not, one is not.
const std::u16string kCarried[] = {u"V3", u"V7", u"Missing", u"W\u4E2D1"};

// The hook as the copy runs it, through the carry callbacks.
EFI_STATUS CarryThroughCallbacks(EFI_GET_VARIABLE readFromSource, COPY_TO_DESTINATION copy) {
  for (const std::u16string& carried : kCarried) {
    std::u16string name = carried;
    EFI_GUID guid = kGuids[0];
    UINTN size = 0;
    if (readFromSource(name.data(), &guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      continue;
    }
    const EFI_STATUS status = copy(name.c_str(), &guid);
    if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  }
  return EFI_SUCCESS;
}

// The same hook for the reference, on the stores directly.
EFI_STATUS CarryDirectly(StoreDescriptor* source, StoreDescriptor* destination) {
  for (const std::u16string& carried : kCarried) {
    UINTN size = 0;
    if (ReadFromStore(carried.c_str(), &kGuids[0], nullptr, &size, nullptr, source, nullptr) !=
        EFI_BUFFER_TOO_SMALL) {
      continue;
    }
    const EFI_STATUS status = CopyVariable(carried.c_str(), &kGuids[0], source, destination);
    if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  }
  return EFI_SUCCESS;
}

// How RandomStore varies its records beyond the defaults.
struct StoreShape {
  int guids = 3;          // distinct GUIDs; past the 256 a one-byte index reaches they go inline
  bool liveOnly = false;  // every record a current, signed, unique first record in its own form
  bool damaged = false;   // foreign bytes among the records, and sometimes where the walk ends
  int fillSlack = -100;   // >= -8: a last variable leaves this many bytes before the next GUID slot
};

// GUID number i of a generated store; the first three are kGuids.
EFI_GUID GuidNumber(int i) {
  if (i < 3) return kGuids[i];
  EFI_GUID guid = kGuids[0];
  guid.Data1 = 0x10000000u + static_cast<uint32_t>(i);
  guid.Data4[7] = static_cast<uint8_t>(i * 37);
  return guid;
}

// A random store of about `records` records: names from a small set, so that many repeat, in both
// name forms; each record may be retired, updated, unsigned, authenticated or inline.
std::vector<uint8_t> RandomStore(std::mt19937& random, size_t size, int records, int names,
                                 size_t maxData, const StoreShape& shape = {}) {
  test::StoreImageBuilder builder(size, kBody);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  auto sometimes = [&](int percent) { return !shape.liveOnly && chance(percent); };
  std::vector<size_t> firsts;
  std::set<int> indexed;  // GUID numbers the GuidStore holds
  for (int i = 0; i < records; ++i) {
    // Leave room for the largest record and a new GUID below the GuidStore.
    if (builder.freeOffset() + maxData + 120 > size - 16 * (builder.guidCount() + 2) - 26) break;
    if (shape.damaged && chance(2)) {
      // A record the walk steps over: no signature, a plausible Size.
      std::vector<uint8_t> raw(12 + random() % 20, static_cast<uint8_t>(random()));
      raw[0] = 'X';
      raw[4] = static_cast<uint8_t>(raw.size());
      raw[5] = 0;
      builder.AppendRaw(raw);
      continue;
    }
    if (!firsts.empty() && sometimes(20)) {
      const size_t first = firsts[random() % firsts.size()];
      test::RecordOptions options;
      options.sign = !chance(5);
      const bool authenticated = (builder.RecordAt(first)->Flags & NVAR_AUTHENTICATED) != 0;
      if (authenticated) options.auth = test::AuthExtension{EXT_AUTH_TIME_BASED, random(), {}};
      builder.AppendContinuation(first, std::vector<uint8_t>(1 + random() % maxData, random()),
                                 options, !chance(5));
      continue;
    }
    test::VariableContent variable;
    const int which = shape.liveOnly ? i : static_cast<int>(random() % names);
    switch (random() % 4) {
      case 0:
        variable.name = u"W\u4E2D" + std::u16string(1, u'0' + which % 10);
        if (shape.liveOnly) variable.name += std::u16string(1, u'A' + which / 10 % 26);
        if (shape.liveOnly) variable.name += std::u16string(1, u'A' + which / 260 % 26);
        break;
      default: {
        const std::string text = "V" + std::to_string(which);
        variable.name.assign(text.begin(), text.end());
        break;
      }
    }
    if (sometimes(3)) variable.name = u"";
    const int guid = static_cast<int>(random() % shape.guids);
    variable.guid = GuidNumber(guid);
    variable.data.assign(chance(10) ? 0 : random() % maxData, static_cast<uint8_t>(random()));
    variable.nameForm = sometimes(15) ? test::NameForm::Utf16 : test::NameForm::Auto;
    variable.guidInline = chance(15) || (indexed.count(guid) == 0 && builder.guidCount() >= 256);
    if (!variable.guidInline) indexed.insert(guid);
    variable.options.valid = !sometimes(15);
    variable.options.sign = !sometimes(4);
    if (chance(30)) variable.options.extraFlags |= NVAR_RUNTIME;
    if (chance(8)) {
      variable.options.auth =
          test::AuthExtension{random() % 2 == 0 ? EXT_AUTH_TIME_BASED : EXT_AUTH_COUNT_BASED,
                              random(), std::vector<uint8_t>(32, static_cast<uint8_t>(random()))};
    }
    firsts.push_back(builder.AppendVariable(variable).record);
  }
  if (shape.fillSlack >= -8) {
    // "Fill" (10 + 1 + 5 bytes besides its data) under a GUID the GuidStore already holds.
    const uint8_t guidIndex = builder.AddGuid(GuidNumber(0));
    const size_t used = builder.freeOffset() + 16 + 16 * (builder.guidCount() + 1);
    if (used + shape.fillSlack < size) {
      test::VariableContent fill = test::Variable(
          u"Fill", GuidNumber(0), std::vector<uint8_t>(size - used - shape.fillSlack, 0x46));
      fill.guidIndex = guidIndex;
      builder.AppendVariable(fill);
    }
  }
  if (shape.damaged && chance(50)) {
    // A Size no walk steps over: the records end here, and nothing written later is reached.
    builder.AppendRaw({'N', 'V', 'A', 'R', 3, 0, 0xFF, 0xFF, 0xFF, 0x80, 0});
  }
  return builder.image();
}

// A scratch pool of three slots of slotSize bytes with `held` of them lent out, as other work
// may hold them while a copy runs; taken down again at the end of the scope, which checks that
// the copy gave back every slot it took.
class ScratchWithSlotsHeld {
 public:
  ScratchWithSlotsHeld(size_t slotSize, int held) : memory_(3 * slotSize, 0) {
    SetUpScratchPool(memory_.data(), static_cast<UINT32>(memory_.size()));
    for (int i = 0; i < held; ++i)
      held_.push_back(AcquireScratch(1));
  }
  ~ScratchWithSlotsHeld() {
    for (VOID* slot : held_)
      ReleaseScratch(slot);
    EXPECT_EQ(0, gScratchPool.BusyMask) << "a scratch slot was not released";
    SetUpScratchPool(nullptr, 0);
  }

 private:
  std::vector<uint8_t> memory_;
  std::vector<VOID*> held_;
};

// Where the store's enumeration hint points, from the image start; -1 for none.
int64_t HintOffset(const StoreDescriptor& store) {
  return store.EnumerationHint == nullptr ? -1 : store.EnumerationHint - store.Image;
}

// A store descriptor over image as start-up or a load makes one: refreshed, then scanned.
StoreDescriptor Describe(std::vector<uint8_t>& image, UINT8 flags = STORE_NON_VOLATILE) {
  StoreDescriptor store = {};
  store.Image = image.data();
  store.Size = image.size();
  store.BodyOffset = kBody;
  store.Flags = flags;
  store.Operations = &MemoryStoreOps;
  RefreshStore(&store);
  ScanStore(&store);
  return store;
}

// What a copy leaves: its answer, the destination's bytes and bookkeeping, the source's hint.
struct Outcome {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> destination;
  uint64_t freeOffset = 0;
  uint16_t guidCount = 0;
  uint16_t lastRecordSize = 0;
  int64_t sourceHint = -1;
  bool sourceUnchanged = false;
  bool operator==(const Outcome&) const = default;
};

struct Case {
  const char* what;
  size_t size;
  int records;
  int names;
  size_t maxData;
  bool filled;  // the destination already holds variables
  bool filter;
  bool hook;
  int slotsHeld;  // scratch slots taken before the copy
};

class CopyIdentityTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ResetVarSmmState(); }
  void TearDown() override { ResetVarSmmState(); }

  Outcome Run(bool reference, const std::vector<uint8_t>& sourceImage,
              const std::vector<uint8_t>& destinationImage) {
    const Case& c = GetParam();
    const ScratchWithSlotsHeld scratch(c.size, c.slotsHeld);
    std::vector<uint8_t> sourceBytes = sourceImage;
    std::vector<uint8_t> destinationBytes = destinationImage;
    StoreDescriptor source = Describe(sourceBytes);
    StoreDescriptor destination = Describe(destinationBytes);
    source.EnumerationHint = source.FirstRecord;  // a hint from an earlier enumeration
    Outcome outcome;
    const VARIABLE_FILTER filter = c.filter ? SomeNames : nullptr;
    outcome.status = reference ? ReferenceCopyVariables(&source, &destination, filter, nullptr,
                                                        c.hook ? CarryDirectly : nullptr)
                               : CopyVariables(&source, &destination, filter, nullptr,
                                               c.hook ? CarryThroughCallbacks : nullptr);
    outcome.destination = destinationBytes;
    outcome.freeOffset = destination.FreePointer - destination.Image;
    outcome.guidCount = destination.GuidCount;
    outcome.lastRecordSize = destination.LastRecordSize;
    outcome.sourceHint = HintOffset(source);
    outcome.sourceUnchanged = sourceBytes == sourceImage;
    return outcome;
  }
};

TEST_P(CopyIdentityTest, OnePassCopiesWhatTheVariableByVariableCopyDid) {
  const Case& c = GetParam();
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 random(seed * 7919 + static_cast<uint32_t>(c.size));
    const std::vector<uint8_t> source = RandomStore(random, c.size, c.records, c.names, c.maxData);
    const std::vector<uint8_t> destination =
        c.filled ? RandomStore(random, c.size, c.records / 4, c.names, c.maxData)
                 : std::vector<uint8_t>(c.size, 0xFF);
    const Outcome expected = Run(true, source, destination);
    const Outcome actual = Run(false, source, destination);
    ASSERT_TRUE(actual.sourceUnchanged);
    EXPECT_EQ(expected.status, actual.status) << "seed " << seed;
    EXPECT_EQ(expected.freeOffset, actual.freeOffset) << "seed " << seed;
    EXPECT_EQ(expected.guidCount, actual.guidCount) << "seed " << seed;
    EXPECT_EQ(expected.lastRecordSize, actual.lastRecordSize) << "seed " << seed;
    EXPECT_EQ(expected.sourceHint, actual.sourceHint) << "seed " << seed;
    ASSERT_TRUE(expected.destination == actual.destination) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CopyIdentityTest,
    ::testing::Values(
        Case{"Compaction", 0x8000, 400, 40, 40, false, false, false, 0},
        Case{"LargeStore", 0x20000, 3000, 400, 24, false, false, false, 0},
        Case{"FilteredWithHook", 0x8000, 400, 40, 40, false, true, true, 0},
        Case{"IntoFilledStore", 0x8000, 300, 30, 40, true, false, false, 0},
        Case{"FilteredIntoFilledStore", 0x8000, 300, 30, 40, true, true, true, 0},
        // The destination fills up before the copy ends: the writer's answer is the copy's.
        Case{"DestinationFull", 0x4000, 2000, 600, 8, true, false, false, 0},
        // Records of a few bytes: the index of their names does not fit in a slot.
        Case{"DenseStore", 0x2000, 2000, 1000, 1, false, false, false, 0},
        // One slot taken: the index still has one, the hook's copies need it back.
        Case{"OneSlotHeld", 0x8000, 300, 30, 40, false, true, true, 1},
        // No slot for the index (nor for a value): the copy goes variable by variable and fails
        // where that did.
        Case{"TwoSlotsHeld", 0x8000, 300, 30, 40, false, true, true, 2}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// What a measurement leaves: its answer, the room, the source's hint and bytes.
struct Measured {
  EFI_STATUS status = EFI_SUCCESS;
  UINT64 room = 0;
  int64_t sourceHint = -1;
  bool sourceUnchanged = false;
  bool operator==(const Measured&) const = default;
};

void PrintTo(const Measured& m, std::ostream* out) {
  *out << "status 0x" << std::hex << m.status << std::dec << ", room " << m.room << ", hint "
       << m.sourceHint;
}

struct MeasureCase {
  const char* what;
  size_t size;
  int records;
  int names;
  size_t maxData;
  StoreShape shape;
  int slotsHeld;  // scratch slots taken before the measurement
};

class MeasureIdentityTest : public ::testing::TestWithParam<MeasureCase> {
 protected:
  void SetUp() override { ResetVarSmmState(); }
  void TearDown() override { ResetVarSmmState(); }

  Measured Run(bool reference, const std::vector<uint8_t>& sourceImage, UINT8 flags) {
    const MeasureCase& c = GetParam();
    const ScratchWithSlotsHeld scratch(c.size, c.slotsHeld);
    std::vector<uint8_t> sourceBytes = sourceImage;
    StoreDescriptor source = Describe(sourceBytes, flags);
    source.EnumerationHint = source.FirstRecord;  // a hint from an earlier enumeration
    Measured measured;
    if (reference) {
      StoreDescriptor image = {};
      measured.status = BuildCompactImage(&source, nullptr, nullptr, &image, nullptr);
      if (!EFI_ERROR(measured.status)) measured.room = RoomAfterLastRecord(image);
      ReleaseCompactImage(&image);
    } else {
      measured.status = MeasureCompactImage(&source, &measured.room);
    }
    measured.sourceHint = HintOffset(source);
    measured.sourceUnchanged = sourceBytes == sourceImage;
    return measured;
  }
};

TEST_P(MeasureIdentityTest, MeasuresWhatBuildingTheCompactedImageShows) {
  const MeasureCase& c = GetParam();
  std::set<EFI_STATUS> answers;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    std::mt19937 random(seed * 104729 + static_cast<uint32_t>(c.size));
    StoreShape shape = c.shape;
    if (shape.fillSlack >= -8) shape.fillSlack = -8 + static_cast<int>(random() % 48);
    const std::vector<uint8_t> source =
        RandomStore(random, c.size, c.records, c.names, c.maxData, shape);
    for (const UINT8 flags : {STORE_NON_VOLATILE, UINT8{0}}) {
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << (flags != 0 ? ", non-volatile" : ", volatile")
                   << ", fill slack " << shape.fillSlack);
      const Measured expected = Run(true, source, flags);
      const Measured actual = Run(false, source, flags);
      EXPECT_TRUE(actual.sourceUnchanged);
      EXPECT_EQ(expected, actual);
      answers.insert(expected.status);
    }
  }
  if (c.shape.fillSlack >= -8) {
    // Packed stores both fit and do not fit their compacted image, across the seeds.
    EXPECT_EQ(1u, answers.count(EFI_SUCCESS));
    EXPECT_EQ(1u, answers.count(EFI_OUT_OF_RESOURCES));
  }
}

StoreShape ManyGuids() {
  StoreShape shape;
  shape.guids = 400;
  return shape;
}

StoreShape Damaged() {
  StoreShape shape;
  shape.damaged = true;
  return shape;
}

StoreShape Packed(int guids) {
  StoreShape shape;
  shape.liveOnly = true;
  shape.guids = guids;
  shape.fillSlack = 0;  // each seed picks its own slack
  return shape;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, MeasureIdentityTest,
    ::testing::Values(
        MeasureCase{"Compaction", 0x8000, 400, 40, 40, {}, 0},
        MeasureCase{"LargeStore", 0x20000, 3000, 400, 24, {}, 0},
        // More GUIDs than an index reaches: the image keeps the later ones inline.
        MeasureCase{"ManyGuids", 0x20000, 2500, 1200, 16, ManyGuids(), 0},
        MeasureCase{"DamagedRecords", 0x8000, 400, 40, 40, Damaged(), 0},
        // Packed up to the GuidStore: the compaction fits, or fails in the writer's free space
        // rule.
        MeasureCase{"Packed", 0x4000, 200, 0, 40, Packed(3), 0},
        // Every entry of a full GuidStore in use: the image's GuidStore fills up as well.
        MeasureCase{"PackedManyGuids", 0x10000, 1500, 0, 8, Packed(260), 0},
        // The index of the names does not fit in a slot: the image is built after all.
        MeasureCase{"DenseStore", 0x2000, 2000, 1000, 1, {}, 0},
        // A slot too small for the measured GuidStore: the image is built after all.
        MeasureCase{"SmallStore", 0x1000, 60, 20, 20, {}, 0},
        // One or two slots taken: the build's answers when it runs out of slots.
        MeasureCase{"OneSlotHeld", 0x8000, 300, 30, 40, {}, 1},
        MeasureCase{"TwoSlotsHeld", 0x8000, 300, 30, 40, {}, 2},
        MeasureCase{"AllSlotsHeld", 0x8000, 300, 30, 40, {}, 3}),
    [](const ::testing::TestParamInfo<MeasureCase>& info) { return std::string(info.param.what); });

}  // namespace
