// libFuzzer target over the variable SMI handler of the whole VarSmm driver, started natively on
// the emulated platform: every input is a sequence of communication buffers (raw bytes or
// well-formed requests with fuzzed sizes) and platform events, each answer checked against the
// buffer rules.
//
// Input encoding: a sequence of operations until the input ends (at most kMaxOperations).
//   op byte   low nibble: the kind; high nibble: the request's offset in the communication area
//             (0..15, so unaligned starts occur).
//   kind 0, 13-15  raw: u16 length (little endian), then that many bytes (fewer when the input
//             ends first: the length shrinks to what is there).
//   kind 12   raw as kind 0, but the buffer lies in SMRAM: the handler must refuse it untouched.
//   kinds 1-10 well-formed requests, sent with filler up to the next 8-byte boundary so that the
//             request itself lies where the handler reads it: key byte (bits 0-2 and 6 the name,
//             bits 3-4 and 7 the GUID, bit 5 per kind), argument byte (per kind), skew byte (bits
//             0-1: 0 none, 1 the name size field, 2 the second size field (data size, name buffer
//             size), 3 the buffer length; bits 2-7 a signed delta added to it).
//     1  GetVariable: argument bits 0-3 the data room (kSizes).
//     2  SetVariable: argument bits 0-3 attributes (kAttributes), bits 4-7 data size (kSizes);
//        key bit 5 the append bit; the data bytes follow from key, argument and skew byte (its
//        first is their sum, so a skew byte without a field picks any one-byte value).
//     3  GetNextVariableName: argument + 1 bytes of name area; key bit 5 starts the walk again
//        (else it continues from the last name returned).
//     4  QueryVariableInfo: argument bits 0-3 attributes, bit 4 the append bit.
//     5  lock request (a lock policy for the variable).   6  runtime request.
//     7  write-restriction request.
//     8  set property: argument bit 0 read-only, bits 1-3 attributes, bits 4-7 minimum/maximum.
//     9  get property.
//     10 an unknown function code: 0xC000000000000009 + argument, or argument << 56 with key bit 5.
//   kind 11   platform event: next byte & 3: 0 ready-to-lock, 1 ready-to-boot, 2 end of boot
//             services, 3 runtime (the platform's own runtime request, after the earlier points).
//
// Every SMI fails the run (trap) on: a handler status other than EFI_SUCCESS, a changed length,
// SMRAM pool or pages left allocated, a Machine fault or missing service, a byte changed outside
// the request or between its start and the first aligned byte, a buffer answered that must stay
// untouched, a status other than the one the handler's own checks must give, a lock request
// answered otherwise than its lock policy says, a byte changed that the request's outputs do not
// cover, and a well-formed write that does not read back. From ready-to-lock on the memory-
// overwrite filter's verdicts are checked against a model of its lock, and a write of a variable
// that a lock request locked must be refused as write-protected.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/Poison.h"
#include "host/VarSmmPlatform.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/StartedDriver.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/smi/VariableSmiHandler.h"

namespace {

#define CHECK(condition)                                                                  \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "variable_smi_fuzz: check failed: %s (line %d)\n", #condition, \
                   __LINE__);                                                             \
      __builtin_trap();                                                                   \
    }                                                                                     \
  } while (0)

// VARIABLE_SMI_FUZZ_TRACE=1 prints every request and its status (for analysing a finding).
const bool kTrace = std::getenv("VARIABLE_SMI_FUZZ_TRACE") != nullptr;

constexpr size_t kMaxOperations = 64;
constexpr size_t kAreaSize = 0x4000;   // small, with a spare: reclaims happen
constexpr size_t kCommSize = 0x11000;  // a 64 KiB request at offset 15 fits
constexpr uint8_t kCanary = 0xA5;

constexpr size_t kVariableHeader = 48;
constexpr size_t kNextNameHeader = 32;
constexpr size_t kQueryRequest = 40;
constexpr size_t kLockHeader = 32;
constexpr size_t kPropertyHeader = 56;
constexpr size_t kPropertySize = 24;

