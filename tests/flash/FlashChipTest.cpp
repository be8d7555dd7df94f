// The emulated flash part: whole-block erase, bit-clearing writes, the write lock, counters, each
// fault mode, the provider protocol and the file form.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashChip.h"
#include "tests/support/MachineTest.h"

namespace {

using host::FlashCall;
using host::FlashChip;

// Drives an emulated part through its FlashInterface and compares the outcome with the cells,
// counters and violation list that the part exposes directly. Erase and Write work only between
// Enable and Disable; a write can only clear bits, and an erase sets whole blocks back to 0xFF.
// Refused calls are recorded as violations, while injected faults return device errors and are
// scheduled by call or operation number. The last two tests install the part into a machine, where
// a violation surfaces as a machine fault.
constexpr size_t kArea = 0x4000;
// Interface addresses are absolute: cell i of the part answers at kBase + i.
constexpr uint64_t kBase = FlashChip::kDefaultBase;

class FlashChipTest : public ::testing::Test {
 protected:
  void SetUp() override { part_ = std::make_unique<FlashChip>(kArea, true); }
  void TearDown() override { part_.reset(); }

  // Fetched from part_ on every call, so it stays right in tests that replace the part. It must
  // not be used while part_ is empty.
  FlashInterface& flash() { return *part_->Interface(); }
  // Fills the whole part with value, bypassing the interface.
  void FillCells(uint8_t value) { std::fill(part_->Cells().begin(), part_->Cells().end(), value); }
  size_t CountOf(uint8_t value) {
    return static_cast<size_t>(std::count(part_->Cells().begin(), part_->Cells().end(), value));
  }

