// The memory primitives of both driver forms (the natively linked code and the PE32+ probe's own
// copy, reached through its control protocol) against byte-by-byte references: CopyMem on every
// alignment of both ends and on every overlap in either direction, SetMem on every alignment,
// CompareMem with the first difference at every position; under AddressSanitizer, a copy or fill
// of the natively linked code that reaches past its buffer is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/Memory.h"
#include "host/Machine.h"
#include "host/Poison.h"
#include "tests/images/ProbeDriver.h"
#include "tests/support/DriverForms.h"
#include "tests/support/MachineTest.h"

namespace {

using test::DriverForm;

// Lengths around every word and unrolled-block boundary, and a few long ones.
const std::vector<size_t> kLengths = [] {
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 80; ++length)
    lengths.push_back(length);
  for (size_t length : {127u, 128u, 129u, 255u, 1000u, 4099u})
    lengths.push_back(length);
  return lengths;
}();
constexpr size_t kAlignments = 16;  // two words: every offset of both ends within a word

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 8));
  return bytes;
}

class MemoryTest : public test::MachineTestWithParam<DriverForm> {
 protected:
  void SetUp() override {
    test::MachineTestWithParam<DriverForm>::SetUp();
    std::string error;
    image_ = test::LoadDriverForm(GetParam(), ProbeImageEntry, ProbeDriverReset,
                                  "test/ProbeDriver.efi", &error);
    ASSERT_TRUE(image_.Valid()) << error;
    ASSERT_EQ(EFI_SUCCESS, machine().InstallSmmProtocol(kProbeControlProtocolGuid, &control_));
    ASSERT_EQ(EFI_SUCCESS, machine().Start(image_));
    ASSERT_NE(nullptr, control_.CopyMem);
    ASSERT_NE(nullptr, control_.SetMem);
    ASSERT_NE(nullptr, control_.CompareMem);
  }

  host::DriverImage image_;
  PROBE_CONTROL_PROTOCOL control_ = {};
};

TEST_P(MemoryTest, CopyMemCopiesEveryAlignmentAndLength) {
  const size_t room = kLengths.back() + 2 * kAlignments;
  for (size_t to = 0; to < kAlignments; ++to) {
    for (size_t from = 0; from < kAlignments; ++from) {
      for (size_t length : kLengths) {
        const std::vector<uint8_t> source = Pattern(room, static_cast<uint8_t>(from));
        std::vector<uint8_t> actual(room, 0xEE);
        std::vector<uint8_t> expected = actual;
        for (size_t i = 0; i < length; ++i)
          expected[to + i] = source[from + i];
        EXPECT_EQ(actual.data() + to,
                  control_.CopyMem(actual.data() + to, source.data() + from, length));
        ASSERT_EQ(expected, actual) << "to +" << to << ", from +" << from << ", " << length;
      }
    }
  }
}

TEST_P(MemoryTest, CopyMemCopiesOverlappingRangesAsIfThroughABuffer) {
  const size_t room = 256 + 2 * kAlignments + 64;
  for (size_t from = 0; from < kAlignments; ++from) {
    for (int shift = -40; shift <= 40; ++shift) {
      for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 200u}) {
        const size_t start = 48 + from;
        const size_t to = start + shift;
        const std::vector<uint8_t> before = Pattern(room, static_cast<uint8_t>(shift));
        std::vector<uint8_t> expected = before;
        // The reference: every source byte read before any is written.
        const std::vector<uint8_t> copied(before.begin() + start, before.begin() + start + length);
        for (size_t i = 0; i < length; ++i)
          expected[to + i] = copied[i];
        std::vector<uint8_t> actual = before;
        control_.CopyMem(actual.data() + to, actual.data() + start, length);
        ASSERT_EQ(expected, actual) << "from +" << from << ", shift " << shift << ", " << length;
      }
    }
  }
}

TEST_P(MemoryTest, SetMemFillsEveryAlignmentAndLength) {
  const size_t room = kLengths.back() + 2 * kAlignments;
  for (size_t at = 0; at < kAlignments; ++at) {
    for (size_t length : kLengths) {
      for (uint8_t value : {0x00, 0xFF, 0x5A}) {
        std::vector<uint8_t> actual = Pattern(room, 3);
        std::vector<uint8_t> expected = actual;
        for (size_t i = 0; i < length; ++i)
          expected[at + i] = value;
        EXPECT_EQ(actual.data() + at, control_.SetMem(actual.data() + at, length, value));
        ASSERT_EQ(expected, actual) << "at +" << at << ", " << length << ", value " << +value;
      }
    }
  }
}

TEST_P(MemoryTest, CompareMemAnswersTheFirstDifferenceAtEveryPosition) {
  const size_t room = 200 + 2 * kAlignments;
  for (size_t first = 0; first < kAlignments; ++first) {
    for (size_t second = 0; second < kAlignments; ++second) {
      for (size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 64u, 100u, 200u}) {
        std::vector<uint8_t> a(room, 0x11);
        std::vector<uint8_t> b(room, 0x22);
        const std::vector<uint8_t> content = Pattern(length, 9);
        std::copy(content.begin(), content.end(), a.begin() + first);
        std::copy(content.begin(), content.end(), b.begin() + second);
        ASSERT_EQ(0, control_.CompareMem(a.data() + first, b.data() + second, length));
        for (size_t at = 0; at < length; ++at) {
          for (uint8_t other : {static_cast<uint8_t>(content[at] + 1),
                                static_cast<uint8_t>(content[at] - 1), uint8_t{0}, uint8_t{0xFF}}) {
            if (other == content[at]) continue;
            b[second + at] = other;
            // A later difference must not change the answer.
            if (at + 1 < length) b[second + at + 1] ^= 0x80;
            const INTN expected = static_cast<INTN>(content[at]) - static_cast<INTN>(other);
            ASSERT_EQ(expected, control_.CompareMem(a.data() + first, b.data() + second, length))
                << "+" << first << "/+" << second << ", " << length << ", at " << at;
            b[second + at] = content[at];
            if (at + 1 < length) b[second + at + 1] = content[at + 1];
          }
        }
      }
    }
  }
}

#if defined(VARSMM_HOST_ASAN)
// The copy and fill check their ranges once and then move words unchecked: a range that runs one
// byte past its block, at either end of a long or a short copy, must still be stopped.
TEST(MemoryDeathTest, CopyAndFillPastTheirBufferAreStopped) {
  for (size_t length : {5u, 64u, 4099u}) {
    std::vector<uint8_t> source(length + 1, 0x11);
    auto* block = new uint8_t[length];
    EXPECT_DEATH(CopyMem(block, source.data(), length + 1), "heap-buffer-overflow") << length;
    EXPECT_DEATH(CopyMem(source.data(), block + 1, length), "heap-buffer-overflow") << length;
    EXPECT_DEATH(CopyMem(block + 1, block, length), "heap-buffer-overflow") << length;
    EXPECT_DEATH(SetMem(block, length + 1, 0xFF), "heap-buffer-overflow") << length;
    EXPECT_DEATH(ZeroMem(block - 1, length), "heap-buffer-overflow") << length;
    // Within the block every one of them runs.
    CopyMem(block, source.data(), length);
    SetMem(block, length, 0xFF);
    delete[] block;
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Forms, MemoryTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
