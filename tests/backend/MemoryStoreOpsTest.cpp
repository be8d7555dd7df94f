// The memory back end: writes change only the image, and BeginRewrite erases the body (or the
// whole image when its header is invalid).
#include <gtest/gtest.h>

#include <vector>

#include "host/FlashArea.h"
#include "tests/backend/BackendFixture.h"
#include "varsmm/backend/MemoryStoreOps.h"

namespace {

// Calls the memory back end's StoreOps table directly on a byte vector that serves as a flash area
// of 0x2000 bytes. Each operation gets the table itself as first argument, then plain addresses
// inside the vector, and the tests compare the bytes left behind. The fixture builds a new image
// for each test, and Reports() shows whether a rewrite announced its progress.
constexpr size_t kSize = 0x2000;

class MemoryStoreOpsTest : public test::BackendTest {
 protected:
  StoreOps* ops() { return &MemoryStoreOps; }
  std::vector<uint8_t> image_ = host::BuildFlashArea({.areaSize = kSize});
};

TEST_F(MemoryStoreOpsTest, WritesChangeTheImage) {
  uint8_t* image = image_.data();
  EXPECT_TRUE(ops()->BeginWrite(ops(), image, kSize));
  const std::vector<uint8_t> record = {1, 2, 3, 4, 5};
  EXPECT_TRUE(ops()->ProgramRange(ops(), image + 200, record.size(), record.data()));
  EXPECT_EQ(std::vector<uint8_t>(image + 200, image + 205), record);
  // Overlapping source and destination inside the image.
  EXPECT_TRUE(ops()->ProgramRange(ops(), image + 201, 4, image + 200));
  // The bytes 1, 2, 3, 4 land one place higher. A plain forward byte copy would read its own
  // output and leave 1, 1, 1, 1, 1, so the operation must copy as memmove does.
  EXPECT_EQ(std::vector<uint8_t>(image + 200, image + 205), (std::vector<uint8_t>{1, 1, 2, 3, 4}));
  EXPECT_TRUE(ops()->EraseRange(ops(), image + 202, 2));
  // The neighbours 1 and 4 show that the erase keeps to offsets 202 and 203.
  EXPECT_EQ(std::vector<uint8_t>(image + 200, image + 205),
            (std::vector<uint8_t>{1, 1, 0xFF, 0xFF, 4}));
  EXPECT_TRUE(ops()->EndWrite(ops(), image, kSize));
}

TEST_F(MemoryStoreOpsTest, BeginRewriteErasesTheBodyAndKeepsTheHeader) {
  const std::vector<uint8_t> header(image_.begin(), image_.begin() + 96);
  // The fill starts after the 96 header bytes, so the header stays valid and the 8192 - 96 = 8096
  // body bytes have to change from 0x5A to 0xFF.
  std::fill(image_.begin() + 96, image_.end(), 0x5A);
  EXPECT_EQ(ops()->BeginRewrite(ops(), image_.data(), kSize), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(image_.begin(), image_.begin() + 96), header);
  EXPECT_EQ(std::count(image_.begin() + 96, image_.end(), 0xFF), static_cast<long>(kSize - 96));
  EXPECT_EQ(Reports(), (std::vector<std::pair<uint32_t, uint32_t>>{test::kProgressReport}));
}

TEST_F(MemoryStoreOpsTest, BeginRewriteErasesAllOfAnImageWithoutHeader) {
  // Filled with 0x33 from the first byte, the image has no valid header, so the first 96 bytes are
  // not spared.
  std::vector<uint8_t> image(kSize, 0x33);
  gVarSmmFlags.Runtime = true;  // no progress report once the OS runs
  EXPECT_EQ(ops()->BeginRewrite(ops(), image.data(), kSize), EFI_SUCCESS);
  EXPECT_EQ(std::count(image.begin(), image.end(), 0xFF), static_cast<long>(kSize));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(MemoryStoreOpsTest, OtherOperationsLeaveTheImage) {
  const std::vector<uint8_t> before = image_;
  // A marker value: LoadArea has to succeed without storing an offset here.
  UINT32 bodyOffset = 0x1234;
  EXPECT_EQ(ops()->EndRewrite(ops(), FALSE, image_.data()), EFI_SUCCESS);
  EXPECT_EQ(ops()->EndRewrite(ops(), TRUE, image_.data()), EFI_SUCCESS);
  EXPECT_EQ(ops()->ConvertPointers(ops(), image_.data()), EFI_SUCCESS);
  EXPECT_EQ(ops()->VerifyArea(ops(), image_.data()), EFI_SUCCESS);
  EXPECT_EQ(ops()->LoadArea(ops(), image_.data(), kSize, FALSE, &bodyOffset), EFI_SUCCESS);
  EXPECT_EQ(bodyOffset, 0x1234u);
  EXPECT_EQ(image_, before);
}

}  // namespace
