// A reference model of the variable services, written from their rules alone: which variables
// exist with which attributes and data, what each SetVariable request must answer and leave, what
// GetVariable, GetNextVariableName and QueryVariableInfo must answer, and what survives a reboot.
// The space rules are those of the record format: a record of 10 header bytes, a one-byte GUID
// index, the name (one byte a character when every character is below 0x100, else UTF-16) with its
// terminator and the data; each distinct GUID costs 16 bytes in the GUID store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/uefi/Base.h"

namespace model {

struct Key {
  std::u16string name;
  EFI_GUID guid;
  bool operator<(const Key& other) const;
  bool operator==(const Key& other) const;
};

// A variable as GetVariable reports it.
struct Value {
  uint32_t attributes = 0;  // NV 0x1 | BS 0x2 | RT 0x4
  std::vector<uint8_t> data;
  bool operator==(const Value& other) const = default;
};

using Contents = std::map<Key, Value>;

// The bytes a variable's one record takes in a compacted store.
size_t RecordSize(const Key& key, size_t dataSize);

// One SetVariable request.
struct Request {
  Key key;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// What the model says a SetVariable must answer and leave.
struct Verdict {
  EFI_STATUS status = EFI_SUCCESS;
  std::optional<Value> after;  // the variable afterwards (none: absent)
  // The store is full even after a plain compaction: the request may also answer
  // EFI_OUT_OF_RESOURCES leaving everything as it was, or (mayDrop) succeed after the last-resort
  // compaction, which keeps only the variables the platform keeps and so may drop any other.
  bool full = false;
  bool mayDrop = false;
  int64_t room = 0, needed = 0;  // for a write: the room after a plain compaction and the need
};

// The two stores' space: a compacted store of Capacity bytes for records and GUIDs, as
// QueryVariableInfo measures it: Remaining = Capacity - records - 16 x GUIDs.
struct StoreSpace {
  uint64_t capacity = 0;
  uint64_t size = 0;  // MaximumVariableStorageSize
};

class VariableModel {
 public:
  VariableModel(StoreSpace nonVolatile, StoreSpace volatileStore);

  // The variables and the phase.
  const Contents& Variables() const { return variables_; }
  void Adopt(const Key& key, const Value& value) { variables_[key] = value; }
  void Forget(const Key& key) { variables_.erase(key); }
  bool Runtime() const { return runtime_; }
  void EnterRuntime() { runtime_ = true; }

  // What SetVariable must do with the request in the current state.
  Verdict Judge(const Request& request) const;
  // Takes the request's outcome into the model (after.has_value(): present with that value).
  void Apply(const Key& key, const std::optional<Value>& after);

  // What GetVariable must show for key: the variable, unless it is hidden at runtime.
  std::optional<Value> Visible(const Key& key) const;
  // The names GetNextVariableName must list, each once.
  std::set<Key> Listed() const;
  // QueryVariableInfo's RemainingVariableStorageSize for the store (NV or volatile).
  uint64_t Remaining(bool nonVolatile) const;
  uint64_t MaximumStorage(bool nonVolatile) const;
  // Whether QueryVariableInfo accepts the attribute mask.
  static bool QueryAccepts(uint32_t attributes);

  // A reboot: the volatile variables are gone, the runtime phase ends.
  void Reboot();

 private:
  // Remaining of the store without the variable at skip (if any).
  int64_t RemainingWithout(bool nonVolatile, const Key* skip) const;
  bool GuidUsedElsewhere(bool nonVolatile, const EFI_GUID& guid, const Key* skip) const;

  StoreSpace nv_, volatile_;
  Contents variables_;
  bool runtime_ = false;
};

}  // namespace model
