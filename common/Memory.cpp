// Copy, fill and compare over raw bytes.
#include "common/Driver.h"

#include "common/Memory.h"

VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  auto* to = static_cast<UINT8*>(Destination);
  auto* from = static_cast<const UINT8*>(Source);
  // A zero length returns before either pointer is read.
  if (to == from || Length == 0) return Destination;
  // Copy backwards when the destination starts inside the source, so no byte is overwritten
  // before it is read.
  if (to > from && to < from + Length) {
    // The test uses the old Length and the index the decremented one, so a Length of 3 copies
    // bytes 2, 1 and 0.
    while (Length-- != 0)
      to[Length] = from[Length];
  } else {
    // Ascending order also suits a destination below an overlapping source, because each source
    // byte is read before the copy reaches it.
    for (UINTN i = 0; i < Length; ++i)
      to[i] = from[i];
  }
  return Destination;
}

VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value) {
  auto* to = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Length; ++i)
    to[i] = Value;
  return Buffer;
}

VOID* ZeroMem(VOID* Buffer, UINTN Length) {
  return SetMem(Buffer, Length, 0);
}

INTN CompareMem(const VOID* First, const VOID* Second, UINTN Length) {
  auto* a = static_cast<const UINT8*>(First);
  auto* b = static_cast<const UINT8*>(Second);
  for (UINTN i = 0; i < Length; ++i) {
    // Both bytes are widened to signed 64-bit before the subtraction, so 0x01 against 0xFF gives
    // -254 rather than a wrapped value.
    if (a[i] != b[i]) return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
  }
  return 0;
}

bool CompareGuid(const EFI_GUID& First, const EFI_GUID& Second) {
  return CompareMem(&First, &Second, sizeof(EFI_GUID)) == 0;
}

bool SameString(const CHAR16* First, const CHAR16* Second) {
  for (;; ++First, ++Second) {
    if (*First != *Second) return false;
    // The characters are equal here, so a zero ends both strings at once.
    if (*First == 0) return true;
  }
}
