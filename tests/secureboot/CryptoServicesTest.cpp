// The platform's crypto services over libcrypto, called through the protocol's interface as the
// Secure Boot code calls it, with keys, certificates and detached signatures made here: both
// PKCS#7 shapes with and without signed attributes, chains to the trusted certificate and
// impostors that carry its name and serial, the handed-back bytes of operations 6, 8, 9 and 11,
// RSA verification, hashing, the record of calls, and the protocol on the emulated platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/CryptoServices.h"
#include "host/FlashChip.h"
#include "host/StatusText.h"
#include "host/VarSmmPlatform.h"
#include "tests/support/MachineTest.h"
#include "tests/support/TestPki.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace {

using test::Bytes;
using test::Certificate;
using test::Key;
using test::Pkcs7Shape;
using test::SignOptions;

// The content behind the signatures. The services are handed its digest rather than these bytes,
// so a test that signs something else has to pass its own digest to Run.
const Bytes kMessage = {'v', 'a', 'r', 'i', 'a', 'b', 'l', 'e', ' ', 'd', 'a', 't', 'a'};

// The keys and certificates every test shares (made once: key generation is slow).
struct Pki {
  // Members are initialised in declaration order, so the keys must stay above the certificates,
  // and each issuer above what it issues. signerKey stands behind signer, leaf, deepLeaf and
  // forgedLeaf alike, which lets a test change the certificate while the signing key stays the
  // same.
  Key signerKey = test::MakeRsaKey(2048);
  Key otherKey = test::MakeRsaKey(2048);
  Key rootKey = test::MakeRsaKey(2048);
  Key intermediateKey = test::MakeRsaKey(2048);
  Key ecKey = test::MakeEcKey("P-256");
  Certificate signer = SelfSigned("Platform Key", {0x11, 0x22}, signerKey);
  // The same subject and serial as signer, another key.
  Certificate impostor = SelfSigned("Platform Key", {0x11, 0x22}, otherKey);
  Certificate root = SelfSigned("Test Root", {0x01}, rootKey);
  // Shares root's name and serial but holds otherKey, so only a signature check can tell the two
  // apart.
  Certificate rootImpostor = SelfSigned("Test Root", {0x01}, otherKey);
  Certificate intermediate =
      Issued("Test Intermediate", {0x02}, intermediateKey, root, rootKey, true);
  Certificate leaf = Issued("Test Leaf", {0x03}, signerKey, root, rootKey, false);
  // Two steps from root: root issued intermediate, which issued this. A message must carry
  // intermediate for the chain to be built.
  Certificate deepLeaf =
      Issued("Deep Leaf", {0x04}, signerKey, intermediate, intermediateKey, false);
  // Matches leaf in name, serial and key, but its issuer is rootImpostor and otherKey signed it. A
  // check that compared names alone would take it for a certificate issued by root.
  Certificate forgedLeaf = Issued("Test Leaf", {0x03}, signerKey, rootImpostor, otherKey, false);
  Certificate ecSigner = SelfSigned("EC Signer", {0x05}, ecKey);

  // A null issuer with the subject's own key as the signing key makes the certificate self-signed.
  static Certificate SelfSigned(const char* name, Bytes serial, const Key& key) {
    test::CertificateSpec spec;
    spec.commonName = name;
    spec.serial = serial;
    return test::MakeCertificate(spec, key, nullptr, key);
  }
  // The issuer's certificate and its private key arrive separately and are not matched here, so
  // the caller must pair them: root with rootKey, rootImpostor with otherKey.
  static Certificate Issued(const char* name, Bytes serial, const Key& key,
                            const Certificate& issuer, const Key& issuerKey, bool ca) {
    test::CertificateSpec spec;
    spec.commonName = name;
    spec.serial = serial;
    spec.ca = ca;
    return test::MakeCertificate(spec, key, &issuer, issuerKey);
  }
};

