// Authenticated-variable payloads built byte by byte, signed with libcrypto through TestPki.
#include "tests/secureboot/AuthPayload.h"

#include <cstring>

namespace sbtest {

namespace {

constexpr EFI_GUID kCertX509 = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
constexpr EFI_GUID kCertSha256 = {
    0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
constexpr EFI_GUID kCertTypePkcs7 = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
constexpr EFI_GUID kCertTypeRsa2048Sha256 = {
    0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};
constexpr EFI_GUID kHashSha256 = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};

// Byte appends by resize and copy: GCC's overflow warning misreads an insert of a few bytes at
// -O3.
void AppendBytes(Bytes& out, const void* bytes, size_t size) {
  const size_t at = out.size();
  out.resize(at + size);
  if (size != 0) std::memcpy(out.data() + at, bytes, size);
}

template <typename T>
void Put(Bytes& out, const T& value) {
  AppendBytes(out, &value, sizeof value);
}

void Append(Bytes& out, const Bytes& more) {
  AppendBytes(out, more.data(), more.size());
}

}  // namespace

Bytes StampBytes(const Stamp& s) {
  Bytes out;
  Put(out, s.year);
  for (uint8_t b : {s.month, s.day, s.hour, s.minute, s.second, s.pad1})
    out.push_back(b);
  Put(out, s.nanosecond);
  Put(out, s.timeZone);
  out.push_back(s.daylight);
  out.push_back(s.pad2);
  return out;
}

Stamp At(unsigned seconds) {
  Stamp stamp;
  stamp.hour = static_cast<uint8_t>(seconds / 3600);
  stamp.minute = static_cast<uint8_t>(seconds / 60 % 60);
  stamp.second = static_cast<uint8_t>(seconds % 60);
  return stamp;
}

Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& entries,
                    const EFI_GUID& owner) {
  const uint32_t entrySize = static_cast<uint32_t>(sizeof(EFI_GUID) + entries.at(0).size());
  Bytes out;
  Put(out, type);
  Put(out, static_cast<uint32_t>(28 + entrySize * entries.size()));
  Put(out, static_cast<uint32_t>(0));
  Put(out, entrySize);
  for (const Bytes& entry : entries) {
    Put(out, owner);
    Append(out, entry);
  }
  return out;
}

Bytes CertificateList(const test::Certificate& certificate, const EFI_GUID& owner) {
  return SignatureList(kCertX509, {certificate.der}, owner);
}

Bytes HashList(const std::vector<Bytes>& digests, const EFI_GUID& owner) {
  return SignatureList(kCertSha256, digests, owner);
}

Bytes SignedMessage(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                    const Bytes& stamp, const Bytes& payload) {
  Bytes out;
  for (char16_t c : name)
    Put(out, c);
  Put(out, guid);
  Put(out, attributes);
  Append(out, stamp);
  Append(out, payload);
  return out;
}

Bytes Auth2(const Bytes& stamp, const Bytes& pkcs7, const Bytes& payload) {
  Bytes out = stamp;
  Put(out, static_cast<uint32_t>(24 + pkcs7.size()));
  Put(out, static_cast<uint16_t>(0x0200));
  Put(out, static_cast<uint16_t>(0x0EF1));
  Put(out, kCertTypePkcs7);
  Append(out, pkcs7);
  Append(out, payload);
  return out;
}

Bytes SignedWrite(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                  const Stamp& stamp, const Bytes& payload, const test::Certificate& signer,
                  const test::Key& key) {
  const Bytes time = StampBytes(stamp);
  const Bytes pkcs7 =
      test::SignDetached(SignedMessage(name, guid, attributes, time, payload), signer, key);
  return Auth2(time, pkcs7, payload);
}

Bytes CountBasedWrite(uint64_t count, const Bytes& payload, const test::Key& key) {
  Bytes message = payload;
  Put(message, count);
  const Bytes signature = test::RsaSignDigest(key, test::Digest("SHA256", message));
  const Bytes modulus = test::RsaModulus(key);
  Bytes out;
  Put(out, count);
  Put(out, static_cast<uint32_t>(16 + 16 + 16 + 256 + 256 - 8));
  Put(out, static_cast<uint16_t>(0x0200));
  Put(out, static_cast<uint16_t>(0x0EF1));
  Put(out, kCertTypeRsa2048Sha256);
  Put(out, kHashSha256);
  Append(out, modulus);
  Append(out, signature);
  Append(out, payload);
  return out;
}

}  // namespace sbtest
