// HeaderSize, BodyOffset and AreaState over the volume header fields, and PreferMain over the
// area states.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/FlashArea.h"
#include "varsmm/backend/AreaHeader.h"

namespace {

constexpr size_t kAreaSize = 0x1000;

// memcpy is used because the offset need not be aligned: the ExtOffset71 case puts a 32-bit size
// at 71 + 16 = 87.
void Put16(std::vector<uint8_t>& area, size_t offset, uint16_t value) {
  std::memcpy(area.data() + offset, &value, sizeof(value));
}
void Put32(std::vector<uint8_t>& area, size_t offset, uint32_t value) {
  std::memcpy(area.data() + offset, &value, sizeof(value));
}

// headerSize is the expected answer, and 0 stands for a header that HeaderSize refuses.
struct HeaderCase {
  const char* name;
  uint32_t signature;
  uint16_t headerLength;
  uint16_t extOffset;
  uint32_t extSize;  // written at extOffset + 16 when extOffset is not 0
  uint32_t headerSize;
};

class HeaderSizeTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderSizeTest, FollowsTheVolumeHeaderFields) {
  const HeaderCase& c = GetParam();
  std::vector<uint8_t> area = host::BuildFlashArea({.areaSize = kAreaSize});
  Put32(area, AREA_SIGNATURE_OFFSET, c.signature);
  Put16(area, AREA_HEADER_LENGTH_OFFSET, c.headerLength);
  Put16(area, AREA_EXT_HEADER_OFFSET_OFFSET, c.extOffset);
  // With extOffset 0 this write would land at offset 16 of the volume header itself, so it is
  // skipped.
  if (c.extOffset != 0) Put32(area, c.extOffset + AREA_EXT_HEADER_SIZE_FIELD, c.extSize);
  // A State byte in use where the file header would lie.
  if (c.headerSize != 0) area[c.headerSize + AREA_STATE_FIELD] = AREA_STORED_IN_USE;

  EXPECT_EQ(HeaderSize(area.data()), c.headerSize);
  // The body starts after a 24-byte file header, so the plain case gives 72 + 24 = 96; a refused
  // header gives 0.
  EXPECT_EQ(BodyOffset(area.data(), kAreaSize), c.headerSize == 0 ? 0 : c.headerSize + 24);
  EXPECT_EQ(AreaState(area.data(), kAreaSize),
            c.headerSize == 0 ? AREA_STATE_INVALID : AREA_STATE_IN_USE);
}