// GoogleTest builds a new fixture object for each test, so driver_ starts with an empty call
// record every time, while the keys and certificates are static and live for the whole suite. The
// tests that count calls or index into the record depend on this.
class CryptoServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite; outside them pki_ is null.
  const Pki& pki() const { return *pki_; }

  struct Result {
    EFI_STATUS status;
    Bytes out;  // what *Data and *DataSize describe afterwards
  };
  // RunPkcs7Operation with the digest of kMessage (or digest) as data.
  Result Run(const Bytes& pkcs7, UINT8 operation, const Bytes* trusted = nullptr,
             const Bytes* digest = nullptr, UINT32 flags = PKCS7_FLAG_DETACHED_DIGEST) {
    // A local copy, because the service takes *Data as a pointer it may redirect and the caller's
    // digest is const. It has to outlive the copy made in the return statement, since data may
    // still point into it.
    Bytes in = digest != nullptr ? *digest : test::Digest("SHA256", kMessage);
    VOID* data = in.data();
    UINT64 size = in.size();
    CryptoServices* crypto = driver_.Interface();
    // Without a trusted certificate both its pointer and its length go in as null and zero, the
    // form the signer operations expect and operation 1 refuses.
    const EFI_STATUS status = crypto->RunPkcs7Operation(
        crypto, pkcs7.data(), pkcs7.size(), trusted != nullptr ? trusted->data() : nullptr,
        trusted != nullptr ? trusted->size() : 0, &data, &size, operation, flags);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copies whatever data and size describe now, whether or not the call succeeded. After a
    // failure the bytes carry no promised meaning, so tests check status before relying on out.
    return {status, Bytes(bytes, bytes + size)};
  }
  // Operation 6: the digest algorithm byte.
  EFI_STATUS DigestAlgorithm(const Bytes& pkcs7, UINT8* algorithm) {
    *algorithm = 0;
    VOID* data = algorithm;
    // The size goes in as zero although data points at one writable byte: this query takes no
    // digest. RecordsEachPkcs7Call relies on it when it expects the recorded data to be empty.
    UINT64 size = 0;
    CryptoServices* crypto = driver_.Interface();
    return crypto->RunPkcs7Operation(crypto, pkcs7.data(), pkcs7.size(), nullptr, 0, &data, &size,
                                     PKCS7_OP_DIGEST_ALGORITHM, PKCS7_FLAG_QUERY);
  }

  host::CryptoServicesDriver driver_;

 private:
  static Pki* pki_;
};

Pki* CryptoServicesTest::pki_ = nullptr;

struct Shape {
  const char* label;
  Pkcs7Shape shape;
  bool signedAttributes;
};
// The two encodings crossed with signed attributes off and on. With signed attributes the
// signature covers the attributes, which hold the content's digest, instead of the content
// directly, so a verifier needs a separate path for each.
const Shape kShapes[] = {
    {"bare SignedData", Pkcs7Shape::BareSignedData, false},
    {"bare SignedData with signed attributes", Pkcs7Shape::BareSignedData, true},
    {"ContentInfo", Pkcs7Shape::ContentInfo, false},
    {"ContentInfo with signed attributes", Pkcs7Shape::ContentInfo, true},
};

// Sets only the two fields a shape varies; the digest, the carried certificates and includeSigner
// keep their defaults until a test overrides them.
SignOptions Options(const Shape& shape) {
  SignOptions options;
  options.shape = shape.shape;
  options.signedAttributes = shape.signedAttributes;
  return options;
}

