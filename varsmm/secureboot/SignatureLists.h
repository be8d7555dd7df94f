// EFI signature lists, the data of the Secure Boot key variables: the check that a payload is a
// well-formed sequence of lists of accepted types, and the append filter that drops from a new
// payload every signature the variable already holds.
#pragma once

#include "common/uefi/Base.h"

// Signature types (UEFI).
inline constexpr EFI_GUID kCertX509Sha256Guid = {
    0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID kCertX509Sha384Guid = {
    0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID kCertX509Sha512Guid = {
    0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
inline constexpr EFI_GUID kCertSha256Guid = {
    0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID kCertX509Guid = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
inline constexpr EFI_GUID kCertRsa2048Guid = {
    0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
inline constexpr EFI_GUID kCertRsa2048Sha256Guid = {
    0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}};
inline constexpr EFI_GUID kCertRsa2048Sha1Guid = {
    0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}};
inline constexpr EFI_GUID kCertExternalManagementGuid = {
    0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}};

// The signature types a key-variable payload may use, in this order.
inline constexpr EFI_GUID kAcceptedSignatureTypes[] = {
    kCertX509Sha256Guid,    kCertX509Sha384Guid,  kCertX509Sha512Guid,
    kCertSha256Guid,        kCertX509Guid,        kCertRsa2048Guid,
    kCertRsa2048Sha256Guid, kCertRsa2048Sha1Guid, kCertExternalManagementGuid};

// EFI_SIGNATURE_LIST (UEFI): this header, SignatureHeaderSize bytes of list header, then entries of
// SignatureSize bytes, each an EFI_SIGNATURE_DATA. Lists follow each other without gaps; inside a
// variable's data they lie at any alignment, so they are read by copying.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;    // the whole list, this header included
  UINT32 SignatureHeaderSize;  // bytes of list header after this one
  UINT32 SignatureSize;        // bytes of each entry, its owner included
};
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);

// EFI_SIGNATURE_DATA (UEFI): the owner, then SignatureSize - 16 bytes of signature data.
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];
};
static_assert(offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16);

// Limits of a key-variable payload: its whole size, and the size of one list.
inline constexpr UINTN SIGNATURE_PAYLOAD_MAX_SIZE = 0x30000;
inline constexpr UINT32 SIGNATURE_LIST_MIN_SIZE = 45;
inline constexpr UINT32 SIGNATURE_LIST_MAX_SIZE = 0x30000;

// Checks that Payload (Size bytes, any alignment) is a sequence of accepted signature lists; the
// first certificate of every EFI_CERT_X509_GUID list must parse (the work heap is reset before and
// after it). A tail too short for the next list is ignored. *ListCount (when not null) receives the
// number of lists accepted, also on failure. Returns EFI_SUCCESS when at least one list was
// accepted, EFI_INVALID_PARAMETER for a malformed list, EFI_SECURITY_VIOLATION for a null, empty
// or oversized payload or one without a whole list.
[[nodiscard]] EFI_STATUS CheckSignatureLists(const VOID* Payload, UINTN Size, UINTN* ListCount);

// Removes from the new payload (*NewSize bytes, edited in place) every signature whose data (the
// owner aside) an existing list of the same type and entry size already holds. A new list that
// came with a single signature goes as a whole when it is found; a list that came with several
// loses the signatures found and keeps its header, even with none left. Existing data that is null,
// empty or the new payload itself changes nothing. Returns EFI_ALREADY_STARTED when nothing of the
// new payload is left, else EFI_SUCCESS.
EFI_STATUS DropDuplicateSignatures(VOID* NewPayload, UINTN* NewSize, const VOID* Existing,
                                   UINTN ExistingSize);
