// The certificate parser on hand-built DER: one table of certificates broken (or stretched) one
// field at a time, the time fields, and the key-usage bits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cert/DerBuilder.h"
#include "tests/support/TestWorkHeap.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"

namespace {

using der::Attribute;
using der::Bytes;
using der::Context;
using der::Extension;
using der::Seq;

const std::vector<uint64_t> kOrganization = {2, 5, 4, 10};
const std::vector<uint64_t> kEmail = {1, 2, 840, 113549, 1, 9, 1};
// A well-formed attribute type that the parser does not record, used to show that such attributes
// do not count towards the limit of 20.
const std::vector<uint64_t> kUnknownAttribute = {2, 5, 4, 97};
const std::vector<uint64_t> kSubjectKeyId = {2, 5, 29, 14};

std::string Value(const X509Name& name, size_t i) {
  // Building a std::string from null is undefined, so a missing value becomes text that a failed
  // comparison can print.
  return name.Entries[i].Value != nullptr ? name.Entries[i].Value : "<null>";
}

// Builds a Name of count common names "n0", "n1" and so on, one to an RDN. extra is appended as it
// stands and must already be an encoded RDN.
Bytes Names(size_t count, const Bytes& extra = {}) {
  Bytes content;
  for (size_t i = 0; i < count; ++i) {
    const Bytes rdn = Attribute(der::kCommonName, der::Utf8("n" + std::to_string(i)));
    content.insert(content.end(), rdn.begin(), rdn.end());
  }
  content.insert(content.end(), extra.begin(), extra.end());
  return der::Tlv(0x30, content);
}

// The content of an element that this file's builder wrote (so its length is in DER form).
Bytes Content(const Bytes& Element) {
  // Below 0x80 the second octet is the length itself, so the header is two octets. Otherwise its
  // low seven bits count the length octets that follow: 30 82 01 F4 has a header of 2 + 2 = 4. The
  // tag must fit in one octet.
  const size_t header = Element[1] < 0x80 ? 2 : 2 + (Element[1] & 0x7F);
  return Bytes(Element.begin() + header, Element.end());
}

Bytes WithOuterLength(const Bytes& Element, size_t Length) {
  // Keeps the tag and the content and rewrites the length alone, so the length can claim more or
  // less than is there.
  return der::Cat({{Element[0]}, der::Length(Length), Content(Element)});
}

Bytes Extensions(std::initializer_list<Bytes> Parts) {
  // Certificates carry their extensions as a SEQUENCE inside the context element [3].
  return Context(3, Seq(Parts));
}

// One row of the table. Change edits the parts before they are encoded, Finish the finished bytes,
// and Check looks at the record of a successful parse. Finish and Check may be left null.
struct CertificateCase {
  const char* Name;
  std::function<void(der::Certificate&)> Change;
  bool Parses;
  std::function<void(const CertificateRecord&)> Check = nullptr;
  std::function<Bytes(Bytes)> Finish = nullptr;  // edits the whole encoding
};

class CertificateTest : public ::testing::Test {
 protected:
  // Parses a copy of exactly the encoding's size from an empty heap.
  CertificateRecord* Parse(const Bytes& encoding) {
    // The record points into these bytes, so they are held in the fixture and not in a local. The
    // next call replaces them, after which an earlier record must not be used.
    input_ = encoding;
    BlockReset();
    return ParseCertificate(input_.data(), input_.size());
  }
  TestWorkHeap heap_;
  Bytes input_;
};

TEST_F(CertificateTest, ReadsEveryFieldOfAVersion3Certificate) {
  der::Certificate parts;
  // Three attributes, but the address goes to Email, which is why Subject.Count is 2 below.
  parts.Subject = Seq({Attribute(der::kCommonName, der::Utf8("Subject")),
                       Attribute(kOrganization, der::Utf8("Org")),
                       Attribute(kEmail, der::Tlv(0x16, der::Text("a@b")))});
  // The bits of 0x86 are 1000 0110, so usages 0, 5 and 6 are set and KeyUsage becomes 0x01 + 0x20
  // + 0x40 = 0x61.
  parts.Extensions = Extensions(
      {Extension(der::kKeyUsage, der::BitString({0x86}, 1), true),
       Extension(der::kBasicConstraints, Seq({der::Boolean(true), der::Integer({0x02})}))});
  // Encoded separately so that both the position and the bytes of record->Tbs can be checked
  // against it.
  const Bytes tbs = parts.Tbs();
  const Bytes encoding = parts.Build();
  const CertificateRecord* record = Parse(encoding);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Version, 2u);
  ASSERT_EQ(record->SerialLength, 2u);
  EXPECT_EQ(record->Serial[0], 0x01);
  EXPECT_EQ(record->Serial[1], 0x02);
  EXPECT_EQ(record->SignatureAlgorithm.Count, 7u);
  // Arcs count from 0, so index 6 is the last of seven. That arc is 11 for the signature algorithm
  // and 1 for the key algorithm, which shows if the two are mixed up.
  EXPECT_EQ(record->SignatureAlgorithm.Arcs[6], 11u);
  EXPECT_EQ(record->OuterSignatureAlgorithm.Arcs[6], 11u);
  EXPECT_EQ(record->KeyAlgorithm.Arcs[6], 1u);
  ASSERT_EQ(record->Issuer.Count, 1u);
  EXPECT_EQ(record->Issuer.Entries[0].Kind, NAME_COMMON_NAME);
  EXPECT_EQ(Value(record->Issuer, 0), "Issuer");
  EXPECT_EQ(record->Issuer.Email, nullptr);
  ASSERT_EQ(record->Subject.Count, 2u);
  EXPECT_EQ(record->Subject.Entries[1].Kind, NAME_ORGANIZATION);
  EXPECT_EQ(Value(record->Subject, 1), "Org");
  ASSERT_NE(record->Subject.Email, nullptr);
  EXPECT_STREQ(record->Subject.Email, "a@b");
  // Midnight UTC on 1 January 2020, and on the next line on 1 January 2030.
  EXPECT_EQ(record->NotBefore, 1577836800);
  EXPECT_EQ(record->NotAfter, 1893456000);
  EXPECT_EQ(record->ExtensionFlags, CERT_BASIC_CONSTRAINTS | CERT_PATH_LENGTH | CERT_KEY_USAGE);
  EXPECT_EQ(record->CA, 0xFFu);
  EXPECT_EQ(record->PathLength, 2u);
  EXPECT_EQ(record->KeyUsage, 0x61u);  // 0x86 reversed
  // Key and signature point into the input, after their unused-bits octets.
  ASSERT_EQ(record->PublicKeyLength, 2u);
  EXPECT_EQ(record->PublicKey[0], 0x30);
  ASSERT_EQ(record->SignatureLength, 3u);
  // The signature is the last element of the certificate, so its three octets are the last three
  // of the input.
  EXPECT_EQ(record->Signature, input_.data() + input_.size() - 3);
  EXPECT_EQ(record->Encoding, input_.data());
  EXPECT_EQ(record->EncodingLength, input_.size());
  // Taking the three inner elements from the total leaves the tag and length of the outer
  // SEQUENCE, so Tbs must start right behind them.
  const size_t header =
      encoding.size() - tbs.size() - parts.OuterAlgorithm.size() - parts.SignatureValue.size();
  EXPECT_EQ(record->Tbs, input_.data() + header);
  EXPECT_EQ(Bytes(record->Tbs, record->Tbs + record->TbsLength), tbs);
  // Every string lives in the work heap.
  const auto* pool = heap_.Pool();
  for (const char* s : {record->Subject.Entries[0].Value, record->Subject.Email}) {
    // The pool is a half-open range: its first octet may be used, the one at End() may not.
    EXPECT_GE(reinterpret_cast<const uint8_t*>(s), pool);
    EXPECT_LT(reinterpret_cast<const uint8_t*>(s), heap_.End());
  }
}