TEST_F(CryptoServicesTest, EveryShapeVerifiesAndHandsBackItsBytes) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    const Bytes pkcs7 = test::SignDetached(kMessage, pki().signer, pki().signerKey, Options(shape));
    EXPECT_EQ(EFI_SUCCESS, Run(pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &pki().signer.der).status);

    const Result anchor = Run(pkcs7, PKCS7_OP_VERIFY_RETURN_ANCHOR, &pki().signer.der);
    EXPECT_EQ(EFI_SUCCESS, anchor.status);
    EXPECT_EQ(pki().signer.der, anchor.out);

    const Result identity = Run(pkcs7, PKCS7_OP_SIGNER_IDENTITY);
    EXPECT_EQ(EFI_SUCCESS, identity.status);
    // The expected value comes from the key's SubjectPublicKeyInfo and not from the certificate,
    // so name and serial cannot have a part in it.
    const auto expected =
        host::CryptoServicesDriver::SignerIdentity(test::SubjectPublicKeyInfo(pki().signerKey));
    EXPECT_EQ(Bytes(expected.begin(), expected.end()), identity.out);

    const Result modulus = Run(pkcs7, PKCS7_OP_SIGNER_RSA_KEY);
    EXPECT_EQ(EFI_SUCCESS, modulus.status);
    EXPECT_EQ(test::RsaModulus(pki().signerKey), modulus.out);
    // A 2048-bit modulus is 2048 / 8 = 256 bytes.
    EXPECT_EQ(256u, modulus.out.size());

    UINT8 algorithm = 0;
    EXPECT_EQ(EFI_SUCCESS, DigestAlgorithm(pkcs7, &algorithm));
    EXPECT_EQ(PKCS7_DIGEST_SHA256, algorithm);
  }
}

TEST_F(CryptoServicesTest, AnotherDigestFailsEveryVerifyingOperation) {
  Bytes otherDigest = test::Digest("SHA256", kMessage);
  // Flips one bit in the last of the 32 bytes. The length stays right for SHA-256, so the refusals
  // that follow come from the value of the digest.
  otherDigest[31] ^= 1;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    const Bytes pkcs7 = test::SignDetached(kMessage, pki().signer, pki().signerKey, Options(shape));
    const Bytes& trusted = pki().signer.der;
    EXPECT_EQ(EFI_SECURITY_VIOLATION,
              Run(pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &trusted, &otherDigest).status);
    EXPECT_EQ(EFI_SECURITY_VIOLATION,
              Run(pkcs7, PKCS7_OP_VERIFY_RETURN_ANCHOR, &trusted, &otherDigest).status);
    // The signer operations take no trusted certificate, yet they must still check the signature
    // against the digest before they hand back anything about the signer.
    EXPECT_EQ(EFI_SECURITY_VIOLATION,
              Run(pkcs7, PKCS7_OP_SIGNER_IDENTITY, nullptr, &otherDigest).status);
    EXPECT_EQ(EFI_SECURITY_VIOLATION,
              Run(pkcs7, PKCS7_OP_SIGNER_RSA_KEY, nullptr, &otherDigest).status);
    // A digest of the wrong length for the signer's algorithm.
    const Bytes shortDigest(otherDigest.begin(), otherDigest.begin() + 20);
    EXPECT_EQ(EFI_SECURITY_VIOLATION,
              Run(pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &trusted, &shortDigest).status);
  }
}

