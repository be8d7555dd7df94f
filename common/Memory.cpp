// Copy, fill and compare over raw bytes, a machine word at a time: the store copies, the shadow
// refreshes and the name comparisons of every request run through here. Words are 8 bytes; the
// destination is aligned first and the source read unaligned, which x86-64 allows at full speed.
#include "common/Driver.h"

#include "common/Memory.h"

// Under AddressSanitizer (host builds) a copy or fill checks its whole ranges once, as the C
// library's own routines do, and then moves words unchecked (nor checked for pointer overflow,
// which cannot happen inside a range that is wholly addressable): a check on every word would
// cost most of each store copy. A range that is not wholly addressable is reported before any
// byte moves.
#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_RANGE_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_RANGE_CHECKS 1
#endif
#endif

#if defined(MEMORY_RANGE_CHECKS)
extern "C" VOID* __asan_region_is_poisoned(VOID* Begin, UINTN Size);
extern "C" VOID __asan_report_error(VOID* Pc, VOID* Bp, VOID* Sp, VOID* Address, int IsWrite,
                                    UINTN Size);
#define UNCHECKED __attribute__((no_sanitize("address", "undefined")))
#else
#define UNCHECKED
#endif

namespace {

// Stops with the sanitizer's report when [At, At + Length) is not wholly addressable.
__attribute__((always_inline)) inline VOID CheckRange(const VOID* At, UINTN Length, bool Write) {
#if defined(MEMORY_RANGE_CHECKS)
  VOID* bad = __asan_region_is_poisoned(const_cast<VOID*>(At), Length);
  if (bad != nullptr) {
    __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0),
                        __builtin_frame_address(0), bad, Write ? 1 : 0, Length);
  }
#else
  (void)At;
  (void)Length;
  (void)Write;
#endif
}

constexpr UINTN WORD = sizeof(UINT64);
constexpr UINTN WORD_MASK = WORD - 1;
// Below this length the alignment prologue costs more than the words save.
constexpr UINTN WORD_THRESHOLD = 2 * WORD;
constexpr UINT64 BYTE_SPREAD = 0x0101010101010101ull;

UINT64 LoadWord(const UINT8* At) {
  return LoadUnalignedWord(At);
}

// The copy and fill loops' own accesses, inside ranges checked before the loop.
UNCHECKED UINT64 LoadWordUnchecked(const UINT8* At) {
  return *reinterpret_cast<const UnalignedWord*>(At);
}

UNCHECKED VOID StoreWordUnchecked(UINT8* At, UINT64 Value) {
  *reinterpret_cast<UnalignedWord*>(At) = Value;
}

UNCHECKED UINTN Misalignment(const VOID* At) {
  return reinterpret_cast<UINTN>(At) & WORD_MASK;
}

// Copies upward. Safe when To lies below From or the ranges do not overlap: every word is read
// before a store that could reach it, because a store at To + i ends below From + i + 8.
UNCHECKED VOID CopyForward(UINT8* To, const UINT8* From, UINTN Length) {
  if (Length >= WORD_THRESHOLD) {
    while (Misalignment(To) != 0) {
      *To++ = *From++;
      --Length;
    }
    while (Length >= 4 * WORD) {
      const UINT64 a = LoadWordUnchecked(From);
      const UINT64 b = LoadWordUnchecked(From + WORD);
      const UINT64 c = LoadWordUnchecked(From + 2 * WORD);
      const UINT64 d = LoadWordUnchecked(From + 3 * WORD);
      // With the ranges less than a word apart a store may reach bytes of the next load, so the
      // four are read before any is written.
      StoreWordUnchecked(To, a);
      StoreWordUnchecked(To + WORD, b);
      StoreWordUnchecked(To + 2 * WORD, c);
      StoreWordUnchecked(To + 3 * WORD, d);
      To += 4 * WORD;
      From += 4 * WORD;
      Length -= 4 * WORD;
    }
    while (Length >= WORD) {
      StoreWordUnchecked(To, LoadWordUnchecked(From));
      To += WORD;
      From += WORD;
      Length -= WORD;
    }
  }
  while (Length-- != 0)
    *To++ = *From++;
}

