// The Secure Boot state of the whole driver, natively linked and as the PE32+ image, on a platform
// whose Secure Boot firmware runs: what start-up reads, what the pre-boot phase allows and what
// its end leaves, the "SecureBootSetup" gate with its access grants and CMOS switch, and the
// read-only Secure Boot variables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/CmosChip.h"
#include "host/VariableSmiClient.h"
#include "tests/frame/BootedDriver.h"
#include "varsmm/secureboot/SecureBootState.h"

namespace {

using test::BootedDriverTest;
using test::DriverForm;
using test::ReadBack;

constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t BS_RT = BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | BS;
constexpr uint32_t NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kOther = {0x0C0FFEE0, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

std::string Text(const std::u16string& name) {
  return std::string(name.begin(), name.end());
}

class SecureBootStateTest : public BootedDriverTest {
 protected:
  static host::PlatformConfig SecureBootPlatform() {
    host::PlatformConfig config;
    config.secureBoot.enabled = true;
    return config;
  }

  // A new machine with the platform's Secure Boot firmware, started.
  void Boot(const host::PlatformConfig& config = SecureBootPlatform()) {
    Platform(config);
    ASSERT_EQ(EFI_SUCCESS, Start());
    ASSERT_EQ(EFI_SUCCESS, platform().SecureBootFirmwareStatus());
  }

  ReadBack Get(const std::u16string& name, const EFI_GUID& guid) {
    return Read(*SmmVariable(), name, guid);
  }
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const std::vector<uint8_t>& data) {
    return Write(SmmVariable()->SetVariable, name, attributes, data, guid);
  }
  void ExpectByte(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                  uint8_t value) {
    const ReadBack read = Get(name, guid);
    ASSERT_EQ(EFI_SUCCESS, read.status) << Text(name);
    EXPECT_EQ(attributes, read.attributes) << Text(name);
    EXPECT_EQ(std::vector<uint8_t>{value}, read.data) << Text(name);
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, SecureBootStateTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

TEST_P(SecureBootStateTest, ANewMachineStartsInSetupModeAndTheEndOfThePreBootPhaseIsRecorded) {
  Boot();
  ExpectByte(u"DeploymentModeNv", kDeploymentModeGuid, NV_BS_RT, 1);
  ExpectByte(u"SetupMode", kEfiGlobalVariableGuid, BS_RT, 1);
  ExpectByte(u"SecureBoot", kEfiGlobalVariableGuid, BS_RT, 0);
  ExpectByte(u"VendorKeys", kEfiGlobalVariableGuid, BS_RT, 1);
  EXPECT_EQ(48u, Get(u"SignatureSupport", kEfiGlobalVariableGuid).data.size());
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"AuthVarPreBootPhase", kSecureBootSetupGuid).status);

  platform().SignalReadyToBoot();
  ExpectByte(u"AuthVarPreBootPhase", kSecureBootSetupGuid, BS_RT, 0);
}

TEST_P(SecureBootStateTest, WithoutSecureBootSetupThePreBootPhaseNeverEnds) {
  host::PlatformConfig config = SecureBootPlatform();
  config.secureBoot.setupDefault.reset();
  Boot(config);
  platform().SignalReadyToBoot();
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"AuthVarPreBootPhase", kSecureBootSetupGuid).status);
  // The read-only variables can still be created: the phase has not ended for the driver.
  EXPECT_EQ(EFI_SUCCESS, Set(u"dbtDefault", kEfiGlobalVariableGuid, BS_RT, {1}));
}

