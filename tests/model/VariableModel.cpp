// The reference model's rules.
#include "tests/model/VariableModel.h"

#include <cstring>

namespace model {

namespace {

constexpr uint32_t kNonVolatile = 0x01;
constexpr uint32_t kBootService = 0x02;
constexpr uint32_t kRuntime = 0x04;
constexpr uint32_t kAppend = 0x40;
// Both sizes enter the space accounting separately: the header is charged per record, while the
// GUID bytes are charged once for a GUID however many variables share it.
constexpr size_t kRecordHeader = 10;
constexpr size_t kGuidBytes = 16;
// Below this growth, or below this size, a write that does not fit after a plain compaction gets
// the last-resort compaction.
constexpr size_t kSmallGrowth = 512;
constexpr size_t kSmallSize = 1024;

bool NonVolatile(uint32_t attributes) {
  return (attributes & kNonVolatile) != 0;
}

// The attributes GetVariable reports for a variable written with these attributes.
uint32_t Reported(uint32_t attributes) {
  // The boot service bit is forced on and the append bit dropped, so 0x47 is stored as 0x07.
  // Append describes a request, not the stored variable.
  return kBootService | (attributes & (kNonVolatile | kRuntime));
}

Verdict Answer(EFI_STATUS status, std::optional<Value> after) {
  Verdict verdict;
  verdict.status = status;
  verdict.after = std::move(after);
  return verdict;
}

}  // namespace

// Orders by name, then by the raw bytes of the GUID. The map and the sets of keys rely on this
// agreeing with operator==; the byte order need not match the numeric order of the GUID fields.
bool Key::operator<(const Key& other) const {
  if (name != other.name) return name < other.name;
  return std::memcmp(&guid, &other.guid, sizeof guid) < 0;
}

bool Key::operator==(const Key& other) const {
  return name == other.name && std::memcmp(&guid, &other.guid, sizeof guid) == 0;
}

// One unit of 0x100 or above makes the whole name take two bytes per unit. "Other" with one data
// byte needs 10 + 1 + 6 + 1 = 18 bytes; with a wide unit among its five it would need 24. GUID
// bytes are left out, since they may be shared.
size_t RecordSize(const Key& key, size_t dataSize) {
  bool narrow = true;
  for (char16_t unit : key.name)
    narrow = narrow && unit < 0x100;
  const size_t nameBytes = (key.name.size() + 1) * (narrow ? 1 : 2);
  return kRecordHeader + 1 + nameBytes + dataSize;
}

VariableModel::VariableModel(StoreSpace nonVolatile, StoreSpace volatileStore)
    : nv_(nonVolatile), volatile_(volatileStore) {}

// With skip set, the variable being replaced does not count as a user of its own GUID. This has to
// match RemainingWithout, which leaves out that GUID's bytes too unless another variable in the
// same store has it.
bool VariableModel::GuidUsedElsewhere(bool nonVolatile, const EFI_GUID& guid,
                                      const Key* skip) const {
  for (const auto& [key, value] : variables_) {
    if (NonVolatile(value.attributes) != nonVolatile) continue;
    if (skip != nullptr && key == *skip) continue;
    if (std::memcmp(&key.guid, &guid, sizeof guid) == 0) return true;
  }
  return false;
}

// Signed, so that an overfull store or a later subtraction gives a negative number instead of
// wrapping to a huge one. Three variables under two GUIDs are charged 32 GUID bytes on top of
// their records.
int64_t VariableModel::RemainingWithout(bool nonVolatile, const Key* skip) const {
  int64_t remaining = static_cast<int64_t>(nonVolatile ? nv_.capacity : volatile_.capacity);
  std::set<std::string> guids;
  for (const auto& [key, value] : variables_) {
    if (NonVolatile(value.attributes) != nonVolatile) continue;
    if (skip != nullptr && key == *skip) continue;
    remaining -= static_cast<int64_t>(RecordSize(key, value.data.size()));
    guids.insert(std::string(reinterpret_cast<const char*>(&key.guid), sizeof key.guid));
  }
  return remaining - static_cast<int64_t>(kGuidBytes * guids.size());
}

uint64_t VariableModel::Remaining(bool nonVolatile) const {
  const int64_t remaining = RemainingWithout(nonVolatile, nullptr);
  return remaining < 0 ? 0 : static_cast<uint64_t>(remaining);
}

uint64_t VariableModel::MaximumStorage(bool nonVolatile) const {
  return nonVolatile ? nv_.size : volatile_.size;
}

bool VariableModel::QueryAccepts(uint32_t attributes) {
  if (attributes == 0 || (attributes & ~0x7Fu) != 0 || attributes == kNonVolatile) return false;
  return (attributes & (kBootService | kRuntime)) != kRuntime;
}

// Only predicts the outcome; the variables change through Apply. The order of the checks matters,
// because the first rule that matches decides the status.
Verdict VariableModel::Judge(const Request& request) const {
  const uint32_t attributes = request.attributes;
  const size_t size = request.data.size();
  const bool append = (attributes & kAppend) != 0;
  // The parameter and attribute rules.
  if ((attributes & ~0x7Fu) != 0) return Answer(EFI_INVALID_PARAMETER, {});
  if ((attributes & (kBootService | kRuntime)) == kRuntime)
    return Answer(EFI_INVALID_PARAMETER, {});
  // Attributes of 0 are let through because they ask for a deletion, which is judged further down.
  if (runtime_ && attributes != 0 &&
      ((attributes & kNonVolatile) == 0 || (attributes & kRuntime) == 0)) {
    return Answer(EFI_INVALID_PARAMETER, {});
  }
  const auto found = variables_.find(request.key);
  const Value* current = found != variables_.end() ? &found->second : nullptr;
  if (current != nullptr) {
    // Hidden at runtime, or in the other store: refused (a variable never moves between them).
    if (runtime_ && (current->attributes & kRuntime) == 0) return Answer(EFI_INVALID_PARAMETER, {});
    if ((attributes & kBootService) != 0 &&
        NonVolatile(attributes) != NonVolatile(current->attributes)) {
      return Answer(EFI_INVALID_PARAMETER, {});
    }
  }
  const size_t effective = attributes == 0 ? 0 : size;
  // An append counts as a write even with no data. Otherwise no data, attributes of 0 or a missing
  // boot service bit makes the request a deletion, so 0x01 with three bytes deletes.
  const bool writes = (append || effective != 0) && (attributes & kBootService) != 0;
  if (!writes) {
    if (current == nullptr) return Answer(EFI_NOT_FOUND, {});
    if (runtime_ && !NonVolatile(current->attributes)) {
      return Answer(EFI_INVALID_PARAMETER, *current);
    }
    return Answer(EFI_SUCCESS, {});
  }

  Value after;
  after.attributes = Reported(attributes);
  if (current != nullptr) {
    // An update keeps the variable's form.
    if ((current->attributes & kRuntime) != (attributes & kRuntime)) {
      return Answer(EFI_INVALID_PARAMETER, *current);
    }
    // Identical data succeeds before the space check, so it works in a full store too. An append
    // is exempt, as it would still lengthen the data.
    if (!append && request.data == current->data) return Answer(EFI_SUCCESS, *current);
    after.attributes = current->attributes;
    if (append) after.data = current->data;
  }
  after.data.insert(after.data.end(), request.data.begin(), request.data.end());

  // The new record must fit into the store compacted without the old version.
  const bool nonVolatile =
      current != nullptr ? NonVolatile(current->attributes) : NonVolatile(attributes);
  const Key* skip = current != nullptr ? &request.key : nullptr;
  const int64_t room = RemainingWithout(nonVolatile, skip) - 10;
  // A first variable under a GUID pays 16 bytes more: "Other" with one byte needs 34, but 18 if
  // another variable in that store has the GUID.
  const bool newGuid = !GuidUsedElsewhere(nonVolatile, request.key.guid, skip);
  const int64_t needed =
      static_cast<int64_t>(RecordSize(request.key, after.data.size()) + (newGuid ? kGuidBytes : 0));
  // The status stays EFI_SUCCESS even if the record does not fit; callers must look at full and
  // mayDrop as well.
  Verdict verdict = Answer(EFI_SUCCESS, after);
  verdict.room = room;
  verdict.needed = needed;
  if (needed <= room) return verdict;
  verdict.full = true;
  // A new variable counts from 0: 600 bytes is too much growth but still below 1024, so it is
  // small; 1500 bytes is neither.
  const size_t oldSize = current != nullptr ? current->data.size() : 0;
  // The last resort is spent on small writes and small growth, and never once the OS runs: the OS
  // is told the store is full.
  const bool small = effective - oldSize < kSmallGrowth || effective < kSmallSize;
  verdict.mayDrop = small && !runtime_;
  return verdict;
}

// Stores the value unchecked. An empty optional removes the variable, whereas a value with empty
// data keeps it.
void VariableModel::Apply(const Key& key, const std::optional<Value>& after) {
  if (after.has_value()) {
    variables_[key] = *after;
  } else {
    variables_.erase(key);
  }
}

std::optional<Value> VariableModel::Visible(const Key& key) const {
  const auto found = variables_.find(key);
  if (found == variables_.end()) return std::nullopt;
  if (runtime_ && (found->second.attributes & kRuntime) == 0) return std::nullopt;
  return found->second;
}

std::set<Key> VariableModel::Listed() const {
  std::set<Key> listed;
  for (const auto& [key, value] : variables_) {
    // Must hide the same variables as Visible, or a listed key could not be read.
    if (!runtime_ || (value.attributes & kRuntime) != 0) listed.insert(key);
  }
  return listed;
}

void VariableModel::Reboot() {
  for (auto it = variables_.begin(); it != variables_.end();) {
    if (!NonVolatile(it->second.attributes)) {
      // erase returns the next iterator; advancing the erased one would be invalid.
      it = variables_.erase(it);
    } else {
      ++it;
    }
  }
  runtime_ = false;
}

}  // namespace model
