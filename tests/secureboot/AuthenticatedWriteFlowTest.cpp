// Authenticated writes through the whole driver, natively linked and as the PE32+ image, on the
// platform with its Secure Boot firmware and its crypto services: the Secure Boot mode after PK
// changes, the vendor-keys flag, the descriptor and timestamp rules, the trusted keys of each
// variable class, appends that add nothing, replays, and the count-based deletion. Every key,
// certificate and signature is made at test time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/StatusText.h"
#include "tests/frame/BootedDriver.h"
#include "tests/secureboot/AuthPayload.h"
#include "tests/support/TestPki.h"
#include "varsmm/secureboot/SecureBootState.h"
#include "varsmm/store/NvarRecord.h"

namespace {

using sbtest::At;
using sbtest::Bytes;
using sbtest::CertificateList;
using sbtest::SignedWrite;
using sbtest::Stamp;
using test::BootedDriverTest;
using test::Certificate;
using test::Key;
using test::ReadBack;

constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | BS;
constexpr uint32_t NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t TA = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t AUTH = NV_BS_RT | TA;  // 0x27
constexpr uint32_t APPEND = EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_GUID kOwner = {0x77777777, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kPrivateGuid = {0x5EC0B007, 0x4242, 0x4343, {1, 2, 3, 4, 5, 6, 7, 8}};

// Keys and certificates for every test of the process (key generation is slow).
struct Pki {
  Key pkKey = test::MakeRsaKey(2048);
  Key kekKey = test::MakeRsaKey(2048);
  Key dbKey = test::MakeRsaKey(2048);
  Key attackerKey = test::MakeRsaKey(2048);
  Certificate pk = SelfSigned("Platform Key", {0x01}, pkKey);
  Certificate kek = SelfSigned("Key Exchange Key", {0x02}, kekKey);
  Certificate db = SelfSigned("Signature Database Key", {0x03}, dbKey);
  Certificate attacker = SelfSigned("Attacker", {0x04}, attackerKey);
  // The KEK's subject and serial around another key.
  Certificate kekImpostor = SelfSigned("Key Exchange Key", {0x02}, attackerKey);

  static Certificate SelfSigned(const char* name, Bytes serial, const Key& key) {
    test::CertificateSpec spec;
    spec.commonName = name;
    spec.serial = serial;
    return test::MakeCertificate(spec, key, nullptr, key);
  }
};
const Pki& Keys() {
  static const Pki pki;
  return pki;
}

Bytes Sha256(const std::string& text) {
  return test::Digest("SHA256", Bytes(text.begin(), text.end()));
}

class AuthenticatedWriteFlowTest : public BootedDriverTest {
 protected:
  static host::PlatformConfig SecureBootPlatform(uint8_t mode = SECURE_BOOT_MODE_SETUP) {
    host::PlatformConfig config;
    config.secureBoot.enabled = true;
    config.secureBoot.firstBootMode = mode;
    return config;
  }
  void Boot(const host::PlatformConfig& config = SecureBootPlatform(),
            const std::vector<uint8_t>& mainArea = {}) {
    Platform(config, mainArea);
    ASSERT_EQ(EFI_SUCCESS, Start());
    ASSERT_EQ(EFI_SUCCESS, platform().SecureBootFirmwareStatus());
  }
  ReadBack Get(const std::u16string& name, const EFI_GUID& guid) {
    return Read(*SmmVariable(), name, guid);
  }
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const Bytes& data) {
    return Write(SmmVariable()->SetVariable, name, attributes, data, guid);
  }
  uint8_t Byte(const std::u16string& name, const EFI_GUID& guid) {
    const ReadBack read = Get(name, guid);
    EXPECT_EQ(EFI_SUCCESS, read.status) << std::string(name.begin(), name.end());
    return read.data.size() == 1 ? read.data[0] : 0xEE;
  }

  // PK enrolled with the PK certificate (unsigned: setup mode waives the signature).
  EFI_STATUS EnrolPk(unsigned second = 1) {
    const Pki& k = Keys();
    return Set(u"PK", kEfiGlobalVariableGuid, AUTH,
               SignedWrite(u"PK", kEfiGlobalVariableGuid, AUTH, At(second),
                           CertificateList(k.pk, kOwner), k.pk, k.pkKey));
  }
  EFI_STATUS DeletePk(unsigned second) {
    const Pki& k = Keys();
    return Set(u"PK", kEfiGlobalVariableGuid, AUTH,
               SignedWrite(u"PK", kEfiGlobalVariableGuid, AUTH, At(second), {}, k.pk, k.pkKey));
  }
  EFI_STATUS WriteKek(unsigned second, const Certificate& signer, const Key& key,
                      uint32_t attributes = AUTH) {
    const Pki& k = Keys();
    return Set(u"KEK", kEfiGlobalVariableGuid, attributes,
               SignedWrite(u"KEK", kEfiGlobalVariableGuid, attributes, At(second),
                           CertificateList(k.kek, kOwner), signer, key));
  }
  EFI_STATUS WriteDb(const Bytes& payload, unsigned second, const Certificate& signer,
                     const Key& key, uint32_t attributes = AUTH,
                     const std::u16string& name = u"db") {
    return Set(name, kImageSecurityDatabaseGuid, attributes,
               SignedWrite(name, kImageSecurityDatabaseGuid, attributes, At(second), payload,
                           signer, key));
  }
  // Setup mode, PK then KEK enrolled: User mode with KEK's certificate trusted.
  void EnrolPkAndKek() {
    ASSERT_EQ(EFI_SUCCESS, EnrolPk());
    const Pki& k = Keys();
    ASSERT_EQ(EFI_SUCCESS, WriteKek(2, k.pk, k.pkKey));
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, AuthenticatedWriteFlowTest,
                         ::testing::ValuesIn(test::BuiltDriverForms()), test::DriverFormTestName);

// The mode before a PK change and whether PK is enrolled after it decide "DeploymentModeNv" and
// "SetupMode"; the caller's status, the stored mode and the published one always agree.
TEST_P(AuthenticatedWriteFlowTest, PkChangesMoveTheSecureBootMode) {
  enum class Change { Enrol, Rewrite, Delete };
  struct Case {
    const char* label;
    uint8_t firstBootMode;  // the mode a new machine starts in
    bool pkBefore;          // PK enrolled first (moving the mode as the driver does)
    Change change;
    uint8_t deploymentMode;
    uint8_t setupMode;
  };
  const Case cases[] = {
      {"Setup, PK enrolled", SECURE_BOOT_MODE_SETUP, false, Change::Enrol, 0, 0},
      {"Audit, PK enrolled", SECURE_BOOT_MODE_AUDIT, false, Change::Enrol, 3, 0},
      {"User, PK rewritten", SECURE_BOOT_MODE_SETUP, true, Change::Rewrite, 0, 0},
      {"Deployed, PK rewritten", SECURE_BOOT_MODE_AUDIT, true, Change::Rewrite, 3, 0},
      {"User, PK deleted", SECURE_BOOT_MODE_SETUP, true, Change::Delete, 1, 1},
      {"Deployed, PK deleted", SECURE_BOOT_MODE_AUDIT, true, Change::Delete, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NewMachine();
    Boot(SecureBootPlatform(c.firstBootMode));
    if (c.pkBefore) {
      ASSERT_EQ(EFI_SUCCESS, EnrolPk(1));
    }
    EFI_STATUS status = EFI_SUCCESS;
    switch (c.change) {
      case Change::Enrol:
        status = EnrolPk(1);
        break;
      case Change::Rewrite:
        status = EnrolPk(2);
        break;
      case Change::Delete:
        status = DeletePk(2);
        break;
    }
    EXPECT_EQ(EFI_SUCCESS, status) << host::StatusName(status);
    EXPECT_EQ(c.deploymentMode, Byte(u"DeploymentModeNv", kDeploymentModeGuid));
    EXPECT_EQ(c.setupMode, Byte(u"SetupMode", kEfiGlobalVariableGuid));
    EXPECT_EQ(c.change != Change::Delete, Get(u"PK", kEfiGlobalVariableGuid).status == EFI_SUCCESS);

    // The next boot reads the mode back and, with PK, requires signatures again.
    Reboot(SecureBootPlatform(c.firstBootMode));
    ASSERT_EQ(EFI_SUCCESS, Start());
    EXPECT_EQ(c.setupMode, Byte(u"SetupMode", kEfiGlobalVariableGuid));
    const Pki& k = Keys();
    const EFI_STATUS unsigned_ = WriteKek(5, k.attacker, k.attackerKey);
    EXPECT_EQ(c.change == Change::Delete ? EFI_SUCCESS : EFI_SECURITY_VIOLATION, unsigned_);
  }
}

TEST_P(AuthenticatedWriteFlowTest, KeyManagementClearsTheVendorKeysOutsideSetupAndAudit) {
  struct Case {
    const char* label;
    uint8_t firstBootMode;
    bool enrolPk;
    bool cleared;
  };
  const Case cases[] = {
      {"Setup", SECURE_BOOT_MODE_SETUP, false, false},
      {"Audit", SECURE_BOOT_MODE_AUDIT, false, false},
      {"User", SECURE_BOOT_MODE_SETUP, true, true},
      {"Deployed", SECURE_BOOT_MODE_AUDIT, true, true},
  };
  const Pki& k = Keys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NewMachine();
    host::PlatformConfig config = SecureBootPlatform(c.firstBootMode);
    config.secureBoot.systemAccess = 0;  // a present user; custom mode is on by default
    Boot(config);
    if (c.enrolPk) {
      ASSERT_EQ(EFI_SUCCESS, EnrolPk());
    }
    ASSERT_EQ(1, Byte(u"VendorKeys", kEfiGlobalVariableGuid));
    // Signed by nobody trusted: key management waives the signature.
    ASSERT_EQ(EFI_SUCCESS, WriteKek(3, k.attacker, k.attackerKey));
    EXPECT_EQ(c.cleared ? 0 : 1, Byte(u"VendorKeys", kEfiGlobalVariableGuid));
    const ReadBack nv = Get(u"VendorKeysNv", kVendorKeysNvGuid);
    if (c.cleared) {
      EXPECT_EQ(EFI_SUCCESS, nv.status);
      EXPECT_EQ(NV_BS, nv.attributes);
      EXPECT_EQ(Bytes{0}, nv.data);
    } else {
      EXPECT_EQ(EFI_NOT_FOUND, nv.status);
    }
  }
}

// Every refusal of a time-based write, on a private variable that exists with timestamp 10 s
// (or, where marked, does not exist yet).
TEST_P(AuthenticatedWriteFlowTest, MalformedOrStaleTimeBasedWritesAreRefused) {
  const Pki& k = Keys();
  const Bytes payload = {1, 2, 3};
  auto signedFor = [&](uint32_t attributes, const Stamp& stamp, const Bytes& data) {
    return SignedWrite(u"Priv", kPrivateGuid, attributes, stamp, data, k.db, k.dbKey);
  };
  struct Case {
    const char* label;
    uint32_t attributes;
    std::function<Bytes()> data;
    EFI_STATUS expected;
  };
  Stamp nanos = At(20);
  nanos.nanosecond = 1;
  Stamp zone = At(20);
  zone.timeZone = 60;
  Stamp daylight = At(20);
  daylight.daylight = 1;
  Stamp pad = At(20);
  pad.pad1 = 1;
  Stamp badMonth = At(20);
  badMonth.month = 13;
  const std::vector<Case> cases = {
      {"39 bytes", AUTH,
       [&] {
         Bytes d = signedFor(AUTH, At(20), payload);
         d.resize(39);
         return d;
       },
       EFI_SECURITY_VIOLATION},
      {"10 bytes, shorter than the certificate header", AUTH,
       [&] {
         Bytes d = signedFor(AUTH, At(20), payload);
         d.resize(10);
         return d;
       },
       EFI_SECURITY_VIOLATION},
      {"dwLength 24, no SignedData", AUTH,
       [&] {
         Bytes d = signedFor(AUTH, At(20), payload);
         const size_t pkcs7 = d.size() - 40 - payload.size();
         d.erase(d.begin() + 40, d.begin() + 40 + static_cast<std::ptrdiff_t>(pkcs7));
         d[16] = 24, d[17] = d[18] = d[19] = 0;
         return d;
       },
       EFI_SECURITY_VIOLATION},
      {"dwLength 23", AUTH,
       [&] {
         Bytes d = signedFor(AUTH, At(20), payload);
         d[16] = 23, d[17] = d[18] = d[19] = 0;
         return d;
       },
       EFI_SECURITY_VIOLATION},
      {"dwLength beyond the data", AUTH,
       [&] {
         Bytes d = signedFor(AUTH, At(20), payload);
         const uint32_t length = static_cast<uint32_t>(d.size() - 16 + 1);
         std::memcpy(&d[16], &length, 4);
         return d;
       },
       EFI_SECURITY_VIOLATION},
      {"wCertificateType 0x0002", AUTH,
       [&] {
         Bytes d = signedFor(AUTH, At(20), payload);
         d[22] = 0x02, d[23] = 0x00;
         return d;
       },
       EFI_SECURITY_VIOLATION},
      {"CertType not PKCS#7", AUTH,
       [&] {
         Bytes d = signedFor(AUTH, At(20), payload);
         d[24] ^= 1;
         return d;
       },
       EFI_SECURITY_VIOLATION},
      {"timestamp equal to the stored one", AUTH, [&] { return signedFor(AUTH, At(10), payload); },
       EFI_SECURITY_VIOLATION},
      {"timestamp older", AUTH, [&] { return signedFor(AUTH, At(9), payload); },
       EFI_SECURITY_VIOLATION},
      {"all-zero timestamp on an existing variable", AUTH,
       [&] {
         return signedFor(AUTH, Stamp{0, 0, 0}, payload);
       },
       EFI_SECURITY_VIOLATION},
      {"month 13", AUTH, [&] { return signedFor(AUTH, badMonth, payload); },
       EFI_SECURITY_VIOLATION},
      {"nanoseconds", AUTH, [&] { return signedFor(AUTH, nanos, payload); },
       EFI_SECURITY_VIOLATION},
      {"time zone", AUTH, [&] { return signedFor(AUTH, zone, payload); }, EFI_SECURITY_VIOLATION},
      {"daylight", AUTH, [&] { return signedFor(AUTH, daylight, payload); },
       EFI_SECURITY_VIOLATION},
      {"pad byte", AUTH, [&] { return signedFor(AUTH, pad, payload); }, EFI_SECURITY_VIOLATION},
      {"signed by another signer", AUTH,
       [&] {
         return SignedWrite(u"Priv", kPrivateGuid, AUTH, At(20), payload, k.attacker,
                            k.attackerKey);
       },
       EFI_SECURITY_VIOLATION},
      {"payload changed after signing", AUTH,
       [&] {
         Bytes d = signedFor(AUTH, At(20), payload);
         d.back() ^= 1;
         return d;
       },
       EFI_SECURITY_VIOLATION},
      {"signed for other attributes", AUTH, [&] { return signedFor(NV_BS | TA, At(20), payload); },
       EFI_SECURITY_VIOLATION},
      {"rewritten without the time-based attribute", NV_BS_RT,
       [&] { return signedFor(AUTH, At(20), payload); }, EFI_SECURITY_VIOLATION},
      {"time-based with no data", AUTH, [&] { return Bytes{}; }, EFI_SECURITY_VIOLATION},
      {"count-based attribute", NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS,
       [&] { return signedFor(AUTH, At(20), payload); }, EFI_UNSUPPORTED},
      // The same stamps are no fault for an append, which keeps the newer stored time.
      {"append, older timestamp", AUTH | APPEND,
       [&] { return signedFor(AUTH | APPEND, At(5), payload); }, EFI_SUCCESS},
      {"append, nanoseconds", AUTH | APPEND,
       [&] { return signedFor(AUTH | APPEND, nanos, payload); }, EFI_SUCCESS},
      {"newer timestamp", AUTH, [&] { return signedFor(AUTH, At(11), payload); }, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NewMachine();
    Boot();
    ASSERT_EQ(EFI_SUCCESS, Set(u"Priv", kPrivateGuid, AUTH, signedFor(AUTH, At(10), {9})));
    const ReadBack before = Get(u"Priv", kPrivateGuid);
    const EFI_STATUS status = Set(u"Priv", kPrivateGuid, c.attributes, c.data());
    EXPECT_EQ(c.expected, status) << host::StatusName(status);
    if (EFI_ERROR(c.expected)) {
      EXPECT_EQ(before.data, Get(u"Priv", kPrivateGuid).data);
    }
  }
}

TEST_P(AuthenticatedWriteFlowTest, ANewVariableTakesAnAllZeroTimestampAndNotOneOutOfRange) {
  const Pki& k = Keys();
  Boot();
  Stamp zero{0, 0, 0};
  EXPECT_EQ(EFI_SUCCESS, Set(u"New", kPrivateGuid, AUTH,
                             SignedWrite(u"New", kPrivateGuid, AUTH, zero, {1}, k.db, k.dbKey)));
  Stamp badDay = At(1);
  badDay.day = 32;
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            Set(u"Other", kPrivateGuid, AUTH,
                SignedWrite(u"Other", kPrivateGuid, AUTH, badDay, {1}, k.db, k.dbKey)));
}

TEST_P(AuthenticatedWriteFlowTest, WithoutCryptoServicesNoAuthenticatedWritePassesUntilTheyArrive) {
  const Pki& k = Keys();
  host::PlatformConfig config = SecureBootPlatform();
  config.cryptoServices = false;
  Boot(config);
  EXPECT_EQ(EFI_UNSUPPORTED, EnrolPk());
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"PK", kEfiGlobalVariableGuid).status);
  ASSERT_EQ(EFI_SUCCESS, platform().InstallCryptoServices());
  EXPECT_EQ(EFI_SUCCESS, EnrolPk());
  (void)k;
}

