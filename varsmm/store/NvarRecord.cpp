// NVAR record validity, chain walking, name and GUID matching and data location. Store images are
// outside bytes (flash, DXE-side copies, variable data holding a defaults store), so every read is
// bounded by the image and by the store's free pointer before it happens.
#include "common/Driver.h"

#include "common/Memory.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

constexpr UINTN EXT_SIZE_BYTES = 2;      // the u16 E that closes an extension
constexpr UINTN EXT_MIN_SIZE = 3;        // flags byte and E
constexpr UINT16 SIZE_FIELD_OFFSET = 4;  // Size inside the header
constexpr UINTN SIZE_FIELD_END = 6;      // bytes that must be readable to see Size
constexpr UINT8 ERASED_FLAGS = 0xFF;
// Names up to this many units are matched against 8-bit stored names a word at a time.
constexpr UINTN NARROW_KEY_UNITS = 64;

// A word that may lie at any address (a GUID's, a name's).
typedef UINT64 __attribute__((aligned(1), may_alias)) UnalignedWord;

const UINT8* Bytes(const NvarRecord* Record) {
  return reinterpret_cast<const UINT8*>(Record);
}

UINT16 ReadU16(const UINT8* At) {
  return static_cast<UINT16>(At[0] | (At[1] << 8));
}

UINT32 ReadU32(const UINT8* At) {
  return static_cast<UINT32>(At[0]) | (static_cast<UINT32>(At[1]) << 8) |
         (static_cast<UINT32>(At[2]) << 16) | (static_cast<UINT32>(At[3]) << 24);
}

UINT16 RecordSize(const NvarRecord* Record) {
  return ReadU16(Bytes(Record) + SIZE_FIELD_OFFSET);
}

UINT8 RecordFlags(const NvarRecord* Record) {
  return Bytes(Record)[9];
}

UINTN Address(const VOID* Pointer) {
  return reinterpret_cast<UINTN>(Pointer);
}

UINTN ImageEnd(const StoreDescriptor* Store) {
  return Address(Store->Image) + Store->Size;
}

// The highest address a record may reach: the free pointer, but never past the image, whatever a
// descriptor copied from outside says.
UINTN RecordLimit(const StoreDescriptor* Store) {
  const UINTN end = ImageEnd(Store);
  const UINTN freePointer = Address(Store->FreePointer);
  return freePointer < end ? freePointer : end;
}

// Bytes from Record up to Limit, or 0 when Record lies outside [image, Limit).
UINTN Room(const NvarRecord* Record, const StoreDescriptor* Store, UINTN Limit) {
  const UINTN at = Address(Record);
  if (at < Address(Store->Image) || at >= Limit) return 0;
  return Limit - at;
}

// True when the whole record (as its Size claims) lies inside the image and Size is in range, so
// that its bytes can be read. This does not make the record valid.
bool RecordReadable(const NvarRecord* Record, const StoreDescriptor* Store) {
  if (Record == nullptr || Store == nullptr || Store->Image == nullptr) return false;
  const UINTN room = Room(Record, Store, ImageEnd(Store));
  if (room < sizeof(NvarRecord)) return false;
  const UINT16 size = RecordSize(Record);
  return size >= NVAR_MIN_SIZE && size <= NVAR_MAX_SIZE && size <= room;
}

// The extension size E of a record of at least NVAR_MIN_SIZE readable bytes, or 0 when it has no
// extension or E does not fit inside the record (flags byte and E at least, the header excluded).
// Such an extension is unusable: its flags cannot be read and the record's data cannot be found.
UINTN UsableExtension(const NvarRecord* Record, bool* Unusable) {
  *Unusable = false;
  if ((RecordFlags(Record) & NVAR_EXTENSION) == 0) return 0;
  const UINTN size = RecordSize(Record);
  const UINTN e = ReadU16(Bytes(Record) + size - EXT_SIZE_BYTES);
  if (e < EXT_MIN_SIZE || e > size - sizeof(NvarRecord)) {
    *Unusable = true;
    return 0;
  }
  return e;
}

