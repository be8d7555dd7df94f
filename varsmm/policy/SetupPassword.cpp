// Password fields of "ZOLQSBSetup": the plain and the scrambled form, constant-time comparisons and
// the scrubbing of every SMRAM copy.
#include "common/Driver.h"

#include "varsmm/policy/SetupPassword.h"

#include "common/Memory.h"

PasswordField::~PasswordField() {
  ScrubSecret(Bytes, sizeof Bytes);
}

VOID ScrubSecret(VOID* Buffer, UINTN Length) {
  volatile UINT8* bytes = static_cast<volatile UINT8*>(Buffer);
  for (UINTN i = 0; i < Length; ++i)
    bytes[i] = 0;
}

UINTN PasswordSize(const UINT8* Data, UINTN DataSize) {
  if (DataSize < sizeof(CHAR16)) return DataSize;
  if (Data[DataSize - 2] == 0 && Data[DataSize - 1] == 0) return DataSize - sizeof(CHAR16);
  return DataSize;
}

VOID PlainPasswordField(const UINT8* Password, UINTN Size, PasswordField* Field) {
  ZeroMem(Field->Bytes, PASSWORD_FIELD_SIZE);
  if (Size > PASSWORD_FIELD_SIZE) Size = PASSWORD_FIELD_SIZE;
  if (Size != 0) CopyMem(Field->Bytes, Password, Size);
}

VOID ScrambledPasswordField(const UINT8* Password, UINTN Size, PasswordField* Field) {
  PlainPasswordField(Password, Size, Field);
  // Every unit is scrambled, the zero padding included: the field never shows the length.
  for (UINTN unit = 0; unit < PASSWORD_FIELD_SIZE / sizeof(UINT16); ++unit) {
    const UINT16 mask = static_cast<UINT16>((unit + 1) * PASSWORD_SCRAMBLE_MULTIPLIER);
    Field->Bytes[2 * unit] ^= static_cast<UINT8>(mask);
    Field->Bytes[2 * unit + 1] ^= static_cast<UINT8>(mask >> 8);
  }
}

bool SameField(const UINT8* First, const UINT8* Second) {
  UINT8 difference = 0;
  for (UINTN i = 0; i < PASSWORD_FIELD_SIZE; ++i)
    difference |= static_cast<UINT8>(First[i] ^ Second[i]);
  return difference == 0;
}

bool FieldEmpty(const UINT8* Field) {
  UINT8 any = 0;
  for (UINTN i = 0; i < PASSWORD_FIELD_SIZE; ++i)
    any |= Field[i];
  return any == 0;
}