TEST_P(AuthenticatedWriteFlowTest, PkHoldsOneListAndIsNeverAppendedTo) {
  const Pki& k = Keys();
  Boot();
  Bytes two = CertificateList(k.pk, kOwner);
  const Bytes second = CertificateList(k.kek, kOwner);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Set(u"PK", kEfiGlobalVariableGuid, AUTH,
                SignedWrite(u"PK", kEfiGlobalVariableGuid, AUTH, At(1), two, k.pk, k.pkKey)));
  ASSERT_EQ(EFI_SUCCESS, EnrolPk(1));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Set(u"PK", kEfiGlobalVariableGuid, AUTH | APPEND,
                SignedWrite(u"PK", kEfiGlobalVariableGuid, AUTH | APPEND, At(2),
                            CertificateList(k.kek, kOwner), k.pk, k.pkKey)));
  // Key variables are non-volatile.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Set(u"db", kImageSecurityDatabaseGuid, BS | TA,
                SignedWrite(u"db", kImageSecurityDatabaseGuid, BS | TA, At(3),
                            CertificateList(k.db, kOwner), k.pk, k.pkKey)));
}

TEST_P(AuthenticatedWriteFlowTest, TheDatabasesTrustKekThenPkAndOsRecoveryTrustsDbr) {
  const Pki& k = Keys();
  Boot();
  EnrolPkAndKek();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(EFI_SECURITY_VIOLATION, WriteKek(3, k.kek, k.kekKey)) << "KEK trusts PK only";
  EXPECT_EQ(EFI_SECURITY_VIOLATION, WriteKek(3, k.kekImpostor, k.attackerKey));
  EXPECT_EQ(EFI_SUCCESS, WriteDb(CertificateList(k.db, kOwner), 3, k.kek, k.kekKey));
  EXPECT_EQ(EFI_SUCCESS, WriteDb(CertificateList(k.db, kOwner), 4, k.pk, k.pkKey));
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            WriteDb(CertificateList(k.db, kOwner), 5, k.kekImpostor, k.attackerKey))
      << "a certificate with the KEK's name and serial but another key";
  EXPECT_EQ(EFI_SECURITY_VIOLATION, WriteDb(CertificateList(k.db, kOwner), 5, k.db, k.dbKey));

  // "dbr" holds the recovery signer; an OS-recovery variable verifies against it.
  ASSERT_EQ(EFI_SUCCESS, WriteDb(CertificateList(k.db, kOwner), 6, k.kek, k.kekKey, AUTH, u"dbr"));
  const Bytes recovery = {0xAA, 0xBB};
  EXPECT_EQ(EFI_SUCCESS, Set(u"OsRecovery0001", kPrivateGuid, AUTH,
                             SignedWrite(u"OsRecovery0001", kPrivateGuid, AUTH, At(1), recovery,
                                         k.db, k.dbKey)));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"OsRecovery0002", kPrivateGuid, AUTH,
                                        SignedWrite(u"OsRecovery0002", kPrivateGuid, AUTH, At(1),
                                                    recovery, k.attacker, k.attackerKey)));
  EXPECT_EQ(recovery, Get(u"OsRecovery0001", kPrivateGuid).data);
}

