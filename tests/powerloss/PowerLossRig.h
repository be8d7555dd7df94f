// The power-loss rig: boots VarSmm's stores over an emulated flash part from a set of flash cells,
// as the firmware does after a reset, serves variables through the production services, and
// collects every flash violation and platform fault, so that a test can cut the power at any flash
// operation, reboot on what the cells hold and judge what the store shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/Machine.h"

namespace powerloss {

// Where the store lives: a main area alone or with a spare area, and the area's header form.
struct StoreLayout {
  const char* name;
  bool spare;
  uint32_t extHeaderSize;  // 0: the plain 72-byte volume header
};

// A variable's identity.
struct VariableKey {
  std::u16string name;
  EFI_GUID guid;
  bool operator<(const VariableKey& other) const;
  bool operator==(const VariableKey& other) const;
};

// What GetVariable answers for a variable.
struct VariableValue {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool operator==(const VariableValue& other) const {
    return attributes == other.attributes && data == other.data;
  }
};

using StoreContents = std::map<VariableKey, VariableValue>;

// Returns the name as printable ASCII (other units as '?').
std::string Printable(const std::u16string& name);

// One erase or program that reached the part, numbered from 1 as the part numbers operations.
struct FlashOperation {
  bool erase;
  uint64_t offset;  // from the part's base
  size_t size;
  std::string what;  // "erase", "record Bravo", "signature Bravo", "link", "guid", "state", ...
};

class PowerLossRig {
 public:
  // A rig for areas of areaSize bytes in the given layout. Boots nothing yet.
  PowerLossRig(const StoreLayout& layout, size_t areaSize);
  ~PowerLossRig();

  // Returns the header of a main area in use in this layout.
  host::FlashAreaLayout AreaLayout() const;
  // Returns the body offset of an area in this layout (volume header and file header).
  size_t BodyOffset() const;
  // Returns the cells of a part whose main area holds mainArea, the spare area (if any) erased.
  std::vector<uint8_t> CellsWith(const std::vector<uint8_t>& mainArea) const;

  // A reset: the previous Machine and part are gone (cells is taken by value, so it may be their
  // own cells); a fresh Machine, a part holding cells, the
  // NvStoreHob and flash window, the constructors and the store start-up. The part's counters
  // start at zero afterwards, so the next flash operation is number 1. Returns SetUpStores'
  // status.
  EFI_STATUS Boot(std::vector<uint8_t> cells);

  host::FlashChip& flash() { return *flash_; }
  host::Machine& machine() { return *machine_; }
  const std::vector<uint8_t>& Cells() const { return flash_->Cells(); }

  // SetVariable through the service entry. Returns its status.
  EFI_STATUS Set(const VariableKey& key, uint32_t attributes, const std::vector<uint8_t>& data);
  // GetVariable through the service. Returns the value, or nothing with *status set to the
  // service's answer (EFI_NOT_FOUND for an absent variable).
  std::optional<VariableValue> Get(const VariableKey& key, EFI_STATUS* status);
  // Walks GetNextVariableName from the empty name to its end. Returns the names in order; *status
  // is EFI_SUCCESS when the walk ended with EFI_NOT_FOUND, else the error that stopped it.
  std::vector<VariableKey> Enumerate(EFI_STATUS* status);

  // The erases and programs the part logged since the last Boot (or ResetCounters), in order.
  std::vector<FlashOperation> Operations() const;

  // Returns and clears the flash part's violations and the Machine's faults and missing services,
  // one line each.
  std::vector<std::string> TakeProblems();

 private:
  StoreLayout layout_;
  size_t areaSize_;
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<host::FlashChip> flash_;
};

}  // namespace powerloss
