// Certificates made by OpenSSL at test time (RSA 2048/3072/4096 and EC P-256/P-384 keys, v1 and
// v3, the usual extensions, long and wide names, serials of every shape, both time forms and dates
// on both sides of 1970 and 2038), each parsed and compared field by field with what OpenSSL reads
// from the same bytes.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/CertificateMaker.h"
#include "tests/support/TestWorkHeap.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"

namespace {

using certmaker::Bytes;
using certmaker::CertificateSpec;
using certmaker::KeyKind;
using certmaker::NameAttribute;

// One row of the parameterised test. Spec goes to certmaker::MakeCertificate, and Name becomes the
// last part of the gtest name, so it must be unique and hold nothing but letters, digits and
// underscores.
struct CorpusEntry {
  const char* Name;
  CertificateSpec Spec;
};

std::vector<CorpusEntry> Corpus() {
  const std::string longName =
      "VarSmm Pr\xC3\xBC"
      "fzertifikat f\xC3\xBCr sehr lange Namen \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC "
      "0123456789 "
      "und noch l\xC3\xA4nger, damit die L\xC3\xA4nge mehr als ein Oktett braucht: "
      "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<CorpusEntry> corpus;
  {
    CertificateSpec spec;
    spec.Key = KeyKind::Rsa2048;
    spec.Serial = Bytes(20, 0x3C);  // 20 octets, top bit clear
    // Eight attributes, but the parser should count seven entries: emailAddress is expected in
    // Email and not in Entries.
    spec.Subject = {{NID_countryName, V_ASN1_PRINTABLESTRING, "DE"},
                    {NID_stateOrProvinceName, V_ASN1_UTF8STRING, "Bavaria"},
                    {NID_localityName, V_ASN1_UTF8STRING, "Munich"},
                    {NID_organizationName, V_ASN1_UTF8STRING, "Example Firmware GmbH"},
                    {NID_organizationalUnitName, V_ASN1_UTF8STRING, "Platform Keys"},
                    {NID_commonName, V_ASN1_UTF8STRING, "VarSmm Test Root CA"},
                    {NID_domainComponent, V_ASN1_IA5STRING, "example"},
                    {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "keys@example.com"}};
    spec.Extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:3"},
                       {"keyUsage", "critical,keyCertSign,cRLSign"},
                       {"subjectKeyIdentifier", "hash"}};
    corpus.push_back({"Rsa2048RootV3", spec});
  }
  {
    CertificateSpec spec;
    spec.Key = KeyKind::Rsa3072;
    // The encoded version number is one less than the spoken one, so 0 is v1 and 2 is v3.
    spec.Version = 0;
    spec.Serial = {0x80, 0x01, 0x02};  // encoded with a leading zero octet
    spec.Subject = {{NID_commonName, V_ASN1_UTF8STRING, "Version 1"}};
    spec.NotBefore = "600101000000Z";  // 1960, before the epoch
    spec.NotAfter = "491231235959Z";   // 2049
    corpus.push_back({"Rsa3072V1", spec});
  }
  {
    CertificateSpec spec;
    spec.Key = KeyKind::Rsa4096;
    // The value is 127, so BN_bn2bin yields the single octet 7F and the record must hold no
    // leading zeros.
    spec.Serial = {0x00, 0x00, 0x7F};
    spec.Subject = {{NID_commonName, V_ASN1_UTF8STRING, "Code Signer"},
                    {NID_organizationName, V_ASN1_UTF8STRING, "Example"}};
    // No other entry sets Issuer. One attribute here against two in Subject makes a parser that
    // mixes up the two names fail on the count.
    spec.Issuer = {{NID_commonName, V_ASN1_UTF8STRING, "Some Other Issuer"}};
    spec.NotBefore = "19500101000000Z";
    spec.NotAfter = "99991231235959Z";
    // CA:FALSE still gives an extension, so CERT_BASIC_CONSTRAINTS is expected together with a CA
    // of 0. The usages are bits 0 and 2, which makes KeyUsage 0x05, and extendedKeyUsage adds no
    // flag.
    spec.Extensions = {{"basicConstraints", "CA:FALSE"},
                       {"keyUsage", "digitalSignature,keyEncipherment"},
                       {"extendedKeyUsage", "codeSigning"}};
    corpus.push_back({"Rsa4096LeafTo9999", spec});
  }
  {
    CertificateSpec spec;
    spec.Key = KeyKind::EcP256;
    // This is 2^64 + 1, one octet too wide for a 64-bit integer, with inner zeros that must
    // survive.
    spec.Serial = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    // The BMPString values hold two octets per character, which checks the dropping of zero
    // octets. Of the two emailAddress attributes, placed apart on purpose of the loop in ReadName,
    // the second is the one expected.
    spec.Subject = {{NID_commonName, V_ASN1_UTF8STRING, longName},
                    {NID_organizationName, V_ASN1_BMPSTRING,
                     certmaker::Utf16Be("Gr\xC3\xBC"
                                        "n AG")},
                    {NID_organizationalUnitName, V_ASN1_BMPSTRING, certmaker::Utf16Be(longName)},
                    {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "first@example.com"},
                    {NID_localityName, V_ASN1_UTF8STRING, "Z\xC3\xBCrich"},
                    {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "second@example.com"}};
    spec.NotBefore = "380119031408Z";   // the first second past 32 bits
    spec.NotAfter = "20400101000000Z";  // GeneralizedTime before 2050
    spec.Extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "digitalSignature"}};
    corpus.push_back({"EcP256WideNames", spec});
  }
  {
    CertificateSpec spec;
    spec.Key = KeyKind::EcP384;
    // Zero has no significant octets, so the expected SerialLength is 0 and not 1.
    spec.Serial = {0x00};
    spec.Subject = {{NID_commonName, V_ASN1_UTF8STRING, "P-384"}};
    // One second before the epoch: timegm gives -1 and Seconds turns that into 0.
    spec.NotBefore = "691231235959Z";
    spec.NotAfter = "21060207062816Z";  // past 32 unsigned bits
    // A path length of 0 differs from none at all: CERT_PATH_LENGTH must be set with the value 0.
    // keyAgreement is bit 4 and decipherOnly bit 8, in the second octet, so KeyUsage is 0x110.
    spec.Extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:0"},
                       {"keyUsage", "critical,keyAgreement,decipherOnly"}};
    corpus.push_back({"EcP384ZeroSerial", spec});
  }
  return corpus;
}

