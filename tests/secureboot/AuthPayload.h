// Authenticated-variable payloads made at test time: EFI_TIME stamps, EFI signature lists of
// certificates and SHA-256 digests, and EFI_VARIABLE_AUTHENTICATION_2 (time-based) and
// EFI_VARIABLE_AUTHENTICATION (count-based) descriptors signed with libcrypto.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "tests/support/TestPki.h"

namespace sbtest {

using test::Bytes;

// The 16 bytes of an EFI_TIME.
struct Stamp {
  uint16_t year = 2024;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint8_t pad1 = 0;
  uint32_t nanosecond = 0;
  int16_t timeZone = 0;
  uint8_t daylight = 0, pad2 = 0;
};
Bytes StampBytes(const Stamp& stamp);
// A stamp `seconds` seconds (0..59) after 2024-01-01 00:00, minute by minute beyond.
Stamp At(unsigned seconds);

// One EFI_SIGNATURE_LIST holding `entries` of equal size under `type`, each owned by owner.
Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& entries, const EFI_GUID& owner);
// A list of one X.509 certificate.
Bytes CertificateList(const test::Certificate& certificate, const EFI_GUID& owner);
// A list of SHA-256 digests.
Bytes HashList(const std::vector<Bytes>& digests, const EFI_GUID& owner);

// What a time-based write signs: the name (UTF-16, no terminator), the GUID, the attributes, the
// timestamp and the payload.
Bytes SignedMessage(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                    const Bytes& stamp, const Bytes& payload);
// The descriptor around pkcs7, then the payload.
Bytes Auth2(const Bytes& stamp, const Bytes& pkcs7, const Bytes& payload);
// A write signed by signer: the descriptor with its detached signature, then the payload.
Bytes SignedWrite(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                  const Stamp& stamp, const Bytes& payload, const test::Certificate& signer,
                  const test::Key& key);

// An EFI_VARIABLE_AUTHENTICATION descriptor for count `count` over payload, signed by key (an
// RSA-2048 key), then the payload.
Bytes CountBasedWrite(uint64_t count, const Bytes& payload, const test::Key& key);

}  // namespace sbtest