// The signer chains to the trusted certificate only through signatures that verify: a
// certificate that carries the trusted one's name and serial with another key is refused.
TEST_F(CryptoServicesTest, OnlyAVerifiedChainReachesTheTrustedCertificate) {
  const Pki& p = pki();
  // signer and key are separate so that a row can choose any pairing. carried lists extra
  // certificates to embed, and includeSigner says whether the signer's own is embedded too.
  struct Case {
    const char* label;
    const Certificate* signer;
    const Key* key;
    std::vector<Certificate> carried;
    bool includeSigner;
    const Certificate* trusted;
    EFI_STATUS expected;
  };
  // Success needs a verified path from the signature to the trusted certificate. If the signer's
  // certificate is not carried, the trusted one can supply the key, even when the only certificate
  // carried is an impostor with the same name and serial. The path may end at an intermediate that
  // is not self-signed. A complete chain is not enough by itself: leaf with root carried is
  // refused when the trusted certificate is the unrelated signer.
  const Case cases[] = {
      {"signer is the trusted certificate",
       &p.signer,
       &p.signerKey,
       {},
       true,
       &p.signer,
       EFI_SUCCESS},
      {"trusted signer not carried", &p.signer, &p.signerKey, {}, false, &p.signer, EFI_SUCCESS},
      {"impostor: same subject and serial, other key",
       &p.impostor,
       &p.otherKey,
       {},
       true,
       &p.signer,
       EFI_SECURITY_VIOLATION},
      {"impostor carried beside the real signer's signature",
       &p.signer,
       &p.signerKey,
       {p.impostor},
       false,
       &p.signer,
       EFI_SUCCESS},
      {"leaf issued by the trusted root", &p.leaf, &p.signerKey, {}, true, &p.root, EFI_SUCCESS},
      {"leaf through a carried intermediate",
       &p.deepLeaf,
       &p.signerKey,
       {p.intermediate},
       true,
       &p.root,
       EFI_SUCCESS},
      {"trusted intermediate",
       &p.deepLeaf,
       &p.signerKey,
       {p.intermediate},
       true,
       &p.intermediate,
       EFI_SUCCESS},
      {"intermediate missing",
       &p.deepLeaf,
       &p.signerKey,
       {},
       true,
       &p.root,
       EFI_SECURITY_VIOLATION},
      {"leaf of an impostor root carried along",
       &p.forgedLeaf,
       &p.signerKey,
       {p.rootImpostor},
       true,
       &p.root,
       EFI_SECURITY_VIOLATION},
      {"unrelated trusted certificate",
       &p.leaf,
       &p.signerKey,
       {p.root},
       true,
       &p.signer,
       EFI_SECURITY_VIOLATION},
      {"signer certificate absent",
       &p.leaf,
       &p.signerKey,
       {},
       false,
       &p.root,
       EFI_SECURITY_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SignOptions options;
    options.carried = c.carried;
    options.includeSigner = c.includeSigner;
    const Bytes pkcs7 = test::SignDetached(kMessage, *c.signer, *c.key, options);
    // Statuses are compared by name so that a failed row prints readable text instead of a number.
    EXPECT_EQ(
        host::StatusName(c.expected),
        host::StatusName(Run(pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &c.trusted->der).status));
    // Both verifying operations must reach the same verdict on the same message; this one also
    // hands back the trusted certificate, which is compared only on success.
    const Result anchor = Run(pkcs7, PKCS7_OP_VERIFY_RETURN_ANCHOR, &c.trusted->der);
    EXPECT_EQ(host::StatusName(c.expected), host::StatusName(anchor.status));
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(c.trusted->der, anchor.out);
    }
  }
}

TEST_F(CryptoServicesTest, SignerIdentityFollowsTheKeyAlone) {
  const Pki& p = pki();
  const Bytes message2 = {'a', 'n', 'o', 't', 'h', 'e', 'r'};
  const Bytes digest2 = test::Digest("SHA256", message2);
  // The same key under two certificates, over two messages, in two shapes.
  const Bytes first = test::SignDetached(kMessage, p.signer, p.signerKey);
  // The second signature differs from the first in certificate, message, encoding and attributes;
  // only signerKey is shared, so equal identities can come from nothing else.
  SignOptions attributes;
  attributes.shape = Pkcs7Shape::ContentInfo;
  attributes.signedAttributes = true;
  const Bytes second = test::SignDetached(message2, p.leaf, p.signerKey, attributes);
  // The impostor has signer's subject and serial but another key. An identity built from those two
  // fields would wrongly match the first one.
  const Bytes other = test::SignDetached(kMessage, p.impostor, p.otherKey);
  const Bytes ec = test::SignDetached(kMessage, p.ecSigner, p.ecKey);

  const Result a = Run(first, PKCS7_OP_SIGNER_IDENTITY);
  const Result b = Run(second, PKCS7_OP_SIGNER_IDENTITY, nullptr, &digest2);
  const Result c = Run(other, PKCS7_OP_SIGNER_IDENTITY);
  const Result d = Run(ec, PKCS7_OP_SIGNER_IDENTITY);
  // Stops here on a failure, because the comparisons below mean nothing unless all four runs
  // succeeded.
  ASSERT_EQ(EFI_SUCCESS, a.status);
  ASSERT_EQ(EFI_SUCCESS, b.status);
  ASSERT_EQ(EFI_SUCCESS, c.status);
  ASSERT_EQ(EFI_SUCCESS, d.status);
  EXPECT_EQ(32u, a.out.size());
  // The two runs were given different digests, so equal output also shows that the service
  // replaced the input bytes rather than leaving them in place.
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
  EXPECT_NE(a.out, d.out);
  const auto ecIdentity =
      host::CryptoServicesDriver::SignerIdentity(test::SubjectPublicKeyInfo(p.ecKey));
  EXPECT_EQ(Bytes(ecIdentity.begin(), ecIdentity.end()), d.out);
  // An EC signer has no RSA key to hand back.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Run(ec, PKCS7_OP_SIGNER_RSA_KEY).status);
  // Without a carried certificate there is no signer to identify.
  SignOptions bare;
  // Unlike the verifying operations, this one has no trusted certificate to fall back on for the
  // key.
  bare.includeSigner = false;
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            Run(test::SignDetached(kMessage, p.signer, p.signerKey, bare), PKCS7_OP_SIGNER_IDENTITY)
                .status);
}