UINT8 ExtensionFlags(const NvarRecord* Record, UINTN Extension) {
  return Bytes(Record)[RecordSize(Record) - Extension];
}

UINTN NameOffset(const NvarRecord* Record) {
  return (RecordFlags(Record) & NVAR_GUID_INLINE) != 0 ? NVAR_NAME_OFFSET_INLINE
                                                       : NVAR_NAME_OFFSET_INDEX;
}

bool IsVariable(const NvarRecord* Record) {
  const UINT8 flags = RecordFlags(Record);
  return (flags & NVAR_VALID) != 0 && (flags & NVAR_DATA_ONLY) == 0;
}

// The stored name's length in bytes, terminator included, when a terminator lies within the
// record; 0 otherwise. Record must be readable and a first record.
UINTN StoredNameLength(const NvarRecord* Record) {
  const UINTN offset = NameOffset(Record);
  const UINTN size = RecordSize(Record);
  if (offset >= size) return 0;
  const UINT8* name = Bytes(Record) + offset;
  const UINTN room = size - offset;
  if ((RecordFlags(Record) & NVAR_ASCII_NAME) != 0) {
    // Eight characters at a time up to the word that holds the terminator.
    constexpr UINT64 LOW_BITS = 0x0101010101010101ull;
    constexpr UINT64 HIGH_BITS = 0x8080808080808080ull;
    UINTN i = 0;
    for (; room - i >= sizeof(UINT64); i += sizeof(UINT64)) {
      const UINT64 word = *reinterpret_cast<const UnalignedWord*>(name + i);
      if (((word - LOW_BITS) & ~word & HIGH_BITS) != 0) break;
    }
    for (; i < room; ++i) {
      if (name[i] == 0) return i + 1;
    }
  } else {
    for (UINTN i = 0; i + 2 <= room; i += 2) {
      if (ReadU16(name + i) == 0) return i + 2;
    }
  }
  return 0;
}

// The negated byte sum of a record of Size bytes that carries a checksum: 0 when it holds.
UINT8 ChecksumOf(const NvarRecord* Record, UINTN Size) {
  // Signature and Next are outside the sum, so signing and linking never disturb it.
  const UINT8* bytes = Bytes(Record);
  UINT8 sum = static_cast<UINT8>(bytes[4] + bytes[5] + bytes[9]);
  for (UINTN i = sizeof(NvarRecord); i < Size; ++i)
    sum = static_cast<UINT8>(sum + bytes[i]);
  return static_cast<UINT8>(0x100 - sum);
}

// ValidateRecord for a record with Room bytes up to the store's record limit.
bool ValidWithin(const NvarRecord* Record, UINTN Room) {
  if (Room < NVAR_MIN_SIZE) return false;
  const UINT8* bytes = Bytes(Record);
  if (ReadU32(bytes) != NVAR_SIGNATURE) return false;
  const UINT8 flags = bytes[9];
  if (flags == ERASED_FLAGS) return false;
  const UINT16 size = ReadU16(bytes + SIZE_FIELD_OFFSET);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > Room) return false;
  // A Next past the free pointer is a link whose programming was cut short (its three bytes are
  // programmed lowest first, so an unfinished link points far past the records): the record
  // stays valid and ends its chain, and the continuation it was to reach is not part of it.
  const UINT32 next = RecordNext(Record);
  if (next != NVAR_NO_NEXT && next < size) return false;
  // Only a current record with an extension can carry a checksum; a retired one is not
  // checksummed, as clearing NVAR_VALID changes the summed Flags byte.
  if ((flags & (NVAR_VALID | NVAR_EXTENSION)) == (NVAR_VALID | NVAR_EXTENSION)) {
    bool unusable = false;
    const UINTN extension = UsableExtension(Record, &unusable);
    if (extension != 0 && (ExtensionFlags(Record, extension) & EXT_CHECKSUM) != 0 &&
        ChecksumOf(Record, size) != 0) {
      return false;
    }
  }
  return true;
}

