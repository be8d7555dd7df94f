// The MOR lock and the start-up wiring around it on the booted driver, natively linked and as the
// PE32+ image: a repeated ready-to-lock notification, a key request whose own store of the lock
// value is refused as unsupported, and the policy SMI handler that a start-up failing before its
// second stage leaves registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/PolicySmiClient.h"
#include "host/StatusText.h"
#include "tests/frame/BootedDriver.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/smi/PolicySmiHandler.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::u16string kLockName = u"MemoryOverwriteRequestControlLock";
const std::u16string kMorName = u"MemoryOverwriteRequestControl";
const Bytes kKey = {0x5D, 0xA1, 0x0E, 0x77, 0xC2, 0x39, 0xF4, 0x8B};

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// A platform check handler that answers EFI_UNSUPPORTED to the next write it sees while armed,
// and lets every other write pass.
bool gRefuseNextWrite = false;
EFI_STATUS EFIAPI RefuseNextWrite(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  if (!gRefuseNextWrite) return EFI_SUCCESS;
  gRefuseNextWrite = false;
  return EFI_UNSUPPORTED;
}

host::PolicyFields LockNow(const std::u16string& name) {
  host::PolicyFields fields;
  fields.nameSpace = test::kBootVendor;
  fields.name = name;
  fields.lockType = VARIABLE_POLICY_TYPE_LOCK_NOW;
  return fields;
}

class MorReviewTest : public test::BootedDriverTest {
 protected:
  EFI_STATUS Set(const std::u16string& text, const EFI_GUID& guid, const Bytes& value) {
    std::vector<CHAR16> name(text.begin(), text.end());
    name.push_back(0);
    EFI_GUID vendor = guid;
    Bytes data = value;
    return platform().ServiceTable()->SetVariable(name.data(), &vendor, NV_BS_RT, data.size(),
                                                  data.empty() ? nullptr : data.data());
  }
  void TearDown() override {
    gRefuseNextWrite = false;
    BootedDriverTest::TearDown();
  }
  test::ReadBack StoredLock() { return Read(*SmmVariable(), kLockName, kMorControlLockGuid); }
};

TEST_P(MorReviewTest, ARepeatedReadyToLockLeavesALockInForceAsStored) {
  Platform();
  ASSERT_EQ(EFI_SUCCESS, Start());
  platform().SignalReadyToLock();
  ASSERT_EQ(EFI_SUCCESS, Set(kLockName, kMorControlLockGuid, kKey));
  ASSERT_EQ(Bytes{MOR_LOCK_WITH_KEY}, StoredLock().data);

  // Another installation of the ready-to-lock protocol notifies the driver again.
  static int secondInterface = 0;
  ASSERT_EQ(EFI_SUCCESS,
            machine().InstallSmmProtocol(kSmmReadyToLockProtocolGuid, &secondInterface));
  EXPECT_EQ(Bytes{MOR_LOCK_WITH_KEY}, StoredLock().data) << "the stored lock no longer tells";
  EXPECT_EQ(EFI_ACCESS_DENIED, Set(kMorName, kMorControlGuid, {MOR_CLEAR_MEMORY}));
  EXPECT_EQ(EFI_SUCCESS, Set(kLockName, kMorControlLockGuid, kKey));
  EXPECT_EQ(Bytes{MOR_LOCK_UNLOCKED}, StoredLock().data);
}

// The filter's own store of the lock value is refused with EFI_UNSUPPORTED, the answer that
// otherwise means "not handled": the request the filter has acted on must not go on to be stored
// with the caller's eight key bytes.
TEST_P(MorReviewTest, AnOwnWriteRefusedAsUnsupportedNeverStoresTheKey) {
  struct Case {
    const char* what;
    bool lockFirst;      // the key already holds the lock when the request comes
    uint8_t storedLock;  // the stored value left from before the request
    bool lockedAfter;
  };
  const Case cases[] = {
      {"locking with a key", false, MOR_LOCK_UNLOCKED, true},
      {"unlocking with the key", true, MOR_LOCK_WITH_KEY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachine();
    Platform();
    ASSERT_EQ(EFI_SUCCESS, Start());
    auto* check = Protocol<VariableCheckProtocol>(kVariableCheckProtocolGuid);
    ASSERT_NE(nullptr, check);
    ASSERT_EQ(EFI_SUCCESS, check->RegisterCheckHandler(RefuseNextWrite));
    platform().SignalReadyToLock();
    if (c.lockFirst) {
      ASSERT_EQ(EFI_SUCCESS, Set(kLockName, kMorControlLockGuid, kKey));
    }

    gRefuseNextWrite = true;
    const EFI_STATUS status = Set(kLockName, kMorControlLockGuid, kKey);
    EXPECT_EQ(EFI_DEVICE_ERROR, status) << host::StatusName(status);
    EXPECT_EQ(Bytes{c.storedLock}, StoredLock().data);
    EXPECT_FALSE(Contains(flash().Cells(), kKey)) << "key bytes in the flash part";
    EXPECT_FALSE(Contains(dxe().NvBuffer(), kKey)) << "key bytes in the DXE NV buffer";
    // The state changed before the store was tried, and stays changed.
    EXPECT_EQ(c.lockedAfter ? EFI_ACCESS_DENIED : EFI_SUCCESS,
              Set(kMorName, kMorControlGuid, {MOR_CLEAR_MEMORY}));
    if (c.lockedAfter) {
      EXPECT_EQ(EFI_SUCCESS, Set(kLockName, kMorControlLockGuid, kKey)) << "the key still opens";
    }
    ExpectCleanMachine();
  }
}

TEST_P(MorReviewTest, APolicySmiHandlerLeftByAFailedStartReturnsItsSnapshotToSmram) {
  // No mailbox: the entry ends before the second stage, after the constructors registered the
  // policy SMI handler.
  host::PlatformConfig config;
  config.dxe.mailbox = false;
  Platform(config);
  ASSERT_EQ(EFI_NOT_FOUND, Start());
  ASSERT_EQ(1u, machine().SmiHandlerCount(kVariablePolicySmiGuid));

  host::PolicySmiClient client(machine());
  const host::PolicyFields fields = LockNow(u"AfterFailure");
  ASSERT_EQ(EFI_SUCCESS, client.Register(host::BuildPolicyEntry(fields)));
  const size_t allocations = machine().SmramAllocationCount();
  const size_t bytes = machine().SmramBytesInUse();
  Bytes table;
  std::string problem;
  EXPECT_EQ(EFI_SUCCESS, client.Dump(&table, &problem)) << problem;
  EXPECT_EQ(host::BuildPolicyEntry(fields), table);
  // The dump's snapshot goes back to the SMM pool it came from.
  EXPECT_EQ(allocations, machine().SmramAllocationCount());
  EXPECT_EQ(bytes, machine().SmramBytesInUse());
  std::string faults;
  for (const std::string& fault : machine().TakeFaults())
    faults += fault + "\n";
  EXPECT_EQ("", faults);
}

INSTANTIATE_TEST_SUITE_P(Forms, MorReviewTest, testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
