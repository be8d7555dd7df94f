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

  // Every request returns the status the handler wrote into the buffer, or the SMI's own error
  // when it could not be delivered (no handler, a request larger than the communication area).

  // GetVariable with room for `room` bytes of data. On success data holds the value; dataSize is
  // what the handler wrote back whatever the status.
  SmiVariable Get(const std::u16string& name, const EFI_GUID& guid, uint64_t room = 0x10000);
  // One GetNextVariableName step: name/guid in, the next out (changed only on success); nameRoom
  // bytes of name area. *nameSize (optional) the size the handler wrote back: the returned name's
  // size with its terminator, or the size needed on EFI_BUFFER_TOO_SMALL.
  EFI_STATUS GetNext(std::u16string* name, EFI_GUID* guid, uint64_t nameRoom = 1024,
                     uint64_t* nameSize = nullptr);
  // SetVariable with the data (none when empty). Returns the status.
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const std::vector<uint8_t>& data);
  // QueryVariableInfo; the three figures are those the handler wrote back.
  SmiQueryInfo Query(uint32_t attributes);
  // Request to lock name/guid. Returns the status.
  EFI_STATUS Lock(const std::u16string& name, const EFI_GUID& guid);
  // The runtime request. Returns the status.
  EFI_STATUS RuntimeBegun();
  // The write-restriction request. Returns the status.
  EFI_STATUS WriteRestriction();
  // The 24-byte property record in (a shorter vector is padded with zeros) and out (set only on
  // success). Return the status.
  EFI_STATUS SetProperty(const std::u16string& name, const EFI_GUID& guid,
                         const std::vector<uint8_t>& property);
  EFI_STATUS GetProperty(const std::u16string& name, const EFI_GUID& guid,
                         std::vector<uint8_t>* property);
  // Sends raw bytes placed at `offset` bytes into the communication area (the rest of the area is
  // unaddressable under AddressSanitizer while the handler runs) and returns the bytes at that
  // place afterwards, as many as were sent; *delivered the SMI's own status. A request that does
  // not fit the area at offset is not sent: no bytes, and EFI_BAD_BUFFER_SIZE.
  std::vector<uint8_t> Raw(const std::vector<uint8_t>& request, size_t offset = 0,
                           EFI_STATUS* delivered = nullptr);

 private:
  Machine& machine_;
};

}  // namespace host
