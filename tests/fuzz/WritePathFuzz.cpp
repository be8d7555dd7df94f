// libFuzzer target over the write path: the real stores booted on an emulated flash part from any
// image, then a sequence of SetVariable, GetVariable, GetNextVariableName, QueryVariableInfo
// requests, reboots and the switch to runtime, checked against a model of what was written.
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
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/StoreBoot.h"
#include "tests/fuzz/FuzzInput.h"
#include "varsmm/Flags.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"

namespace {

// Input layout:
//   byte 0   bit 0: lay down a valid area header and put the image bytes at its body offset (else
//            the image starts the area); bit 1: 8 KiB areas (else 4 KiB); bit 2: a spare area;
//            bits 3-6: the NvStoreHob mode flags.
//   byte 1-2 image length (little endian), capped by the area and the input.
//   then the image bytes, then requests until the input ends (at most kMaxRequests):
//   op & 7   0-3 SetVariable: b1 name (bits 0-2), GUID (3-4), append (5), null data (6);
//                b2 attributes (bits 0-3), data size (4-7); b3 data seed.
//            4   GetVariable: b1 as for SetVariable, b2 bit 0: probe the size first.
//            5   GetNextVariableName walk: b1 + 1 characters of first buffer.
//            6   QueryVariableInfo: b1 attributes (bits 0-3), append (4).
//            7   (op >> 3) & 3: 0 reboot over the same flash, 1 boot services end, else a check
//                of every modelled variable.
constexpr size_t kHeaderBytes = 3;
constexpr size_t kMaxRequests = 256;

const char16_t* const kNames[] = {
    u"A",         u"B",        u"AB",           u"Var",
    u"BootOrder", u"Boot0001", u"\u0416\u0436", u"LongVariableNameThatFillsRecordsQuickly"};

// {3C5A8E91-7B2D-4F60-A1C3-5E9D0B7F2A64}: a vendor GUID without any rule.
constexpr EFI_GUID kVendorGuid = {
    0x3C5A8E91, 0x7B2D, 0x4F60, {0xA1, 0xC3, 0x5E, 0x9D, 0x0B, 0x7F, 0x2A, 0x64}};
// On the PEI GUID list: every variable under it survives every compaction.
constexpr EFI_GUID kKeptGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
// On the keep list, yet dropped by the second compaction.
constexpr EFI_GUID kDroppedGuid = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
const EFI_GUID kGuids[] = {kVendorGuid, kKeptGuid, kEfiGlobalVariableGuid, kDroppedGuid};
constexpr size_t kKeptGuidIndex = 1;

// Valid, invalid and authenticated combinations; the append bit is chosen on its own.
constexpr uint32_t kAttributes[] = {0x07, 0x03, 0x02, 0x06, 0x00,  0x01, 0x04, 0x27,
                                    0x17, 0x0B, 0x80, 0x05, 0x107, 0x0F, 0x03, 0x07};
constexpr size_t kSizes[] = {0, 1, 2, 3, 4, 7, 8, 16, 33, 100, 255, 600, 1500, 4000, 9000, 0x10000};

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

// WRITE_PATH_FUZZ_TRACE=1 prints every request and its status (for analysing a finding).
const bool kTrace = std::getenv("WRITE_PATH_FUZZ_TRACE") != nullptr;

struct Key {
  size_t name;
  size_t guid;
  bool operator<(const Key& other) const {
    return std::pair(name, guid) < std::pair(other.name, other.guid);
  }
};

// What the model knows of a variable it wrote or deleted.
struct Entry {
  bool present = false;
  std::vector<uint8_t> data;
  uint32_t attributes = 0;  // as GetVariable reported them after the write
};

using fuzz::Reader;

struct ReadResult {
  EFI_STATUS status;
  std::vector<uint8_t> data;
  uint32_t attributes;
};

std::u16string NameOf(const Key& key) {
  return kNames[key.name];
}

ReadResult Read(const Key& key, bool probeFirst) {
  std::u16string name = NameOf(key);
  EFI_GUID guid = kGuids[key.guid];
  ReadResult result{};
  UINTN size = 0;
  if (probeFirst) {
    result.status = GetVariable(name.data(), &guid, &result.attributes, &size, nullptr);
    if (result.status != EFI_BUFFER_TOO_SMALL) {
      // An empty variable fits in no buffer at all.
      if (result.status == EFI_SUCCESS) CHECK(size == 0);
      return result;
    }
  } else {
    size = 0x10001;
  }
  // A heap buffer of exactly the announced size, so a write past it is caught.
  std::vector<uint8_t> buffer(size);
  UINTN room = size;
  result.status = GetVariable(name.data(), &guid, &result.attributes, &room, buffer.data());
  if (result.status == EFI_SUCCESS) {
    CHECK(room <= size);
    if (probeFirst) CHECK(room == size);
    buffer.resize(room);
    result.data = std::move(buffer);
  }
  return result;
}

// One run: the platform, the flash part and the model.
class Run {
 public:
  Run(size_t areaSize, bool withSpare, uint32_t modeFlags, std::vector<uint8_t> cells)
      : areaSize_(areaSize), withSpare_(withSpare), modeFlags_(modeFlags) {
    Boot(std::move(cells));
  }
  ~Run() { Shutdown(); }

