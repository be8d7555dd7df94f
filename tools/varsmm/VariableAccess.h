// Reading variables through the variable SMI handler as the commands need them: with a small
// buffer first, and the walk over every variable.
#pragma once

#include <string>
#include <vector>

#include "host/VariableSmiClient.h"
#include "tools/varsmm/VariableText.h"

namespace varsmm {

// GetVariable with room for a small value first and, should the variable need more, once more
// with the room the handler asked for. Returns the request's status.
EFI_STATUS ReadVariable(host::VariableSmiClient& client, const VariableId& id,
                        host::SmiVariable* variable);

// Every variable the GetNextVariableName walk from the empty name meets, in its order. Throws
// Failure for a failed request or a walk that comes back to a variable.
std::vector<VariableId> ListVariableNames(host::VariableSmiClient& client);

// Every variable the GetNextVariableName walk from the empty name meets, in its order, with its
// attributes and data. Throws Failure for a failed request or a walk that comes back to a
// variable.
struct ListedVariable {
  VariableId id;
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
};
std::vector<ListedVariable> ReadAllVariables(host::VariableSmiClient& client);

}  // namespace varsmm
