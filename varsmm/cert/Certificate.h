// The X.509 certificate parser: walks a v1, v2 or v3 certificate into a CertificateRecord in the
// work heap. Its only verdict is whether the structure reads; it checks no signature, date or
// chain.
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/cert/Der.h"

// The Name attributes a record keeps; others are skipped (emailAddress has its own field).
enum NameAttributeKind : UINT32 {
  NAME_DOMAIN_COMPONENT = 1,     // 0.9.2342.19200300.100.1.25
  NAME_COMMON_NAME = 2,          // 2.5.4.3
  NAME_COUNTRY = 3,              // 2.5.4.6
  NAME_LOCALITY = 4,             // 2.5.4.7
  NAME_STATE_OR_PROVINCE = 5,    // 2.5.4.8
  NAME_ORGANIZATION = 6,         // 2.5.4.10
  NAME_ORGANIZATIONAL_UNIT = 7,  // 2.5.4.11
};

inline constexpr UINTN X509_NAME_ENTRY_MAX = 20;

struct X509NameEntry {
  UINT32 Kind;         // NameAttributeKind
  const CHAR8* Value;  // NUL-terminated copy in the work heap, without the value's zero octets
};

// A parsed Name.
struct X509Name {
  X509NameEntry Entries[X509_NAME_ENTRY_MAX];  // recognised attributes in the order met
  UINT64 Count;                                // entries used, 0 to 20
  const CHAR8* Email;  // last emailAddress met, NUL-terminated copy in the work heap, or null
};

// extension flags
inline constexpr UINT32 CERT_BASIC_CONSTRAINTS = 0x1;
inline constexpr UINT32 CERT_PATH_LENGTH = 0x2;
inline constexpr UINT32 CERT_KEY_USAGE = 0x4;

// One parsed certificate, in the work heap. Pointers other than the name strings point into the
// caller's certificate bytes. Times are seconds since 1970-01-01T00:00:00Z, 0 for earlier dates;
// 64 bits hold every date a certificate can state (9999-12-31T23:59:59Z is 253402300799).
struct CertificateRecord {
  UINT32 Version;          // 0 (v1, no version field), 1 (v2) or 2 (v3)
  UINT8 Serial[20];        // serial number octets, leading zero octets removed
  UINT64 SerialLength;     // octets kept in Serial, 0 to 20
  Oid SignatureAlgorithm;  // tbsCertificate.signature
  X509Name Issuer;
  X509Name Subject;
  INT64 NotBefore;
  INT64 NotAfter;
  Oid KeyAlgorithm;        // subjectPublicKeyInfo.algorithm
  const UINT8* PublicKey;  // subjectPublicKey bits, after the unused-bits octet
  UINT64 PublicKeyLength;
  Oid OuterSignatureAlgorithm;  // Certificate.signatureAlgorithm
  const UINT8* Signature;       // signatureValue bits, after the unused-bits octet
  UINT64 SignatureLength;
  UINT32 ExtensionFlags;  // CERT_*
  UINT32 CA;              // the basicConstraints cA octet (0x00 or 0xFF), 0 when absent
  UINT32 PathLength;      // pathLenConstraint, its last four octets
  UINT32 KeyUsage;        // keyUsage bits, bit n = named bit n (bit 0 digitalSignature)
  const UINT8* Encoding;  // first octet of the certificate
  UINT64 EncodingLength;  // from the first octet to the end of the outer SEQUENCE
  const UINT8* Tbs;       // first octet of the tbsCertificate element
  UINT64 TbsLength;       // the tbsCertificate element, header included
};

// Parses the Length bytes at Der (bytes after the outer SEQUENCE are ignored). Returns the record,
// or null when the certificate does not read or the work heap runs out; what a failed parse
// allocated stays in the heap until the caller's BlockReset.
CertificateRecord* ParseCertificate(const UINT8* Der, UINTN Length);

// The steps of the parse. Each reads at Input no further than Length bytes (the rest of the
// enclosing element), sets *Next to the first octet after what it read, and returns 0 or -1.
// Element: the element already read at Input, which must be a universal SEQUENCE ending within
// Length. *Algorithm is its first element, an OBJECT IDENTIFIER; parameters are skipped.
[[nodiscard]] INT32 ReadAlgorithmIdentifier(const UINT8* Input, UINTN Length,
                                            const DerElement* Element, Oid* Algorithm,
                                            const UINT8** Next);
// The tbsCertificate SEQUENCE: version, serial, signature, issuer, validity, subject, key, and for
// v3 the extensions.
[[nodiscard]] INT32 ParseTbsCertificate(const UINT8* Input, UINTN Length, CertificateRecord* Record,
                                        const UINT8** Next);
// A Name SEQUENCE of RDN SETs; the first attribute of each SET is kept when recognised.
[[nodiscard]] INT32 ParseName(const UINT8* Input, UINTN Length, X509Name* Name, const UINT8** Next);
// The Validity SEQUENCE into Record->NotBefore and Record->NotAfter.
[[nodiscard]] INT32 ParseValidity(const UINT8* Input, UINTN Length, CertificateRecord* Record,
                                  const UINT8** Next);
// The SubjectPublicKeyInfo SEQUENCE into Record->KeyAlgorithm and Record->PublicKey.
[[nodiscard]] INT32 ParseSubjectPublicKeyInfo(const UINT8* Input, UINTN Length,
                                              CertificateRecord* Record, const UINT8** Next);
// The content of the [3] element: the Extensions SEQUENCE; keyUsage and basicConstraints are read.
[[nodiscard]] INT32 ParseExtensions(CertificateRecord* Record, const UINT8* Input, UINTN Length);
// The content of a basicConstraints OCTET STRING.
[[nodiscard]] INT32 ParseBasicConstraints(CertificateRecord* Record, const UINT8* Input,
                                          UINTN Length);
// Returns the keyUsage bits from a BIT STRING's content (unused-bits octet first); absent octets
// read as zero bits.
UINT32 ReadKeyUsage(const UINT8* Content, UINTN Length);
// A UTCTime (Tag 23, YYMMDDHHMMSSZ) or GeneralizedTime (Tag 24, YYYYMMDDHHMMSS[...]Z) into
// *Seconds; dates before 1970 give 0. Returns 0 or -1.
[[nodiscard]] INT32 ParseTime(const UINT8* Text, UINTN Length, UINT32 Tag, INT64* Seconds);
// Seconds from 1970-01-01T00:00:00Z to the given time (year 1970 or later, month 1-12, day 1-31,
// the day not compared with the month's length, hour 0-23, minute 0-59, second 0-60) in
// *Seconds; every UINT32 year fits. Returns 0, or -1 for a field out of range.
[[nodiscard]] INT32 CivilToSeconds(UINT32 Year, UINT32 Month, UINT32 Day, UINT32 Hour,
                                   UINT32 Minute, UINT32 Second, INT64* Seconds);
