// The Machine fixture reports what the Machine recorded as failures of the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/MachineTest.h"

namespace {

// Makes the Machine record misuse on purpose and catches the failure that ExpectCleanMachine then
// adds. That call also takes the records away, so the same check in TearDown finds nothing and the
// test passes. gFixture lets the caught statements reach the running fixture; SetUp points it at
// the new one before each test body.
test::MachineTest* gFixture = nullptr;

class MachineFixtureTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    gFixture = this;
  }
};

TEST_F(MachineFixtureTest, MissingServicesAndFaultsFailTheTest) {
  (void)reinterpret_cast<EFI_STATUS(EFIAPI*)()>(machine().BootServices()->LoadImage)();
  (void)machine().Smst()->SmmFreePool(nullptr);
  EXPECT_NONFATAL_FAILURE(gFixture->ExpectCleanMachine(),
                          "missing service: BootServices.LoadImage");
  // Each record is reported once.
  EXPECT_TRUE(machine().MissingServices().empty());
  EXPECT_TRUE(machine().Faults().empty());
}

TEST_F(MachineFixtureTest, FaultsAloneFailTheTest) {
  machine().RecordFault("flash part: write to a protected block");
  EXPECT_NONFATAL_FAILURE(gFixture->ExpectCleanMachine(),
                          "fault: flash part: write to a protected block");
}

TEST_F(MachineFixtureTest, RemadeMachineStartsClean) {
  VOID* buffer = nullptr;
  ASSERT_EQ(machine().Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &buffer), EFI_SUCCESS);
  host::MachineConfig config;
  config.inSmm = false;
  RemakeMachine(config);
  // The allocation above was never freed, so a count of zero shows that the old Machine's pool did
  // not carry over.
  EXPECT_EQ(machine().SmramAllocationCount(), 0u);
  EXPECT_EQ(host::Machine::Current(), &machine());
}

}  // namespace
