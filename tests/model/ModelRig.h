// The driver side of the model-based runs: VarSmm booted over an emulated flash part, as the
// firmware boots it after a reset, and the four services called as SMM code calls them. In the
// native form the stores alone are booted and the services called as functions; in the PE32+
// form the built image runs on the whole emulated platform and the services are reached through
// its SMM variable protocol. One Machine serves the whole process; every boot starts from the
// Machine as it was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/VarSmmPlatform.h"
#include "tests/model/VariableModel.h"
#include "tests/support/DriverForms.h"
#include "varsmm/frame/DriverEntry.h"

namespace model {

struct QueryAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t maximumStorage = 0, remaining = 0, maximumVariable = 0;
};

class ModelRig {
 public:
  ModelRig(size_t areaSize, bool spare, test::DriverForm form = test::DriverForm::Native);
  ~ModelRig();

  // A reset over these cells (erased when empty): a fresh platform, the driver's start-up.
  // Returns its status.
  EFI_STATUS Boot(std::vector<uint8_t> cells = {});
  std::vector<uint8_t> Cells() const { return flash_->Cells(); }
  host::FlashChip& Flash() { return *flash_; }
  size_t AreaSize() const { return areaSize_; }
  bool Spare() const { return spare_; }
  test::DriverForm Form() const { return form_; }

  // The services.
  EFI_STATUS Set(const Request& request);
  // GetVariable: the value, or none with *status the service's answer.
  std::optional<Value> Get(const Key& key, EFI_STATUS* status);
  // GetNextVariableName from the empty name to its end; *status EFI_SUCCESS when it ended with
  // EFI_NOT_FOUND. Names returned twice are kept twice.
  std::vector<Key> Walk(EFI_STATUS* status);
  QueryAnswer Query(uint32_t attributes);
  // The services as they are called, for requests with odd buffers.
  EFI_STATUS GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data);
  EFI_STATUS GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid);
  // The platform's events before the end of boot services (ready-to-lock, ready-to-boot) in the
  // PE32+ form; nothing natively.
  void PrepareRuntime();
  // The end of boot services: the OS runs.
  void EnterRuntime();

  // The flash part's violations and the Machine's faults since the last call, one line each.
  std::vector<std::string> TakeProblems();

 private:
  size_t areaSize_;
  bool spare_;
  test::DriverForm form_;
  host::Machine* machine_ = nullptr;
  std::unique_ptr<host::FlashChip> flash_;
  // The PE32+ form: the image loaded anew for every boot, its platform and its services.
  host::DriverImage driver_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  VariableServicesTable* services_ = nullptr;
};

}  // namespace model
