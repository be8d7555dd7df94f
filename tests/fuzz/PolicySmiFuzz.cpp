// libFuzzer target over the variable policy SMI handler of the whole VarSmm driver, started
// natively on the emulated platform: every input is a sequence of "VCPC" frames (raw bytes or
// well-formed commands with fuzzed fields), bad frames and platform events, each answer checked
// against the frame rules and against a model of the policy table kept apart from the driver.
//
// Input encoding: a sequence of operations until the input ends (at most kMaxOperations).
//   op byte   low nibble: the kind; high nibble: the frame's offset in the communication area
//             (0..15: frames are read from an SMRAM copy, so any start must work).
//   kind 0, 14, 15  raw frame: u16 length (little endian, at most kRawMax), then that many bytes
//             (fewer when the input ends first).
//   kind 1    disable.   kind 2 is-enabled (skew byte).   kind 5 lock.
//   kind 3    register: selector byte (bits 0-1 lock type, bits 2-5 name, bit 6 no name, bit 7
//             second namespace), limits byte (bits 0-1 minimum, bits 2-3 maximum, bits 4-5 must
//             have, bits 6-7 can't have), state byte (bits 0-3 controlling name, bit 4 its
//             namespace, bits 5-7 the value that locks), fault byte (bits 0-3 which field is
//             broken, 0 none, 12-15 none but a long name; bits 4-7 a delta), skew byte.
//   kind 4    dump page: page byte (0 page 0, 1 the next page, 2 the same page again, 3 one past
//             the last, 4 page 0 then every page, else the byte itself as page number), skew byte.
//   kind 6    an unknown command: byte (0, 6, 7, 0xFFFFFFFF or 8 + byte), skew byte.
//   kind 7    a known command with a broken signature (byte bit 0) or revision: byte.
//   kind 8    a bad frame: byte (bits 0-2: 0 length above 0x4000, 1 length below 20, 2 buffer in
//             SMRAM, 3 no buffer, 4 no length; bits 3-7 a length delta).
//   kind 9    platform event: ready-to-lock (locks the engine, enforcement begins).
//   kind 10   a variable-SMI SetVariable: name byte (bits 0-3 name, bits 4-5 namespace), argument
//             byte (bits 0-2 attributes, bits 3-5 data size), value byte (the first data byte).
//   kind 11   a variable-SMI lock request: name byte as kind 10.
//   kinds 12, 13  as 10 and 3 (writes and registrations dominate useful inputs).
//
// Every frame fails the run (trap) on: a handler return other than the frame rules give, a
// changed length, a byte written outside the frame or written where the frame must stay
// untouched, a result the rules predict otherwise (signature, revision, length minimums, unknown
// command, register verdicts from the model, dump totals, pages and flags, page bytes that differ
// from the model table, EFI_TIMEOUT without a snapshot), a byte changed that the command does not
// output, an SMRAM pool allocation left behind (the table may grow; a snapshot lives only between
// pages), a sanitizer report, a Machine fault or missing service. Once ready-to-lock has
// happened, a variable-SMI SetVariable that the model's best-matching policy refuses must get
// that policy's verdict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/smi/PolicySmiHandler.h"
#include "varsmm/smi/VariableSmiHandler.h"

namespace {

#define CHECK(condition)                                                                           \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "policy_smi_fuzz: check failed: %s (line %d)\n", #condition, __LINE__); \
      __builtin_trap();                                                                            \
    }                                                                                              \
  } while (0)

// POLICY_SMI_FUZZ_TRACE=1 prints every frame and its result (for analysing a finding).
const bool kTrace = std::getenv("POLICY_SMI_FUZZ_TRACE") != nullptr;

constexpr size_t kMaxOperations = 48;
constexpr size_t kAreaSize = 0x10000;  // room for the writes: policies judge, reclaims are rare
constexpr size_t kCommSize = 0x8000;
constexpr size_t kRawMax = 0x4000 + 0x100;  // raw frames may pass the limit a little
constexpr uint8_t kCanary = 0xA5;
constexpr uint8_t kFiller = 0x5A;

constexpr size_t kHeader = 20;
constexpr size_t kResultAt = 12;
constexpr size_t kMaxLength = 0x4000;
constexpr size_t kPage = 16327;
constexpr size_t kDumpMin = 33 + kPage;
constexpr size_t kEntryHeader = 44;
constexpr size_t kStateNameAt = 62;

// The variable SMI's SetVariable / lock frames.
constexpr size_t kVariableHeader = 48;
constexpr size_t kLockHeader = 32;

using fuzz::Bytes;
using fuzz::Load16;
using fuzz::Load32;
using fuzz::Load64;
using fuzz::Reader;
using Name = std::u16string;

// {8D3F6A21-5C4B-4E7A-9F10-2B6D8C4E1A37} and {E1C27B94-3A5D-4C86-B0F2-7D9E1A3C5B68}: namespaces no
// other part of the system uses.
constexpr EFI_GUID kSpaceA = {
    0x8D3F6A21, 0x5C4B, 0x4E7A, {0x9F, 0x10, 0x2B, 0x6D, 0x8C, 0x4E, 0x1A, 0x37}};
