// The "NVAR" record format shared by every store image: records packed from the body offset up,
// free space above them, and the GuidStore growing down from the end of the image.
//
// A record is written once into erased space and afterwards changed only by clearing bits: it is
// built with Signature and Next erased, programmed, and only then given its signature; an update
// is a data-only continuation linked by programming the chain's last Next; a deletion clears
// NVAR_VALID.
#pragma once

#include "common/uefi/Base.h"

struct StoreDescriptor;

// The 10-byte record header, little-endian and unaligned (records are packed back to back).
struct __attribute__((packed)) NvarRecord {
  UINT32 Signature;  // NVAR_SIGNATURE once the record is complete
  UINT16 Size;       // the whole record, header and extension included: 11..0xFFFE when valid
  UINT8 Next[3];     // distance to the continuation record; NVAR_NO_NEXT for none
  UINT8 Flags;       // NVAR_* bits
};
static_assert(sizeof(NvarRecord) == 10);

inline constexpr UINT32 NVAR_SIGNATURE = 0x5241564E;  // "NVAR"
inline constexpr UINT32 NVAR_NO_NEXT = 0xFFFFFF;
inline constexpr UINT16 NVAR_MIN_SIZE = 11;
inline constexpr UINT16 NVAR_MAX_SIZE = 0xFFFE;

inline constexpr UINT8 NVAR_RUNTIME = 0x01;        // runtime access
inline constexpr UINT8 NVAR_ASCII_NAME = 0x02;     // 8-bit name, else UTF-16
inline constexpr UINT8 NVAR_GUID_INLINE = 0x04;    // 16-byte GUID in the record, else an index
inline constexpr UINT8 NVAR_DATA_ONLY = 0x08;      // continuation: data only
inline constexpr UINT8 NVAR_EXTENSION = 0x10;      // ends with an extension area
inline constexpr UINT8 NVAR_HW_ERROR = 0x20;       // hardware error record
inline constexpr UINT8 NVAR_AUTHENTICATED = 0x40;  // extension holds authentication data
inline constexpr UINT8 NVAR_VALID = 0x80;          // current; cleared to retire the record

// Extension flags (first byte of the extension).
inline constexpr UINT8 EXT_CHECKSUM = 0x01;
inline constexpr UINT8 EXT_AUTH_COUNT_BASED = 0x10;  // reported as attribute 0x10
inline constexpr UINT8 EXT_AUTH_TIME_BASED = 0x20;   // reported as attribute 0x20

inline constexpr UINTN NVAR_GUID_SIZE = 16;
// Offsets inside a record.
inline constexpr UINTN NVAR_BODY_OFFSET = 10;         // GUID index, GUID or (data only) data
inline constexpr UINTN NVAR_NAME_OFFSET_INDEX = 11;   // name after a 1-byte GUID index
inline constexpr UINTN NVAR_NAME_OFFSET_INLINE = 26;  // name after an inline GUID
// Extensions this system writes for authenticated variables.
inline constexpr UINT16 NVAR_AUTH_EXTENSION_FIRST = 43;
inline constexpr UINT16 NVAR_AUTH_EXTENSION_NEXT = 11;

// Next of a record as a 24-bit value.
UINT32 RecordNext(const NvarRecord* Record);

// True if the record at Record lies below the store's free pointer and passes every validity rule.
bool ValidateRecord(const NvarRecord* Record, const StoreDescriptor* Store);
// 0 when the record's checksum holds or it carries none (or its extension size does not fit the
// record), else the non-zero remainder. The record's Size bytes must lie inside its image.
UINT8 RecordChecksum(const NvarRecord* Record);
// The last valid record of the chain starting at First, or null when First is not valid.
const NvarRecord* LastInChain(const NvarRecord* First, const StoreDescriptor* Store);
// Address of the newest data of the chain that Record belongs to (Record = first or later), and
// its size in *DataSize; NameLength counts the stored name in bytes, terminator included. Null
// when the data cannot be located (no valid record, or a name length or extension size that does
// not fit the newest record).
const UINT8* RecordData(const NvarRecord* Record, UINTN NameLength, const StoreDescriptor* Store,
                        UINTN* DataSize);
