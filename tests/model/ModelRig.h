// The driver side of the model-based runs: VarSmm's stores booted natively over an emulated flash
// part, as the firmware boots them after a reset, and the four services called as SMM code calls
// them. One Machine serves the whole process; every boot starts from the Machine as it was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/FlashChip.h"
#include "host/Machine.h"
#include "tests/model/VariableModel.h"

namespace model {

struct QueryAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t maximumStorage = 0, remaining = 0, maximumVariable = 0;
};

class ModelRig {
 public:
  ModelRig(size_t areaSize, bool spare);
  ~ModelRig();

  // A reset over these cells (erased when empty): a fresh platform, the store start-up. Returns
  // its status.
  EFI_STATUS Boot(std::vector<uint8_t> cells = {});
  std::vector<uint8_t> Cells() const { return flash_->Cells(); }
  host::FlashChip& Flash() { return *flash_; }
  size_t AreaSize() const { return areaSize_; }
  bool Spare() const { return spare_; }

  // The services.
  EFI_STATUS Set(const Request& request);
  // GetVariable: the value, or none with *status the service's answer.
  std::optional<Value> Get(const Key& key, EFI_STATUS* status);
  // GetNextVariableName from the empty name to its end; *status EFI_SUCCESS when it ended with
  // EFI_NOT_FOUND. Names returned twice are kept twice.
  std::vector<Key> Walk(EFI_STATUS* status);
  QueryAnswer Query(uint32_t attributes);
  // The end of boot services: the OS runs.
  void EnterRuntime();

  // The flash part's violations and the Machine's faults since the last call, one line each.
  std::vector<std::string> TakeProblems();

 private:
  size_t areaSize_;
  bool spare_;
  host::Machine* machine_ = nullptr;
  std::unique_ptr<host::FlashChip> flash_;
};

}  // namespace model
