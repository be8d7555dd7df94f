// The tool's decoding of variable values, from bytes laid out by hand: a load option with a
// device path of the common node types, the order lists and small values, and signature lists
// with an X.509 certificate made by OpenSSL. Data that does not decode gives no lines.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/GuidText.h"
#include "tools/varsmm/Decode.h"
#include "tools/varsmm/Text.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace {

using Bytes = std::vector<uint8_t>;
using varsmm::DecodeVariable;
using varsmm::VariableId;

void Put16(Bytes& b, uint16_t v) {
  b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(uint8_t(v >> (8 * i)));
}
void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b.push_back(uint8_t(v >> (8 * i)));
}
void PutGuid(Bytes& b, const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  b.insert(b.end(), p, p + sizeof g);
}
void PutUtf16(Bytes& b, const std::u16string& text) {
  for (char16_t c : text)
    Put16(b, c);
  Put16(b, 0);
}
// A device path node: type, sub-type, length, body.
void Node(Bytes& b, uint8_t type, uint8_t subType, const Bytes& body) {
  b.push_back(type);
  b.push_back(subType);
  Put16(b, uint16_t(4 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
}

VariableId Global(const std::u16string& name) {
  return {name, kEfiGlobalVariableGuid};
}

constexpr EFI_GUID kPartition = {
    0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
constexpr EFI_GUID kOwner = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

// Boot0001: ACTIVE, "Debian", PciRoot/Pci/Sata/HD/File, then two bytes of optional data.
Bytes LoadOption() {
  Bytes path;
  Bytes acpi;
  Put32(acpi, 0x0A0341D0);
  Put32(acpi, 0);
  Node(path, 2, 1, acpi);
  Node(path, 1, 1, {0x02, 0x1F});
  Bytes sata;
  Put16(sata, 0);
  Put16(sata, 0xFFFF);
  Put16(sata, 0);
  Node(path, 3, 0x12, sata);
  Bytes hd;
  Put32(hd, 1);
  Put64(hd, 0x800);
  Put64(hd, 0x100000);
  PutGuid(hd, kPartition);
  hd.push_back(2);  // GPT
  hd.push_back(2);  // GUID signature
  Node(path, 4, 1, hd);
  Bytes file;
  PutUtf16(file, u"\\EFI\\debian\\shimx64.efi");
  Node(path, 4, 4, file);
  Node(path, 0x7F, 0xFF, {});

  Bytes option;
  Put32(option, 0x1);
  Put16(option, uint16_t(path.size()));
  PutUtf16(option, u"Debian");
  option.insert(option.end(), path.begin(), path.end());
  option.insert(option.end(), {'A', 'B'});
  return option;
}

TEST(DecodeTest, ALoadOptionBuiltByHand) {
  const std::vector<std::string> lines = DecodeVariable(Global(u"Boot0001"), LoadOption());
  const std::vector<std::string> expected = {
      "Attributes   0x1 ACTIVE BOOT",
      "Description  Debian",
      "DevicePath   PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/"
      "HD(1,GPT,11223344-5566-7788-99AA-BBCCDDEEFF00,0x800,0x100000)/\\EFI\\debian\\shimx64.efi",
      "OptionalData 2 bytes 4142",
  };
  EXPECT_EQ(expected, lines);
  EXPECT_EQ(
      "Debian  PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/"
      "HD(1,GPT,11223344-5566-7788-99AA-BBCCDDEEFF00,0x800,0x100000)/\\EFI\\debian\\shimx64.efi",
      varsmm::DecodeSummary(Global(u"Boot0001"), LoadOption()));
  // The same bytes under another vendor's GUID, or a name that is no load option, stay hex.
  EXPECT_TRUE(DecodeVariable({u"Boot0001", kPartition}, LoadOption()).empty());
  EXPECT_TRUE(DecodeVariable(Global(u"Boot00G1"), LoadOption()).empty());
}

// Every prefix of the option and a path length past the data: no read past the end, and either
// no lines or a path that says where it stopped.
TEST(DecodeTest, ALoadOptionCutShortNeverReadsPastItsEnd) {
  const Bytes option = LoadOption();
  for (size_t size = 0; size < option.size(); ++size) {
    const Bytes cut(option.begin(), option.begin() + size);
    const std::vector<std::string> lines = DecodeVariable(Global(u"Boot0002"), cut);
    if (!lines.empty()) {
      EXPECT_EQ(4u, lines.size()) << size;
    }
  }
  Bytes badPath = option;
  badPath[4] = 0xFF;  // FilePathListLength past the data
  badPath[5] = 0x7F;
  EXPECT_TRUE(DecodeVariable(Global(u"Boot0002"), badPath).empty());
  Bytes badNode = option;
  badNode[6 + 14 + 2] = 0xFF;  // the first node's length past the path
  const std::vector<std::string> lines = DecodeVariable(Global(u"Boot0002"), badNode);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("DevicePath   (a node at byte 0 does not fit)", lines[2]);
}

TEST(DecodeTest, OrdersTimeoutAndLanguages) {
  struct Case {
    const char16_t* name;
    Bytes data;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {u"BootOrder", {0x01, 0x00, 0x0A, 0x00}, {"Boot0001, Boot000A"}},
      {u"DriverOrder", {0x00, 0x10}, {"Driver1000"}},
      {u"BootNext", {0x03, 0x00}, {"Boot0003"}},
      {u"BootOrder", {0x01, 0x00, 0x0A}, {}},
      {u"Timeout", {0x05, 0x00}, {"5 seconds"}},
      {u"Timeout", {0xFF, 0xFF}, {"wait for a key"}},
      {u"Timeout", {0x05}, {}},
      {u"PlatformLang", {'e', 'n', '-', 'U', 'S', 0}, {"\"en-US\""}},
      {u"PlatformLang", {'e', 'n', 0, 'x'}, {}},
      {u"Lang", {'e', 'n', 'g', 0x01}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.lines, DecodeVariable(Global(c.name), c.data)) << varsmm::Utf16ToUtf8(c.name);
}

// A DER certificate (P-256 key, self-signed) with a known subject, serial and end date.
Bytes Certificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), "20260101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert), "20360101120000Z");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("VarSmm Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test DB Key"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  Bytes bytes(der, der + (size > 0 ? size : 0));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return bytes;
}

void List(Bytes& b, const EFI_GUID& type, uint32_t signatureSize, const std::vector<Bytes>& data) {
  PutGuid(b, type);
  Put32(b, uint32_t(28 + signatureSize * data.size()));
  Put32(b, 0);
  Put32(b, signatureSize);
  for (const Bytes& d : data) {
    PutGuid(b, kOwner);
    b.insert(b.end(), d.begin(), d.end());
  }
}

TEST(DecodeTest, SignatureListsWithTheirCertificatesFields) {
  const Bytes der = Certificate();
  ASSERT_FALSE(der.empty());
  Bytes db;
  List(db, kCertX509Guid, uint32_t(16 + der.size()), {der});
  List(db, kCertSha256Guid, 48, {Bytes(32, 0xAA), Bytes(32, 0xBB)});
  const std::vector<std::string> lines = DecodeVariable({u"db", kImageSecurityDatabaseGuid}, db);
  const std::string owner = host::GuidToText(kOwner);
  const std::vector<std::string> expected = {
      "List 0: X509, 1 signature of " + std::to_string(16 + der.size()) + " bytes",
      "  Owner " + owner,
      "      Subject  O=VarSmm Test, CN=Test DB Key",
      "      Issuer   O=VarSmm Test, CN=Test DB Key",
      "      Serial   1234",
      "      NotAfter 2036-01-01 12:00:00 UTC",
      "List 1: SHA256, 2 signatures of 48 bytes",
      "  Owner " + owner + "  " + std::string(64, 'A'),
      "  Owner " + owner + "  " + std::string(64, 'B'),
  };
  EXPECT_EQ(expected, lines);

  // A list whose size runs past the data, or whose entries do not divide it, does not decode.
  Bytes cut(db.begin(), db.end() - 1);
  EXPECT_TRUE(DecodeVariable({u"db", kImageSecurityDatabaseGuid}, cut).empty());
  Bytes uneven;
  List(uneven, kCertSha256Guid, 48, {Bytes(32, 0xAA)});
  uneven[16] = uint8_t(uneven[16] - 1);
  EXPECT_TRUE(DecodeVariable(Global(u"KEK"), uneven).empty());
  // A certificate that does not parse is said so.
  Bytes broken;
  List(broken, kCertX509Guid, 16 + 8, {Bytes(8, 0x30)});
  const std::vector<std::string> brokenLines = DecodeVariable(Global(u"PK"), broken);
  ASSERT_EQ(3u, brokenLines.size());
  EXPECT_EQ("      (the certificate does not parse)", brokenLines[2]);
}

TEST(DecodeTest, DisplayWidthCountsColumns) {
  EXPECT_EQ(5u, varsmm::DisplayWidth("Größe"));
  EXPECT_EQ(4u, varsmm::DisplayWidth("中文"));
  EXPECT_EQ(1u, varsmm::DisplayWidth("e\xCC\x81"));  // e and a combining acute accent
  EXPECT_EQ("中文  x\nab    y\n", varsmm::AlignedTable({{"中文", "x"}, {"ab", "y"}}));
}

}  // namespace
