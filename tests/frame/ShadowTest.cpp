// The DXE-side shadow copies on the booted driver, natively linked and as the PE32+ image: which
// shadow a SetVariable refreshes, what stops the synchronisation for good, and the SMM variable
// protocol's SetVariable marking its calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/frame/BootedDriver.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/frame/Shadow.h"

namespace {

using test::BootedDriverTest;
using test::kBootArea;
using test::kBootVendor;
using test::Variable;

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t NV_BS = NV | BS;
constexpr uint8_t BOTH = SHADOW_REFRESHED_NV | SHADOW_REFRESHED_VOLATILE;

// A byte in the erased middle of both buffers: a refresh puts the store's 0xFF back over it.
constexpr size_t kSentinelOffset = 0x8000;
constexpr uint8_t kSentinel = 0x5A;

class ShadowTest : public BootedDriverTest {
 protected:
  // A booted driver with one non-volatile and one volatile variable.
  void Boot(const host::PlatformConfig& config = {}) {
    Platform(config, test::FlashAreaWith({Variable(u"NvVariable", kBootVendor, {1})}));
    std::vector<uint8_t>& buffer = dxe().VolatileBuffer();
    const auto image =
        test::StoreWith({Variable(u"VolatileVariable", kBootVendor, {2})}, buffer.size());
    std::memcpy(buffer.data(), image.data(), buffer.size());
    ASSERT_EQ(EFI_SUCCESS, Start());
  }
  // Clears the refresh bits and marks both buffers, so that the next refresh shows.
  void MarkShadows() {
    dxe().ShadowStatus()[1] = 0;
    dxe().NvBuffer()[kSentinelOffset] = kSentinel;
    dxe().VolatileBuffer()[kSentinelOffset] = kSentinel;
  }
  // The refresh bits, checked against the buffers: a refreshed buffer lost its mark.
  uint8_t Refreshed() {
    const uint8_t bits = dxe().ShadowStatus()[1];
    EXPECT_EQ((bits & SHADOW_REFRESHED_NV) != 0, dxe().NvBuffer()[kSentinelOffset] != kSentinel);
    EXPECT_EQ((bits & SHADOW_REFRESHED_VOLATILE) != 0,
              dxe().VolatileBuffer()[kSentinelOffset] != kSentinel);
    return bits;
  }
  EFI_SET_VARIABLE ServiceSetVariable() { return platform().ServiceTable()->SetVariable; }
};

TEST_P(ShadowTest, SetVariableRefreshesTheShadowsOfWhatItChanged) {
  struct Case {
    const char* what;
    std::u16string name;
    bool nonVolatile;  // where the variable lives (or would)
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status;
    uint8_t refreshed;
  };
  const Case cases[] = {
      {"deleting a non-volatile variable", u"NvVariable", true, NV_BS, {}, EFI_SUCCESS, BOTH},
      {"deleting with attributes 0", u"NvVariable", true, 0, {}, EFI_SUCCESS, BOTH},
      {"deleting by attributes without boot-service access",
       u"NvVariable",
       true,
       NV,
       {7},
       EFI_SUCCESS,
       BOTH},
      {"writing a non-volatile variable",
       u"NewNv",
       true,
       NV_BS,
       {5},
       EFI_SUCCESS,
       SHADOW_REFRESHED_NV},
      {"an empty append is a write",
       u"NvVariable",
       true,
       NV_BS | EFI_VARIABLE_APPEND_WRITE,
       {},
       EFI_SUCCESS,
       SHADOW_REFRESHED_NV},
      {"writing a volatile variable",
       u"NewVolatile",
       false,
       BS,
       {6},
       EFI_SUCCESS,
       SHADOW_REFRESHED_VOLATILE},
      {"deleting a volatile variable", u"VolatileVariable", false, BS, {}, EFI_SUCCESS, BOTH},
      {"a refused SetVariable",
       u"RuntimeOnly",
       true,
       EFI_VARIABLE_RUNTIME_ACCESS,
       {8},
       EFI_INVALID_PARAMETER,
       0},
      {"deleting what does not exist", u"Missing", true, NV_BS, {}, EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Boot();
    MarkShadows();
    const std::vector<uint8_t> nvBefore = dxe().NvBuffer();
    const std::vector<uint8_t> volatileBefore = dxe().VolatileBuffer();
    ASSERT_EQ(c.status, Write(ServiceSetVariable(), c.name, c.attributes, c.data));
    EXPECT_EQ(c.refreshed, Refreshed());
    EXPECT_EQ(0, dxe().ShadowStatus()[0]);
    if (c.refreshed == 0) {
      EXPECT_EQ(nvBefore, dxe().NvBuffer());
      EXPECT_EQ(volatileBefore, dxe().VolatileBuffer());
      continue;
    }
    // A refreshed NV shadow is the store's image, as the flash holds it, and the refreshed shadow
    // of the variable's store tells what the driver tells.
    if ((c.refreshed & SHADOW_REFRESHED_NV) != 0) {
      EXPECT_TRUE(IsAFlashArea(dxe().NvBuffer()));
    }
    const test::ReadBack served = Read(*SmmVariable(), c.name);
    const test::ReadBack shadow = c.nonVolatile
                                      ? ReadBuffer(dxe().NvBuffer(), dxe().NvBodyOffset(), c.name)
                                      : ReadBuffer(dxe().VolatileBuffer(), 0, c.name);
    EXPECT_EQ(served.status, shadow.status);
    EXPECT_EQ(served.data, shadow.data);
  }
}

TEST_P(ShadowTest, OnceTheDxeSideGivesUpTheShadowsNoneIsWrittenAgain) {
  Boot();
  dxe().ShadowStatus()[0] = 1;
  MarkShadows();
  ASSERT_EQ(EFI_SUCCESS, Write(ServiceSetVariable(), u"First", NV_BS, {1}));
  EXPECT_EQ(0, Refreshed());
  EXPECT_EQ(1, dxe().ShadowStatus()[0]);

  // The driver keeps to it even when the DXE side clears the byte again.
  dxe().ShadowStatus()[0] = 0;
  ASSERT_EQ(EFI_SUCCESS, Write(ServiceSetVariable(), u"Second", NV_BS, {2}));
  ASSERT_EQ(EFI_SUCCESS, Write(SmmVariable()->SetVariable, u"Third", BS, {3}));
  EXPECT_EQ(0, Refreshed());
  EXPECT_EQ(0, dxe().ShadowStatus()[0]);
  EXPECT_EQ((std::vector<uint8_t>{2}), Read(*SmmVariable(), u"Second").data);
}

TEST_P(ShadowTest, ADxeBufferLaidOutDifferentlyStopsTheShadowsAtStartUp) {
  // Not memory-only, so start-up goes on; the shadows cannot mirror a store of another size.
  host::PlatformConfig config;
  config.dxe.nvSize = kBootArea / 2;
  Platform(config, test::FlashAreaWith({Variable(u"NvVariable", kBootVendor, {1})}));
  const std::vector<uint8_t> nvBefore = dxe().NvBuffer();
  const std::vector<uint8_t> volatileBefore = dxe().VolatileBuffer();
  ASSERT_EQ(EFI_SUCCESS, Start());
  EXPECT_EQ(1, dxe().ShadowStatus()[0]);
  EXPECT_EQ(0, dxe().ShadowStatus()[1]);
  EXPECT_EQ(nvBefore, dxe().NvBuffer());
  EXPECT_EQ(volatileBefore, dxe().VolatileBuffer());

  ASSERT_EQ(EFI_SUCCESS, Write(ServiceSetVariable(), u"Later", BS, {2}));
  EXPECT_EQ(0, dxe().ShadowStatus()[1]);
  EXPECT_EQ(volatileBefore, dxe().VolatileBuffer());
}

// Whether a call through the SMM variable protocol was marked, as the check protocol's field
// showed it each time the flash was enabled for a write.
VariableCheckProtocol* gCheckProtocol = nullptr;
std::vector<uint8_t> gMarksSeen;
EFI_STATUS(EFIAPI* gFlashEnable)() = nullptr;

EFI_STATUS EFIAPI RecordingEnable() {
  uint8_t firstByte = 0;
  std::memcpy(&firstByte, &gCheckProtocol->NoProtocolCall, 1);
  gMarksSeen.push_back(firstByte);
  return gFlashEnable();
}

TEST_P(ShadowTest, TheSmmVariableProtocolMarksItsCallsWhileTheyRun) {
  Boot();
  gCheckProtocol = Protocol<VariableCheckProtocol>(kVariableCheckProtocolGuid);
  ASSERT_NE(nullptr, gCheckProtocol);
  gFlashEnable = flash().Interface()->Enable;
  flash().Interface()->Enable = RecordingEnable;

  struct Case {
    const char* what;
    EFI_SET_VARIABLE set;
    uint8_t seen;  // the field's first byte during the call: 0 while a protocol call runs
  };
  const Case cases[] = {
      {"the SMM variable protocol", SmmVariable()->SetVariable, 0},
      {"the service table", ServiceSetVariable(), 1},
      {"the mailbox protocol", Protocol<VariableServicesTable>(kNvramMailboxGuid)->SetVariable, 1},
  };
  uint8_t value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gMarksSeen.clear();
    MarkShadows();
    ASSERT_EQ(EFI_SUCCESS, Write(c.set, u"Marked", NV_BS, {++value}));
    ASSERT_FALSE(gMarksSeen.empty());
    for (uint8_t seen : gMarksSeen)
      EXPECT_EQ(c.seen, seen);
    EXPECT_EQ(1u, gCheckProtocol->NoProtocolCall);
    // Every entry keeps the shadows in step.
    EXPECT_EQ(SHADOW_REFRESHED_NV, Refreshed());
  }
  // A refused call through the protocol clears the mark as well.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Write(SmmVariable()->SetVariable, u"Refused", EFI_VARIABLE_RUNTIME_ACCESS, {1}));
  EXPECT_EQ(1u, gCheckProtocol->NoProtocolCall);
  flash().Interface()->Enable = gFlashEnable;
}

INSTANTIATE_TEST_SUITE_P(Forms, ShadowTest, testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
