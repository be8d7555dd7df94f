// The payload check with the real certificate parser in a work heap: X.509 lists of certificates
// made by OpenSSL pass, a list whose first certificate is cut short fails, a broken second one is
// not read, and the heap is empty after every check.
#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <vector>

#include "tests/secureboot/SignatureListModel.h"
#include "tests/support/CertificateMaker.h"
#include "tests/support/TestWorkHeap.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace {

constexpr EFI_GUID kOwner = {0x0C0C0C0C, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

test::SignatureListSpec X509List(const std::vector<std::vector<uint8_t>>& certificates) {
  test::SignatureListSpec list{kCertX509Guid, static_cast<uint32_t>(16 + certificates[0].size())};
  for (const auto& certificate : certificates)
    list.entries.push_back({kOwner, certificate});
  return list;
}

TEST(SignatureListsCertificateTest, ReadsEachListsFirstCertificateInTheWorkHeap) {
  TestWorkHeap heap;
  certmaker::CertificateSpec spec;
  spec.Subject = {{NID_commonName, V_ASN1_UTF8STRING, "Key Exchange Key"}};
  spec.Extensions = {{"basicConstraints", "critical,CA:TRUE"}};
  const certmaker::Bytes rsa = certmaker::MakeCertificate(spec);
  spec.Key = certmaker::KeyKind::EcP256;
  spec.Serial = {0x02};
  const certmaker::Bytes ec = certmaker::MakeCertificate(spec);
  // Its last octet gone: the outer SEQUENCE claims more than the entry holds.
  const certmaker::Bytes cut(rsa.begin(), rsa.end() - 1);
  const certmaker::Bytes broken(rsa.size(), 0x30);

  struct Case {
    const char* label;
    std::vector<test::SignatureListSpec> lists;
    EFI_STATUS expected;
    UINTN count;
  };
  const Case cases[] = {
      {"RSA and EC lists", {X509List({rsa}), X509List({ec})}, EFI_SUCCESS, 2},
      {"first certificate cut short", {X509List({cut})}, EFI_INVALID_PARAMETER, 0},
      {"a broken second certificate is not read", {X509List({rsa, broken})}, EFI_SUCCESS, 1},
      {"a broken first certificate", {X509List({broken, rsa})}, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> payload = test::Payload(c.lists);
    UINTN count = 99;
    EXPECT_EQ(c.expected, CheckSignatureLists(payload.data(), payload.size(), &count));
    EXPECT_EQ(c.count, count);
    EXPECT_TRUE(heap.IsEmpty());
  }
}

}  // namespace