// Copies downward from the ends, for a destination that starts inside the source.
UNCHECKED VOID CopyBackward(UINT8* To, const UINT8* From, UINTN Length) {
  To += Length;
  From += Length;
  if (Length >= WORD_THRESHOLD) {
    while (Misalignment(To) != 0) {
      *--To = *--From;
      --Length;
    }
    while (Length >= WORD) {
      To -= WORD;
      From -= WORD;
      StoreWordUnchecked(To, LoadWordUnchecked(From));
      Length -= WORD;
    }
  }
  while (Length-- != 0)
    *--To = *--From;
}

// Fills Length bytes at To with Value.
UNCHECKED VOID Fill(UINT8* To, UINTN Length, UINT8 Value) {
  if (Length >= WORD_THRESHOLD) {
    const UINT64 pattern = BYTE_SPREAD * Value;
    while (Misalignment(To) != 0) {
      *To++ = Value;
      --Length;
    }
    while (Length >= 4 * WORD) {
      StoreWordUnchecked(To, pattern);
      StoreWordUnchecked(To + WORD, pattern);
      StoreWordUnchecked(To + 2 * WORD, pattern);
      StoreWordUnchecked(To + 3 * WORD, pattern);
      To += 4 * WORD;
      Length -= 4 * WORD;
    }
    while (Length >= WORD) {
      StoreWordUnchecked(To, pattern);
      To += WORD;
      Length -= WORD;
    }
  }
  while (Length-- != 0)
    *To++ = Value;
}

}  // namespace

VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  auto* to = static_cast<UINT8*>(Destination);
  auto* from = static_cast<const UINT8*>(Source);
  if (to == from || Length == 0) return Destination;
  CheckRange(from, Length, false);
  CheckRange(to, Length, true);
  // Copy backwards when the destination starts inside the source, so no byte is overwritten
  // before it is read. Compared as integers: the ranges need not belong to one object.
  const UINTN toAddress = reinterpret_cast<UINTN>(to);
  const UINTN fromAddress = reinterpret_cast<UINTN>(from);
  if (toAddress > fromAddress && toAddress - fromAddress < Length) {
    CopyBackward(to, from, Length);
  } else {
    CopyForward(to, from, Length);
  }
  return Destination;
}

VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value) {
  if (Length == 0) return Buffer;
  CheckRange(Buffer, Length, true);
  Fill(static_cast<UINT8*>(Buffer), Length, Value);
  return Buffer;
}

VOID* ZeroMem(VOID* Buffer, UINTN Length) {
  return SetMem(Buffer, Length, 0);
}

INTN CompareMem(const VOID* First, const VOID* Second, UINTN Length) {
  auto* a = static_cast<const UINT8*>(First);
  auto* b = static_cast<const UINT8*>(Second);
  UINTN i = 0;
  for (; Length - i >= WORD; i += WORD) {
    const UINT64 difference = LoadWord(a + i) ^ LoadWord(b + i);
    if (difference != 0) {
      // Little-endian: the lowest set bit lies in the first unequal byte.
      i += static_cast<UINTN>(__builtin_ctzll(difference)) / 8;
      return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
    }
  }
  for (; i < Length; ++i) {
    if (a[i] != b[i]) return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
  }
  return 0;
}

bool CompareGuid(const EFI_GUID& First, const EFI_GUID& Second) {
  const auto* a = reinterpret_cast<const UINT8*>(&First);
  const auto* b = reinterpret_cast<const UINT8*>(&Second);
  return ((LoadWord(a) ^ LoadWord(b)) | (LoadWord(a + WORD) ^ LoadWord(b + WORD))) == 0;
}

VOID CopyGuid(EFI_GUID* To, const EFI_GUID* From) {
  auto* to = reinterpret_cast<UINT8*>(To);
  const auto* from = reinterpret_cast<const UINT8*>(From);
  const UINT64 low = LoadWord(from);
  const UINT64 high = LoadWord(from + WORD);
  *reinterpret_cast<UnalignedWord*>(to) = low;
  *reinterpret_cast<UnalignedWord*>(to + WORD) = high;
}

bool SameString(const CHAR16* First, const CHAR16* Second) {
  for (;; ++First, ++Second) {
    if (*First != *Second) return false;
    // The characters are equal here, so a zero ends both strings at once.
    if (*First == 0) return true;
  }
}
