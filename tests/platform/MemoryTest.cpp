// The memory primitives: overlap-safe copy in both directions, fills, compare.
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "common/Memory.h"

namespace {

// Checks the copy, fill and compare primitives on small arrays. Whole arrays are compared, so a
// write outside the requested range shows as well. Counting sets each byte to its own index, which
// makes a misplaced byte easy to spot.
std::array<UINT8, 16> Counting() {
  std::array<UINT8, 16> bytes{};
  std::iota(bytes.begin(), bytes.end(), UINT8{0});
  return bytes;
}

TEST(MemoryTest, CopyHandlesOverlapInBothDirections) {
  auto forward = Counting();
  // A plain ascending copy would overwrite bytes 4 to 7 before reading them and produce 0 1 2 3
  // twice.
  CopyMem(forward.data() + 4, forward.data(), 8);  // destination inside the source
  EXPECT_EQ((std::array<UINT8, 16>{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15}), forward);

  auto backward = Counting();
  CopyMem(backward.data(), backward.data() + 4, 8);  // source inside the destination
  EXPECT_EQ((std::array<UINT8, 16>{4, 5, 6, 7, 8, 9, 10, 11, 8, 9, 10, 11, 12, 13, 14, 15}),
            backward);
}

TEST(MemoryTest, FillAndCompare) {
  std::array<UINT8, 8> a{};
  // The first and last bytes are left out to catch a fill that runs over.
  SetMem(a.data() + 1, 6, 0xA5);
  EXPECT_EQ((std::array<UINT8, 8>{0, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0}), a);
  ZeroMem(a.data(), a.size());
  EXPECT_EQ((std::array<UINT8, 8>{}), a);

  const UINT8 x[] = {1, 2, 3};
  const UINT8 y[] = {1, 2, 4};
  EXPECT_EQ(0, CompareMem(x, y, 2));
  // Only the sign is checked, not the size of the difference.
  EXPECT_LT(CompareMem(x, y, 3), 0);
  EXPECT_GT(CompareMem(y, x, 3), 0);
  EXPECT_EQ(0, CompareMem(x, y, 0));
}

}  // namespace

TEST(MemoryTest, SameStringComparesUnitsUpToTheTerminator) {
  EXPECT_TRUE(SameString(u"", u""));
  EXPECT_TRUE(SameString(u"Boot0001", u"Boot0001"));
  EXPECT_FALSE(SameString(u"Boot0001", u"boot0001"));  // case matters
  EXPECT_FALSE(SameString(u"Boot", u"Boot0001"));      // a prefix is not equal
  EXPECT_FALSE(SameString(u"Boot0001", u"Boot"));
  const CHAR16 wide[] = {u'A', 0x2603, 0};
  EXPECT_FALSE(SameString(wide, u"A\u2602"));
}
