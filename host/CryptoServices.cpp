// The platform's crypto services driver over libcrypto: the three slots of the protocol, the
// PKCS#7 operations on a detached SignedData whose content is handed in as its digest, and the
// record of every call.
#include "host/CryptoServices.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

#include "common/uefi/Smm.h"
#include "host/Machine.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace host {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The digest of a hash algorithm GUID, or null.
const EVP_MD* DigestOfGuid(const EFI_GUID& guid) {
  if (SameGuid(guid, kHashAlgorithmSha256Guid)) return EVP_sha256();
  if (SameGuid(guid, kHashAlgorithmSha384Guid)) return EVP_sha384();
  if (SameGuid(guid, kHashAlgorithmSha512Guid)) return EVP_sha512();
  return nullptr;
}

// Appends a DER length.
void AppendDerLength(std::vector<uint8_t>& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t octets[8];
  size_t count = 0;
  for (size_t rest = length; rest != 0; rest >>= 8)
    octets[count++] = static_cast<uint8_t>(rest);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count != 0)
    out.push_back(octets[--count]);
}

// The header length of the DER element at der (size bytes) and its content length; false when it
// does not fit.
bool ReadDerHeader(const uint8_t* der, size_t size, size_t* header, size_t* content) {
  if (size < 2) return false;
  size_t at = 1;
  const uint8_t first = der[at++];
  size_t length = first;
  if (first & 0x80) {
    const size_t octets = first & 0x7F;
    if (octets == 0 || octets > 4 || octets > size - at) return false;
    length = 0;
    for (size_t i = 0; i < octets; ++i)
      length = (length << 8) | der[at++];
  }
  if (length > size - at) return false;
  *header = at;
  *content = length;
  return true;
}

// The SignedData at der, given bare (a SEQUENCE that begins with its version INTEGER) or in a
// ContentInfo (a SEQUENCE that begins with the content type OID); null when it is neither.
Pkcs7Ptr ReadSignedData(const uint8_t* der, size_t size) {
  size_t header = 0;
  size_t content = 0;
  if (der[0] != 0x30 || !ReadDerHeader(der, size, &header, &content) || content == 0) {
    return nullptr;
  }
  const size_t element = header + content;
  std::vector<uint8_t> wrapped;
  const uint8_t* input = der;
  long inputSize = static_cast<long>(element);
  if (der[header] == 0x02) {
    // id-signedData 1.2.840.113549.1.7.2, then the SignedData as [0] EXPLICIT.
    static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                             0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::vector<uint8_t> explicitContent{0xA0};
    AppendDerLength(explicitContent, element);
    explicitContent.insert(explicitContent.end(), der, der + element);
    wrapped.push_back(0x30);
    AppendDerLength(wrapped, sizeof kSignedDataOid + explicitContent.size());
    wrapped.insert(wrapped.end(), kSignedDataOid, kSignedDataOid + sizeof kSignedDataOid);
    wrapped.insert(wrapped.end(), explicitContent.begin(), explicitContent.end());
    input = wrapped.data();
    inputSize = static_cast<long>(wrapped.size());
  } else if (der[header] != 0x06) {
    return nullptr;
  }
  const uint8_t* cursor = input;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &cursor, inputSize));
  if (p7 == nullptr || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return nullptr;
  return p7;
}

// The signer's digest algorithm, or null for one that is not SHA-256, SHA-384 or SHA-512.
const EVP_MD* SignerDigest(PKCS7_SIGNER_INFO* signer) {
  X509_ALGOR* digestAlgorithm = nullptr;
  PKCS7_SIGNER_INFO_get0_algs(signer, nullptr, &digestAlgorithm, nullptr);
  if (digestAlgorithm == nullptr) return nullptr;
  switch (OBJ_obj2nid(digestAlgorithm->algorithm)) {
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// True when signer's signature verifies with key over the detached content whose digest is given.
bool SignatureVerifies(PKCS7_SIGNER_INFO* signer, EVP_PKEY* key, const EVP_MD* md,
                       const uint8_t* digest, size_t digestSize) {
  const ASN1_OCTET_STRING* signature = signer->enc_digest;
  if (key == nullptr || signature == nullptr) return false;
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(signer);
  if (attributes != nullptr && sk_X509_ATTRIBUTE_num(attributes) > 0) {
    ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(attributes);
    if (messageDigest == nullptr || static_cast<size_t>(messageDigest->length) != digestSize ||
        std::memcmp(messageDigest->data, digest, digestSize) != 0) {
      return false;
    }
    // The signature covers the attributes encoded as a SET OF.
    unsigned char* encoded = nullptr;
    const int encodedSize = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded,
                                          ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (encodedSize <= 0) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    const bool verified =
        ctx != nullptr && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), signature->data, static_cast<size_t>(signature->length),
                         encoded, static_cast<size_t>(encodedSize)) == 1;
    OPENSSL_free(encoded);
    return verified;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature->data, static_cast<size_t>(signature->length), digest,
                         digestSize) == 1;
}