// Walks the records from At in record order, each validated once, and returns the first valid
// current first record (a variable) for which Visit answers true, or null. A damaged record with
// a plausible Size (one whose signature was never written, say) is stepped over; an implausible
// Size ends the records. When SkipFirst, a valid record at At itself is stepped over unvisited.
// *End (optional) receives where the walk stopped.
template <typename Visit>
const NvarRecord* WalkVariables(const StoreDescriptor* Store, const UINT8* At, bool SkipFirst,
                                Visit&& Visitor, UINTN* End = nullptr) {
  if (End != nullptr) *End = 0;
  if (At == nullptr || Store == nullptr || Store->Image == nullptr) return nullptr;
  const UINTN image = Address(Store->Image);
  const UINTN limit = RecordLimit(Store);
  UINTN at = Address(At);
  bool first = SkipFirst;
  while (at >= image && at < limit) {
    const UINTN room = limit - at;
    const auto* record = reinterpret_cast<const NvarRecord*>(at);
    if (ValidWithin(record, room)) {
      if (!first && IsVariable(record) && Visitor(record)) return record;
      at += RecordSize(record);
    } else {
      const UINTN span = DamagedRecordSpan(record, room);
      if (span == 0) break;
      at += span;
    }
    first = false;
  }
  if (End != nullptr) *End = at;
  return nullptr;
}

constexpr UINT64 HASH_SEED = 0x9E3779B97F4A7C15ull;
constexpr UINT64 HASH_SEED_ODD = 0x27D4EB2F165667C5ull;
constexpr UINT64 HASH_GUID_LOW = 0xC2B2AE3D27D4EB4Full;
constexpr UINT64 HASH_GUID_HIGH = 0x165667B19E3779F9ull;

// One character folded into the hash: cheap per character, mixed properly at the end. Even and odd
// characters go into two lanes, so that the steps of a name overlap instead of waiting on each
// other.
UINT64 HashStep(UINT64 Hash, CHAR16 Unit) {
  return ((Hash << 7) | (Hash >> 57)) ^ Unit;
}

UINT64 LoadGuidWord(const EFI_GUID* Guid, UINTN Word) {
  return reinterpret_cast<const UnalignedWord*>(Guid)[Word];
}

UINT64 FinishHash(UINT64 Even, UINT64 Odd, const EFI_GUID* Guid) {
  UINT64 Hash = Even ^ ((Odd << 29) | (Odd >> 35));
  Hash ^= LoadGuidWord(Guid, 0) * HASH_GUID_LOW;
  Hash ^= LoadGuidWord(Guid, 1) * HASH_GUID_HIGH;
  Hash ^= Hash >> 33;
  Hash *= 0xFF51AFD7ED558CCDull;
  Hash ^= Hash >> 33;
  Hash *= 0xC4CEB9FE1A85EC53ull;
  return Hash ^ (Hash >> 33);
}

CHAR16 StoredUnit(const StoredKey& Key, UINTN Index) {
  if (Key.Narrow) return Key.Name[Index];
  return ReadU16(Key.Name + 2 * Index);
}

// A looked-up name measured once for a walk over many records: its units before the terminator
// and, when every unit is below 0x100 and the name is short, its 8-bit form.
struct NameKey {
  const CHAR16* Name;
  UINTN Units;
  bool Narrowable;  // every unit below 0x100: an 8-bit stored name can match
  bool NarrowHeld;  // Narrow holds the 8-bit form
  UINT8 Narrow[NARROW_KEY_UNITS];
};

VOID MakeNameKey(const CHAR16* Name, NameKey* Key) {
  Key->Name = Name;
  Key->Narrowable = true;
  UINTN units = 0;
  for (; Name[units] != 0; ++units) {
    if (Name[units] >= 0x100) Key->Narrowable = false;
    if (units < NARROW_KEY_UNITS) Key->Narrow[units] = static_cast<UINT8>(Name[units]);
  }
  Key->Units = units;
  Key->NarrowHeld = Key->Narrowable && units <= NARROW_KEY_UNITS;
}

