// The image entry frame through the Machine, on both forms of the probe driver (linked natively and
// the loaded PE32+ image): what the seven constructors find, how the entry status travels back,
// and the one resource released when start-up fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Frame.h"
#include "common/uefi/Guids.h"
#include "host/Machine.h"
#include "tests/images/ProbeDriver.h"
#include "tests/support/DriverForms.h"
#include "tests/support/MachineTest.h"

namespace {

using host::DriverImage;
using host::Machine;
using host::MachineConfig;

using test::DriverForm;

// The Machine fixture (which fails a test whose driver misused the platform) with the probe.
template <typename Param>
class FrameTest : public test::MachineTestWithParam<Param> {
 protected:
  // The probe in the given form; a PE32+ probe is loaded afresh, so its globals are new.
  static DriverImage LoadProbe(DriverForm form) {
    std::string error;
    DriverImage image = test::LoadDriverForm(form, ProbeImageEntry, ProbeDriverReset,
                                             "test/ProbeDriver.efi", &error);
    EXPECT_TRUE(image.Valid()) << error;
    return image;
  }

  // Installs the control protocol where the probe looks for it (SMM and boot services) and
  // starts the probe. Returns the image's status.
  EFI_STATUS StartProbe(DriverImage& image, EFI_STATUS entryStatus) {
    Machine& machine = this->machine();
    control_.EntryStatus = entryStatus;
    std::memset(&control_.Copied, 0xAA, sizeof(control_.Copied));
    std::memset(&control_.Cleared, 0xAA, sizeof(control_.Cleared));
    EXPECT_EQ(machine.InstallSmmProtocol(kProbeControlProtocolGuid, &control_), EFI_SUCCESS);
    EXPECT_EQ(machine.InstallProtocol(kProbeControlProtocolGuid, &control_), EFI_SUCCESS);
    return machine.Start(image);
  }

  // What every start shows regardless of the platform: the entry ran once, its global pointer was
  // relocated into the image, and the compiler's block copy and fill worked.
  void ExpectProbeRan(const DriverImage& image) {
    EXPECT_EQ(control_.EntryCount, 1u);
    ASSERT_NE(control_.MarkerPointer, nullptr);
    EXPECT_EQ(control_.MarkerPointer, control_.MarkerAddress);
    if (image.IsPe()) {
      const auto pointer = reinterpret_cast<uintptr_t>(control_.MarkerPointer);
      ASSERT_GE(pointer, image.Base());
      ASSERT_LT(pointer - image.Base(), image.Size());
    }
    EXPECT_EQ(*control_.MarkerPointer, PROBE_MARKER);
    const PROBE_BLOCK pattern = ProbePattern();
    EXPECT_EQ(std::memcmp(&control_.Copied, &pattern, sizeof(pattern)), 0);
    const PROBE_BLOCK zero = {};
    EXPECT_EQ(std::memcmp(&control_.Cleared, &zero, sizeof(zero)), 0);
  }

