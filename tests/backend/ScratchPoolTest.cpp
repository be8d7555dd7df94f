// The scratch pool: three equal slots lent lowest first, refused when too small or all busy, and
// freed only by their own start address.
#include <gtest/gtest.h>

#include <vector>

#include "varsmm/backend/ScratchPool.h"

namespace {

// Lends and returns slots of one global pool, gScratchPool, and checks the addresses handed out
// and the bits of BusyMask. A test first gives the pool a buffer through SetUpScratchPool; until
// then requests get null. The pool is global and keeps the buffer's address, so it is reset before
// and after each test, while buffer_ still exists.
class ScratchPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetScratchPool(); }
  void TearDown() override { ResetScratchPool(); }
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(3000);
};

TEST_F(ScratchPoolTest, NotSetUpLendsNothing) {
  EXPECT_EQ(AcquireScratch(1), nullptr);
  ReleaseScratch(buffer_.data());  // ignored
  SetUpScratchPool(nullptr, 3000);
  EXPECT_EQ(AcquireScratch(1), nullptr);
  // 2 / 3 is 0, and a pool with empty slots refuses even a request for 0 bytes.
  SetUpScratchPool(buffer_.data(), 2);  // slots of 0 bytes
  EXPECT_EQ(AcquireScratch(0), nullptr);
}

TEST_F(ScratchPoolTest, LendsThreeSlotsLowestFirst) {
  SetUpScratchPool(buffer_.data(), 3000);
  uint8_t* base = buffer_.data();
  EXPECT_EQ(AcquireScratch(1000), base);
  EXPECT_EQ(AcquireScratch(1), base + 1000);
  // A request for 0 bytes still takes up a whole slot.
  EXPECT_EQ(AcquireScratch(0), base + 2000);
  EXPECT_EQ(AcquireScratch(1), nullptr);
  EXPECT_EQ(gScratchPool.BusyMask, 0x7);

  ReleaseScratch(base + 1000);
  EXPECT_EQ(AcquireScratch(10), base + 1000);
  ReleaseScratch(base + 2000);
  // Slot 2 was freed before slot 0, yet slot 0 is lent next: position decides, not the order of
  // release. Slots 0 and 1 are then busy, which gives mask 0x3.
  ReleaseScratch(base);
  EXPECT_EQ(AcquireScratch(10), base);
  EXPECT_EQ(gScratchPool.BusyMask, 0x3);
}

TEST_F(ScratchPoolTest, RefusesMoreThanOneSlot) {
  SetUpScratchPool(buffer_.data(), 3002);  // slots of 1000 bytes (integer division)
  EXPECT_EQ(gScratchPool.SlotSize, 1000u);
  EXPECT_EQ(AcquireScratch(1001), nullptr);
  // A refused request must not leave a slot marked busy.
  EXPECT_EQ(gScratchPool.BusyMask, 0);
  EXPECT_NE(AcquireScratch(1000), nullptr);
}

TEST_F(ScratchPoolTest, IgnoresPointersThatAreNoSlotStart) {
  SetUpScratchPool(buffer_.data(), 3000);
  uint8_t* base = buffer_.data();
  // With the three slots busy, a release wrongly accepted below would clear a bit of the mask.
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(AcquireScratch(1), nullptr);
  uint8_t outside = 0;
  // Two addresses inside slot 0, the end of the buffer (where a fourth slot would start), an
  // unrelated variable and null.
  for (void* pointer : {static_cast<void*>(base + 1), static_cast<void*>(base + 999),
                        static_cast<void*>(base + 3000), static_cast<void*>(&outside),
                        static_cast<void*>(nullptr)}) {
    ReleaseScratch(pointer);
  }
  EXPECT_EQ(gScratchPool.BusyMask, 0x7);
}

TEST_F(ScratchPoolTest, SettingUpAgainFreesEverySlot) {
  SetUpScratchPool(buffer_.data(), 3000);
  ASSERT_NE(AcquireScratch(1), nullptr);
  std::vector<uint8_t> larger(6000);
  SetUpScratchPool(larger.data(), 6000);
  // The slot still on loan from the old buffer no longer counts, and 6000 / 3 = 2000 bytes fit
  // exactly.
  EXPECT_EQ(AcquireScratch(2000), larger.data());
}

}  // namespace