// What OpenSSL reads from the certificate, in the record's terms.
std::string Dotted(const Oid& oid) {
  std::string text;
  for (uint64_t i = 0; i < oid.Count; ++i)
    text += (i ? "." : "") + std::to_string(oid.Arcs[i]);
  return text;
}

std::string Dotted(const ASN1_OBJECT* object) {
  char buffer[128];
  // The final 1 asks for the numeric form. Without it OpenSSL returns a name for the OIDs it
  // knows, which would never equal the dotted text built from the record.
  OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  return buffer;
}

int64_t Seconds(const ASN1_TIME* time) {
  struct tm civil = {};
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_EQ(ASN1_TIME_to_tm(time, &civil), 1);
  // timegm reads the fields as UTC. mktime would apply the local time zone and make the result
  // depend on the machine.
  const int64_t seconds = timegm(&civil);
  // The record stores times before 1970 as 0, so the expected value is clamped the same way: 1960
  // and 1950 both become 0.
  return seconds < 0 ? 0 : seconds;
}

// What a parsed X509Name should hold. Email stands apart from Entries as it does in the record,
// and HasEmail tells an absent address from an empty one.
struct ExpectedName {
  std::vector<std::pair<uint32_t, std::string>> Entries;
  std::string Email;
  bool HasEmail = false;
};

uint32_t KindOf(int nid) {
  switch (nid) {
    case NID_domainComponent:
      return NAME_DOMAIN_COMPONENT;
    case NID_commonName:
      return NAME_COMMON_NAME;
    case NID_countryName:
      return NAME_COUNTRY;
    case NID_localityName:
      return NAME_LOCALITY;
    case NID_stateOrProvinceName:
      return NAME_STATE_OR_PROVINCE;
    case NID_organizationName:
      return NAME_ORGANIZATION;
    case NID_organizationalUnitName:
      return NAME_ORGANIZATIONAL_UNIT;
    default:
      // 0 stands for an attribute type the record does not list. ReadName relies on no listed kind
      // having that value.
      return 0;
  }
}

