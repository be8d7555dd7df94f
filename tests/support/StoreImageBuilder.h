// Test-only writer of store images: lays NVAR records, continuations and the GuidStore down byte by
// byte from the record format, independently of the driver's writers, so that reading tests can
// build exactly the image (sound, damaged or half-written) that a case needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

namespace test {

// How a record stores its name.
enum class NameForm {
  Auto,   // 8-bit when every character is below 0x100 (what the writers do), else UTF-16
  Ascii,  // 8-bit characters; every character must be below 0x100
  Utf16,  // UTF-16 code units
};

// The authentication part of an extension. A first record carries Kind, Timestamp and Digest
// (extension of 43 bytes); a continuation carries flags 0 and Timestamp (11 bytes).
struct AuthExtension {
  uint8_t kind = EXT_AUTH_TIME_BASED;  // EXT_AUTH_TIME_BASED or EXT_AUTH_COUNT_BASED
  uint64_t timestamp = 0;
  std::vector<uint8_t> digest = std::vector<uint8_t>(32, 0);  // exactly 32 bytes
};

// What a record holds besides its data. Defaults give a plain, current, signed record.
struct RecordOptions {
  uint8_t extraFlags = 0;             // NVAR_RUNTIME, NVAR_HW_ERROR, ... added to Flags
  bool valid = true;                  // NVAR_VALID set
  bool sign = true;                   // Signature programmed; false leaves it erased (0xFFFFFFFF)
  std::optional<AuthExtension> auth;  // sets NVAR_AUTHENTICATED and NVAR_EXTENSION
  bool checksum = false;              // adds a checksum byte (sets NVAR_EXTENSION, EXT_CHECKSUM)
};

// A first record of a variable.
struct VariableContent {
  std::u16string name;
  EFI_GUID guid{};
  std::vector<uint8_t> data;
  NameForm nameForm = NameForm::Auto;
  bool guidInline = false;           // false: a 1-byte index into the GuidStore
  std::optional<uint8_t> guidIndex;  // forces this index (the GUID is then not added)
  RecordOptions options;
};

// A first record of name/guid holding data, with extra flags (NVAR_RUNTIME, ...).
inline VariableContent Variable(const std::u16string& name, const EFI_GUID& guid,
                                const std::vector<uint8_t>& data, uint8_t extraFlags = 0) {
  VariableContent content;
  content.name = name;
  content.guid = guid;
  content.data = data;
  content.options.extraFlags = extraFlags;
  return content;
}

// Where the builder put a record, as offsets from the start of the image.
struct RecordOffsets {
  size_t record = 0;      // the header
  size_t name = 0;        // the name (first records), else equal to data
  size_t data = 0;        // the data
  size_t extension = 0;   // the extension, or record + size when there is none
  size_t size = 0;        // the record's Size
  uint8_t guidIndex = 0;  // the GuidStore index used (index form only)
};

// How Descriptor() fills the derived fields.
enum class DescriptorMode {
  Scanned,    // as after a scan: free pointer after the last record written, GUID count known
  Unscanned,  // as after loading: free pointer at the image end, GUID count 0
  Refreshed,  // the raw fields only, then the driver's RefreshStore
};

class StoreImageBuilder {
 public:
  // An erased image (all 0xFF) of size bytes whose records begin at bodyOffset.
  explicit StoreImageBuilder(size_t size, uint32_t bodyOffset = 0);

  // Returns the image bytes; pointers into them stay valid for the builder's lifetime.
  std::vector<uint8_t>& image() { return image_; }
  const std::vector<uint8_t>& image() const { return image_; }
  // Returns the address of the byte at offset.
  uint8_t* At(size_t offset) { return image_.data() + offset; }
  // Returns the record at offset.
  const NvarRecord* RecordAt(size_t offset) const {
    return reinterpret_cast<const NvarRecord*>(image_.data() + offset);
  }
  // Returns the offset of the first byte after the last record appended.
  size_t freeOffset() const { return free_; }
  // Returns the number of GUIDs in the GuidStore.
  uint16_t guidCount() const { return static_cast<uint16_t>(guids_.size()); }

  // Returns the GuidStore index of guid, adding it at the bottom of the GuidStore when new.
  uint8_t AddGuid(const EFI_GUID& guid);

  // Appends a first record. Returns where it went.
  RecordOffsets AppendVariable(const VariableContent& spec);
  // Appends a data-only continuation of the chain that starts at firstOffset and, when link is
  // set, links it by programming Next of the chain's last record (found by following Next).
  // Returns where it went.
  RecordOffsets AppendContinuation(size_t firstOffset, const std::vector<uint8_t>& data,
                                   const RecordOptions& options = {}, bool link = true);
  // Appends raw bytes at the free offset (a damaged or foreign record). Returns their offset.
  size_t AppendRaw(const std::vector<uint8_t>& bytes);

  // Clears NVAR_VALID of the record at offset.
  void Retire(size_t offset);
  // Erases the record's signature, as if its programming stopped before the last step.
  void Unsign(size_t offset);
  // Erases every byte of the record at offset from keep onward (a record cut short by power loss).
  void Truncate(size_t offset, size_t keep);
  // Sets Next of the record at offset (24 bits).
  void SetNext(size_t offset, uint32_t next);
  // Overwrites bytes at offset.
  void SetBytes(size_t offset, const std::vector<uint8_t>& bytes);
  // Overwrites one byte.
  void SetByte(size_t offset, uint8_t value) { SetBytes(offset, {value}); }

  // Returns a descriptor for the image with the given store flags, filled as mode says.
  StoreDescriptor Descriptor(uint8_t flags = STORE_NON_VOLATILE,
                             DescriptorMode mode = DescriptorMode::Scanned);

  // The checksum byte that makes a record's Size, Flags and bytes from offset 10 on sum to zero,
  // given every other byte already in place and the checksum byte itself counted as zero.
  static uint8_t ChecksumFor(const uint8_t* record, size_t size, size_t checksumOffset);

 private:
  RecordOffsets Write(uint8_t flags, const std::vector<uint8_t>& body, size_t nameOffset,
                      size_t dataOffset, const std::vector<uint8_t>& data,
                      const RecordOptions& options, bool firstRecord);
  size_t guidLimit() const;

  std::vector<uint8_t> image_;
  uint32_t bodyOffset_;
  size_t free_;
  size_t lastRecordSize_ = 0;
  std::vector<EFI_GUID> guids_;
};

}  // namespace test
