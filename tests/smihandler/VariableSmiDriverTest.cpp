// The whole VarSmm driver, linked natively and as the built PE32+ image, answering the variable
// SMI through the client as the OS-side driver would send it: the four services, the lock,
// property and runtime requests, and no SMRAM left allocated by any request.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/FlashChip.h"
#include "host/StatusText.h"
#include "host/VarSmmPlatform.h"
#include "host/VariableSmiClient.h"
#include "tests/support/DriverForms.h"
#include "tests/support/MachineTest.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/DriverEntry.h"

namespace {

using test::DriverForm;
using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x10000;
constexpr EFI_GUID kVendor = {
    0x6D0C4B3A, 0x2E1F, 0x4A5B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};
constexpr UINT32 NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// revision 1, no flags, any attributes, 1 to 64 bytes
const Bytes kProperty = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};

using Names = std::set<std::pair<std::u16string, uint32_t>>;

class VariableSmiDriverTest : public test::MachineTestWithParam<DriverForm> {
 protected:
  void SetUp() override {
    MachineTestWithParam::SetUp();
    flash_ = std::make_unique<host::FlashChip>(kArea, true);
    platform_ = std::make_unique<host::VarSmmPlatform>(machine(), *flash_);
    std::string error;
    image_ =
        test::LoadDriverForm(GetParam(), VarSmmImageEntry, ResetVarSmmState, "VarSmm.efi", &error);
    ASSERT_TRUE(image_.Valid()) << error;
    const EFI_STATUS started = platform_->Start(image_);
    ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
    client_ = std::make_unique<host::VariableSmiClient>(machine());
  }
  void TearDown() override {
    client_.reset();
    platform_.reset();
    flash_.reset();
    MachineTestWithParam::TearDown();
  }

  host::VariableSmiClient& client() { return *client_; }

  // Runs one request and fails when it left SMRAM allocated (or freed someone else's).
  template <typename Request>
  auto NoLeak(const char* what, Request request) {
    const size_t before = machine().SmramAllocationCount();
    auto result = request();
    EXPECT_EQ(before, machine().SmramAllocationCount()) << what << ": SMRAM allocations";
    return result;
  }

  // Every (name, GUID) the walk from the empty name returns; fails on a repeat or an error.
  Names Walk() {
    Names names;
    std::u16string name;
    EFI_GUID guid = {};
    for (int step = 0; step < 200; ++step) {
      const EFI_STATUS status = NoLeak("next", [&] { return client().GetNext(&name, &guid); });
      if (status == EFI_NOT_FOUND) return names;
      EXPECT_EQ(EFI_SUCCESS, status) << host::StatusName(status);
      if (status != EFI_SUCCESS) return names;
      EXPECT_TRUE(names.insert({name, guid.Data1}).second) << "returned twice";
    }
    ADD_FAILURE() << "the walk does not end";
    return names;
  }

  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  std::unique_ptr<host::VariableSmiClient> client_;
  host::DriverImage image_;
};