TEST_F(CryptoServicesTest, DigestAlgorithmNamesTheSignersDigest) {
  struct Case {
    const char* digest;
    EFI_STATUS status;
    UINT8 algorithm;
  };
  // SHA-1 is refused, and its expected byte of 0 is the value DigestAlgorithm stores before the
  // call, so the row also checks that a refusal leaves the output alone.
  const Case cases[] = {{"SHA256", EFI_SUCCESS, PKCS7_DIGEST_SHA256},
                        {"SHA384", EFI_SUCCESS, PKCS7_DIGEST_SHA384},
                        {"SHA512", EFI_SUCCESS, PKCS7_DIGEST_SHA512},
                        {"SHA1", EFI_UNSUPPORTED, 0}};
  for (const Case& c : cases) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(c.digest) + ", " + shape.label);
      SignOptions options = Options(shape);
      options.digest = c.digest;
      const Bytes pkcs7 = test::SignDetached(kMessage, pki().signer, pki().signerKey, options);
      UINT8 algorithm = 0;
      EXPECT_EQ(c.status, DigestAlgorithm(pkcs7, &algorithm));
      EXPECT_EQ(c.algorithm, algorithm);
      if (c.status == EFI_SUCCESS) {
        // The verifying operations take that digest of the content.
        const Bytes digest = test::Digest(c.digest, kMessage);
        // The digest is passed explicitly because Run defaults to SHA-256: a SHA-384 signer needs
        // 48 bytes and a SHA-512 signer 64, where the default would supply 32.
        EXPECT_EQ(EFI_SUCCESS,
                  Run(pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &pki().signer.der, &digest).status);
      }
    }
  }
}