TEST_P(AuthenticatedWriteFlowTest, APrivateVariableIsPinnedToItsFirstSigner) {
  const Pki& k = Keys();
  Boot();
  auto write = [&](unsigned second, const Certificate& signer, const Key& key) {
    return Set(u"Pinned", kPrivateGuid, AUTH,
               SignedWrite(u"Pinned", kPrivateGuid, AUTH, At(second),
                           {static_cast<uint8_t>(second)}, signer, key));
  };
  ASSERT_EQ(EFI_SUCCESS, write(1, k.attacker, k.attackerKey));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, write(2, k.db, k.dbKey));
  EXPECT_EQ(EFI_SUCCESS, write(3, k.attacker, k.attackerKey));
  EXPECT_EQ(Bytes{3}, Get(u"Pinned", kPrivateGuid).data);
  // A signed deletion by the same signer.
  EXPECT_EQ(EFI_SUCCESS,
            Set(u"Pinned", kPrivateGuid, AUTH,
                SignedWrite(u"Pinned", kPrivateGuid, AUTH, At(4), {}, k.attacker, k.attackerKey)));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Pinned", kPrivateGuid).status);
}

TEST_P(AuthenticatedWriteFlowTest, KeyManagementDeletesWithoutSignatureOrTimestamp) {
  const Pki& k = Keys();
  host::PlatformConfig config = SecureBootPlatform();
  config.secureBoot.systemAccess = 0;
  Boot(config);
  EnrolPkAndKek();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Priv", kPrivateGuid, AUTH,
                             SignedWrite(u"Priv", kPrivateGuid, AUTH, At(30), {1}, k.db, k.dbKey)));
  // A descriptor without payload, stamped in the past and signed by nobody trusted.
  for (const std::u16string name : {u"KEK", u"Priv"}) {
    const EFI_GUID& guid = name == u"KEK" ? kEfiGlobalVariableGuid : kPrivateGuid;
    EXPECT_EQ(
        EFI_SUCCESS,
        Set(name, guid, AUTH, SignedWrite(name, guid, AUTH, At(1), {}, k.attacker, k.attackerKey)));
    EXPECT_EQ(EFI_NOT_FOUND, Get(name, guid).status);
  }
  // After the pre-boot phase the grant is gone.
  platform().SignalReadyToBoot();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, DeletePk(1));
  EXPECT_EQ(EFI_SUCCESS, Get(u"PK", kEfiGlobalVariableGuid).status);
}

