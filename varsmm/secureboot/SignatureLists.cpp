// EFI signature lists: the well-formedness check of a key-variable payload and the append filter
// that drops the signatures a variable already holds. Lists lie at any alignment in the caller's
// data, so every header is copied out before it is read.
#include "common/Driver.h"

#include "varsmm/secureboot/SignatureLists.h"

#include "common/Memory.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"

namespace {

constexpr UINTN LIST_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);
constexpr UINTN OWNER_SIZE = sizeof(EFI_GUID);
constexpr UINTN OFFSET_OF_LIST_SIZE = offsetof(EFI_SIGNATURE_LIST, SignatureListSize);

EFI_SIGNATURE_LIST ReadListHeader(const UINT8* List) {
  EFI_SIGNATURE_LIST header;
  CopyMem(&header, List, LIST_HEADER_SIZE);
  return header;
}

bool IsAcceptedType(const EFI_GUID& Type) {
  for (const EFI_GUID& accepted : kAcceptedSignatureTypes) {
    if (CompareGuid(accepted, Type)) return true;
  }
  return false;
}

// The list at Offset of a walk over Size bytes, when the bytes left hold its header and the whole
// list and its size is not zero; false ends the walk.
bool NextList(const UINT8* Base, UINTN Size, UINTN Offset, EFI_SIGNATURE_LIST* Header) {
  if (Size - Offset < LIST_HEADER_SIZE) return false;
  *Header = ReadListHeader(Base + Offset);
  return Header->SignatureListSize != 0 && Header->SignatureListSize <= Size - Offset;
}

// Whole entries of a list whose entries can hold their owner; 0 for any other list.
UINTN EntryCount(const EFI_SIGNATURE_LIST& Header) {
  if (Header.SignatureSize < OWNER_SIZE) return 0;
  if (Header.SignatureListSize < LIST_HEADER_SIZE ||
      Header.SignatureHeaderSize > Header.SignatureListSize - LIST_HEADER_SIZE) {
    return 0;
  }
  return (Header.SignatureListSize - LIST_HEADER_SIZE - Header.SignatureHeaderSize) /
         Header.SignatureSize;
}

// A 64-bit hash of a signature's data and its size, eight octets a step (FNV-1a's constants,
// with a shift that folds the high bits back in).
UINT64 SignatureHash(const UINT8* Data, UINTN Size) {
  constexpr UINT64 PRIME = 0x100000001B3ULL;
  UINT64 hash = 0xCBF29CE484222325ULL ^ Size;
  UINTN i = 0;
  for (; Size - i >= 8; i += 8) {
    UINT64 word = 0;
    for (UINTN k = 0; k < 8; ++k)
      word |= static_cast<UINT64>(Data[i + k]) << (8 * k);
    hash = (hash ^ word) * PRIME;
    hash ^= hash >> 29;
  }
  for (; i < Size; ++i)
    hash = (hash ^ Data[i]) * PRIME;
  return hash ^ (hash >> 32);
}

// The existing data a new payload is filtered against. When the work heap has room, the existing
// entries are indexed by the hash of their data in an open-addressed table, so that a look-up
// costs a few comparisons whatever the order of the entries. Without it, looking a signature up is
// a walk over the existing entries; two things keep the usual appends near-linear without
// changing any answer: a filter of two bits per existing entry answers most signatures that are
// not there without a walk, and a walk starts after the entry the previous one found, so an
// append that repeats the existing entries in their order finds each at once.
struct ExistingLists {
  static constexpr UINTN FILTER_BITS = 4096;
  const UINT8* Base;
  UINTN Size;
  UINT64 Filter[FILTER_BITS / 64];
  UINTN CursorList;   // offset of the list after whose found entry the next walk starts
  UINTN CursorEntry;  // index in that list of the entry after the found one
  // The index: slot i holds 1 + the offset of an entry's data (0: empty) and 1 + the offset of
  // its list. Offsets fit 16 bits: only existing data of fewer than 0xFFFF bytes is indexed.
  static constexpr UINTN INDEX_SLOTS = 8192;  // twice the entries 0xFFFF bytes can hold
  UINT16* IndexEntry;                         // in the work heap, or null without an index
  UINT16* IndexList;
  bool HeapTaken;  // the index was asked of the work heap, which is reset afterwards

