// Reading the volume header and the area state of a store area.
#include "common/Driver.h"

#include "varsmm/backend/AreaHeader.h"

#include "common/uefi/Pi.h"

namespace {

// Decodes an area's header in steps: the header size gives the body offset, that locates the State
// byte, and the inverted byte is the state by which two areas are compared. An offset or size of 0
// means an invalid header and carries through to an invalid state. Fields are assembled from
// single little-endian bytes, so the image needs no alignment.
UINT16 ReadU16(const UINT8* Bytes) {
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}

UINT32 ReadU32(const UINT8* Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

}  // namespace

UINT32 HeaderSize(const UINT8* Image) {
  if (ReadU32(Image + AREA_SIGNATURE_OFFSET) != EFI_FVH_SIGNATURE) return 0;
  if (ReadU16(Image + AREA_HEADER_LENGTH_OFFSET) != AREA_HEADER_LENGTH) return 0;
  // The offset counts from the start of the image. It is range-checked before the extension size
  // is read through it, which bounds how far the read can go.
  const UINT32 extOffset = ReadU16(Image + AREA_EXT_HEADER_OFFSET_OFFSET);
  if (extOffset == 0) return AREA_HEADER_LENGTH;
  if (extOffset < AREA_EXT_OFFSET_MIN || extOffset > AREA_EXT_OFFSET_MAX) return 0;
  const UINT32 extSize = ReadU32(Image + extOffset + AREA_EXT_HEADER_SIZE_FIELD);
  if (extSize < AREA_EXT_SIZE_MIN || extSize > AREA_EXT_SIZE_MAX) return 0;
  // An extension at 72 of size 20 ends at 92, and the header size becomes 96.
  return (extOffset + extSize + 7) & ~7u;  // at most 376, so no overflow
}

UINT32 BodyOffset(const UINT8* Image, UINTN Size) {
  const UINT32 headerSize = HeaderSize(Image);
  if (headerSize == 0) return 0;
  // Size is compared first because the subtraction would wrap for a smaller one.
  if (Size < AREA_FILE_HEADER_SIZE || headerSize > Size - AREA_FILE_HEADER_SIZE) return 0;
  return headerSize + AREA_FILE_HEADER_SIZE;
}

UINT8 StateFromStoredByte(UINT8 Stored) {
  // Plain inversion would turn 0xFF into 0x00, so the erased byte is mapped to the invalid state
  // explicitly.
  if (Stored == AREA_STORED_ERASED) return AREA_STATE_INVALID;
  return static_cast<UINT8>(Stored ^ 0xFF);
}

UINT8 AreaState(const UINT8* Image, UINTN Size) {
  const UINT32 bodyOffset = BodyOffset(Image, Size);
  if (bodyOffset == 0) return AREA_STATE_INVALID;
  return StateFromStoredByte(Image[bodyOffset - AREA_FILE_HEADER_SIZE + AREA_STATE_FIELD]);
}

bool AreaUsable(UINT8 State) {
  return (State & AREA_BIT_DATA_VALID) != 0 && (State & AREA_BITS_UNUSABLE) == 0;
}

bool PreferMain(UINT8 MainState, UINT8 SpareState, bool* SpareUsable) {
  const bool mainUsable = AreaUsable(MainState);
  const bool spareUsable = AreaUsable(SpareState);
  if (SpareUsable != nullptr) *SpareUsable = spareUsable;
  // With neither area usable this returns false, so a caller must check *SpareUsable before it
  // switches to the spare.
  if (!mainUsable || !spareUsable) return mainUsable;
  // The spare is tested first, so main stays when both are superseded.
  if ((SpareState & AREA_BIT_DELETED) != 0) return true;
  if ((MainState & AREA_BIT_DELETED) != 0) return false;
  // A fresh spare (0x07) beats a main in use (0x0F): a flash tool wrote it after this main.
  if ((MainState & AREA_BIT_MARKED_FOR_UPDATE) != 0) {
    return (SpareState & AREA_BIT_MARKED_FOR_UPDATE) != 0;
  }
  return true;
}