// True when certificate carries the signer's issuer and serial.
bool NamesSigner(X509* certificate, PKCS7_SIGNER_INFO* signer) {
  const PKCS7_ISSUER_AND_SERIAL* id = signer->issuer_and_serial;
  return id != nullptr && X509_NAME_cmp(X509_get_issuer_name(certificate), id->issuer) == 0 &&
         ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), id->serial) == 0;
}

// True when signer chains to trusted: it is trusted, or each link up to trusted verifies, with
// issuers taken from carried.
bool ChainsTo(X509* signer, X509* trusted, STACK_OF(X509) * carried) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (store == nullptr || ctx == nullptr || X509_STORE_add_cert(store.get(), trusted) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried) != 1) {
    return false;
  }
  // The trusted certificate need not be a root; the platform has no trusted time.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  return X509_verify_cert(ctx.get()) == 1;
}

// An RSA public key of modulus (big-endian) and exponent 65537.
PkeyPtr RsaKeyOfModulus(const uint8_t* modulus, size_t size) {
  BnPtr n(BN_bin2bn(modulus, static_cast<int>(size), nullptr));
  BnPtr e(BN_new());
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (n == nullptr || e == nullptr || builder == nullptr || BN_set_word(e.get(), 65537) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

}  // namespace

CryptoServicesDriver::CryptoServicesDriver()
    : frame_{{VerifyRsaSignatureEntry, RunPkcs7OperationEntry, HashBuffersEntry}, this} {}

CryptoServicesDriver::~CryptoServicesDriver() {
  // The Machine's database points into this object: take the protocol out while it lives.
  if (machine_ != nullptr && Machine::Current() == machine_) {
    EFI_SMM_SYSTEM_TABLE2* smst = machine_->Smst();
    EFI_GUID guid = kCryptoServicesProtocolGuid;
    (void)smst->SmmUninstallProtocolInterface(handle_, &guid, &frame_.table);
  }
}

EFI_STATUS CryptoServicesDriver::Install(Machine& machine) {
  if (machine_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      machine.InstallSmmProtocol(kCryptoServicesProtocolGuid, &frame_.table, &handle);
  if (EFI_ERROR(status)) return status;
  machine_ = &machine;
  handle_ = handle;
  return status;
}

std::array<uint8_t, 32> CryptoServicesDriver::SignerIdentity(
    const std::vector<uint8_t>& subjectPublicKeyInfo) {
  std::array<uint8_t, 32> identity{};
  unsigned int size = 0;
  (void)EVP_Digest(subjectPublicKeyInfo.data(), subjectPublicKeyInfo.size(), identity.data(), &size,
                   EVP_sha256(), nullptr);
  return identity;
}

EFI_STATUS CryptoServicesDriver::Record(CryptoCall call, EFI_STATUS status) {
  call.status = status;
  calls_.push_back(std::move(call));
  return status;
}

CryptoServicesDriver& CryptoServicesDriver::From(CryptoServices* interface) {
  return *reinterpret_cast<Frame*>(interface)->self;
}

EFI_STATUS EFIAPI CryptoServicesDriver::VerifyRsaSignatureEntry(
    CryptoServices* This, const CRYPTO_BLOB_DESCRIPTOR* PublicKey,
    const CRYPTO_BLOB_DESCRIPTOR* Hash, const UINT8* Signature, UINT64 SignatureSize,
    UINT32 Flags) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  CryptoServicesDriver& self = From(This);
  CryptoCall call{CryptoSlot::VerifyRsaSignature, EFI_SUCCESS};
  call.flags = Flags;
  const auto finish = [&](EFI_STATUS status) { return self.Record(std::move(call), status); };
  if (PublicKey == nullptr || Hash == nullptr || Signature == nullptr || PublicKey->Address == 0 ||
      Hash->Address == 0) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const auto* digest = reinterpret_cast<const uint8_t*>(Hash->Address);
  call.algorithm = Hash->Algorithm;
  call.data.assign(digest, digest + Hash->Size);
  const EVP_MD* md = DigestOfGuid(Hash->Algorithm);
  if (Flags != CRYPTO_RSA_PKCS1_V15 || !SameGuid(PublicKey->Algorithm, kCertRsa2048Guid) ||
      md == nullptr) {
    return finish(EFI_UNSUPPORTED);
  }
  if (PublicKey->Size != 256 || SignatureSize != 256 ||
      Hash->Size != static_cast<UINT32>(EVP_MD_get_size(md))) {
    return finish(EFI_INVALID_PARAMETER);
  }
  PkeyPtr key = RsaKeyOfModulus(reinterpret_cast<const uint8_t*>(PublicKey->Address), 256);
  if (key == nullptr) return finish(EFI_SECURITY_VIOLATION);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  const bool verified = ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
                        EVP_PKEY_verify(ctx.get(), Signature, 256, digest, Hash->Size) == 1;
  return finish(verified ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);
}

EFI_STATUS EFIAPI CryptoServicesDriver::RunPkcs7OperationEntry(
    CryptoServices* This, const UINT8* Pkcs7, UINT64 Pkcs7Size, const UINT8* TrustedCertificate,
    UINT64 TrustedCertificateSize, VOID** Data, UINT64* DataSize, UINT8 Operation, UINT32 Flags) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  CryptoServicesDriver& self = From(This);
  CryptoCall call{CryptoSlot::RunPkcs7Operation, EFI_SUCCESS};
  call.operation = Operation;
  call.flags = Flags;
  if (Pkcs7 != nullptr) call.pkcs7.assign(Pkcs7, Pkcs7 + Pkcs7Size);
  if (TrustedCertificate != nullptr) {
    call.trustedCertificate.assign(TrustedCertificate, TrustedCertificate + TrustedCertificateSize);
  }
  // The digest handed in (at most a SHA-512 digest is meant; more is not recorded).
  if (Operation != PKCS7_OP_DIGEST_ALGORITHM && Data != nullptr && *Data != nullptr &&
      DataSize != nullptr && *DataSize <= 64) {
    const auto* digest = static_cast<const uint8_t*>(*Data);
    call.data.assign(digest, digest + *DataSize);
  }
  const EFI_STATUS status = self.RunPkcs7(call, Pkcs7, Pkcs7Size, TrustedCertificate,
                                          TrustedCertificateSize, Data, DataSize);
  return self.Record(std::move(call), status);
}