TEST_P(VariableSmiDriverTest, TheFourServicesAnswerThroughTheSmi) {
  EXPECT_EQ(1u, machine().SmiHandlerCount(kNvramMailboxGuid));

  const Bytes value(40, 0x77);
  EXPECT_EQ(EFI_SUCCESS,
            NoLeak("set", [&] { return client().Set(u"Durable", kVendor, NV_BS_RT, value); }));
  EXPECT_EQ(EFI_SUCCESS, NoLeak("set", [&] {
              return client().Set(u"Fleeting", kVendor, BS_RT, {1, 2, 3});
            }));

  const host::SmiVariable read = NoLeak("get", [&] { return client().Get(u"Durable", kVendor); });
  EXPECT_EQ(EFI_SUCCESS, read.status);
  EXPECT_EQ(value, read.data);
  EXPECT_EQ(NV_BS_RT, read.attributes);
  const host::SmiVariable sized =
      NoLeak("get size", [&] { return client().Get(u"Durable", kVendor, 0); });
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, sized.status);
  EXPECT_EQ(value.size(), sized.dataSize);

  const Names names = Walk();
  EXPECT_EQ(1u, names.count({u"Durable", kVendor.Data1}));
  EXPECT_EQ(1u, names.count({u"Fleeting", kVendor.Data1}));

  const host::SmiQueryInfo info = NoLeak("query", [&] { return client().Query(NV_BS); });
  EXPECT_EQ(EFI_SUCCESS, info.status);
  EXPECT_EQ(kArea, info.maximumStorageSize);
  EXPECT_GT(info.remainingStorageSize, 0u);
  EXPECT_LT(info.remainingStorageSize, info.maximumStorageSize);
  EXPECT_GT(info.maximumVariableSize, 0u);

  // Deleted, it is gone from reads and from the walk.
  EXPECT_EQ(EFI_SUCCESS,
            NoLeak("delete", [&] { return client().Set(u"Durable", kVendor, 0, {}); }));
  EXPECT_EQ(EFI_NOT_FOUND, client().Get(u"Durable", kVendor).status);
  EXPECT_EQ(0u, Walk().count({u"Durable", kVendor.Data1}));
}

TEST_P(VariableSmiDriverTest, LockIsAcceptedAndPropertiesRoundTrip) {
  // Before ready-to-lock a lock request registers a lock-now policy (the table's first entry
  // allocates it); asked again, the variable is locked already.
  EXPECT_EQ(EFI_SUCCESS, client().Lock(u"Durable", kVendor));
  EXPECT_EQ(EFI_SUCCESS, NoLeak("lock again", [&] { return client().Lock(u"Durable", kVendor); }));

  EXPECT_EQ(EFI_SUCCESS, client().SetProperty(u"Sized", kVendor, kProperty));
  Bytes property;
  EXPECT_EQ(EFI_SUCCESS, NoLeak("get property", [&] {
              return client().GetProperty(u"Sized", kVendor, &property);
            }));
  EXPECT_EQ(kProperty, property);
  EXPECT_EQ(EFI_NOT_FOUND, client().GetProperty(u"Unsized", kVendor, &property));
  // While registration is open the property does not bound a write.
  EXPECT_EQ(EFI_SUCCESS, client().Set(u"Sized", kVendor, NV_BS_RT, Bytes(65, 1)));
}

TEST_P(VariableSmiDriverTest, AfterTheRuntimeRequestOnlyRuntimeVariablesAreSeen) {
  ASSERT_EQ(EFI_SUCCESS, client().Set(u"BootOnly", kVendor, NV_BS, {1}));
  ASSERT_EQ(EFI_SUCCESS, client().Set(u"Everywhere", kVendor, NV_BS_RT, {2}));
  EXPECT_EQ(EFI_SUCCESS, client().Get(u"BootOnly", kVendor).status);

  EXPECT_EQ(EFI_SUCCESS, NoLeak("runtime", [&] { return client().RuntimeBegun(); }));
  EXPECT_EQ(EFI_NOT_FOUND, client().Get(u"BootOnly", kVendor).status);
  EXPECT_EQ(Bytes{2}, client().Get(u"Everywhere", kVendor).data);
  const Names names = Walk();
  EXPECT_EQ(0u, names.count({u"BootOnly", kVendor.Data1}));
  EXPECT_EQ(1u, names.count({u"Everywhere", kVendor.Data1}));
  // The runtime request may come again; write restriction only once.
  EXPECT_EQ(EFI_SUCCESS, client().RuntimeBegun());
  EXPECT_EQ(EFI_SUCCESS, client().WriteRestriction());
  EXPECT_EQ(EFI_ALREADY_STARTED, client().WriteRestriction());
}

INSTANTIATE_TEST_SUITE_P(Forms, VariableSmiDriverTest,
                         ::testing::ValuesIn(test::BuiltDriverForms()), test::DriverFormTestName);

}  // namespace
