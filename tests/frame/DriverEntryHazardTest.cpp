// The booted VarSmm driver, natively linked and as the PE32+ image: the SMM ready-to-lock point
// closes the check registries and refuses late lock and property requests, a DXE completion
// function that lies inside SMRAM is refused instead of called, and the variable SMI handler that
// a failed start-up leaves registered still returns its SMRAM copies to SMRAM.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Frame.h"
#include "common/uefi/Guids.h"
#include "host/FlashChip.h"
#include "host/StatusText.h"
#include "host/VarSmmPlatform.h"
#include "host/VariableSmiClient.h"
#include "tests/support/DriverForms.h"
#include "tests/support/MachineTest.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/DriverEntry.h"

namespace {

using test::DriverForm;
using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x10000;
constexpr EFI_GUID kVendor = {
    0x3E5A9C17, 0x6B20, 0x4D81, {0x9A, 0x4C, 0x1F, 0x07, 0xB2, 0x58, 0xE3, 0x6D}};
constexpr UINT32 NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Revision 1, read-only, any attributes, 1 to 64 bytes.
const Bytes kReadOnlyProperty = {1, 0, 1, 0, 0,  0, 0, 0, 1, 0, 0, 0,
                                 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};
// Revision 1, no flags, any attributes, 1 to 64 bytes.
const Bytes kSizedProperty = {1, 0, 0, 0, 0,  0, 0, 0, 1, 0, 0, 0,
                              0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};

// The platform's buffer validation, with one more address it reports as lying inside SMRAM.
decltype(BufferValidationProtocol::IsBufferOutsideSmram) gPlatformValidation = nullptr;
UINT64 gInsideSmram = 0;

EFI_STATUS EFIAPI ValidateWithOneMoreSmramAddress(UINT64 Buffer, UINT64 Size) {
  if (gInsideSmram >= Buffer && gInsideSmram - Buffer < Size) return EFI_ACCESS_DENIED;
  return gPlatformValidation(Buffer, Size);
}

class DriverEntryHazardTest : public test::MachineTestWithParam<DriverForm> {
 protected:
  void SetUp() override {
    MachineTestWithParam::SetUp();
    flash_ = std::make_unique<host::FlashChip>(kArea, true);
    platform_ = std::make_unique<host::VarSmmPlatform>(machine(), *flash_);
    std::string error;
    image_ =
        test::LoadDriverForm(GetParam(), VarSmmImageEntry, ResetVarSmmState, "VarSmm.efi", &error);
    ASSERT_TRUE(image_.Valid()) << error;
  }
  void TearDown() override {
    if (gPlatformValidation != nullptr) {
      Validation()->IsBufferOutsideSmram = gPlatformValidation;
      gPlatformValidation = nullptr;
    }
    gInsideSmram = 0;
    platform_.reset();
    flash_.reset();
    MachineTestWithParam::TearDown();
  }