constexpr EFI_GUID kSpaceB = {
    0xE1C27B94, 0x3A5D, 0x4C86, {0xB0, 0xF2, 0x7D, 0x9E, 0x1A, 0x3C, 0x5B, 0x68}};
// The namespace of "ZolPeiVarStr", which start-up locks.
constexpr EFI_GUID kPeiGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
// Register and lock requests pick from all four; variable writes that the model judges use the
// first two only (the others carry rules of their own).
const EFI_GUID kSpaces[] = {kSpaceA, kSpaceB, kEfiGlobalVariableGuid, kPeiGuid};
constexpr size_t kOwnSpaces = 2;

Name Hashes(size_t count) {
  return Name(count, u'#');
}
const Name kNames[] = {u"Var",
                       u"Var1F",
                       u"Var##",
                       u"VarAb",
                       u"Var#b",
                       u"Other",
                       u"Ctl",
                       u"",
                       u"#",
                       u"A",
                       u"varab",
                       u"Var1f",
                       u"Ctl#",
                       u"HwErrRecSupport",
                       u"ZolPeiVarStr",
                       Hashes(255)};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 16);

constexpr uint32_t kMinimums[] = {0, 1, 2, 9};
constexpr uint32_t kMaximums[] = {0xFFFFFFFF, 1, 8, 2};
constexpr uint32_t kMustHave[] = {0, 0x01, 0x04, 0x40};
constexpr uint32_t kCantHave[] = {0, 0x04, 0x01, 0x02};
constexpr uint32_t kWriteAttributes[] = {0x07, 0x03, 0x47, 0x00, 0x06, 0x43, 0x07, 0x01};
constexpr size_t kWriteSizes[] = {0, 1, 1, 2, 8, 1, 16, 3};

template <typename T>
void Put(Bytes& bytes, size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
void PutName(Bytes& bytes, size_t offset, const Name& name) {
  std::memcpy(bytes.data() + offset, name.data(), name.size() * 2);
  bytes[offset + name.size() * 2] = 0;
  bytes[offset + name.size() * 2 + 1] = 0;
}

// --- The model of the policy table, written from the entry rules alone ---

// One entry as the model reads it from its bytes.
struct Policy {
  Bytes bytes;
  EFI_GUID space;
  bool named;
  Name name;
  uint32_t minimum, maximum, mustHave, cantHave;
  uint8_t type;
  EFI_GUID stateSpace;
  uint8_t stateValue;
  Name stateName;
};

// The UTF-16 string starting at `at` of the entry whose terminator lies wholly before `end`, or
// none.
FUZZ_UNTRACED std::optional<Name> ReadName(const uint8_t* entry, size_t at, size_t end) {
  Name name;
  for (size_t i = at; i + 2 <= end; i += 2) {
    const char16_t unit = static_cast<char16_t>(Load16(entry + i));
    if (unit == 0) return name;
    name.push_back(unit);
  }
  return std::nullopt;
}

// The entry at `entry` (of `room` readable bytes) read by the validity rules; none when invalid.
std::optional<Policy> ParseEntry(const uint8_t* entry, size_t room) {
  if (room < kEntryHeader) return std::nullopt;
  const size_t size = Load16(entry + 4);
  const size_t nameOffset = Load16(entry + 6);
  if (size < kEntryHeader || size > room) return std::nullopt;
  if (Load32(entry) != VARIABLE_POLICY_ENTRY_REVISION) return std::nullopt;
  Policy policy{};
  policy.bytes.assign(entry, entry + size);
  std::memcpy(&policy.space, entry + 8, sizeof(EFI_GUID));
  policy.minimum = Load32(entry + 24);
  policy.maximum = Load32(entry + 28);
  policy.mustHave = Load32(entry + 32);
  policy.cantHave = Load32(entry + 36);
  policy.type = entry[40];
  if (policy.maximum == 0 || policy.type > 3) return std::nullopt;
  if (policy.type == 3) {
    if (size < kStateNameAt) return std::nullopt;
    std::memcpy(&policy.stateSpace, entry + kEntryHeader, sizeof(EFI_GUID));
    policy.stateValue = entry[kEntryHeader + 16];
    const std::optional<Name> state = ReadName(entry, kStateNameAt, size);
    if (!state) return std::nullopt;
    policy.stateName = *state;
    if (nameOffset != kStateNameAt + state->size() * 2 + 2) return std::nullopt;
  } else if (nameOffset != kEntryHeader) {
    return std::nullopt;
  }
  policy.named = nameOffset != size;
  if (policy.named) {
    if (nameOffset > size) return std::nullopt;
    const std::optional<Name> name = ReadName(entry, nameOffset, size);
    if (!name || nameOffset + name->size() * 2 + 2 != size) return std::nullopt;
    if (std::count(name->begin(), name->end(), u'#') > 255) return std::nullopt;
    policy.name = *name;
  }
  return policy;
}

bool HexDigit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F') ||
         (unit >= u'a' && unit <= u'f');
}