constexpr uint32_t FVH = 0x4856465F;
// The accepted size is the end of the extension header rounded up to a multiple of 8: 72 + 20 = 92
// becomes 96, 72 + 24 = 96 stays, and 212 + 160 = 372 becomes 376. The refused rows sit one step
// outside the accepted offsets 72 to 212 and sizes 20 to 160.
INSTANTIATE_TEST_SUITE_P(Fields, HeaderSizeTest,
                         ::testing::Values(HeaderCase{"Plain", FVH, 72, 0, 0, 72},
                                           HeaderCase{"WrongSignature", 0x4856465E, 72, 0, 0, 0},
                                           HeaderCase{"HeaderLength71", FVH, 71, 0, 0, 0},
                                           HeaderCase{"HeaderLength80", FVH, 80, 0, 0, 0},
                                           HeaderCase{"ExtAt72Size20RoundsUp", FVH, 72, 72, 20, 96},
                                           HeaderCase{"ExtAt72Size24IsMultiple", FVH, 72, 72, 24,
                                                      96},
                                           HeaderCase{"ExtAt100Size21", FVH, 72, 100, 21, 128},
                                           HeaderCase{"ExtAt212Size160", FVH, 72, 212, 160, 376},
                                           HeaderCase{"ExtOffset71", FVH, 72, 71, 20, 0},
                                           HeaderCase{"ExtOffset213", FVH, 72, 213, 20, 0},
                                           HeaderCase{"ExtSize19", FVH, 72, 72, 19, 0},
                                           HeaderCase{"ExtSize161", FVH, 72, 72, 161, 0},
                                           HeaderCase{"ExtSizeHuge", FVH, 72, 72, 0xFFFFFFFF, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// States are stored inverted because flash programming can only clear bits: 0xF8 reads as 0x07 and
// 0xE0 as 0x1F. An erased byte, 0xFF, must read like a refused header.
TEST(AreaStateTest, InvertsTheStoredByte) {
  struct Case {
    uint8_t stored;
    uint8_t state;
  };
  const Case cases[] = {{0xF8, AREA_STATE_FRESH},     {0xF0, AREA_STATE_IN_USE},
                        {0xFC, AREA_STATE_REWRITING}, {0xE0, AREA_STATE_SUPERSEDED},
                        {0xFF, AREA_STATE_INVALID},   {0x00, 0xFF}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> area =
        host::BuildFlashArea({.areaSize = kAreaSize, .stateByte = c.stored});
    EXPECT_EQ(AreaState(area.data(), kAreaSize), c.state) << std::hex << int(c.stored);
  }
}

TEST(AreaStateTest, HeaderThatDoesNotFitReadsInvalid) {
  // An extension header that puts the file header past the end of a small image.
  std::vector<uint8_t> area = host::BuildFlashArea({.areaSize = kAreaSize, .extHeaderSize = 160});
  // 72 + 160 = 232, and the 24-byte file header then ends at 256. A size of 256 therefore just
  // fits, while 255 is one byte short.
  ASSERT_EQ(HeaderSize(area.data()), 232u);
  EXPECT_EQ(BodyOffset(area.data(), 256), 256u);
  EXPECT_EQ(AreaState(area.data(), 256), AREA_STATE_IN_USE);
  EXPECT_EQ(BodyOffset(area.data(), 255), 0u);
  EXPECT_EQ(AreaState(area.data(), 255), AREA_STATE_INVALID);
}

// Equal usable states go to the main area. A fresh spare beats a main area in use, and a main area
// left in rewriting or invalid state loses even to an unusable spare.
TEST(PreferMainTest, ChoosesOverEveryPairOfStates) {
  const uint8_t states[] = {AREA_STATE_FRESH, AREA_STATE_IN_USE, AREA_STATE_REWRITING,
                            AREA_STATE_SUPERSEDED, AREA_STATE_INVALID};
  // Rows: main state; columns: spare state, in the order above. 1: main wins.
  const int mainWins[5][5] = {
      /* 07 */ {1, 1, 1, 1, 1},
      /* 0F */ {0, 1, 1, 1, 1},
      /* 03 */ {0, 0, 0, 0, 0},
      /* 1F */ {0, 0, 1, 1, 1},
      /* 20 */ {0, 0, 0, 0, 0},
  };
  const bool usable[5] = {true, true, false, true, false};
  for (int m = 0; m < 5; ++m) {
    for (int s = 0; s < 5; ++s) {
      // Seeded with the opposite of the expected answer, so a call that leaves the flag unwritten
      // fails the check below.
      bool spareUsable = !usable[s];
      EXPECT_EQ(PreferMain(states[m], states[s], &spareUsable), mainWins[m][s] == 1)
          << std::hex << "main " << int(states[m]) << " spare " << int(states[s]);
      EXPECT_EQ(spareUsable, usable[s]);
    }
  }
  EXPECT_TRUE(PreferMain(AREA_STATE_IN_USE, AREA_STATE_INVALID, nullptr));
}

// 0x04 is the data-valid bit. 0x27, 0x47 and 0x87 have it too, but each adds one of the three high
// bits and is refused.
TEST(PreferMainTest, UsableNeedsDataValidAndNoHighBit) {
  EXPECT_TRUE(AreaUsable(0x04));
  EXPECT_FALSE(AreaUsable(0x0B));  // no data-valid bit
  EXPECT_FALSE(AreaUsable(0x47));
  EXPECT_FALSE(AreaUsable(0x87));
  EXPECT_FALSE(AreaUsable(0x27));
}

}  // namespace
