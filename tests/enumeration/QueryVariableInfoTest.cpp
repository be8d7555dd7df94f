// QueryVariableInfo over booted stores: the attribute masks it refuses, the store each mask
// reports on, free space measured as a reclaim would leave it, the largest variable a store can
// still take, and the scratch slots it borrows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/enumeration/StoreBoot.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr size_t kArea = 0x20000;
constexpr UINT64 kUntouched = 0xDEADBEEFull;
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct Figures {
  UINT64 maximumStorage = kUntouched;
  UINT64 remaining = kUntouched;
  UINT64 maximumVariable = kUntouched;
};

EFI_STATUS Query(UINT32 attributes, Figures* figures) {
  return QueryVariableInfo(attributes, &figures->maximumStorage, &figures->remaining,
                           &figures->maximumVariable);
}

void ExpectUntouched(const Figures& figures) {
  EXPECT_EQ(kUntouched, figures.maximumStorage);
  EXPECT_EQ(kUntouched, figures.remaining);
  EXPECT_EQ(kUntouched, figures.maximumVariable);
}

// The room between the records and the next free GUID slot of an image laid down by the builder.
UINT64 RoomOf(const test::StoreImageBuilder& builder) {
  return builder.image().size() - builder.freeOffset() - 16u * (builder.guidCount() + 1u);
}

// Two live variables, Small and Big, as a reclaim leaves them: one record each, one GUID.
test::StoreImageBuilder CompactArea() {
  test::StoreImageBuilder area = test::AreaBuilder(kArea);
  area.AppendVariable(test::Variable(u"Small", kVendor, std::vector<uint8_t>(10, 0x11)));
  area.AppendVariable(test::Variable(u"Big", kVendor, std::vector<uint8_t>(3000, 0x22)));
  return area;
}

class QueryVariableInfoTest : public test::StoreBootTest {};

TEST_F(QueryVariableInfoTest, RefusesAttributeMasksWithoutAnAccessRuleAndMissingOutputs) {
  ASSERT_EQ(EFI_SUCCESS, Boot(CompactArea().image()));
  Figures nv, volatileFigures;
  ASSERT_EQ(EFI_SUCCESS, Query(NV_BS, &nv));
  ASSERT_EQ(EFI_SUCCESS, Query(EFI_VARIABLE_BOOTSERVICE_ACCESS, &volatileFigures));

  struct Case {
    UINT32 attributes;
    bool accepted;
    bool nonVolatile;
  };
  const Case cases[] = {
      {0x00, false, false}, {0x01, false, false},  {0x04, false, false},       {0x05, false, false},
      {0x80, false, false}, {0x103, false, false}, {0x80000003, false, false}, {0x02, true, false},
      {0x03, true, true},   {0x07, true, true},    {0x47, true, true},         {0x06, true, false},
      {0x33, true, true},   {0x0F, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << c.attributes);
    Figures figures;
    if (!c.accepted) {
      EXPECT_EQ(EFI_INVALID_PARAMETER, Query(c.attributes, &figures));
      ExpectUntouched(figures);
      continue;
    }
    // The other bits do not change the answer.
    ASSERT_EQ(EFI_SUCCESS, Query(c.attributes, &figures));
    const Figures& expected = c.nonVolatile ? nv : volatileFigures;
    EXPECT_EQ(expected.maximumStorage, figures.maximumStorage);
    EXPECT_EQ(expected.remaining, figures.remaining);
    EXPECT_EQ(expected.maximumVariable, figures.maximumVariable);
  }

  UINT64 a = 0, b = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QueryVariableInfo(NV_BS, nullptr, &a, &b));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QueryVariableInfo(NV_BS, &a, nullptr, &b));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QueryVariableInfo(NV_BS, &a, &b, nullptr));
}

