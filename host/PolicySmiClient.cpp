// The caller's side of the variable policy SMI handler: each frame laid out byte by byte, sent
// through the Machine's SMI and read back from the same bytes; and the policy entry format, built
// and decoded independently of the engine.
#include "host/PolicySmiClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/smi/PolicySmiHandler.h"

namespace host {

namespace {

using Bytes = std::vector<uint8_t>;

// Offsets in a frame and in an entry.
constexpr size_t kResultOffset = 12;
constexpr size_t kParameterOffset = POLICY_SMI_HEADER_SIZE;
constexpr size_t kDumpTotalOffset = kParameterOffset + 4;
constexpr size_t kDumpPageSizeOffset = kParameterOffset + 8;
constexpr size_t kDumpHasMoreOffset = kParameterOffset + 12;
constexpr size_t kEntryHeader = sizeof(VariablePolicyEntry);                // 44
// The state block fills the gap between the header and the controlling name: a 16-byte GUID at 44,
// the value byte at 60, a zero byte at 61, then the name at 62.
constexpr size_t kStateNameOffset = VARIABLE_POLICY_VAR_STATE_NAME_OFFSET;  // 62

// Does no bounds check: bytes must already be at least offset + size long. Copying with memcpy
// instead of through a typed pointer keeps fields at unaligned offsets valid, and values go in the
// host's byte order.
void Put(Bytes& bytes, size_t offset, const void* value, size_t size) {
  std::memcpy(bytes.data() + offset, value, size);
}
void Put32(Bytes& bytes, size_t offset, uint32_t value) {
  Put(bytes, offset, &value, sizeof(value));
}
void Put16(Bytes& bytes, size_t offset, uint16_t value) {
  Put(bytes, offset, &value, sizeof(value));
}
uint64_t Get64(const uint8_t* bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}
uint32_t Get32(const uint8_t* bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}
uint16_t Get16(const uint8_t* bytes, size_t offset) {
  uint16_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

// A frame of length bytes for command, its parameters zero.
Bytes Frame(uint32_t command, size_t length) {
  // The zero fill covers the result field and the parameters, so a reply field the handler leaves
  // untouched reads back as 0. The length must be at least 12, because the three fixed fields are
  // written unchecked.
  Bytes frame(length, 0);
  Put32(frame, 0, POLICY_SMI_SIGNATURE);
  Put32(frame, 4, POLICY_SMI_REVISION);
  Put32(frame, 8, command);
  return frame;
}

// The name as UTF-16 with its terminator, appended to bytes.
void AppendName(Bytes& bytes, const std::u16string& name) {
  const size_t at = bytes.size();
  // One unit more than the name is added and zeroed, which becomes the terminator. An empty name
  // therefore still adds 2 bytes, and "Ab" adds 6.
  bytes.resize(at + (name.size() + 1) * sizeof(char16_t), 0);
  if (!name.empty()) std::memcpy(bytes.data() + at, name.data(), name.size() * sizeof(char16_t));
}

// Reads the UTF-16 name at [offset, end) of entry, which must end with its only terminator
// exactly at end. Returns false when it does not.
bool ReadTerminatedName(const uint8_t* entry, size_t offset, size_t end, std::u16string* name) {
  // The range must hold whole 2-byte units and at least the terminator. Testing end < offset first
  // keeps the unsigned subtractions from wrapping.
  if (end < offset || (end - offset) % 2 != 0 || end - offset < 2) return false;
  const size_t units = (end - offset) / 2;
  name->clear();
  for (size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(Get16(entry, offset + 2 * i));
    // The first zero unit settles the answer. In a range of 6 bytes units is 3, so a first zero at
    // i = 2 succeeds and one at i = 1 fails. On failure *name keeps the units read so far.
    if (unit == 0) return i == units - 1;
    name->push_back(unit);
  }
  return false;
}

// Where the first terminator of the UTF-16 text at [offset, end) ends, or 0 without one.
size_t TerminatorEnd(const uint8_t* entry, size_t offset, size_t end) {
  // The offset must not pass end, or the unsigned end - at would wrap; DecodePolicyTable checks
  // entrySize against kStateNameOffset before it calls. A found terminator gives at least 2, which
  // leaves 0 free to mean none.
  for (size_t at = offset; end - at >= 2; at += 2) {
    if (Get16(entry, at) == 0) return at + 2;
  }
  return 0;
}

}  // namespace

bool PolicyFields::operator==(const PolicyFields& other) const {
  // The state fields count only for lock type 3, in keeping with BuildPolicyEntry, which leaves
  // them out for other types. Testing this object's lockType is enough, as the return below also
  // demands equal lock types.
  const bool sameState = lockType != VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE ||
                         (SameGuid(stateNamespace, other.stateNamespace) &&
                          stateValue == other.stateValue && stateName == other.stateName);
  return SameGuid(nameSpace, other.nameSpace) && name == other.name && minSize == other.minSize &&
         maxSize == other.maxSize && mustHave == other.mustHave && cantHave == other.cantHave &&
         lockType == other.lockType && sameState;
}

std::vector<uint8_t> BuildPolicyEntry(const PolicyFields& fields) {
  // Bytes 41 to 43 are not set later and stay zero. The size at 4 and the name offset at 6 are
  // filled in last, since both depend on the names' lengths.
  Bytes entry(kEntryHeader, 0);
  Put32(entry, 0, VARIABLE_POLICY_ENTRY_REVISION);
  Put(entry, 8, &fields.nameSpace, sizeof(EFI_GUID));
  Put32(entry, 24, fields.minSize);
  Put32(entry, 28, fields.maxSize);
  Put32(entry, 32, fields.mustHave);
  Put32(entry, 36, fields.cantHave);
  entry[40] = fields.lockType;
  if (fields.lockType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
    // Grows the entry from 44 to 62 bytes first, because Put needs the room to exist. With the
    // state name "Ab" the entry reaches 62 + 6 = 68, which becomes nameOffset, and a name "X" then
    // ends it at 72.
    entry.resize(kStateNameOffset, 0);
    Put(entry, kEntryHeader, &fields.stateNamespace, sizeof(EFI_GUID));
    entry[kEntryHeader + 16] = fields.stateValue;
    AppendName(entry, fields.stateName);
  }
  const size_t nameOffset = entry.size();
  // Without a name, nameOffset equals the entry size. That is how the decoder tells a
  // namespace-wide policy from one with an empty name, whose terminator still takes 2 bytes.
  if (fields.name) AppendName(entry, *fields.name);
  // Size and name offset are 16-bit fields. nameOffset never exceeds the size, so this one check
  // covers both casts below.
  if (entry.size() > 0xFFFF) return {};
  Put16(entry, 4, static_cast<uint16_t>(entry.size()));
  Put16(entry, 6, static_cast<uint16_t>(nameOffset));
  return entry;
}

bool DecodePolicyTable(const uint8_t* table, size_t size, std::vector<PolicyFields>* entries,
                       std::string* error) {
  // Entries collect here and move to the caller only once the whole table has passed, so *entries
  // is untouched on failure. A size of 0 skips the loop and yields an empty list.
  std::vector<PolicyFields> decoded;
  size_t offset = 0;
  for (size_t index = 0; offset < size; ++index) {
    const std::string where =
        "entry " + std::to_string(index) + " at offset " + std::to_string(offset) + ": ";
    const size_t left = size - offset;
    // The order of the checks matters: the header must fit before its size field is read, and
    // requiring a size of at least 44 makes each pass move offset forward, so an entry of size 0
    // cannot loop for ever.
    if (left < kEntryHeader) {
      *error = where + "only " + std::to_string(left) + " bytes left, an entry header takes " +
               std::to_string(kEntryHeader);
      return false;
    }
    const uint8_t* entry = table + offset;
    const size_t entrySize = Get16(entry, 4);
    const size_t nameOffset = Get16(entry, 6);
    if (entrySize < kEntryHeader) {
      *error = where + "size " + std::to_string(entrySize) + " is below the header's " +
               std::to_string(kEntryHeader);
      return false;
    }
    if (entrySize > left) {
      *error = where + "size " + std::to_string(entrySize) + " passes the end of the table (" +
               std::to_string(left) + " bytes left)";
      return false;
    }
    const uint32_t version = Get32(entry, 0);
    if (version != VARIABLE_POLICY_ENTRY_REVISION) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%X", version);
      *error = where + "unknown version " + text;
      return false;
    }
    PolicyFields fields;
    std::memcpy(&fields.nameSpace, entry + 8, sizeof(EFI_GUID));
    fields.minSize = Get32(entry, 24);
    fields.maxSize = Get32(entry, 28);
    fields.mustHave = Get32(entry, 32);
    fields.cantHave = Get32(entry, 36);
    fields.lockType = entry[40];
    if (fields.lockType > VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
      *error = where + "unknown lock type " + std::to_string(fields.lockType);
      return false;
    }
    if (nameOffset > entrySize) {
      *error = where + "name offset " + std::to_string(nameOffset) + " passes its size " +
               std::to_string(entrySize);
      return false;
    }
    // Where the name must start: right after the header, or after the controlling name.
    size_t expectedNameOffset = kEntryHeader;
    if (fields.lockType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
      if (entrySize < kStateNameOffset) {
        *error = where + "size " + std::to_string(entrySize) +
                 " leaves no room for the variable-state block";
        return false;
      }
      std::memcpy(&fields.stateNamespace, entry + kEntryHeader, sizeof(EFI_GUID));
      fields.stateValue = entry[kEntryHeader + 16];
      expectedNameOffset = TerminatorEnd(entry, kStateNameOffset, entrySize);
      if (expectedNameOffset == 0) {
        *error = where + "the controlling variable's name has no terminator inside the entry";
        return false;
      }
      // The result can be ignored: TerminatorEnd stopped at the first zero unit, so this range
      // ends with its only terminator.
      ReadTerminatedName(entry, kStateNameOffset, expectedNameOffset, &fields.stateName);
    }
    // The parts must meet with no gap or overlap: an entry of lock type 0 has to give 44, and one
    // of type 3 with the controlling name "Ab" has to give 68.
    if (nameOffset != expectedNameOffset) {
      *error = where + "name offset " + std::to_string(nameOffset) + " where the name starts at " +
               std::to_string(expectedNameOffset);
      return false;
    }
    if (nameOffset != entrySize) {
      std::u16string name;
      if (!ReadTerminatedName(entry, nameOffset, entrySize, &name)) {
        *error = where + "the name does not end with its terminator at the entry's end";
        return false;
      }
      fields.name = name;
    }
    decoded.push_back(fields);
    offset += entrySize;
  }
  *entries = std::move(decoded);
  return true;
}

EFI_STATUS PolicySmiClient::Send(Bytes& frame) {
  size_t size = frame.size();
  const EFI_STATUS delivered = machine_.TriggerSmi(kVariablePolicySmiGuid, frame.data(), &size);
  // An SMI error returns before the result field is read, because a field still at its initial 0
  // would pass for EFI_SUCCESS.
  if (EFI_ERROR(delivered)) return delivered;
  return Get64(frame.data(), kResultOffset);
}

EFI_STATUS PolicySmiClient::Disable() {
  Bytes frame = Frame(POLICY_SMI_DISABLE, POLICY_SMI_HEADER_SIZE);
  return Send(frame);
}

EFI_STATUS PolicySmiClient::IsEnabled(bool* enabled) {
  Bytes frame = Frame(POLICY_SMI_IS_ENABLED, POLICY_SMI_IS_ENABLED_LENGTH);
  const EFI_STATUS status = Send(frame);
  if (status == EFI_SUCCESS && enabled != nullptr) *enabled = frame[kParameterOffset] != 0;
  return status;
}

EFI_STATUS PolicySmiClient::Register(const std::vector<uint8_t>& entry) {
  const size_t length = std::max(POLICY_SMI_REGISTER_MIN_LENGTH, kParameterOffset + entry.size());
  Bytes frame = Frame(POLICY_SMI_REGISTER, length);
  if (!entry.empty()) Put(frame, kParameterOffset, entry.data(), entry.size());
  return Send(frame);
}

EFI_STATUS PolicySmiClient::Lock() {
  Bytes frame = Frame(POLICY_SMI_LOCK, POLICY_SMI_HEADER_SIZE);
  return Send(frame);
}

EFI_STATUS PolicySmiClient::DumpPage(uint32_t page, PolicyDumpPage* out) {
  Bytes frame = Frame(POLICY_SMI_DUMP, POLICY_SMI_DUMP_MIN_LENGTH);
  Put32(frame, kParameterOffset, page);
  const EFI_STATUS status = Send(frame);
  // These fields are read even after an error. If the SMI changed nothing in the frame, they are 0
  // from the zero fill in Frame, and data comes out empty.
  out->totalSize = Get32(frame.data(), kDumpTotalOffset);
  out->pageSize = Get32(frame.data(), kDumpPageSizeOffset);
  out->hasMore = frame[kDumpHasMoreOffset] != 0;
  // The page never claims more than the frame holds.
  const size_t pageBytes = std::min<size_t>(out->pageSize, POLICY_SMI_DUMP_PAGE_SIZE);
  out->data.assign(frame.begin() + POLICY_SMI_DUMP_DATA_OFFSET,
                   frame.begin() + POLICY_SMI_DUMP_DATA_OFFSET + pageBytes);
  return status;
}

EFI_STATUS PolicySmiClient::Dump(std::vector<uint8_t>* table, std::string* problem) {
  const auto fail = [problem](const std::string& what) {
    if (problem != nullptr) *problem = what;
    return EFI_PROTOCOL_ERROR;
  };
  PolicyDumpPage start;
  EFI_STATUS status = DumpPage(0, &start);
  if (EFI_ERROR(status)) return status;
  const uint32_t total = start.totalSize;
  if (start.pageSize != 0)
    return fail("page 0 carried " + std::to_string(start.pageSize) + " bytes");
  if (total == 0) {
    table->clear();
    return EFI_SUCCESS;
  }
  if (!start.hasMore) return fail("page 0 announced " + std::to_string(total) + " bytes, no pages");
  // No room is set aside by the announced total: it is the handler's word, up to 4 GiB, and the
  // pages that follow have not yet shown that it holds.
  Bytes bytes;
  bool more = true;
  for (uint32_t page = 1; more; ++page) {
    PolicyDumpPage answer;
    status = DumpPage(page, &answer);
    if (EFI_ERROR(status)) return status;
    const std::string which = "page " + std::to_string(page) + ": ";
    if (answer.totalSize != total) {
      return fail(which + "total size " + std::to_string(answer.totalSize) + ", page 0 said " +
                  std::to_string(total));
    }
    // This cannot wrap: the check below holds each page to what is left, so bytes.size() never
    // passes total.
    const size_t left = total - bytes.size();
    if (answer.pageSize > POLICY_SMI_DUMP_PAGE_SIZE || answer.pageSize > left) {
      return fail(which + std::to_string(answer.pageSize) + " bytes, " + std::to_string(left) +
                  " left to fetch");
    }
    // A page that uses up the remainder must also clear the flag. With 100 bytes left, a page of
    // 100 with hasMore set fails here instead of leading to a request past the end.
    if (answer.hasMore && answer.pageSize == left) {
      return fail(which + "more pages announced with none left to fetch");
    }
    if (answer.hasMore && answer.pageSize != POLICY_SMI_DUMP_PAGE_SIZE) {
      return fail(which + "a short page of " + std::to_string(answer.pageSize) +
                  " bytes with more to come");
    }
    bytes.insert(bytes.end(), answer.data.begin(), answer.data.end());
    more = answer.hasMore;
  }
  // Catches a last page that ended early, since the checks in the loop only bound the sum from
  // above.
  if (bytes.size() != total) {
    return fail("the pages hold " + std::to_string(bytes.size()) + " of " + std::to_string(total) +
                " bytes");
  }
  *table = std::move(bytes);
  return EFI_SUCCESS;
}

}  // namespace host
