// The caller's side of the variable SMI handler: requests laid out in the communication buffer as
// the OS-side variable driver lays them out, delivered through the Machine's SMI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "host/Machine.h"

namespace host {

struct SmiVariable {
  EFI_STATUS status = 0;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  uint64_t dataSize = 0;  // the size the handler wrote back (the size needed on BUFFER_TOO_SMALL)
};

struct SmiQueryInfo {
  EFI_STATUS status = 0;
  uint64_t maximumStorageSize = 0, remainingStorageSize = 0, maximumVariableSize = 0;
};

class VariableSmiClient {
 public:
  explicit VariableSmiClient(Machine& machine) : machine_(machine) {}

  // GetVariable with room for `room` bytes of data.
  SmiVariable Get(const std::u16string& name, const EFI_GUID& guid, uint64_t room = 0x10000);
  // One GetNextVariableName step: name/guid in, the next out; nameRoom bytes of name area.
  EFI_STATUS GetNext(std::u16string* name, EFI_GUID* guid, uint64_t nameRoom = 1024);
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const std::vector<uint8_t>& data);
  SmiQueryInfo Query(uint32_t attributes);
  EFI_STATUS Lock(const std::u16string& name, const EFI_GUID& guid);
  EFI_STATUS RuntimeBegun();
  EFI_STATUS WriteRestriction();
  // The 24-byte property record in and out.
  EFI_STATUS SetProperty(const std::u16string& name, const EFI_GUID& guid,
                         const std::vector<uint8_t>& property);
  EFI_STATUS GetProperty(const std::u16string& name, const EFI_GUID& guid,
                         std::vector<uint8_t>* property);
  // Sends raw bytes (placed at `offset` bytes into the communication area) and returns the
  // answer's bytes; *delivered the SMI's own status.
  std::vector<uint8_t> Raw(const std::vector<uint8_t>& request, size_t offset = 0,
                           EFI_STATUS* delivered = nullptr);

 private:
  Machine& machine_;
};

}  // namespace host
