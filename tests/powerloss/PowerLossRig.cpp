// The power-loss rig: boots over flash cells, serves variables, names the flash operations.
#include "tests/powerloss/PowerLossRig.h"

#include <cstring>
#include <utility>

#include "host/FlashArea.h"
#include "host/StoreBoot.h"
#include "tests/powerloss/PlatformProblems.h"
#include "tests/powerloss/RecordName.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreStartup.h"

namespace powerloss {
namespace {

// Enough SMRAM for the store images, the scratch pool and the name cache of one boot.
host::MachineConfig SmallMachine() {
  // 8 MiB of SMRAM, 2 MiB of boot pool and a 64 KiB communication buffer.
  host::MachineConfig config;
  config.smramSize = 8u << 20;
  config.bootPoolSize = 2u << 20;
  config.commBufferSize = 64u << 10;
  return config;
}

// 256 CHAR16 units with the terminator.
constexpr size_t kNameBufferBytes = 512;
constexpr size_t kFileHeaderSize = 24;  // the one file header between volume header and records

// Reads the little-endian size after the four signature bytes. The caller must have checked that
// six bytes are there.
uint16_t SizeField(const std::vector<uint8_t>& bytes) {
  return static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
}

}  // namespace

bool VariableKey::operator<(const VariableKey& other) const {
  // The GUID decides only between equal names. Its byte order has no meaning beyond agreeing with
  // operator==, which the map's keys need.
  if (name != other.name) return name < other.name;
  return std::memcmp(&guid, &other.guid, sizeof guid) < 0;
}

bool VariableKey::operator==(const VariableKey& other) const {
  return name == other.name && std::memcmp(&guid, &other.guid, sizeof guid) == 0;
}

std::string Printable(const std::u16string& name) {
  std::string text;
  for (char16_t unit : name)
    text += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
  return text;
}

PowerLossRig::PowerLossRig(const StoreLayout& layout, size_t areaSize)
    : layout_(layout), areaSize_(areaSize) {}

PowerLossRig::~PowerLossRig() {
  flash_.reset();  // the part first: it reports into the Machine
  machine_.reset();
}

host::FlashAreaLayout PowerLossRig::AreaLayout() const {
  host::FlashAreaLayout area;
  area.areaSize = areaSize_;
  area.extHeaderSize = layout_.extHeaderSize;
  return area;
}

size_t PowerLossRig::BodyOffset() const {
  // With the plain 72-byte volume header this is 72 + 24 = 96.
  return host::LayoutHeaderSize(AreaLayout()) + kFileHeaderSize;
}

std::vector<uint8_t> PowerLossRig::CellsWith(const std::vector<uint8_t>& mainArea) const {
  std::vector<uint8_t> cells = mainArea;
  // 0xFF is the erased state. It fills the spare area and also the rest of a main area given
  // short.
  cells.resize(layout_.spare ? 2 * areaSize_ : areaSize_, 0xFF);
  return cells;
}

EFI_STATUS PowerLossRig::Boot(std::vector<uint8_t> cells) {
  // The part goes before its Machine, as in the destructor, because it reports into it.
  flash_.reset();
  machine_.reset();  // one Machine at a time
  machine_ = std::make_unique<host::Machine>(SmallMachine());
  flash_ = std::make_unique<host::FlashChip>(areaSize_, layout_.spare);
  flash_->Cells() = std::move(cells);
  const EFI_STATUS status = host::BootNativeStores(*machine_, *flash_);
  // Start-up does flash work of its own, which must not count in the numbering a test cuts at.
  flash_->ResetCounters();
  return status;
}

EFI_STATUS PowerLossRig::Set(const VariableKey& key, uint32_t attributes,
                             const std::vector<uint8_t>& data) {
  // Local copies, since the service takes pointers it could write through and the caller's values
  // are const.
  std::u16string name = key.name;
  EFI_GUID guid = key.guid;
  std::vector<uint8_t> bytes = data;
  return SetVariableEntry(name.data(), &guid, attributes, bytes.size(),
                          bytes.empty() ? nullptr : bytes.data());
}

std::optional<VariableValue> PowerLossRig::Get(const VariableKey& key, EFI_STATUS* status) {
  std::u16string name = key.name;
  EFI_GUID guid = key.guid;
  VariableValue value;
  // Size 0 with no buffer makes the service report the size needed. Any answer but
  // EFI_BUFFER_TOO_SMALL ends the call without a value.
  UINTN size = 0;
  *status = GetVariable(name.data(), &guid, &value.attributes, &size, nullptr);
  if (*status != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  value.data.resize(size);
  *status = GetVariable(name.data(), &guid, &value.attributes, &size, value.data.data());
  if (EFI_ERROR(*status)) return std::nullopt;
  value.data.resize(size);
  return value;
}

std::vector<VariableKey> PowerLossRig::Enumerate(EFI_STATUS* status) {
  std::vector<VariableKey> keys;
  std::vector<CHAR16> name(kNameBufferBytes / sizeof(CHAR16), 0);
  EFI_GUID guid{};
  // More steps than the store could hold variables means the walk does not end.
  for (size_t steps = 0; steps < areaSize_ / NVAR_MIN_SIZE; ++steps) {
    // Reset at each step because the service may store the name's size there. The name and GUID
    // must stay as returned: they tell the service where to go on.
    UINTN size = kNameBufferBytes;
    *status = GetNextVariableName(&size, name.data(), &guid);
    if (*status == EFI_NOT_FOUND) {
      *status = EFI_SUCCESS;
      return keys;
    }
    if (EFI_ERROR(*status)) return keys;
    keys.push_back({std::u16string(reinterpret_cast<const char16_t*>(name.data())), guid});
  }
  *status = EFI_ABORTED;
  // The names found so far are returned with the error, so a test can show where the walk went
  // round.
  return keys;
}

std::vector<FlashOperation> PowerLossRig::Operations() const {
  // Names operations from address, size and first bytes alone, so the order of the tests below
  // matters: the narrow shapes are tried before the general ones.
  std::vector<FlashOperation> operations;
  std::map<uint64_t, std::string> recordAt;  // record programs by address, for their signatures
  const size_t body = BodyOffset();
  for (const host::FlashLogEntry& entry : flash_->Log()) {
    if (entry.call != host::FlashCall::Erase && entry.call != host::FlashCall::Write) continue;
    FlashOperation operation{entry.call == host::FlashCall::Erase, entry.address - flash_->Base(),
                             entry.size, ""};
    // Folds the spare area onto the main one, so an operation gets the same name in either.
    const uint64_t inArea = operation.offset % areaSize_;
    const std::vector<uint8_t>& data = entry.data;
    const bool signedStart = data.size() >= 4 && std::memcmp(data.data(), "NVAR", 4) == 0;
    // A record is programmed with its signature still erased and gets "NVAR" in a later four-byte
    // program.
    const bool erasedStart = data.size() >= 4 && data[0] == 0xFF && data[1] == 0xFF &&
                             data[2] == 0xFF && data[3] == 0xFF;
    if (operation.erase) {
      operation.what = "erase";
    } else if (entry.size == 1) {
      // A single byte before the body belongs to the headers; any later one is taken as a record's
      // flags.
      operation.what = inArea < body ? "state" : "flags";
    } else if (inArea == 0 && entry.size == body) {
      operation.what = "header";
    } else if (inArea + entry.size == areaSize_ && entry.size > NVAR_GUID_SIZE &&
               entry.size % NVAR_GUID_SIZE == 0) {
      // Several GUIDs ending exactly at the area's end. A lone GUID there fails the size test and
      // falls to the next case.
      operation.what = "guid store";
    } else if (entry.size == NVAR_GUID_SIZE && !erasedStart) {
      operation.what = "guid";
    } else if (entry.size == 3) {
      operation.what = "link";
    } else if (entry.size == 4 && signedStart) {
      // Found only if the record's program is in the same log. After a counter reset between the
      // two, the name is "?".
      const auto it = recordAt.find(entry.address);
      operation.what = "signature " + (it != recordAt.end() ? it->second : std::string("?"));
    } else if (signedStart) {
      operation.what = "records (bulk)";
    } else if (erasedStart && entry.size >= sizeof(NvarRecord) && SizeField(data) == entry.size) {
      const std::string name = RecordName(data);
      operation.what = name.empty() ? "continuation" : "record " + name;
      // Kept by address for the signature to come; a later record at the same address replaces the
      // name.
      recordAt[entry.address] = name.empty() ? "continuation" : name;
    } else {
      operation.what = "program";
    }
    operations.push_back(operation);
  }
  return operations;
}

std::vector<std::string> PowerLossRig::TakeProblems() {
  return TakePlatformProblems(*flash_, *machine_);
}

}  // namespace powerloss
