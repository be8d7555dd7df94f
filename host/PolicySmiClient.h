// The caller's side of the variable policy SMI handler: "VCPC" frames laid out byte by byte in the
// communication buffer, the paged table dump, and the policy entries it registers and reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "host/Machine.h"

namespace host {

// One policy in readable form: what BuildPolicyEntry lays out and DecodePolicyTable reads back.
struct PolicyFields {
  EFI_GUID nameSpace = {};
  std::optional<std::u16string> name;  // none: the policy covers the whole namespace
  uint32_t minSize = 0;                // 0: no minimum
  uint32_t maxSize = 0xFFFFFFFF;       // 0xFFFFFFFF: no maximum
  uint32_t mustHave = 0;               // attributes that must be present
  uint32_t cantHave = 0;               // attributes that must be absent
  uint8_t lockType = 0;                // 0 none, 1 now, 2 on create, 3 on variable state
  // Lock type 3 only: the controlling variable, and the value of its first byte that locks.
  EFI_GUID stateNamespace = {};
  uint8_t stateValue = 0;
  std::u16string stateName;

  bool operator==(const PolicyFields& other) const;
};

// Returns the VariablePolicyEntry bytes of fields (version 0x10000; for lock type 3 the state
// block and the controlling name before the name), or no bytes when the entry would pass 0xFFFF
// bytes. The fields are laid out as given, unchecked, so a test can build entries the engine
// refuses.
std::vector<uint8_t> BuildPolicyEntry(const PolicyFields& fields);

// Walks a dumped policy table (entries back to back) by each entry's size, never reading past
// size bytes. Returns true with *entries set, or false with *error naming the first malformed
// entry and its offset (a header cut short, a size below 44 or past the end, an unknown version
// or lock type, a name offset that does not fit the entry's layout, a name without its
// terminator at the end of the entry).
bool DecodePolicyTable(const uint8_t* table, size_t size, std::vector<PolicyFields>* entries,
                       std::string* error);

// One page of the dump as the handler answered it.
struct PolicyDumpPage {
  uint32_t totalSize = 0;
  uint32_t pageSize = 0;
  bool hasMore = false;
  std::vector<uint8_t> data;  // the page's bytes (pageSize of them, at most one page)
};

class PolicySmiClient {
 public:
  explicit PolicySmiClient(Machine& machine) : machine_(machine) {}

  // Every request returns the result status the handler wrote into the frame, or the SMI's own
  // error when the handler refused the frame or none is registered.

  // The disable command.
  EFI_STATUS Disable();
  // The is-enabled command; *enabled is set on success.
  EFI_STATUS IsEnabled(bool* enabled);
  // The register command with entry (raw VariablePolicyEntry bytes), in a frame of at least the
  // handler's minimum register length.
  EFI_STATUS Register(const std::vector<uint8_t>& entry);
  // The lock command.
  EFI_STATUS Lock();
  // One dump request for page (0 starts a dump); *out holds what the handler wrote back, whatever
  // the status.
  EFI_STATUS DumpPage(uint32_t page, PolicyDumpPage* out);
  // The whole table: page 0, then pages 1.. until the more-pages flag clears. Each page must
  // repeat the total size, carry a full page while more follow and no more than is left, and the
  // pages must add up to the total; otherwise EFI_PROTOCOL_ERROR with *problem (optional) saying
  // what did not add up. *table is set only on success.
  EFI_STATUS Dump(std::vector<uint8_t>* table, std::string* problem = nullptr);

 private:
  // Sends frame in place; the result field or the SMI's error.
  EFI_STATUS Send(std::vector<uint8_t>& frame);
  Machine& machine_;
};

}  // namespace host