// MatchRecord for a readable record and a measured name. The stored name must have the given
// name's length, so its terminator is looked at first; then the characters, a word at a time
// where the forms allow; then the GUID.
bool MatchKey(const NvarRecord* Record, const NameKey& Key, const EFI_GUID* Guid,
              const StoreDescriptor* Store, UINTN* NameLength) {
  const UINT8 flags = RecordFlags(Record);
  if ((flags & NVAR_DATA_ONLY) != 0) return false;
  const UINTN offset = NameOffset(Record);
  const UINTN size = RecordSize(Record);
  if (offset >= size) return false;
  const UINT8* stored = Bytes(Record) + offset;
  const UINTN left = size - offset;
  const UINTN units = Key.Units;
  UINTN length = 0;
  if ((flags & NVAR_ASCII_NAME) != 0) {
    // An 8-bit byte widens to the unit it stands for, so a given unit above 0xFF never matches.
    if (!Key.Narrowable || units >= left || stored[units] != 0) return false;
    if (Key.NarrowHeld) {
      if (CompareMem(stored, Key.Narrow, units) != 0) return false;
    } else {
      for (UINTN i = 0; i < units; ++i) {
        if (static_cast<CHAR16>(stored[i]) != Key.Name[i]) return false;
      }
    }
    length = units + 1;
  } else {
    if (left / 2 <= units || ReadU16(stored + 2 * units) != 0) return false;
    // Stored units are little-endian, as CHAR16 is in memory.
    if (CompareMem(stored, Key.Name, 2 * units) != 0) return false;
    length = 2 * (units + 1);
  }
  // The stored GUID may be unaligned: compare it a word at a time, bytes as they lie.
  const EFI_GUID* guid = RecordGuid(Record, Store);
  if (guid == nullptr || CompareMem(guid, Guid, sizeof(EFI_GUID)) != 0) return false;
  if (NameLength != nullptr) *NameLength = length;
  return true;
}

}  // namespace

UINT32 RecordNext(const NvarRecord* Record) {
  return static_cast<UINT32>(Record->Next[0]) | (static_cast<UINT32>(Record->Next[1]) << 8) |
         (static_cast<UINT32>(Record->Next[2]) << 16);
}

UINT8 RecordChecksum(const NvarRecord* Record) {
  if (Record == nullptr) return 0;
  const UINTN size = RecordSize(Record);
  if (size < NVAR_MIN_SIZE) return 0;
  bool unusable = false;
  const UINTN extension = UsableExtension(Record, &unusable);
  if (extension == 0 || (ExtensionFlags(Record, extension) & EXT_CHECKSUM) == 0) return 0;
  return ChecksumOf(Record, size);
}

bool ValidateRecord(const NvarRecord* Record, const StoreDescriptor* Store) {
  if (Record == nullptr || Store == nullptr || Store->Image == nullptr) return false;
  // Room up to the free pointer: a record is valid only when it ends at or below it.
  return ValidWithin(Record, Room(Record, Store, RecordLimit(Store)));
}

const NvarRecord* LastInChain(const NvarRecord* First, const StoreDescriptor* Store) {
  const NvarRecord* last = nullptr;
  const NvarRecord* record = First;
  // Each followed Next is at least the record's Size and stays within the free pointer, so the
  // walk moves strictly forward inside the records and ends. A Next past the free pointer is an
  // unfinished link: the chain ends at that record.
  while (ValidateRecord(record, Store)) {
    last = record;
    const UINT32 next = RecordNext(record);
    if (next == NVAR_NO_NEXT || next > Room(record, Store, RecordLimit(Store))) break;
    record = reinterpret_cast<const NvarRecord*>(Bytes(record) + next);
  }
  return last;
}

