// The routines the compiler may call on its own for block copies and fills (struct assignment,
// zero-initialisation). Only the PE32+ images link this file; the host has its C library.
#include "common/Driver.h"

#include "common/Memory.h"

extern "C" {
void* memcpy(void* destination, const void* source, UINTN length) {
  return CopyMem(destination, source, length);
}
void* memmove(void* destination, const void* source, UINTN length) {
  return CopyMem(destination, source, length);
}
void* memset(void* buffer, int value, UINTN length) {
  return SetMem(buffer, length, static_cast<UINT8>(value));
}
int memcmp(const void* first, const void* second, UINTN length) {
  return static_cast<int>(CompareMem(first, second, length));
}
}