// Each protected name: refused once it exists, created while it does not during the pre-boot
// phase, refused whatever it is after the phase; the same name under another GUID is free.
TEST_P(SecureBootStateTest, TheSecureBootStateVariablesAreReadOnly) {
  struct Protected {
    std::u16string name;
    EFI_GUID guid;
    bool createdByFirmware;
  };
  const std::vector<Protected> names = {
      {u"SetupMode", kEfiGlobalVariableGuid, true},
      {u"SecureBoot", kEfiGlobalVariableGuid, true},
      {u"AuditMode", kEfiGlobalVariableGuid, true},
      {u"DeployedMode", kEfiGlobalVariableGuid, true},
      {u"VendorKeys", kEfiGlobalVariableGuid, true},
      {u"SignatureSupport", kEfiGlobalVariableGuid, true},
      {u"dbDefault", kEfiGlobalVariableGuid, false},
      {u"dbxDefault", kEfiGlobalVariableGuid, false},
      {u"dbtDefault", kEfiGlobalVariableGuid, false},
      {u"dbrDefault", kEfiGlobalVariableGuid, false},
      {u"PKDefault", kEfiGlobalVariableGuid, false},
      {u"KEKDefault", kEfiGlobalVariableGuid, false},
      {u"DeploymentModeNv", kDeploymentModeGuid, true},
      {u"VendorKeysNv", kVendorKeysNvGuid, false},
  };
  Boot();
  for (const Protected& p : names) {
    const uint32_t attributes = p.name == u"VendorKeysNv"       ? NV_BS
                                : p.name == u"DeploymentModeNv" ? NV_BS_RT
                                                                : BS_RT;
    if (p.createdByFirmware) {
      EXPECT_EQ(EFI_WRITE_PROTECTED, Set(p.name, p.guid, attributes, {7})) << Text(p.name);
    } else {
      EXPECT_EQ(EFI_SUCCESS, Set(p.name, p.guid, attributes, {7})) << Text(p.name);
      EXPECT_EQ(EFI_WRITE_PROTECTED, Set(p.name, p.guid, attributes, {8})) << Text(p.name);
    }
    EXPECT_EQ(EFI_WRITE_PROTECTED, Set(p.name, p.guid, 0, {})) << Text(p.name);
    EXPECT_EQ(EFI_SUCCESS, Set(p.name, kOther, BS_RT, {9})) << Text(p.name);
  }
  EXPECT_EQ(EFI_SUCCESS, Set(u"SetupMode", kDeploymentModeGuid, BS_RT, {9}));
  // The OS side's way in refuses them alike.
  host::VariableSmiClient smi(machine());
  EXPECT_EQ(EFI_WRITE_PROTECTED, smi.Set(u"SecureBoot", kEfiGlobalVariableGuid, BS_RT, {0}));
  EXPECT_EQ(EFI_WRITE_PROTECTED, smi.Set(u"PKDefault", kEfiGlobalVariableGuid, BS_RT, {0}));
  EXPECT_EQ(EFI_WRITE_PROTECTED, smi.Set(u"SetupMode", kEfiGlobalVariableGuid, 0, {}));

  platform().SignalReadyToBoot();
  for (const Protected& p : names) {
    EXPECT_EQ(EFI_WRITE_PROTECTED, Set(p.name, p.guid, BS_RT, {1})) << Text(p.name);
    EXPECT_EQ(EFI_WRITE_PROTECTED, Set(p.name, p.guid, 0, {})) << Text(p.name);
    EXPECT_EQ(EFI_SUCCESS, Set(p.name, kOther, BS_RT, {10})) << Text(p.name);
  }
}

TEST_P(SecureBootStateTest, ReadOnlyVariablesAbsentAfterThePreBootPhaseCannotBeCreated) {
  Boot();
  platform().SignalReadyToBoot();
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"PKDefault", kEfiGlobalVariableGuid, BS_RT, {1}));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"PKDefault", kEfiGlobalVariableGuid).status);
}

TEST_P(SecureBootStateTest, TheFirmwareCreatesTheKeyDefaultsItIsGiven) {
  host::PlatformConfig config = SecureBootPlatform();
  config.secureBoot.pkDefault = {1, 2, 3};
  config.secureBoot.dbxDefault = {4};
  Boot(config);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), Get(u"PKDefault", kEfiGlobalVariableGuid).data);
  EXPECT_EQ(std::vector<uint8_t>{4}, Get(u"dbxDefault", kEfiGlobalVariableGuid).data);
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"PKDefault", kEfiGlobalVariableGuid, BS_RT, {9}));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"KEKDefault", kEfiGlobalVariableGuid).status);
}

