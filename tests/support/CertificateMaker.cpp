// Certificates made with libcrypto.
#include "tests/support/CertificateMaker.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace certmaker {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "CertificateMaker: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

template <typename T>
T* Check(T* value, const char* what) {
  if (value == nullptr) Fail(what);
  return value;
}

void Check(int result, const char* what) {
  if (result <= 0) Fail(what);
}

EVP_PKEY* NewKey(KeyKind Kind) {
  switch (Kind) {
    case KeyKind::Rsa2048:
      return EVP_RSA_gen(2048);
    case KeyKind::Rsa3072:
      return EVP_RSA_gen(3072);
    case KeyKind::Rsa4096:
      return EVP_RSA_gen(4096);
    case KeyKind::EcP256:
      return EVP_EC_gen("P-256");
    case KeyKind::EcP384:
      return EVP_EC_gen("P-384");
  }
  return nullptr;
}

// Keys live for the whole process; generating RSA keys is the slow part of a certificate.
struct KeyCache {
  std::map<KeyKind, EVP_PKEY*> Keys;
  ~KeyCache() {
    for (auto& [kind, key] : Keys)
      EVP_PKEY_free(key);
  }
};

EVP_PKEY* KeyOf(KeyKind Kind) {
  static KeyCache cache;
  auto found = cache.Keys.find(Kind);
  if (found != cache.Keys.end()) return found->second;
  EVP_PKEY* key = Check(NewKey(Kind), "key generation");
  cache.Keys.emplace(Kind, key);
  return key;
}

void FillName(X509_NAME* Name, const std::vector<NameAttribute>& Attributes) {
  for (const NameAttribute& attribute : Attributes) {
    Check(X509_NAME_add_entry_by_NID(Name, attribute.Nid, attribute.Type,
                                     reinterpret_cast<const unsigned char*>(attribute.Value.data()),
                                     static_cast<int>(attribute.Value.size()), -1, 0),
          "X509_NAME_add_entry_by_NID");
  }
}

void SetTime(X509* Certificate, const std::string& Text, bool NotBefore) {
  ASN1_TIME* time = Check(ASN1_TIME_new(), "ASN1_TIME_new");
  Check(ASN1_TIME_set_string(time, Text.c_str()), "ASN1_TIME_set_string");
  if (NotBefore) {
    Check(X509_set1_notBefore(Certificate, time), "X509_set1_notBefore");
  } else {
    Check(X509_set1_notAfter(Certificate, time), "X509_set1_notAfter");
  }
  ASN1_TIME_free(time);
}

}  // namespace

Bytes MakeCertificate(const CertificateSpec& Spec) {
  EVP_PKEY* key = KeyOf(Spec.Key);
  X509* certificate = Check(X509_new(), "X509_new");
  Check(X509_set_version(certificate, Spec.Version), "X509_set_version");

  BIGNUM* serial = Check(
      BN_bin2bn(Spec.Serial.data(), static_cast<int>(Spec.Serial.size()), nullptr), "BN_bin2bn");
  ASN1_INTEGER* serialInteger = Check(BN_to_ASN1_INTEGER(serial, nullptr), "BN_to_ASN1_INTEGER");
  Check(X509_set_serialNumber(certificate, serialInteger), "X509_set_serialNumber");
  ASN1_INTEGER_free(serialInteger);
  BN_free(serial);

  FillName(X509_get_subject_name(certificate), Spec.Subject);
  FillName(X509_get_issuer_name(certificate), Spec.Issuer.empty() ? Spec.Subject : Spec.Issuer);
  SetTime(certificate, Spec.NotBefore, true);
  SetTime(certificate, Spec.NotAfter, false);
  Check(X509_set_pubkey(certificate, key), "X509_set_pubkey");

  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  for (const auto& [name, value] : Spec.Extensions) {
    X509_EXTENSION* extension =
        Check(X509V3_EXT_nconf(nullptr, &context, name.c_str(), value.c_str()), "X509V3_EXT_nconf");
    Check(X509_add_ext(certificate, extension, -1), "X509_add_ext");
    X509_EXTENSION_free(extension);
  }

  const EVP_MD* digest = Spec.Key == KeyKind::EcP384 ? EVP_sha384() : EVP_sha256();
  Check(X509_sign(certificate, key, digest), "X509_sign");
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Check(length, "i2d_X509");
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  X509_free(certificate);
  return bytes;
}

std::string Utf16Be(const std::string& Utf8) {
  std::string out;
  for (size_t i = 0; i < Utf8.size();) {
    const auto lead = static_cast<unsigned char>(Utf8[i]);
    unsigned code = lead;
    size_t extra = 0;
    if (lead >= 0xE0) {
      code = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xC0) {
      code = lead & 0x1F;
      extra = 1;
    }
    for (size_t k = 1; k <= extra && i + k < Utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(Utf8[i + k]) & 0x3F);
    }
    i += 1 + extra;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
  }
  return out;
}

}  // namespace certmaker