  PROBE_CONTROL_PROTOCOL control_ = {};
};

using FrameFormTest = FrameTest<DriverForm>;

TEST_P(FrameFormTest, ConstructorsFindThePlatform) {
  Machine& machine = this->machine();
  DriverImage image = LoadProbe(GetParam());
  ASSERT_TRUE(image.Valid());
  ASSERT_EQ(StartProbe(image, EFI_SUCCESS), EFI_SUCCESS);
  ExpectProbeRan(image);

  EXPECT_TRUE(control_.InSmm);
  EXPECT_EQ(control_.Smst, machine.Smst());
  ASSERT_EQ(control_.SmramRangeCount, 1u);
  const EFI_SMRAM_DESCRIPTOR expected = machine.SmramDescriptor();
  EXPECT_EQ(std::memcmp(&control_.FirstSmramRange, &expected, sizeof(expected)), 0);
  EXPECT_TRUE(machine.InSmram(control_.SmramRanges, sizeof(EFI_SMRAM_DESCRIPTOR)));
  EXPECT_EQ(control_.HobList, machine.FindConfigurationTable(kHobListGuid));
  EXPECT_NE(control_.HobList, nullptr);

  ASSERT_NE(control_.WorkHeap, nullptr);
  EXPECT_TRUE(machine.InSmram(control_.WorkHeap, WORK_HEAP_SIZE));
  const auto heap = reinterpret_cast<UINT64>(control_.WorkHeap);
  const WORK_HEAP_HEADER& header = control_.WorkHeapHeader;
  EXPECT_EQ(header.BlockAreaStart, heap + 40);
  EXPECT_EQ(header.UsableLength, 65496u);
  EXPECT_EQ(header.LowestDescriptor, 0u);
  EXPECT_EQ(header.DescriptorTop, heap + 0x10000 - 16);
  EXPECT_EQ(header.HighWaterMark, heap + 40);

  EXPECT_NE(control_.BufferValidation, nullptr);
  EXPECT_EQ(control_.BufferValidation, machine.FindSmmProtocol(kBufferValidationProtocolGuid));
  EXPECT_NE(control_.DxeServices, nullptr);
  EXPECT_EQ(control_.DxeServices, machine.FindConfigurationTable(kDxeServicesTableGuid));
}

TEST_P(FrameFormTest, OutsideSmmNothingIsAllocatedAndTheEntryStillRuns) {
  MachineConfig config;
  config.inSmm = false;
  RemakeMachine(config);
  Machine& machine = this->machine();
  DriverImage image = LoadProbe(GetParam());
  ASSERT_TRUE(image.Valid());
  const size_t bootBlocks = machine.BootPoolAllocationCount();
  EXPECT_EQ(StartProbe(image, EFI_SUCCESS), EFI_SUCCESS);
  ExpectProbeRan(image);

  EXPECT_FALSE(control_.InSmm);
  EXPECT_EQ(control_.Smst, nullptr);
  EXPECT_EQ(control_.SmramRanges, nullptr);
  EXPECT_EQ(control_.SmramRangeCount, 0u);
  EXPECT_EQ(control_.WorkHeap, nullptr);
  EXPECT_EQ(control_.BufferValidation, nullptr);
  EXPECT_EQ(machine.SmramAllocationCount(), 0u);
  EXPECT_EQ(machine.BootPoolAllocationCount(), bootBlocks);
  // The configuration tables do not depend on SMM.
  EXPECT_EQ(control_.HobList, machine.FindConfigurationTable(kHobListGuid));
  EXPECT_EQ(control_.DxeServices, machine.FindConfigurationTable(kDxeServicesTableGuid));
}

TEST_P(FrameFormTest, AbsentPlatformPiecesStayAbsent) {
  MachineConfig config;
  config.installSmmAccess2 = false;
  config.installBufferValidation = false;
  config.installDxeServices = false;
  RemakeMachine(config);
  Machine& machine = this->machine();
  DriverImage image = LoadProbe(GetParam());
  ASSERT_TRUE(image.Valid());
  EXPECT_EQ(StartProbe(image, EFI_SUCCESS), EFI_SUCCESS);
  ExpectProbeRan(image);

  EXPECT_EQ(control_.Smst, machine.Smst());
  EXPECT_EQ(control_.SmramRanges, nullptr);
  EXPECT_EQ(control_.SmramRangeCount, 0u);
  EXPECT_EQ(control_.BufferValidation, nullptr);
  EXPECT_EQ(control_.DxeServices, nullptr);
  EXPECT_NE(control_.WorkHeap, nullptr);
  EXPECT_EQ(machine.SmramAllocationCount(), 1u) << "the work heap alone";
}

INSTANTIATE_TEST_SUITE_P(Forms, FrameFormTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

// The status the driver entry returns, and whether the image must release its range table.
struct EntryCase {
  const char* name;
  EFI_STATUS status;
};

using FrameEntryStatusTest = FrameTest<std::tuple<DriverForm, EntryCase>>;

TEST_P(FrameEntryStatusTest, ImageReturnsTheEntryStatusAndFreesTheRangeTableOnlyOnError) {
  const auto& [form, entry] = GetParam();
  Machine& machine = this->machine();
  DriverImage image = LoadProbe(form);
  ASSERT_TRUE(image.Valid());
  EXPECT_EQ(StartProbe(image, entry.status), entry.status);
  ExpectProbeRan(image);
  ASSERT_NE(control_.SmramRanges, nullptr);
  ASSERT_NE(control_.WorkHeap, nullptr);

  if (EFI_ERROR(entry.status)) {
    // Only the work heap is left: its block and exactly its bytes.
    EXPECT_EQ(machine.SmramAllocationCount(), 1u);
    EXPECT_EQ(machine.SmramBytesInUse(), WORK_HEAP_SIZE);
    // The range table's address is no longer an allocation: freeing it again is refused.
    EXPECT_EQ(machine.Smst()->SmmFreePool(control_.SmramRanges), EFI_INVALID_PARAMETER);
    EXPECT_EQ(machine.TakeFaults().size(), 1u);
  } else {
    EXPECT_EQ(machine.SmramAllocationCount(), 2u);
    EXPECT_EQ(machine.SmramBytesInUse(), WORK_HEAP_SIZE + sizeof(EFI_SMRAM_DESCRIPTOR));
    const EFI_SMRAM_DESCRIPTOR expected = machine.SmramDescriptor();
    EXPECT_EQ(std::memcmp(control_.SmramRanges, &expected, sizeof(expected)), 0);
  }
}

const EntryCase kEntryCases[] = {
    {"Success", EFI_SUCCESS},         {"Warning", EFI_WARN_STALE_DATA},
    {"Unsupported", EFI_UNSUPPORTED}, {"OutOfResources", EFI_OUT_OF_RESOURCES},
    {"LoadError", EFI_LOAD_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Statuses, FrameEntryStatusTest,
                         ::testing::Combine(::testing::ValuesIn(test::BuiltDriverForms()),
                                            ::testing::ValuesIn(kEntryCases)),
                         [](const auto& info) {
                           return test::DriverFormName(std::get<0>(info.param)) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
