// The setup browser's password fields: how a password offered in a request becomes the 40-byte
// form "ZOLQSBSetup" stores (plain or scrambled), and comparisons that take the same time whatever
// the bytes hold. Password bytes never leave these buffers except into the store's own field.
#pragma once

#include "common/uefi/Base.h"

// The fixed 16-bit multiplier of the scrambling, the platform's setting shared with its setup
// browser (the build's VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER).
#if !defined(VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER)
#error "VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER is set by the build"
#endif
inline constexpr UINT32 PASSWORD_SCRAMBLE_MULTIPLIER = VARSMM_PASSWORD_SCRAMBLE_MULTIPLIER;
static_assert(PASSWORD_SCRAMBLE_MULTIPLIER <= 0xFFFF, "the multiplier is a 16-bit value");

// A password field of "ZOLQSBSetup": up to 20 UTF-16 code units, zero-padded.
inline constexpr UINTN PASSWORD_FIELD_SIZE = 40;
inline constexpr UINTN PASSWORD_MIN_SIZE = 6;

// A password field's bytes in SMRAM, zeroed when it goes out of scope on every path.
struct PasswordField {
  PasswordField() = default;
  PasswordField(const PasswordField&) = delete;
  PasswordField& operator=(const PasswordField&) = delete;
  ~PasswordField();
  UINT8 Bytes[PASSWORD_FIELD_SIZE] = {};
};

// Zeroes Length bytes at Buffer through a volatile pointer, so that the compiler keeps the stores
// even when the buffer is not read again.
VOID ScrubSecret(VOID* Buffer, UINTN Length);

// The size of a password request once one trailing 0 character is dropped: DataSize less 2 when it
// is at least 2 and the last 16-bit unit of Data is 0, else DataSize.
UINTN PasswordSize(const UINT8* Data, UINTN DataSize);
// The plain field of a password of Size bytes (at most PASSWORD_FIELD_SIZE): the bytes,
// zero-padded.
VOID PlainPasswordField(const UINT8* Password, UINTN Size, PasswordField* Field);
// The scrambled field: the plain field with each 16-bit unit, at 1-based position i, XORed with
// the low 16 bits of i times the multiplier.
VOID ScrambledPasswordField(const UINT8* Password, UINTN Size, PasswordField* Field);
// True when the two 40-byte fields are equal. Every byte is looked at whatever the earlier ones
// held, so the time taken tells nothing about where they differ.
bool SameField(const UINT8* First, const UINT8* Second);
// True when all 40 bytes are zero (that password is not set); constant-time as SameField.
bool FieldEmpty(const UINT8* Field);
