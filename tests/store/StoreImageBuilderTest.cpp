// The test image builder against hand-written bytes, so that the reading tests stand on an
// independent picture of the record format.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/StoreImageBuilder.h"

namespace {

using test::AuthExtension;
using test::NameForm;
using test::RecordOffsets;
using test::StoreImageBuilder;
using test::VariableContent;

// Compares the bytes StoreImageBuilder writes with literal byte lists, covering indexed and inline
// GUIDs, 8-bit and UTF-16 names, extensions, chains and checksums. Each test fills a
// VariableContent, appends it and checks slices of the image together with the returned offsets.
// The fields of kGuid are chosen so that its bytes in little-endian memory read 1 to 16, which
// makes a misplaced or swapped byte easy to see.
constexpr EFI_GUID kGuid = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};

// Copies the bytes without a bounds check, so at + size must stay within the image.
std::vector<uint8_t> Slice(const StoreImageBuilder& b, size_t at, size_t size) {
  return {b.image().begin() + at, b.image().begin() + at + size};
}

TEST(StoreImageBuilderTest, WritesAnIndexedRecordAndItsGuid) {
  StoreImageBuilder b(0x40);
  VariableContent spec;
  spec.name = u"AB";
  spec.guid = kGuid;
  spec.data = {0x11, 0x22};
  spec.options.extraFlags = NVAR_RUNTIME;
  const RecordOffsets r = b.AppendVariable(spec);
  // The size is 10 header + 1 index + 3 name + 2 data = 16. Flags 0x83 are the valid bit 0x80 plus
  // the runtime and 8-bit name bits.
  EXPECT_EQ((std::vector<uint8_t>{'N', 'V', 'A', 'R', 16, 0, 0xFF, 0xFF, 0xFF, 0x83, 0, 'A', 'B', 0,
                                  0x11, 0x22}),
            Slice(b, 0, 16));
  EXPECT_EQ(0xFF, b.image()[16]);
  // GUID index 0 takes the last 16 bytes of the image: 0x40 - 0x10 = 0x30.
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
            Slice(b, 0x30, 16));
  EXPECT_EQ(11u, r.name);
  EXPECT_EQ(14u, r.data);
  // With no extension this offset is simply the end of the record.
  EXPECT_EQ(16u, r.extension);
  EXPECT_EQ(16u, b.freeOffset());
  EXPECT_EQ(1, b.guidCount());
}

TEST(StoreImageBuilderTest, WritesAnInlineUtf16RecordUnsigned) {
  StoreImageBuilder b(0x40);
  VariableContent spec;
  // U+0141 does not fit in 8 bits, so the automatic choice falls on UTF-16 and the 8-bit name flag
  // stays clear.
  spec.name = u"\u0141";
  spec.guid = kGuid;
  spec.guidInline = true;
  spec.options.sign = false;
  b.AppendVariable(spec);
  // Size 30 is 10 header + 16 GUID + 4 name bytes; it is written even though the signature stays
  // erased.
  std::vector<uint8_t> expected = {0xFF, 0xFF, 0xFF, 0xFF, 30, 0, 0xFF, 0xFF, 0xFF, 0x84};
  for (uint8_t i = 1; i <= 16; ++i)
    expected.push_back(i);
  expected.insert(expected.end(), {0x41, 0x01, 0, 0});
  EXPECT_EQ(expected, Slice(b, 0, 30));
  EXPECT_EQ(0, b.guidCount());
}