// Appends: an append whose signatures are all present writes nothing; one that carries a newer
// timestamp records that timestamp; a replay of either adds nothing, not even an empty list.
TEST_P(AuthenticatedWriteFlowTest, AppendsThatAddNothingWriteNothingAndReplaysNeverGrow) {
  const Pki& k = Keys();
  Boot();
  EnrolPkAndKek();
  const Bytes a = Sha256("a"), b = Sha256("b"), c = Sha256("c");
  ASSERT_EQ(EFI_SUCCESS,
            WriteDb(sbtest::HashList({a, b}, kOwner), 10, k.kek, k.kekKey, AUTH, u"dbx"));
  const Bytes stored = Get(u"dbx", kImageSecurityDatabaseGuid).data;
  const auto programmed = platform().Flash().Cells();

  // Both already present (under another owner), in one list of two: the list header is dropped
  // with them and nothing is written.
  const Bytes duplicates = SignedWrite(u"dbx", kImageSecurityDatabaseGuid, AUTH | APPEND, At(10),
                                       sbtest::HashList({b, a}, kPrivateGuid), k.kek, k.kekKey);
  EXPECT_EQ(EFI_SUCCESS, Set(u"dbx", kImageSecurityDatabaseGuid, AUTH | APPEND, duplicates));
  EXPECT_EQ(stored, Get(u"dbx", kImageSecurityDatabaseGuid).data);
  EXPECT_EQ(programmed, platform().Flash().Cells()) << "an append of nothing writes nothing";

  // A newer timestamp with nothing new records the timestamp: an older replay that verified
  // before is now stale for a plain write.
  const Bytes older = SignedWrite(u"dbx", kImageSecurityDatabaseGuid, AUTH, At(15),
                                  sbtest::HashList({c}, kOwner), k.kek, k.kekKey);
  ASSERT_EQ(EFI_SUCCESS,
            WriteDb(sbtest::HashList({a}, kOwner), 20, k.kek, k.kekKey, AUTH | APPEND, u"dbx"));
  EXPECT_EQ(stored, Get(u"dbx", kImageSecurityDatabaseGuid).data);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"dbx", kImageSecurityDatabaseGuid, AUTH, older));

  // A real append, then its replay: the same signature is already there.
  const Bytes appendC = SignedWrite(u"dbx", kImageSecurityDatabaseGuid, AUTH | APPEND, At(21),
                                    sbtest::HashList({c}, kOwner), k.kek, k.kekKey);
  ASSERT_EQ(EFI_SUCCESS, Set(u"dbx", kImageSecurityDatabaseGuid, AUTH | APPEND, appendC));
  const Bytes withC = Get(u"dbx", kImageSecurityDatabaseGuid).data;
  EXPECT_EQ(stored.size() + 28 + 16 + 32, withC.size());
  const auto afterAppend = platform().Flash().Cells();
  for (int replay = 0; replay < 3; ++replay)
    EXPECT_EQ(EFI_SUCCESS, Set(u"dbx", kImageSecurityDatabaseGuid, AUTH | APPEND, appendC));
  EXPECT_EQ(withC, Get(u"dbx", kImageSecurityDatabaseGuid).data);
  EXPECT_EQ(afterAppend, platform().Flash().Cells());
}