TEST_F(QueryVariableInfoTest, ReportsOnTheNvStoreOrTheVolatileStore) {
  const test::StoreImageBuilder area = CompactArea();
  ASSERT_EQ(EFI_SUCCESS, Boot(area.image()));

  Figures nv;
  ASSERT_EQ(EFI_SUCCESS, Query(0x3, &nv));
  EXPECT_EQ(kArea, nv.maximumStorage);  // the whole area, headers included
  EXPECT_EQ(RoomOf(area), nv.remaining);
  EXPECT_EQ(0xFFFFu - 26u, nv.maximumVariable);

  // The volatile store is empty: all of it but its body offset and one GUID slot is free.
  Figures volatileFigures;
  ASSERT_EQ(EFI_SUCCESS, Query(0x6, &volatileFigures));
  const StoreDescriptor* store = gStoreList.VolatileStore;
  ASSERT_NE(nullptr, store);
  EXPECT_EQ(VOLATILE_STORE_SIZE, volatileFigures.maximumStorage);
  EXPECT_EQ(VOLATILE_STORE_SIZE - store->BodyOffset - 16u, volatileFigures.remaining);
  EXPECT_EQ(volatileFigures.remaining - 26u, volatileFigures.maximumVariable);
}

TEST_F(QueryVariableInfoTest, OldVersionsAndDeletedVariablesCountAsFreeSpace) {
  // Small updated 40 times and a deleted variable: the same live content as CompactArea().
  test::StoreImageBuilder area = test::AreaBuilder(kArea);
  const size_t small =
      area.AppendVariable(test::Variable(u"Small", kVendor, std::vector<uint8_t>(10, 0))).record;
  for (int i = 1; i < 40; ++i)
    area.AppendContinuation(small, std::vector<uint8_t>(10, static_cast<uint8_t>(i)));
  area.AppendContinuation(small, std::vector<uint8_t>(10, 0x11));
  test::VariableContent gone = test::Variable(u"Gone", kVendor, std::vector<uint8_t>(2000, 0));
  gone.options.valid = false;
  area.AppendVariable(gone);
  area.AppendVariable(test::Variable(u"Big", kVendor, std::vector<uint8_t>(3000, 0x22)));
  ASSERT_EQ(EFI_SUCCESS, Boot(area.image()));

  const UINT64 compacted = RoomOf(CompactArea());
  ASSERT_GT(compacted, RoomOf(area) + 2000u);
  Figures before;
  ASSERT_EQ(EFI_SUCCESS, Query(NV_BS, &before));
  EXPECT_EQ(compacted, before.remaining);

  // Updates of the same size add records but no live data: the figures stay.
  EFI_GUID guid = kVendor;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> data(10, static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(EFI_SUCCESS, SetVariableEntry(const_cast<CHAR16*>(u"Small"), &guid, NV_BS,
                                            data.size(), data.data()));
  }
  Figures updated;
  ASSERT_EQ(EFI_SUCCESS, Query(NV_BS, &updated));
  EXPECT_EQ(before.remaining, updated.remaining);
  EXPECT_EQ(before.maximumVariable, updated.maximumVariable);

  // After a reclaim the store's own free space is exactly what was reported.
  StoreDescriptor* nv = gStoreList.NvStore;
  StoreDescriptor image = {};
  ASSERT_EQ(EFI_SUCCESS, BuildCompactImage(nv, nullptr, nullptr, &image, nullptr));
  const EFI_STATUS committed = CommitImage(nv, &image);
  ReleaseCompactImage(&image);
  ASSERT_FALSE(EFI_ERROR(committed));
  Figures reclaimed;
  ASSERT_EQ(EFI_SUCCESS, Query(NV_BS, &reclaimed));
  EXPECT_EQ(before.remaining, reclaimed.remaining);
  const UINT64 storeRoom =
      static_cast<UINT64>(nv->Image + nv->Size - nv->FreePointer) - 16u * (nv->GuidCount + 1u);
  EXPECT_EQ(reclaimed.remaining, storeRoom);
}

// A store whose one variable leaves exactly Slack bytes before the next GUID slot (negative: the
// record reaches into that slot). The writers keep 10 bytes free above the records, so a store
// packed tighter than that (by another writer) cannot be compacted, and cannot be measured.
struct SlackCase {
  long slack;
  EFI_STATUS status;
};
void PrintTo(const SlackCase& c, std::ostream* out) {
  *out << "slack " << c.slack;
}

class LargestVariableTest : public test::StoreBootTest,
                            public testing::WithParamInterface<SlackCase> {};