TEST_F(CertificateTest, Table) {
  const Bytes twentyOctets(20, 0x7F);
  // Two arcs and then 19 more, 3 to 21, make 21, one above the limit. Dropping the last gives
  // arcs20, which must still parse.
  std::vector<uint64_t> arcs21 = {1, 2};
  for (int i = 0; i < 19; ++i)
    arcs21.push_back(i + 3);
  std::vector<uint64_t> arcs20(arcs21.begin(), arcs21.end() - 1);
  // Short enough to be stored alone; the case that uses it needs three of them to run out of heap.
  const Bytes bigValue = der::Utf8(std::string(30000, 'x'));

  const std::vector<CertificateCase> cases = {
      // The encoding itself.
      {"well-formed", [](der::Certificate&) {}, true},
      {"truncated by one octet", [](der::Certificate&) {}, false, nullptr,
       [](Bytes b) {
         // The outer length still counts the octet that is gone, so the SEQUENCE now ends beyond
         // the input.
         b.pop_back();
         return b;
       }},
      {"outer SEQUENCE claims one octet more than given", [](der::Certificate&) {}, false, nullptr,
       [](Bytes b) { return WithOuterLength(b, Content(b).size() + 1); }},
      {"outer length 0xFFFFFFFF", [](der::Certificate&) {}, false, nullptr,
       [](Bytes b) {
         // 0x84 announces four length octets. Added to the header of 6 in 32 bits, this length
         // wraps round to 5, so a bounds check done that way would let it through.
         return der::Cat({{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, Content(b)});
       }},
      {"trailing bytes after the outer SEQUENCE are ignored", [](der::Certificate&) {}, true,
       nullptr,
       [](Bytes b) {
         b.insert(b.end(), {0xFF, 0xFF, 0x00});
         return b;
       }},
      {"outer element a SET", [](der::Certificate&) {}, false, nullptr,
       [](Bytes b) {
         b[0] = 0x31;
         return b;
       }},
      {"five length octets",
       [](der::Certificate& c) { c.Serial = {0x02, 0x85, 0, 0, 0, 0, 1, 0x01}; }, false},
      {"length octet 0xFF",
       [](der::Certificate& c) {
         // X.690 reserves 0xFF as a first length octet, so it is not a count of 127 length octets.
         c.Issuer = {0x30, 0xFF};
       },
       false},
      {"tag number overruns 32 bits",
       [](der::Certificate& c) {
         // 0xBF starts a long-form tag number in groups of seven bits. The first group, 0x10, is
         // shifted left by 28 and gives 2^32, whose low 32 bits are all 0.
         c.Trailer = {0xBF, 0x90, 0x80, 0x80, 0x80, 0x00, 0x00};
         // With the default extensions gone, the odd tag is the last thing in the signed part.
         c.Extensions = {};
       },
       false},
      {"element overruns its parent",
       [](der::Certificate& c) {
         // The inner SET claims nine octets where its parent has one left. More of the certificate
         // follows, so checking against the end of the input would not notice; the bound has to be
         // the parent's end.
         c.Issuer = {0x30, 0x03, 0x31, 0x09, 0x30};
       },
       false},
      // Version and serial.
      {"version 3", [](der::Certificate& c) { c.Version = Context(0, der::Integer({0x03})); },
       false},
      {"version of two octets",
       [](der::Certificate& c) {
         // The value is still 2, which is a valid version; the extra octet alone makes it fail.
         c.Version = Context(0, der::Integer({0x00, 0x02}));
       },
       false},
      {"version not an INTEGER",
       [](der::Certificate& c) { c.Version = Context(0, der::OctetString({0x02})); }, false},
      {"serial of 21 octets", [](der::Certificate& c) { c.Serial = der::Integer(Bytes(21, 0x11)); },
       false},
      {"serial of no octets", [](der::Certificate& c) { c.Serial = der::Integer({}); }, false},
      {"serial of 20 octets", [&](der::Certificate& c) { c.Serial = der::Integer(twentyOctets); },
       true,
       [&](const CertificateRecord& r) {
         // Twenty octets is the longest serial accepted, and 21 fail in the case above.
         EXPECT_EQ(Bytes(r.Serial, r.Serial + r.SerialLength), twentyOctets);
       }},
      {"leading zero octets are dropped",
       [](der::Certificate& c) {
         c.Serial = der::Integer({0, 0, 1});
       },
       true,
       [](const CertificateRecord& r) {
         ASSERT_EQ(r.SerialLength, 1u);
         EXPECT_EQ(r.Serial[0], 1);
       }},
      {"serial zero keeps no octets", [](der::Certificate& c) { c.Serial = der::Integer({0}); },
       true, [](const CertificateRecord& r) { EXPECT_EQ(r.SerialLength, 0u); }},
      // What follows the key, by version.
      {"v1 with trailing elements after the key",
       [](der::Certificate& c) {
         // A v1 certificate leaves the version field out. The default extensions stay in place
         // behind the trailer, yet ExtensionFlags must be 0, because for v1 nothing after the key
         // is read.
         c.Version = {};
         c.Trailer = der::Integer({5});
       },
       true,
       [](const CertificateRecord& r) {
         EXPECT_EQ(r.Version, 0u);
         EXPECT_EQ(r.ExtensionFlags, 0u);
       }},
      {"v2 with extensions",
       [](der::Certificate& c) { c.Version = Context(0, der::Integer({0x01})); }, false},
      {"v2 with unique identifiers",
       [](der::Certificate& c) {
         // The unique identifiers are [1] and [2] in primitive form, each starting with an
         // unused-bits octet.
         c.Version = Context(0, der::Integer({0x01}));
         c.Trailer = der::Cat({Context(1, {0x00, 0xAA}, false), Context(2, {0x00, 0xBB}, false)});
         // The default extensions have to go, since a v2 certificate that carries them is refused
         // by the case before.
         c.Extensions = {};
       },
       true, [](const CertificateRecord& r) { EXPECT_EQ(r.Version, 1u); }},
      {"v3 with unique identifiers and extensions",
       [](der::Certificate& c) {
         // Extensions is left alone here, so the expected CERT_BASIC_CONSTRAINTS comes from the
         // builder's default.
         c.Trailer = der::Cat({Context(1, {0x00}, false), Context(2, {0x00}, false)});
       },
       true,
       [](const CertificateRecord& r) { EXPECT_EQ(r.ExtensionFlags, CERT_BASIC_CONSTRAINTS); }},
      {"v3 with a universal element after the key",
       [](der::Certificate& c) { c.Trailer = der::Integer({1}); }, false},
      {"v3 with an unknown context element after the key",
       [](der::Certificate& c) { c.Extensions = Context(5, {}); }, true,
       [](const CertificateRecord& r) { EXPECT_EQ(r.ExtensionFlags, 0u); }},
      // Algorithm identifiers.
      {"signature algorithm OID of 21 arcs",
       [&](der::Certificate& c) { c.SignatureAlgorithm = Seq({der::Oid(arcs21)}); }, false},
      {"signature algorithm OID of 20 arcs",
       [&](der::Certificate& c) { c.SignatureAlgorithm = Seq({der::Oid(arcs20)}); }, true,
       [](const CertificateRecord& r) { EXPECT_EQ(r.SignatureAlgorithm.Count, 20u); }},
      {"algorithm identifier without OID",
       [](der::Certificate& c) { c.OuterAlgorithm = Seq({der::Null()}); }, false},
      // Names.
      {"21 recognised attributes", [](der::Certificate& c) { c.Subject = Names(21); }, false},
      {"20 recognised and one unknown attribute",
       [](der::Certificate& c) {
         // 21 attributes in all. The limit applies to the recognised ones, so this parses while
         // Names(21) does not.
         c.Subject = Names(20, Attribute(kUnknownAttribute, der::Utf8("skip")));
       },
       true,
       [](const CertificateRecord& r) {
         EXPECT_EQ(r.Subject.Count, 20u);
         EXPECT_EQ(Value(r.Subject, 19), "n19");
       }},
      {"attribute OID of 21 arcs",
       [&](der::Certificate& c) { c.Subject = Seq({Attribute(arcs21, der::Utf8("x"))}); }, false},
      {"RDN that is no SET",
       [](der::Certificate& c) {
         // The middle SEQUENCE stands where a SET is required. The attribute inside it is well
         // formed, so the tag is the one thing wrong.
         c.Subject = Seq({Seq({Seq({der::Oid(der::kCommonName), der::Utf8("x")})})});
       },
       false},
      {"empty RDN SET", [](der::Certificate& c) { c.Subject = Seq({der::Set({})}); }, false},
      {"attribute value of context class",
       [](der::Certificate& c) { c.Subject = Seq({Attribute(der::kCommonName, Context(0, {}))}); },
       false},
      {"empty Name", [](der::Certificate& c) { c.Subject = Seq({}); }, true,
       [](const CertificateRecord& r) { EXPECT_EQ(r.Subject.Count, 0u); }},
      {"only the first attribute of a SET is read",
       [](der::Certificate& c) {
         c.Subject = Seq({der::Set({Seq({der::Oid(der::kCommonName), der::Utf8("a")}),
                                    Seq({der::Oid(kOrganization), der::Utf8("b")})})});
       },
       true,
       [](const CertificateRecord& r) {
         ASSERT_EQ(r.Subject.Count, 1u);
         EXPECT_EQ(Value(r.Subject, 0), "a");
       }},
      {"BMPString keeps its low bytes",
       [](der::Certificate& c) {
         // Zero octets are what is dropped: 00 41 01 02 00 42 becomes 41 01 02 42, and the pair 01
         // 02 keeps both its octets.
         c.Subject =
             Seq({Attribute(der::kCommonName, der::Tlv(0x1E, {0x00, 'A', 0x01, 0x02, 0x00, 'B'}))});
       },
       true,
       [](const CertificateRecord& r) {
         // The literal is split because a hex escape takes all hex digits that follow, and "\x02B"
         // would be read as one character.
         EXPECT_EQ(Value(r.Subject, 0),
                   "A\x01\x02"
                   "B");
       }},
      {"the last emailAddress is kept",
       [](der::Certificate& c) {
         c.Subject = Seq({Attribute(kEmail, der::Tlv(0x16, der::Text("first@x"))),
                          Attribute(kEmail, der::Tlv(0x16, der::Text("second@x")))});
       },
       true,
       [](const CertificateRecord& r) {
         // An address is kept outside Entries, so two of them still leave Count at 0.
         EXPECT_STREQ(r.Subject.Email, "second@x");
         EXPECT_EQ(r.Subject.Count, 0u);
       }},
      {"values fill the heap",
       [&](der::Certificate& c) {
         // Three attributes are far below the limit of 20, so it is their 90000 octets that make
         // this fail.
         c.Subject =
             Seq({Attribute(der::kCommonName, bigValue), Attribute(der::kCommonName, bigValue),
                  Attribute(der::kCommonName, bigValue)});
       },
       false},
      {"value beyond one run",
       [](der::Certificate& c) {
         // With its terminating zero this value needs 32641 octets, one more than the 32640 that
         // FullHeapFailsTheParse requests as its large block.
         c.Subject = Seq({Attribute(der::kCommonName, der::Utf8(std::string(32640, 'y')))});
       },
       false},
      // Validity.
      {"UTCTime 49 is 2049",
       [](der::Certificate& c) {
         // Two-digit years below 50 belong to 20xx and the others to 19xx; this case and the next
         // stand on both sides of that border. The two times may be equal.
         c.Validity = Seq({der::Utc("490101000000Z"), der::Utc("490101000000Z")});
       },
       true, [](const CertificateRecord& r) { EXPECT_EQ(r.NotBefore, 2493072000); }},
      {"UTCTime 50 is 1950, before 1970",
       [](der::Certificate& c) {
         c.Validity = Seq({der::Utc("500101000000Z"), der::Utc("500101000000Z")});
       },
       true,
       [](const CertificateRecord& r) {
         EXPECT_EQ(r.NotBefore, 0);
         EXPECT_EQ(r.NotAfter, 0);
       }},
      {"UTCTime of 11 characters",
       [](der::Certificate& c) {
         // The seconds are left out, a form the parser does not take. The second time is well
         // formed, so the first causes the failure.
         c.Validity = Seq({der::Utc("5001010000Z"), der::Utc("300101000000Z")});
       },
       false},
      {"GeneralizedTime 9999-12-31",
       [](der::Certificate& c) {
         // The first time is one second before the epoch and is stored as 0. The second needs far
         // more than 32 bits.
         c.Validity =
             Seq({der::Generalized("19691231235959Z"), der::Generalized("99991231235959Z")});
       },
       true,
       [](const CertificateRecord& r) {
         EXPECT_EQ(r.NotBefore, 0);
         EXPECT_EQ(r.NotAfter, 253402300799);
       }},
      {"time neither UTCTime nor GeneralizedTime",
       [](der::Certificate& c) {
         // The text would be a valid UTCTime; the tag alone decides.
         c.Validity = Seq({der::Utc("200101000000Z"), der::Utf8("300101000000Z")});
       },
       false},
      {"validity with one time",
       [](der::Certificate& c) { c.Validity = Seq({der::Utc("200101000000Z")}); }, false},
      {"time of context class",
       [](der::Certificate& c) {
         // 23 is also the universal tag number of UTCTime, so comparing the number without the
         // class would accept this element.
         c.Validity =
             Seq({Context(23, der::Text("200101000000Z"), false), der::Utc("300101000000Z")});
       },
       false},
      // Extensions.
      {"critical FALSE",
       [](der::Certificate& c) {
         // FALSE is the default of this field, and DER does not allow a default to be written out.
         // The next case differs in the flag and parses.
         c.Extensions = Extensions(
             {Seq({der::Oid(kSubjectKeyId), der::Boolean(false), der::OctetString({0x04, 0x00})})});
       },
       false},
      {"critical TRUE",
       [](der::Certificate& c) {
         c.Extensions = Extensions({Extension(kSubjectKeyId, {0x04, 0x00}, true)});
       },
       true},
      {"critical flag not followed by an OCTET STRING",
       [](der::Certificate& c) {
         // 0x24 is an OCTET STRING with the constructed bit set. DER uses the primitive form,
         // 0x04, and nothing else is accepted here.
         c.Extensions =
             Extensions({Seq({der::Oid(kSubjectKeyId), der::Boolean(true), der::Tlv(0x24, {})})});
       },
       false},
      {"extension value not an OCTET STRING",
       [](der::Certificate& c) {
         c.Extensions = Extensions({Seq({der::Oid(kSubjectKeyId), der::Integer({1})})});
       },
       false},
      {"critical BOOLEAN of two octets",
       [](der::Certificate& c) {
         c.Extensions = Extensions(
             {Seq({der::Oid(kSubjectKeyId), der::Tlv(0x01, {0xFF, 0xFF}), der::OctetString({})})});
       },
       false},
      {"extensions not a SEQUENCE",
       [](der::Certificate& c) { c.Extensions = Context(3, der::Set({})); }, false},
      {"other extensions are skipped unread",
       [](der::Certificate& c) {
         // A lone FF is not a DER element, so the parse can succeed only if these values are not
         // looked into.
         c.Extensions = Extensions(
             {Extension(kSubjectKeyId, {0xFF}), Extension({1, 3, 6, 1, 5, 5, 7, 1, 1}, {0xFF})});
       },
       true},
      {"keyUsage 03 02 05 A0",
       [](der::Certificate& c) {
         // Tag, length 2, five unused bits, then A0. Its bits are 1010 0000, so usages 0 and 2 are
         // set and the result is 0x01 + 0x04 = 0x05.
         c.Extensions = Extensions({Extension(der::kKeyUsage, {0x03, 0x02, 0x05, 0xA0})});
       },
       true,
       [](const CertificateRecord& r) {
         EXPECT_EQ(r.KeyUsage, 0x05u);
         EXPECT_EQ(r.ExtensionFlags, CERT_KEY_USAGE);
       }},
      {"keyUsage of no octets",
       [](der::Certificate& c) {
         // A BIT STRING needs at least its unused-bits octet, and here even that is absent.
         c.Extensions = Extensions({Extension(der::kKeyUsage, {0x03, 0x00})});
       },
       false},
      {"keyUsage not a BIT STRING",
       [](der::Certificate& c) {
         c.Extensions = Extensions({Extension(der::kKeyUsage, {0x04, 0x01, 0x00})});
       },
       false},
      {"basicConstraints empty",
       [](der::Certificate& c) {
         c.Extensions = Extensions({Extension(der::kBasicConstraints, Seq({}))});
       },
       true,
       [](const CertificateRecord& r) {
         // The flag records that the extension is present, not that it grants anything: cA is
         // absent, which means FALSE.
         EXPECT_EQ(r.ExtensionFlags, CERT_BASIC_CONSTRAINTS);
         EXPECT_EQ(r.CA, 0u);
       }},
      {"basicConstraints path length alone",
       [](der::Certificate& c) {
         // Without cA the first element is already the path length. It is big-endian, so 01 00 is
         // 256.
         c.Extensions =
             Extensions({Extension(der::kBasicConstraints, Seq({der::Integer({0x01, 0x00})}))});
       },
       true,
       [](const CertificateRecord& r) {
         EXPECT_EQ(r.ExtensionFlags, CERT_BASIC_CONSTRAINTS | CERT_PATH_LENGTH);
         EXPECT_EQ(r.PathLength, 256u);
       }},
      {"basicConstraints cA holding 0x01",
       [](der::Certificate& c) {
         // BER takes any nonzero octet as TRUE, while DER allows FF alone.
         c.Extensions =
             Extensions({Extension(der::kBasicConstraints, Seq({der::Tlv(0x01, {0x01})}))});
       },
       false},
      {"basicConstraints path length not an INTEGER",
       [](der::Certificate& c) {
         c.Extensions = Extensions(
             {Extension(der::kBasicConstraints, Seq({der::Boolean(true), der::OctetString({1})}))});
       },
       false},
      {"basicConstraints not a SEQUENCE",
       [](der::Certificate& c) {
         c.Extensions = Extensions({Extension(der::kBasicConstraints, der::Boolean(true))});
       },
       false},
      // Key and signature bits.
      {"signature with unused bits",
       [](der::Certificate& c) { c.SignatureValue = der::BitString({0xAA}, 1); }, false},
      {"signature BIT STRING of no octets",
       [](der::Certificate& c) { c.SignatureValue = der::Tlv(0x03, {}); }, false},
      {"signature missing", [](der::Certificate& c) { c.SignatureValue = {}; }, false},
      {"public key with unused bits",
       [](der::Certificate& c) {
         // Unlike a signature, a key with unused bits is accepted. F8 is 1111 1000, so the three
         // bits declared unused are indeed 0.
         c.PublicKeyInfo = Seq({Seq({der::Oid(der::kRsaEncryption)}), der::BitString({0xF8}, 3)});
       },
       true,
       [](const CertificateRecord& r) {
         ASSERT_EQ(r.PublicKeyLength, 1u);
         EXPECT_EQ(r.PublicKey[0], 0xF8);
       }},
      {"public key not a BIT STRING",
       [](der::Certificate& c) {
         c.PublicKeyInfo = Seq({Seq({der::Oid(der::kRsaEncryption)}), der::OctetString({0x01})});
       },
       false},
  };
  for (const CertificateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a new well-formed certificate, so one change cannot leak into the
    // next.
    der::Certificate parts;
    c.Change(parts);
    Bytes encoding = parts.Build();
    // Finish has to run after Build, because it breaks lengths and tags that Build would otherwise
    // write correctly.
    if (c.Finish) encoding = c.Finish(encoding);
    const CertificateRecord* record = Parse(encoding);
    // A wrong outcome ends the whole table, so the cases after it are not run. The trace above
    // names the one that failed.
    ASSERT_EQ(record != nullptr, c.Parses);
    if (record != nullptr && c.Check) c.Check(*record);
    // Whatever the outcome, the heap never grew past its end and a reset empties it.
    EXPECT_LE(heap_.Header().HighWaterMark, reinterpret_cast<uint64_t>(heap_.End()));
    BlockReset();
    EXPECT_TRUE(heap_.IsEmpty());
  }
}

TEST_F(CertificateTest, FullHeapFailsTheParse) {
  const Bytes encoding = der::Certificate{}.Build();
  BlockReset();
  // Large blocks first, then small ones for what is left, until not even 128 octets can be had.
  while (BlockAlloc(32640) != nullptr) {
  }
  while (BlockAlloc(128) != nullptr) {
  }
  // Set directly and not through Parse, which would reset the heap and undo the filling.
  input_ = encoding;
  EXPECT_EQ(ParseCertificate(input_.data(), input_.size()), nullptr);
  // With no work heap at all the parse must also return null and not follow the pointer.
  gFrame.WorkHeap = nullptr;
  EXPECT_EQ(ParseCertificate(input_.data(), input_.size()), nullptr);
  // Put back so that the global does not stay null after this test.
  gFrame.WorkHeap = &heap_.Header();
}

TEST(CivilToSecondsTest, Table) {
  struct Case {
    uint32_t Year, Month, Day, Hour, Minute, Second;
    // 0 for success and -1 for a date that is refused. Seconds is compared on success alone, so
    // its value in the failing rows has no meaning.
    int Result;
    int64_t Seconds;
  };
  // The limits come in pairs: second 60 is accepted as a leap second and 61 is not, and a day of
  // 31 passes in any month while 32 fails. A year before 1970 is an error here, whereas ParseTime
  // turns it into 0.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 0},
      {2000, 2, 29, 12, 0, 0, 0, 951825600},
      {2016, 12, 31, 23, 59, 59, 0, 1483228799},
      {2023, 2, 31, 0, 0, 0, 0, 1677801600},  // the day is not held to the month: 3 March
      {2038, 1, 19, 3, 14, 7, 0, 2147483647},
      {2038, 1, 19, 3, 14, 8, 0, 2147483648},  // the first second past 32 bits
      {2049, 1, 1, 0, 0, 0, 0, 2493072000},
      {2100, 3, 1, 0, 0, 0, 0, 4107542400},  // 2100 is no leap year
      {2106, 2, 7, 6, 28, 16, 0, 4294967296},
      {9999, 12, 31, 23, 59, 59, 0, 253402300799},
      {4294967295u, 12, 31, 23, 59, 60, 0, 135536014634284800},
      {1970, 1, 1, 0, 0, 60, 0, 60},
      {1969, 12, 31, 23, 59, 59, -1, 0},
      {2000, 0, 1, 0, 0, 0, -1, 0},
      {2000, 13, 1, 0, 0, 0, -1, 0},
      {2000, 1, 0, 0, 0, 0, -1, 0},
      {2000, 1, 32, 0, 0, 0, -1, 0},
      {2000, 1, 1, 24, 0, 0, -1, 0},
      {2000, 1, 1, 0, 60, 0, -1, 0},
      {2000, 1, 1, 0, 0, 61, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Year << "-" << c.Month << "-" << c.Day);
    // No row expects -7, so a call that reports success without storing a result is caught.
    INT64 seconds = -7;
    ASSERT_EQ(CivilToSeconds(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, &seconds),
              c.Result);
    if (c.Result == 0) {
      EXPECT_EQ(seconds, c.Seconds);
    }
  }
}