// A plain write that verifies with a newer timestamp but repeats the stored data still records
// the timestamp: the accepted payload cannot be replayed, nor one signed before it.
TEST_P(AuthenticatedWriteFlowTest, AnUnchangedValueWithANewerTimestampRecordsTheTimestamp) {
  const Pki& k = Keys();
  Boot();
  EnrolPkAndKek();
  const Bytes list = CertificateList(k.db, kOwner);
  ASSERT_EQ(EFI_SUCCESS, WriteDb(list, 10, k.kek, k.kekKey));
  const Bytes between = SignedWrite(u"db", kImageSecurityDatabaseGuid, AUTH, At(15),
                                    sbtest::HashList({Sha256("x")}, kOwner), k.kek, k.kekKey);
  const Bytes same =
      SignedWrite(u"db", kImageSecurityDatabaseGuid, AUTH, At(20), list, k.kek, k.kekKey);
  ASSERT_EQ(EFI_SUCCESS, Set(u"db", kImageSecurityDatabaseGuid, AUTH, same));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"db", kImageSecurityDatabaseGuid, AUTH, same));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"db", kImageSecurityDatabaseGuid, AUTH, between));
  EXPECT_EQ(list, Get(u"db", kImageSecurityDatabaseGuid).data);
}

TEST_P(AuthenticatedWriteFlowTest, ACountBasedVariableCanOnlyBeDeletedWithAFresherCount) {
  const Pki& k = Keys();
  const Key& key = k.dbKey;
  const Bytes keyDigest = test::Digest("SHA256", test::RsaModulus(key));
  test::VariableContent counted = test::Variable(u"Counted", kPrivateGuid, {5, 6}, NVAR_RUNTIME);
  counted.options.auth = test::AuthExtension{EXT_AUTH_COUNT_BASED, 7, keyDigest};
  Boot(SecureBootPlatform(), test::FlashAreaWith({counted}));
  ASSERT_EQ(EFI_SUCCESS, Get(u"Counted", kPrivateGuid).status);

  const uint32_t countBased = NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  EXPECT_EQ(EFI_UNSUPPORTED,
            Set(u"Counted", kPrivateGuid, countBased, sbtest::CountBasedWrite(8, {1}, key)));
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            Set(u"Counted", kPrivateGuid, AUTH, sbtest::CountBasedWrite(8, {1}, key)));
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            Set(u"Counted", kPrivateGuid, 0, sbtest::CountBasedWrite(7, {}, key)))
      << "a count that does not advance";
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            Set(u"Counted", kPrivateGuid, 0, sbtest::CountBasedWrite(8, {}, k.attackerKey)))
      << "another key";
  Bytes forged = sbtest::CountBasedWrite(8, {}, key);
  forged[304] ^= 1;
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"Counted", kPrivateGuid, 0, forged));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"Counted", kPrivateGuid, 0, {}));
  EXPECT_EQ(EFI_SUCCESS, Get(u"Counted", kPrivateGuid).status);

  EXPECT_EQ(EFI_SUCCESS, Set(u"Counted", kPrivateGuid, 0, sbtest::CountBasedWrite(8, {}, key)));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Counted", kPrivateGuid).status);
}

}  // namespace

