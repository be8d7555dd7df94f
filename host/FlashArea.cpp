// Laying out and reading the header of a store area.
#include "host/FlashArea.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

// Turns a FlashAreaLayout into the bytes of a store area and reads such bytes back into a
// FlashAreaInfo. WriteFlashArea fills the area with 0xFF and then lays the volume header, optional
// extension header and file header over it from the front; BuildFlashArea does the same into a
// fresh vector. InspectFlashArea works in two stages: it first collects raw header fields with
// bounds-checked reads, then derives the header size and file fields only if the header passes
// stricter checks. Both directions share VolumeHeaderChecksum and the 72-byte header length. No
// state is kept between calls.
constexpr size_t kVolumeHeaderLength = 72;
constexpr size_t kFileHeaderSize = 24;
constexpr uint32_t kFvhSignature = 0x4856465F;
// PI: the file checksum byte when the file carries no data checksum.
constexpr uint8_t kFixedFileChecksum = 0xAA;

// Testing offset against size first keeps the subtraction from wrapping, and a field that does not
// fit entirely yields zero rather than a partial value. The copy also makes unaligned offsets
// usable.
template <typename T>
T Get(const uint8_t* bytes, size_t size, size_t offset) {
  T value{};
  if (offset <= size && sizeof(T) <= size - offset) std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

// Does no bounds check: the caller must have made sure that the value fits, as WriteFlashArea does
// with its size test.
template <typename T>
void Put(uint8_t* bytes, size_t offset, T value) {
  std::memcpy(bytes + offset, &value, sizeof(T));
}

}  // namespace

// Adds little-endian words and returns the two's complement of the sum, so words adding up to
// 0x1234 give 0xEDCC and a sum of 0 gives 0. An odd last byte is left out.
uint16_t VolumeHeaderChecksum(const uint8_t* header, size_t headerLength) {
  uint16_t sum = 0;
  for (size_t offset = 0; offset + 1 < headerLength; offset += 2) {
    // Skipping the stored checksum lets the same function create it and verify it without clearing
    // the field first.
    if (offset == offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)) continue;
    sum = static_cast<uint16_t>(sum + (header[offset] | (header[offset + 1] << 8)));
  }
  return static_cast<uint16_t>(0x10000 - sum);
}

size_t LayoutHeaderSize(const FlashAreaLayout& layout) {
  if (layout.extHeaderSize == 0) return kVolumeHeaderLength;
  // Adding 7 and masking the low three bits rounds up: a 20-byte extension header gives 72 + 20 =
  // 92, which becomes 96.
  return (kVolumeHeaderLength + layout.extHeaderSize + 7) & ~size_t{7};
}

void WriteFlashArea(uint8_t* area, const FlashAreaLayout& layout) {
  const size_t headerSize = LayoutHeaderSize(layout);
  // An area exactly as large as the headers is accepted and has an empty body.
  if (layout.areaSize < headerSize + kFileHeaderSize) {
    std::fprintf(stderr, "WriteFlashArea: %zu bytes cannot hold the headers\n", layout.areaSize);
    std::abort();
  }
  std::memset(area, 0xFF, layout.areaSize);
  // Volume header.
  std::memset(area, 0, kVolumeHeaderLength);
  Put(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), layout.fileSystemGuid);
  // FvLength covers the whole area, headers included, not just the body.
  Put<uint64_t>(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), layout.areaSize);
  Put<uint32_t>(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), kFvhSignature);
  Put<uint32_t>(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), layout.attributes);
  Put<uint16_t>(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), kVolumeHeaderLength);
  Put<uint16_t>(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset),
                layout.extHeaderSize != 0 ? kVolumeHeaderLength : 0);
  area[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = layout.revision;
  // One run of equal blocks describes the area: 0x10000 bytes give 16 blocks of 4096. The {0, 0}
  // entry after it ends the map, which is where InspectFlashArea stops reading.
  const EFI_FV_BLOCK_MAP_ENTRY blocks = {
      static_cast<uint32_t>(layout.areaSize / kFlashAreaBlockSize),
      static_cast<uint32_t>(kFlashAreaBlockSize)};
  Put(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap), blocks);
  Put(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + sizeof(blocks),
      EFI_FV_BLOCK_MAP_ENTRY{0, 0});
  // Must come after the other volume header fields are stored, since the sum covers them; changing
  // one later makes the checksum stale.
  Put<uint16_t>(area, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum),
                VolumeHeaderChecksum(area, kVolumeHeaderLength));
  // Extension header: its name and size, the rest zero; the padding to 8 stays erased.
  if (layout.extHeaderSize != 0) {
    std::memset(area + kVolumeHeaderLength, 0, layout.extHeaderSize);
    Put(area, kVolumeHeaderLength + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, FvName),
        layout.volumeName);
    Put<uint32_t>(area,
                  kVolumeHeaderLength + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize),
                  layout.extHeaderSize);
  }
  // File header: a raw file that fills the rest of the area.
  uint8_t* file = area + headerSize;
  // Clearing the header first matters for the checksum below, which relies on the IntegrityCheck
  // and State bytes still being zero.
  std::memset(file, 0, kFileHeaderSize);
  Put(file, offsetof(EFI_FFS_FILE_HEADER, Name), layout.fileName);
  file[offsetof(EFI_FFS_FILE_HEADER, Type)] = layout.fileType;
  // The size counts the file header too and is capped at what three bytes can hold. For 0x10000
  // bytes with a 72-byte header it is 0xFFB8, stored as B8 FF 00.
  const uint32_t fileSize =
      static_cast<uint32_t>(std::min<size_t>(layout.areaSize - headerSize, 0xFFFFFF));
  file[offsetof(EFI_FFS_FILE_HEADER, Size) + 0] = static_cast<uint8_t>(fileSize);
  file[offsetof(EFI_FFS_FILE_HEADER, Size) + 1] = static_cast<uint8_t>(fileSize >> 8);
  file[offsetof(EFI_FFS_FILE_HEADER, Size) + 2] = static_cast<uint8_t>(fileSize >> 16);
  // The header checksum byte makes the 8-bit sum of the header zero, with the State byte and the
  // file checksum byte counted as zero.
  uint8_t sum = 0;
  for (size_t i = 0; i < kFileHeaderSize; ++i)
    sum = static_cast<uint8_t>(sum + file[i]);
  file[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = static_cast<uint8_t>(0x100 - sum);
  // This byte and State are written only after the sum is taken. State can therefore change later
  // without invalidating the header checksum.
  file[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] = kFixedFileChecksum;
  file[offsetof(EFI_FFS_FILE_HEADER, State)] = layout.stateByte;
}