  void Execute(Reader& reader) {
    // A driver whose start-up failed offers no services.
    for (size_t i = 0; i < kMaxRequests && booted_ && !reader.Empty(); ++i) {
      const uint8_t op = reader.Byte();
      switch (op & 7) {
        case 4: {
          const uint8_t b1 = reader.Byte();
          const Key key{static_cast<size_t>(b1 & 7), static_cast<size_t>((b1 >> 3) & 3)};
          CheckKey(key, (reader.Byte() & 1) != 0);
          break;
        }
        case 5:
          Walk(1 + reader.Byte());
          break;
        case 6:
          Query(reader.Byte());
          break;
        case 7:
          switch ((op >> 3) & 3) {
            case 0:
              Reboot();
              break;
            case 1:
              gVarSmmFlags.Runtime = true;
              gVarSmmFlags.BootServicesEnded = true;
              break;
            default:
              CheckAll();
              break;
          }
          break;
        default:
          Set(reader);
          break;
      }
      CheckFlash();
    }
    if (booted_) CheckAll();
  }

 private:
  // One Machine serves the whole process: every boot starts from the Machine as it was made (a
  // reboot needs a new HOB list and protocol database, and so does every input), put back from a
  // snapshot instead of made again. Every shutdown puts it back, within the input, so that what
  // the boot allocated is freed at once; the boot that follows finds it as made.
  static host::Machine& FreshMachine() {
    host::MachineConfig config;
    config.smramSize = 4u << 20;
    config.bootPoolSize = 1u << 20;
    config.commBufferSize = 64u << 10;
    return host::ReusedMachine(config);
  }
  // The process's Machine, as made unless a boot has used it since the last shutdown.
  static host::Machine*& MachineAsMade() {
    static host::Machine* asMade = nullptr;
    return asMade;
  }

  void Boot(std::vector<uint8_t> cells) {
    machine_ = MachineAsMade() != nullptr ? MachineAsMade() : &FreshMachine();
    MachineAsMade() = nullptr;
    flash_ = std::make_unique<host::FlashChip>(areaSize_, withSpare_);
    flash_->Cells() = std::move(cells);
    const EFI_STATUS status = host::BootNativeStores(*machine_, *flash_, modeFlags_);
    booted_ = status == EFI_SUCCESS;
    if (kTrace) std::fprintf(stderr, "Boot: 0x%llx\n", static_cast<unsigned long long>(status));
    // A defaults store may answer for a variable after its deletion: the model holds only
    // without one.
    defaults_ = false;
    for (UINT32 i = 0; i < gStoreList.StoreCount && i < STORE_LIST_SLOTS; ++i) {
      if ((gStoreList.Slots[i].Flags & STORE_READ_ONLY) != 0) defaults_ = true;
    }
    CheckFlash();
  }

  void Shutdown() {
    if (!machine_) return;
    CheckFlash();
    CHECK(machine_->Faults().empty());
    flash_.reset();
    // What the boot allocated goes back at once, within the input.
    MachineAsMade() = &FreshMachine();
    machine_ = nullptr;
  }