TEST(StoreImageBuilderTest, WritesAuthenticatedExtensionsAndLinksContinuations) {
  StoreImageBuilder b(0x200);
  VariableContent spec;
  spec.name = u"K";
  spec.guid = kGuid;
  spec.data = {0xD0};
  spec.options.auth =
      AuthExtension{EXT_AUTH_COUNT_BASED, 0x0102030405060708ull, std::vector<uint8_t>(32, 0xEE)};
  const RecordOffsets first = b.AppendVariable(spec);
  // The 43 extension bytes are 1 flags + 8 timestamp + 32 digest + 2 for the extension's own size.
  ASSERT_EQ(10u + 1 + 2 + 1 + 43, first.size);
  EXPECT_EQ(0x80 | NVAR_ASCII_NAME | NVAR_EXTENSION | NVAR_AUTHENTICATED, b.image()[9]);
  std::vector<uint8_t> extension = {EXT_AUTH_COUNT_BASED, 8, 7, 6, 5, 4, 3, 2, 1};
  extension.insert(extension.end(), 32, 0xEE);
  extension.insert(extension.end(), {43, 0});
  EXPECT_EQ(extension, Slice(b, first.extension, 43));

  test::RecordOptions options;
  options.auth = AuthExtension{};
  options.auth->timestamp = 9;
  const RecordOffsets second = b.AppendContinuation(first.record, {0xD1}, options);
  // Called with the first record again, yet it must be linked from the second. The distances are
  // 57 from first to second and 10 + 1 + 11 = 22 from second to third.
  const RecordOffsets third = b.AppendContinuation(first.record, {0xD2});
  // A continuation carries no digest and no kind in its extension flags: 1 + 8 + 2 = 11 bytes.
  EXPECT_EQ((std::vector<uint8_t>{0, 9, 0, 0, 0, 0, 0, 0, 0, 11, 0}),
            Slice(b, second.extension, 11));
  EXPECT_EQ(0x80 | NVAR_DATA_ONLY | NVAR_EXTENSION | NVAR_AUTHENTICATED,
            b.image()[second.record + 9]);
  EXPECT_EQ(0x80 | NVAR_DATA_ONLY, b.image()[third.record + 9]);
  // Next of the first record, then of the first continuation.
  EXPECT_EQ((std::vector<uint8_t>{static_cast<uint8_t>(first.size), 0, 0}), Slice(b, 6, 3));
  EXPECT_EQ((std::vector<uint8_t>{static_cast<uint8_t>(second.size), 0, 0}),
            Slice(b, second.record + 6, 3));
  EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF}), Slice(b, third.record + 6, 3));
}

TEST(StoreImageBuilderTest, ChecksumMakesTheSummedBytesZero) {
  StoreImageBuilder b(0x100);
  VariableContent spec;
  spec.name = u"Sum";
  spec.guid = kGuid;
  spec.data = {0x42, 0x43};
  spec.options.checksum = true;
  const RecordOffsets r = b.AppendVariable(spec);
  EXPECT_EQ(10u + 1 + 4 + 2 + 4, r.size);
  EXPECT_EQ((std::vector<uint8_t>{EXT_CHECKSUM}), Slice(b, r.extension, 1));
  EXPECT_EQ((std::vector<uint8_t>{4, 0}), Slice(b, r.record + r.size - 2, 2));
  // The signature and Next are left out of the sum, so bytes 0 to 3 and 6 to 8 are skipped here.
  unsigned sum = b.image()[4] + b.image()[5] + b.image()[9];
  for (size_t i = 10; i < r.size; ++i)
    sum += b.image()[i];
  EXPECT_EQ(0u, sum % 256);
}

TEST(StoreImageBuilderTest, RefusesRecordsThatDoNotFit) {
  StoreImageBuilder b(0x30);
  VariableContent spec;
  spec.name = u"Long";
  spec.guid = kGuid;
  spec.data = std::vector<uint8_t>(0x20);
  // The GUID leaves 0x30 - 0x10 = 32 bytes, while the record needs 10 + 1 + 5 + 32 = 48.
  EXPECT_THROW(b.AppendVariable(spec), std::logic_error);
  spec.nameForm = NameForm::Ascii;
  spec.name = u"\u0141";
  spec.data.clear();
  // This record would fit with its 13 bytes; it is refused because the forced 8-bit form cannot
  // hold U+0141.
  EXPECT_THROW(b.AppendVariable(spec), std::logic_error);
}

}  // namespace