// The life of a time-based variable as firmware test suites walk it: created signed, read back
// with its time-based attribute, updated with a newer time, appended to with an older one (the
// data grows, the stored time stays), a stale plain write refused, then deleted by a signed
// descriptor without payload.
TEST_P(AuthenticatedWriteFlowTest, ATimeBasedVariableLivesFromCreationToSignedDeletion) {
  const Pki& k = Keys();
  Boot();
  auto signedFor = [&](uint32_t attributes, unsigned second, const Bytes& data) {
    return SignedWrite(u"Life", kPrivateGuid, attributes, At(second), data, k.db, k.dbKey);
  };
  ASSERT_EQ(EFI_SUCCESS, Set(u"Life", kPrivateGuid, AUTH, signedFor(AUTH, 10, {1, 2})));
  ReadBack read = Get(u"Life", kPrivateGuid);
  EXPECT_EQ(AUTH, read.attributes);
  EXPECT_EQ((Bytes{1, 2}), read.data);

  ASSERT_EQ(EFI_SUCCESS, Set(u"Life", kPrivateGuid, AUTH, signedFor(AUTH, 20, {3})));
  EXPECT_EQ((Bytes{3}), Get(u"Life", kPrivateGuid).data);

  ASSERT_EQ(EFI_SUCCESS,
            Set(u"Life", kPrivateGuid, AUTH | APPEND, signedFor(AUTH | APPEND, 15, {4, 5})));
  read = Get(u"Life", kPrivateGuid);
  EXPECT_EQ(AUTH, read.attributes) << "the append bit is not stored";
  EXPECT_EQ((Bytes{3, 4, 5}), read.data);
  // The append's older time did not replace the stored one.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"Life", kPrivateGuid, AUTH, signedFor(AUTH, 16, {6})));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"Life", kPrivateGuid, AUTH, signedFor(AUTH, 20, {})));

  EXPECT_EQ(EFI_SUCCESS, Set(u"Life", kPrivateGuid, AUTH, signedFor(AUTH, 21, {})));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Life", kPrivateGuid).status);
  // Deleting what no longer exists.
  EXPECT_EQ(EFI_NOT_FOUND, Set(u"Life", kPrivateGuid, AUTH, signedFor(AUTH, 22, {})));
}

