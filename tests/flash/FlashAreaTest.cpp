// Laying out a store area as a flash part holds it, and reading the fields back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/FlashArea.h"

namespace {

// Builds store areas with BuildFlashArea and checks them twice: first as raw bytes at fixed
// offsets, then through InspectFlashArea, which parses the same bytes. The raw checks pin the
// layout independently of the parser, so a wrong offset shared by builder and parser still shows.
// The cases go from a plain area, to one whose extension header pushes the file header along, to
// damaged, erased and truncated input.
constexpr size_t kArea = 0x10000;

// Copies the bytes out, so offset needs no alignment. Nothing checks the range: offset + sizeof(T)
// must not pass the end of area.
template <typename T>
T Field(const std::vector<uint8_t>& area, size_t offset) {
  T value{};
  std::memcpy(&value, area.data() + offset, sizeof(T));
  return value;
}

// The sum wraps at 16 bits, and a header whose checksum word balances the rest gives 0: if the
// other words add up to 0x1234, the checksum must be 0xEDCC. An odd length would pull in one byte
// beyond it.
uint16_t WordSum(const std::vector<uint8_t>& area, size_t length) {
  uint16_t sum = 0;
  for (size_t i = 0; i < length; i += 2)
    sum = static_cast<uint16_t>(sum + Field<uint16_t>(area, i));
  return sum;
}

TEST(FlashAreaTest, PlainAreaHasTheVolumeAndFileHeaders) {
  const EFI_GUID fs = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::vector<uint8_t> area =
      host::BuildFlashArea({.areaSize = kArea, .stateByte = 0xF8, .fileSystemGuid = fs});
  ASSERT_EQ(area.size(), kArea);
  EXPECT_EQ(Field<uint64_t>(area, 32), kArea);
  EXPECT_EQ(std::memcmp(area.data() + 40, "_FVH", 4), 0);
  EXPECT_EQ(Field<uint16_t>(area, 48), 72);
  EXPECT_EQ(Field<uint16_t>(area, 52), 0);
  EXPECT_EQ(WordSum(area, 72), 0);
  EXPECT_EQ(Field<uint32_t>(area, 56), kArea / 4096);  // one block-map entry ...
  EXPECT_EQ(Field<uint32_t>(area, 60), 4096u);
  EXPECT_EQ(Field<uint64_t>(area, 64), 0u);  // ... and its terminator
  EXPECT_EQ(std::memcmp(area.data() + 16, &fs, 16), 0);
  EXPECT_EQ(std::memcmp(area.data() + 72, &host::kNvramFileGuid, 16), 0);
  EXPECT_EQ(area[72 + 18], EFI_FV_FILETYPE_RAW);
  // The size is 24 bits, low byte first, and counts from the file header itself: 0x10000 - 72 =
  // 0xFFB8, stored as B8 FF 00.
  EXPECT_EQ(area[72 + 20] | (area[72 + 21] << 8) | (area[72 + 22] << 16), kArea - 72);
  EXPECT_EQ(area[95], 0xF8);
  EXPECT_EQ(std::count(area.begin() + 96, area.end(), 0xFF), static_cast<long>(kArea - 96));

  const host::FlashAreaInfo info = host::InspectFlashArea(area);
  EXPECT_TRUE(info.signatureValid);
  EXPECT_TRUE(info.checksumValid);
  EXPECT_EQ(info.fvLength, kArea);
  EXPECT_EQ(info.headerSize, 72u);
  EXPECT_EQ(info.bodyOffset, 96u);
  ASSERT_EQ(info.blockMap.size(), 1u);
  EXPECT_EQ(info.blockMap[0].NumBlocks, kArea / 4096);
  EXPECT_EQ(info.fileType, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(info.fileSize, kArea - 72);
  EXPECT_EQ(info.stateOffset, 95u);
  EXPECT_EQ(info.stateByte, 0xF8);
  // The reported state is the complement of the raw byte, 0xF8 giving 0x07, because erased flash
  // reads as ones and a cleared bit marks progress.
  EXPECT_EQ(info.areaState, 0x07);
}

TEST(FlashAreaTest, ExtensionHeaderMovesTheFileHeader) {
  struct Case {
    uint32_t extSize;
    size_t headerSize;
  };
  // The file header starts at 72 + extSize rounded up to 8: 92 becomes 96, 96 stays, 97 becomes
  // 104, and 232 is already aligned.
  for (const Case& c : {Case{20, 96}, Case{24, 96}, Case{25, 104}, Case{160, 232}}) {
    SCOPED_TRACE(c.extSize);
    const EFI_GUID name = {0xCAFE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const std::vector<uint8_t> area =
        host::BuildFlashArea({.areaSize = kArea, .extHeaderSize = c.extSize, .volumeName = name});
    EXPECT_EQ(host::LayoutHeaderSize({.extHeaderSize = c.extSize}), c.headerSize);
    EXPECT_EQ(Field<uint16_t>(area, 52), 72);
    EXPECT_EQ(Field<uint32_t>(area, 72 + 16), c.extSize);
    EXPECT_EQ(std::memcmp(area.data() + 72, &name, 16), 0);
    EXPECT_EQ(WordSum(area, 72), 0);
    const host::FlashAreaInfo info = host::InspectFlashArea(area);
    EXPECT_EQ(info.extHeaderSize, c.extSize);
    EXPECT_EQ(info.headerSize, c.headerSize);
    EXPECT_EQ(info.stateOffset, c.headerSize + 23);
    // No stateByte is given in this layout, so this is the builder's default.
    EXPECT_EQ(area[c.headerSize + 23], 0xF0);
    EXPECT_EQ(info.fileSize, kArea - c.headerSize);
  }
}

TEST(FlashAreaTest, InspectReportsDamage) {
  std::vector<uint8_t> area = host::BuildFlashArea({.areaSize = kArea});
  area[50] ^= 1;  // checksum
  EXPECT_FALSE(host::InspectFlashArea(area).checksumValid);
  EXPECT_EQ(host::InspectFlashArea(area).headerSize, 72u);  // the back end ignores the checksum

  area[40] = 'X';
  const host::FlashAreaInfo noSignature = host::InspectFlashArea(area);
  EXPECT_FALSE(noSignature.signatureValid);
  EXPECT_EQ(noSignature.headerSize, 0u);
  // Without a signature the state byte is not interpreted; the result equals that of an erased
  // area.
  EXPECT_EQ(noSignature.areaState, 0x20);

  const std::vector<uint8_t> erased(kArea, 0xFF);
  EXPECT_EQ(host::InspectFlashArea(erased).areaState, 0x20);
  // Too short to hold the fields: nothing is read past the end.
  EXPECT_EQ(host::InspectFlashArea(area.data(), 40).fvLength, kArea);
  // The length field occupies bytes 32 to 39, so 40 bytes are just enough and 30 are not.
  EXPECT_EQ(host::InspectFlashArea(area.data(), 30).fvLength, 0u);
  const std::vector<uint8_t> plain = host::BuildFlashArea({.areaSize = kArea});
  // The file header ends with byte 95. One byte less and no body offset is reported.
  EXPECT_EQ(host::InspectFlashArea(plain.data(), 95).bodyOffset, 0u);
  EXPECT_EQ(host::InspectFlashArea(plain.data(), 96).bodyOffset, 96u);
}

}  // namespace
