// The in-memory form of our UEFI types where a static_assert cannot show it: GUID byte order.
#include <gtest/gtest.h>

#include <cstring>

#include "common/Memory.h"
#include "common/uefi/Guids.h"

namespace {

TEST(UefiTypesTest, GuidTextFormMapsToLittleEndianFieldsThenBytes) {
  // 8BE4DF61-93CA-11D2-AA0D-00E098032B8C
  const UINT8 stored[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                            0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  EXPECT_EQ(0, std::memcmp(&kEfiGlobalVariableGuid, stored, sizeof stored));

  EFI_GUID copy;
  std::memcpy(&copy, stored, sizeof copy);
  EXPECT_TRUE(CompareGuid(copy, kEfiGlobalVariableGuid));
  copy.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(copy, kEfiGlobalVariableGuid));
}

}  // namespace