  VOID Init(const UINT8* Data, UINTN DataSize) {
    Base = Data;
    Size = DataSize;
    CursorList = 0;
    CursorEntry = 0;
    ZeroMem(Filter, sizeof Filter);
    EFI_SIGNATURE_LIST header;
    for (UINTN offset = 0; NextList(Base, Size, offset, &header);
         offset += header.SignatureListSize) {
      const UINTN count = EntryCount(header);
      if (count == 0) continue;
      const UINT8* entry = Base + offset + LIST_HEADER_SIZE + header.SignatureHeaderSize;
      for (UINTN i = 0; i < count; ++i, entry += header.SignatureSize) {
        const UINT64 hash = SignatureHash(entry + OWNER_SIZE, header.SignatureSize - OWNER_SIZE);
        Mark(hash);
        if (IndexEntry != nullptr) Index(hash, entry + OWNER_SIZE - Base, offset);
      }
    }
  }
  // Takes the index's room from the work heap when the existing data can be indexed.
  VOID AllocateIndex() {
    IndexEntry = nullptr;
    IndexList = nullptr;
    HeapTaken = false;
    if (Size >= 0xFFFF) return;
    // The heap is empty between calls, as the certificate check leaves it; it is so again after.
    HeapTaken = true;
    BlockReset();
    IndexEntry = static_cast<UINT16*>(BlockAlloc(INDEX_SLOTS * sizeof(UINT16)));
    IndexList = static_cast<UINT16*>(BlockAlloc(INDEX_SLOTS * sizeof(UINT16)));
    if (IndexEntry == nullptr || IndexList == nullptr) ReleaseIndex();
  }
  VOID ReleaseIndex() {
    if (!HeapTaken) return;
    BlockFree(IndexList);
    BlockFree(IndexEntry);
    BlockReset();
    IndexEntry = nullptr;
    IndexList = nullptr;
    HeapTaken = false;
  }
  VOID Index(UINT64 Hash, UINTN EntryOffset, UINTN ListOffset) {
    // Every entry has at least its owner, so 0xFFFF bytes hold fewer entries than half the slots:
    // a free slot is always found.
    for (UINTN slot = Hash % INDEX_SLOTS;; slot = (slot + 1) % INDEX_SLOTS) {
      if (IndexEntry[slot] == 0) {
        IndexEntry[slot] = static_cast<UINT16>(EntryOffset + 1);
        IndexList[slot] = static_cast<UINT16>(ListOffset + 1);
        return;
      }
    }
  }
  // The index's answer for Holds.
  bool IndexHolds(const EFI_SIGNATURE_LIST& New, const UINT8* Data, UINT64 Hash) const {
    const UINTN dataSize = New.SignatureSize - OWNER_SIZE;
    for (UINTN slot = Hash % INDEX_SLOTS; IndexEntry[slot] != 0; slot = (slot + 1) % INDEX_SLOTS) {
      const EFI_SIGNATURE_LIST list = ReadListHeader(Base + IndexList[slot] - 1);
      if (list.SignatureSize == New.SignatureSize &&
          CompareGuid(list.SignatureType, New.SignatureType) &&
          CompareMem(Base + IndexEntry[slot] - 1, Data, dataSize) == 0) {
        return true;
      }
    }
    return false;
  }
  VOID Mark(UINT64 Hash) {
    Filter[(Hash % FILTER_BITS) / 64] |= 1ULL << (Hash % 64);
    Filter[((Hash >> 32) % FILTER_BITS) / 64] |= 1ULL << ((Hash >> 32) % 64);
  }
  bool MayHold(UINT64 Hash) const {
    return (Filter[(Hash % FILTER_BITS) / 64] & (1ULL << (Hash % 64))) != 0 &&
           (Filter[((Hash >> 32) % FILTER_BITS) / 64] & (1ULL << ((Hash >> 32) % 64))) != 0;
  }