// Builds the expectation in the order of the encoded name, since ExpectName compares entries by
// index.
ExpectedName ReadName(const X509_NAME* name) {
  ExpectedName expected;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    const auto* octets = ASN1_STRING_get0_data(data);
    // Built from pointer and length, because a BMPString holds zero octets that would end a C
    // string early.
    const std::string raw(octets, octets + ASN1_STRING_length(data));
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    if (nid == NID_pkcs9_emailAddress) {
      // A later address overwrites an earlier one, so the last one wins, as the parser is expected
      // to do.
      expected.Email = raw;
      expected.HasEmail = true;
      continue;
    }
    const uint32_t kind = KindOf(nid);
    if (kind == 0) continue;
    std::string kept;
    // Only zero octets go, whatever the string type. In a BMPString 00 47 becomes 47, while 65 E5
    // keeps both octets.
    for (char c : raw) {
      if (c != 0) kept.push_back(c);
    }
    expected.Entries.emplace_back(kind, kept);
  }
  return expected;
}

void ExpectName(const X509Name& parsed, const X509_NAME* name) {
  const ExpectedName expected = ReadName(name);
  // This must stop the function on a mismatch, or the loop would read parsed entries beyond Count.
  // It leaves this helper alone; the calling test goes on.
  ASSERT_EQ(parsed.Count, expected.Entries.size());
  for (size_t i = 0; i < expected.Entries.size(); ++i) {
    EXPECT_EQ(parsed.Entries[i].Kind, expected.Entries[i].first);
    EXPECT_EQ(std::string(parsed.Entries[i].Value), expected.Entries[i].second);
  }
  if (expected.HasEmail) {
    // Constructing a std::string from a null pointer is undefined, so the check has to end the
    // function first.
    ASSERT_NE(parsed.Email, nullptr);
    EXPECT_EQ(std::string(parsed.Email), expected.Email);
  } else {
    EXPECT_EQ(parsed.Email, nullptr);
  }
}

class CertificateOpenSslTest : public ::testing::TestWithParam<CorpusEntry> {
 protected:
  TestWorkHeap heap_;
};