// The "SecureBootSetup" gate: the access grant a request runs under, whether the pre-boot phase
// has ended and the CMOS switch, against the write's size and form.
TEST_P(SecureBootStateTest, SecureBootSetupIsWrittenOnlyUnderAGrantOrTheCmosSwitch) {
  enum class Grant {
    None,
    SystemAccess0,
    SystemAccess1,
    SystemAccessNv,
    SystemAccessTwoBytes,
    ZolAccess,
    ZolAccessNv,
    ZolAccessTwoBytes,
  };
  struct Case {
    const char* label;
    Grant grant;
    bool afterPreBoot;
    bool cmos;
    uint32_t attributes;
    size_t size;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"no grant", Grant::None, false, false, NV_BS_RT, 7, EFI_WRITE_PROTECTED},
      {"SystemAccess 0", Grant::SystemAccess0, false, false, NV_BS_RT, 7, EFI_SUCCESS},
      {"SystemAccess 0, 8 bytes", Grant::SystemAccess0, false, false, NV_BS_RT, 8,
       EFI_WRITE_PROTECTED},
      {"SystemAccess 0, 6 bytes", Grant::SystemAccess0, false, false, NV_BS_RT, 6,
       EFI_WRITE_PROTECTED},
      {"SystemAccess 0, deletion", Grant::SystemAccess0, false, false, 0, 0, EFI_WRITE_PROTECTED},
      {"SystemAccess 0, deletion carrying 7 bytes", Grant::SystemAccess0, false, false, 0, 7,
       EFI_WRITE_PROTECTED},
      {"SystemAccess 0, append of 7 bytes", Grant::SystemAccess0, false, false,
       NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, 7, EFI_WRITE_PROTECTED},
      {"SystemAccess 1", Grant::SystemAccess1, false, false, NV_BS_RT, 7, EFI_WRITE_PROTECTED},
      {"SystemAccess 0 but non-volatile", Grant::SystemAccessNv, false, false, NV_BS_RT, 7,
       EFI_WRITE_PROTECTED},
      {"SystemAccess 0 0 (two bytes)", Grant::SystemAccessTwoBytes, false, false, NV_BS_RT, 7,
       EFI_WRITE_PROTECTED},
      {"ZolSecureBootAccess of two bytes", Grant::ZolAccessTwoBytes, false, false, NV_BS_RT, 7,
       EFI_WRITE_PROTECTED},
      {"ZolSecureBootAccess", Grant::ZolAccess, false, false, NV_BS_RT, 7, EFI_SUCCESS},
      {"ZolSecureBootAccess but non-volatile", Grant::ZolAccessNv, false, false, NV_BS_RT, 7,
       EFI_WRITE_PROTECTED},
      {"grant after the pre-boot phase", Grant::SystemAccess0, true, false, NV_BS_RT, 7,
       EFI_WRITE_PROTECTED},
      {"CMOS switch after the pre-boot phase", Grant::None, true, true, NV_BS_RT, 7, EFI_SUCCESS},
      {"CMOS switch, 8 bytes", Grant::None, true, true, NV_BS_RT, 8, EFI_SUCCESS},
      {"CMOS switch, deletion", Grant::None, true, true, 0, 0, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NewMachine();
    host::PlatformConfig config = SecureBootPlatform();
    if (c.cmos) config.secureBoot.cmosSecureBootByte = host::CmosChip::SECURE_BOOT_SETUP_UNLOCKED;
    // The defaults hold the variable; a write makes the NvStore copy that a deletion retires.
    Boot(config);
    ASSERT_FALSE(HasFailure());
    switch (c.grant) {
      case Grant::None:
        break;
      case Grant::SystemAccess0:
        ASSERT_EQ(EFI_SUCCESS, Set(u"SystemAccess", kSystemAccessGuid, BS, {0}));
        break;
      case Grant::SystemAccess1:
        ASSERT_EQ(EFI_SUCCESS, Set(u"SystemAccess", kSystemAccessGuid, BS, {1}));
        break;
      case Grant::SystemAccessNv:
        ASSERT_EQ(EFI_SUCCESS, Set(u"SystemAccess", kSystemAccessGuid, NV_BS, {0}));
        break;
      case Grant::SystemAccessTwoBytes:
        ASSERT_EQ(EFI_SUCCESS, Set(u"SystemAccess", kSystemAccessGuid, BS, {0, 0}));
        break;
      case Grant::ZolAccessTwoBytes:
        ASSERT_EQ(EFI_SUCCESS, Set(u"ZolSecureBootAccess", kZolSecureBootAccessGuid, BS, {1, 1}));
        break;
      case Grant::ZolAccess:
        ASSERT_EQ(EFI_SUCCESS, Set(u"ZolSecureBootAccess", kZolSecureBootAccessGuid, BS, {5}));
        break;
      case Grant::ZolAccessNv:
        ASSERT_EQ(EFI_SUCCESS, Set(u"ZolSecureBootAccess", kZolSecureBootAccessGuid, NV_BS, {5}));
        break;
    }
    if (c.cmos && c.attributes == 0) {
      // Something to delete in the NvStore first.
      ASSERT_EQ(EFI_SUCCESS,
                Set(u"SecureBootSetup", kSecureBootSetupGuid, NV_BS_RT, {1, 1, 1, 1, 1, 1, 1}));
    }
    if (c.afterPreBoot) platform().SignalReadyToBoot();
    const std::vector<uint8_t> value(c.size, 0x02);
    EXPECT_EQ(c.expected, Set(u"SecureBootSetup", kSecureBootSetupGuid, c.attributes, value));
    if (c.expected == EFI_SUCCESS && c.attributes != 0) {
      EXPECT_EQ(value, Get(u"SecureBootSetup", kSecureBootSetupGuid).data);
    }
  }
}

