// The DER element reader and the OBJECT IDENTIFIER decoder the certificate parser is built on.
// Nothing here allocates; elements point into the caller's bytes.
#pragma once

#include "common/uefi/Base.h"

// Identifier classes (bits 7-6 of the identifier octet).
inline constexpr UINT8 DER_CLASS_UNIVERSAL = 0;
inline constexpr UINT8 DER_CLASS_APPLICATION = 1;
inline constexpr UINT8 DER_CLASS_CONTEXT = 2;
inline constexpr UINT8 DER_CLASS_PRIVATE = 3;

// Universal tag numbers the parser reads.
inline constexpr UINT32 DER_TAG_BOOLEAN = 1;
inline constexpr UINT32 DER_TAG_INTEGER = 2;
inline constexpr UINT32 DER_TAG_BIT_STRING = 3;
inline constexpr UINT32 DER_TAG_OCTET_STRING = 4;
inline constexpr UINT32 DER_TAG_OID = 6;
inline constexpr UINT32 DER_TAG_SEQUENCE = 16;
inline constexpr UINT32 DER_TAG_SET = 17;
inline constexpr UINT32 DER_TAG_UTC_TIME = 23;
inline constexpr UINT32 DER_TAG_GENERALIZED_TIME = 24;

// One element as read: its header decoded, its content left in place.
struct DerElement {
  const UINT8* Content;  // first content octet, inside the input; null until read
  UINT8 Identifier;      // the identifier octet as read
  UINT8 Class;           // DER_CLASS_*
  UINT8 Constructed;     // 1 when identifier bit 5 is set
  UINT32 Tag;            // tag number (the long form decoded)
  UINT32 Length;         // content octets
};

inline constexpr UINTN OID_ARC_MAX = 20;

// A decoded object identifier. An arc too large for 32 bits reads as OID_ARC_OVERFLOW, which no
// recognised identifier uses, so it can never be taken for a known one.
struct Oid {
  UINT32 Arcs[OID_ARC_MAX];
  UINT64 Count;  // arcs used, 0 to 20
};
inline constexpr UINT32 OID_ARC_OVERFLOW = 0xFFFFFFFF;

// Reads the element at Input, whose content must lie within the Length bytes given. *Element is
// zeroed first. Returns 0, or -1 when the header runs out of input, the tag number does not fit
// 32 bits, the length octet is 0xFF or has more than four length octets, the content does not
// fit, or a universal BOOLEAN is not one octet 0x00 or 0xFF.
[[nodiscard]] INT32 ReadDerElement(const UINT8* Input, UINTN Length, DerElement* Element);
// Decodes the content octets of an OBJECT IDENTIFIER into *Result (zeroed first). Returns 0, or -1
// when a subidentifier runs out of input or there would be more than 20 arcs.
[[nodiscard]] INT32 DecodeOid(const UINT8* Content, UINTN Length, Oid* Result);
// Decodes Element, already read, which must be a universal OBJECT IDENTIFIER of non-zero length;
// *Next is the first octet after it. Returns 0 or -1.
[[nodiscard]] INT32 ReadOid(Oid* Result, const UINT8** Next, const DerElement* Element);