const UINT8* RecordData(const NvarRecord* Record, UINTN NameLength, const StoreDescriptor* Store,
                        UINTN* DataSize) {
  const NvarRecord* newest = LastInChain(Record, Store);
  if (newest == nullptr) return nullptr;
  const UINTN size = RecordSize(newest);
  UINTN offset = NVAR_BODY_OFFSET;
  if ((RecordFlags(newest) & NVAR_DATA_ONLY) == 0) {
    offset = NameOffset(newest);
    if (offset > size || NameLength > size - offset) return nullptr;
    offset += NameLength;
  }
  bool unusable = false;
  const UINTN extension = UsableExtension(newest, &unusable);
  if (unusable) return nullptr;
  const UINTN end = size - extension;
  if (offset > end) return nullptr;
  if (DataSize != nullptr) *DataSize = end - offset;
  return Bytes(newest) + offset;
}

UINTN DamagedRecordSpan(const NvarRecord* Record, UINTN Room) {
  // A damaged record with a plausible Size (one whose signature was never written, say) is
  // stepped over; an implausible Size ends the records.
  if (Record == nullptr || Room < SIZE_FIELD_END) return 0;
  const UINT16 size = RecordSize(Record);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > Room) return 0;
  return size;
}

const NvarRecord* NextValidRecord(const NvarRecord* Record, const StoreDescriptor* Store) {
  if (Record == nullptr || Store == nullptr || Store->Image == nullptr) return nullptr;
  const UINTN limit = RecordLimit(Store);
  if (Room(Record, Store, limit) == 0) return nullptr;
  const UINT8* at = Bytes(Record);
  if (ValidWithin(Record, Room(Record, Store, limit))) at += RecordSize(Record);
  for (;;) {
    const auto* candidate = reinterpret_cast<const NvarRecord*>(at);
    const UINTN room = Room(candidate, Store, limit);
    if (room == 0) return nullptr;
    if (ValidWithin(candidate, room)) return candidate;
    const UINTN span = DamagedRecordSpan(candidate, room);
    if (span == 0) return nullptr;
    at += span;
  }
}

const NvarRecord* NextVariable(const NvarRecord* Record, const StoreDescriptor* Store) {
  return WalkVariables(Store, Bytes(Record), true, [](const NvarRecord*) { return true; });
}

const NvarRecord* FirstVariable(const StoreDescriptor* Store) {
  if (Store == nullptr) return nullptr;
  // A damaged first record with a plausible Size hides nothing behind it: the walk steps over it
  // just as it does further on.
  return WalkVariables(Store, Store->FirstRecord, false, [](const NvarRecord*) { return true; });
}

namespace {

// RecordGuid of a record already known to be readable.
const EFI_GUID* ReadableRecordGuid(const NvarRecord* Record, const StoreDescriptor* Store) {
  const UINT8 flags = RecordFlags(Record);
  if ((flags & NVAR_DATA_ONLY) != 0) return nullptr;
  if ((flags & NVAR_GUID_INLINE) != 0) {
    if (RecordSize(Record) < NVAR_NAME_OFFSET_INLINE) return nullptr;
    return reinterpret_cast<const EFI_GUID*>(Bytes(Record) + NVAR_BODY_OFFSET);
  }
  // GUID i ends 16*i bytes before the image end; it must lie above the store header.
  const UINTN index = Bytes(Record)[NVAR_BODY_OFFSET];
  if (Store->Size < Store->BodyOffset) return nullptr;
  const UINTN body = Store->Size - Store->BodyOffset;
  if (index >= body / NVAR_GUID_SIZE) return nullptr;
  return reinterpret_cast<const EFI_GUID*>(Store->Image + Store->Size -
                                           NVAR_GUID_SIZE * (index + 1));
}

}  // namespace

const EFI_GUID* RecordGuid(const NvarRecord* Record, const StoreDescriptor* Store) {
  if (!RecordReadable(Record, Store)) return nullptr;
  return ReadableRecordGuid(Record, Store);
}

bool MatchRecord(const NvarRecord* Record, const CHAR16* Name, const EFI_GUID* Guid,
                 const StoreDescriptor* Store, UINTN* NameLength) {
  if (Name == nullptr || Guid == nullptr || !RecordReadable(Record, Store)) return false;
  NameKey key;
  MakeNameKey(Name, &key);
  return MatchKey(Record, key, Guid, Store, NameLength);
}

