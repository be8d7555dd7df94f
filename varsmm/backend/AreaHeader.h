// The header of a store area as the back end reads it: the firmware volume header, the State byte
// of the file header that follows it, the area states built from that byte, and the status codes
// the back end reports.
#pragma once

#include "common/uefi/Base.h"

// Byte offsets inside an area (and its image).
inline constexpr UINTN AREA_FV_LENGTH_OFFSET = 32;          // u64, must equal the store size
inline constexpr UINTN AREA_SIGNATURE_OFFSET = 40;          // u32 "_FVH"
inline constexpr UINTN AREA_HEADER_LENGTH_OFFSET = 48;      // u16, must be 72
inline constexpr UINTN AREA_EXT_HEADER_OFFSET_OFFSET = 52;  // u16, 0 or the extension header
inline constexpr UINTN AREA_EXT_HEADER_SIZE_FIELD = 16;     // u32 inside the extension header
inline constexpr UINTN AREA_FILE_HEADER_SIZE = 24;          // the file header after HeaderSize
inline constexpr UINTN AREA_STATE_FIELD = 23;               // State byte inside the file header

// Bounds of a valid header.
inline constexpr UINT32 AREA_HEADER_LENGTH = 72;
inline constexpr UINT32 AREA_EXT_OFFSET_MIN = 72;
inline constexpr UINT32 AREA_EXT_OFFSET_MAX = 212;
inline constexpr UINT32 AREA_EXT_SIZE_MIN = 20;
inline constexpr UINT32 AREA_EXT_SIZE_MAX = 160;
// HeaderSize reads at most this many bytes of an image.
inline constexpr UINTN AREA_HEADER_READ_SPAN = AREA_EXT_OFFSET_MAX + AREA_EXT_HEADER_SIZE_FIELD + 4;
// A header built without an extension: HeaderSize 72, State byte at 95, body at 96.
inline constexpr UINTN AREA_PLAIN_STATE_OFFSET = AREA_HEADER_LENGTH + AREA_STATE_FIELD;
inline constexpr UINTN AREA_PLAIN_BODY_OFFSET = AREA_HEADER_LENGTH + AREA_FILE_HEADER_SIZE;

// Area states (the stored State byte inverted) and the roles the back end gives them.
inline constexpr UINT8 AREA_STATE_FRESH = 0x07;       // complete, not yet taken into use
inline constexpr UINT8 AREA_STATE_IN_USE = 0x0F;      // the area in use
inline constexpr UINT8 AREA_STATE_REWRITING = 0x03;   // receiving a new image; not usable
inline constexpr UINT8 AREA_STATE_SUPERSEDED = 0x1F;  // replaced by the other area; usable
inline constexpr UINT8 AREA_STATE_INVALID = 0x20;     // erased, or no valid volume header

// The same states as the stored byte (erase polarity 1: a bit is set by programming it to 0).
inline constexpr UINT8 AREA_STORED_FRESH = 0xF8;
inline constexpr UINT8 AREA_STORED_IN_USE = 0xF0;
inline constexpr UINT8 AREA_STORED_REWRITING = 0xFC;
inline constexpr UINT8 AREA_STORED_SUPERSEDED = 0xE0;
inline constexpr UINT8 AREA_STORED_ERASED = 0xFF;

// State bits (PI file state meanings).
inline constexpr UINT8 AREA_BIT_DATA_VALID = 0x04;
inline constexpr UINT8 AREA_BIT_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 AREA_BIT_DELETED = 0x10;
inline constexpr UINT8 AREA_BITS_UNUSABLE = 0xE0;

// Status codes the back end reports.
inline constexpr UINT32 STORE_REPORT_ERROR_TYPE = 0x80000002;     // error code, major severity
inline constexpr UINT32 STORE_REPORT_FLASH_ERROR = 0x00051008;    // a flash operation failed
inline constexpr UINT32 STORE_REPORT_PROGRESS_TYPE = 0x00000001;  // progress code
inline constexpr UINT32 STORE_REPORT_REWRITE = 0x03108001;        // a store rewrite begins

// Returns the size of the volume header (extension included, rounded up to 8), or 0 when the
// header is invalid. Reads at most AREA_HEADER_READ_SPAN bytes of Image.
UINT32 HeaderSize(const UINT8* Image);

// Returns the offset of the first record, HeaderSize + 24, or 0 when the header is invalid or the
// header and file header do not fit in Size bytes.
UINT32 BodyOffset(const UINT8* Image, UINTN Size);

// Returns the area state that a stored State byte gives (0xFF, nothing set, reads as invalid).
UINT8 StateFromStoredByte(UINT8 Stored);

// Returns the area state of the Size-byte image: AREA_STATE_INVALID when the header is invalid or
// its State byte lies outside the Size bytes, else the state of that byte.
UINT8 AreaState(const UINT8* Image, UINTN Size);

// Returns true when State has the data-valid bit and none of the bits 0xE0.
bool AreaUsable(UINT8 State);

// Returns true when the main area should stay in use rather than the spare; *SpareUsable
// (optional) receives whether the spare is usable.
bool PreferMain(UINT8 MainState, UINT8 SpareState, bool* SpareUsable);
