// The started platform the SMI fuzz targets put back after every input is the platform a fresh
// start-up leaves: one sequence of requests and platform events (writes that fill the store and
// reclaim it, reads, a walk, a query, a lock, a policy registration and dump, ready-to-lock, the
// runtime switch) answers alike, byte for byte, on the freshly started platform and on that
// platform put back, and leaves the same flash, SMRAM and records behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/PolicySmiClient.h"
#include "host/VariableSmiClient.h"
#include "tests/fuzz/StartedDriver.h"

namespace {

// {3C5A8E91-7B2D-4F60-A1C3-5E9D0B7F2A64}: a vendor GUID without any rule.
constexpr EFI_GUID kVendor = {
    0x3C5A8E91, 0x7B2D, 0x4F60, {0xA1, 0xC3, 0x5E, 0x9D, 0x0B, 0x7F, 0x2A, 0x64}};
constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// What one pass left: every answer in order, and the platform's state at its end.
struct Outcome {
  std::vector<std::string> answers;
  std::vector<uint8_t> flash;
  size_t smramBytes = 0;
  size_t smramBlocks = 0;
  size_t statusCodes = 0;
  std::vector<std::string> faults;
};

// The state a pass starts from.
struct Start {
  std::vector<uint8_t> flash;
  size_t smramBytes = 0;
  size_t smramBlocks = 0;
  size_t statusCodes = 0;
  bool operator==(const Start&) const = default;
};

class Platform : fuzz::StartedDriver {
 public:
  Platform() : StartedDriver(0x4000, 0x11000, 0xA5, false) {}

  Start Now() const {
    return Start{flash_->Cells(), machine_->SmramBytesInUse(), machine_->SmramAllocationCount(),
                 machine_->StatusCodes().size()};
  }

  Outcome Pass() {
    Outcome outcome;
    host::VariableSmiClient variables(*machine_);
    auto note = [&](const std::string& what, EFI_STATUS status) {
      char text[32];
      std::snprintf(text, sizeof text, ": 0x%llx", static_cast<unsigned long long>(status));
      outcome.answers.push_back(what + text);
    };
    auto read = [&](const std::u16string& name) {
      const host::SmiVariable got = variables.Get(name, kVendor);
      note("get", got.status);
      outcome.answers.emplace_back(got.data.begin(), got.data.end());
      outcome.answers.push_back(std::to_string(got.attributes) + "/" +
                                std::to_string(got.dataSize));
    };

    note("set A", variables.Set(u"A", kVendor, kNvBsRt, {1, 2, 3}));
    note("append A", variables.Set(u"A", kVendor, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {4, 5}));
    note("set Volatile", variables.Set(u"Volatile", kVendor, kBsRt, std::vector<uint8_t>(3000, 7)));
    note("set BootOnly",
         variables.Set(u"BootOnly", kVendor,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {9}));
    // Rewrites of one variable fill the 16 KiB area until it is reclaimed into the spare.
    for (int i = 0; i < 40; ++i) {
      note("rewrite Big", variables.Set(u"Big", kVendor, kNvBsRt,
                                        std::vector<uint8_t>(700, static_cast<uint8_t>(i))));
    }
    read(u"A");
    read(u"Big");
    std::u16string name;
    EFI_GUID guid{};
    for (int step = 0; step < 64; ++step) {
      const EFI_STATUS status = variables.GetNext(&name, &guid);
      note("next", status);
      if (status != EFI_SUCCESS) break;
      outcome.answers.emplace_back(reinterpret_cast<const char*>(name.data()), name.size() * 2);
    }
    const host::SmiQueryInfo info = variables.Query(kNvBsRt);
    note("query", info.status);
    outcome.answers.push_back(std::to_string(info.maximumStorageSize) + "/" +
                              std::to_string(info.remainingStorageSize) + "/" +
                              std::to_string(info.maximumVariableSize));
    note("lock A", variables.Lock(u"A", kVendor));

    host::PolicySmiClient policies(*machine_);
    bool enabled = false;
    note("policy enabled", policies.IsEnabled(&enabled));
    outcome.answers.push_back(enabled ? "enabled" : "disabled");
    std::vector<uint8_t> table;
    note("policy dump", policies.Dump(&table));
    outcome.answers.emplace_back(table.begin(), table.end());

    platform_->SignalReadyToLock();
    note("set locked A", variables.Set(u"A", kVendor, kNvBsRt, {6}));
    note("set Late", variables.Set(u"Late", kVendor, kNvBsRt, {8, 8}));
    note("runtime", platform_->EnterPhase(host::Phase::Runtime));
    read(u"BootOnly");
    read(u"Late");

    outcome.flash = flash_->Cells();
    outcome.smramBytes = machine_->SmramBytesInUse();
    outcome.smramBlocks = machine_->SmramAllocationCount();
    outcome.statusCodes = machine_->StatusCodes().size();
    outcome.faults = machine_->Faults();
    return outcome;
  }
};

TEST(StartedPlatformTest, PutBackItAnswersAsTheFreshlyStartedPlatformDid) {
  Start fresh;
  Outcome first;
  {
    Platform platform;  // the one start-up of this process
    fresh = platform.Now();
    first = platform.Pass();
  }  // put back
  // The pass reached what the comparison below relies on: the store changed, the lock held after
  // ready-to-lock and the runtime switch hid a boot-only variable.
  ASSERT_NE(first.flash, fresh.flash);
  const auto answered = [&](const std::string& answer) {
    return std::find(first.answers.begin(), first.answers.end(), answer) != first.answers.end();
  };
  EXPECT_TRUE(answered("set locked A: 0x8000000000000008"));
  EXPECT_TRUE(answered("get: 0x800000000000000e"));
  EXPECT_TRUE(first.faults.empty());
  for (int pass = 0; pass < 2; ++pass) {
    Platform platform;
    EXPECT_TRUE(platform.Now() == fresh) << "pass " << pass;
    const Outcome again = platform.Pass();
    EXPECT_EQ(again.answers, first.answers) << "pass " << pass;
    EXPECT_EQ(again.flash, first.flash) << "pass " << pass;
    EXPECT_EQ(again.smramBytes, first.smramBytes) << "pass " << pass;
    EXPECT_EQ(again.smramBlocks, first.smramBlocks) << "pass " << pass;
    EXPECT_EQ(again.statusCodes, first.statusCodes) << "pass " << pass;
    EXPECT_EQ(again.faults, first.faults) << "pass " << pass;
  }
}

}  // namespace
