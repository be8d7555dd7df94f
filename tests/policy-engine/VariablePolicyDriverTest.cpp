// The policy engine inside the whole driver, natively linked and as the PE32+ image: the protocol
// start-up installs, policies registered through it taking effect at ready-to-lock, the lock
// start-up places on "HwErrRecSupport", and the table closed afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/StatusText.h"
#include "host/VariableSmiClient.h"
#include "tests/frame/BootedDriver.h"
#include "varsmm/checks/VariablePolicy.h"

namespace {

using test::BootedDriverTest;
using test::DriverForm;
using test::kBootVendor;

constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A policy for kBootVendor/name with at most maxSize bytes of data, as entry bytes.
std::vector<uint8_t> SizePolicy(const std::u16string& name, uint32_t maxSize) {
  std::vector<uint8_t> bytes(sizeof(VariablePolicyEntry) + (name.size() + 1) * 2, 0);
  VariablePolicyEntry header = {};
  header.Version = VARIABLE_POLICY_ENTRY_REVISION;
  header.Size = static_cast<UINT16>(bytes.size());
  header.NameOffset = sizeof(VariablePolicyEntry);
  header.Namespace = kBootVendor;
  header.MaxSize = maxSize;
  header.LockPolicyType = VARIABLE_POLICY_TYPE_NO_LOCK;
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, name.data(), name.size() * 2);
  return bytes;
}

// The bytes the table holds, as the driver's own DumpPolicy answers (the image has its own copy
// of the engine).
UINT32 PolicyTableSizeThroughDump(const VariablePolicyProtocol& policy) {
  UINT32 size = 0;
  const EFI_STATUS status = policy.DumpPolicy(nullptr, &size);
  EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) << host::StatusName(status);
  return size;
}

class VariablePolicyDriverTest : public BootedDriverTest {};

TEST_P(VariablePolicyDriverTest, PoliciesTakeEffectAtReadyToLockAndTheTableClosesThen) {
  Platform();
  const EFI_STATUS started = Start();
  ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);

  const std::vector<EFI_HANDLE> variableHandles = machine().SmmHandles(kSmmVariableProtocolGuid);
  ASSERT_EQ(1u, variableHandles.size());
  EXPECT_EQ(variableHandles, machine().SmmHandles(kVariablePolicyProtocolGuid));
  auto* policy = Protocol<VariablePolicyProtocol>(kVariablePolicyProtocolGuid);
  VariableServicesTable* variables = SmmVariable();
  ASSERT_NE(nullptr, policy);
  ASSERT_NE(nullptr, variables);
  EXPECT_EQ(0x10000u, policy->Revision);
  BOOLEAN enabled = FALSE;
  EXPECT_EQ(EFI_SUCCESS, policy->IsPolicyEnabled(&enabled));
  EXPECT_TRUE(enabled);

  const std::vector<uint8_t> capped = SizePolicy(u"Capped", 4);
  ASSERT_EQ(EFI_SUCCESS,
            policy->RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(capped.data())));
  // Registered, but not consulted before ready-to-lock.
  EXPECT_EQ(EFI_SUCCESS, Write(variables->SetVariable, u"Capped", NV_BS_RT, {1, 2, 3, 4, 5, 6}));

  platform().SignalReadyToLock();

  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Write(variables->SetVariable, u"Capped", NV_BS_RT, {1, 2, 3, 4, 5}));
  EXPECT_EQ(EFI_SUCCESS, Write(variables->SetVariable, u"Capped", NV_BS_RT, {7, 8}));
  EXPECT_EQ((std::vector<uint8_t>{7, 8}), Read(*variables, u"Capped").data);
  // Start-up locked this one at once; the lock shows from ready-to-lock on to every caller
  // outside SMM. SMM callers go through the lenient check level, which lets a lock pass.
  host::VariableSmiClient client(machine());
  EXPECT_EQ(EFI_WRITE_PROTECTED,
            client.Set(u"HwErrRecSupport", kEfiGlobalVariableGuid, NV_BS_RT, {0, 0}));
  EXPECT_EQ(EFI_WRITE_PROTECTED, client.Set(u"HwErrRecSupport", kEfiGlobalVariableGuid, 0, {}));
  EXPECT_EQ((std::vector<uint8_t>{1, 0}),
            Read(*variables, u"HwErrRecSupport", kEfiGlobalVariableGuid).data);
  EXPECT_EQ(EFI_SUCCESS, Write(variables->SetVariable, u"HwErrRecSupport", NV_BS_RT, {1, 0},
                               kEfiGlobalVariableGuid));

  const std::vector<uint8_t> late = SizePolicy(u"Late", 4);
  const UINT32 tableSize = PolicyTableSizeThroughDump(*policy);
  EXPECT_EQ(EFI_WRITE_PROTECTED,
            policy->RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(late.data())));
  EXPECT_EQ(tableSize, PolicyTableSizeThroughDump(*policy));
  EXPECT_EQ(EFI_WRITE_PROTECTED, policy->LockPolicy());
}

INSTANTIATE_TEST_SUITE_P(Forms, VariablePolicyDriverTest,
                         ::testing::ValuesIn(test::BuiltDriverForms()), test::DriverFormTestName);

}  // namespace
