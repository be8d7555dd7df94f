// Test-only store image writer: every byte is placed here from the record layout (header, GUID or
// index, name, data, extension, GuidStore), without calling the driver's record code.
#include "tests/support/StoreImageBuilder.h"

#include <cstring>
#include <stdexcept>

namespace test {
namespace {

// Assembles store images in memory. Records grow upwards from the body offset and GUIDs grow
// downwards from the image end; free_ and guidLimit() mark the two edges, and no append may make
// them cross. AppendVariable and AppendContinuation prepare the part after the header and pass it
// to Write, which adds header, extension and checksum and copies the record in. The editing
// methods then change bytes in place without moving free_ or renewing a checksum, which is how
// damaged stores are made. Descriptor presents the result as a StoreDescriptor.
constexpr size_t kHeader = 10;
constexpr size_t kGuid = 16;
constexpr size_t kDigest = 32;

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutGuid(std::vector<uint8_t>& out, const EFI_GUID& guid) {
  uint8_t raw[kGuid];
  std::memcpy(raw, &guid, kGuid);
  out.insert(out.end(), raw, raw + kGuid);
}

// Next is a 24-bit little-endian distance from this record's start to the next one in its chain,
// not an image offset.
uint32_t ReadNext(const uint8_t* record) {
  return record[6] | (uint32_t{record[7]} << 8) | (uint32_t{record[8]} << 16);
}

void Require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("StoreImageBuilder: ") + what);
}

}  // namespace

StoreImageBuilder::StoreImageBuilder(size_t size, uint32_t bodyOffset)
    : image_(size, 0xFF), bodyOffset_(bodyOffset), free_(bodyOffset) {
  Require(bodyOffset <= size, "body offset beyond the image");
}

// The end of the space for records: a 0x200-byte image with two GUIDs gives 0x1E0. The comparison
// keeps the unsigned subtraction from wrapping.
size_t StoreImageBuilder::guidLimit() const {
  const size_t guidBytes = kGuid * guids_.size();
  return image_.size() >= guidBytes ? image_.size() - guidBytes : 0;
}

// A GUID already stored keeps its index, so records with the same GUID share one entry. The limit
// of 256 comes from the index being one byte.
uint8_t StoreImageBuilder::AddGuid(const EFI_GUID& guid) {
  for (size_t i = 0; i < guids_.size(); ++i) {
    if (std::memcmp(&guids_[i], &guid, kGuid) == 0) return static_cast<uint8_t>(i);
  }
  Require(guids_.size() < 256, "GuidStore full");
  // Checked before the GUID is added, so the new entry cannot overwrite the end of the last
  // record.
  Require(guidLimit() >= free_ + kGuid, "no room for another GUID");
  guids_.push_back(guid);
  // GUID i occupies the 16 bytes that end 16*i bytes before the end of the image.
  std::memcpy(image_.data() + image_.size() - kGuid * guids_.size(), &guid, kGuid);
  return static_cast<uint8_t>(guids_.size() - 1);
}