// The best entry for (name, space): its index, or none.
FUZZ_UNTRACED std::optional<size_t> BestMatch(const std::vector<Policy>& table, const Name& name,
                                              const EFI_GUID& space) {
  std::optional<size_t> best;
  unsigned bestScore = 256;
  for (size_t i = 0; i < table.size(); ++i) {
    const Policy& policy = table[i];
    if (std::memcmp(&policy.space, &space, sizeof space) != 0) continue;
    unsigned score = 255;
    if (policy.named) {
      if (policy.name.size() != name.size()) continue;
      score = 0;
      bool match = true;
      for (size_t c = 0; c < name.size() && match; ++c) {
        if (policy.name[c] == u'#') {
          match = HexDigit(name[c]);
          if (score < 255) ++score;
        } else {
          match = policy.name[c] == name[c];
        }
      }
      if (!match) continue;
    }
    if (score < bestScore) {
      bestScore = score;
      best = i;
      if (score == 0) break;
    }
  }
  return best;
}

bool ExactMatch(const std::vector<Policy>& table, const Name& name, const EFI_GUID& space) {
  const std::optional<size_t> best = BestMatch(table, name, space);
  if (!best) return false;
  const Policy& policy = table[*best];
  return policy.named && policy.name == name &&
         std::find(name.begin(), name.end(), u'#') == name.end();
}

// The entry a lock request builds for (name, space).
Bytes LockEntry(const Name& name, const EFI_GUID& space) {
  Bytes entry(kEntryHeader + name.size() * 2 + 2, 0);
  Put(entry, 0, VARIABLE_POLICY_ENTRY_REVISION);
  Put(entry, 4, static_cast<uint16_t>(entry.size()));
  Put(entry, 6, static_cast<uint16_t>(kEntryHeader));
  Put(entry, 8, space);
  Put(entry, 28, VARIABLE_POLICY_NO_MAX_SIZE);
  entry[40] = VARIABLE_POLICY_TYPE_LOCK_NOW;
  PutName(entry, kEntryHeader, name);
  return entry;
}

class Run : fuzz::StartedDriver {
 public:
  Run() : StartedDriver(kAreaSize, kCommSize, kCanary, kTrace) {
    // Start-up locks two variables of its own.
    AddToModel(LockEntry(u"HwErrRecSupport", kEfiGlobalVariableGuid));
    AddToModel(LockEntry(u"ZolPeiVarStr", kPeiGuid));
    // The first frame may set up what the handler keeps for good (its SMRAM copy); from then on
    // the pool holds only the table (once something was registered) and a live snapshot.
    SendFrame(0, Command(POLICY_SMI_IS_ENABLED, 21));
    baseline_ = machine_->SmramAllocationCount();
    warm_ = true;
  }

  void Execute(Reader& reader) {
    for (size_t i = 0; i < kMaxOperations && !reader.Empty(); ++i) {
      const uint8_t op = reader.Byte();
      const size_t offset = op >> 4;
      switch (op & 0x0F) {
        case 1:
          SendFrame(offset, Command(POLICY_SMI_DISABLE, kHeader));
          break;
        case 2:
          SendFrame(offset, Skewed(Command(POLICY_SMI_IS_ENABLED, 21), reader.Byte()));
          break;
        case 3:
        case 13:
          Register(offset, reader);
          break;
        case 4:
          Dump(offset, reader);
          break;
        case 5:
          SendFrame(offset, Command(POLICY_SMI_LOCK, kHeader));
          break;
        case 6: {
          const uint8_t which = reader.Byte();
          const uint32_t command = which == 0   ? 0
                                   : which == 1 ? 6
                                   : which == 2 ? 7
                                   : which == 3 ? 0xFFFFFFFF
                                                : 8u + which;
          SendFrame(offset, Skewed(Command(command, kHeader + 8), reader.Byte()));
          break;
        }
        case 7: {
          const uint8_t which = reader.Byte();
          Bytes frame = Command(1 + (which >> 1) % 5, (which & 0x10) != 0 ? kDumpMin : 64);
          if ((which & 1) != 0) {
            frame[which % 4] ^= static_cast<uint8_t>(1 + (which >> 4));
          } else {
            Put(frame, 4, static_cast<uint32_t>((which >> 2) == 1 ? 0 : 2 + (which >> 2)));
          }
          SendFrame(offset, frame);
          break;
        }
        case 8:
          BadFrame(offset, reader.Byte());
          break;
        case 9:
          ReadyToLock();
          break;
        case 10:
        case 12:
          SetVariable(reader);
          break;
        case 11:
          LockRequest(reader.Byte());
          break;
        default: {
          const size_t low = reader.Byte();
          const size_t length = (low | static_cast<size_t>(reader.Byte()) << 8) % (kRawMax + 1);
          SendFrame(offset, reader.Take(length));
          break;
        }
      }
    }
    // Another command releases any snapshot: only the table may remain.
    SendFrame(0, Command(POLICY_SMI_IS_ENABLED, 21));
    CHECK(snapshot_.empty());
    CHECK(machine_->SmramAllocationCount() == baseline_ + tableAllocations_);
  }

 private:
  void AddToModel(const Bytes& entry) {
    const std::optional<Policy> policy = ParseEntry(entry.data(), entry.size());
    CHECK(policy.has_value());
    table_.push_back(*policy);
    tableBytes_.insert(tableBytes_.end(), entry.begin(), entry.end());
  }