const NvarRecord* FindVariable(const CHAR16* Name, const EFI_GUID* Guid,
                               const StoreDescriptor* Store, UINTN* NameLength) {
  if (Name == nullptr || Guid == nullptr || Store == nullptr) return nullptr;
  // The name is measured once for the whole walk; every record the walk hands over is valid, so
  // its bytes are readable.
  NameKey key;
  MakeNameKey(Name, &key);
  return WalkVariables(Store, Store->FirstRecord, false, [&](const NvarRecord* Record) {
    return MatchKey(Record, key, Guid, Store, NameLength);
  });
}

bool SameVariable(const NvarRecord* A, const StoreDescriptor* StoreA, const NvarRecord* B,
                  const StoreDescriptor* StoreB) {
  if (!RecordReadable(A, StoreA) || !RecordReadable(B, StoreB)) return false;
  const UINT8 flagsA = RecordFlags(A);
  const UINT8 flagsB = RecordFlags(B);
  if (((flagsA | flagsB) & NVAR_DATA_ONLY) != 0) return false;
  if ((flagsA & NVAR_ASCII_NAME) != (flagsB & NVAR_ASCII_NAME)) return false;
  if ((StoreA->Flags & STORE_NON_VOLATILE) != (StoreB->Flags & STORE_NON_VOLATILE)) return false;
  const EFI_GUID* guidA = RecordGuid(A, StoreA);
  const EFI_GUID* guidB = RecordGuid(B, StoreB);
  if (guidA == nullptr || guidB == nullptr || CompareMem(guidA, guidB, sizeof(EFI_GUID)) != 0) {
    return false;
  }
  // Equal names end with the same terminator, and it must lie within both records.
  const UINTN lengthA = StoredNameLength(A);
  if (lengthA == 0 || lengthA != StoredNameLength(B)) return false;
  return CompareMem(Bytes(A) + NameOffset(A), Bytes(B) + NameOffset(B), lengthA) == 0;
}

EFI_STATUS RecordAttributes(const NvarRecord* First, const StoreDescriptor* Store,
                            UINT32* Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = 0;
  if (!RecordReadable(First, Store)) return EFI_INVALID_PARAMETER;
  const UINT8 flags = RecordFlags(First);
  if ((flags & NVAR_DATA_ONLY) != 0) return EFI_INVALID_PARAMETER;
  UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if ((flags & NVAR_RUNTIME) != 0) attributes |= EFI_VARIABLE_RUNTIME_ACCESS;
  if ((Store->Flags & STORE_NON_VOLATILE) != 0) attributes |= EFI_VARIABLE_NON_VOLATILE;
  if ((flags & NVAR_HW_ERROR) != 0) attributes |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if ((flags & NVAR_AUTHENTICATED) != 0) {
    bool unusable = false;
    const UINTN extension = UsableExtension(First, &unusable);
    if (extension != 0) {
      attributes |= ExtensionFlags(First, extension) & (EXT_AUTH_COUNT_BASED | EXT_AUTH_TIME_BASED);
    }
  }
  *Attributes = attributes;
  return EFI_SUCCESS;
}

EFI_STATUS ReadVariableData(const NvarRecord* Record, UINTN NameLength, UINT32* Attributes,
                            UINTN* DataSize, VOID* Data, const StoreDescriptor* Store) {
  if (!ValidateRecord(Record, Store)) return EFI_NOT_FOUND;
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes != nullptr) {
    // Callers reading through a later record of the chain take the attributes from the first.
    (VOID) RecordAttributes(Record, Store, Attributes);
  }
  UINTN size = 0;
  const UINT8* source = RecordData(Record, NameLength, Store, &size);
  if (source == nullptr) return EFI_ABORTED;
  const UINTN room = *DataSize;
  *DataSize = size;
  if (room < size) return EFI_BUFFER_TOO_SMALL;
  if (size != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  CopyMem(Data, source, size);
  return EFI_SUCCESS;
}

