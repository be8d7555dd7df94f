// Memory primitives of driver code. The PE32+ images link no C library, so these are the only
// copy, fill and compare routines the drivers use.
#pragma once

#include "common/uefi/Base.h"

// Copies Length bytes from Source to Destination; the ranges may overlap. Returns Destination.
VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
// Fills Length bytes at Buffer with Value. Returns Buffer.
VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value);
// Fills Length bytes at Buffer with zero. Returns Buffer.
VOID* ZeroMem(VOID* Buffer, UINTN Length);
// Returns 0 when the ranges are equal, else the difference of the first unequal bytes.
INTN CompareMem(const VOID* First, const VOID* Second, UINTN Length);
// Returns true when the two GUIDs are equal byte by byte.
bool CompareGuid(const EFI_GUID& First, const EFI_GUID& Second);
// Copies a GUID; either may lie at any address.
VOID CopyGuid(EFI_GUID* To, const EFI_GUID* From);

// A word that may sit at any address and alias any object: the compiler neither assumes its
// alignment nor reorders it across byte accesses to the same memory.
typedef UINT64 __attribute__((aligned(1), may_alias)) UnalignedWord;

// The eight bytes at At as one word.
inline UINT64 LoadUnalignedWord(const VOID* At) {
  return *static_cast<const UnalignedWord*>(At);
}
// Returns true when the two NUL-terminated UTF-16 strings are equal (case-sensitive).
bool SameString(const CHAR16* First, const CHAR16* Second);