EFI_STATUS CryptoServicesDriver::RunPkcs7(CryptoCall& call, const UINT8* pkcs7, UINT64 pkcs7Size,
                                          const UINT8* trusted, UINT64 trustedSize, VOID** data,
                                          UINT64* dataSize) {
  const uint8_t operation = call.operation;
  const bool wantsTrusted =
      operation == PKCS7_OP_VERIFY_WITH_CERTIFICATE || operation == PKCS7_OP_VERIFY_RETURN_ANCHOR;
  switch (operation) {
    case PKCS7_OP_DIGEST_ALGORITHM:
      if (call.flags != PKCS7_FLAG_QUERY) return EFI_INVALID_PARAMETER;
      break;
    case PKCS7_OP_VERIFY_WITH_CERTIFICATE:
    case PKCS7_OP_VERIFY_RETURN_ANCHOR:
    case PKCS7_OP_SIGNER_IDENTITY:
    case PKCS7_OP_SIGNER_RSA_KEY:
      if (call.flags != PKCS7_FLAG_DETACHED_DIGEST) return EFI_INVALID_PARAMETER;
      if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  if (pkcs7 == nullptr || pkcs7Size == 0 || data == nullptr || *data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (wantsTrusted ? (trusted == nullptr || trustedSize == 0)
                   : (trusted != nullptr || trustedSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  Pkcs7Ptr p7 = ReadSignedData(pkcs7, pkcs7Size);
  if (p7 == nullptr) return EFI_SECURITY_VIOLATION;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return EFI_SECURITY_VIOLATION;
  PKCS7_SIGNER_INFO* signerInfo = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  const EVP_MD* md = SignerDigest(signerInfo);

  if (operation == PKCS7_OP_DIGEST_ALGORITHM) {
    if (md == nullptr) return EFI_UNSUPPORTED;
    const int nid = EVP_MD_get_type(md);
    *static_cast<uint8_t*>(*data) = nid == NID_sha256   ? PKCS7_DIGEST_SHA256
                                    : nid == NID_sha384 ? PKCS7_DIGEST_SHA384
                                                        : PKCS7_DIGEST_SHA512;
    return EFI_SUCCESS;
  }

  if (md == nullptr || *dataSize != static_cast<UINT64>(EVP_MD_get_size(md))) {
    return EFI_SECURITY_VIOLATION;
  }
  const auto* digest = static_cast<const uint8_t*>(*data);
  X509Ptr trustedCertificate;
  if (wantsTrusted) {
    const uint8_t* cursor = trusted;
    trustedCertificate.reset(d2i_X509(nullptr, &cursor, static_cast<long>(trustedSize)));
    if (trustedCertificate == nullptr) return EFI_SECURITY_VIOLATION;
  }

  // The signer is the certificate named by the SignerInfo whose key verifies the signature; a
  // certificate that only carries the same name and serial is passed over.
  STACK_OF(X509)* carried = p7->d.sign->cert;
  X509StackPtr candidates(sk_X509_new_null());
  if (candidates == nullptr) return EFI_OUT_OF_RESOURCES;
  if (trustedCertificate != nullptr) sk_X509_push(candidates.get(), trustedCertificate.get());
  for (int i = 0; carried != nullptr && i < sk_X509_num(carried); ++i) {
    sk_X509_push(candidates.get(), sk_X509_value(carried, i));
  }
  X509* signer = nullptr;
  for (int i = 0; i < sk_X509_num(candidates.get()) && signer == nullptr; ++i) {
    X509* candidate = sk_X509_value(candidates.get(), i);
    if (NamesSigner(candidate, signerInfo) &&
        SignatureVerifies(signerInfo, X509_get0_pubkey(candidate), md, digest, *dataSize)) {
      signer = candidate;
    }
  }
  if (signer == nullptr) return EFI_SECURITY_VIOLATION;
  if (wantsTrusted && !ChainsTo(signer, trustedCertificate.get(), carried)) {
    return EFI_SECURITY_VIOLATION;
  }

  switch (operation) {
    case PKCS7_OP_VERIFY_RETURN_ANCHOR:
      output_.assign(trusted, trusted + trustedSize);
      break;
    case PKCS7_OP_SIGNER_IDENTITY: {
      unsigned char* encoded = nullptr;
      const int encodedSize = i2d_PUBKEY(X509_get0_pubkey(signer), &encoded);
      if (encodedSize <= 0) return EFI_SECURITY_VIOLATION;
      const std::array<uint8_t, 32> identity =
          SignerIdentity(std::vector<uint8_t>(encoded, encoded + encodedSize));
      OPENSSL_free(encoded);
      output_.assign(identity.begin(), identity.end());
      break;
    }
    case PKCS7_OP_SIGNER_RSA_KEY: {
      EVP_PKEY* key = X509_get0_pubkey(signer);
      BIGNUM* modulus = nullptr;
      if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
          EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
        return EFI_SECURITY_VIOLATION;
      }
      BnPtr owned(modulus);
      output_.assign(static_cast<size_t>(EVP_PKEY_get_size(key)), 0);
      if (BN_bn2binpad(modulus, output_.data(), static_cast<int>(output_.size())) < 0) {
        return EFI_SECURITY_VIOLATION;
      }
      break;
    }
    default:
      return EFI_SUCCESS;
  }
  *data = output_.data();
  *dataSize = output_.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CryptoServicesDriver::HashBuffersEntry(
    CryptoServices* This, const EFI_GUID* HashAlgorithm, UINT64 PieceCount,
    const UINT8* const* Pieces, const UINT64* PieceLengths, UINT8* Digest) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  CryptoServicesDriver& self = From(This);
  CryptoCall call{CryptoSlot::HashBuffers, EFI_SUCCESS};
  call.pieceCount = PieceCount;
  const auto finish = [&](EFI_STATUS status) { return self.Record(std::move(call), status); };
  if (HashAlgorithm == nullptr || Digest == nullptr ||
      (PieceCount != 0 && (Pieces == nullptr || PieceLengths == nullptr))) {
    return finish(EFI_INVALID_PARAMETER);
  }
  call.algorithm = *HashAlgorithm;
  for (UINT64 i = 0; i < PieceCount; ++i) {
    if (Pieces[i] == nullptr && PieceLengths[i] != 0) return finish(EFI_INVALID_PARAMETER);
    if (PieceLengths[i] != 0)
      call.data.insert(call.data.end(), Pieces[i], Pieces[i] + PieceLengths[i]);
  }
  const EVP_MD* md = DigestOfGuid(*HashAlgorithm);
  if (md == nullptr) return finish(EFI_UNSUPPORTED);
  unsigned int size = 0;
  if (EVP_Digest(call.data.data(), call.data.size(), Digest, &size, md, nullptr) != 1) {
    return finish(EFI_DEVICE_ERROR);
  }
  return finish(EFI_SUCCESS);
}

}  // namespace host
