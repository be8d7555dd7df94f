// GetVariable with a small first buffer and the GetNextVariableName walk.
#include "tools/varsmm/VariableAccess.h"

#include <set>
#include <utility>

#include "host/GuidText.h"
#include "tools/varsmm/Tool.h"

namespace varsmm {
namespace {

// The data room of the first GetVariable: most values fit, and the request stays small (the
// client lays out and copies the whole room).
constexpr uint64_t kFirstDataRoom = 512;
// The name area of the first GetNextVariableName request, and the largest one the walk offers
// when the handler asks for more.
constexpr uint64_t kFirstNameRoom = 1024;
constexpr uint64_t kLargestNameRoom = 0x10000;

}  // namespace

EFI_STATUS ReadVariable(host::VariableSmiClient& client, const VariableId& id,
                        host::SmiVariable* variable) {
  *variable = client.Get(id.name, id.guid, kFirstDataRoom);
  if (variable->status == EFI_BUFFER_TOO_SMALL && variable->dataSize > kFirstDataRoom)
    *variable = client.Get(id.name, id.guid, variable->dataSize);
  return variable->status;
}

std::vector<VariableId> ListVariableNames(host::VariableSmiClient& client) {
  std::vector<VariableId> names;
  std::set<std::pair<std::u16string, std::string>> seen;
  VariableId id;
  uint64_t nameRoom = kFirstNameRoom;
  for (;;) {
    VariableId next = id;
    uint64_t needed = 0;
    const EFI_STATUS status = client.GetNext(&next.name, &next.guid, nameRoom, &needed);
    // The room only grows, so the previous name always fits the next request.
    if (status == EFI_BUFFER_TOO_SMALL && needed > nameRoom && needed <= kLargestNameRoom) {
      nameRoom = needed;
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) throw StatusFailure("GetNextVariableName", status);
    id = next;
    // A walk that comes back to a variable would never end.
    if (!seen.insert({id.name, host::GuidToText(id.guid)}).second)
      throw Failure(kExitStatus, "GetNextVariableName returned " + id.Text() + " twice");
    names.push_back(id);
  }
  return names;
}

std::vector<ListedVariable> ReadAllVariables(host::VariableSmiClient& client) {
  std::vector<ListedVariable> variables;
  for (const VariableId& id : ListVariableNames(client)) {
    host::SmiVariable variable;
    const EFI_STATUS status = ReadVariable(client, id, &variable);
    if (EFI_ERROR(status)) throw StatusFailure("GetVariable " + id.Text(), status);
    variables.push_back({id, variable.attributes, std::move(variable.data)});
  }
  return variables;
}

}  // namespace varsmm