  static Bytes Command(uint32_t command, size_t length) {
    Bytes frame(length, kFiller);
    Put(frame, 0, POLICY_SMI_SIGNATURE);
    Put(frame, 4, POLICY_SMI_REVISION);
    Put(frame, 8, command);
    Put(frame, kResultAt, uint64_t{0x0123456789ABCDEF});
    return frame;
  }

  // A skew byte: bit 0 set changes the length by the signed value of bits 1-7.
  static Bytes Skewed(Bytes frame, uint8_t skew) {
    if ((skew & 1) == 0) return frame;
    const int64_t length = static_cast<int64_t>(frame.size()) + (static_cast<int8_t>(skew) >> 1);
    frame.resize(length < 0 ? 0 : static_cast<size_t>(length), kFiller);
    return frame;
  }

  void CheckMachine() {
    CHECK(machine_->Faults().empty());
    CHECK(machine_->MissingServices().size() == missingServices_);
  }

  // The expected result of a good frame (signature to command rules), with the bytes beyond the
  // result that the command writes and what they must hold; updates the model.
  // The bytes a command writes, by offset (-1: the frame's own byte stays).
  struct Writes {
    std::vector<int> bytes;
    int& operator[](size_t offset) {
      if (offset >= bytes.size()) bytes.resize(offset + 1, -1);
      return bytes[offset];
    }
    // The byte expected at offset, or -1.
    int At(size_t offset) const { return offset < bytes.size() ? bytes[offset] : -1; }
    // The command writes the size bytes at from to offset on.
    FUZZ_UNTRACED void Copy(size_t offset, const uint8_t* from, size_t size) {
      if (size == 0) return;
      (*this)[offset + size - 1];
      for (size_t i = 0; i < size; ++i)
        bytes[offset + i] = from[i];
    }
  };
  struct Expectation {
    std::optional<EFI_STATUS> status;  // none: any
    Writes writes;
    bool anyAt28To33 = false;    // a refused page request may leave page size and flag
    bool snapshotOwned = false;  // the frame may free the snapshot or not
  };

