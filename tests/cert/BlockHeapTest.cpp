// The work heap's block allocator: run sizes, first fit with whole-run reuse, the full heap, the
// 255-block limit, zeroing on free and reset, and the high-water mark.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/TestWorkHeap.h"
#include "varsmm/cert/BlockHeap.h"

namespace {

class BlockHeapTest : public ::testing::Test {
 protected:
  BlockDescriptor& Slot(unsigned n) const {
    return *reinterpret_cast<BlockDescriptor*>(heap_.Header().DescriptorTop - 16 * n);
  }
  BlockDescriptor& Lowest() const {
    return *reinterpret_cast<BlockDescriptor*>(heap_.Header().LowestDescriptor);
  }
  static bool AllZero(const void* p, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < size; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  }
  TestWorkHeap heap_;
};

TEST_F(BlockHeapTest, RoundsSizesUpToWholeBlocks) {
  struct Case {
    size_t Size;
    unsigned Blocks;  // 0: refused
  };
  const Case cases[] = {{1, 1},       {128, 1},   {129, 2}, {200, 2},
                        {32640, 255}, {32641, 0}, {0, 0},   {SIZE_MAX, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    BlockReset();
    void* p = BlockAlloc(c.Size);
    if (c.Blocks == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_TRUE(heap_.IsEmpty());
      continue;
    }
    ASSERT_EQ(p, heap_.AreaStart());
    EXPECT_EQ(Lowest().Count, c.Blocks);
    EXPECT_EQ(Lowest().InUse, 1);
    EXPECT_EQ(heap_.Header().HighWaterMark,
              reinterpret_cast<uint64_t>(heap_.AreaStart()) + 128ull * c.Blocks);
  }
}

TEST_F(BlockHeapTest, FirstUseClearsTheHeapAndRunsGrowUpDescriptorsDown) {
  ASSERT_EQ(heap_.Header().LowestDescriptor, 0u);
  auto* a = static_cast<uint8_t*>(BlockAlloc(100));
  ASSERT_EQ(a, heap_.AreaStart());
  EXPECT_TRUE(AllZero(a, 128));
  // The reset's descriptor is taken by the first run; later runs get the slots below it.
  EXPECT_EQ(heap_.Header().LowestDescriptor, heap_.Header().DescriptorTop);
  auto* b = static_cast<uint8_t*>(BlockAlloc(300));
  auto* c = static_cast<uint8_t*>(BlockAlloc(1));
  EXPECT_EQ(b, a + 128);
  EXPECT_EQ(c, b + 3 * 128);
  EXPECT_TRUE(AllZero(b, 3 * 128));
  EXPECT_EQ(heap_.Header().LowestDescriptor, heap_.Header().DescriptorTop - 32);
  EXPECT_EQ(Slot(1).Address, reinterpret_cast<uint64_t>(b));
  EXPECT_EQ(Slot(1).Count, 3);
  EXPECT_EQ(Slot(2).Address, reinterpret_cast<uint64_t>(c));
  EXPECT_EQ(heap_.Header().HighWaterMark, reinterpret_cast<uint64_t>(c) + 128);
}

TEST_F(BlockHeapTest, FreedRunIsZeroedAndReusedWhole) {
  void* a = BlockAlloc(128);
  auto* b = static_cast<uint8_t*>(BlockAlloc(3 * 128));
  void* c = BlockAlloc(128);
  std::memset(b, 0x5A, 3 * 128);
  BlockFree(b);
  EXPECT_EQ(Slot(1).InUse, 0);
  EXPECT_EQ(Slot(1).Count, 3);
  EXPECT_TRUE(AllZero(b, 3 * 128));
  // 200 bytes need two blocks; the three-block run is handed out whole, not split.
  EXPECT_EQ(BlockAlloc(200), b);
  EXPECT_EQ(Slot(1).InUse, 1);
  EXPECT_EQ(Slot(1).Count, 3);
  // A run too small for the request is passed over and a new one carved.
  BlockFree(a);
  auto* d = static_cast<uint8_t*>(BlockAlloc(129));
  EXPECT_EQ(d, static_cast<uint8_t*>(c) + 128);
  EXPECT_EQ(BlockAlloc(1), a);
}

TEST_F(BlockHeapTest, FirstFitStartsAtTheNewestRun) {
  void* older = BlockAlloc(4 * 128);
  void* keep = BlockAlloc(1);
  void* newer = BlockAlloc(4 * 128);
  BlockFree(older);
  BlockFree(newer);
  EXPECT_EQ(BlockAlloc(1), newer);
  EXPECT_EQ(BlockAlloc(1), older);
  EXPECT_NE(keep, nullptr);
}

TEST_F(BlockHeapTest, FreeOfAnythingButARunInUseChangesNothing) {
  auto* a = static_cast<uint8_t*>(BlockAlloc(256));
  std::memset(a, 0x11, 256);
  BlockFree(a);
  std::memset(a, 0x22, 256);  // a freed run written anyway: a second free must not zero it
  const std::vector<uint8_t> before(heap_.Pool(), heap_.End());
  uint8_t outside = 0;
  for (void* p : {static_cast<void*>(a), static_cast<void*>(a + 128), static_cast<void*>(nullptr),
                  static_cast<void*>(&outside), static_cast<void*>(heap_.End())}) {
    BlockFree(p);
    EXPECT_EQ(std::vector<uint8_t>(heap_.Pool(), heap_.End()), before);
  }
}

TEST_F(BlockHeapTest, FullHeapRefusesAndFreedBlocksServeAgain) {
  // Each further block costs 128 bytes and a 16-byte descriptor; the first reuses the reset's.
  const size_t fit = (heap_.Header().UsableLength) / (128 + 16);
  std::vector<void*> runs;
  for (void* p = BlockAlloc(1); p != nullptr; p = BlockAlloc(1))
    runs.push_back(p);
  EXPECT_EQ(runs.size(), fit);
  const uint64_t end = reinterpret_cast<uint64_t>(heap_.End());
  EXPECT_LE(heap_.Header().HighWaterMark, end);
  // Runs never reach into the descriptors.
  EXPECT_LE(reinterpret_cast<uint64_t>(runs.back()) + 128, heap_.Header().LowestDescriptor);
  EXPECT_EQ(BlockAlloc(1), nullptr);
  BlockFree(runs[10]);
  EXPECT_EQ(BlockAlloc(129), nullptr);
  EXPECT_EQ(BlockAlloc(1), runs[10]);
}

TEST_F(BlockHeapTest, HighWaterMarkFollowsAFailedRunButStaysInTheHeap) {
  ASSERT_NE(BlockAlloc(32640), nullptr);
  ASSERT_NE(BlockAlloc(32640), nullptr);
  const uint64_t afterTwo = heap_.Header().HighWaterMark;
  EXPECT_EQ(afterTwo, reinterpret_cast<uint64_t>(heap_.AreaStart()) + 2 * 32640);
  EXPECT_EQ(BlockAlloc(32640), nullptr);
  EXPECT_EQ(heap_.Header().HighWaterMark, reinterpret_cast<uint64_t>(heap_.End()));
  // The failed run left no descriptor.
  EXPECT_EQ(heap_.Header().LowestDescriptor, heap_.Header().DescriptorTop - 16);
}

TEST_F(BlockHeapTest, ResetEmptiesTheHeap) {
  for (int i = 0; i < 20; ++i)
    std::memset(BlockAlloc(1000), 0x77, 1000);
  BlockFree(BlockAlloc(1));
  BlockReset();
  EXPECT_TRUE(heap_.IsEmpty());
  EXPECT_EQ(Slot(0).Count, 0);
  EXPECT_EQ(Slot(0).InUse, 0);
  EXPECT_EQ(BlockAlloc(1), heap_.AreaStart());
}

TEST(BlockHeapWithoutHeapTest, EveryCallIsHarmless) {
  ASSERT_EQ(gFrame.WorkHeap, nullptr);
  EXPECT_EQ(BlockAlloc(1), nullptr);
  uint8_t byte = 1;
  BlockFree(&byte);
  BlockReset();
  EXPECT_EQ(byte, 1);
}

}  // namespace