const char16_t* const kNames[] = {u"A",
                                  u"Var",
                                  u"BootOrder",
                                  u"HwErrRecSupport",
                                  u"ZolPeiVarStr",
                                  u"",
                                  u"Boot0001",
                                  u"LongVariableNameThatFillsRecordsQuickly",
                                  u"MemoryOverwriteRequestControl",
                                  u"MemoryOverwriteRequestControlLock"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// {3C5A8E91-7B2D-4F60-A1C3-5E9D0B7F2A64}: a vendor GUID without any rule.
constexpr EFI_GUID kVendorGuid = {
    0x3C5A8E91, 0x7B2D, 0x4F60, {0xA1, 0xC3, 0x5E, 0x9D, 0x0B, 0x7F, 0x2A, 0x64}};
// The GUID of the PEI variable list ("ZolPeiVarStr" is locked under it).
constexpr EFI_GUID kPeiGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
const EFI_GUID kGuids[] = {kVendorGuid,       kEfiGlobalVariableGuid, kPeiGuid,
                           kNvramMailboxGuid, kMorControlGuid,        kMorControlLockGuid};
constexpr size_t kGuidCount = sizeof(kGuids) / sizeof(kGuids[0]);
constexpr size_t kVendorGuidIndex = 0;

constexpr uint32_t kAttributes[] = {0x07, 0x03, 0x02, 0x06, 0x00,  0x01, 0x04, 0x27,
                                    0x17, 0x0B, 0x80, 0x05, 0x107, 0x0F, 0x03, 0x07};
constexpr size_t kSizes[] = {0, 1, 2, 3, 4, 7, 8, 16, 33, 100, 255, 600, 1500, 4000, 9000, 0xF000};
constexpr uint64_t kPropertySizes[] = {0, 1, 4, 16, 64, 0x1000, 0xFFFFFFFF, ~0ull};

using fuzz::Bytes;
using fuzz::Load32;
using fuzz::Load64;
using fuzz::Reader;
using fuzz::Store64;

void Put(Bytes& bytes, size_t offset, const void* value, size_t size) {
  std::memcpy(bytes.data() + offset, value, size);
}

struct Key {
  size_t name;
  size_t guid;
  bool operator<(const Key& other) const {
    return std::pair(name, guid) < std::pair(other.name, other.guid);
  }
};

Bytes NameBytes(const char16_t* name) {
  const size_t units = std::char_traits<char16_t>::length(name) + 1;
  Bytes bytes(units * sizeof(char16_t));
  std::memcpy(bytes.data(), name, bytes.size());
  return bytes;
}

// The size fields a skew byte may change, and the change.
struct Skew {
  int field = 0;  // 0 none, 1 name size, 2 second size, 3 buffer length
  int64_t delta = 0;
};

Skew DecodeSkew(uint8_t byte) {
  Skew skew;
  skew.field = byte & 3;
  skew.delta = static_cast<int8_t>(byte) >> 2;
  return skew;
}

// What the handler's own checks decide before any service runs, from the bytes of the aligned
// request: the status they must give, or accepted (the service's status may be anything).
struct Verdict {
  bool accepted = false;
  EFI_STATUS status = EFI_SUCCESS;
};

Verdict Refuse(EFI_STATUS status) {
  return Verdict{false, status};
}
Verdict Accept() {
  return Verdict{true, EFI_SUCCESS};
}

bool NameSizeValid(uint64_t size) {
  return size >= 2 && size % 2 == 0;
}
bool LastUnitZero(const uint8_t* name, uint64_t size) {
  return name[size - 2] == 0 && name[size - 1] == 0;
}
// The characters of a name up to its first 0 (size bytes, ending in a 0 character).
FUZZ_UNTRACED size_t NameUnits(const uint8_t* name, uint64_t size) {
  size_t units = 0;
  while (units * 2 + 1 < size && (name[units * 2] != 0 || name[units * 2 + 1] != 0))
    ++units;
  return units;
}
// True when the area of size bytes holds a 0 character.
FUZZ_UNTRACED bool HasZeroUnit(const uint8_t* area, uint64_t size) {
  for (uint64_t i = 0; i + 1 < size; i += 2) {
    if (area[i] == 0 && area[i + 1] == 0) return true;
  }
  return false;
}
// True when the name (up to its first 0) is text.
bool NameIs(const uint8_t* name, uint64_t size, const char16_t* text) {
  const size_t units = NameUnits(name, size);
  if (units != std::char_traits<char16_t>::length(text)) return false;
  return std::memcmp(name, text, units * 2) == 0;
}

// A variable's identity: its GUID's bytes, then the name's units bytes.
std::string VariableId(const void* name, size_t units, const void* guid) {
  std::string id(static_cast<const char*>(guid), sizeof(EFI_GUID));
  id.append(static_cast<const char*>(name), units * 2);
  return id;
}

// The size of a lock policy entry before its name.
constexpr size_t kEntryHeader = 44;

class Run : fuzz::StartedDriver {
 public:
  Run() : StartedDriver(kAreaSize, kCommSize, kCanary, kTrace) {}

  void Execute(Reader& reader) {
    for (size_t i = 0; i < kMaxOperations && !reader.Empty(); ++i) {
      const uint8_t op = reader.Byte();
      const size_t offset = op >> 4;
      const int kind = op & 0x0F;
      switch (kind) {
        case 11:
          Event(reader.Byte() & 3);
          break;
        case 12:
          SendInSmram(Raw(reader));
          break;
        case 0:
        case 13:
        case 14:
        case 15:
          Send(offset, Raw(reader));
          break;
        default:
          WellFormed(kind, offset, reader);
          break;
      }
    }
  }

 private:
  static Bytes Raw(Reader& reader) {
    const size_t low = reader.Byte();
    const size_t length = low | (static_cast<size_t>(reader.Byte()) << 8);
    return reader.Take(length);
  }

  void Event(int event) {
    if (kTrace) std::fprintf(stderr, "Event %d\n", event);
    switch (event) {
      case 0:
        platform_->SignalReadyToLock();
        readyToLock_ = true;
        break;
      case 1:
        platform_->SignalReadyToBoot();
        break;
      case 2:
        platform_->SignalEndOfBootServices();
        break;
      default:
        // The earlier points come first, ready-to-lock among them.
        CHECK(platform_->EnterPhase(host::Phase::Runtime) == EFI_SUCCESS);
        readyToLock_ = true;
        runtime_ = true;
        break;
    }
    CHECK(machine_->Faults().empty());
    CHECK(machine_->MissingServices().size() == missingServices_);
    // The platform's runtime request went through the communication area.
    std::memset(comm_, kCanary, kCommSize);
  }

  // The verdict of the handler's checks on the aligned request r of length bytes.
  Verdict Predict(const uint8_t* r, uint64_t length) {
    const bool readyToLock = readyToLock_;
    const uint64_t function = Load64(r);
    switch (function) {
      case SMI_VARIABLE_GET:
      case SMI_VARIABLE_SET: {
        if (length <= kVariableHeader) return Refuse(EFI_INVALID_PARAMETER);
        const uint64_t nameSize = Load64(r + 32);
        const uint64_t dataSize = Load64(r + 40);
        const uint64_t room = length - kVariableHeader;
        if (!NameSizeValid(nameSize) || nameSize > room) return Refuse(EFI_INVALID_PARAMETER);
        if (dataSize != room - nameSize) return Refuse(EFI_INVALID_PARAMETER);
        if (!LastUnitZero(r + kVariableHeader, nameSize)) return Refuse(EFI_INVALID_PARAMETER);
        if (function == SMI_VARIABLE_SET && readyToLock) {
          return MorVerdict(r + kVariableHeader, nameSize, r + 8, Load32(r + 24), dataSize);
        }
        return Accept();
      }
      case SMI_VARIABLE_GET_NEXT_NAME: {
        if (length <= kNextNameHeader) return Refuse(EFI_INVALID_PARAMETER);
        const uint64_t area = length - kNextNameHeader;
        if (Load64(r + 8) != area || area < 2) return Refuse(EFI_INVALID_PARAMETER);
        return HasZeroUnit(r + kNextNameHeader, area) ? Accept() : Refuse(EFI_INVALID_PARAMETER);
      }
      case SMI_VARIABLE_QUERY_INFO:
        return length == kQueryRequest ? Accept() : Refuse(EFI_INVALID_PARAMETER);
      case SMI_VARIABLE_LOCK: {
        if (length <= kLockHeader) return Refuse(EFI_INVALID_PARAMETER);
        const uint64_t nameSize = Load64(r + 8);
        if (nameSize != length - kLockHeader || !NameSizeValid(nameSize)) {
          return Refuse(EFI_INVALID_PARAMETER);
        }
        if (!LastUnitZero(r + kLockHeader, nameSize)) return Refuse(EFI_INVALID_PARAMETER);
        if (readyToLock) return Refuse(EFI_ACCESS_DENIED);
        // Every policy here is a lock policy, so a name that has one is locked already: a
        // success. A name (up to its first 0) is empty, or too long for an entry of 64 KiB.
        const size_t units = NameUnits(r + kLockHeader, nameSize);
        if (units == 0) return Refuse(EFI_INVALID_PARAMETER);
        if (kEntryHeader + 2 * (units + 1) > 0xFFFF) return Refuse(EFI_BUFFER_TOO_SMALL);
        // A long name may meet a full SMRAM pool.
        if (units > 1000) return Accept();
        return Refuse(EFI_SUCCESS);
      }
      case SMI_VARIABLE_RUNTIME_BEGUN:
        if (length != 8) return Refuse(EFI_INVALID_PARAMETER);
        runtime_ = true;
        return Refuse(EFI_SUCCESS);
      case SMI_VARIABLE_WRITE_RESTRICTION:
        if (length != 8) return Refuse(EFI_INVALID_PARAMETER);
        if (writeRestricted_) return Refuse(EFI_ALREADY_STARTED);
        writeRestricted_ = true;
        return Refuse(EFI_SUCCESS);
      case SMI_VARIABLE_SET_PROPERTY:
        if (readyToLock) return Refuse(EFI_ACCESS_DENIED);
        [[fallthrough]];
      case SMI_VARIABLE_GET_PROPERTY: {
        if (length <= kPropertyHeader) return Refuse(EFI_INVALID_PARAMETER);
        const uint64_t nameSize = Load64(r + 24);
        if (!NameSizeValid(nameSize) || nameSize > length - kPropertyHeader) {
          return Refuse(EFI_INVALID_PARAMETER);
        }
        if (!LastUnitZero(r + kPropertyHeader, nameSize)) return Refuse(EFI_INVALID_PARAMETER);
        return Accept();
      }
      default:
        return Refuse(EFI_INVALID_PARAMETER);
    }
  }

  // The memory-overwrite filter's verdict on a write (from ready-to-lock on, when it is active),
  // and the lock state it leaves: refused with a status, or accepted (let through, or stored as
  // the filter's own write: any status).
  Verdict MorVerdict(const uint8_t* name, uint64_t nameSize, const uint8_t* guid,
                     uint32_t attributes, uint64_t dataSize) {
    const uint8_t* data = name + nameSize;
    constexpr uint32_t kMorAttributes = 0x07;
    if (NameIs(name, nameSize, u"MemoryOverwriteRequestControlLock") &&
        std::memcmp(guid, &kMorControlLockGuid, sizeof(EFI_GUID)) == 0) {
      if (attributes == 0 || dataSize == 0) return Refuse(EFI_WRITE_PROTECTED);
      if (attributes != kMorAttributes) return Refuse(EFI_INVALID_PARAMETER);
      if (dataSize != 1 && dataSize != MOR_LOCK_KEY_SIZE) return Refuse(EFI_INVALID_PARAMETER);
      if (!morLocked_) {
        if (dataSize == 1) {
          if (data[0] > MOR_LOCK_WITHOUT_KEY) return Refuse(EFI_INVALID_PARAMETER);
          morLocked_ = data[0] == MOR_LOCK_WITHOUT_KEY;
          return Accept();
        }
        morLocked_ = true;
        morKey_ = Load64(data);
        return Accept();
      }
      if (dataSize == 1) return Refuse(EFI_ACCESS_DENIED);
      const uint64_t held = morKey_;
      morKey_ = 0;
      if (held != 0 && held == Load64(data)) {
        morLocked_ = false;
        return Accept();
      }
      return Refuse(EFI_ACCESS_DENIED);
    }
    if (NameIs(name, nameSize, u"MemoryOverwriteRequestControl") &&
        std::memcmp(guid, &kMorControlGuid, sizeof(EFI_GUID)) == 0) {
      if (attributes != kMorAttributes || dataSize != 1) return Refuse(EFI_INVALID_PARAMETER);
      if ((data[0] & 0xEE) != 0 || data[0] == MOR_DISABLE_AUTO_DETECT) {
        return Refuse(EFI_INVALID_PARAMETER);
      }
      if (morLocked_) return Refuse(EFI_ACCESS_DENIED);
    }
    return Accept();
  }

  // The bytes of a request that its answer may change: spans of it, each [from, to).
  class Allowed {
   public:
    explicit Allowed(uint64_t length) : length_(length) {}
    // Marks the bytes [from, from + size) of the request, as far as it reaches.
    void Add(uint64_t from, uint64_t size) {
      if (from >= length_) return;
      spans_.emplace_back(from, size < length_ - from ? from + size : length_);
    }
    // Every byte after the function code that no span covers is unchanged.
    void CheckRest(const uint8_t* before, const uint8_t* after) {
      std::sort(spans_.begin(), spans_.end());
      uint64_t at = 8;
      for (const auto& [from, to] : spans_) {
        if (from > at) CHECK(std::memcmp(after + at, before + at, from - at) == 0);
        if (to > at) at = to;
      }
      if (length_ > at) CHECK(std::memcmp(after + at, before + at, length_ - at) == 0);
    }

   private:
    uint64_t length_;
    std::vector<std::pair<uint64_t, uint64_t>> spans_;
  };

  // A served MOR key request leaves its eight key bytes cleared in the buffer, whatever the
  // answer; a request the handler could not copy leaves them as they were.
  static void AllowClearedMorKey(const uint8_t* before, const uint8_t* after, uint64_t length,
                                 Allowed& mask) {
    if (Load64(before) != SMI_VARIABLE_SET || length <= kVariableHeader) return;
    const uint64_t nameSize = Load64(before + 32);
    const uint64_t room = length - kVariableHeader;
    if (nameSize < 2 || nameSize % 2 != 0 || nameSize > room) return;
    if (Load64(before + 40) != room - nameSize || room - nameSize != MOR_LOCK_KEY_SIZE) return;
    if (!NameIs(before + kVariableHeader, nameSize, u"MemoryOverwriteRequestControlLock") ||
        std::memcmp(before + 8, &kMorControlLockGuid, sizeof(EFI_GUID)) != 0) {
      return;
    }
    const uint64_t key = kVariableHeader + nameSize;
    mask.Add(key, MOR_LOCK_KEY_SIZE);
    const bool cleared =
        std::all_of(after + key, after + key + MOR_LOCK_KEY_SIZE, [](uint8_t b) { return b == 0; });
    CHECK(cleared || std::memcmp(after + key, before + key, MOR_LOCK_KEY_SIZE) == 0);
  }

  // The answer of an accepted request: which bytes its outputs cover, and what they must say.
  void CheckOutputs(const uint8_t* before, const uint8_t* after, uint64_t length, EFI_STATUS status,
                    Allowed& mask) {
    const uint64_t function = Load64(before);
    switch (function) {
      case SMI_VARIABLE_GET: {
        const uint64_t nameSize = Load64(before + 32);
        const uint64_t room = Load64(before + 40);
        const uint64_t returned = Load64(after + 40);
        mask.Add(40, 8);
        if (status == EFI_SUCCESS) {
          CHECK(returned <= room);
          mask.Add(24, 4);
          mask.Add(kVariableHeader + nameSize, returned);
        } else if (status == EFI_BUFFER_TOO_SMALL) {
          CHECK(returned > room);
          mask.Add(24, 4);
        }
        break;
      }
      case SMI_VARIABLE_GET_NEXT_NAME: {
        const uint64_t area = length - kNextNameHeader;
        const uint64_t returned = Load64(after + 8);
        mask.Add(8, 8);
        if (status == EFI_SUCCESS) {
          CHECK(returned >= 2 && returned % 2 == 0 && returned <= area);
          CHECK(LastUnitZero(after + kNextNameHeader, returned));
          mask.Add(16, 16);
          mask.Add(kNextNameHeader, returned);
        } else if (status == EFI_BUFFER_TOO_SMALL) {
          CHECK(returned > area);
        }
        break;
      }
      case SMI_VARIABLE_QUERY_INFO:
        if (status == EFI_SUCCESS) {
          mask.Add(16, 24);
          CHECK(Load64(after + 24) <= Load64(after + 16));
        }
        break;
      case SMI_VARIABLE_GET_PROPERTY:
        if (status == EFI_SUCCESS) mask.Add(32, kPropertySize);
        break;
      default:
        break;
    }
  }

  // The checks every SMI shares: the handler's own status, the length, SMRAM, Machine records.
  // A property or lock that was recorded keeps its entry and may have grown its registry: at
  // most two more allocations; every other request leaves none behind.
  void CheckSmi(EFI_STATUS delivered, UINTN size, size_t length, size_t allocations,
                bool recorded = false) {
    CHECK(delivered == EFI_SUCCESS);
    CHECK(size == length);
    const size_t now = machine_->SmramAllocationCount();
    if (recorded) {
      CHECK(now >= allocations && now - allocations <= 2);
    } else {
      CHECK(now == allocations);
    }
    CHECK(machine_->Faults().empty());
    CHECK(machine_->MissingServices().size() == missingServices_);
  }

  // What came back from one request.
  struct Answer {
    bool answered = false;
    bool accepted = false;  // past the handler's own checks
    EFI_STATUS status = 0;
    Bytes bytes;  // from the aligned start
  };
  // Sends request at offset of the communication area and checks the answer. Returns the status
  // written at the aligned start and the bytes from there, or not answered when the handler must
  // leave the buffer alone.
  Answer Send(size_t offset, const Bytes& request) {
    const size_t length = request.size();
    CHECK(length <= kCommSize - offset);  // the encoding keeps every request inside the area
    uint8_t* start = comm_ + offset;
    if (length != 0) std::memcpy(start, request.data(), length);
    // Nothing outside the request may be read or written: under AddressSanitizer the area around
    // it is unaddressable; the canary catches writes in the granule the request starts in.
    const size_t granuleStart = offset & ~size_t{7};
    host::PoisonMemory(comm_, granuleStart);
    host::PoisonMemory(start + length, kCommSize - offset - length);

    const size_t allocations = machine_->SmramAllocationCount();
    UINTN size = length;
    const EFI_STATUS delivered = machine_->TriggerSmiRaw(kNvramMailboxGuid, start, &size);
    host::UnpoisonMemory(comm_, kCommSize);
    const size_t skipped = (8 - reinterpret_cast<uintptr_t>(start) % 8) % 8;
    const bool answerable = length >= 8 && length - skipped >= 8;
    bool recorded = false;
    if (answerable) {
      const uint64_t function = Load64(request.data() + skipped);
      recorded = (function == SMI_VARIABLE_SET_PROPERTY || function == SMI_VARIABLE_LOCK) &&
                 Load64(start + skipped) == EFI_SUCCESS;
    }
    CheckSmi(delivered, size, length, allocations, recorded);
    CHECK(std::memcmp(comm_, canary_.data(), offset) == 0);
    CHECK(std::memcmp(start + length, canary_.data(), kCommSize - offset - length) == 0);

    Answer answer;
    if (!answerable) {
      if (length != 0) CHECK(std::memcmp(start, request.data(), length) == 0);
      if (kTrace) std::fprintf(stderr, "  length %zu at %zu: not answered\n", length, offset);
    } else {
      CHECK(std::memcmp(start, request.data(), skipped) == 0);
      const uint8_t* before = request.data() + skipped;
      const uint8_t* after = start + skipped;
      const uint64_t aligned = length - skipped;
      answer.answered = true;
      answer.status = Load64(after);
      const Verdict verdict = Predict(before, aligned);
      answer.accepted = verdict.accepted;
      if (kTrace) {
        std::fprintf(stderr, "  function 0x%llx length %zu at %zu: 0x%llx%s\n",
                     static_cast<unsigned long long>(Load64(before)), length, offset,
                     static_cast<unsigned long long>(answer.status),
                     verdict.accepted ? "" : " (status set by the checks)");
      }
      Allowed mask(aligned);
      mask.Add(0, 8);
      if (verdict.accepted) {
        if (Load64(before) == SMI_VARIABLE_SET_PROPERTY && answer.status == EFI_SUCCESS) {
          const uint64_t nameSize = Load64(before + 24);
          propertied_.insert(VariableId(before + kPropertyHeader,
                                        NameUnits(before + kPropertyHeader, nameSize), before + 8));
        }
        CheckOutputs(before, after, aligned, answer.status, mask);
        if (Load64(before) == SMI_VARIABLE_SET && answer.status == EFI_SUCCESS && !ownWrite_) {
          // A write the model did not make: what it knew of that variable is stale.
          model_.clear();
        }
      } else {
        CHECK(answer.status == verdict.status);
      }
      AllowClearedMorKey(before, after, aligned, mask);
      mask.CheckRest(before, after);
      answer.bytes.assign(after, after + aligned);
    }
    std::memset(start, kCanary, length);
    return answer;
  }

  // A buffer in SMRAM is refused by the validation: no byte of it changes.
  void SendInSmram(const Bytes& request) {
    EFI_SMM_SYSTEM_TABLE2* smst = machine_->Smst();
    void* buffer = nullptr;
    if (smst->SmmAllocatePool(EfiRuntimeServicesData, request.size() + 1, &buffer) != EFI_SUCCESS) {
      return;
    }
    if (!request.empty()) std::memcpy(buffer, request.data(), request.size());
    const size_t allocations = machine_->SmramAllocationCount();
    UINTN size = request.size();
    const EFI_STATUS delivered = machine_->TriggerSmiRaw(kNvramMailboxGuid, buffer, &size);
    CheckSmi(delivered, size, request.size(), allocations);
    if (!request.empty()) CHECK(std::memcmp(buffer, request.data(), request.size()) == 0);
    if (kTrace) std::fprintf(stderr, "  %zu bytes in SMRAM: not answered\n", request.size());
    CHECK(smst->SmmFreePool(buffer) == EFI_SUCCESS);
  }

  // The bytes a caller sends at offset so that the request itself begins on the next 8-byte
  // boundary, where the handler reads it.
  Bytes Padded(size_t offset, const Bytes& request) const {
    const size_t skipped = (8 - reinterpret_cast<uintptr_t>(comm_ + offset) % 8) % 8;
    Bytes bytes(skipped, 0x5A);
    bytes.insert(bytes.end(), request.begin(), request.end());
    return bytes;
  }

  // Lays out a well-formed request of the kind, applies the skew and sends it.
  void WellFormed(int kind, size_t offset, Reader& reader) {
    const uint8_t keyByte = reader.Byte();
    const uint8_t argument = reader.Byte();
    const uint8_t skewByte = reader.Byte();
    const Skew skew = DecodeSkew(skewByte);
    const Key key{((keyByte & 7) | ((keyByte >> 3) & 8)) % kNameCount,
                  (((keyByte >> 3) & 3) | ((keyByte >> 5) & 4)) % kGuidCount};
    const bool flag = (keyByte & 0x20) != 0;
    const Bytes name = NameBytes(kNames[key.name]);
    const EFI_GUID& guid = kGuids[key.guid];

    Bytes request;
    size_t nameSizeAt = 0, secondSizeAt = 0;  // 0: the kind has no such field
    switch (kind) {
      case 1:
      case 2: {
        const bool set = kind == 2;
        const size_t dataSize = set ? kSizes[argument >> 4] : kSizes[argument & 15];
        request.assign(kVariableHeader + name.size() + dataSize, 0);
        Store64(request.data(), set ? SMI_VARIABLE_SET : SMI_VARIABLE_GET);
        Put(request, 8, &guid, sizeof guid);
        if (set) {
          const uint32_t attributes =
              kAttributes[argument & 15] | (flag ? EFI_VARIABLE_APPEND_WRITE : 0);
          Put(request, 24, &attributes, sizeof attributes);
          fuzz::FillPattern(request.data() + kVariableHeader + name.size(), dataSize,
                            static_cast<uint8_t>(keyByte + argument + skewByte), 31);
        }
        Store64(request.data() + 32, name.size());
        Store64(request.data() + 40, dataSize);
        Put(request, kVariableHeader, name.data(), name.size());
        nameSizeAt = 32;
        secondSizeAt = 40;
        break;
      }
      case 3: {
        const size_t area = static_cast<size_t>(argument) + 1;
        request.assign(kNextNameHeader + area, 0);
        Store64(request.data(), SMI_VARIABLE_GET_NEXT_NAME);
        Store64(request.data() + 8, area);
        if (flag) {
          walkName_.assign(2, 0);
          walkGuid_ = EFI_GUID{};
        }
        Put(request, 16, &walkGuid_, sizeof walkGuid_);
        std::memcpy(request.data() + kNextNameHeader, walkName_.data(),
                    walkName_.size() < area ? walkName_.size() : area);
        secondSizeAt = 8;
        break;
      }
      case 4: {
        request.assign(kQueryRequest, 0);
        Store64(request.data(), SMI_VARIABLE_QUERY_INFO);
        const uint32_t attributes =
            kAttributes[argument & 15] | ((argument & 0x10) != 0 ? EFI_VARIABLE_APPEND_WRITE : 0);
        Put(request, 8, &attributes, sizeof attributes);
        break;
      }
      case 5:
        request.assign(kLockHeader + name.size(), 0);
        Store64(request.data(), SMI_VARIABLE_LOCK);
        Store64(request.data() + 8, name.size());
        Put(request, 16, &guid, sizeof guid);
        Put(request, kLockHeader, name.data(), name.size());
        nameSizeAt = 8;
        break;
      case 6:
      case 7:
        request.assign(8, 0);
        Store64(request.data(),
                kind == 6 ? SMI_VARIABLE_RUNTIME_BEGUN : SMI_VARIABLE_WRITE_RESTRICTION);
        break;
      case 8:
      case 9: {
        request.assign(kPropertyHeader + name.size(), 0);
        Store64(request.data(), kind == 8 ? SMI_VARIABLE_SET_PROPERTY : SMI_VARIABLE_GET_PROPERTY);
        Put(request, 8, &guid, sizeof guid);
        Store64(request.data() + 24, name.size());
        if (kind == 8) {
          const uint16_t revision = 1;
          const uint16_t flags = argument & 1;
          const uint32_t attributes = kAttributes[(argument >> 1) & 7];
          const uint64_t minimum = kPropertySizes[(argument >> 4) & 3];
          const uint64_t maximum = kPropertySizes[4 + ((argument >> 6) & 3)];
          Put(request, 32, &revision, 2);
          Put(request, 34, &flags, 2);
          Put(request, 36, &attributes, 4);
          Put(request, 40, &minimum, 8);
          Put(request, 48, &maximum, 8);
        }
        Put(request, kPropertyHeader, name.data(), name.size());
        nameSizeAt = 24;
        break;
      }
      default: {
        request.assign(8 + argument, 0);
        const uint64_t code =
            flag ? static_cast<uint64_t>(argument) << 56 : SMI_VARIABLE_GET_PROPERTY + 1 + argument;
        Store64(request.data(), code);
        break;
      }
    }

    bool skewed = skew.field != 0 && skew.delta != 0;
    if (skewed) {
      size_t at = skew.field == 1 ? nameSizeAt : skew.field == 2 ? secondSizeAt : 0;
      if (skew.field == 3) {
        const int64_t newLength = static_cast<int64_t>(request.size()) + skew.delta;
        request.resize(newLength < 0 ? 0 : static_cast<size_t>(newLength), 0);
      } else if (at != 0) {
        Store64(request.data() + at, Load64(request.data() + at) + skew.delta);
      } else {
        skewed = false;
      }
    }

    if (kTrace) {
      std::fprintf(stderr, "Kind %d name %zu guid %zu argument 0x%02x skew %d%+lld\n", kind,
                   key.name, key.guid, argument, skew.field, static_cast<long long>(skew.delta));
    }
    // Only an exact write is the model's own; AfterSet records it.
    ownWrite_ = kind == 2 && !skewed;
    // From ready-to-lock on, a plain write or delete of a variable under the vendor GUID that a
    // lock request locked meets its lock policy (unless a property, checked first, answers).
    const uint32_t writeAttributes = kAttributes[argument & 15];
    const bool lockedWrite =
        kind == 2 && !skewed && readyToLock_ && !flag && key.guid == kVendorGuidIndex &&
        locked_.count(key) != 0 &&
        propertied_.count(VariableId(name.data(), name.size() / 2 - 1, &guid)) == 0 &&
        (writeAttributes == 0x07 || writeAttributes == 0);
    const Answer answer = Send(offset, Padded(offset, request));
    ownWrite_ = false;
    if (skewed) return;
    if (kind == 5 && answer.answered && answer.status == EFI_SUCCESS) locked_.insert(key);
    if (kind == 2 && lockedWrite) CHECK(answer.status == EFI_WRITE_PROTECTED);
    if (!answer.accepted) return;
    if (kind == 2) AfterSet(key, offset, request, answer.status);
    if (kind == 1) AfterGet(key, answer);
    if (kind == 3 && answer.status == EFI_SUCCESS) {
      const uint64_t returned = Load64(answer.bytes.data() + 8);
      walkName_.assign(answer.bytes.begin() + kNextNameHeader,
                       answer.bytes.begin() + kNextNameHeader + returned);
      std::memcpy(&walkGuid_, answer.bytes.data() + 16, sizeof walkGuid_);
    }
  }

  // A write that succeeded reads back exactly, through the SMI, at once; the model keeps it for
  // later reads while nothing else writes that variable.
  void AfterSet(const Key& key, size_t offset, const Bytes& request, EFI_STATUS status) {
    uint32_t attributes;
    std::memcpy(&attributes, request.data() + 24, sizeof attributes);
    const uint64_t nameSize = Load64(request.data() + 32);
    const uint64_t dataSize = Load64(request.data() + 40);
    if (status != EFI_SUCCESS) return;
    const bool plain = (attributes & (EFI_VARIABLE_APPEND_WRITE | 0x30)) == 0;
    const bool deletes = dataSize == 0 || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
    if (!plain || key.guid != kVendorGuidIndex) {
      model_.erase(key);
      return;
    }
    if (deletes) {
      model_[key] = Bytes{};
      return;
    }
    const Bytes data(request.begin() + kVariableHeader + nameSize, request.end());
    if (runtime_ && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
      model_.erase(key);
      return;
    }
    model_[key] = data;

    // Read it back with room for exactly its size.
    const Bytes name = NameBytes(kNames[key.name]);
    Bytes get(kVariableHeader + name.size() + data.size(), 0);
    Store64(get.data(), SMI_VARIABLE_GET);
    Put(get, 8, &kGuids[key.guid], sizeof(EFI_GUID));
    Store64(get.data() + 32, name.size());
    Store64(get.data() + 40, data.size());
    Put(get, kVariableHeader, name.data(), name.size());
    if (kTrace) std::fprintf(stderr, "Read-back\n");
    const Answer answer = Send(offset, Padded(offset, get));
    CHECK(answer.accepted);
    AfterGet(key, answer);
    CHECK(answer.status == EFI_SUCCESS);
  }

  // A read of a variable the model knows returns what was written, or (after a compaction that
  // dropped it) nothing; a deleted one is not found.
  void AfterGet(const Key& key, const Answer& answer) {
    auto it = model_.find(key);
    if (it == model_.end()) return;
    if (it->second.empty()) {
      CHECK(answer.status == EFI_NOT_FOUND);
      return;
    }
    const uint64_t nameSize = Load64(answer.bytes.data() + 32);
    const uint64_t returned = Load64(answer.bytes.data() + 40);
    if (answer.status == EFI_SUCCESS) {
      CHECK(returned == it->second.size());
      CHECK(std::memcmp(answer.bytes.data() + kVariableHeader + nameSize, it->second.data(),
                        returned) == 0);
    } else if (answer.status == EFI_BUFFER_TOO_SMALL) {
      CHECK(returned == it->second.size());
    } else {
      CHECK(answer.status == EFI_NOT_FOUND);
    }
  }

  const Bytes canary_ = Bytes(kCommSize, kCanary);
  bool ownWrite_ = false;
  bool runtime_ = false;
  bool writeRestricted_ = false;
  // Taken from the platform's ready-to-lock point (signalled by the run), not from the driver.
  bool readyToLock_ = false;
  // The memory-overwrite lock as the filter must hold it once active.
  bool morLocked_ = false;
  uint64_t morKey_ = 0;
  // Variables that a lock request (answered with success) locked.
  std::set<Key> locked_;
  // Variables that got a property (as VariableId).
  std::set<std::string> propertied_;
  Bytes walkName_ = Bytes(2, 0);
  EFI_GUID walkGuid_{};
  // Variables under the vendor GUID as the last well-formed write left them (empty: deleted).
  std::map<Key, Bytes> model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader reader(data, size);
  Run run;
  run.Execute(reader);
  return 0;
}
