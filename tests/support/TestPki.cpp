// Test-time keys, certificates and detached PKCS#7 signatures over libcrypto.
#include "tests/support/TestPki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace test {

namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestPki: ") + what);
}

template <typename T>
Bytes Encode(const T* object, int (*encode)(const T*, unsigned char**)) {
  unsigned char* out = nullptr;
  const int size = encode(object, &out);
  Require(size > 0, "encoding");
  Bytes bytes(out, out + size);
  OPENSSL_free(out);
  return bytes;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

}  // namespace

Key MakeRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  Require(key != nullptr, "RSA key");
  return {std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

Key MakeEcKey(const char* curveName) {
  EVP_PKEY* key = EVP_EC_gen(curveName);
  Require(key != nullptr, "EC key");
  return {std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

Certificate MakeCertificate(const CertificateSpec& spec, const Key& subjectKey,
                            const Certificate* issuer, const Key& issuerKey) {
  X509* x = X509_new();
  Require(x != nullptr, "certificate");
  std::shared_ptr<X509> owned(x, X509_free);
  Require(X509_set_version(x, 2) == 1, "version");
  BIGNUM* serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  Require(serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr,
          "serial");
  BN_free(serial);
  X509_NAME* name = X509_get_subject_name(x);
  const auto add = [&](const char* field, const std::string& value) {
    if (value.empty()) return;
    Require(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) == 1,
            "name");
  };
  add("O", spec.organization);
  add("CN", spec.commonName);
  X509* issuerX509 = issuer != nullptr ? issuer->x509.get() : x;
  Require(X509_set_issuer_name(x, X509_get_subject_name(issuerX509)) == 1, "issuer");
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * spec.days);
  Require(X509_set_pubkey(x, subjectKey.pkey.get()) == 1, "public key");
  AddExtension(x, issuerX509, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(x, issuerX509, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(x, issuerX509, NID_authority_key_identifier, "keyid");
  Require(X509_sign(x, issuerKey.pkey.get(), EVP_sha256()) > 0, "signing");
  return {owned, Encode<X509>(x, i2d_X509)};
}

Bytes SignDetached(const Bytes& message, const Certificate& signer, const Key& signerKey,
                   const SignOptions& options) {
  int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL;
  if (!options.signedAttributes) flags |= PKCS7_NOATTR;
  if (!options.includeSigner) flags |= PKCS7_NOCERTS;
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
  Require(p7 != nullptr, "PKCS#7");
  std::shared_ptr<PKCS7> owned(p7, PKCS7_free);
  const EVP_MD* md = EVP_get_digestbyname(options.digest);
  Require(md != nullptr, "digest");
  Require(PKCS7_sign_add_signer(p7, signer.x509.get(), signerKey.pkey.get(), md, flags) != nullptr,
          "signer");
  for (const Certificate& certificate : options.carried) {
    Require(PKCS7_add_certificate(p7, certificate.x509.get()) == 1, "certificate");
  }
  BIO* data = BIO_new_mem_buf(message.data(), static_cast<int>(message.size()));
  Require(data != nullptr && PKCS7_final(p7, data, flags) == 1, "final");
  BIO_free(data);
  if (options.shape == Pkcs7Shape::ContentInfo) return Encode<PKCS7>(p7, i2d_PKCS7);
  return Encode<PKCS7_SIGNED>(p7->d.sign, i2d_PKCS7_SIGNED);
}

Bytes Digest(const char* digest, const Bytes& message) {
  const EVP_MD* md = EVP_get_digestbyname(digest);
  Require(md != nullptr, "digest");
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  Require(EVP_Digest(message.data(), message.size(), out.data(), &size, md, nullptr) == 1,
          "digest");
  return out;
}

Bytes SubjectPublicKeyInfo(const Key& key) {
  return Encode<EVP_PKEY>(key.pkey.get(), i2d_PUBKEY);
}

Bytes RsaModulus(const Key& key) {
  BIGNUM* n = nullptr;
  Require(EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1, "modulus");
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get())));
  BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
  BN_free(n);
  return out;
}

Bytes RsaSignDigest(const Key& key, const Bytes& sha256Digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey.get(), nullptr);
  Require(ctx != nullptr, "context");
  std::shared_ptr<EVP_PKEY_CTX> owned(ctx, EVP_PKEY_CTX_free);
  size_t size = 0;
  Require(EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &size, sha256Digest.data(), sha256Digest.size()) == 1,
          "RSA signature");
  Bytes out(size);
  Require(EVP_PKEY_sign(ctx, out.data(), &size, sha256Digest.data(), sha256Digest.size()) == 1,
          "RSA signature");
  out.resize(size);
  return out;
}

}  // namespace test
