// A test-only DER writer, so that certificate cases are built element by element and a single
// field can be broken without touching the rest.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace der {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& part : Parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes Text(const std::string& Value) {
  return Bytes(Value.begin(), Value.end());
}

// The length octets of DER (short form, else the fewest long-form octets).
inline Bytes Length(size_t Value) {
  if (Value < 0x80) return {static_cast<uint8_t>(Value)};
  Bytes octets;
  for (size_t v = Value; v != 0; v >>= 8)
    octets.insert(octets.begin(), static_cast<uint8_t>(v));
  octets.insert(octets.begin(), static_cast<uint8_t>(0x80 | octets.size()));
  return octets;
}

inline Bytes Tlv(uint8_t Identifier, const Bytes& Content) {
  return Cat({{Identifier}, Length(Content.size()), Content});
}

inline Bytes Seq(std::initializer_list<Bytes> Parts) {
  return Tlv(0x30, Cat(Parts));
}
inline Bytes Set(std::initializer_list<Bytes> Parts) {
  return Tlv(0x31, Cat(Parts));
}
inline Bytes Integer(const Bytes& Octets) {
  return Tlv(0x02, Octets);
}
inline Bytes Boolean(bool Value) {
  return Tlv(0x01, {static_cast<uint8_t>(Value ? 0xFF : 0x00)});
}
inline Bytes OctetString(const Bytes& Content) {
  return Tlv(0x04, Content);
}
inline Bytes BitString(const Bytes& Bits, uint8_t Unused = 0) {
  return Tlv(0x03, Cat({{Unused}, Bits}));
}
inline Bytes Utf8(const std::string& Value) {
  return Tlv(0x0C, Text(Value));
}
inline Bytes Utc(const std::string& Value) {
  return Tlv(0x17, Text(Value));
}
inline Bytes Generalized(const std::string& Value) {
  return Tlv(0x18, Text(Value));
}
inline Bytes Null() {
  return {0x05, 0x00};
}
inline Bytes Context(unsigned Tag, const Bytes& Content, bool Constructed = true) {
  return Tlv(static_cast<uint8_t>(0x80 | (Constructed ? 0x20 : 0) | Tag), Content);
}

// The content octets of an OBJECT IDENTIFIER given as arcs.
inline Bytes OidContent(const std::vector<uint64_t>& Arcs) {
  Bytes out;
  auto put = [&out](uint64_t v) {
    Bytes group{static_cast<uint8_t>(v & 0x7F)};
    for (v >>= 7; v != 0; v >>= 7)
      group.insert(group.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), group.begin(), group.end());
  };
  put(Arcs[0] * 40 + Arcs[1]);
  for (size_t i = 2; i < Arcs.size(); ++i)
    put(Arcs[i]);
  return out;
}
inline Bytes Oid(const std::vector<uint64_t>& Arcs) {
  return Tlv(0x06, OidContent(Arcs));
}

inline Bytes Attribute(const std::vector<uint64_t>& Type, const Bytes& Value) {
  return Set({Seq({Oid(Type), Value})});
}
inline Bytes Extension(const std::vector<uint64_t>& Id, const Bytes& Value, bool Critical = false) {
  return Critical ? Seq({Oid(Id), Boolean(true), OctetString(Value)})
                  : Seq({Oid(Id), OctetString(Value)});
}

inline const std::vector<uint64_t> kSha256WithRsa = {1, 2, 840, 113549, 1, 1, 11};
inline const std::vector<uint64_t> kRsaEncryption = {1, 2, 840, 113549, 1, 1, 1};
inline const std::vector<uint64_t> kCommonName = {2, 5, 4, 3};
inline const std::vector<uint64_t> kKeyUsage = {2, 5, 29, 15};
inline const std::vector<uint64_t> kBasicConstraints = {2, 5, 29, 19};

// The parts of a certificate, each a whole element; Build joins them. The defaults make a
// well-formed v3 certificate (its key and signature bits are not a real key and signature: the
// parser does not look into them).
struct Certificate {
  Bytes Version = Context(0, Integer({0x02}));
  Bytes Serial = Integer({0x01, 0x02});
  Bytes SignatureAlgorithm = Seq({Oid(kSha256WithRsa), Null()});
  Bytes Issuer = Seq({Attribute(kCommonName, Utf8("Issuer"))});
  Bytes Validity = Seq({Utc("200101000000Z"), Utc("300101000000Z")});
  Bytes Subject = Seq({Attribute(kCommonName, Utf8("Subject"))});
  Bytes PublicKeyInfo = Seq({Seq({Oid(kRsaEncryption), Null()}), BitString({0x30, 0x00})});
  Bytes Trailer;  // after the key: unique identifiers, extensions
  Bytes Extensions = Context(3, Seq({Extension(kBasicConstraints, Seq({Boolean(true)}), true)}));
  Bytes OuterAlgorithm = Seq({Oid(kSha256WithRsa), Null()});
  Bytes SignatureValue = BitString({0xAA, 0xBB, 0xCC});

  Bytes Tbs() const {
    return Seq({Version, Serial, SignatureAlgorithm, Issuer, Validity, Subject, PublicKeyInfo,
                Trailer, Extensions});
  }
  Bytes Build() const { return Seq({Tbs(), OuterAlgorithm, SignatureValue}); }
};

}  // namespace der
