// Host helpers that lay out a store area as a flash part holds it (firmware volume header with
// its block map and optional extension header, the one file header, an erased body) and read
// those fields back. Used by tests and by the varsmm tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/uefi/Pi.h"

namespace host {

// {CEF5B9A3-476D-497F-9FDC-E98143E0422C}: the name of the file that holds the store records.
inline constexpr EFI_GUID kNvramFileGuid = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};

inline constexpr size_t kFlashAreaBlockSize = 4096;

// What a new area holds.
struct FlashAreaLayout {
  size_t areaSize = 0;       // bytes of the area (FvLength); a multiple of 4 KiB for the block map
  uint8_t stateByte = 0xF0;  // the file header's State byte as stored (0xF0: area in use)
  // Bytes of the extension header placed at offset 72, 0 for none (valid: 20..160).
  uint32_t extHeaderSize = 0;
  EFI_GUID fileSystemGuid{};  // the volume's file system
  EFI_GUID volumeName{};      // the extension header's FvName
  EFI_GUID fileName = kNvramFileGuid;
  uint32_t attributes = 0;  // the volume attributes
  uint8_t revision = 2;
  uint8_t fileType = EFI_FV_FILETYPE_RAW;
};

// Returns the 16-bit value that makes the 16-bit word sum of the headerLength-byte header zero,
// the checksum field counted as zero.
uint16_t VolumeHeaderChecksum(const uint8_t* header, size_t headerLength);

// Returns the header size an area with this layout has: 72, or 72 + the extension header rounded
// up to a multiple of 8.
size_t LayoutHeaderSize(const FlashAreaLayout& layout);

// Returns a whole area: volume header, extension header, file header, the rest 0xFF.
std::vector<uint8_t> BuildFlashArea(const FlashAreaLayout& layout);
// Writes the same area into area[0 .. layout.areaSize). An area too small for the headers aborts.
void WriteFlashArea(uint8_t* area, const FlashAreaLayout& layout);

// What the header of an area says. Fields that lie beyond the bytes given read as zero.
struct FlashAreaInfo {
  bool signatureValid = false;  // "_FVH"
  uint64_t fvLength = 0;
  uint32_t attributes = 0;
  uint16_t headerLength = 0;
  uint16_t checksum = 0;
  bool checksumValid = false;  // the 16-bit word sum of the header is zero
  uint16_t extHeaderOffset = 0;
  uint32_t extHeaderSize = 0;  // 0 without an extension header
  uint8_t revision = 0;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> blockMap;  // up to (not including) the {0, 0} entry
  // Header size by the back end's rules (invalid signature, header length, extension offset or
  // size: 0), and the body offset (header size + 24, 0 when invalid or beyond the area).
  size_t headerSize = 0;
  size_t bodyOffset = 0;
  // The file header at headerSize (valid only with bodyOffset not 0).
  EFI_GUID fileName{};
  uint8_t fileType = 0;
  uint32_t fileSize = 0;  // 24-bit
  size_t stateOffset = 0;
  uint8_t stateByte = 0xFF;
  uint8_t areaState = 0x20;  // stateByte inverted, 0xFF and invalid headers reading 0x20
};

// Reads the header fields of the size-byte area.
FlashAreaInfo InspectFlashArea(const uint8_t* area, size_t size);
inline FlashAreaInfo InspectFlashArea(const std::vector<uint8_t>& area) {
  return InspectFlashArea(area.data(), area.size());
}

}  // namespace host