TEST_F(CryptoServicesTest, RefusesWhatItCannotTake) {
  const Bytes pkcs7 = test::SignDetached(kMessage, pki().signer, pki().signerKey);
  const Bytes& trusted = pki().signer.der;
  // Cutting the tail leaves the outer DER length promising more bytes than are there.
  Bytes truncated(pkcs7.begin(), pkcs7.end() - 10);
  // Well-formed DER, a SEQUENCE holding one INTEGER, so it has to be refused for its content and
  // not for its encoding.
  Bytes notSigned = {0x30, 0x03, 0x02, 0x01, 0x01};
  Bytes garbage(64, 0xA5);
  Bytes badTrusted(trusted.begin(), trusted.begin() + 40);
  Bytes padded = pkcs7;
  padded.resize(pkcs7.size() + 7, 0);  // bytes after the element are ignored
  struct Case {
    const char* label;
    const Bytes* pkcs7;
    UINT8 operation;
    const Bytes* trusted;
    UINT32 flags;
    EFI_STATUS expected;
  };
  // Two kinds of refusal are kept apart. Bad message or certificate bytes give a security
  // violation, while a certificate or flags value that does not suit the operation gives an
  // invalid parameter. An unknown operation number is unsupported.
  const Case cases[] = {
      {"padded", &padded, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &trusted, 2, EFI_SUCCESS},
      {"truncated", &truncated, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &trusted, 2,
       EFI_SECURITY_VIOLATION},
      {"no SignedData", &notSigned, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &trusted, 2,
       EFI_SECURITY_VIOLATION},
      {"garbage", &garbage, PKCS7_OP_SIGNER_IDENTITY, nullptr, 2, EFI_SECURITY_VIOLATION},
      {"trusted certificate broken", &pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &badTrusted, 2,
       EFI_SECURITY_VIOLATION},
      {"operation 1 without a certificate", &pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, nullptr, 2,
       EFI_INVALID_PARAMETER},
      {"operation 9 with a certificate", &pkcs7, PKCS7_OP_SIGNER_IDENTITY, &trusted, 2,
       EFI_INVALID_PARAMETER},
      {"flags 1 on operation 1", &pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &trusted, 1,
       EFI_INVALID_PARAMETER},
      {"flags 2 on operation 6", &pkcs7, PKCS7_OP_DIGEST_ALGORITHM, nullptr, 2,
       EFI_INVALID_PARAMETER},
      {"unknown operation", &pkcs7, 7, nullptr, 2, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(host::StatusName(c.expected),
              host::StatusName(Run(*c.pkcs7, c.operation, c.trusted, nullptr, c.flags).status));
  }
  // Called directly because Run always passes a usable data pointer. The first call omits the
  // pointer to the data pointer; the second supplies it, but it holds null while size claims 32
  // bytes.
  CryptoServices* crypto = driver_.Interface();
  UINT64 size = 32;
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            crypto->RunPkcs7Operation(crypto, pkcs7.data(), pkcs7.size(), nullptr, 0, nullptr,
                                      &size, PKCS7_OP_SIGNER_IDENTITY, 2));
  VOID* data = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            crypto->RunPkcs7Operation(crypto, pkcs7.data(), pkcs7.size(), nullptr, 0, &data, &size,
                                      PKCS7_OP_SIGNER_IDENTITY, 2));
}

TEST_F(CryptoServicesTest, HashesPiecesAsOneMessage) {
  const Bytes a = {1, 2, 3};
  // An empty piece in the middle must add nothing to the hash. Its data() may be null, so a null
  // piece of length zero has to be accepted.
  const Bytes b = {};
  const Bytes c = {4, 5, 6, 7, 8};
  const Bytes joined = {1, 2, 3, 4, 5, 6, 7, 8};
  const UINT8* pieces[] = {a.data(), b.data(), c.data()};
  const UINT64 lengths[] = {a.size(), b.size(), c.size()};
  struct Case {
    const EFI_GUID* guid;
    const char* digest;
  };
  const Case cases[] = {{&kHashAlgorithmSha256Guid, "SHA256"},
                        {&kHashAlgorithmSha384Guid, "SHA384"},
                        {&kHashAlgorithmSha512Guid, "SHA512"}};
  CryptoServices* crypto = driver_.Interface();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.digest);
    // Sized for SHA-512, the longest of the three; the comparison covers only the 32, 48 or 64
    // bytes the algorithm produces.
    UINT8 out[64] = {};
    ASSERT_EQ(EFI_SUCCESS, crypto->HashBuffers(crypto, k.guid, 3, pieces, lengths, out));
    const Bytes expected = test::Digest(k.digest, joined);
    EXPECT_EQ(expected, Bytes(out, out + expected.size()));
  }
  UINT8 out[64] = {};
  EXPECT_EQ(EFI_UNSUPPORTED,
            crypto->HashBuffers(crypto, &kCertSha256Guid, 3, pieces, lengths, out));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            crypto->HashBuffers(crypto, &kHashAlgorithmSha256Guid, 3, nullptr, lengths, out));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            crypto->HashBuffers(crypto, &kHashAlgorithmSha256Guid, 3, pieces, lengths, nullptr));

  // The record: slot, algorithm, pieces and the bytes hashed.
  const host::CryptoCall& first = driver_.Calls().front();
  EXPECT_EQ(host::CryptoSlot::HashBuffers, first.slot);
  EXPECT_EQ(3u, first.pieceCount);
  EXPECT_EQ(joined, first.data);
  EXPECT_EQ(0, std::memcmp(&first.algorithm, &kHashAlgorithmSha256Guid, sizeof(EFI_GUID)));
  // Index 3 is the first call after the three successful hashes, the one with kCertSha256Guid.
  // Refused calls are recorded with their status, which is why the total is 3 + 3 = 6.
  EXPECT_EQ(EFI_UNSUPPORTED, driver_.Calls()[3].status);
  EXPECT_EQ(6u, driver_.Calls().size());
}

