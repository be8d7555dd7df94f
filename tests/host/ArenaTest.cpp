// The arena allocator: alignment, first-fit reuse, coalescing, exact accounting and the frees it
// refuses.
#include "host/Arena.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "host/Poison.h"

namespace {

using host::Arena;

// Sizes in the tests below are page counts against this one: 64 pages fill the arena exactly, 65
// cannot fit, and page 63 is the last.
constexpr size_t ARENA_SIZE = 64 * Arena::PAGE_SIZE;

// An arena over a fresh mapping of ARENA_SIZE bytes.
class ArenaTest : public ::testing::Test {
 protected:
  ArenaTest() {
    memory_ = mmap(nullptr, ARENA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = reinterpret_cast<uintptr_t>(memory_);
    arena_ = std::make_unique<Arena>(base_, ARENA_SIZE);
  }
  ~ArenaTest() override {
    // The arena has to go before its memory does. Left to member destruction it would be destroyed
    // after this body, when the mapping is already gone.
    arena_.reset();
    munmap(memory_, ARENA_SIZE);
  }

  void* memory_;
  uintptr_t base_;
  std::unique_ptr<Arena> arena_;
};

TEST_F(ArenaTest, PoolBlocksAreAlignedDisjointAndCountedExactly) {
  // The sizes sit around the 16-byte rounding step (15, 16, 17) and around a page, with zero as
  // the smallest request.
  const size_t sizes[] = {0, 1, 15, 16, 17, 100, 4096, 5000};
  std::vector<uintptr_t> blocks;
  size_t total = 0;
  for (size_t size : sizes) {
    const uintptr_t block = arena_->AllocatePool(size);
    ASSERT_NE(block, 0u) << size;
    EXPECT_EQ(block % Arena::POOL_ALIGNMENT, 0u) << size;
    EXPECT_TRUE(arena_->Contains(block, size)) << size;
    // The copy spans exactly size bytes, so the zero-size block is checked without reading memory.
    // The fill has to be looked at before the memset below overwrites it.
    for (uint8_t byte : std::vector<uint8_t>(reinterpret_cast<uint8_t*>(block),
                                             reinterpret_cast<uint8_t*>(block) + size)) {
      ASSERT_EQ(byte, Arena::ALLOCATED_FILL);
    }
    std::memset(reinterpret_cast<void*>(block), 0x5A, size);
    blocks.push_back(block);
    total += size;
    // The count follows the requested sizes and leaves out rounding and redzones: after 0, 1 and
    // 15 it is 16, although those three blocks occupy more.
    EXPECT_EQ(arena_->BytesInUse(), total);
  }
  // Each block lies wholly before the next one: no two share a byte.
  for (size_t i = 0; i + 1 < blocks.size(); ++i)
    EXPECT_GE(blocks[i + 1], blocks[i] + sizes[i]);
  // The zero-size request counts as an allocation like the others, so eight sizes give eight.
  EXPECT_EQ(arena_->AllocationCount(Arena::Kind::Pool), std::size(sizes));
  EXPECT_EQ(arena_->AllocationCount(Arena::Kind::Pages), 0u);

  for (uintptr_t block : blocks)
    EXPECT_EQ(arena_->FreePool(block), Arena::FreeResult::Freed);
  EXPECT_EQ(arena_->BytesInUse(), 0u);
  EXPECT_EQ(arena_->AllocationCount(Arena::Kind::Pool), 0u);
  // One free block as large as the arena means that rounding and redzones came back too, and that
  // the pieces were joined.
  EXPECT_EQ(arena_->FreeBlockCount(), 1u);
  EXPECT_EQ(arena_->LargestFreeBlock(), ARENA_SIZE);
}

TEST_F(ArenaTest, PagesAreAlignedEvenAfterAnOddPoolBlock) {
  // 24 bytes leave the free space starting off a page boundary, so the page request has to skip
  // ahead to the next one.
  const uintptr_t pool = arena_->AllocatePool(24);
  const uintptr_t pages = arena_->AllocatePages(3);
  ASSERT_NE(pages, 0u);
  EXPECT_EQ(pages % Arena::PAGE_SIZE, 0u);
  EXPECT_GT(pages, pool);
  EXPECT_EQ(arena_->BytesInUse(), 24 + 3 * Arena::PAGE_SIZE);
  // The gap the page alignment left before the pages still serves pool.
  const uintptr_t second = arena_->AllocatePool(64);
  // First fit takes the lowest hole that is large enough, and the rest of the first page comes
  // before the space behind the pages.
  EXPECT_LT(second, pages);
  EXPECT_EQ(arena_->FreePages(pages, 3), Arena::FreeResult::Freed);
  EXPECT_EQ(arena_->FreePool(pool), Arena::FreeResult::Freed);
  EXPECT_EQ(arena_->FreePool(second), Arena::FreeResult::Freed);
  // The frees ran out of address order, yet the pieces must still end up as one block.
  EXPECT_EQ(arena_->FreeBlockCount(), 1u);
}

TEST_F(ArenaTest, FreedBlockIsReusedFirstFit) {
  const uintptr_t first = arena_->AllocatePool(200);
  const uintptr_t second = arena_->AllocatePool(200);
  ASSERT_EQ(arena_->FreePool(first), Arena::FreeResult::Freed);
  // The hole left by first has exactly the right size and the lowest address, so it is taken
  // before the tail.
  EXPECT_EQ(arena_->AllocatePool(200), first);
  // 200 rounds up to 208, a multiple of 16, and the redzone follows it. The hole at first is taken
  // again by now, so this block can only come after second.
  EXPECT_EQ(arena_->AllocatePool(16), second + 208 + Arena::POOL_REDZONE);
}

TEST_F(ArenaTest, NeighbouringFreeBlocksMerge) {
  // 96 is already a multiple of 16, so only the redzones separate the blocks.
  const size_t size = 96;
  const uintptr_t a = arena_->AllocatePool(size);
  const uintptr_t b = arena_->AllocatePool(size);
  const uintptr_t c = arena_->AllocatePool(size);
  const uintptr_t d = arena_->AllocatePool(size);
  ASSERT_EQ(arena_->FreePool(a), Arena::FreeResult::Freed);
  ASSERT_EQ(arena_->FreePool(c), Arena::FreeResult::Freed);
  EXPECT_EQ(arena_->FreeBlockCount(), 3u);  // a, c, and the tail after d
  // Freeing b joins it with a before and c after: one block that holds three of them.
  ASSERT_EQ(arena_->FreePool(b), Arena::FreeResult::Freed);
  EXPECT_EQ(arena_->FreeBlockCount(), 2u);
  // The joined span holds 3 * 96 bytes and three redzones. The request needs 288 bytes and one
  // redzone, so it fits and starts at a.
  EXPECT_EQ(arena_->AllocatePool(3 * size), a);
  // Freeing the last block merges it with the tail.
  ASSERT_EQ(arena_->FreePool(a), Arena::FreeResult::Freed);
  ASSERT_EQ(arena_->FreePool(d), Arena::FreeResult::Freed);
  EXPECT_EQ(arena_->FreeBlockCount(), 1u);
  // 64 pages are the whole arena. This works only when no fragment is left and page blocks need no
  // redzone.
  EXPECT_EQ(arena_->AllocatePages(64), base_);
}

TEST_F(ArenaTest, RefusedFreesChangeNothing) {
  const uintptr_t pool = arena_->AllocatePool(64);
  const uintptr_t pages = arena_->AllocatePages(2);
  struct Case {
    const char* what;
    // Lambdas without captures convert to this pointer type. Each gets both live addresses and
    // uses the one it needs.
    Arena::FreeResult (*free)(Arena&, uintptr_t pool, uintptr_t pages);
    Arena::FreeResult expected;
  };
  const Case cases[] = {
      {"pool interior", [](Arena& a, uintptr_t p, uintptr_t) { return a.FreePool(p + 16); },
       Arena::FreeResult::NotAllocated},
      {"outside the arena", [](Arena& a, uintptr_t, uintptr_t) { return a.FreePool(16); },
       Arena::FreeResult::NotAllocated},
      {"pages as pool", [](Arena& a, uintptr_t, uintptr_t g) { return a.FreePool(g); },
       Arena::FreeResult::WrongKind},
      {"pool as pages", [](Arena& a, uintptr_t p, uintptr_t) { return a.FreePages(p, 1); },
       Arena::FreeResult::WrongKind},
      {"too few pages", [](Arena& a, uintptr_t, uintptr_t g) { return a.FreePages(g, 1); },
       Arena::FreeResult::WrongPageCount},
      {"too many pages", [](Arena& a, uintptr_t, uintptr_t g) { return a.FreePages(g, 3); },
       Arena::FreeResult::WrongPageCount},
      {"page count overflowing",
       [](Arena& a, uintptr_t, uintptr_t g) { return a.FreePages(g, SIZE_MAX / 2); },
       Arena::FreeResult::WrongPageCount},
      {"second page",
       [](Arena& a, uintptr_t, uintptr_t g) { return a.FreePages(g + Arena::PAGE_SIZE, 1); },
       Arena::FreeResult::NotAllocated},
  };
  // The cases share one arena, so a free that went through by mistake would upset the counts for
  // its own case and the later ones.
  for (const Case& c : cases) {
    EXPECT_EQ(c.free(*arena_, pool, pages), c.expected) << c.what;
    EXPECT_EQ(arena_->BytesInUse(), 64 + 2 * Arena::PAGE_SIZE) << c.what;
    EXPECT_EQ(arena_->AllocationCount(Arena::Kind::Pool), 1u) << c.what;
    EXPECT_EQ(arena_->AllocationCount(Arena::Kind::Pages), 1u) << c.what;
  }
  ASSERT_EQ(arena_->FreePool(pool), Arena::FreeResult::Freed);
  EXPECT_EQ(arena_->FreePool(pool), Arena::FreeResult::NotAllocated);  // a second free
}

TEST_F(ArenaTest, PagePlacementAtAndBelowAnAddress) {
  const uintptr_t wanted = base_ + 10 * Arena::PAGE_SIZE;
  EXPECT_EQ(arena_->AllocatePages(2, Arena::Placement::AtAddress, wanted), wanted);
  // Taken, unaligned, or running off the arena's end: refused.
  EXPECT_EQ(arena_->AllocatePages(1, Arena::Placement::AtAddress, wanted), 0u);
  // This address lies in free space and is off by a single byte, so only the alignment can cause
  // the refusal.
  EXPECT_EQ(
      arena_->AllocatePages(1, Arena::Placement::AtAddress, wanted + 8 * Arena::PAGE_SIZE + 1), 0u);
  EXPECT_EQ(arena_->AllocatePages(2, Arena::Placement::AtAddress, base_ + 63 * Arena::PAGE_SIZE),
            0u);
  // The block must end at or below the limit: 10 pages fit below wanted, 11 do not.
  EXPECT_EQ(arena_->AllocatePages(11, Arena::Placement::AtOrBelow, wanted - 1), 0u);
  // The limit is the last byte the block may use. Ten pages from base_ end exactly at wanted - 1,
  // so they take all the space below.
  EXPECT_EQ(arena_->AllocatePages(10, Arena::Placement::AtOrBelow, wanted - 1), base_);
  EXPECT_EQ(arena_->AllocatePages(1, Arena::Placement::AtOrBelow, 0), 0u);
}

TEST_F(ArenaTest, ExhaustionAndHugeRequestsFailCleanly) {
  EXPECT_EQ(arena_->AllocatePages(65), 0u);
  EXPECT_EQ(arena_->AllocatePages(0), 0u);
  // With a power-of-two page size this count times PAGE_SIZE wraps to 0, so a plain multiplication
  // would mistake it for an empty request.
  EXPECT_EQ(arena_->AllocatePages(SIZE_MAX / Arena::PAGE_SIZE + 1), 0u);
  // Rounding SIZE_MAX up or adding a redzone to it would wrap to a small number that seems to fit.
  EXPECT_EQ(arena_->AllocatePool(SIZE_MAX), 0u);
  EXPECT_EQ(arena_->AllocatePool(ARENA_SIZE), 0u);  // the redzone does not fit
  EXPECT_NE(arena_->AllocatePool(ARENA_SIZE - Arena::POOL_REDZONE), 0u);
  // Even zero bytes need a redzone, and the block before has used the last of the arena.
  EXPECT_EQ(arena_->AllocatePool(0), 0u);
  EXPECT_EQ(arena_->BytesInUse(), ARENA_SIZE - Arena::POOL_REDZONE);
}

#if defined(VARSMM_HOST_ASAN)
TEST_F(ArenaTest, BytesOutsideLiveBlocksAreUnaddressable) {
  // The boundary follows the 20 bytes asked for, not the 32 they round up to, so byte 19 is
  // addressable and byte 20 is not.
  const auto* block = reinterpret_cast<const uint8_t*>(arena_->AllocatePool(20));
  EXPECT_FALSE(__asan_address_is_poisoned(block + 19));
  EXPECT_TRUE(__asan_address_is_poisoned(block + 20));  // the rounding and the redzone
  EXPECT_TRUE(__asan_address_is_poisoned(block + 20 + Arena::POOL_REDZONE));  // free space
  ASSERT_EQ(arena_->FreePool(reinterpret_cast<uintptr_t>(block)), Arena::FreeResult::Freed);
  EXPECT_TRUE(__asan_address_is_poisoned(block));  // a use after free
}
#endif

}  // namespace