TEST_P(LargestVariableTest, IsTheRoomLessARecordHeaderAndAGuidCappedByTheSizeField) {
  const long slack = GetParam().slack;
  const size_t areaSize = slack < 0x8000 ? 0x4000 : 0x20000;
  // "Big" costs a header (10), a GUID index (1) and its 8-bit name (4) besides its data.
  const long recordSize = static_cast<long>(areaSize - test::kAreaBody - 2 * 16) - slack;
  test::StoreImageBuilder area = test::AreaBuilder(areaSize);
  const test::RecordOffsets big = area.AppendVariable(test::Variable(
      u"Big", kVendor, std::vector<uint8_t>(static_cast<size_t>(recordSize - 15), 0x5A)));
  ASSERT_EQ(static_cast<size_t>(recordSize), big.size);
  ASSERT_EQ(EFI_SUCCESS, Boot(area.image()));

  Figures figures;
  ASSERT_EQ(GetParam().status, Query(NV_BS, &figures));
  if (GetParam().status != EFI_SUCCESS) {
    ExpectUntouched(figures);
    EXPECT_EQ(0u, gScratchPool.BusyMask);
    return;
  }
  const UINT64 remaining = static_cast<UINT64>(slack);
  EXPECT_EQ(remaining, figures.remaining);
  const UINT64 capped = remaining < 0xFFFF ? remaining : 0xFFFF;
  EXPECT_EQ(capped > 26 ? capped - 26 : 0, figures.maximumVariable);
  EXPECT_EQ(areaSize, figures.maximumStorage);
}

INSTANTIATE_TEST_SUITE_P(
    Slack, LargestVariableTest,
    testing::Values(SlackCase{-8, EFI_OUT_OF_RESOURCES}, SlackCase{0, EFI_OUT_OF_RESOURCES},
                    SlackCase{9, EFI_OUT_OF_RESOURCES}, SlackCase{10, EFI_SUCCESS},
                    SlackCase{20, EFI_SUCCESS}, SlackCase{26, EFI_SUCCESS},
                    SlackCase{27, EFI_SUCCESS}, SlackCase{0xFFFF, EFI_SUCCESS},
                    SlackCase{0x10000, EFI_SUCCESS}, SlackCase{0x12345, EFI_SUCCESS}));

TEST_F(QueryVariableInfoTest, EveryScratchSlotItTakesIsGivenBack) {
  ASSERT_EQ(EFI_SUCCESS, Boot(CompactArea().image()));
  Figures figures;
  ASSERT_EQ(EFI_SUCCESS, Query(NV_BS, &figures));
  EXPECT_EQ(0u, gScratchPool.BusyMask);

  // With fewer slots free the measurement may fail, but it must not keep any.
  std::vector<VOID*> taken;
  for (UINT32 busy = 1; busy <= SCRATCH_SLOT_COUNT; ++busy) {
    SCOPED_TRACE(testing::Message() << busy << " slots busy");
    taken.push_back(AcquireScratch(gScratchPool.SlotSize));
    ASSERT_NE(nullptr, taken.back());
    const UINT8 mask = gScratchPool.BusyMask;
    Figures partial;
    const EFI_STATUS status = Query(NV_BS, &partial);
    EXPECT_EQ(mask, gScratchPool.BusyMask);
    if (EFI_ERROR(status)) {
      EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
      ExpectUntouched(partial);
    } else {
      EXPECT_EQ(figures.remaining, partial.remaining);
    }
    if (busy == SCRATCH_SLOT_COUNT) {
      EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
    }
  }
  for (VOID* slot : taken)
    ReleaseScratch(slot);
}

TEST_F(QueryVariableInfoTest, BeforeStartUpThereIsNoStoreToMeasure) {
  ResetVarSmmState();
  Figures figures;
  EXPECT_EQ(EFI_UNSUPPORTED, Query(NV_BS, &figures));
  EXPECT_EQ(EFI_UNSUPPORTED, Query(EFI_VARIABLE_BOOTSERVICE_ACCESS, &figures));
  ExpectUntouched(figures);
}

}  // namespace