  std::unique_ptr<FlashChip> part_;
};

TEST_F(FlashChipTest, LaysOutMainThenSpare) {
  EXPECT_EQ(part_->MainAddress(), kBase);
  EXPECT_EQ(part_->SpareAddress(), kBase + kArea);
  EXPECT_EQ(part_->Size(), 2 * kArea);
  EXPECT_EQ(CountOf(0xFF), 2 * kArea);
  EXPECT_EQ(FlashChip::Current(), part_.get());
  part_.reset();
  EXPECT_EQ(FlashChip::Current(), nullptr);
  // A part without a spare area reports 0 as the spare address, and its size is that of the main
  // area alone.
  part_ = std::make_unique<FlashChip>(kArea, false, 0x1000);
  EXPECT_EQ(part_->SpareAddress(), 0u);
  EXPECT_EQ(part_->Size(), kArea);
}

TEST_F(FlashChipTest, EraseClearsEveryWholeBlockTheRangeTouches) {
  struct Case {
    uint64_t offset;
    size_t size;
    uint64_t firstErased;
    uint64_t endErased;
  };
  // The start is rounded down and the end up to 0x1000. For offset 0x1001 and size 0x2000 the end
  // is 0x3001, so 0x1000 to 0x4000 is erased; two bytes at 0xFFF straddle a boundary and cost two
  // blocks.
  for (const Case& c : {Case{0, 1, 0, 0x1000}, Case{100, 10, 0, 0x1000}, Case{0xFFF, 2, 0, 0x2000},
                        Case{0x1000, 0x1000, 0x1000, 0x2000}, Case{0x1001, 0x2000, 0x1000, 0x4000},
                        Case{2 * kArea - 1, 1, 0x7000, 0x8000}}) {
    SCOPED_TRACE(c.offset);
    // Starting from zeros makes erased cells stand out and removes what the previous case erased.
    FillCells(0x00);
    ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
    EXPECT_EQ(flash().Erase(kBase + c.offset, c.size), EFI_SUCCESS);
    ASSERT_EQ(flash().Disable(), EFI_SUCCESS);
    for (uint64_t i = 0; i < part_->Size(); i += 0x100) {
      const bool erased = i >= c.firstErased && i < c.endErased;
      ASSERT_EQ(part_->Cells()[i], erased ? 0xFF : 0x00) << std::hex << i;
    }
    // The loop above samples one cell in 0x100; the total catches stray cells between the samples.
    EXPECT_EQ(CountOf(0xFF), c.endErased - c.firstErased);
  }
}

TEST_F(FlashChipTest, WriteOnlyClearsBits) {
  ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
  uint8_t first[2] = {0xF0, 0xA5};
  EXPECT_EQ(flash().Write(kBase + 10, 2, first), EFI_SUCCESS);
  EXPECT_EQ(part_->Bytes(kBase + 10, 2), (std::vector<uint8_t>{0xF0, 0xA5}));
  // Both bytes only drop bits, 0xF0 to 0xE0 and 0xA5 to 0x25, so rewriting without an erase is
  // legal here.
  uint8_t lower[2] = {0xE0, 0x25};
  EXPECT_EQ(flash().Write(kBase + 10, 2, lower), EFI_SUCCESS);
  EXPECT_TRUE(part_->Violations().empty());
  // Raising a bit cannot happen: the cell keeps old & new, and the attempt is recorded.
  uint8_t raise[1] = {0x0F};
  // 0xE0 & 0x0F leaves 0x00. The call still reports success, so only the violation list tells that
  // the requested value was not stored.
  EXPECT_EQ(flash().Write(kBase + 10, 1, raise), EFI_SUCCESS);
  EXPECT_EQ(*part_->At(kBase + 10), 0x00);
  EXPECT_EQ(part_->TakeViolations().size(), 1u);
  uint8_t buffer[3] = {};
  EXPECT_EQ(flash().Read(kBase + 10, 3, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{0x00, 0x25, 0xFF}));
}

TEST_F(FlashChipTest, WritesAndErasesOutsideTheEnableBracketAreRefused) {
  uint8_t data[1] = {0};
  EXPECT_EQ(flash().Write(kBase, 1, data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(flash().Erase(kBase, 1), EFI_WRITE_PROTECTED);
  // An empty bracket: Disable must close the lock again, so the write after it is refused like the
  // first one.
  ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
  ASSERT_EQ(flash().Disable(), EFI_SUCCESS);
  EXPECT_EQ(flash().Write(kBase, 1, data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(CountOf(0xFF), part_->Size());
  // Refused calls do not count as operations, which keeps them from shifting the numbers that
  // fault injection uses.
  EXPECT_EQ(part_->Operations(), 0u);
  EXPECT_EQ(part_->TakeViolations().size(), 3u);
}

TEST_F(FlashChipTest, AccessesOutsideThePartAreRefused) {
  uint8_t buffer[4] = {};
  ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
  EXPECT_EQ(flash().Read(kBase - 1, 2, buffer), EFI_INVALID_PARAMETER);
  // The first two bytes lie inside the part and the last two beyond it; a partly valid range is
  // refused whole.
  EXPECT_EQ(flash().Read(kBase + 2 * kArea - 2, 4, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash().Write(kBase + 2 * kArea, 1, buffer), EFI_INVALID_PARAMETER);
  // Address plus size wraps around to 1 here, so a check that merely compares the sum with the end
  // would let it through.
  EXPECT_EQ(flash().Erase(~0ULL, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash().Read(kBase, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(part_->TakeViolations().size(), 5u);
  EXPECT_EQ(part_->Reads() + part_->Operations(), 0u);
}

TEST_F(FlashChipTest, CountsEveryCall) {
  uint8_t data[2] = {0x12, 0x34};
  ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
  EXPECT_EQ(flash().Erase(kBase, 1), EFI_SUCCESS);
  EXPECT_EQ(flash().Write(kBase, 2, data), EFI_SUCCESS);
  EXPECT_EQ(flash().Write(kBase + 2, 2, data), EFI_SUCCESS);
  EXPECT_EQ(flash().Read(kBase, 2, data), EFI_SUCCESS);
  ASSERT_EQ(flash().Disable(), EFI_SUCCESS);
  EXPECT_EQ(part_->Erases(), 1u);
  EXPECT_EQ(part_->Programs(), 2u);
  // Operations adds erases and programs, 1 + 2; reads and lock calls have counters of their own.
  EXPECT_EQ(part_->Operations(), 3u);
  EXPECT_EQ(part_->Reads(), 1u);
  EXPECT_EQ(part_->Enables(), 1u);
  EXPECT_EQ(part_->Disables(), 1u);
  ASSERT_EQ(part_->LogOf(FlashCall::Write).size(), 2u);
  EXPECT_EQ(part_->LogOf(FlashCall::Write)[1].address, kBase + 2);
  EXPECT_EQ(part_->LogOf(FlashCall::Write)[1].data, (std::vector<uint8_t>{0x12, 0x34}));
  part_->ResetCounters();
  EXPECT_EQ(part_->Operations() + part_->Reads() + part_->Enables(), 0u);
  EXPECT_TRUE(part_->Log().empty());
}

TEST_F(FlashChipTest, FailedOperationHasNoEffect) {
  part_->FailOperation(2);  // numbered across erases and writes
  uint8_t data[1] = {0x00};
  ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
  EXPECT_EQ(flash().Write(kBase, 1, data), EFI_SUCCESS);
  // This erase is operation 2, after the write. The fault hits once, and the next write succeeds.
  EXPECT_EQ(flash().Erase(kBase + 0x1000, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash().Write(kBase + 1, 1, data), EFI_SUCCESS);
  FillCells(0x00);
  EXPECT_EQ(flash().Erase(kBase, 1), EFI_SUCCESS);
  EXPECT_EQ(CountOf(0xFF), 0x1000u);
  // The failed erase keeps its number: two writes and two erases make four.
  EXPECT_EQ(part_->Operations(), 4u);
}

TEST_F(FlashChipTest, FailedCallOfOneKind) {
  // These faults count calls of one kind only, so the reads do not bring the Enable fault closer.
  // Each one fires once: read 3 and the second Enable succeed.
  part_->FailCall(FlashCall::Read, 2);
  part_->FailCall(FlashCall::Enable, 1);
  uint8_t buffer[1] = {0};
  EXPECT_EQ(flash().Read(kBase, 1, buffer), EFI_SUCCESS);
  EXPECT_EQ(flash().Read(kBase, 1, buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash().Read(kBase, 1, buffer), EFI_SUCCESS);
  EXPECT_EQ(flash().Enable(), EFI_DEVICE_ERROR);
  // A failed Enable leaves the lock closed.
  EXPECT_FALSE(part_->Enabled());
  EXPECT_EQ(flash().Enable(), EFI_SUCCESS);
  EXPECT_TRUE(part_->Enabled());
}

TEST_F(FlashChipTest, PowerCutAfterAnOperationFreezesTheFlash) {
  part_->CutPowerAfter(1);
  uint8_t data[1] = {0x00};
  ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
  EXPECT_EQ(flash().Write(kBase, 1, data), EFI_SUCCESS);  // operation 1 is carried out
  EXPECT_FALSE(part_->PowerOn());
  const std::vector<uint8_t> atCut = part_->Cells();
  uint8_t buffer[1] = {0};
  EXPECT_EQ(flash().Write(kBase + 1, 1, data), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash().Erase(kBase, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash().Read(kBase, 1, buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash().Enable(), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash().Disable(), EFI_DEVICE_ERROR);
  EXPECT_EQ(part_->Cells(), atCut);
  // Calls made without power fail as device errors and are not held against the caller as
  // violations.
  EXPECT_TRUE(part_->Violations().empty());

  part_->RestorePower();  // a reboot: content kept, writes locked again
  EXPECT_FALSE(part_->Enabled());
  EXPECT_EQ(flash().Read(kBase, 1, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x00);
}

TEST_F(FlashChipTest, PowerCutDuringAnOperationLeavesAPrefix) {
  // Operation 1 stops after 3 of its bytes: offsets 16 to 18 are written and 19 to 23 keep 0xFF,
  // yet the caller sees only an error.
  part_->CutPowerDuring(1, 3);
  uint8_t data[8] = {};
  ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
  EXPECT_EQ(flash().Write(kBase + 16, 8, data), EFI_DEVICE_ERROR);
  EXPECT_FALSE(part_->PowerOn());
  EXPECT_EQ(part_->Bytes(kBase + 15, 10),
            (std::vector<uint8_t>{0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  part_->RestorePower();
  FillCells(0x00);
  // Numbering continues across RestorePower: the torn write was operation 1, so the erase below is
  // 2. Its 0x1800 bytes end in the middle of the second block, at 0x27FF.
  part_->CutPowerDuring(2, 0x1800);
  // Needed again, since restoring power leaves the part locked.
  ASSERT_EQ(flash().Enable(), EFI_SUCCESS);
  EXPECT_EQ(flash().Erase(kBase + 0x1000, 0x2000), EFI_DEVICE_ERROR);
  EXPECT_EQ(CountOf(0xFF), 0x1800u);
  EXPECT_EQ(*part_->At(kBase + 0x1000), 0xFF);
  EXPECT_EQ(*part_->At(kBase + 0x27FF), 0xFF);
  EXPECT_EQ(*part_->At(kBase + 0x2800), 0x00);
}

TEST_F(FlashChipTest, FileHoldsTheRangeAsThePartDoes) {
  // The pattern repeats every 256 bytes, so both areas would begin with the same byte. The 0x5A
  // marks the start of the spare area and makes the order in the file visible.
  for (size_t i = 0; i < part_->Size(); ++i)
    part_->Cells()[i] = static_cast<uint8_t>(i * 7);
  *part_->At(part_->SpareAddress()) = 0x5A;
  // The process id keeps test processes running side by side from sharing a file.
  const std::string path = ::testing::TempDir() + "flash_part_" + std::to_string(getpid()) + ".bin";
  ASSERT_TRUE(part_->Save(path));
  const std::vector<uint8_t> saved = part_->Cells();

  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> raw((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  ASSERT_EQ(raw.size(), 2 * kArea);
  EXPECT_EQ(raw[kArea], 0x5A);  // the spare area follows the main area

  // The old part goes first. Assigning directly would construct the new one while the old still
  // exists, and Current() names a single part.
  part_.reset();
  part_ = std::make_unique<FlashChip>(kArea, true);
  ASSERT_TRUE(part_->Load(path));
  EXPECT_EQ(part_->Cells(), saved);

  part_.reset();
  part_ = std::make_unique<FlashChip>(kArea, false);  // one area: the file is too long
  EXPECT_FALSE(part_->Load(path));
  // A refused file leaves the cells as they were, here still erased.
  EXPECT_EQ(CountOf(0xFF), kArea);
  EXPECT_FALSE(part_->Load(path + ".missing"));
  std::remove(path.c_str());
}

class FlashProviderTest : public test::MachineTest {};

TEST_F(FlashProviderTest, InstallsTheProviderIntoSmm) {
  FlashChip part(kArea, false);
  ASSERT_EQ(part.Install(machine()), EFI_SUCCESS);
  auto* provider =
      static_cast<FlashProviderProtocol*>(machine().FindSmmProtocol(kFlashProviderProtocolGuid));
  ASSERT_EQ(provider, part.Provider());
  FlashInterface* flash = nullptr;
  EXPECT_EQ(provider->GetFlashInterface(&flash), EFI_SUCCESS);
  EXPECT_EQ(flash, part.Interface());
  EXPECT_EQ(provider->GetFlashInterface(nullptr), EFI_INVALID_PARAMETER);

  // Success with a null interface: a caller has to check the pointer as well as the status.
  part.SetProviderAnswer(EFI_SUCCESS, true);
  EXPECT_EQ(provider->GetFlashInterface(&flash), EFI_SUCCESS);
  EXPECT_EQ(flash, nullptr);
  part.SetProviderAnswer(EFI_NOT_READY);
  EXPECT_EQ(provider->GetFlashInterface(&flash), EFI_NOT_READY);
}

TEST_F(FlashProviderTest, ViolationsBecomeMachineFaults) {
  FlashChip part(kArea, false);
  ASSERT_EQ(part.Install(machine()), EFI_SUCCESS);
  // No Enable came before, so the erase is refused. Once installed, the part passes the violation
  // on to the machine, and TakeFaults collects it.
  EXPECT_EQ(part.Interface()->Erase(kBase, 1), EFI_WRITE_PROTECTED);
  const std::vector<std::string> faults = machine().TakeFaults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("flash part: Erase"), std::string::npos) << faults[0];
}

}  // namespace