  void Reboot() {
    std::vector<uint8_t> cells = flash_->Cells();
    Shutdown();
    if ((modeFlags_ & MODE_MEMORY_ONLY) != 0) {
      // Nothing reached the flash: the model starts again from what it holds.
      model_.clear();
    } else {
      // Volatile variables are gone; deleted or dropped ones stay gone.
      for (auto& [key, entry] : model_) {
        if ((entry.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) entry = Entry{};
      }
    }
    Boot(std::move(cells));
  }

  void CheckFlash() { CHECK(flash_->Violations().empty()); }

  bool Modelled() const { return !defaults_; }

  // A variable the model knows: a deleted one is not found; a present one reads back exactly
  // what was written, unless a compaction dropped it (never one under the kept GUID), and once
  // boot services end only when it has runtime access.
  void CheckKey(const Key& key, bool probeFirst) {
    const ReadResult read = Read(key, probeFirst);
    if (kTrace) {
      std::fprintf(stderr, "Get name %zu guid %zu: 0x%llx size %zu\n", key.name, key.guid,
                   static_cast<unsigned long long>(read.status), read.data.size());
    }
    if (!Modelled()) return;
    auto it = model_.find(key);
    if (it == model_.end()) return;
    const Entry& entry = it->second;
    if (gVarSmmFlags.Runtime && (entry.attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
      CHECK(read.status == EFI_NOT_FOUND);
      return;
    }
    if (!entry.present) {
      CHECK(read.status == EFI_NOT_FOUND);
      return;
    }
    if (read.status == EFI_NOT_FOUND && key.guid != kKeptGuidIndex) return;
    CHECK(read.status == EFI_SUCCESS);
    CHECK(read.data == entry.data);
    CHECK(read.attributes == entry.attributes);
  }

  void CheckAll() {
    // Copy the keys: nothing here changes the model, but the reads must not depend on it.
    std::vector<Key> keys;
    for (const auto& [key, entry] : model_)
      keys.push_back(key);
    for (const Key& key : keys)
      CheckKey(key, true);
  }

  void Set(Reader& reader) {
    const uint8_t b1 = reader.Byte();
    const uint8_t b2 = reader.Byte();
    const uint8_t seed = reader.Byte();
    const Key key{static_cast<size_t>(b1 & 7), static_cast<size_t>((b1 >> 3) & 3)};
    const bool append = (b1 & 0x20) != 0;
    const bool nullData = (b1 & 0x40) != 0;
    const uint32_t attributes = kAttributes[b2 & 15] | (append ? EFI_VARIABLE_APPEND_WRITE : 0);
    const size_t size = kSizes[b2 >> 4];
    std::vector<uint8_t> data(size);
    fuzz::FillPattern(data.data(), size, seed, 37);

    const ReadResult before = Read(key, true);
    std::u16string name = NameOf(key);
    EFI_GUID guid = kGuids[key.guid];
    const EFI_STATUS status =
        SetVariableEntry(name.data(), &guid, attributes, size, nullData ? nullptr : data.data());
    if (kTrace) {
      std::fprintf(stderr, "Set name %zu guid %zu attributes 0x%x size %zu%s: 0x%llx\n", key.name,
                   key.guid, attributes, size, nullData ? " (null data)" : "",
                   static_cast<unsigned long long>(status));
    }
    if (nullData && size != 0) CHECK(status == EFI_INVALID_PARAMETER);
    if ((attributes & ~0x7Fu) != 0) CHECK(status == EFI_INVALID_PARAMETER);
    if (EFI_ERROR(status)) {
      // A refused request changes nothing: the model still holds.
      CheckKey(key, true);
      return;
    }

    const bool deletes = (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0 ||
                         ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && size == 0);
    const ReadResult after = Read(key, true);
    if (!Modelled()) return;
    if (deletes) {
      CHECK(after.status == EFI_NOT_FOUND);
      model_[key] = Entry{};
      return;
    }
    CHECK(after.status == EFI_SUCCESS);
    std::vector<uint8_t> expected;
    if (append) {
      // An append to a variable whose old value could not be read has no known result.
      if (before.status != EFI_SUCCESS && before.status != EFI_NOT_FOUND) {
        model_.erase(key);
        return;
      }
      expected = before.data;
    }
    expected.insert(expected.end(), data.begin(), data.end());
    CHECK(after.data == expected);
    if (before.status == EFI_NOT_FOUND) {
      CHECK(after.attributes == (attributes & ~EFI_VARIABLE_APPEND_WRITE));
    }
    model_[key] = Entry{true, after.data, after.attributes};
  }

  // Walks the names from the empty one: it ends with EFI_NOT_FOUND, returns no (name, GUID) twice
  // and every name it returns can be read; every modelled variable that reads back is in it.
  void Walk(size_t firstUnits) {
    std::vector<char16_t> buffer(firstUnits, u'\0');
    EFI_GUID guid{};
    std::set<std::pair<std::u16string, std::string>> seen;
    size_t bound = 1;
    for (UINT32 i = 0; i < gStoreList.StoreCount && i < STORE_LIST_SLOTS; ++i)
      bound += gStoreList.Slots[i].Size / 10;
    for (size_t steps = 0;; ++steps) {
      CHECK(steps <= bound);
      UINTN size = buffer.size() * sizeof(char16_t);
      EFI_STATUS status = GetNextVariableName(&size, buffer.data(), &guid);
      if (status == EFI_BUFFER_TOO_SMALL) {
        CHECK(size > buffer.size() * sizeof(char16_t));
        buffer.resize((size + 1) / sizeof(char16_t), u'\0');
        size = buffer.size() * sizeof(char16_t);
        status = GetNextVariableName(&size, buffer.data(), &guid);
      }
      if (kTrace) {
        std::fprintf(stderr, "Walk step %zu: 0x%llx size %zu guid %08x name", steps,
                     static_cast<unsigned long long>(status), static_cast<size_t>(size),
                     guid.Data1);
        for (size_t i = 0; status == EFI_SUCCESS && i < buffer.size() && buffer[i] != 0; ++i)
          std::fprintf(stderr, " %04x", buffer[i]);
        std::fprintf(stderr, "\n");
      }
      if (status == EFI_NOT_FOUND) break;
      CHECK(status == EFI_SUCCESS);
      size_t length = 0;
      while (length < buffer.size() && buffer[length] != 0)
        ++length;
      CHECK(length < buffer.size() && (length + 1) * sizeof(char16_t) <= size);
      std::u16string name(buffer.data(), length);
      const std::string guidBytes(reinterpret_cast<const char*>(&guid), sizeof(guid));
      CHECK(seen.emplace(name, guidBytes).second);
      UINTN dataSize = 0;
      EFI_GUID readGuid = guid;
      CHECK(GetVariable(name.data(), &readGuid, nullptr, &dataSize, nullptr) != EFI_NOT_FOUND);
    }
    for (const auto& [key, entry] : model_) {
      const ReadResult read = Read(key, true);
      if (read.status != EFI_SUCCESS) continue;
      const EFI_GUID& g = kGuids[key.guid];
      CHECK(seen.count({NameOf(key), std::string(reinterpret_cast<const char*>(&g), sizeof(g))}) ==
            1);
    }
  }

  void Query(uint8_t b1) {
    const uint32_t attributes =
        kAttributes[b1 & 15] | ((b1 & 0x10) != 0 ? EFI_VARIABLE_APPEND_WRITE : 0);
    UINT64 maximumStorage = 0, remaining = 0, maximumVariable = 0;
    const EFI_STATUS status =
        QueryVariableInfo(attributes, &maximumStorage, &remaining, &maximumVariable);
    if (status != EFI_SUCCESS) return;
    CHECK(remaining <= maximumStorage);
    CHECK(maximumVariable <= remaining);
  }

  size_t areaSize_;
  bool withSpare_;
  uint32_t modeFlags_;
  bool booted_ = false;
  bool defaults_ = false;
  host::Machine* machine_ = nullptr;
  std::unique_ptr<host::FlashChip> flash_;
  std::map<Key, Entry> model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t control = data[0];
  const bool wrap = (control & 1) != 0;
  const size_t areaSize = (control & 2) != 0 ? 8192 : 4096;
  const bool withSpare = (control & 4) != 0;
  const uint32_t modeFlags = (control >> 3) & 0x0F;
  size_t imageLength = data[1] | (data[2] << 8);

  std::vector<uint8_t> cells(withSpare ? 2 * areaSize : areaSize, 0xFF);
  size_t at = 0;
  if (wrap) {
    host::FlashAreaLayout layout;
    layout.areaSize = areaSize;
    host::WriteFlashArea(cells.data(), layout);
    at = host::LayoutHeaderSize(layout) + 24;
  }
  const size_t available = size - kHeaderBytes;
  if (imageLength > areaSize - at) imageLength = areaSize - at;
  if (imageLength > available) imageLength = available;
  std::memcpy(cells.data() + at, data + kHeaderBytes, imageLength);

  Reader reader(data + kHeaderBytes + imageLength, available - imageLength);
  Run run(areaSize, withSpare, modeFlags, std::move(cells));
  run.Execute(reader);
  return 0;
}
