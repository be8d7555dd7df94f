// Keys, certificates and detached PKCS#7 signatures made at test time with libcrypto, for the
// tests and benchmarks of signature lists and the crypto services. Nothing is read from files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace test {

using Bytes = std::vector<uint8_t>;

// A fresh key pair.
struct Key {
  std::shared_ptr<evp_pkey_st> pkey;
};
Key MakeRsaKey(int bits);
Key MakeEcKey(const char* curveName);  // "P-256", "P-384"

// What a certificate says; the issuer comes from the issuing certificate (or is the subject).
struct CertificateSpec {
  std::string commonName = "VarSmm Test";
  std::string organization;
  Bytes serial = {0x01};  // big-endian octets
  bool ca = true;         // basicConstraints critical cA
  int days = 3650;
};

struct Certificate {
  std::shared_ptr<x509_st> x509;
  Bytes der;
};

// A v3 certificate of subjectKey, signed with SHA-256 by issuerKey; issuer null makes it
// self-signed (issuerKey is then subjectKey's pair).
Certificate MakeCertificate(const CertificateSpec& spec, const Key& subjectKey,
                            const Certificate* issuer, const Key& issuerKey);

enum class Pkcs7Shape { ContentInfo, BareSignedData };

struct SignOptions {
  Pkcs7Shape shape = Pkcs7Shape::BareSignedData;
  bool signedAttributes = false;
  const char* digest = "SHA256";     // "SHA1", "SHA256", "SHA384", "SHA512"
  bool includeSigner = true;         // the signer's certificate among the SignedData's
  std::vector<Certificate> carried;  // further certificates in the SignedData
};

// A detached PKCS#7 signature over message by signer.
Bytes SignDetached(const Bytes& message, const Certificate& signer, const Key& signerKey,
                   const SignOptions& options = {});

// The digest of message ("SHA256", ...).
Bytes Digest(const char* digest, const Bytes& message);
// DER SubjectPublicKeyInfo of key.
Bytes SubjectPublicKeyInfo(const Key& key);
// The RSA modulus of key, big-endian, as long as the key.
Bytes RsaModulus(const Key& key);
// A PKCS#1 v1.5 RSA signature of key over a SHA-256 digest.
Bytes RsaSignDigest(const Key& key, const Bytes& sha256Digest);

}  // namespace test