// The same certificate goes through both parsers: ParseCertificate gets a copy with extra octets
// at its end, OpenSSL the exact bytes. The X509 must outlive the comparisons, as the get0 calls
// return pointers into it.
TEST_P(CertificateOpenSslTest, ParsesAndAgreesWithOpenSsl) {
  const Bytes der = certmaker::MakeCertificate(GetParam().Spec);
  // Trailing bytes beyond the certificate are not part of it.
  Bytes input = der;
  input.insert(input.end(), {0xDE, 0xAD});
  BlockReset();
  const CertificateRecord* record = ParseCertificate(input.data(), input.size());
  ASSERT_NE(record, nullptr);

  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy of the address.
  const unsigned char* p = der.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x509, nullptr);

  EXPECT_EQ(record->Version, static_cast<uint32_t>(X509_get_version(x509)));
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr);
  // BN_num_bytes counts significant octets. A serial encoded as 00 80 01 02 is compared as 80 01
  // 02.
  Bytes serialOctets(BN_num_bytes(serial));
  BN_bn2bin(serial, serialOctets.data());
  BN_free(serial);
  EXPECT_EQ(Bytes(record->Serial, record->Serial + record->SerialLength), serialOctets);

  ExpectName(record->Issuer, X509_get_issuer_name(x509));
  ExpectName(record->Subject, X509_get_subject_name(x509));
  EXPECT_EQ(record->NotBefore, Seconds(X509_get0_notBefore(x509)));
  EXPECT_EQ(record->NotAfter, Seconds(X509_get0_notAfter(x509)));

  const ASN1_OBJECT* keyAlgorithm = nullptr;
  const unsigned char* key = nullptr;
  int keyLength = 0;
  ASSERT_EQ(X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&keyAlgorithm), &key, &keyLength,
                                   nullptr, X509_get_X509_PUBKEY(x509)),
            1);
  EXPECT_EQ(Dotted(record->KeyAlgorithm), Dotted(keyAlgorithm));
  // OpenSSL returns the content of the BIT STRING without its unused-bits octet, so the record's
  // key must begin after that octet too.
  EXPECT_EQ(Bytes(record->PublicKey, record->PublicKey + record->PublicKeyLength),
            Bytes(key, key + keyLength));

  // The algorithm is written twice in a certificate, inside the signed part and beside the
  // signature. Both are read and compared separately.
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, X509_get0_tbs_sigalg(x509));
  EXPECT_EQ(Dotted(record->SignatureAlgorithm), Dotted(algorithm));
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(&signature, &outer, x509);
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, outer);
  EXPECT_EQ(Dotted(record->OuterSignatureAlgorithm), Dotted(algorithm));
  const auto* signatureBits = ASN1_STRING_get0_data(signature);
  EXPECT_EQ(Bytes(record->Signature, record->Signature + record->SignatureLength),
            Bytes(signatureBits, signatureBits + ASN1_STRING_length(signature)));

  unsigned char* tbs = nullptr;
  // Given a null pointer, the call allocates the buffer, which the test frees below. The result
  // includes the outer tag and length, so Tbs must cover them as well.
  const int tbsLength = i2d_re_X509_tbs(x509, &tbs);
  ASSERT_GT(tbsLength, 0);
  EXPECT_EQ(Bytes(record->Tbs, record->Tbs + record->TbsLength), Bytes(tbs, tbs + tbsLength));
  OPENSSL_free(tbs);
  // Equal addresses, not just equal bytes: the record points into the caller's buffer, which must
  // therefore outlive it. The length leaves out the two added octets.
  EXPECT_EQ(record->Encoding, input.data());
  EXPECT_EQ(record->EncodingLength, der.size());

  uint32_t flags = 0;
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x509, NID_basic_constraints, nullptr, nullptr));
  // Null here means there is no such extension to compare. The flag then stays clear in the
  // expected set, and the equality check on ExtensionFlags catches a parser that sets it.
  if (constraints != nullptr) {
    flags |= CERT_BASIC_CONSTRAINTS;
    // The record keeps TRUE as 0xFF, the octet DER uses for it, and not as 1.
    EXPECT_EQ(record->CA, constraints->ca ? 0xFFu : 0u);
    if (constraints->pathlen != nullptr) {
      flags |= CERT_PATH_LENGTH;
      EXPECT_EQ(record->PathLength, static_cast<uint32_t>(ASN1_INTEGER_get(constraints->pathlen)));
    }
    BASIC_CONSTRAINTS_free(constraints);
  }
  auto* usage =
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x509, NID_key_usage, nullptr, nullptr));
  if (usage != nullptr) {
    flags |= CERT_KEY_USAGE;
    uint32_t bits = 0;
    // Bit n of the BIT STRING, counted from the top of its first octet, becomes bit n of the
    // integer. Bits past the end read as 0, so a short string needs no special case.
    for (int n = 0; n < 32; ++n) {
      if (ASN1_BIT_STRING_get_bit(usage, n)) bits |= 1u << n;
    }
    EXPECT_EQ(record->KeyUsage, bits);
    ASN1_BIT_STRING_free(usage);
  }
  EXPECT_EQ(record->ExtensionFlags, flags);
  X509_free(x509);

  EXPECT_LE(heap_.Header().HighWaterMark, reinterpret_cast<uint64_t>(heap_.End()));
  // This comes after the last use of the record, because its strings live in the heap that is
  // emptied here.
  BlockReset();
  EXPECT_TRUE(heap_.IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Corpus, CertificateOpenSslTest, ::testing::ValuesIn(Corpus()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Each certificate cut short anywhere fails without reading past the cut (the input is a copy of
// exactly the shorter length).
TEST(CertificateOpenSslCutTest, EveryPrefixOfACertificateFails) {
  TestWorkHeap heap;
  CertificateSpec spec;
  spec.Key = KeyKind::EcP256;
  spec.Subject = {{NID_commonName, V_ASN1_UTF8STRING, "cut"}};
  spec.Extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:1"},
                     {"keyUsage", "digitalSignature"}};
  const Bytes der = certmaker::MakeCertificate(spec);
  // Starts at an empty input and stops one octet short of the whole certificate, which would
  // parse.
  for (size_t length = 0; length < der.size(); ++length) {
    const Bytes prefix(der.begin(), der.begin() + length);
    // Without a reset, blocks left by earlier attempts could fill the heap, and the parse would
    // then return null for the wrong reason.
    BlockReset();
    EXPECT_EQ(ParseCertificate(prefix.data(), prefix.size()), nullptr) << length;
  }
}

}  // namespace