TEST_F(CryptoServicesTest, VerifiesRsa2048SignaturesOverASha256Digest) {
  const Bytes digest = test::Digest("SHA256", kMessage);
  Bytes modulus = test::RsaModulus(pki().signerKey);
  Bytes signature = test::RsaSignDigest(pki().signerKey, digest);
  CryptoServices* crypto = driver_.Interface();
  // Descriptors hold addresses as integers and own nothing, so the key and digest buffers must
  // live until the call returns. A temporary modulus as an argument is fine, since it lasts to the
  // end of the full expression.
  const auto verify = [&](const Bytes& key, const Bytes& sig, const EFI_GUID& keyType,
                          UINT32 flags) {
    CRYPTO_BLOB_DESCRIPTOR keyDescriptor{keyType, static_cast<UINT32>(key.size()), 0,
                                         reinterpret_cast<UINT64>(key.data())};
    CRYPTO_BLOB_DESCRIPTOR hashDescriptor{kHashAlgorithmSha256Guid, 32, 0,
                                          reinterpret_cast<UINT64>(digest.data())};
    return crypto->VerifyRsaSignature(crypto, &keyDescriptor, &hashDescriptor, sig.data(),
                                      sig.size(), flags);
  };
  EXPECT_EQ(EFI_SUCCESS, verify(modulus, signature, kCertRsa2048Guid, CRYPTO_RSA_PKCS1_V15));
  Bytes tampered = signature;
  tampered[100] ^= 0x40;
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            verify(modulus, tampered, kCertRsa2048Guid, CRYPTO_RSA_PKCS1_V15));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, verify(test::RsaModulus(pki().otherKey), signature,
                                           kCertRsa2048Guid, CRYPTO_RSA_PKCS1_V15));
  EXPECT_EQ(EFI_UNSUPPORTED, verify(modulus, signature, kCertRsa2048Guid, 0));
  EXPECT_EQ(EFI_UNSUPPORTED, verify(modulus, signature, kCertX509Guid, CRYPTO_RSA_PKCS1_V15));
  // Half a modulus, 128 bytes, under the RSA-2048 key type: the type is supported, so the length
  // is what gets refused.
  const Bytes shortKey(modulus.begin(), modulus.begin() + 128);
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            verify(shortKey, signature, kCertRsa2048Guid, CRYPTO_RSA_PKCS1_V15));
  // All six verify calls are recorded, refused ones included. The assertion also guards the
  // indexing below.
  ASSERT_EQ(6u, driver_.Calls().size());
  EXPECT_EQ(host::CryptoSlot::VerifyRsaSignature, driver_.Calls()[0].slot);
  EXPECT_EQ(digest, driver_.Calls()[0].data);
}