  void ExpectU32(Expectation& e, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
      e.writes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  Expectation Predict(const Bytes& frame) {
    Expectation e;
    const size_t length = frame.size();
    if (Load32(frame.data()) != POLICY_SMI_SIGNATURE ||
        Load32(frame.data() + 4) != POLICY_SMI_REVISION) {
      e.status = EFI_INVALID_PARAMETER;
      e.snapshotOwned = true;
      return e;
    }
    const uint32_t command = Load32(frame.data() + 8);
    if (command != POLICY_SMI_DUMP) snapshot_.clear();
    switch (command) {
      case POLICY_SMI_DISABLE:
        e.status = EFI_WRITE_PROTECTED;
        break;
      case POLICY_SMI_IS_ENABLED:
        if (length < 21) {
          e.status = EFI_INVALID_PARAMETER;
        } else {
          e.status = EFI_SUCCESS;
          e.writes[20] = 1;
        }
        break;
      case POLICY_SMI_REGISTER:
        e.status = PredictRegister(frame);
        break;
      case POLICY_SMI_DUMP:
        PredictDump(frame, e);
        break;
      case POLICY_SMI_LOCK:
        e.status = locked_ ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
        locked_ = true;
        break;
      default:
        e.status = EFI_UNSUPPORTED;
        break;
    }
    return e;
  }

  EFI_STATUS PredictRegister(const Bytes& frame) {
    const size_t length = frame.size();
    if (length < 64) return EFI_INVALID_PARAMETER;
    const uint8_t* entry = frame.data() + kHeader;
    if (Load32(entry) != VARIABLE_POLICY_ENTRY_REVISION) return EFI_INVALID_PARAMETER;
    const size_t size = Load16(entry + 4);
    if (size < kEntryHeader || length < size + kHeader) return EFI_INVALID_PARAMETER;
    if (locked_) return EFI_WRITE_PROTECTED;
    const std::optional<Policy> policy = ParseEntry(entry, size);
    if (!policy) return EFI_INVALID_PARAMETER;
    if (policy->named && ExactMatch(table_, policy->name, policy->space)) {
      return EFI_ALREADY_STARTED;
    }
    AddToModel(policy->bytes);
    pendingGrowth_ = true;
    return EFI_SUCCESS;
  }

  void PredictDump(const Bytes& frame, Expectation& e) {
    const size_t length = frame.size();
    if (length < kDumpMin) {
      e.status = EFI_INVALID_PARAMETER;
      return;
    }
    const uint32_t page = Load32(frame.data() + 20);
    if (page == 0) {
      snapshot_ = tableBytes_;
      e.status = EFI_SUCCESS;
      ExpectU32(e, 24, static_cast<uint32_t>(snapshot_.size()));
      ExpectU32(e, 28, 0);
      e.writes[32] = 1;
      lastPage_ = 0;
      return;
    }
    if (snapshot_.empty()) {
      e.status = EFI_TIMEOUT;
      ExpectU32(e, 24, 0);
      ExpectU32(e, 28, 0);
      e.writes[32] = 0;
      return;
    }
    const size_t total = snapshot_.size();
    ExpectU32(e, 24, static_cast<uint32_t>(total));
    const size_t pages = (total + kPage - 1) / kPage;
    if (page > pages) {
      e.status = EFI_INVALID_PARAMETER;
      e.anyAt28To33 = true;
      return;
    }
    const size_t from = (page - 1) * kPage;
    const size_t bytes = page == pages ? total - from : kPage;
    ExpectU32(e, 28, static_cast<uint32_t>(bytes));
    e.writes[32] = page < pages ? 1 : 0;
    e.writes.Copy(33, snapshot_.data() + from, bytes);
    e.status = EFI_SUCCESS;
    lastPage_ = page;
    if (page == pages) snapshot_.clear();
  }

  // Every byte of the answered frame outside the result: what the command writes there, else the
  // frame's own byte.
  FUZZ_UNTRACED static void CheckFrameBytes(const uint8_t* start, const Bytes& frame,
                                            const Expectation& e) {
    for (size_t i = 0; i < frame.size(); ++i) {
      if (i >= kResultAt && i < kHeader) continue;
      if (e.anyAt28To33 && i >= 28 && i < 33) continue;
      const int written = e.writes.At(i);
      if (written >= 0) {
        CHECK(start[i] == written);
      } else {
        CHECK(start[i] == frame[i]);
      }
    }
  }

  // Sends a frame at offset of the communication area and checks the answer.
  void SendFrame(size_t offset, const Bytes& frame) {
    const size_t length = frame.size();
    CHECK(length <= kCommSize - offset);
    uint8_t* start = comm_ + offset;
    if (length != 0) std::memcpy(start, frame.data(), length);
    host::PoisonMemory(comm_, offset & ~size_t{7});
    host::PoisonMemory(start + length, kCommSize - offset - length);
    const size_t allocations = machine_->SmramAllocationCount();
    const bool snapshotBefore = !snapshot_.empty();
    UINTN size = length;
    const EFI_STATUS returned = machine_->TriggerSmiRaw(kVariablePolicySmiGuid, start, &size);
    host::UnpoisonMemory(comm_, kCommSize);
    CheckMachine();
    CHECK(std::memcmp(comm_, canary_.data(), offset) == 0);
    CHECK(std::memcmp(start + length, canary_.data(), kCommSize - offset - length) == 0);
    CHECK(size == length);
    if (length < kHeader || length > kMaxLength) {
      if (kTrace) std::fprintf(stderr, "bad frame of %zu bytes at %zu\n", length, offset);
      CHECK(returned == EFI_INVALID_PARAMETER);
      if (length != 0) CHECK(std::memcmp(start, frame.data(), length) == 0);
      CHECK(machine_->SmramAllocationCount() == allocations);
      std::memset(start, kCanary, length);
      return;
    }
    CHECK(returned == EFI_SUCCESS);
    const Expectation e = Predict(frame);
    const uint64_t result = Load64(start + kResultAt);
    if (kTrace) {
      std::fprintf(stderr, "command %u length %zu at %zu: 0x%llx (table %zu bytes, %zu entries)\n",
                   Load32(frame.data() + 8), length, offset,
                   static_cast<unsigned long long>(result), tableBytes_.size(), table_.size());
    }
    if (e.status) CHECK(result == *e.status);
    CheckFrameBytes(start, frame, e);
    // The pool: the table, which a registration may have grown into its first buffer, and a
    // snapshot while one lives.
    const size_t now = machine_->SmramAllocationCount();
    if (!warm_) {
      // The first frame: nothing to compare with yet.
    } else if (e.snapshotOwned && snapshotBefore) {
      // A refused frame may or may not have released the snapshot; the pool says which.
      CHECK(now == allocations || now + 1 == allocations);
      if (now + 1 == allocations) snapshot_.clear();
    } else {
      if (pendingGrowth_ && tableAllocations_ == 0 && now == baseline_ + 1 + !snapshot_.empty()) {
        tableAllocations_ = 1;
      }
      CHECK(now == baseline_ + tableAllocations_ + (snapshot_.empty() ? 0 : 1));
    }
    pendingGrowth_ = false;
    std::memset(start, kCanary, length);
  }

  void Register(size_t offset, Reader& reader) {
    const uint8_t selector = reader.Byte();
    const uint8_t limits = reader.Byte();
    const uint8_t state = reader.Byte();
    const uint8_t fault = reader.Byte();
    const uint8_t skew = reader.Byte();
    const uint8_t type = selector & 3;
    // Fault values 12-15 break nothing but give the entry a long name, so that dumps run to
    // several pages (the longest does not fit a frame).
    Name longName;
    if ((fault & 15) >= 12) {
      constexpr size_t kLongNames[] = {1000, 4000, 8000, 8161};
      longName =
          u"Long" + Name(kLongNames[fault & 3] - 4, static_cast<char16_t>(u'a' + (fault >> 4)));
    }
    const Name& name = longName.empty() ? kNames[(selector >> 2) & 15] : longName;
    const bool named = (selector & 0x40) == 0;
    const EFI_GUID& space = kSpaces[(selector >> 7) & 1];
    const Name& stateName = kNames[state & 15];
    const EFI_GUID& stateSpace = kSpaces[(state >> 4) & 1];

    const size_t nameOffset = type == 3 ? kStateNameAt + stateName.size() * 2 + 2 : kEntryHeader;
    const size_t size = nameOffset + (named ? name.size() * 2 + 2 : 0);
    Bytes entry(size, 0);
    Put(entry, 0, VARIABLE_POLICY_ENTRY_REVISION);
    Put(entry, 4, static_cast<uint16_t>(size));
    Put(entry, 6, static_cast<uint16_t>(nameOffset));
    Put(entry, 8, space);
    Put(entry, 24, kMinimums[limits & 3]);
    Put(entry, 28, kMaximums[(limits >> 2) & 3]);
    Put(entry, 32, kMustHave[(limits >> 4) & 3]);
    Put(entry, 36, kCantHave[(limits >> 6) & 3]);
    entry[40] = type;
    if (type == 3) {
      Put(entry, kEntryHeader, stateSpace);
      entry[kEntryHeader + 16] = static_cast<uint8_t>(state >> 5);
      PutName(entry, kStateNameAt, stateName);
    }
    if (named) PutName(entry, nameOffset, name);

    // One broken field, by a small delta.
    const int delta = 1 + (fault >> 4);
    switch (fault & 15) {
      case 1:
        Put(entry, 0, VARIABLE_POLICY_ENTRY_REVISION + delta);
        break;
      case 2:
        Put(entry, 4, static_cast<uint16_t>(size + delta));
        break;
      case 3:
        Put(entry, 4, static_cast<uint16_t>(size - delta));
        break;
      case 4:
        Put(entry, 6, static_cast<uint16_t>(nameOffset + 2 * delta));
        break;
      case 5:
        Put(entry, 6, static_cast<uint16_t>(nameOffset - delta));
        break;
      case 6:
        Put(entry, 28, uint32_t{0});
        break;
      case 7:
        entry[40] = static_cast<uint8_t>(4 + delta);
        break;
      case 8:  // the name's terminator gone
        if (named) entry[size - 2] = 'x';
        break;
      case 9:  // the controlling name's terminator gone (or an odd entry size)
        if (type == 3) {
          entry[nameOffset - 2] = 'y';
        } else {
          entry.push_back(0);
          Put(entry, 4, static_cast<uint16_t>(entry.size()));
        }
        break;
      case 10:  // a size below the header
        Put(entry, 4, static_cast<uint16_t>(delta * 2));
        break;
      case 11:  // one '#' too many
        if (named) {
          entry.resize(nameOffset);
          const size_t hashes = 256;
          entry.resize(nameOffset + hashes * 2 + 2, 0);
          for (size_t i = 0; i < hashes; ++i)
            entry[nameOffset + 2 * i] = '#';
          Put(entry, 4, static_cast<uint16_t>(entry.size()));
        }
        break;
      default:
        break;
    }
    Bytes frame = Command(POLICY_SMI_REGISTER, kHeader + entry.size());
    std::memcpy(frame.data() + kHeader, entry.data(), entry.size());
    if (frame.size() < 64) frame.resize(64, 0);
    if (kTrace) {
      std::fprintf(stderr, "register type %u name %d named %d fault %u\n", type,
                   (selector >> 2) & 15, named, fault & 15);
    }
    SendFrame(offset, Skewed(frame, skew));
  }

  Bytes DumpFrame(uint32_t page, size_t extra) {
    Bytes frame = Command(POLICY_SMI_DUMP, std::min(kDumpMin + extra, kMaxLength));
    Put(frame, 20, page);
    return frame;
  }

  void Dump(size_t offset, Reader& reader) {
    const uint8_t which = reader.Byte();
    const uint8_t skew = reader.Byte();
    const size_t extra = skew & 31;  // 16360 .. 16391: some frames pass the limit
    const size_t pages = (tableBytes_.size() + kPage - 1) / kPage;
    uint32_t page = which;
    switch (which) {
      case 0:
        break;
      case 1:
        page = lastPage_ + 1;
        break;
      case 2:
        page = lastPage_;
        break;
      case 3:
        page = static_cast<uint32_t>(pages + 1);
        break;
      case 4: {
        SendFrame(offset, DumpFrame(0, extra));
        for (uint32_t n = 1; n <= pages; ++n)
          SendFrame(offset, DumpFrame(n, extra));
        return;
      }
      default:
        break;
    }
    Bytes frame = Command(POLICY_SMI_DUMP, kDumpMin + extra);
    Put(frame, 20, page);
    if ((skew & 0x20) != 0) frame.resize(kDumpMin - 1 - (skew >> 6));  // too short
    SendFrame(offset, frame);
  }

  void BadFrame(size_t offset, uint8_t which) {
    const size_t delta = which >> 3;
    Bytes frame = Command(POLICY_SMI_IS_ENABLED, 21);
    switch (which & 7) {
      case 0:
        frame = DumpFrame(0, 0);
        frame.resize(kMaxLength + 1 + delta * 4, kFiller);
        SendFrame(offset, frame);
        break;
      case 1:
        frame.resize(delta % kHeader);
        SendFrame(offset, frame);
        break;
      case 2: {
        // A frame in SMRAM is refused untouched.
        if ((which & 8) != 0) frame = Command(POLICY_SMI_LOCK, kHeader);
        EFI_SMM_SYSTEM_TABLE2* smst = machine_->Smst();
        void* buffer = nullptr;
        CHECK(smst->SmmAllocatePool(EfiRuntimeServicesData, frame.size(), &buffer) == EFI_SUCCESS);
        std::memcpy(buffer, frame.data(), frame.size());
        const size_t allocations = machine_->SmramAllocationCount();
        UINTN size = frame.size();
        CHECK(machine_->TriggerSmiRaw(kVariablePolicySmiGuid, buffer, &size) ==
              EFI_INVALID_PARAMETER);
        CheckMachine();
        CHECK(size == frame.size());
        CHECK(std::memcmp(buffer, frame.data(), frame.size()) == 0);
        CHECK(machine_->SmramAllocationCount() == allocations);
        CHECK(smst->SmmFreePool(buffer) == EFI_SUCCESS);
        break;
      }
      case 3: {
        UINTN size = 21 + delta;
        CHECK(machine_->TriggerSmiRaw(kVariablePolicySmiGuid, nullptr, &size) ==
              EFI_INVALID_PARAMETER);
        CHECK(size == 21 + delta);
        CheckMachine();
        break;
      }
      case 4: {
        uint8_t* start = comm_ + offset;
        std::memcpy(start, frame.data(), frame.size());
        CHECK(machine_->TriggerSmiRaw(kVariablePolicySmiGuid, start, nullptr) ==
              EFI_INVALID_PARAMETER);
        CHECK(std::memcmp(start, frame.data(), frame.size()) == 0);
        std::memset(start, kCanary, frame.size());
        CheckMachine();
        break;
      }
      default:
        SendFrame(offset, frame);
        break;
    }
  }

  void ReadyToLock() {
    if (kTrace) std::fprintf(stderr, "ready-to-lock\n");
    platform_->SignalReadyToLock();
    CheckMachine();
    readyToLock_ = true;
    locked_ = true;
    // MOR and its lock variable are written by the driver; none lies in the model's namespaces.
  }

  // A variable-SMI request (aligned in the communication area by TriggerSmi); returns its status.
  EFI_STATUS VariableSmi(Bytes& request) {
    size_t size = request.size();
    const size_t allocations = machine_->SmramAllocationCount();
    CHECK(machine_->TriggerSmi(kNvramMailboxGuid, request.data(), &size) == EFI_SUCCESS);
    CHECK(size == request.size());
    CheckMachine();
    const size_t now = machine_->SmramAllocationCount();
    if (pendingGrowth_ && tableAllocations_ == 0 && now == allocations + 1) tableAllocations_ = 1;
    pendingGrowth_ = false;
    CHECK(now == baseline_ + tableAllocations_ + (snapshot_.empty() ? 0 : 1));
    // The request went through the communication area.
    std::memset(comm_, kCanary, kCommSize);
    return static_cast<EFI_STATUS>(Load64(request.data()));
  }

  // The verdict of the best-matching policy on a write, when the model can tell: none for "let
  // through" or unknown, else the status.
  struct PolicyVerdict {
    bool known = false;
    EFI_STATUS status = EFI_SUCCESS;
  };

  // What a read of (name, space) with room bytes answers: the status and the first data byte.
  struct Read {
    EFI_STATUS status;
    uint64_t size;  // the data size returned or needed
    uint8_t first;
  };
  Read Probe(const Name& name, const EFI_GUID& space, size_t room) {
    const size_t nameSize = name.size() * 2 + 2;
    Bytes get(kVariableHeader + nameSize + room, 0);
    Put(get, 0, SMI_VARIABLE_GET);
    Put(get, 8, space);
    Put(get, 32, static_cast<uint64_t>(nameSize));
    Put(get, 40, static_cast<uint64_t>(room));
    PutName(get, kVariableHeader, name);
    const EFI_STATUS status = VariableSmi(get);
    return {status, Load64(get.data() + 40),
            room != 0 ? get[kVariableHeader + nameSize] : uint8_t{0}};
  }

  // The variables the policies look at are read through the variable SMI as the engine reads
  // them, at the moment of the write; the table is the model's own. space indexes kSpaces.
  PolicyVerdict Judge(const Name& name, size_t space, uint32_t attributes, size_t size) {
    const std::optional<size_t> best = BestMatch(table_, name, kSpaces[space]);
    if (!best) return {true, EFI_SUCCESS};
    const Policy& policy = table_[*best];
    const bool deletes = size == 0 && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
    if (!deletes) {
      if (policy.minimum != 0 && policy.minimum > size) return {true, EFI_INVALID_PARAMETER};
      if (policy.maximum != 0 && policy.maximum < size) return {true, EFI_INVALID_PARAMETER};
      // Whether the append bit takes part in the attribute tests is the engine's choice: judge
      // only where it makes no difference.
      const auto attributeFault = [&](uint32_t a) {
        return (a & policy.mustHave) != policy.mustHave || (a & policy.cantHave) != 0;
      };
      const bool withAppend = attributeFault(attributes);
      const bool without = attributeFault(attributes & ~EFI_VARIABLE_APPEND_WRITE);
      if (withAppend != without) return {};
      if (withAppend) return {true, EFI_INVALID_PARAMETER};
    }
    switch (policy.type) {
      case VARIABLE_POLICY_TYPE_LOCK_NOW:
        return {true, EFI_WRITE_PROTECTED};
      case VARIABLE_POLICY_TYPE_LOCK_ON_CREATE:
        return {true, Probe(name, kSpaces[space], 0).status == EFI_BUFFER_TOO_SMALL
                          ? EFI_WRITE_PROTECTED
                          : EFI_SUCCESS};
      case VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE: {
        const Read state = Probe(policy.stateName, policy.stateSpace, 1);
        if (state.status == EFI_SUCCESS) {
          // An empty controlling variable has no byte to compare: it does not lock.
          if (state.size == 0) return {true, EFI_SUCCESS};
          return {true, state.first == policy.stateValue ? EFI_WRITE_PROTECTED : EFI_SUCCESS};
        }
        if (state.status == EFI_NOT_FOUND || state.status == EFI_BUFFER_TOO_SMALL) {
          return {true, EFI_SUCCESS};
        }
        return {true, EFI_ABORTED};
      }
      default:
        return {true, EFI_SUCCESS};
    }
  }

  // A write's data: value + i * 7 at byte i.
  FUZZ_UNTRACED static void FillValue(uint8_t* to, size_t size, uint8_t value) {
    for (size_t i = 0; i < size; ++i)
      to[i] = static_cast<uint8_t>(value + i * 7);
  }

  void SetVariable(Reader& reader) {
    const uint8_t nameByte = reader.Byte();
    const uint8_t argument = reader.Byte();
    const uint8_t value = reader.Byte();
    const Name& name = kNames[nameByte & 15];
    const size_t space = (nameByte >> 4) & 3;
    const uint32_t attributes = kWriteAttributes[argument & 7];
    const size_t dataSize = kWriteSizes[(argument >> 3) & 7];
    const size_t nameSize = name.size() * 2 + 2;
    Bytes request(kVariableHeader + nameSize + dataSize, 0);
    Put(request, 0, SMI_VARIABLE_SET);
    Put(request, 8, kSpaces[space]);
    Put(request, 24, attributes);
    Put(request, 32, static_cast<uint64_t>(nameSize));
    Put(request, 40, static_cast<uint64_t>(dataSize));
    PutName(request, kVariableHeader, name);
    FillValue(request.data() + kVariableHeader + nameSize, dataSize, value);

    PolicyVerdict verdict;
    if (readyToLock_ && space < kOwnSpaces && !name.empty()) {
      verdict = Judge(name, space, attributes, dataSize);
    }
    const EFI_STATUS status = VariableSmi(request);
    if (kTrace) {
      std::fprintf(stderr, "SetVariable name %d space %zu attributes 0x%x size %zu: 0x%llx\n",
                   nameByte & 15, space, attributes, dataSize,
                   static_cast<unsigned long long>(status));
    }
    if (name.empty()) CHECK(status == EFI_INVALID_PARAMETER);
    if (verdict.known) {
      if (verdict.status != EFI_SUCCESS) {
        CHECK(status == verdict.status);
      } else {
        CHECK(status != EFI_WRITE_PROTECTED && status != EFI_ABORTED);
      }
    }
  }

  void LockRequest(uint8_t nameByte) {
    const Name& name = kNames[nameByte & 15];
    const size_t spaceIndex = (nameByte >> 4) & 3;
    const EFI_GUID& space = kSpaces[spaceIndex];
    const size_t nameSize = name.size() * 2 + 2;
    Bytes request(kLockHeader + nameSize, 0);
    Put(request, 0, SMI_VARIABLE_LOCK);
    Put(request, 8, static_cast<uint64_t>(nameSize));
    Put(request, 16, space);
    PutName(request, kLockHeader, name);
    std::optional<EFI_STATUS> expected;
    if (readyToLock_) {
      expected = EFI_ACCESS_DENIED;
    } else if (name.empty()) {
      expected = EFI_INVALID_PARAMETER;
    } else if (locked_) {
      expected = EFI_WRITE_PROTECTED;
    } else if (ExactMatch(table_, name, space)) {
      // Already there: locked already is a success, any other verdict a refusal.
      const PolicyVerdict verdict = Judge(name, spaceIndex, 0, 0);
      if (verdict.known) {
        expected = verdict.status == EFI_WRITE_PROTECTED ? EFI_SUCCESS : EFI_ACCESS_DENIED;
      }
    } else {
      expected = EFI_SUCCESS;
      AddToModel(LockEntry(name, space));
      pendingGrowth_ = true;
    }
    const EFI_STATUS status = VariableSmi(request);
    if (kTrace) {
      std::fprintf(stderr, "lock request name %d: 0x%llx\n", nameByte & 15,
                   static_cast<unsigned long long>(status));
    }
    if (expected) CHECK(status == *expected);
  }

  size_t baseline_ = 0;
  bool warm_ = false;
  size_t tableAllocations_ = 0;  // 0 before the table has its first buffer, then 1
  bool pendingGrowth_ = false;   // the frame just checked added to the table
  const Bytes canary_ = Bytes(kCommSize, kCanary);
  bool readyToLock_ = false;
  bool locked_ = false;
  // The table as the model built it, entry by entry and as the bytes a dump must show.
  std::vector<Policy> table_;
  Bytes tableBytes_;
  Bytes snapshot_;  // empty: no snapshot
  uint32_t lastPage_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader reader(data, size);
  Run run;
  run.Execute(reader);
  return 0;
}
