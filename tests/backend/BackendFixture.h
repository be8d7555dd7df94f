// The fixture of the back-end tests: a Machine whose status-code protocol the driver's frame has
// located, every back-end state reset as at load, and a scratch pool of three slots.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/Frame.h"
#include "common/Platform.h"
#include "tests/support/MachineTest.h"
#include "varsmm/Flags.h"
#include "varsmm/backend/AreaHeader.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/backend/ScratchPool.h"

namespace test {

// The back end's two kinds of report, as (type, value).
inline constexpr std::pair<uint32_t, uint32_t> kErrorReport = {STORE_REPORT_ERROR_TYPE,
                                                               STORE_REPORT_FLASH_ERROR};
inline constexpr std::pair<uint32_t, uint32_t> kProgressReport = {STORE_REPORT_PROGRESS_TYPE,
                                                                  STORE_REPORT_REWRITE};

class BackendTest : public MachineTest {
 protected:
  // Bytes of each scratch slot the fixture sets up.
  static constexpr uint32_t kSlotSize = 0x4000;

  void SetUp() override {
    MachineTest::SetUp();
    ResetFrameState();
    ResetVarSmmFlags();
    ResetScratchPool();
    ResetFlashStoreDevice();
    KeepSystemTable(nullptr, machine().SystemTable());
    LocateSmst();
    LocateStatusCodeProtocol();
    scratch_.assign(3 * kSlotSize, 0);
    SetUpScratchPool(scratch_.data(), static_cast<UINT32>(scratch_.size()));
  }

  void TearDown() override {
    MachineTest::TearDown();
    ResetFrameState();
    ResetScratchPool();
    ResetFlashStoreDevice();
  }

  // Returns the (type, value) pairs of the status codes reported so far.
  std::vector<std::pair<uint32_t, uint32_t>> Reports() {
    std::vector<std::pair<uint32_t, uint32_t>> reports;
    for (const auto& record : machine().StatusCodes())
      reports.emplace_back(record.type, record.value);
    return reports;
  }

  std::vector<uint8_t> scratch_;
};

}  // namespace test
