// The platform's crypto services driver over OpenSSL's libcrypto: the SMM protocol
// {91ABC830-16FC-4D9E-A189-5FC8BB411402} with RSA verification, PKCS#7 SignedData operations and
// SHA-2 hashing, as the Secure Boot code calls it (varsmm/secureboot/CryptoServices.h). Every call
// is recorded for tests.
//
// What the PKCS#7 operations do:
// - The PKCS#7 is a DER SignedData, bare or inside a ContentInfo; bytes after its element are
//   ignored. It must carry exactly one SignerInfo, with SHA-256, SHA-384 or SHA-512 as its digest
//   algorithm.
// - The content is detached and the data handed in is its digest: a SignerInfo with signed
//   attributes verifies when its messageDigest attribute equals that digest and its signature
//   verifies over the attributes; one without them verifies when its signature verifies over the
//   digest itself.
// - The signer's certificate is found by the SignerInfo's issuer and serial among the SignedData's
//   certificates and the trusted certificate, and it is the one whose key verifies the signature.
//   Operations 1 and 8 then require a chain from the signer to the trusted certificate: the signer
//   is the trusted certificate (the same encoding), or every link up to it is checked by its
//   signature, through issuers carried in the SignedData. Names and serials never stand for keys.
//   Validity dates are not checked (the platform has no trusted time), nor key purposes.
// - Operation 9 hands back the signer identity: SHA-256 of the signer certificate's DER
//   SubjectPublicKeyInfo. It stays the same for every signature by the same key, whatever the
//   certificate around it, and differs for every other key.
// - Operation 11 hands back the signer's RSA modulus, big-endian, as long as the key (256 bytes for
//   RSA-2048); operation 8 a copy of the trusted certificate's bytes as handed in.
// - Bytes handed back stay valid until the next call.
// Statuses: EFI_INVALID_PARAMETER for missing arguments or flags other than the operation's
// (operation 6 flags 1, the others flags 2), EFI_UNSUPPORTED for an unknown operation or
// algorithm, EFI_SECURITY_VIOLATION for a PKCS#7 or certificate that cannot be read or a
// signature that does not verify.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "varsmm/secureboot/CryptoServices.h"

namespace host {

class Machine;

enum class CryptoSlot : uint8_t { VerifyRsaSignature = 0, RunPkcs7Operation = 1, HashBuffers = 2 };

// One call as the driver made it.
struct CryptoCall {
  CryptoSlot slot;
  EFI_STATUS status;
  // RunPkcs7Operation: the operation and its flags; VerifyRsaSignature: its flags.
  uint8_t operation = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> pkcs7;               // RunPkcs7Operation
  std::vector<uint8_t> trustedCertificate;  // RunPkcs7Operation, empty without one
  // RunPkcs7Operation operations 1, 8, 9, 11: the digest handed in; VerifyRsaSignature: the
  // digest; HashBuffers: the pieces joined, as hashed.
  std::vector<uint8_t> data;
  EFI_GUID algorithm{};     // HashBuffers and VerifyRsaSignature: the hash algorithm
  uint64_t pieceCount = 0;  // HashBuffers
};

class CryptoServicesDriver {
 public:
  CryptoServicesDriver();
  ~CryptoServicesDriver();
  CryptoServicesDriver(const CryptoServicesDriver&) = delete;
  CryptoServicesDriver& operator=(const CryptoServicesDriver&) = delete;

  // Installs the protocol into machine's SMM database (once; the driver must outlive the
  // installation or be destroyed while machine is current). Notifications registered for it run.
  // Returns the installation's status, EFI_ALREADY_STARTED when already installed.
  EFI_STATUS Install(Machine& machine);
  bool Installed() const { return machine_ != nullptr; }
  // The interface the protocol carries; owned by this object.
  CryptoServices* Interface() { return &frame_.table; }

  // Every call since construction or the last ClearCalls, in order.
  const std::vector<CryptoCall>& Calls() const { return calls_; }
  // Snapshots (with the platform's): the calls recorded so far and the last operation's output.
  struct Saved {
    size_t calls = 0;
    std::vector<uint8_t> output;
  };
  Saved Save() const { return Saved{calls_.size(), output_}; }
  void Restore(const Saved& saved) {
    if (calls_.size() > saved.calls) calls_.resize(saved.calls);
    output_ = saved.output;
  }
  void ClearCalls() { calls_.clear(); }

  // The signer identity operation 9 hands back for a certificate's DER SubjectPublicKeyInfo.
  static std::array<uint8_t, 32> SignerIdentity(const std::vector<uint8_t>& subjectPublicKeyInfo);

 private:
  struct Frame {
    CryptoServices table;  // first: the driver calls with its address
    CryptoServicesDriver* self;
  };
  static CryptoServicesDriver& From(CryptoServices* interface);
  // Keeps call with its status. Returns status.
  EFI_STATUS Record(CryptoCall call, EFI_STATUS status);
  static EFI_STATUS EFIAPI VerifyRsaSignatureEntry(CryptoServices* This,
                                                   const CRYPTO_BLOB_DESCRIPTOR* PublicKey,
                                                   const CRYPTO_BLOB_DESCRIPTOR* Hash,
                                                   const UINT8* Signature, UINT64 SignatureSize,
                                                   UINT32 Flags);
  static EFI_STATUS EFIAPI RunPkcs7OperationEntry(CryptoServices* This, const UINT8* Pkcs7,
                                                  UINT64 Pkcs7Size, const UINT8* TrustedCertificate,
                                                  UINT64 TrustedCertificateSize, VOID** Data,
                                                  UINT64* DataSize, UINT8 Operation, UINT32 Flags);
  static EFI_STATUS EFIAPI HashBuffersEntry(CryptoServices* This, const EFI_GUID* HashAlgorithm,
                                            UINT64 PieceCount, const UINT8* const* Pieces,
                                            const UINT64* PieceLengths, UINT8* Digest);
  EFI_STATUS RunPkcs7(CryptoCall& call, const UINT8* pkcs7, UINT64 pkcs7Size, const UINT8* trusted,
                      UINT64 trustedSize, VOID** data, UINT64* dataSize);

  Frame frame_;
  Machine* machine_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::vector<CryptoCall> calls_;
  std::vector<uint8_t> output_;  // what the last PKCS#7 operation handed back
};

}  // namespace host