TEST_F(CryptoServicesTest, RecordsEachPkcs7Call) {
  const Bytes pkcs7 = test::SignDetached(kMessage, pki().signer, pki().signerKey);
  (void)Run(pkcs7, PKCS7_OP_VERIFY_WITH_CERTIFICATE, &pki().signer.der);
  UINT8 algorithm = 0;
  (void)DigestAlgorithm(pkcs7, &algorithm);
  ASSERT_EQ(2u, driver_.Calls().size());
  // A reference into the driver's record, so ClearCalls must come after its last use.
  const host::CryptoCall& verify = driver_.Calls()[0];
  EXPECT_EQ(host::CryptoSlot::RunPkcs7Operation, verify.slot);
  EXPECT_EQ(PKCS7_OP_VERIFY_WITH_CERTIFICATE, verify.operation);
  EXPECT_EQ(PKCS7_FLAG_DETACHED_DIGEST, verify.flags);
  EXPECT_EQ(pkcs7, verify.pkcs7);
  EXPECT_EQ(pki().signer.der, verify.trustedCertificate);
  EXPECT_EQ(test::Digest("SHA256", kMessage), verify.data);
  EXPECT_EQ(EFI_SUCCESS, verify.status);
  EXPECT_EQ(PKCS7_OP_DIGEST_ALGORITHM, driver_.Calls()[1].operation);
  EXPECT_TRUE(driver_.Calls()[1].data.empty());
  driver_.ClearCalls();
  EXPECT_TRUE(driver_.Calls().empty());
}

// The protocol on the emulated platform: there before the driver starts by default, absent on
// request, and installable late with the notification running.
class CryptoServicesPlatformTest : public test::MachineTest {};

// The notification callback receives no context argument, so it reports through these globals. A
// test must reset the count before it registers.
int gNotifications = 0;
VOID* gNotifiedInterface = nullptr;
EFI_STATUS EFIAPI CountNotification(const EFI_GUID*, VOID* interface, EFI_HANDLE) {
  ++gNotifications;
  gNotifiedInterface = interface;
  return EFI_SUCCESS;
}

TEST_F(CryptoServicesPlatformTest, PublishedByDefaultAbsentOnRequestOrInstalledLate) {
  {
    // The inner scope destroys platform, then flash, before the lookup below it and before the
    // machine is remade.
    host::FlashChip flash(0x10000, true);
    host::VarSmmPlatform platform(machine(), flash);
    (void)platform.Dxe();  // the platform's set-up, as a start does it
    EXPECT_EQ(platform.Crypto().Interface(),
              machine().FindSmmProtocol(kCryptoServicesProtocolGuid));
    // The default set-up has already published the protocol, so a second install is refused.
    EXPECT_EQ(EFI_ALREADY_STARTED, platform.InstallCryptoServices());
  }
  // The platform took its protocol out when it went.
  EXPECT_EQ(nullptr, machine().FindSmmProtocol(kCryptoServicesProtocolGuid));

  RemakeMachine({});
  host::PlatformConfig config;
  config.cryptoServices = false;
  host::FlashChip flash(0x10000, true);
  host::VarSmmPlatform platform(machine(), flash, config);
  (void)platform.Dxe();
  EXPECT_EQ(nullptr, machine().FindSmmProtocol(kCryptoServicesProtocolGuid));
  EXPECT_FALSE(platform.Crypto().Installed());

  gNotifications = 0;
  VOID* registration = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  // Registration comes before the install, so the callback sees the protocol arrive.
  ASSERT_EQ(EFI_SUCCESS, smst->SmmRegisterProtocolNotify(&kCryptoServicesProtocolGuid,
                                                         CountNotification, &registration));
  ASSERT_EQ(EFI_SUCCESS, platform.InstallCryptoServices());
  // The count is already 1 when InstallCryptoServices returns, so the callback ran during the
  // install, and it was given the same interface that a lookup finds.
  EXPECT_EQ(1, gNotifications);
  EXPECT_EQ(platform.Crypto().Interface(), gNotifiedInterface);
  EXPECT_EQ(platform.Crypto().Interface(), machine().FindSmmProtocol(kCryptoServicesProtocolGuid));
}

}  // namespace