std::vector<uint8_t> BuildFlashArea(const FlashAreaLayout& layout) {
  std::vector<uint8_t> area(layout.areaSize);
  WriteFlashArea(area.data(), layout);
  return area;
}

FlashAreaInfo InspectFlashArea(const uint8_t* area, size_t size) {
  FlashAreaInfo info;
  info.signatureValid =
      Get<uint32_t>(area, size, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) == kFvhSignature;
  info.fvLength = Get<uint64_t>(area, size, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  info.attributes = Get<uint32_t>(area, size, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
  info.headerLength = Get<uint16_t>(area, size, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  info.checksum = Get<uint16_t>(area, size, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum));
  info.extHeaderOffset =
      Get<uint16_t>(area, size, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  info.revision = Get<uint8_t>(area, size, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision));
  // VolumeHeaderChecksum indexes the bytes directly, so the length claimed by the header must lie
  // within the given size before it is used.
  if (info.headerLength >= kVolumeHeaderLength && info.headerLength <= size) {
    info.checksumValid = VolumeHeaderChecksum(area, info.headerLength) == info.checksum;
    for (size_t offset = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
         offset + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= info.headerLength;
         offset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
      const auto entry = Get<EFI_FV_BLOCK_MAP_ENTRY>(area, size, offset);
      // Only an entry with both fields zero ends the map; without one, the loop stops at the
      // header length.
      if (entry.NumBlocks == 0 && entry.Length == 0) break;
      info.blockMap.push_back(entry);
    }
  }
  if (info.extHeaderOffset != 0) {
    info.extHeaderSize = Get<uint32_t>(
        area, size, info.extHeaderOffset + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
  }

  // Stricter than the test above: a longer header still gets its checksum and block map reported,
  // but headerSize and bodyOffset stay 0. A wrong checksum does not stop the parse here.
  if (!info.signatureValid || info.headerLength != kVolumeHeaderLength) return info;
  if (info.extHeaderOffset == 0) {
    info.headerSize = kVolumeHeaderLength;
  } else if (info.extHeaderOffset >= 72 && info.extHeaderOffset <= 212 &&
             info.extHeaderSize >= 20 && info.extHeaderSize <= 160) {
    // Rounds up like LayoutHeaderSize but starts from the stored offset: offset 72 with size 20
    // gives 96.
    info.headerSize = (info.extHeaderOffset + info.extHeaderSize + 7) & ~size_t{7};
  } else {
    return info;
  }
  // Comparing headerSize with size first keeps the subtraction from wrapping. On failure
  // headerSize returns to 0, so that a nonzero value means the file header can be read.
  if (info.headerSize > size || kFileHeaderSize > size - info.headerSize) {
    info.headerSize = 0;
    return info;
  }
  info.bodyOffset = info.headerSize + kFileHeaderSize;
  const uint8_t* file = area + info.headerSize;
  std::memcpy(&info.fileName, file + offsetof(EFI_FFS_FILE_HEADER, Name), sizeof(EFI_GUID));
  info.fileType = file[offsetof(EFI_FFS_FILE_HEADER, Type)];
  info.fileSize = file[offsetof(EFI_FFS_FILE_HEADER, Size)] |
                  (file[offsetof(EFI_FFS_FILE_HEADER, Size) + 1] << 8) |
                  (file[offsetof(EFI_FFS_FILE_HEADER, Size) + 2] << 16);
  info.stateOffset = info.headerSize + offsetof(EFI_FFS_FILE_HEADER, State);
  info.stateByte = area[info.stateOffset];
  // The stored byte is inverted, so 0xF0 reads as 0x0F. An erased 0xFF would invert to 0 and is
  // mapped to 0x20 instead.
  info.areaState = info.stateByte == 0xFF ? 0x20 : static_cast<uint8_t>(info.stateByte ^ 0xFF);
  return info;
}

}  // namespace host