// PK, KEK and db as key-enrolment test suites check them: each read back with NV, BS, RT and the
// time-based attribute; PK removed in User mode by a PK-signed empty payload, back to Setup mode.
TEST_P(AuthenticatedWriteFlowTest, EnrolledKeysReadBackAsTimeBasedAndAPkSignedDeletionEndsUser) {
  const Pki& k = Keys();
  Boot();
  EnrolPkAndKek();
  ASSERT_EQ(EFI_SUCCESS, WriteDb(CertificateList(k.db, kOwner), 3, k.kek, k.kekKey));
  for (const auto& [name, guid] :
       {std::pair{u"PK", kEfiGlobalVariableGuid}, std::pair{u"KEK", kEfiGlobalVariableGuid},
        std::pair{u"db", kImageSecurityDatabaseGuid}}) {
    const ReadBack read = Get(name, guid);
    EXPECT_EQ(EFI_SUCCESS, read.status);
    EXPECT_EQ(AUTH, read.attributes);
  }
  EXPECT_EQ(0, Byte(u"SetupMode", kEfiGlobalVariableGuid));
  EXPECT_EQ(0, Byte(u"DeploymentModeNv", kDeploymentModeGuid));
  // Signed by the KEK instead of PK, or not newer than the enrolment: refused.
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            Set(u"PK", kEfiGlobalVariableGuid, AUTH,
                SignedWrite(u"PK", kEfiGlobalVariableGuid, AUTH, At(9), {}, k.kek, k.kekKey)));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, DeletePk(1));
  EXPECT_EQ(EFI_SUCCESS, DeletePk(9));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"PK", kEfiGlobalVariableGuid).status);
  EXPECT_EQ(1, Byte(u"SetupMode", kEfiGlobalVariableGuid));
  EXPECT_EQ(1, Byte(u"DeploymentModeNv", kDeploymentModeGuid));
  // "SetupMode" and "SecureBoot" stay read-only to callers.
  EXPECT_EQ(EFI_WRITE_PROTECTED,
            Set(u"SetupMode", kEfiGlobalVariableGuid, BS | EFI_VARIABLE_RUNTIME_ACCESS, {0}));
  EXPECT_EQ(EFI_WRITE_PROTECTED,
            Set(u"SecureBoot", kEfiGlobalVariableGuid, BS | EFI_VARIABLE_RUNTIME_ACCESS, {1}));
}