  // True when some existing list has this type and entry size (and entries).
  bool HasListLike(const EFI_SIGNATURE_LIST& New) const {
    EFI_SIGNATURE_LIST header;
    for (UINTN offset = 0; NextList(Base, Size, offset, &header);
         offset += header.SignatureListSize) {
      if (header.SignatureSize == New.SignatureSize &&
          CompareGuid(header.SignatureType, New.SignatureType) && EntryCount(header) != 0) {
        return true;
      }
    }
    return false;
  }

  // Looks for Data among the entries of lists like New from the list at FromList, entry FromEntry,
  // up to (not including) list UntilList, entry UntilEntry. A find moves the cursor past it.
  bool Walk(const EFI_SIGNATURE_LIST& New, const UINT8* Data, UINTN FromList, UINTN FromEntry,
            UINTN UntilList, UINTN UntilEntry) {
    const UINTN dataSize = New.SignatureSize - OWNER_SIZE;
    EFI_SIGNATURE_LIST header;
    for (UINTN offset = FromList; offset <= UntilList && NextList(Base, Size, offset, &header);
         offset += header.SignatureListSize) {
      if (header.SignatureSize != New.SignatureSize ||
          !CompareGuid(header.SignatureType, New.SignatureType)) {
        continue;
      }
      UINTN count = EntryCount(header);
      if (offset == UntilList && UntilEntry < count) count = UntilEntry;
      UINTN i = offset == FromList ? FromEntry : 0;
      if (i >= count) continue;
      const UINT8* entry =
          Base + offset + LIST_HEADER_SIZE + header.SignatureHeaderSize + i * header.SignatureSize;
      for (; i < count; ++i, entry += header.SignatureSize) {
        if (CompareMem(entry + OWNER_SIZE, Data, dataSize) == 0) {
          CursorList = offset;
          CursorEntry = i + 1;
          return true;
        }
      }
    }
    return false;
  }

  // True when an existing list of this type and entry size holds an entry whose data (the owner
  // aside) equals Data, SignatureSize - 16 bytes.
  bool Holds(const EFI_SIGNATURE_LIST& New, const UINT8* Data) {
    const UINT64 hash = SignatureHash(Data, New.SignatureSize - OWNER_SIZE);
    if (!MayHold(hash)) return false;
    if (IndexEntry != nullptr) return IndexHolds(New, Data, hash);
    // From the cursor to the end, then from the start up to the cursor.
    const UINTN fromList = CursorList;
    const UINTN fromEntry = CursorEntry;
    return Walk(New, Data, fromList, fromEntry, Size, 0) ||
           Walk(New, Data, 0, 0, fromList, fromEntry);
  }
};

}  // namespace

