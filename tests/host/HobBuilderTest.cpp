// The HOB builder: the handoff HOB first, the HOBs added in order with lengths rounded to 8, the
// end HOB last.
#include "host/HobBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/uefi/Guids.h"

namespace {

using host::HobBuilder;

constexpr EFI_GUID NAME = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

EFI_HOB_GENERIC_HEADER HeaderAt(const uint8_t* list, size_t offset) {
  // The list is a plain byte buffer, and copying the header out avoids any demand on alignment or
  // aliasing.
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, list + offset, sizeof(header));
  return header;
}

TEST(HobBuilderTest, EmptyListIsHandoffThenEnd) {
  HobBuilder builder;
  const uint8_t* list = builder.Data();
  // The smallest list is 56 bytes of handoff HOB and 8 bytes of end HOB.
  ASSERT_EQ(builder.Size(), sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER));
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, list, sizeof(handoff));
  EXPECT_EQ(handoff.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(handoff.Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(handoff.Version, 9u);
  // The handoff field holds the address of the end HOB itself, not the address behind it.
  EXPECT_EQ(handoff.EfiEndOfHobList, reinterpret_cast<uint64_t>(list) + 56);
  const EFI_HOB_GENERIC_HEADER end = HeaderAt(list, 56);
  EXPECT_EQ(end.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end.HobLength, 8u);
}

TEST(HobBuilderTest, HobsFollowInOrderWithLengthsRoundedToEight) {
  HobBuilder builder;
  const uint8_t data[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  builder.AddGuidHob(NAME, data, sizeof(data));  // 24 + 5 -> 32
  builder.AddRawHob(0x0003, data, 3);            // 8 + 3 -> 16
  builder.AddGuidHob(kHobListGuid, nullptr, 0);  // 24
  const uint8_t* list = builder.Data();
  ASSERT_EQ(builder.Size(), 56u + 32 + 16 + 24 + 8);

  size_t offset = 56;
  const struct {
    uint16_t type;
    uint16_t length;
  } expected[] = {{EFI_HOB_TYPE_GUID_EXTENSION, 32},
                  {0x0003, 16},
                  {EFI_HOB_TYPE_GUID_EXTENSION, 24},
                  {EFI_HOB_TYPE_END_OF_HOB_LIST, 8}};
  for (const auto& hob : expected) {
    // The loop walks the list as a reader would, stepping by each HOB's own length: offsets 56,
    // 88, 104, 128, then 136, which must equal the size.
    const EFI_HOB_GENERIC_HEADER header = HeaderAt(list, offset);
    EXPECT_EQ(header.HobType, hob.type) << offset;
    EXPECT_EQ(header.HobLength, hob.length) << offset;
    EXPECT_EQ(header.Reserved, 0u) << offset;
    offset += header.HobLength;
  }
  EXPECT_EQ(offset, builder.Size());

  // In a GUID HOB the name follows the 8-byte header and takes 16 bytes, so the data begins at 24.
  EXPECT_EQ(std::memcmp(list + 56 + 8, &NAME, sizeof(NAME)), 0);
  EXPECT_EQ(std::memcmp(list + 56 + 24, data, sizeof(data)), 0);
  const uint8_t padding[3] = {};
  // The five data bytes end at offset 29 of a 32-byte HOB, and the three bytes of padding must be
  // zero.
  EXPECT_EQ(std::memcmp(list + 56 + 29, padding, 3), 0);
  // The raw HOB starts at 88 and has no name, so its data comes straight after the header.
  EXPECT_EQ(std::memcmp(list + 88 + 8, data, 3), 0);
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, list, sizeof(handoff));
  EXPECT_EQ(handoff.EfiEndOfHobList, reinterpret_cast<uint64_t>(list) + builder.Size() - 8);
}

TEST(HobBuilderTest, ClearLeavesTheEmptyList) {
  HobBuilder builder;
  builder.AddGuidHob(NAME, nullptr, 0);
  builder.Clear();
  EXPECT_EQ(builder.Size(), 64u);
  EXPECT_EQ(HeaderAt(builder.Data(), 56).HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST(HobBuilderDeathTest, HobLongerThanItsLengthFieldAborts) {
  HobBuilder builder;
  // The length field has 16 bits, and 0xFFF8 is its largest multiple of 8. This payload plus the
  // 24 bytes before it makes 0xFFF9, which rounds up to 0x10000 and no longer fits.
  std::vector<uint8_t> data(0xFFF8 - 24 + 1);
  EXPECT_DEATH(builder.AddGuidHob(NAME, data.data(), data.size()), "does not fit");
}

}  // namespace