// Returns the byte that brings the sum to a multiple of 256: a sum of 0x1A3 gives 0x100 - 0xA3 =
// 0x5D. A low byte of 0 gives 0x100, which the cast turns into 0.
uint8_t StoreImageBuilder::ChecksumFor(const uint8_t* record, size_t size, size_t checksumOffset) {
  unsigned sum = record[4] + record[5] + record[9];
  for (size_t i = kHeader; i < size; ++i) {
    if (i != checksumOffset) sum += record[i];
  }
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// Builds the whole record in a local vector and touches the image only after the size checks, so a
// refused record leaves the image bytes and free_ alone. nameOffset and dataOffset count from the
// record start; the offsets returned count from the image start.
RecordOffsets StoreImageBuilder::Write(uint8_t flags, const std::vector<uint8_t>& body,
                                       size_t nameOffset, size_t dataOffset,
                                       const std::vector<uint8_t>& data,
                                       const RecordOptions& options, bool firstRecord) {
  flags |= options.extraFlags;
  if (options.valid) flags |= NVAR_VALID;

  // The extension: flags, [timestamp, [digest]], [checksum byte], u16 E.
  std::vector<uint8_t> extension;
  size_t checksumAt = 0;  // offset inside the extension
  if (options.auth || options.checksum) {
    flags |= NVAR_EXTENSION;
    uint8_t extFlags = options.checksum ? EXT_CHECKSUM : 0;
    if (options.auth) {
      flags |= NVAR_AUTHENTICATED;
      // The kind and the digest belong to the first record of a chain; a continuation has just the
      // timestamp.
      if (firstRecord) extFlags |= options.auth->kind;
    }
    extension.push_back(extFlags);
    if (options.auth) {
      PutU64(extension, options.auth->timestamp);
      if (firstRecord) {
        Require(options.auth->digest.size() == kDigest, "digest must be 32 bytes");
        extension.insert(extension.end(), options.auth->digest.begin(), options.auth->digest.end());
      }
    }
    if (options.checksum) {
      checksumAt = extension.size();
      extension.push_back(0);
    }
    // The size counts its own two bytes: flags and checksum alone give 2 + 2 = 4. Being last, it
    // lets the extension be located from the record's end.
    PutU16(extension, static_cast<uint16_t>(extension.size() + 2));
  }

  std::vector<uint8_t> record(kHeader, 0xFF);
  record.insert(record.end(), body.begin(), body.end());
  record.insert(record.end(), data.begin(), data.end());
  const size_t extensionOffset = record.size();
  record.insert(record.end(), extension.begin(), extension.end());
  Require(record.size() <= 0xFFFF, "record too large");
  // The first comparison must come first, or the subtraction in the second could wrap and let an
  // oversized record through.
  Require(record.size() <= guidLimit() && free_ <= guidLimit() - record.size(),
          "record does not fit below the GuidStore");

  const uint16_t size = static_cast<uint16_t>(record.size());
  record[4] = static_cast<uint8_t>(size);
  record[5] = static_cast<uint8_t>(size >> 8);
  record[9] = flags;  // Next stays erased (0xFFFFFF): the chain ends here.
  // Size and flags are part of the sum and so must be set by now. The signature and Next are not,
  // so signing below and a later SetNext leave the checksum valid.
  if (options.checksum) {
    const size_t at = extensionOffset + checksumAt;
    record[at] = ChecksumFor(record.data(), record.size(), at);
  }
  if (options.sign) {
    record[0] = 'N';
    record[1] = 'V';
    record[2] = 'A';
    record[3] = 'R';
  }

  RecordOffsets out;
  out.record = free_;
  out.name = free_ + nameOffset;
  out.data = free_ + dataOffset;
  out.extension = free_ + extensionOffset;
  out.size = size;
  std::memcpy(image_.data() + free_, record.data(), record.size());
  free_ += record.size();
  lastRecordSize_ = record.size();
  return out;
}

RecordOffsets StoreImageBuilder::AppendVariable(const VariableContent& spec) {
  bool ascii = spec.nameForm == NameForm::Ascii;
  // The automatic choice is 8-bit when no character is above 0xFF, which includes an empty name.
  if (spec.nameForm == NameForm::Auto) {
    ascii = true;
    for (char16_t c : spec.name)
      ascii = ascii && c < 0x100;
  }

  uint8_t flags = 0;
  std::vector<uint8_t> body;
  uint8_t index = 0;
  if (spec.guidInline) {
    flags |= NVAR_GUID_INLINE;
    PutGuid(body, spec.guid);
  } else {
    // An index given by the caller is written as it is and adds no GUID, so a record can refer to
    // an entry that does not exist. AddGuid runs before Write, so its GUID stays stored even if
    // the record is then refused.
    index = spec.guidIndex ? *spec.guidIndex : AddGuid(spec.guid);
    body.push_back(index);
  }
  const size_t nameOffset = kHeader + body.size();
  if (ascii) {
    flags |= NVAR_ASCII_NAME;
    for (char16_t c : spec.name) {
      Require(c < 0x100, "8-bit name with a character above 0xFF");
      body.push_back(static_cast<uint8_t>(c));
    }
    body.push_back(0);
  } else {
    for (char16_t c : spec.name)
      PutU16(body, c);
    PutU16(body, 0);
  }
  const size_t dataOffset = kHeader + body.size();
  RecordOffsets out = Write(flags, body, nameOffset, dataOffset, spec.data, spec.options, true);
  out.guidIndex = index;
  return out;
}

// Takes the offset of the chain's first record and appends to its end, wherever that is. With link
// false the record is written but nothing points to it.
RecordOffsets StoreImageBuilder::AppendContinuation(size_t firstOffset,
                                                    const std::vector<uint8_t>& data,
                                                    const RecordOptions& options, bool link) {
  Require(firstOffset + kHeader <= free_, "no record at the first offset");
  // Find the chain's last record by following Next; the builder only ever links forward.
  size_t last = firstOffset;
  for (;;) {
    const uint32_t next = ReadNext(image_.data() + last);
    if (next == NVAR_NO_NEXT) break;
    // A zero distance would loop forever, and one past free_ would read bytes that are not
    // records.
    Require(next != 0 && last + next + kHeader <= free_, "chain leaves the records");
    last += next;
  }
  RecordOffsets out = Write(NVAR_DATA_ONLY, {}, kHeader, kHeader, data, options, false);
  // With records at 0, 57 and 79, the second gets 79 - 57 = 22.
  if (link) SetNext(last, static_cast<uint32_t>(out.record - last));
  return out;
}

// Adds bytes without giving them a header, yet counts them as the last record for Descriptor.
size_t StoreImageBuilder::AppendRaw(const std::vector<uint8_t>& bytes) {
  Require(bytes.size() <= guidLimit() && free_ <= guidLimit() - bytes.size(),
          "raw bytes do not fit below the GuidStore");
  const size_t at = free_;
  std::memcpy(image_.data() + at, bytes.data(), bytes.size());
  free_ += bytes.size();
  lastRecordSize_ = bytes.size();
  return at;
}

// Clears the valid bit of this one record; its other bytes and the rest of its chain stay as they
// are.
void StoreImageBuilder::Retire(size_t offset) {
  Require(offset + kHeader <= image_.size(), "no record there");
  image_[offset + 9] &= static_cast<uint8_t>(~NVAR_VALID);
}

void StoreImageBuilder::Unsign(size_t offset) {
  SetBytes(offset, {0xFF, 0xFF, 0xFF, 0xFF});
}

// Erases the record from byte keep on, like a write that stopped there: keep 10 leaves only the
// header. free_ still counts the full size.
void StoreImageBuilder::Truncate(size_t offset, size_t keep) {
  Require(offset + kHeader <= image_.size(), "no record there");
  // Read before the loop, because a keep below 6 erases the size field itself.
  const size_t size = image_[offset + 4] | (size_t{image_[offset + 5]} << 8);
  for (size_t i = keep; i < size && offset + i < image_.size(); ++i)
    image_[offset + i] = 0xFF;
}

void StoreImageBuilder::SetNext(size_t offset, uint32_t next) {
  SetBytes(offset + 6, {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8),
                        static_cast<uint8_t>(next >> 16)});
}

