// The X.509 certificate parser: one forward pass over the DER without recursion. Each step reads
// no further than the end of the element that encloses it, and every string it keeps is copied
// into the work heap.
#include "common/Driver.h"

#include "common/Memory.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"

namespace {

const UINT8* EndOf(const DerElement& Element) {
  return Element.Content + Element.Length;
}

bool IsUniversal(const DerElement& Element, UINT32 Tag) {
  return Element.Class == DER_CLASS_UNIVERSAL && Element.Tag == Tag;
}

// Reads the element at At, bounded by End (At lies at or before End).
INT32 ReadUpTo(const UINT8* At, const UINT8* End, DerElement* Element) {
  return ReadDerElement(At, static_cast<UINTN>(End - At), Element);
}

// Reads a universal element of the given tag at At, bounded by End.
INT32 ReadUniversal(const UINT8* At, const UINT8* End, UINT32 Tag, DerElement* Element) {
  if (ReadUpTo(At, End, Element) != 0) return -1;
  return IsUniversal(*Element, Tag) ? 0 : -1;
}

// Reads the AlgorithmIdentifier at At, bounded by End.
INT32 ReadAlgorithmAt(const UINT8* At, const UINT8* End, Oid* Algorithm, const UINT8** Next) {
  DerElement element;
  if (ReadUpTo(At, End, &element) != 0) return -1;
  return ReadAlgorithmIdentifier(At, static_cast<UINTN>(End - At), &element, Algorithm, Next);
}

bool OidIs(const Oid& Value, const UINT32* Arcs, UINT64 Count) {
  if (Value.Count != Count) return false;
  for (UINT64 i = 0; i < Count; ++i) {
    if (Value.Arcs[i] != Arcs[i]) return false;
  }
  return true;
}

constexpr UINT32 kDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr UINT32 kEmailAddress[] = {1, 2, 840, 113549, 1, 9, 1};

// The kind a Name attribute is kept as, or 0 when it is skipped.
UINT32 AttributeKind(const Oid& Type) {
  if (OidIs(Type, kDomainComponent, 7)) return NAME_DOMAIN_COMPONENT;
  if (Type.Count != 4 || Type.Arcs[0] != 2 || Type.Arcs[1] != 5 || Type.Arcs[2] != 4) return 0;
  switch (Type.Arcs[3]) {
    case 3:
      return NAME_COMMON_NAME;
    case 6:
      return NAME_COUNTRY;
    case 7:
      return NAME_LOCALITY;
    case 8:
      return NAME_STATE_OR_PROVINCE;
    case 10:
      return NAME_ORGANIZATION;
    case 11:
      return NAME_ORGANIZATIONAL_UNIT;
    default:
      return 0;
  }
}

// A NUL-terminated copy of the value in the work heap, without its zero octets when DropZeros is
// set (a BMPString then keeps its low bytes); null when the heap is full.
CHAR8* CopyValue(const DerElement& Value, bool DropZeros) {
  auto* copy = static_cast<CHAR8*>(BlockAlloc(static_cast<UINTN>(Value.Length) + 1));
  if (copy == nullptr) return nullptr;
  UINTN kept = 0;
  for (UINT32 i = 0; i < Value.Length; ++i) {
    if (DropZeros && Value.Content[i] == 0) continue;
    copy[kept++] = static_cast<CHAR8>(Value.Content[i]);
  }
  copy[kept] = '\0';
  return copy;
}

// The decimal number in Width characters at Text: leading spaces, tabs and zeros are skipped and
// the number ends at the first other non-digit, so a field without digits reads as 0.
UINT32 ReadTimeField(const UINT8* Text, UINTN Width) {
  UINTN at = 0;
  while (at < Width && (Text[at] == ' ' || Text[at] == '\t' || Text[at] == '0'))
    ++at;
  UINT32 value = 0;
  for (; at < Width && Text[at] >= '0' && Text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<UINT32>(Text[at] - '0');
  }
  return value;
}

// Gregorian leap years up to and including Year.
INT64 LeapYearsThrough(INT64 Year) {
  return Year / 4 - Year / 100 + Year / 400;
}

bool IsLeapYear(UINT32 Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

constexpr UINT16 kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// GeneralizedTime holds at least YYYYMMDDHHMMSS and its "Z".
constexpr UINTN GENERALIZED_TIME_MIN = 15;
constexpr UINTN UTC_TIME_LENGTH = 13;

}  // namespace

INT32 CivilToSeconds(UINT32 Year, UINT32 Month, UINT32 Day, UINT32 Hour, UINT32 Minute,
                     UINT32 Second, INT64* Seconds) {
  if (Year < 1970 || Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 ||
      Second > 60) {
    return -1;
  }
  // 64-bit arithmetic throughout: any UINT32 year stays far below the INT64 limit.
  const INT64 years = static_cast<INT64>(Year) - 1970;
  const INT64 leapDays = LeapYearsThrough(static_cast<INT64>(Year) - 1) - LeapYearsThrough(1969);
  const INT64 days = years * 365 + leapDays +
                     kDaysBeforeMonth[IsLeapYear(Year) ? 1 : 0][Month - 1] +
                     (static_cast<INT64>(Day) - 1);
  *Seconds = days * 86400 + static_cast<INT64>(Hour) * 3600 + static_cast<INT64>(Minute) * 60 +
             static_cast<INT64>(Second);
  return 0;
}

INT32 ParseTime(const UINT8* Text, UINTN Length, UINT32 Tag, INT64* Seconds) {
  UINT32 year = 0;
  UINTN at = 0;
  if (Tag == DER_TAG_UTC_TIME) {
    if (Length != UTC_TIME_LENGTH || Text[12] != 'Z') return -1;
    year = ReadTimeField(Text, 2);
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (Tag == DER_TAG_GENERALIZED_TIME) {
    // Shorter forms would have the fields read past the element.
    if (Length < GENERALIZED_TIME_MIN || Text[Length - 1] != 'Z') return -1;
    year = ReadTimeField(Text, 4);
    at = 4;
  } else {
    return -1;
  }
  const UINT32 month = ReadTimeField(Text + at, 2);
  const UINT32 day = ReadTimeField(Text + at + 2, 2);
  const UINT32 hour = ReadTimeField(Text + at + 4, 2);
  const UINT32 minute = ReadTimeField(Text + at + 6, 2);
  const UINT32 second = ReadTimeField(Text + at + 8, 2);
  if (CivilToSeconds(year, month, day, hour, minute, second, Seconds) == 0) return 0;
  if (year >= 1970) return -1;
  *Seconds = 0;
  return 0;
}

UINT32 ReadKeyUsage(const UINT8* Content, UINTN Length) {
  UINT32 usage = 0;
  for (UINTN i = 1; i <= 4 && i < Length; ++i) {
    // The BIT STRING's first bit is the octet's top bit; it becomes bit 0.
    const UINT8 octet = Content[i];
    UINT32 reversed = 0;
    for (UINT32 bit = 0; bit < 8; ++bit) {
      if ((octet & (0x80u >> bit)) != 0) reversed |= 1u << bit;
    }
    usage |= reversed << (8 * (i - 1));
  }
  return usage;
}

INT32 ReadAlgorithmIdentifier(const UINT8* Input, UINTN Length, const DerElement* Element,
                              Oid* Algorithm, const UINT8** Next) {
  if (!IsUniversal(*Element, DER_TAG_SEQUENCE)) return -1;
  if (Element->Content < Input || static_cast<UINTN>(Element->Content - Input) > Length ||
      Element->Length > Length - static_cast<UINTN>(Element->Content - Input)) {
    return -1;
  }
  *Next = EndOf(*Element);
  DerElement type;
  if (ReadDerElement(Element->Content, Element->Length, &type) != 0) return -1;
  const UINT8* afterType = nullptr;
  return ReadOid(Algorithm, &afterType, &type);
}

INT32 ParseName(const UINT8* Input, UINTN Length, X509Name* Name, const UINT8** Next) {
  DerElement name;
  if (ReadDerElement(Input, Length, &name) != 0 || !IsUniversal(name, DER_TAG_SEQUENCE)) return -1;
  const UINT8* end = EndOf(name);
  *Next = end;
  for (const UINT8* at = name.Content; at < end;) {
    DerElement set;
    if (ReadUniversal(at, end, DER_TAG_SET, &set) != 0) return -1;
    at = EndOf(set);
    // Only the first attribute of a SET is read.
    DerElement pair;
    if (ReadUniversal(set.Content, EndOf(set), DER_TAG_SEQUENCE, &pair) != 0) return -1;
    DerElement typeElement;
    Oid type;
    const UINT8* afterType = nullptr;
    if (ReadUpTo(pair.Content, EndOf(pair), &typeElement) != 0) return -1;
    if (ReadOid(&type, &afterType, &typeElement) != 0) return -1;
    DerElement value;
    if (ReadUpTo(afterType, EndOf(pair), &value) != 0) return -1;
    if (value.Class != DER_CLASS_UNIVERSAL) return -1;

    if (OidIs(type, kEmailAddress, 7)) {
      BlockFree(const_cast<CHAR8*>(Name->Email));
      Name->Email = nullptr;
      CHAR8* copy = CopyValue(value, false);
      if (copy == nullptr) return -1;
      Name->Email = copy;
      continue;
    }
    const UINT32 kind = AttributeKind(type);
    if (kind == 0) continue;
    if (Name->Count >= X509_NAME_ENTRY_MAX) return -1;
    CHAR8* copy = CopyValue(value, true);
    if (copy == nullptr) return -1;
    Name->Entries[Name->Count].Kind = kind;
    Name->Entries[Name->Count].Value = copy;
    ++Name->Count;
  }
  return 0;
}

INT32 ParseValidity(const UINT8* Input, UINTN Length, CertificateRecord* Record,
                    const UINT8** Next) {
  DerElement validity;
  if (ReadDerElement(Input, Length, &validity) != 0 || !IsUniversal(validity, DER_TAG_SEQUENCE)) {
    return -1;
  }
  const UINT8* end = EndOf(validity);
  *Next = end;
  DerElement notBefore;
  if (ReadUpTo(validity.Content, end, &notBefore) != 0) return -1;
  if (notBefore.Class != DER_CLASS_UNIVERSAL) return -1;
  if (ParseTime(notBefore.Content, notBefore.Length, notBefore.Tag, &Record->NotBefore) != 0) {
    return -1;
  }
  DerElement notAfter;
  if (ReadUpTo(EndOf(notBefore), end, &notAfter) != 0) return -1;
  if (notAfter.Class != DER_CLASS_UNIVERSAL) return -1;
  return ParseTime(notAfter.Content, notAfter.Length, notAfter.Tag, &Record->NotAfter);
}

INT32 ParseSubjectPublicKeyInfo(const UINT8* Input, UINTN Length, CertificateRecord* Record,
                                const UINT8** Next) {
  DerElement info;
  if (ReadDerElement(Input, Length, &info) != 0 || !IsUniversal(info, DER_TAG_SEQUENCE)) return -1;
  const UINT8* end = EndOf(info);
  *Next = end;
  const UINT8* at = nullptr;
  if (ReadAlgorithmAt(info.Content, end, &Record->KeyAlgorithm, &at) != 0) return -1;
  DerElement key;
  if (ReadUniversal(at, end, DER_TAG_BIT_STRING, &key) != 0 || key.Length < 1) return -1;
  // The unused-bits octet of the key is not checked.
  Record->PublicKey = key.Content + 1;
  Record->PublicKeyLength = key.Length - 1;
  return 0;
}

INT32 ParseBasicConstraints(CertificateRecord* Record, const UINT8* Input, UINTN Length) {
  DerElement constraints;
  if (ReadDerElement(Input, Length, &constraints) != 0 ||
      !IsUniversal(constraints, DER_TAG_SEQUENCE)) {
    return -1;
  }
  Record->ExtensionFlags |= CERT_BASIC_CONSTRAINTS;
  if (constraints.Length == 0) return 0;
  const UINT8* end = EndOf(constraints);
  DerElement field;
  if (ReadUpTo(constraints.Content, end, &field) != 0) return -1;
  if (field.Class != DER_CLASS_UNIVERSAL) return -1;
  if (field.Tag == DER_TAG_BOOLEAN) {
    Record->CA = field.Content[0];
    if (EndOf(field) == end) return 0;
    const UINT8* at = EndOf(field);
    if (ReadUpTo(at, end, &field) != 0) return -1;
    if (field.Class != DER_CLASS_UNIVERSAL) return -1;
  }
  if (field.Tag != DER_TAG_INTEGER) return -1;
  UINT32 pathLength = 0;
  // Only the last four octets are kept.
  for (UINT32 i = 0; i < field.Length; ++i)
    pathLength = (pathLength << 8) | field.Content[i];
  Record->PathLength = pathLength;
  Record->ExtensionFlags |= CERT_PATH_LENGTH;
  return 0;
}

INT32 ParseExtensions(CertificateRecord* Record, const UINT8* Input, UINTN Length) {
  DerElement extensions;
  if (ReadDerElement(Input, Length, &extensions) != 0 ||
      !IsUniversal(extensions, DER_TAG_SEQUENCE)) {
    return -1;
  }
  const UINT8* end = EndOf(extensions);
  for (const UINT8* at = extensions.Content; at < end;) {
    DerElement extension;
    if (ReadUniversal(at, end, DER_TAG_SEQUENCE, &extension) != 0) return -1;
    at = EndOf(extension);
    const UINT8* extensionEnd = EndOf(extension);

    DerElement idElement;
    Oid id;
    const UINT8* afterId = nullptr;
    if (ReadUpTo(extension.Content, extensionEnd, &idElement) != 0) return -1;
    if (ReadOid(&id, &afterId, &idElement) != 0) return -1;
    DerElement value;
    if (ReadUpTo(afterId, extensionEnd, &value) != 0) return -1;
    if (value.Class != DER_CLASS_UNIVERSAL) return -1;
    if (value.Tag == DER_TAG_BOOLEAN) {
      // DER leaves out a critical flag of FALSE, so one that is present must be TRUE.
      if (value.Content[0] != 0xFF) return -1;
      const UINT8* afterCritical = EndOf(value);
      if (ReadUpTo(afterCritical, extensionEnd, &value) != 0) return -1;
      if (value.Identifier != 0x04) return -1;
    } else if (value.Tag != DER_TAG_OCTET_STRING) {
      return -1;
    }

    if (id.Count < 4 || id.Arcs[0] != 2 || id.Arcs[1] != 5 || id.Arcs[2] != 29) continue;
    if (id.Arcs[3] == 15) {
      DerElement bits;
      if (ReadUniversal(value.Content, EndOf(value), DER_TAG_BIT_STRING, &bits) != 0 ||
          bits.Length < 1) {
        return -1;
      }
      Record->ExtensionFlags |= CERT_KEY_USAGE;
      Record->KeyUsage = ReadKeyUsage(bits.Content, bits.Length);
    } else if (id.Arcs[3] == 19) {
      if (ParseBasicConstraints(Record, value.Content, value.Length) != 0) return -1;
    }
  }
  return 0;
}

INT32 ParseTbsCertificate(const UINT8* Input, UINTN Length, CertificateRecord* Record,
                          const UINT8** Next) {
  DerElement tbs;
  if (ReadDerElement(Input, Length, &tbs) != 0 || !IsUniversal(tbs, DER_TAG_SEQUENCE)) return -1;
  const UINT8* end = EndOf(tbs);
  *Next = end;

  DerElement serial;
  if (ReadUpTo(tbs.Content, end, &serial) != 0) return -1;
  if (serial.Class == DER_CLASS_CONTEXT) {
    // [0] EXPLICIT Version: the serial follows the version's one octet.
    DerElement version;
    if (ReadDerElement(serial.Content, serial.Length, &version) != 0) return -1;
    if (!IsUniversal(version, DER_TAG_INTEGER) || version.Length != 1) return -1;
    if (version.Content[0] > 2) return -1;
    Record->Version = version.Content[0];
    if (ReadUpTo(version.Content + 1, end, &serial) != 0) return -1;
  }
  if (!IsUniversal(serial, DER_TAG_INTEGER) || serial.Length < 1 ||
      serial.Length > sizeof(Record->Serial)) {
    return -1;
  }
  UINT32 skip = 0;
  while (skip < serial.Length && serial.Content[skip] == 0)
    ++skip;
  CopyMem(Record->Serial, serial.Content + skip, serial.Length - skip);
  Record->SerialLength = serial.Length - skip;

  const UINT8* at = EndOf(serial);
  if (ReadAlgorithmAt(at, end, &Record->SignatureAlgorithm, &at) != 0) return -1;
  if (ParseName(at, static_cast<UINTN>(end - at), &Record->Issuer, &at) != 0) return -1;
  if (ParseValidity(at, static_cast<UINTN>(end - at), Record, &at) != 0) return -1;
  if (ParseName(at, static_cast<UINTN>(end - at), &Record->Subject, &at) != 0) return -1;
  if (ParseSubjectPublicKeyInfo(at, static_cast<UINTN>(end - at), Record, &at) != 0) return -1;
  // A v1 certificate ends here; whatever follows in one is ignored.
  if (at == end || Record->Version == 0) return 0;

  DerElement field;
  if (ReadUpTo(at, end, &field) != 0 || field.Class != DER_CLASS_CONTEXT) return -1;
  // The optional unique identifiers [1] and [2], in that order, then [3] extensions.
  for (UINT32 tag = 1; tag <= 2; ++tag) {
    if (field.Tag != tag) continue;
    if (EndOf(field) == end) return 0;
    const UINT8* afterField = EndOf(field);
    if (ReadUpTo(afterField, end, &field) != 0 || field.Class != DER_CLASS_CONTEXT) return -1;
  }
  if (field.Tag != 3) return 0;
  if (Record->Version != 2) return -1;
  return ParseExtensions(Record, field.Content, field.Length);
}

CertificateRecord* ParseCertificate(const UINT8* Der, UINTN Length) {
  auto* record = static_cast<CertificateRecord*>(BlockAlloc(sizeof(CertificateRecord)));
  if (record == nullptr) return nullptr;
  ZeroMem(record, sizeof(*record));
  record->Encoding = Der;

  DerElement outer;
  if (ReadDerElement(Der, Length, &outer) != 0 || !IsUniversal(outer, DER_TAG_SEQUENCE)) {
    return nullptr;
  }
  // ReadDerElement has checked that the content ends within Length; bytes after it are ignored.
  const UINT8* end = EndOf(outer);
  record->EncodingLength = static_cast<UINT64>(end - Der);

  const UINT8* at = nullptr;
  record->Tbs = outer.Content;
  if (ParseTbsCertificate(outer.Content, static_cast<UINTN>(end - outer.Content), record, &at) !=
      0) {
    return nullptr;
  }
  record->TbsLength = static_cast<UINT64>(at - outer.Content);
  if (ReadAlgorithmAt(at, end, &record->OuterSignatureAlgorithm, &at) != 0) return nullptr;
  DerElement signature;
  if (ReadUniversal(at, end, DER_TAG_BIT_STRING, &signature) != 0 || signature.Length < 1 ||
      signature.Content[0] != 0) {
    return nullptr;
  }
  record->Signature = signature.Content + 1;
  record->SignatureLength = signature.Length - 1;
  return record;
}