// The bytes a walk steps over at a record that is not valid, with Room bytes readable from it:
// its Size when that is a plausible record size (NVAR_MIN_SIZE..NVAR_MAX_SIZE) within Room, else 0,
// which ends the records there. The record walk and the store scan both step by this rule, so a
// record written past a damaged one is always one the walk reaches.
UINTN DamagedRecordSpan(const NvarRecord* Record, UINTN Room);
// The next record after Record that passes ValidateRecord, or null. A damaged record is stepped
// over by DamagedRecordSpan; where that is 0 the records end.
const NvarRecord* NextValidRecord(const NvarRecord* Record, const StoreDescriptor* Store);
// The next valid, current, first record (a variable) after Record, or null.
const NvarRecord* NextVariable(const NvarRecord* Record, const StoreDescriptor* Store);
// A walk over a store's variables in record order that validates each record once: the records
// FirstVariable and then NextVariable give, one by one.
struct VariableWalk {
  const StoreDescriptor* Store;
  const UINT8* At;  // where the walk goes on; null when it has ended
};
// A walk from the store's first-record field.
VariableWalk StartVariableWalk(const StoreDescriptor* Store);
// The walk's next variable, or null at the end.
const NvarRecord* NextInWalk(VariableWalk* Walk);
// The first variable of the store at or after its first-record field, or null. A damaged record
// there with a plausible Size is stepped over like any other.
const NvarRecord* FirstVariable(const StoreDescriptor* Store);
// True if Record carries Name (UTF-16, NUL-terminated) and Guid; *NameLength (optional) receives
// the stored name's length in bytes, terminator included.
bool MatchRecord(const NvarRecord* Record, const CHAR16* Name, const EFI_GUID* Guid,
                 const StoreDescriptor* Store, UINTN* NameLength);
// The first current record of Name and Guid in the store, or null.
const NvarRecord* FindVariable(const CHAR16* Name, const EFI_GUID* Guid,
                               const StoreDescriptor* Store, UINTN* NameLength);
// True if the two records (each in its own store) denote the same variable.
bool SameVariable(const NvarRecord* A, const StoreDescriptor* StoreA, const NvarRecord* B,
                  const StoreDescriptor* StoreB);
// The record's GUID: inline, or from the store's GuidStore. Null for a continuation, an inline
// GUID the record is too short for, or an index whose entry would lie outside the image body. The
// GUID may be unaligned: compare or copy it byte by byte (CompareMem, CopyMem).
const EFI_GUID* RecordGuid(const NvarRecord* Record, const StoreDescriptor* Store);
// A first record's name and GUID as they lie in its store, for indexes keyed by both.
struct StoredKey {
  const UINT8* Name;     // the stored characters
  UINTN Units;           // characters before the terminator
  bool Narrow;           // 8-bit characters, else UTF-16 units (little-endian, maybe unaligned)
  const EFI_GUID* Guid;  // inline or in the GuidStore; may be unaligned
};
// Fills *Key for a readable first record whose name ends inside it and whose GUID resolves; false
// otherwise, for a record that no lookup by name can find.
bool ReadStoredKey(const NvarRecord* Record, const StoreDescriptor* Store, StoredKey* Key);
// The stored name's length in bytes, terminator included.
UINTN StoredKeyNameLength(const StoredKey& Key);
// Writes the key's name as UTF-16 (8-bit characters widened) with its terminator to To, which
// holds Key.Units + 1 characters.
VOID CopyStoredName(const StoredKey& Key, CHAR16* To);
// True when both keys carry the same name (8-bit characters widened) and the same GUID: a lookup
// of the one finds the other.
bool SameStoredKey(const StoredKey& A, const StoredKey& B);
// A hash of a key's name (widened) and GUID; KeyHash of a given name and GUID gives the same value
// for every stored key it matches.
UINT64 StoredKeyHash(const StoredKey& Key);
UINT64 KeyHash(const CHAR16* Name, const EFI_GUID* Guid);
// The address at which the walk of the store's records from its first record ends: the free
// pointer when every record below it is valid or a damaged one with a plausible Size, else the
// record whose Size ends the walk. Records appended at the free pointer are reached by later walks
// only in the first case. Null for a store without an image.
const UINT8* RecordWalkEnd(const StoreDescriptor* Store);
// The UEFI attributes of a first record. EFI_INVALID_PARAMETER (with *Attributes 0) for a
// data-only record or one outside the image.
[[nodiscard]] EFI_STATUS RecordAttributes(const NvarRecord* First, const StoreDescriptor* Store,
                                          UINT32* Attributes);
// Reads the newest data of the chain Record belongs to. EFI_NOT_FOUND for a null or invalid
// record, EFI_INVALID_PARAMETER for a null DataSize (or a null Data when data would be copied),
// EFI_ABORTED when the data cannot be located, EFI_BUFFER_TOO_SMALL (with *DataSize set) when the
// buffer is short, else EFI_SUCCESS. *Attributes (optional) receives RecordAttributes.
[[nodiscard]] EFI_STATUS ReadVariableData(const NvarRecord* Record, UINTN NameLength,
                                          UINT32* Attributes, UINTN* DataSize, VOID* Data,
                                          const StoreDescriptor* Store);