void StoreImageBuilder::SetBytes(size_t offset, const std::vector<uint8_t>& bytes) {
  // Subtracting after the offset check avoids an overflow that offset + size could have.
  Require(offset <= image_.size() && bytes.size() <= image_.size() - offset,
          "bytes outside the image");
  std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
}

// The descriptor points into image_, so it is valid only while the builder lives. Appending later
// changes the bytes it sees but not its FreePointer or counts.
StoreDescriptor StoreImageBuilder::Descriptor(uint8_t flags, DescriptorMode mode) {
  StoreDescriptor d{};
  d.Image = image_.data();
  d.Size = image_.size();
  d.Flags = flags;
  d.BodyOffset = bodyOffset_;
  d.Operations = nullptr;
  d.EnumerationHint = nullptr;
  d.GuidStoreTop = image_.data() + image_.size() - kGuid;
  d.FirstRecord = image_.data() + bodyOffset_;
  switch (mode) {
    // Takes the builder's own bookkeeping as the result of a scan.
    case DescriptorMode::Scanned:
      d.FreePointer = image_.data() + free_;
      d.GuidCount = guidCount();
      d.LastRecordSize = static_cast<UINT16>(lastRecordSize_);
      break;
    case DescriptorMode::Unscanned:
      d.FreePointer = image_.data() + image_.size();
      d.GuidCount = 0;
      d.LastRecordSize = 0;
      break;
    case DescriptorMode::Refreshed:
      // Cleared so that these pointers can come only from RefreshStore.
      d.GuidStoreTop = nullptr;
      d.FreePointer = nullptr;
      d.FirstRecord = nullptr;
      RefreshStore(&d);
      break;
  }
  return d;
}

}  // namespace test
