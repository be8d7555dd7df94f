// DER elements and object identifiers. Every read compares against the octets left before it
// moves, so nothing is read past the input given.
#include "common/Driver.h"

#include "common/Memory.h"
#include "varsmm/cert/Der.h"

INT32 ReadDerElement(const UINT8* Input, UINTN Length, DerElement* Element) {
  ZeroMem(Element, sizeof(*Element));
  if (Input == nullptr || Length == 0) return -1;
  UINTN at = 0;
  const UINT8 identifier = Input[at++];
  Element->Identifier = identifier;
  Element->Class = static_cast<UINT8>(identifier >> 6);
  Element->Constructed = static_cast<UINT8>((identifier >> 5) & 1);
  UINT32 tag = identifier & 0x1F;
  if (tag == 0x1F) {
    tag = 0;
    for (;;) {
      if (at >= Length) return -1;
      const UINT8 octet = Input[at++];
      // A tag number beyond 32 bits would wrap onto another tag.
      if (tag > (0xFFFFFFFFu >> 7)) return -1;
      tag = (tag << 7) | (octet & 0x7F);
      if ((octet & 0x80) == 0) break;
    }
  }
  Element->Tag = tag;

  if (at >= Length) return -1;
  const UINT8 first = Input[at++];
  UINT32 length = first;
  if ((first & 0x80) != 0) {
    if (first == 0xFF) return -1;
    const UINTN octets = first & 0x7F;
    if (octets > 4) return -1;
    if (octets > Length - at) return -1;
    length = 0;
    for (UINTN i = 0; i < octets; ++i)
      length = (length << 8) | Input[at++];
  }
  if (length > Length - at) return -1;
  Element->Length = length;
  Element->Content = Input + at;

  if (Element->Class == DER_CLASS_UNIVERSAL && tag == DER_TAG_BOOLEAN) {
    if (length != 1 || (Element->Content[0] != 0x00 && Element->Content[0] != 0xFF)) return -1;
  }
  return 0;
}

INT32 DecodeOid(const UINT8* Content, UINTN Length, Oid* Result) {
  ZeroMem(Result, sizeof(*Result));
  UINTN at = 0;
  while (at < Length) {
    // Past 32 bits, plus the 80 the first subidentifier can add, a value only has to stay too
    // large, so accumulating stops there and 64 bits never overflow.
    constexpr UINT64 kStillExact = 0xFFFFFFFFull + 80;
    UINT64 value = 0;
    for (;;) {
      if (at >= Length) return -1;
      const UINT8 octet = Content[at++];
      if (value <= kStillExact) value = (value << 7) | (octet & 0x7F);
      if ((octet & 0x80) == 0) break;
    }
    if (Result->Count >= OID_ARC_MAX) return -1;
    UINT64 arc = value;
    if (Result->Count == 0) {
      // The first subidentifier holds two arcs; only the second can be large.
      const UINT64 first = value / 40 < 2 ? value / 40 : 2;
      Result->Arcs[Result->Count++] = static_cast<UINT32>(first);
      arc = value - 40 * first;
    }
    Result->Arcs[Result->Count++] = arc > 0xFFFFFFFF ? OID_ARC_OVERFLOW : static_cast<UINT32>(arc);
  }
  return 0;
}

INT32 ReadOid(Oid* Result, const UINT8** Next, const DerElement* Element) {
  if (Element->Class != DER_CLASS_UNIVERSAL || Element->Tag != DER_TAG_OID ||
      Element->Length == 0) {
    ZeroMem(Result, sizeof(*Result));
    return -1;
  }
  *Next = Element->Content + Element->Length;
  return DecodeOid(Element->Content, Element->Length, Result);
}
