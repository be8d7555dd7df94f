// Verification of authenticated writes: which scheme a request falls under, the descriptor, the
// timestamp or counter rules, the signature against the trusted keys of PK, KEK and "dbr" (or the
// signer a private variable is pinned to), and the payload rules of the key variables.
#include "common/Driver.h"

#include "varsmm/secureboot/AuthenticatedWrite.h"

#include "common/Memory.h"
#include "common/uefi/Guids.h"
#include "varsmm/cert/Certificate.h"
#include "varsmm/secureboot/CryptoServices.h"
#include "varsmm/secureboot/KeyVariables.h"
#include "varsmm/secureboot/SecureBootState.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace {

constexpr UINT32 AUTHENTICATION_BITS =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
// {4AAFD29D-68DF-49EE-8AA9-347D375665A7}: CertType of a PKCS#7 SignedData.
constexpr EFI_GUID kCertTypePkcs7Guid = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
// {A7717414-C616-4977-9420-844712A735BF}: CertType of an RSA-2048/SHA-256 signature.
constexpr EFI_GUID kCertTypeRsa2048Sha256Guid = {
    0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

// EFI_VARIABLE_AUTHENTICATION_2: EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID (dwLength, wRevision,
// wCertificateType, CertType, CertData).
constexpr UINTN TIME_SIZE = 16;
constexpr UINTN AUTH2_LENGTH_OFFSET = 16;
constexpr UINTN AUTH2_CERTIFICATE_TYPE_OFFSET = 22;
constexpr UINTN AUTH2_CERT_TYPE_OFFSET = 24;
constexpr UINTN AUTH2_CERT_DATA_OFFSET = 40;
constexpr UINT32 WIN_CERTIFICATE_UEFI_GUID_HEADER = 24;  // dwLength up to CertData
constexpr UINTN TIME_DATE_BYTES = 7;                     // Year, Month, Day, Hour, Minute, Second

// EFI_VARIABLE_AUTHENTICATION: MonotonicCount, WIN_CERTIFICATE_UEFI_GUID with CertType, then the
// CERT_BLOCK_RSA_2048_SHA256 (HashType, PublicKey, Signature).
constexpr UINTN AUTH1_CERTIFICATE_TYPE_OFFSET = 14;
constexpr UINTN AUTH1_CERT_TYPE_OFFSET = 16;
constexpr UINTN AUTH1_PUBLIC_KEY_OFFSET = 48;
constexpr UINTN AUTH1_SIGNATURE_OFFSET = 304;
constexpr UINTN AUTH1_SIZE = 560;
constexpr UINTN RSA2048_SIZE = 256;
constexpr UINTN SHA256_SIZE = 32;

constexpr UINTN SIGNATURE_LIST_HEADER = sizeof(EFI_SIGNATURE_LIST);
constexpr UINTN SIGNATURE_OWNER_SIZE = sizeof(EFI_GUID);

// The work buffers of one request: the variable digest and the public-key digest.
struct AuthenticatedWriteState {
  UINT8 Digest[64];
  UINT8 KeyDigest[SHA256_SIZE];
};
constinit AuthenticatedWriteState gAuthenticatedWrite = {};

// One request as both schemes see it.
struct Request {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINT32 Attributes;  // the request's attributes with the existing variable's authentication bits
  UINT8** Data;
  UINTN* DataSize;
  const VOID* OldData;
  UINTN OldSize;
  bool Exists;
  AuthInfo* Auth;
};

UINT16 ReadU16(const UINT8* At) {
  UINT16 value = 0;
  CopyMem(&value, At, sizeof value);
  return value;
}

UINT32 ReadU32(const UINT8* At) {
  UINT32 value = 0;
  CopyMem(&value, At, sizeof value);
  return value;
}

UINT64 ReadU64(const UINT8* At) {
  UINT64 value = 0;
  CopyMem(&value, At, sizeof value);
  return value;
}

bool SameGuidAt(const UINT8* At, const EFI_GUID& Guid) {
  return CompareMem(At, &Guid, sizeof Guid) == 0;
}

EFI_SIGNATURE_LIST ReadListHeader(const UINT8* At) {
  EFI_SIGNATURE_LIST list;
  CopyMem(&list, At, sizeof list);
  return list;
}

bool Has(UINT32 Attributes, UINT32 Bit) {
  return (Attributes & Bit) != 0;
}

UINTN NameUnits(const CHAR16* Name) {
  UINTN units = 0;
  while (Name[units] != 0)
    ++units;
  return units;
}

CryptoServices* Crypto() {
  return gSecureBoot.Crypto;
}

// Hashes the name (without its terminator), the GUID, the attributes, the timestamp and the
// payload with the digest algorithm of the SignedData. *DigestLength receives its length.
EFI_STATUS ComputeVariableDigest(const Request& R, const UINT8* Descriptor, UINTN HeaderSize,
                                 UINTN* DigestLength) {
  CryptoServices* crypto = Crypto();
  const UINT8* pkcs7 = Descriptor + AUTH2_CERT_DATA_OFFSET;
  const UINT64 pkcs7Size = HeaderSize - AUTH2_CERT_DATA_OFFSET;
  UINT8 algorithm = 0;
  VOID* data = &algorithm;
  UINT64 size = sizeof algorithm;
  EFI_STATUS status = crypto->RunPkcs7Operation(crypto, pkcs7, pkcs7Size, nullptr, 0, &data, &size,
                                                PKCS7_OP_DIGEST_ALGORITHM, PKCS7_FLAG_QUERY);
  if (EFI_ERROR(status)) return status;
  const UINT8 chosen = data != nullptr ? *static_cast<const UINT8*>(data) : 0;
  const EFI_GUID* hash = nullptr;
  switch (chosen) {
    case PKCS7_DIGEST_SHA256:
      hash = &kHashAlgorithmSha256Guid;
      *DigestLength = 32;
      break;
    case PKCS7_DIGEST_SHA384:
      hash = &kHashAlgorithmSha384Guid;
      *DigestLength = 48;
      break;
    case PKCS7_DIGEST_SHA512:
      hash = &kHashAlgorithmSha512Guid;
      *DigestLength = 64;
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  const UINT32 attributes = R.Attributes;
  const UINT8* pieces[] = {
      reinterpret_cast<const UINT8*>(R.Name), reinterpret_cast<const UINT8*>(R.Guid),
      reinterpret_cast<const UINT8*>(&attributes), Descriptor, Descriptor + HeaderSize};
  const UINT64 lengths[] = {NameUnits(R.Name) * sizeof(CHAR16), sizeof(EFI_GUID), sizeof attributes,
                            TIME_SIZE, *R.DataSize - HeaderSize};
  status = crypto->HashBuffers(crypto, hash, 5, pieces, lengths, gAuthenticatedWrite.Digest);
  return status;
}

// The SignedData verifies against the key of PK's first list (an RSA-2048 key or an X.509
// certificate), and the key or certificate the crypto services hand back is that one.
EFI_STATUS VerifyWithPk(const UINT8* Pkcs7, UINT64 Pkcs7Size, UINTN DigestLength) {
  const UINT8* pk = nullptr;
  UINTN pkSize = 0;
  if (EFI_ERROR(ReadVariableInPlace(u"PK", &kEfiGlobalVariableGuid, nullptr, &pk, &pkSize)) ||
      pk == nullptr || pkSize < SIGNATURE_LIST_HEADER) {
    return EFI_SECURITY_VIOLATION;
  }
  const EFI_SIGNATURE_LIST list = ReadListHeader(pk);
  // The first signature must lie wholly inside the list and the list inside the variable.
  if (list.SignatureListSize > pkSize || list.SignatureSize <= SIGNATURE_OWNER_SIZE ||
      list.SignatureHeaderSize > list.SignatureListSize - SIGNATURE_LIST_HEADER ||
      list.SignatureSize >
          list.SignatureListSize - SIGNATURE_LIST_HEADER - list.SignatureHeaderSize) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8* expected =
      pk + SIGNATURE_LIST_HEADER + list.SignatureHeaderSize + SIGNATURE_OWNER_SIZE;
  const UINT64 expectedSize = list.SignatureSize - SIGNATURE_OWNER_SIZE;

  CryptoServices* crypto = Crypto();
  VOID* data = gAuthenticatedWrite.Digest;
  UINT64 size = DigestLength;
  EFI_STATUS status;
  if (CompareGuid(list.SignatureType, kCertRsa2048Guid)) {
    status = crypto->RunPkcs7Operation(crypto, Pkcs7, Pkcs7Size, nullptr, 0, &data, &size,
                                       PKCS7_OP_SIGNER_RSA_KEY, PKCS7_FLAG_DETACHED_DIGEST);
  } else if (CompareGuid(list.SignatureType, kCertX509Guid)) {
    status =
        crypto->RunPkcs7Operation(crypto, Pkcs7, Pkcs7Size, expected, expectedSize, &data, &size,
                                  PKCS7_OP_VERIFY_RETURN_ANCHOR, PKCS7_FLAG_DETACHED_DIGEST);
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  if (EFI_ERROR(status)) return status;
  if (data == nullptr || size != expectedSize || CompareMem(data, expected, expectedSize) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// The SignedData verifies against one of the X.509 certificates the lists of Name/Guid hold.
EFI_STATUS VerifyWithCertList(const CHAR16* Name, const EFI_GUID& Guid, const UINT8* Pkcs7,
                              UINT64 Pkcs7Size, UINTN DigestLength) {
  const UINT8* lists = nullptr;
  UINTN left = 0;
  if (EFI_ERROR(ReadVariableInPlace(Name, &Guid, nullptr, &lists, &left)) || lists == nullptr ||
      left == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  CryptoServices* crypto = Crypto();
  while (left >= SIGNATURE_LIST_HEADER) {
    const EFI_SIGNATURE_LIST list = ReadListHeader(lists);
    if (list.SignatureListSize == 0 || list.SignatureListSize > left) break;
    if (CompareGuid(list.SignatureType, kCertX509Guid) &&
        list.SignatureSize > SIGNATURE_OWNER_SIZE &&
        list.SignatureHeaderSize <= list.SignatureListSize - SIGNATURE_LIST_HEADER) {
      const UINT8* entry = lists + SIGNATURE_LIST_HEADER + list.SignatureHeaderSize;
      UINTN entriesLeft = list.SignatureListSize - SIGNATURE_LIST_HEADER - list.SignatureHeaderSize;
      while (entriesLeft >= list.SignatureSize) {
        VOID* data = gAuthenticatedWrite.Digest;
        UINT64 size = DigestLength;
        const EFI_STATUS status =
            crypto->RunPkcs7Operation(crypto, Pkcs7, Pkcs7Size, entry + SIGNATURE_OWNER_SIZE,
                                      list.SignatureSize - SIGNATURE_OWNER_SIZE, &data, &size,
                                      PKCS7_OP_VERIFY_WITH_CERTIFICATE, PKCS7_FLAG_DETACHED_DIGEST);
        if (!EFI_ERROR(status)) return status;
        entry += list.SignatureSize;
        entriesLeft -= list.SignatureSize;
      }
    }
    lists += list.SignatureListSize;
    left -= list.SignatureListSize;
  }
  return EFI_SECURITY_VIOLATION;
}

// A private variable is signed by whoever signed its first write, and by nobody else.
EFI_STATUS VerifyPinnedSigner(const Request& R, const UINT8* Pkcs7, UINT64 Pkcs7Size,
                              UINTN DigestLength) {
  CryptoServices* crypto = Crypto();
  VOID* data = gAuthenticatedWrite.Digest;
  UINT64 size = DigestLength;
  const EFI_STATUS status =
      crypto->RunPkcs7Operation(crypto, Pkcs7, Pkcs7Size, nullptr, 0, &data, &size,
                                PKCS7_OP_SIGNER_IDENTITY, PKCS7_FLAG_DETACHED_DIGEST);
  if (EFI_ERROR(status)) return status;
  if (data == nullptr || size < sizeof R.Auth->KeyDigest) return EFI_SECURITY_VIOLATION;
  if (R.Exists && CompareMem(data, R.Auth->KeyDigest, sizeof R.Auth->KeyDigest) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  CopyMem(R.Auth->KeyDigest, data, sizeof R.Auth->KeyDigest);
  return EFI_SUCCESS;
}

// After the append filter: lists that lost every signature are dropped, so that a replayed
// append never leaves an empty list header behind. Lists is edited in place; returns its new
// size.
UINTN DropEmptyLists(UINT8* Lists, UINTN Size) {
  UINTN read = 0;
  UINTN written = 0;
  while (Size - read >= SIGNATURE_LIST_HEADER) {
    const EFI_SIGNATURE_LIST list = ReadListHeader(Lists + read);
    if (list.SignatureListSize < SIGNATURE_LIST_HEADER || list.SignatureListSize > Size - read) {
      break;
    }
    const bool empty =
        list.SignatureHeaderSize <= list.SignatureListSize - SIGNATURE_LIST_HEADER &&
        list.SignatureListSize - SIGNATURE_LIST_HEADER - list.SignatureHeaderSize == 0;
    if (!empty) {
      if (written != read) CopyMem(Lists + written, Lists + read, list.SignatureListSize);
      written += list.SignatureListSize;
    }
    read += list.SignatureListSize;
  }
  // A tail that is not a whole list stays as it was.
  if (read < Size) {
    if (written != read) CopyMem(Lists + written, Lists + read, Size - read);
    written += Size - read;
  }
  return written;
}

EFI_STATUS VerifyTimeBasedWrite(const Request& R) {
  if (!Has(R.Attributes, EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* descriptor = *R.Data;
  const UINTN size = *R.DataSize;
  if (size < AUTH2_CERT_DATA_OFFSET) return EFI_SECURITY_VIOLATION;
  const UINT32 length = ReadU32(descriptor + AUTH2_LENGTH_OFFSET);
  if (length > size - TIME_SIZE || length < WIN_CERTIFICATE_UEFI_GUID_HEADER ||
      ReadU16(descriptor + AUTH2_CERTIFICATE_TYPE_OFFSET) != WIN_CERT_TYPE_EFI_GUID ||
      !SameGuidAt(descriptor + AUTH2_CERT_TYPE_OFFSET, kCertTypePkcs7Guid)) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINTN headerSize = TIME_SIZE + length;
  const UINT8* pkcs7 = descriptor + AUTH2_CERT_DATA_OFFSET;
  const UINT64 pkcs7Size = length - WIN_CERTIFICATE_UEFI_GUID_HEADER;
  const bool append = Has(R.Attributes, EFI_VARIABLE_APPEND_WRITE);

  const bool keyManagement = IsKeyManagementAllowed();
  const bool keyManagementDeletion = keyManagement && R.Exists && size == headerSize;
  const UINT64 oldTimestamp = R.Exists ? R.Auth->Timestamp : 0;

  if (!keyManagementDeletion) {
    EFI_TIME time;
    CopyMem(&time, descriptor, sizeof time);
    UINT64 seconds = 0;
    if (EFI_ERROR(TimeToSeconds(time, &seconds))) {
      for (UINTN i = 0; i < TIME_DATE_BYTES && !append; ++i) {
        if (descriptor[i] != 0) return EFI_SECURITY_VIOLATION;
      }
      seconds = 0;
    }
    if (append) {
      R.Auth->Timestamp = R.Exists && oldTimestamp > seconds ? oldTimestamp : seconds;
    } else {
      if (time.Pad1 != 0 || time.Nanosecond != 0 || time.TimeZone != 0 || time.Daylight != 0 ||
          time.Pad2 != 0 || (R.Exists && seconds <= oldTimestamp)) {
        return EFI_SECURITY_VIOLATION;
      }
      R.Auth->Timestamp = seconds;
    }
  }

  const KeyVariableKind kind = ClassifyKeyVariable(R.Name, R.Guid);
  bool signatureRequired;
  if (kind == KindPrivate) {
    signatureRequired = !keyManagementDeletion;
  } else {
    if (!Has(R.Attributes, EFI_VARIABLE_NON_VOLATILE)) return EFI_INVALID_PARAMETER;
    signatureRequired = IsPkEnrolled() && !keyManagement;
  }

  if (signatureRequired) {
    UINTN digestLength = 0;
    if (EFI_ERROR(ComputeVariableDigest(R, descriptor, headerSize, &digestLength))) {
      return EFI_SECURITY_VIOLATION;
    }
    EFI_STATUS status = EFI_SECURITY_VIOLATION;
    switch (kind) {
      case KindPk:
      case KindKek:
        status = VerifyWithPk(pkcs7, pkcs7Size, digestLength);
        break;
      case KindImageSecurityDb:
        status = VerifyWithCertList(u"KEK", kEfiGlobalVariableGuid, pkcs7, pkcs7Size, digestLength);
        if (EFI_ERROR(status)) status = VerifyWithPk(pkcs7, pkcs7Size, digestLength);
        break;
      case KindOsRecovery:
        status =
            VerifyWithCertList(u"dbr", kImageSecurityDatabaseGuid, pkcs7, pkcs7Size, digestLength);
        if (EFI_ERROR(status)) {
          status =
              VerifyWithCertList(u"KEK", kEfiGlobalVariableGuid, pkcs7, pkcs7Size, digestLength);
        }
        if (EFI_ERROR(status)) status = VerifyWithPk(pkcs7, pkcs7Size, digestLength);
        break;
      case KindPrivate:
        status = VerifyPinnedSigner(R, pkcs7, pkcs7Size, digestLength);
        break;
    }
    if (EFI_ERROR(status)) return EFI_SECURITY_VIOLATION;
  }

  *R.Data += headerSize;
  *R.DataSize -= headerSize;
  if (*R.DataSize == 0 || kind == KindOsRecovery || kind == KindPrivate) return EFI_SUCCESS;

  UINTN lists = 0;
  EFI_STATUS status = CheckSignatureLists(*R.Data, *R.DataSize, &lists);
  if (EFI_ERROR(status)) return status;
  if (kind == KindPk && lists > 1) return EFI_INVALID_PARAMETER;
  if (!append) return EFI_SUCCESS;
  if (kind == KindPk) return EFI_INVALID_PARAMETER;

  (void)DropDuplicateSignatures(*R.Data, R.DataSize, R.OldData, R.OldSize);
  *R.DataSize = DropEmptyLists(*R.Data, *R.DataSize);
  if (*R.DataSize != 0) return EFI_SUCCESS;
  // Nothing new: with the timestamp it held the write changes nothing; a newer one is recorded
  // by an append of nothing.
  return R.Auth->Timestamp == oldTimestamp ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS VerifyCountBasedWrite(const Request& R) {
  if (!Has(R.Attributes, EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)) return EFI_INVALID_PARAMETER;
  const UINT8* descriptor = *R.Data;
  const UINTN size = *R.DataSize;
  if (size < AUTH2_CERT_DATA_OFFSET ||
      ReadU16(descriptor + AUTH1_CERTIFICATE_TYPE_OFFSET) != WIN_CERT_TYPE_EFI_GUID ||
      !SameGuidAt(descriptor + AUTH1_CERT_TYPE_OFFSET, kCertTypeRsa2048Sha256Guid) ||
      size < AUTH1_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  if (IsPk(R.Name, R.Guid) || IsKek(R.Name, R.Guid) ||
      CompareGuid(*R.Guid, kImageSecurityDatabaseGuid) || IsOsRecovery(R.Name, R.Guid)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 count = ReadU64(descriptor);
  if (Has(R.Attributes, EFI_VARIABLE_APPEND_WRITE)) {
    R.Auth->Timestamp = R.Exists && R.Auth->Timestamp > count ? R.Auth->Timestamp : count;
  } else {
    if (R.Exists && R.Auth->Timestamp >= count) return EFI_SECURITY_VIOLATION;
    R.Auth->Timestamp = count;
  }

  CryptoServices* crypto = Crypto();
  const UINT8* publicKey = descriptor + AUTH1_PUBLIC_KEY_OFFSET;
  const UINT8* pieces[] = {descriptor + AUTH1_SIZE, descriptor};
  const UINT64 lengths[] = {size - AUTH1_SIZE, sizeof count};
  if (EFI_ERROR(crypto->HashBuffers(crypto, &kHashAlgorithmSha256Guid, 2, pieces, lengths,
                                    gAuthenticatedWrite.Digest))) {
    return EFI_SECURITY_VIOLATION;
  }
  const CRYPTO_BLOB_DESCRIPTOR key = {kCertRsa2048Guid, RSA2048_SIZE, 0,
                                      reinterpret_cast<UINT64>(publicKey)};
  const CRYPTO_BLOB_DESCRIPTOR hash = {kHashAlgorithmSha256Guid, SHA256_SIZE, 0,
                                       reinterpret_cast<UINT64>(gAuthenticatedWrite.Digest)};
  if (EFI_ERROR(crypto->VerifyRsaSignature(crypto, &key, &hash, descriptor + AUTH1_SIGNATURE_OFFSET,
                                           RSA2048_SIZE, CRYPTO_RSA_PKCS1_V15))) {
    return EFI_SECURITY_VIOLATION;
  }

  const UINT8* keyPieces[] = {publicKey};
  const UINT64 keyLengths[] = {RSA2048_SIZE};
  const EFI_STATUS status = crypto->HashBuffers(crypto, &kHashAlgorithmSha256Guid, 1, keyPieces,
                                                keyLengths, gAuthenticatedWrite.KeyDigest);
  if (EFI_ERROR(status)) return status;
  if (R.Exists &&
      CompareMem(gAuthenticatedWrite.KeyDigest, R.Auth->KeyDigest, sizeof R.Auth->KeyDigest) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  CopyMem(R.Auth->KeyDigest, gAuthenticatedWrite.KeyDigest, sizeof R.Auth->KeyDigest);
  *R.Data += AUTH1_SIZE;
  *R.DataSize -= AUTH1_SIZE;
  return status;
}

}  // namespace

EFI_STATUS TimeToSeconds(const EFI_TIME& Time, UINT64* Seconds) {
  *Seconds = 0;
  INT64 seconds = 0;
  if (Time.Year < 1970 ||
      CivilToSeconds(Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute, Time.Second,
                     &seconds) != 0 ||
      seconds < 0) {
    return EFI_INVALID_PARAMETER;
  }
  *Seconds = static_cast<UINT64>(seconds);
  return EFI_SUCCESS;
}

EFI_STATUS VerifyAuthenticatedWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    UINT32* Attributes, VOID** Data, UINTN* DataSize,
                                    const VOID* OldData, UINTN OldSize, AuthInfo* Auth) {
  if (VariableName == nullptr || VendorGuid == nullptr || Attributes == nullptr ||
      Data == nullptr || DataSize == nullptr || Auth == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 requested = *Attributes;
  const UINT32 existing = Auth->Attributes & AUTHENTICATION_BITS;

  // New count-based variables are not accepted; an existing one can only be deleted (requested 0).
  if (Has(requested, EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)) return EFI_UNSUPPORTED;
  // An unauthenticated variable: nothing to verify, nothing consumed.
  if ((requested & AUTHENTICATION_BITS) == 0 && existing == 0) return EFI_SUCCESS;
  // An authenticated variable cannot be rewritten as another kind.
  if (existing != 0 && requested != 0 && (requested & existing) == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  // Even a deletion must carry a descriptor.
  if (*DataSize == 0 || *Data == nullptr) return EFI_SECURITY_VIOLATION;
  if (Crypto() == nullptr) return EFI_UNSUPPORTED;

  Request request{};
  request.Name = VariableName;
  request.Guid = VendorGuid;
  request.Attributes = requested | existing;
  request.Data = reinterpret_cast<UINT8**>(Data);
  request.DataSize = DataSize;
  request.OldData = OldData;
  request.OldSize = OldSize;
  request.Exists = OldData != nullptr || existing != 0;
  request.Auth = Auth;
  if (Has(request.Attributes, EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
    return VerifyTimeBasedWrite(request);
  }
  return VerifyCountBasedWrite(request);
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetAuthenticatedWriteState() {
  gAuthenticatedWrite = AuthenticatedWriteState{};
}
#endif
