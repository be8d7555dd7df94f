// Snapshots of the Machine and the flash part: what a driver or a request changed after the save
// is undone in place by a restore, and what existed before keeps its address and its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "tests/support/MachineTest.h"

namespace {

constexpr EFI_GUID kProtocol = {0x5A5A0001, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kHandlerType = {0x5A5A0002, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

int gHandlerCalls = 0;

EFI_STATUS EFIAPI CountingHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  ++gHandlerCalls;
  return EFI_SUCCESS;
}

using MachineSnapshotTest = test::MachineTest;

TEST_F(MachineSnapshotTest, MemoryBlocksGoBackToWhatTheyHeldAndNewOnesAreFreed) {
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  VOID* kept = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 64, &kept), EFI_SUCCESS);
  std::memset(kept, 0x11, 64);
  const size_t bytes = machine().SmramBytesInUse();
  const auto saved = machine().Save();

  std::memset(kept, 0x22, 64);
  VOID* added = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 4096, &added), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmFreePool(kept), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &pages),
            EFI_SUCCESS);

  machine().Restore(*saved);
  EXPECT_EQ(machine().SmramBytesInUse(), bytes);
  EXPECT_EQ(machine().SmramAllocationCount(), 1u);
  const std::vector<uint8_t> expected(64, 0x11);
  EXPECT_EQ(std::memcmp(kept, expected.data(), 64), 0);
  // The blocks made since are free again: the kept block frees once, the others not at all.
  EXPECT_EQ(smst->SmmFreePool(added), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmFreePages(pages, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine().TakeFaults().size(), 2u);
  EXPECT_EQ(smst->SmmFreePool(kept), EFI_SUCCESS);
}

TEST_F(MachineSnapshotTest, RegistrationsMadeSinceAreGoneAndEarlierOnesStay) {
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  static uint64_t interface = 0;
  EFI_HANDLE before = nullptr;
  ASSERT_EQ(machine().InstallSmmProtocol(kProtocol, &interface, &before), EFI_SUCCESS);
  const size_t installs = machine().SmmInstallCount();
  const auto saved = machine().Save();

  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(CountingHandler, &kHandlerType, &dispatch), EFI_SUCCESS);
  ASSERT_EQ(machine().InstallSmmProtocol(kProtocol, &interface), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocol, &interface, sizeof interface),
            EFI_SUCCESS);
  machine().RecordFault("a fault after the save");

  machine().Restore(*saved);
  EXPECT_EQ(machine().SmiHandlerCount(kHandlerType), 0u);
  UINTN size = 0;
  EXPECT_EQ(machine().TriggerSmiRaw(kHandlerType, nullptr, &size), EFI_NOT_FOUND);
  EXPECT_EQ(gHandlerCalls, 0);
  EXPECT_EQ(machine().SmmProtocols(kProtocol).size(), 1u);
  EXPECT_EQ(machine().SmmInstallCount(), installs);
  EXPECT_EQ(machine().FindSmmConfigurationTable(kProtocol), nullptr);
  EXPECT_TRUE(machine().Faults().empty());
  // The handle from before the save is still the Machine's: a second protocol goes onto it.
  EFI_HANDLE same = before;
  EXPECT_EQ(machine().InstallSmmProtocol(kHandlerType, &interface, &same), EFI_SUCCESS);
  EXPECT_EQ(same, before);
}

TEST(FlashChipSnapshotTest, CellsGoBackInPlaceWithThePowerState) {
  host::FlashChip flash(0x1000, true);
  flash.Cells()[5] = 0x12;
  flash.CutPowerAfter(3);
  const host::FlashChip::Saved saved = flash.Save();
  uint8_t* cells = flash.Cells().data();

  flash.Cells()[5] = 0x00;
  flash.Cells()[0x1800] = 0x00;
  flash.RestorePower();
  flash.ClearFaults();

  flash.Restore(saved);
  EXPECT_EQ(flash.Cells().data(), cells);
  EXPECT_EQ(flash.Cells()[5], 0x12);
  EXPECT_EQ(flash.Cells()[0x1800], 0xFF);
  EXPECT_TRUE(flash.PowerOn());
  EXPECT_EQ(flash.Operations(), 0u);
}

}  // namespace
