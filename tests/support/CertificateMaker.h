// X.509 certificates made with OpenSSL (libcrypto) for the certificate parser's tests and
// benchmarks: a key of each kind, made once per process, and a self-signed (or differently named)
// certificate built from a description.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace certmaker {

using Bytes = std::vector<uint8_t>;

enum class KeyKind { Rsa2048, Rsa3072, Rsa4096, EcP256, EcP384 };

// One Name attribute: an OpenSSL NID (NID_commonName ...), the ASN.1 string type
// (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, V_ASN1_PRINTABLESTRING, V_ASN1_IA5STRING) and the value's
// octets as they are to be encoded (UTF-16BE for a BMPString).
struct NameAttribute {
  int Nid;
  int Type;
  std::string Value;
};

struct CertificateSpec {
  KeyKind Key = KeyKind::Rsa2048;
  long Version = 2;       // 0 v1, 2 v3
  Bytes Serial = {0x01};  // big-endian magnitude; DER adds a zero octet where the top bit is set
  std::vector<NameAttribute> Subject;
  std::vector<NameAttribute> Issuer;  // empty: the subject (self-signed)
  // YYMMDDHHMMSSZ gives a UTCTime, YYYYMMDDHHMMSSZ a GeneralizedTime, whatever the year.
  std::string NotBefore = "200101000000Z";
  std::string NotAfter = "300101000000Z";
  // Extensions in OpenSSL's configuration form: {"basicConstraints", "critical,CA:TRUE"}.
  std::vector<std::pair<std::string, std::string>> Extensions;
};

// The DER of the certificate, signed with SHA-256 (SHA-384 for a P-384 key). Aborts the process
// on an OpenSSL failure: a test cannot go on without its input.
Bytes MakeCertificate(const CertificateSpec& Spec);

// UTF-16BE octets of a UTF-8 string (Basic Multilingual Plane only), for a BMPString value.
std::string Utf16Be(const std::string& Utf8);

}  // namespace certmaker
