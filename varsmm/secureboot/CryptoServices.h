// The platform's crypto services as the Secure Boot code calls them: an SMM protocol whose
// interface is a table of three operations (RSA verification, PKCS#7 SignedData operations and
// SHA-2 hashing), each given the interface itself first. The platform supplies it; the driver
// only calls it.
#pragma once

#include "common/uefi/Base.h"

// {91ABC830-16FC-4D9E-A189-5FC8BB411402}
inline constexpr EFI_GUID kCryptoServicesProtocolGuid = {
    0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};

// Hash algorithms (UEFI): SHA-256 (32-byte digest), SHA-384 (48), SHA-512 (64).
inline constexpr EFI_GUID kHashAlgorithmSha256Guid = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID kHashAlgorithmSha384Guid = {
    0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID kHashAlgorithmSha512Guid = {
    0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// A key or digest handed to VerifyRsaSignature: what the blob is, its size and where it lies.
struct CRYPTO_BLOB_DESCRIPTOR {
  EFI_GUID Algorithm;  // EFI_CERT_RSA2048_GUID for a key, a hash algorithm GUID for a digest
  UINT32 Size;         // bytes of the blob
  UINT32 Reserved;
  UINT64 Address;  // first byte of the blob
};
static_assert(sizeof(CRYPTO_BLOB_DESCRIPTOR) == 32);
static_assert(offsetof(CRYPTO_BLOB_DESCRIPTOR, Size) == 16);
static_assert(offsetof(CRYPTO_BLOB_DESCRIPTOR, Address) == 24);

// VerifyRsaSignature flags: PKCS#1 v1.5 padding around the digest.
inline constexpr UINT32 CRYPTO_RSA_PKCS1_V15 = 1;

// RunPkcs7Operation operations and flags.
inline constexpr UINT8 PKCS7_OP_VERIFY_WITH_CERTIFICATE =
    1;                                                     // the signer chains to the certificate
inline constexpr UINT8 PKCS7_OP_DIGEST_ALGORITHM = 6;      // the signer's digest algorithm
inline constexpr UINT8 PKCS7_OP_VERIFY_RETURN_ANCHOR = 8;  // as 1, and hands back the certificate
inline constexpr UINT8 PKCS7_OP_SIGNER_IDENTITY = 9;       // verifies, hands back 32 identity bytes
inline constexpr UINT8 PKCS7_OP_SIGNER_RSA_KEY = 11;       // verifies, hands back the RSA modulus
inline constexpr UINT32 PKCS7_FLAG_QUERY = 1;              // operation 6: nothing is verified
inline constexpr UINT32 PKCS7_FLAG_DETACHED_DIGEST = 2;    // the data is the content's digest
// The byte operation 6 writes at the data pointer.
inline constexpr UINT8 PKCS7_DIGEST_SHA256 = 1;
inline constexpr UINT8 PKCS7_DIGEST_SHA384 = 2;
inline constexpr UINT8 PKCS7_DIGEST_SHA512 = 3;

struct CryptoServices;

// Slot 0. Checks an RSA signature over a digest. PublicKey describes the modulus (the exponent is
// 65537), Hash the digest and its algorithm. Returns EFI_SUCCESS when the signature verifies,
// EFI_SECURITY_VIOLATION when it does not, EFI_INVALID_PARAMETER or EFI_UNSUPPORTED for input it
// cannot take.
typedef EFI_STATUS(EFIAPI* CRYPTO_VERIFY_RSA_SIGNATURE)(CryptoServices* This,
                                                        const CRYPTO_BLOB_DESCRIPTOR* PublicKey,
                                                        const CRYPTO_BLOB_DESCRIPTOR* Hash,
                                                        const UINT8* Signature,
                                                        UINT64 SignatureSize, UINT32 Flags);

// Slot 1. One operation on a DER PKCS#7 SignedData (bare or in a ContentInfo) whose content is
// detached. *Data and *DataSize carry the operation's input and, for operations that hand bytes
// back, its output; returned bytes stay valid until the next call. Returns EFI_SUCCESS, or a
// failure when the SignedData does not verify or cannot be read.
typedef EFI_STATUS(EFIAPI* CRYPTO_RUN_PKCS7_OPERATION)(
    CryptoServices* This, const UINT8* Pkcs7, UINT64 Pkcs7Size, const UINT8* TrustedCertificate,
    UINT64 TrustedCertificateSize, VOID** Data, UINT64* DataSize, UINT8 Operation, UINT32 Flags);

// Slot 2. Hashes PieceCount pieces in array order as one message into Digest (the algorithm's
// digest length). Returns EFI_SUCCESS, EFI_UNSUPPORTED for an unknown algorithm,
// EFI_INVALID_PARAMETER for a missing piece or output.
typedef EFI_STATUS(EFIAPI* CRYPTO_HASH_BUFFERS)(CryptoServices* This, const EFI_GUID* HashAlgorithm,
                                                UINT64 PieceCount, const UINT8* const* Pieces,
                                                const UINT64* PieceLengths, UINT8* Digest);

struct CryptoServices {
  CRYPTO_VERIFY_RSA_SIGNATURE VerifyRsaSignature;
  CRYPTO_RUN_PKCS7_OPERATION RunPkcs7Operation;
  CRYPTO_HASH_BUFFERS HashBuffers;
};
static_assert(offsetof(CryptoServices, VerifyRsaSignature) == 0);
static_assert(offsetof(CryptoServices, RunPkcs7Operation) == 8);
static_assert(offsetof(CryptoServices, HashBuffers) == 16);