EFI_STATUS CheckSignatureLists(const VOID* Payload, UINTN Size, UINTN* ListCount) {
  if (ListCount != nullptr) *ListCount = 0;
  if (Payload == nullptr || Size > SIGNATURE_PAYLOAD_MAX_SIZE) return EFI_SECURITY_VIOLATION;
  const auto* base = static_cast<const UINT8*>(Payload);
  UINTN count = 0;
  UINTN offset = 0;
  // A tail too short for its header, or for the size its header claims, ends the walk unread.
  while (Size - offset >= LIST_HEADER_SIZE) {
    const EFI_SIGNATURE_LIST header = ReadListHeader(base + offset);
    const UINT32 listSize = header.SignatureListSize;
    if (listSize > Size - offset) break;
    // An entry holds at least its owner; a shorter one would give its data a negative length.
    if (!IsAcceptedType(header.SignatureType) || listSize < SIGNATURE_LIST_MIN_SIZE ||
        listSize > SIGNATURE_LIST_MAX_SIZE || header.SignatureHeaderSize != 0 ||
        header.SignatureSize < OWNER_SIZE ||
        (listSize - LIST_HEADER_SIZE) % header.SignatureSize != 0) {
      if (ListCount != nullptr) *ListCount = count;
      return EFI_INVALID_PARAMETER;
    }
    if (CompareGuid(header.SignatureType, kCertX509Guid)) {
      // Only the first certificate of the list is read; the heap is empty before and after.
      BlockReset();
      const CertificateRecord* certificate = ParseCertificate(
          base + offset + LIST_HEADER_SIZE + OWNER_SIZE, header.SignatureSize - OWNER_SIZE);
      BlockReset();
      if (certificate == nullptr) {
        if (ListCount != nullptr) *ListCount = count;
        return EFI_INVALID_PARAMETER;
      }
    }
    ++count;
    offset += listSize;
  }
  if (ListCount != nullptr) *ListCount = count;
  return count != 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// One forward pass over the new payload that moves every kept byte down to where it ends, so the
// payload is edited in place and each byte moves at most once. A new list is decided by the
// signatures it came with: a single one found removes the list, several found are removed one by
// one and the list header stays with its size reduced.
EFI_STATUS DropDuplicateSignatures(VOID* NewPayload, UINTN* NewSize, const VOID* Existing,
                                   UINTN ExistingSize) {
  if (NewSize == nullptr || (NewPayload == nullptr && *NewSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Existing == nullptr || ExistingSize == 0 || Existing == NewPayload) return EFI_SUCCESS;
  auto* base = static_cast<UINT8*>(NewPayload);
  const UINTN size = *NewSize;
  ExistingLists existing;
  existing.Base = static_cast<const UINT8*>(Existing);
  existing.Size = ExistingSize;
  existing.AllocateIndex();
  existing.Init(static_cast<const UINT8*>(Existing), ExistingSize);
  UINTN read = 0;   // the next list as it was handed in
  UINTN write = 0;  // where the kept bytes end
  EFI_SIGNATURE_LIST header;
  for (; NextList(base, size, read, &header); read += header.SignatureListSize) {
    const UINTN listSize = header.SignatureListSize;
    const UINTN count = existing.HasListLike(header) ? EntryCount(header) : 0;
    // With entries, their start lies inside the list.
    const UINTN entriesStart = LIST_HEADER_SIZE + header.SignatureHeaderSize;
    const UINT8* entries = count != 0 ? base + read + entriesStart : nullptr;
    if (count == 0) {
      CopyMem(base + write, base + read, listSize);
      write += listSize;
    } else if (count == 1) {
      if (!existing.Holds(header, entries + OWNER_SIZE)) {
        CopyMem(base + write, base + read, listSize);
        write += listSize;
      }
    } else {
      // Kept entries move down behind the header; the bytes after the last whole entry follow.
      CopyMem(base + write, base + read, entriesStart);
      UINTN end = write + entriesStart;
      for (UINTN i = 0; i < count; ++i) {
        const UINT8* entry = entries + i * header.SignatureSize;
        if (existing.Holds(header, entry + OWNER_SIZE)) continue;
        CopyMem(base + end, entry, header.SignatureSize);
        end += header.SignatureSize;
      }
      const UINTN rest = listSize - entriesStart - count * header.SignatureSize;
      CopyMem(base + end, entries + count * header.SignatureSize, rest);
      end += rest;
      const UINT32 keptSize = static_cast<UINT32>(end - write);
      CopyMem(base + write + OFFSET_OF_LIST_SIZE, &keptSize, sizeof keptSize);
      write = end;
    }
  }
  // What the walk did not reach stays as it was, behind the kept lists.
  CopyMem(base + write, base + read, size - read);
  write += size - read;
  *NewSize = write;
  existing.ReleaseIndex();
  return write == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
