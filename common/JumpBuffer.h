// Non-local return for the image entry frame: the Microsoft x64 callee-saved state.
#pragma once

#include "common/uefi/Base.h"

// Saved context: RBX, RSP, RBP, RDI, RSI, R12-R15, the return address and XMM6-XMM15.
struct JUMP_BUFFER {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT8 Xmm[10][16];  // XMM6 to XMM15, stored unaligned
};
static_assert(offsetof(JUMP_BUFFER, Rip) == 72 && offsetof(JUMP_BUFFER, Xmm) == 80);
static_assert(sizeof(JUMP_BUFFER) == 240);

extern "C" {
// Saves the caller's context in Buffer and returns 0; returns again, with the value given to
// LongJump, when LongJump restores it.
__attribute__((returns_twice)) UINTN EFIAPI SetJump(JUMP_BUFFER* Buffer);
// Restores the context saved in Buffer, so that its SetJump returns Value (1 when Value is 0).
// The frame that called SetJump must still be live.
[[noreturn]] VOID EFIAPI LongJump(JUMP_BUFFER* Buffer, UINTN Value);
}
