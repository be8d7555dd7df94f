// SetJump and LongJump on the host: every callee-saved register of the Microsoft x64 convention
// survives the jump, the value given to LongJump reaches the second return (0 becomes 1), and a
// jump from nested frames resumes in the frame that saved the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/JumpBuffer.h"

namespace {

// The registers JumpRoundTrip loads and reports, in its layout.
struct CALLEE_SAVED {
  UINT64 Rbx;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT8 Xmm[10][16];  // XMM6 to XMM15
};
static_assert(offsetof(CALLEE_SAVED, Xmm) == 64 && sizeof(CALLEE_SAVED) == 224);

extern "C" UINTN JumpRoundTrip(JUMP_BUFFER* Buffer, UINTN Value, const CALLEE_SAVED* In,
                               CALLEE_SAVED* Out);

CALLEE_SAVED DistinctValues() {
  CALLEE_SAVED values;
  auto* bytes = reinterpret_cast<UINT8*>(&values);
  for (size_t i = 0; i < sizeof(values); ++i)
    bytes[i] = static_cast<UINT8>(0x11 + i * 13);
  return values;
}

struct JumpCase {
  UINTN value;     // given to LongJump
  UINTN returned;  // what SetJump returns the second time
};

class JumpRoundTripTest : public ::testing::TestWithParam<JumpCase> {};

TEST_P(JumpRoundTripTest, RestoresEveryCalleeSavedRegister) {
  JUMP_BUFFER buffer = {};
  const CALLEE_SAVED in = DistinctValues();
  CALLEE_SAVED out;
  std::memset(&out, 0, sizeof(out));
  EXPECT_EQ(JumpRoundTrip(&buffer, GetParam().value, &in, &out), GetParam().returned);
  EXPECT_EQ(out.Rbx, in.Rbx);
  EXPECT_EQ(out.Rbp, in.Rbp);
  EXPECT_EQ(out.Rdi, in.Rdi);
  EXPECT_EQ(out.Rsi, in.Rsi);
  EXPECT_EQ(out.R12, in.R12);
  EXPECT_EQ(out.R13, in.R13);
  EXPECT_EQ(out.R14, in.R14);
  EXPECT_EQ(out.R15, in.R15);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(std::memcmp(out.Xmm[i], in.Xmm[i], 16), 0) << "XMM" << i + 6;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, JumpRoundTripTest,
                         ::testing::Values(JumpCase{0, 1}, JumpCase{1, 1}, JumpCase{7, 7},
                                           JumpCase{0x8000000000000001ULL, 0x8000000000000001ULL},
                                           JumpCase{~0ULL, ~0ULL}),
                         [](const auto& info) {
                           return "Value" + std::to_string(info.param.value) + "Returns" +
                                  std::to_string(info.param.returned);
                         });

JUMP_BUFFER gNestedBuffer;

UINTN DescendAndJump(int depth, UINTN value);
// Called through a pointer the compiler cannot see through, so that every level is a real frame.
UINTN (*volatile gDescend)(int, UINTN) = DescendAndJump;

// Recurses depth frames, each with a local of its own, then jumps back to gNestedBuffer with a
// non-zero value. Returns only for value 0.
UINTN DescendAndJump(int depth, UINTN value) {
  volatile UINT64 local[8];
  for (auto& slot : local) {
    slot = static_cast<UINT64>(depth);
  }
  if (depth > 0) return gDescend(depth - 1, value + local[0] - local[7]);
  if (value != 0) LongJump(&gNestedBuffer, value);
  return value;
}

__attribute__((noinline)) UINT64 Opaque(UINT64 value) {
  asm volatile("" : "+r"(value));
  return value;
}

TEST(JumpBufferTest, JumpFromNestedFramesResumesWithLocalsIntact) {
  // Computed at run time so that they live in registers across the calls.
  const UINT64 first = Opaque(0x0123456789ABCDEFULL);
  const UINT64 second = Opaque(0xFEDCBA9876543210ULL);
  volatile int passes = 0;
  const UINTN returned = SetJump(&gNestedBuffer);
  passes = passes + 1;
  if (returned == 0) (void)DescendAndJump(6, 42);
  EXPECT_EQ(returned, 42u);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(first, 0x0123456789ABCDEFULL);
  EXPECT_EQ(second, 0xFEDCBA9876543210ULL);
}

}  // namespace