// Before PK is enrolled no signature is needed, not even a SignedData; the payload must still be
// signature lists and the timestamp must still advance.
TEST_P(AuthenticatedWriteFlowTest, InSetupModeKekTakesAnyWellFormedDescriptor) {
  const Pki& k = Keys();
  Boot();
  auto bare = [](unsigned second, const Bytes& payload) {
    Bytes d = SignedWrite(u"KEK", kEfiGlobalVariableGuid, AUTH, At(second), payload, Keys().pk,
                          Keys().pkKey);
    const size_t pkcs7 = d.size() - 40 - payload.size();
    d.erase(d.begin() + 40, d.begin() + 40 + static_cast<std::ptrdiff_t>(pkcs7));
    d[16] = 24, d[17] = d[18] = d[19] = 0;
    return d;
  };
  const Bytes list = CertificateList(k.kek, kOwner);
  EXPECT_EQ(EFI_SUCCESS, Set(u"KEK", kEfiGlobalVariableGuid, AUTH, bare(5, list)));
  EXPECT_EQ(list, Get(u"KEK", kEfiGlobalVariableGuid).data);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"KEK", kEfiGlobalVariableGuid, AUTH, bare(5, list)));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Set(u"KEK", kEfiGlobalVariableGuid, AUTH,
                bare(6, sbtest::SignatureList(kOwner, {Bytes(32, 0x5A)}, kOwner))));
  EXPECT_EQ(list, Get(u"KEK", kEfiGlobalVariableGuid).data);
}