  BufferValidationProtocol* Validation() {
    return static_cast<BufferValidationProtocol*>(
        machine().FindSmmProtocol(kBufferValidationProtocolGuid));
  }
  // From now on the platform's buffer validation reports Address as lying inside SMRAM.
  void ReportInsideSmram(UINT64 Address) {
    BufferValidationProtocol* validation = Validation();
    ASSERT_NE(nullptr, validation);
    gPlatformValidation = validation->IsBufferOutsideSmram;
    gInsideSmram = Address;
    validation->IsBufferOutsideSmram = ValidateWithOneMoreSmramAddress;
  }

  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  host::DriverImage image_;
};

TEST_P(DriverEntryHazardTest, TheReadyToLockPointClosesTheRegistriesAndRefusesLateRequests) {
  const EFI_STATUS started = platform_->Start(image_);
  ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
  host::VariableSmiClient client(machine());
  // While the platform is open: a variable, then a read-only property over it.
  ASSERT_EQ(EFI_SUCCESS, client.Set(u"Sealed", kVendor, NV_BS_RT, {1}));
  ASSERT_EQ(EFI_SUCCESS, client.SetProperty(u"Sealed", kVendor, kReadOnlyProperty));

  platform_->SignalReadyToLock();

  auto* check =
      static_cast<VariableCheckProtocol*>(machine().FindSmmProtocol(kVariableCheckProtocolGuid));
  ASSERT_NE(nullptr, check);
  VariableProperty late = {};
  std::memcpy(&late, kSizedProperty.data(), sizeof late);
  struct Case {
    const char* what;
    std::function<EFI_STATUS()> request;
    EFI_STATUS status;
  };
  // In this order: the first write after the lock point is the one that finds the property.
  const Case cases[] = {
      {"a write to the read-only variable from outside SMM",
       [&] { return client.Set(u"Sealed", kVendor, NV_BS_RT, {2}); }, EFI_WRITE_PROTECTED},
      {"a property set request",
       [&] { return client.SetProperty(u"Late", kVendor, kSizedProperty); }, EFI_ACCESS_DENIED},
      {"a lock request", [&] { return client.Lock(u"Late", kVendor); }, EFI_ACCESS_DENIED},
      {"a property set through the check protocol",
       [&] {
         std::u16string name = u"Late";
         EFI_GUID guid = kVendor;
         return check->SetVariableProperty(name.data(), &guid, &late);
       },
       EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EFI_STATUS status = c.request();
    EXPECT_EQ(c.status, status) << host::StatusName(status);
  }
  EXPECT_EQ(Bytes{1}, client.Get(u"Sealed", kVendor).data);
  Bytes property;
  EXPECT_EQ(EFI_NOT_FOUND, client.GetProperty(u"Late", kVendor, &property));
}

TEST_P(DriverEntryHazardTest, ACompletionFunctionInsideSmramIsNeverCalled) {
  // The completion address the DXE side put into "NvramMailBox".
  const Bytes mailbox = platform_->Dxe().MailboxBytes();
  ASSERT_EQ(sizeof(MailboxData), mailbox.size());
  UINT64 completion = 0;
  std::memcpy(&completion, mailbox.data() + offsetof(MailboxData, DxeCompletion),
              sizeof completion);
  ASSERT_NE(0u, completion);
  ReportInsideSmram(completion);

  const EFI_STATUS started = platform_->Start(image_);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, started) << host::StatusName(started);
  EXPECT_EQ(0, platform_->Dxe().CompletionCalls());
  EXPECT_EQ(nullptr, machine().FindSmmConfigurationTable(kRuntimeAccessBypassTableGuid));
}

TEST_P(DriverEntryHazardTest, TheSmiHandlerAFailedStartLeavesBehindReturnsItsCopiesToSmram) {
  // The completion function fails after the second stage registered the SMI handler: the handler
  // stays, while the image entry releases what its constructors took.
  host::PlatformConfig config;
  config.dxe.completionStatus = EFI_DEVICE_ERROR;
  platform_.reset();
  platform_ = std::make_unique<host::VarSmmPlatform>(machine(), *flash_, config);
  ASSERT_EQ(EFI_DEVICE_ERROR, platform_->Start(image_));
  ASSERT_EQ(1u, machine().SmiHandlerCount(kNvramMailboxGuid));

  const size_t allocations = machine().SmramAllocationCount();
  const size_t bytes = machine().SmramBytesInUse();
  host::VariableSmiClient client(machine());
  (void)client.Set(u"AfterFailure", kVendor, NV_BS_RT, {1});
  (void)client.Get(u"AfterFailure", kVendor);
  // Each request's name and data copies go back to the SMM pool they came from.
  EXPECT_EQ(allocations, machine().SmramAllocationCount());
  EXPECT_EQ(bytes, machine().SmramBytesInUse());
  std::string faults;
  for (const std::string& fault : machine().TakeFaults())
    faults += fault + "\n";
  EXPECT_EQ("", faults);
}

INSTANTIATE_TEST_SUITE_P(Forms, DriverEntryHazardTest,
                         ::testing::ValuesIn(test::BuiltDriverForms()), test::DriverFormTestName);

}  // namespace