TEST(ParseTimeTest, Table) {
  struct Case {
    const char* Text;
    // The universal tag number: 23 for UTCTime with a two-digit year, 24 for GeneralizedTime with
    // four digits.
    uint32_t Tag;
    int Result;
    int64_t Seconds;
  };
  // The row with spaces and a tab splits into 2000, " 1", 01, " 0", 00 and "\t5", which is five
  // seconds after the start of 2000: 946684800 + 5.
  const Case cases[] = {
      {"490101000000Z", 23, 0, 2493072000},
      {"500101000000Z", 23, 0, 0},
      {"691231235959Z", 23, 0, 0},
      {"700101000000Z", 23, 0, 0},
      {"380119031408Z", 23, 0, 2147483648},
      {"5001010000Z", 23, -1, 0},
      {"4901010000000", 23, -1, 0},   // no Z
      {"4901010000000Z", 23, -1, 0},  // 14 characters
      {"19691231235959Z", 24, 0, 0},
      {"20230231000000Z", 24, 0, 1677801600},
      {"99991231235959Z", 24, 0, 253402300799},
      {"20380119031408.5Z", 24, 0, 2147483648},  // fractions are not read
      {"2038011903140Z", 24, -1, 0},             // too short to hold every field
      {"Z", 24, -1, 0},
      {"", 24, -1, 0},
      {"20380119031408", 24, -1, 0},
      {"2000 101 000\t5Z", 24, 0, 946684805},  // spaces, tabs and zeros before a field's digits
      {"2000a101000000Z", 24, -1, 0},          // a month without digits reads as 0
      {"19xx1301000000Z", 24, 0, 0},           // before 1970 nothing else is held to a range
      {"20001301000000Z", 24, -1, 0},
      {"200101000000Z", 4, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::string text = c.Text;
    // Exactly the text, so a read beyond it is caught.
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    INT64 seconds = -7;
    // The length is passed separately, as the bytes have no terminating zero. The empty text
    // arrives as a length of 0.
    ASSERT_EQ(ParseTime(bytes.data(), bytes.size(), c.Tag, &seconds), c.Result);
    if (c.Result == 0) {
      EXPECT_EQ(seconds, c.Seconds);
    }
  }
}

TEST(ReadKeyUsageTest, FirstBitBecomesBitZero) {
  struct Case {
    // The content of the BIT STRING without tag and length, so the first octet is the count of
    // unused bits.
    Bytes Content;
    uint32_t Usage;
  };
  // Each octet is mirrored and the first one lands lowest. 01 sets the last bit of the first
  // octet, which becomes bit 7, or 0x80. 80 40 20 10 turns into 01 02 04 08, read together as
  // 0x08040201, and a fifth octet has no room in 32 bits.
  const Case cases[] = {
      {{0x05, 0xA0}, 0x05},
      {{0x00}, 0},
      {{0x07, 0x80}, 0x01},
      {{0x00, 0x01}, 0x80},
      {{0x07, 0x00, 0x80}, 0x100},                         // decipherOnly
      {{0x00, 0x80, 0x40, 0x20, 0x10, 0xFF}, 0x08040201},  // the fifth octet is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadKeyUsage(c.Content.data(), c.Content.size()), c.Usage);
  }
}

}  // namespace