bool ReadStoredKey(const NvarRecord* Record, const StoreDescriptor* Store, StoredKey* Key) {
  if (Key == nullptr || !RecordReadable(Record, Store)) return false;
  const UINT8 flags = RecordFlags(Record);
  if ((flags & NVAR_DATA_ONLY) != 0) return false;
  const UINTN length = StoredNameLength(Record);
  if (length == 0) return false;
  const EFI_GUID* guid = ReadableRecordGuid(Record, Store);
  if (guid == nullptr) return false;
  Key->Name = Bytes(Record) + NameOffset(Record);
  Key->Narrow = (flags & NVAR_ASCII_NAME) != 0;
  Key->Units = Key->Narrow ? length - 1 : length / 2 - 1;
  Key->Guid = guid;
  return true;
}

UINTN StoredKeyNameLength(const StoredKey& Key) {
  return Key.Narrow ? Key.Units + 1 : 2 * (Key.Units + 1);
}

VOID CopyStoredName(const StoredKey& Key, CHAR16* To) {
  if (Key.Narrow) {
    for (UINTN i = 0; i < Key.Units; ++i)
      To[i] = Key.Name[i];
  } else {
    for (UINTN i = 0; i < Key.Units; ++i)
      To[i] = ReadU16(Key.Name + 2 * i);
  }
  To[Key.Units] = 0;
}

bool SameStoredKey(const StoredKey& A, const StoredKey& B) {
  if (A.Units != B.Units) return false;
  if (CompareMem(A.Guid, B.Guid, sizeof(EFI_GUID)) != 0) return false;
  if (A.Narrow == B.Narrow) {
    return CompareMem(A.Name, B.Name, A.Narrow ? A.Units : 2 * A.Units) == 0;
  }
  for (UINTN i = 0; i < A.Units; ++i) {
    if (StoredUnit(A, i) != StoredUnit(B, i)) return false;
  }
  return true;
}

UINT64 StoredKeyHash(const StoredKey& Key) {
  UINT64 even = HASH_SEED;
  UINT64 odd = HASH_SEED_ODD;
  UINTN i = 0;
  for (; Key.Units - i >= 2; i += 2) {
    even = HashStep(even, StoredUnit(Key, i));
    odd = HashStep(odd, StoredUnit(Key, i + 1));
  }
  if (i < Key.Units) even = HashStep(even, StoredUnit(Key, i));
  return FinishHash(even, odd, Key.Guid);
}

UINT64 KeyHash(const CHAR16* Name, const EFI_GUID* Guid) {
  UINT64 even = HASH_SEED;
  UINT64 odd = HASH_SEED_ODD;
  for (; Name[0] != 0; Name += 2) {
    even = HashStep(even, Name[0]);
    if (Name[1] == 0) break;
    odd = HashStep(odd, Name[1]);
  }
  return FinishHash(even, odd, Guid);
}

const UINT8* RecordWalkEnd(const StoreDescriptor* Store) {
  if (Store == nullptr || Store->Image == nullptr) return nullptr;
  UINTN end = 0;
  (void)WalkVariables(
      Store, Store->FirstRecord, false, [](const NvarRecord*) { return false; }, &end);
  return reinterpret_cast<const UINT8*>(end);
}

VariableWalk StartVariableWalk(const StoreDescriptor* Store) {
  return VariableWalk{Store, Store != nullptr ? Store->FirstRecord : nullptr};
}

const NvarRecord* NextInWalk(VariableWalk* Walk) {
  if (Walk == nullptr || Walk->At == nullptr) return nullptr;
  const NvarRecord* record =
      WalkVariables(Walk->Store, Walk->At, false, [](const NvarRecord*) { return true; });
  // The record is valid, so its Size keeps the walk inside the records.
  Walk->At = record != nullptr ? Bytes(record) + RecordSize(record) : nullptr;
  return record;
}