TEST_P(SecureBootStateTest, SecureBootSetupUnderAnotherGuidIsNotGated) {
  Boot();
  platform().SignalReadyToBoot();
  EXPECT_EQ(EFI_SUCCESS, Set(u"SecureBootSetup", kOther, NV_BS_RT, std::vector<uint8_t>(9, 1)));
}

// The key-management predicate as the driver itself answers it (the natively linked driver's
// state is reachable; the PE32+ image shows it through signed writes).
TEST_P(SecureBootStateTest, KeyManagementNeedsTheGrantTheCustomModeAndThePreBootPhase) {
  if (!Native()) GTEST_SKIP() << "the predicate is internal to the driver";
  struct Case {
    const char* label;
    uint8_t customModeByte;
    bool grant;
    bool afterPreBoot;
    bool expected;
  };
  const Case cases[] = {
      {"grant and custom mode", 1, true, false, true},
      {"custom mode without a grant", 1, false, false, false},
      {"grant without custom mode", 0, true, false, false},
      {"after the pre-boot phase", 1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NewMachine();
    host::PlatformConfig config = SecureBootPlatform();
    config.secureBoot.setupDefault = std::vector<uint8_t>{0, c.customModeByte, 1, 1, 4, 4, 4};
    if (c.grant) config.secureBoot.systemAccess = 0;
    Boot(config);
    if (c.afterPreBoot) platform().SignalReadyToBoot();
    EXPECT_EQ(c.expected, IsKeyManagementAllowed());
  }
}

TEST_P(SecureBootStateTest, StartUpReadsTheModeAndTheVendorKeysFlag) {
  if (!Native()) GTEST_SKIP() << "the cache is internal to the driver";
  Platform(SecureBootPlatform(),
           test::FlashAreaWith({test::Variable(u"DeploymentModeNv", kDeploymentModeGuid, {3}),
                                test::Variable(u"VendorKeysNv", kVendorKeysNvGuid, {0})}));
  ASSERT_EQ(EFI_SUCCESS, Start());
  EXPECT_EQ(SECURE_BOOT_MODE_DEPLOYED, gSecureBoot.Mode);
  EXPECT_EQ(0, gSecureBoot.VendorKeys);
  // The platform publishes the same state.
  ExpectByte(u"SetupMode", kEfiGlobalVariableGuid, BS_RT, 0);
  ExpectByte(u"DeployedMode", kEfiGlobalVariableGuid, BS_RT, 1);
  ExpectByte(u"VendorKeys", kEfiGlobalVariableGuid, BS_RT, 0);

  NewMachine();
  Boot(host::PlatformConfig{});  // no Secure Boot firmware: nothing stored
  EXPECT_EQ(SECURE_BOOT_MODE_USER, gSecureBoot.Mode);
  EXPECT_EQ(1, gSecureBoot.VendorKeys);
}

TEST_P(SecureBootStateTest, SetVolatileByteChangesAOneByteCopyInPlaceAndRewritesAnyOther) {
  if (!Native()) GTEST_SKIP() << "an internal operation of the driver";
  Boot(host::PlatformConfig{});
  const uint8_t one = 1;
  ASSERT_EQ(EFI_SUCCESS, Set(u"SetupMode", kEfiGlobalVariableGuid, BS_RT, {0}));
  const uint8_t* data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(EFI_SUCCESS,
            ReadVariableInPlace(u"SetupMode", &kEfiGlobalVariableGuid, nullptr, &data, &size));
  EXPECT_EQ(EFI_SUCCESS, SetVolatileByte(u"SetupMode", &one));
  const uint8_t* after = nullptr;
  ASSERT_EQ(EFI_SUCCESS,
            ReadVariableInPlace(u"SetupMode", &kEfiGlobalVariableGuid, nullptr, &after, &size));
  EXPECT_EQ(data, after) << "the same record, changed in place";
  ExpectByte(u"SetupMode", kEfiGlobalVariableGuid, BS_RT, 1);

  ASSERT_EQ(EFI_SUCCESS, Set(u"VendorKeys", kEfiGlobalVariableGuid, BS_RT, {1, 1}));
  const uint8_t zero = 0;
  EXPECT_EQ(EFI_SUCCESS, SetVolatileByte(u"VendorKeys", &zero));
  ExpectByte(u"VendorKeys", kEfiGlobalVariableGuid, BS_RT, 0);
  EXPECT_EQ(EFI_SUCCESS, SetVolatileByte(u"AuditMode", &zero));
  ExpectByte(u"AuditMode", kEfiGlobalVariableGuid, BS_RT, 0);
}

}  // namespace
