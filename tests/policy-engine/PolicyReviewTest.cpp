// Faults found in the policy engine on review, each pinned by the case that showed it: the engine
// answers nothing but EFI_NOT_READY until start-up has set it up, whatever the arguments; and once
// the OS runs, its own reads still see variables that only boot services may read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/StatusText.h"
#include "host/VariableSmiClient.h"
#include "tests/frame/BootedDriver.h"
#include "tests/support/MachineTest.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/Constructors.h"

namespace {

constexpr EFI_GUID kVendor = {0x7E1D5A33, 0x2C4B, 0x4A91, {8, 7, 6, 5, 4, 3, 2, 1}};

// The engine as loaded: start-up has not run ResetVariablePolicy yet.
class PolicyReviewTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ResetVarSmmState();
  }
  void TearDown() override {
    MachineTest::TearDown();
    ResetVarSmmState();
  }
};

// Before set-up there is no table and no reader to judge anything by, so no operation may answer
// as if there were one: not the switch-off request (which would claim that policies are in force)
// and not a lock request with bad arguments (which would look like a refusal of the name).
TEST_F(PolicyReviewTest, BeforeSetUpEveryOperationAnswersNotReadyWhateverItsArguments) {
  EFI_GUID guid = kVendor;
  CHAR16 name[] = u"Key";
  CHAR16 empty[] = u"";
  UINT32 size = 0;
  const size_t blocks = machine().SmramAllocationCount();
  const struct {
    const char* what;
    std::function<EFI_STATUS()> call;
  } cases[] = {
      {"DisablePolicy", [] { return DisablePolicy(); }},
      {"DisablePolicy through the protocol",
       [] { return gVariablePolicyProtocol.DisablePolicy(); }},
      {"LockPolicy", [] { return LockPolicy(); }},
      {"RegisterPolicy of no entry", [] { return RegisterPolicy(nullptr); }},
      {"DumpPolicy without a size", [] { return DumpPolicy(nullptr, nullptr); }},
      {"DumpPolicy of an empty table", [&] { return DumpPolicy(nullptr, &size); }},
      {"PolicyCheck of no name", [&] { return PolicyCheck(nullptr, &guid, 0, 0, nullptr); }},
      {"PolicyCheck of no GUID", [&] { return PolicyCheck(name, nullptr, 0, 0, nullptr); }},
      {"RequestToLock of a good name", [&] { return RequestToLock(name, &guid); }},
      {"RequestToLock of no name", [&] { return RequestToLock(nullptr, &guid); }},
      {"RequestToLock of an empty name", [&] { return RequestToLock(empty, &guid); }},
      {"RequestToLock of no GUID", [&] { return RequestToLock(name, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EFI_NOT_READY, c.call());
  }
  EXPECT_EQ(0u, PolicyEntryCount());
  EXPECT_EQ(blocks, machine().SmramAllocationCount());

  // Once set up, the same calls answer as the engine does.
  ResetVariablePolicy(nullptr);
  EXPECT_EQ(EFI_WRITE_PROTECTED, DisablePolicy());
  EXPECT_EQ(EFI_INVALID_PARAMETER, RequestToLock(nullptr, &guid));
  EXPECT_EQ(EFI_INVALID_PARAMETER, RequestToLock(empty, &guid));
  EXPECT_EQ(EFI_INVALID_PARAMETER, RequestToLock(name, nullptr));
}

// ---------------------------------------------------------------------------------------------
// The engine's reads at runtime, in the whole driver on both forms.

using test::kBootVendor;

constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

void PutName(std::vector<uint8_t>& bytes, const std::u16string& name) {
  for (char16_t unit : name) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

// A policy for kBootVendor/target: lock on create, or (with a gate) lock while the gate variable's
// first byte is 1.
std::vector<uint8_t> LockEntry(const std::u16string& target, const std::u16string* gate) {
  std::vector<uint8_t> bytes(sizeof(VariablePolicyEntry), 0);
  if (gate != nullptr) {
    const VariableLockOnVarState state = {kBootVendor, 1, 0};
    const auto* raw = reinterpret_cast<const uint8_t*>(&state);
    bytes.insert(bytes.end(), raw, raw + sizeof state);
    PutName(bytes, *gate);
  }
  VariablePolicyEntry header = {};
  header.Version = VARIABLE_POLICY_ENTRY_REVISION;
  header.NameOffset = static_cast<UINT16>(bytes.size());
  PutName(bytes, target);
  header.Size = static_cast<UINT16>(bytes.size());
  header.Namespace = kBootVendor;
  header.MaxSize = VARIABLE_POLICY_NO_MAX_SIZE;
  header.LockPolicyType = gate != nullptr ? VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE
                                          : VARIABLE_POLICY_TYPE_LOCK_ON_CREATE;
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

class PolicyRuntimeReadTest : public test::BootedDriverTest {};

// The gates are boot-service variables, as such switches usually are: the OS never sees them, and
// it must not be able to write a target just because the engine's read of its gate is hidden the
// same way. The gate stays hidden from the OS afterwards.
TEST_P(PolicyRuntimeReadTest, LocksStillHoldOnceTheOsRuns) {
  Platform();
  ASSERT_EQ(EFI_SUCCESS, Start());
  auto* policy = Protocol<VariablePolicyProtocol>(kVariablePolicyProtocolGuid);
  ASSERT_NE(nullptr, policy);
  const std::u16string gateOn = u"GateOn";
  const std::u16string gateOff = u"GateOff";
  for (const std::vector<uint8_t>& entry :
       {LockEntry(u"Gated", &gateOn), LockEntry(u"Ungated", &gateOff), LockEntry(u"Once", nullptr)})
    ASSERT_EQ(EFI_SUCCESS,
              policy->RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(entry.data())));

  host::VariableSmiClient client(machine());
  ASSERT_EQ(EFI_SUCCESS, client.Set(gateOn, kBootVendor, NV_BS, {1}));
  ASSERT_EQ(EFI_SUCCESS, client.Set(gateOff, kBootVendor, NV_BS, {0}));
  ASSERT_EQ(EFI_SUCCESS, client.Set(u"Gated", kBootVendor, NV_BS_RT, {1}));
  ASSERT_EQ(EFI_SUCCESS, client.Set(u"Ungated", kBootVendor, NV_BS_RT, {1}));
  ASSERT_EQ(EFI_SUCCESS, client.Set(u"Once", kBootVendor, NV_BS, {1}));
  platform().SignalReadyToLock();
  ASSERT_EQ(EFI_WRITE_PROTECTED, client.Set(u"Gated", kBootVendor, NV_BS_RT, {2}));
  ASSERT_EQ(EFI_SUCCESS, platform().EnterPhase(host::Phase::Runtime));

  const struct {
    const char* what;
    const char16_t* name;
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status;
  } cases[] = {
      {"a write to a gated target", u"Gated", NV_BS_RT, {2}, EFI_WRITE_PROTECTED},
      {"a delete of a gated target", u"Gated", 0, {}, EFI_WRITE_PROTECTED},
      {"a write whose gate is open", u"Ungated", NV_BS_RT, {2}, EFI_SUCCESS},
      {"a delete of an existing lock-on-create variable", u"Once", 0, {}, EFI_WRITE_PROTECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const EFI_STATUS status = client.Set(c.name, kBootVendor, c.attributes, c.data);
    EXPECT_EQ(c.status, status) << host::StatusName(status);
  }
  EXPECT_EQ((std::vector<uint8_t>{1}), Read(*SmmVariable(), u"Gated").data);
  EXPECT_EQ(EFI_NOT_FOUND, client.Get(gateOn, kBootVendor).status);
}

INSTANTIATE_TEST_SUITE_P(Forms, PolicyRuntimeReadTest,
                         ::testing::ValuesIn(test::BuiltDriverForms()), test::DriverFormTestName);

}  // namespace
