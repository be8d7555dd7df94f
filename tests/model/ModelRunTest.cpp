// Model-based random runs: random sequences of SetVariable (create, update, append, delete, bad
// requests), GetVariable, GetNextVariableName, QueryVariableInfo, reboots, the switch to runtime
// and power cuts at the k-th flash operation of a write, over small stores with and without a spare
// area, the driver compared with the reference model after every step, in both driver forms.
//
// Each sequence is drawn from its own seed. VARSMM_MODEL_SEQUENCES sets the number of sequences
// (default 1000 natively, 300 on the PE32+ image), VARSMM_MODEL_SEED the first seed (default 1); a
// failure prints the seed that replays it, and VARSMM_MODEL_TRACE=1 prints every step of the
// sequences run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "tests/model/ModelRig.h"
#include "tests/model/VariableModel.h"
#include "tests/support/DriverForms.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/VariableServices.h"

namespace {

using model::Key;
using model::ModelRig;
using model::QueryAnswer;
using model::Request;
using model::Value;
using model::VariableModel;
using model::Verdict;

constexpr size_t kSteps = 40;
constexpr size_t kFileHeaderSize = 24;  // the file header between the volume header and records

constexpr EFI_GUID kVendorA = {
    0x6D0A11E1, 0x5B2C, 0x4E3D, {0x9A, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
constexpr EFI_GUID kVendorB = {
    0x6D0A11E2, 0x5B2C, 0x4E3D, {0x9A, 0x02, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}};

// The names a sequence writes: short and long, one byte a character and UTF-16.
const char16_t* const kNames[] = {u"A", u"Bb", u"Var", u"\u0416\u0436", u"LongerVariableName"};
const EFI_GUID kGuids[] = {kVendorA, kVendorB};

// Valid, deleting and refused attribute masks (append added on its own).
constexpr uint32_t kAttributes[] = {0x07, 0x03, 0x06, 0x02, 0x00, 0x01, 0x04, 0x87};
constexpr size_t kSizes[] = {0, 1, 3, 8, 40, 200, 700, 1500};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 0) : fallback;
}

std::string Printable(const std::u16string& name) {
  std::string text;
  for (char16_t unit : name)
    text += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
  return text;
}

std::string Describe(const Key& key) {
  const char* vendor = key.guid.Data1 == kVendorA.Data1   ? "A"
                       : key.guid.Data1 == kVendorB.Data1 ? "B"
                                                          : "platform";
  return "\"" + Printable(key.name) + "\"/" + vendor;
}

std::string Describe(const std::optional<Value>& value) {
  if (!value) return "absent";
  std::ostringstream text;
  text << "attrs 0x" << std::hex << value->attributes << std::dec << " size " << value->data.size();
  return text.str();
}

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// One sequence: the rig, the model, the random source and the steps so far.
class Sequence {
 public:
  Sequence(uint64_t seed, test::DriverForm form)
      : seed_(seed),
        random_(seed),
        // The layout comes from the seed's low bits: the four layouts take turns.
        rig_((seed & 1) != 0 ? 0x2000 : 0x1000, (seed & 2) != 0, form),
        model_({}, {}) {}

  // Runs the whole sequence. Returns an empty string, or what went wrong with the steps that led
  // there.
  std::string Run() {
    Note("area " + std::to_string(rig_.AreaSize()) + (rig_.Spare() ? " with spare" : " alone"));
    if (!Start()) return Failure();
    for (size_t step = 0; step < kSteps; ++step) {
      if (!Step() || !Compare()) return Failure();
    }
    return {};
  }

 private:
  uint64_t Next() { return random_(); }
  size_t Pick(size_t count) { return static_cast<size_t>(Next() % count); }

  void Note(const std::string& line) {
    trace_.push_back(line);
    if (EnvNumber("VARSMM_MODEL_TRACE", 0) != 0) std::cerr << "  " << line << "\n";
  }
  bool Fail(const std::string& what) {
    failure_ = what;
    return false;
  }
  std::string Failure() const {
    std::ostringstream text;
    text << "sequence seed " << seed_ << ": " << failure_ << "\n  steps:";
    for (const std::string& line : trace_)
      text << "\n    " << line;
    text << "\n  replay: VARSMM_MODEL_SEED=" << seed_ << " VARSMM_MODEL_SEQUENCES=1";
    return text.str();
  }

  bool CheckProblems() {
    const std::vector<std::string> problems = rig_.TakeProblems();
    if (problems.empty()) return true;
    return Fail("platform problem: " + problems.front());
  }

  bool Boot(std::vector<uint8_t> cells) {
    const EFI_STATUS status = rig_.Boot(std::move(cells));
    if (status != EFI_SUCCESS) return Fail("the store start-up answered " + Hex(status));
    return CheckProblems();
  }

  // The first boot over erased flash; the model takes over what it holds and the stores' space.
  bool Start() {
    if (!Boot({})) return false;
    EFI_STATUS status;
    const std::vector<Key> listed = rig_.Walk(&status);
    if (status != EFI_SUCCESS) return Fail("the first walk answered " + Hex(status));
    const QueryAnswer nv = rig_.Query(0x07);
    const QueryAnswer vol = rig_.Query(0x06);
    if (nv.status != EFI_SUCCESS || vol.status != EFI_SUCCESS)
      return Fail("the first query failed");
    // A first boot over erased flash holds none of the sequence's variables, only what the
    // platform's start-up writes (nothing when the stores alone are booted). The records and
    // GUIDs of those count against the space as any variable's do: without them the
    // non-volatile store's room is the area less its header and one GUID slot.
    uint64_t nvCapacity = nv.remaining, volatileCapacity = vol.remaining;
    std::set<std::string> nvGuids, volatileGuids;
    for (const Key& key : listed) {
      if (OwnKey(key)) return Fail("a first boot lists " + Describe(key));
      const std::optional<Value> value = rig_.Get(key, &status);
      if (!value) return Fail("the platform's " + Describe(key) + " answered " + Hex(status));
      const bool nonVolatile = (value->attributes & 1) != 0;
      (nonVolatile ? nvCapacity : volatileCapacity) += model::RecordSize(key, value->data.size());
      (nonVolatile ? nvGuids : volatileGuids)
          .insert(std::string(reinterpret_cast<const char*>(&key.guid), sizeof key.guid));
      platformKeys_.push_back(key);
    }
    nvCapacity += 16 * nvGuids.size();
    volatileCapacity += 16 * volatileGuids.size();
    host::FlashAreaLayout layout;
    layout.areaSize = rig_.AreaSize();
    const uint64_t body = host::LayoutHeaderSize(layout) + kFileHeaderSize;
    if (nv.maximumStorage != rig_.AreaSize() || nvCapacity != rig_.AreaSize() - body - 16) {
      return Fail("the first query reports " + std::to_string(nv.maximumStorage) + "/" +
                  std::to_string(nv.remaining) + " bytes");
    }
    model_ = VariableModel({nvCapacity, nv.maximumStorage}, {volatileCapacity, vol.maximumStorage});
    for (const Key& key : platformKeys_)
      model_.Adopt(key, *rig_.Get(key, &status));
    return Compare();
  }

  static bool OwnKey(const Key& key) {
    for (const EFI_GUID& guid : kGuids) {
      if (std::memcmp(&key.guid, &guid, sizeof guid) == 0) return true;
    }
    return false;
  }

  // The whole platform writes variables of its own on its way to runtime too (the MOR pair at
  // ready-to-lock): they join the platform's.
  bool DiscoverPlatform() {
    EFI_STATUS status;
    for (const Key& key : rig_.Walk(&status)) {
      if (OwnKey(key) ||
          std::find(platformKeys_.begin(), platformKeys_.end(), key) != platformKeys_.end()) {
        continue;
      }
      platformKeys_.push_back(key);
    }
    if (status != EFI_SUCCESS) return Fail("the walk answered " + Hex(status));
    if (PlatformWritesMayDrop(nullptr, std::nullopt)) ForgetDropped(nullptr);
    return true;
  }

  // The platform's own variables, which its start-up and its events write and the sequence never
  // does, after a boot or an event: the model takes them as the driver shows them. A value that
  // changed is a write of the platform's, judged as any request: a small one before runtime that
  // does not fit after a plain compaction takes the last-resort compaction, which may drop any
  // other variable (a full store may have dropped HwErrRecSupport, and start-up writes it again).
  // Returns whether one did. Each write is judged with the others already in place, before what
  // they may have dropped is gone; under a power cut also with the interrupted request's new
  // outcome (CutKey, CutAfter) in place of its old one.
  bool PlatformWritesMayDrop(const Key* CutKey, const std::optional<Value>& CutAfter) {
    std::vector<std::pair<Key, std::optional<Value>>> found;
    std::vector<Key> written;
    for (const Key& key : platformKeys_) {
      EFI_STATUS status;
      const std::optional<Value> value = rig_.Get(key, &status);
      const auto known = model_.Variables().find(key);
      const bool held = known != model_.Variables().end();
      if (value && (!held || !(known->second == *value))) written.push_back(key);
      if (!value && held) Note("  the platform's " + Printable(key.name) + " is gone");
      found.emplace_back(key, value);
    }
    bool mayDrop = false;
    for (const Key& key : written) {
      VariableModel before = model_;
      Request write{key, 0, {}};
      for (const auto& [other, value] : found) {
        if (other == key) {
          write.attributes = value->attributes;
          write.data = value->data;
        } else if (value) {
          before.Apply(other, value);
        }
      }
      VariableModel alternative = before;
      if (CutKey != nullptr) alternative.Apply(*CutKey, CutAfter);
      const Verdict verdict = before.Judge(write);
      const Verdict other = alternative.Judge(write);
      Note("  the platform wrote " + Printable(key.name) + " (" + std::to_string(verdict.needed) +
           " bytes needed, " + std::to_string(verdict.room) + " after a compaction)");
      mayDrop = mayDrop || (verdict.full && verdict.mayDrop) || (other.full && other.mayDrop);
    }
    for (const auto& [key, value] : found)
      model_.Apply(key, value);
    if (mayDrop) Note("  a write of the platform's took the last-resort compaction");
    return mayDrop;
  }

  Request RandomRequest() {
    Request request;
    request.key = {kNames[Pick(std::size(kNames))], kGuids[Pick(std::size(kGuids))]};
    // Mostly the variable's own form, so that updates and appends happen.
    const auto found = model_.Variables().find(request.key);
    if (found != model_.Variables().end() && Pick(4) != 0) {
      request.attributes = found->second.attributes;
    } else {
      request.attributes = kAttributes[Pick(std::size(kAttributes))];
    }
    if (Pick(4) == 0) request.attributes |= 0x40;
    if (Pick(8) == 0) request.attributes = 0;  // a deletion
    request.data.resize(kSizes[Pick(std::size(kSizes))]);
    const uint8_t seed = static_cast<uint8_t>(Next());
    for (size_t i = 0; i < request.data.size(); ++i)
      request.data[i] = static_cast<uint8_t>(seed + i * 13);
    // Sometimes the same bytes again: an update that writes nothing.
    if (found != model_.Variables().end() && Pick(8) == 0 && (request.attributes & 0x40) == 0) {
      request.data = found->second.data;
    }
    return request;
  }

  std::string DescribeRequest(const Request& request) {
    return "set " + Describe(request.key) + " attrs " + Hex(request.attributes) + " size " +
           std::to_string(request.data.size());
  }

  bool Step() {
    const size_t choice = Pick(100);
    if (choice < 45) return Set(RandomRequest());
    if (choice < 60) return PowerCut(RandomRequest());
    if (choice < 68) {
      Note("reboot");
      model_.Reboot();
      if (!Boot(rig_.Cells())) return false;
      if (PlatformWritesMayDrop(nullptr, std::nullopt)) ForgetDropped(nullptr);
      return true;
    }
    if (choice < 71) {
      Note("runtime");
      rig_.PrepareRuntime();
      if (!DiscoverPlatform()) return false;
      rig_.EnterRuntime();
      model_.EnterRuntime();
      return true;
    }
    if (choice < 80) return ShortGet();
    if (choice < 90) return ShortWalk();
    return Query(kAttributes[Pick(std::size(kAttributes))] | (Pick(4) == 0 ? 0x40 : 0));
  }

  bool Set(const Request& request) {
    const Verdict verdict = model_.Judge(request);
    const EFI_STATUS status = rig_.Set(request);
    Note(DescribeRequest(request) + ": " + Hex(status));
    return Judge(request, verdict, status);
  }

  // Takes the answer to a request that was carried out to its end into the model.
  bool Judge(const Request& request, const Verdict& verdict, EFI_STATUS status) {
    if (EFI_ERROR(verdict.status)) {
      if (status == verdict.status) return true;
      EFI_STATUS read;
      const std::optional<Value> now = rig_.Get(request.key, &read);
      return Fail("expected " + Hex(verdict.status) + "; the variable reads " + Describe(now) +
                  ", the model " + Describe(model_.Visible(request.key)));
    }
    if (!verdict.full) {
      if (status != EFI_SUCCESS) {
        return Fail("expected success (" + std::to_string(verdict.needed) + " bytes needed, " +
                    std::to_string(verdict.room) + " after a compaction)");
      }
      model_.Apply(request.key, verdict.after);
      return true;
    }
    // A full store: refused, or (last resort) written at the cost of other variables.
    if (status == EFI_OUT_OF_RESOURCES) return true;
    if (status != EFI_SUCCESS || !verdict.mayDrop) {
      std::string missing;
      for (const auto& [key, value] : model_.Variables()) {
        EFI_STATUS read;
        if (!(key == request.key) && !rig_.Get(key, &read)) missing += " " + Describe(key);
      }
      return Fail("the store is full (" + std::to_string(verdict.needed) + " bytes needed, " +
                  std::to_string(verdict.room) + " after a compaction): expected " +
                  "EFI_OUT_OF_RESOURCES" + (verdict.mayDrop ? " or success" : "") +
                  (missing.empty() ? "" : "; now missing:" + missing));
    }
    model_.Apply(request.key, verdict.after);
    ForgetDropped(&request.key);
    return true;
  }

  // After the last-resort compaction: the variables it did not keep are gone (Written, the
  // variable the compaction was for, if any, is not among them).
  void ForgetDropped(const Key* Written) {
    std::vector<Key> dropped;
    for (const auto& [key, value] : model_.Variables()) {
      if (Written != nullptr && key == *Written) continue;
      EFI_STATUS status;
      if (!rig_.Get(key, &status) && status == EFI_NOT_FOUND) dropped.push_back(key);
    }
    for (const Key& key : dropped) {
      Note("  dropped " + Describe(key));
      model_.Forget(key);
    }
  }

  // A write whose power fails at its k-th flash operation (during it, or right after it), then a
  // reboot: the variable written is exactly its old or its new value (the new one when the write
  // was acknowledged), and every other variable is as it was.
  bool PowerCut(const Request& request) {
    const Verdict verdict = model_.Judge(request);
    // Operations are numbered since the boot.
    const uint64_t done = rig_.Flash().Operations();
    const size_t logged = rig_.Flash().Log().size();
    const uint64_t k = 1 + Pick(12);
    const bool during = Pick(2) == 0;
    const size_t prefix = Pick(24);
    if (during) {
      rig_.Flash().CutPowerDuring(done + k, prefix);
    } else {
      rig_.Flash().CutPowerAfter(done + k);
    }
    const EFI_STATUS status = rig_.Set(request);
    const std::string cut =
        during ? "during op " + std::to_string(k) + " after " + std::to_string(prefix) + " bytes"
               : "after op " + std::to_string(k);
    if (rig_.Flash().PowerOn()) {
      // The request ended before the k-th operation.
      rig_.Flash().ClearFaults();
      Note(DescribeRequest(request) + ": " + Hex(status) + " (no cut " + cut + ")");
      return Judge(request, verdict, status);
    }
    Note(DescribeRequest(request) + ": " + Hex(status) + ", power cut " + cut);
    bool erased = false;
    const std::vector<host::FlashLogEntry>& log = rig_.Flash().Log();
    for (size_t i = logged; i < log.size(); ++i)
      erased = erased || log[i].call == host::FlashCall::Erase;
    if (!CheckProblems()) return false;
    model_.Reboot();
    if (!Boot(rig_.Cells())) return false;
    const bool newAllowed = !EFI_ERROR(verdict.status) && (!verdict.full || verdict.mayDrop);
    // Start-up's own writes may have taken the last-resort compaction, with either outcome.
    const bool platformDrop =
        PlatformWritesMayDrop(newAllowed ? &request.key : nullptr, verdict.after);

    // The variable written: old or new.
    EFI_STATUS read;
    const std::optional<Value> now = rig_.Get(request.key, &read);
    if (!now && read != EFI_NOT_FOUND) return Fail("reading it back answered " + Hex(read));
    const auto old = model_.Variables().find(request.key);
    const std::optional<Value> oldValue =
        old != model_.Variables().end() ? std::optional<Value>(old->second) : std::nullopt;
    const bool isNew = newAllowed && now == verdict.after;
    const bool isOld = now == oldValue;
    if (status == EFI_SUCCESS && !isNew && !(platformDrop && !now)) {
      return Fail("an acknowledged write reads back " + Describe(now) + " after the reboot");
    }
    // A cut in the rebuild of a single area, which erases the only copy, may lose any variable.
    const bool areaLost = !rig_.Spare() && erased;
    if (!isNew && !isOld && !((areaLost || platformDrop) && !now)) {
      return Fail("the variable reads back " + Describe(now));
    }
    if (!isNew && !isOld) Note("  lost " + Describe(request.key));
    model_.Apply(request.key, now);
    // The others: as they were, unless the last-resort compaction may have dropped them or the
    // area was lost.
    const bool mayLose = (isNew && verdict.mayDrop) || areaLost || platformDrop;
    std::vector<Key> lost;
    for (const auto& [key, value] : model_.Variables()) {
      if (key == request.key) continue;
      const std::optional<Value> other = rig_.Get(key, &read);
      if (other == value) continue;
      if (!other && read == EFI_NOT_FOUND && mayLose) {
        lost.push_back(key);
        continue;
      }
      return Fail(Describe(key) + " reads back " + Describe(other) + " (was " + Describe(value) +
                  ")");
    }
    for (const Key& key : lost) {
      Note("  lost " + Describe(key));
      model_.Forget(key);
    }
    return true;
  }

  // GetVariable with a buffer one byte short, then the exact one.
  bool ShortGet() {
    const Key key{kNames[Pick(std::size(kNames))], kGuids[Pick(std::size(kGuids))]};
    const std::optional<Value> expected = model_.Visible(key);
    Note("get " + Describe(key) + " with a short buffer");
    std::u16string name = key.name;
    EFI_GUID guid = key.guid;
    std::vector<uint8_t> buffer(expected && !expected->data.empty() ? expected->data.size() - 1
                                                                    : 0);
    UINTN size = buffer.size();
    uint32_t attributes = 0;
    const EFI_STATUS status = rig_.GetVariable(name.data(), &guid, &attributes, &size,
                                               buffer.empty() ? nullptr : buffer.data());
    if (!expected) {
      return status == EFI_NOT_FOUND ? true : Fail("expected EFI_NOT_FOUND, got " + Hex(status));
    }
    if (expected->data.empty()) {
      if (status != EFI_SUCCESS || size != 0)
        return Fail("an empty variable answered " + Hex(status));
      return attributes == expected->attributes ? true : Fail("attributes " + Hex(attributes));
    }
    if (status != EFI_BUFFER_TOO_SMALL || size != expected->data.size()) {
      return Fail("a short buffer answered " + Hex(status) + " size " + std::to_string(size));
    }
    return attributes == expected->attributes ? true : Fail("attributes " + Hex(attributes));
  }

  // GetNextVariableName starting with a two-byte buffer, growing it when told to.
  bool ShortWalk() {
    Note("walk with a short buffer");
    std::vector<CHAR16> name(1, 0);
    EFI_GUID guid{};
    std::multiset<Key> seen;
    for (size_t steps = 0; steps < 64; ++steps) {
      UINTN size = name.size() * sizeof(CHAR16);
      EFI_STATUS status = rig_.GetNextVariableName(&size, name.data(), &guid);
      if (status == EFI_BUFFER_TOO_SMALL) {
        if (size <= name.size() * sizeof(CHAR16))
          return Fail("EFI_BUFFER_TOO_SMALL without a larger size");
        name.resize(size / sizeof(CHAR16), 0);
        status = rig_.GetNextVariableName(&size, name.data(), &guid);
      }
      if (status == EFI_NOT_FOUND) {
        const std::set<Key> listed = model_.Listed();
        if (seen.size() != listed.size() ||
            !std::equal(listed.begin(), listed.end(), seen.begin())) {
          return Fail("the walk lists " + std::to_string(seen.size()) + " names, the model " +
                      std::to_string(listed.size()));
        }
        return true;
      }
      if (status != EFI_SUCCESS) return Fail("the walk answered " + Hex(status));
      seen.insert({std::u16string(reinterpret_cast<const char16_t*>(name.data())), guid});
    }
    return Fail("the walk does not end");
  }

  bool Query(uint32_t attributes) {
    const QueryAnswer answer = rig_.Query(attributes);
    Note("query " + Hex(attributes) + ": " + Hex(answer.status));
    if (!VariableModel::QueryAccepts(attributes)) {
      return answer.status == EFI_INVALID_PARAMETER ? true : Fail("expected EFI_INVALID_PARAMETER");
    }
    return CheckQuery(attributes, answer);
  }

  bool CheckQuery(uint32_t attributes, const QueryAnswer& answer) {
    const bool nonVolatile = (attributes & 1) != 0;
    const uint64_t remaining = model_.Remaining(nonVolatile);
    const uint64_t limited = std::min<uint64_t>(remaining, 0xFFFF);
    const uint64_t maximumVariable = limited > 26 ? limited - 26 : 0;
    if (answer.status != EFI_SUCCESS ||
        answer.maximumStorage != model_.MaximumStorage(nonVolatile) ||
        answer.remaining != remaining || answer.maximumVariable != maximumVariable) {
      return Fail("query " + Hex(attributes) + " answered " + Hex(answer.status) + " " +
                  std::to_string(answer.maximumStorage) + "/" + std::to_string(answer.remaining) +
                  "/" + std::to_string(answer.maximumVariable) + ", the model " +
                  std::to_string(model_.MaximumStorage(nonVolatile)) + "/" +
                  std::to_string(remaining) + "/" + std::to_string(maximumVariable));
    }
    return true;
  }

  // The driver against the model: every variable the sequence can name, the walk, both stores'
  // space, and no platform problem.
  bool Compare() {
    std::set<Key> keys;
    for (const char16_t* name : kNames) {
      for (const EFI_GUID& guid : kGuids)
        keys.insert({name, guid});
    }
    for (const auto& [key, value] : model_.Variables())
      keys.insert(key);
    for (const Key& key : keys) {
      EFI_STATUS status;
      const std::optional<Value> read = rig_.Get(key, &status);
      const std::optional<Value> expected = model_.Visible(key);
      if (!read && status != EFI_NOT_FOUND) return Fail(Describe(key) + " answered " + Hex(status));
      if (read != expected) {
        return Fail(Describe(key) + " reads " + Describe(read) + ", the model " +
                    Describe(expected));
      }
    }
    EFI_STATUS status;
    const std::vector<Key> walked = rig_.Walk(&status);
    if (status != EFI_SUCCESS) return Fail("the walk answered " + Hex(status));
    const std::set<Key> listed = model_.Listed();
    const std::multiset<Key> seen(walked.begin(), walked.end());
    if (seen.size() != listed.size() || !std::equal(listed.begin(), listed.end(), seen.begin())) {
      std::string differences;
      for (const Key& key : seen) {
        if (listed.count(key) == 0) differences += " listed " + Describe(key);
      }
      for (const Key& key : listed) {
        if (seen.count(key) == 0) differences += " unlisted " + Describe(key);
      }
      return Fail("the walk lists " + std::to_string(walked.size()) + " names, the model " +
                  std::to_string(listed.size()) + ":" + differences);
    }
    if (!CheckQuery(0x07, rig_.Query(0x07)) || !CheckQuery(0x06, rig_.Query(0x06))) return false;
    return CheckProblems();
  }

  uint64_t seed_;
  std::mt19937_64 random_;
  ModelRig rig_;
  VariableModel model_;
  std::vector<Key> platformKeys_;
  std::vector<std::string> trace_;
  std::string failure_;
};

class ModelRun : public ::testing::TestWithParam<test::DriverForm> {};

TEST_P(ModelRun, RandomSequencesAgreeWithTheModel) {
  // The PE32+ form boots the whole platform at every reset: a shorter default run.
  const uint64_t count =
      EnvNumber("VARSMM_MODEL_SEQUENCES", GetParam() == test::DriverForm::Native ? 1000 : 300);
  const uint64_t first = EnvNumber("VARSMM_MODEL_SEED", 1);
  size_t failures = 0;
  uint64_t run = 0;
  for (uint64_t i = 0; i < count && failures < 3; ++i, ++run) {
    Sequence sequence(first + i, GetParam());
    const std::string failure = sequence.Run();
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << failure;
    }
  }
  std::cout << run << " sequences from seed " << first << " (" << test::DriverFormName(GetParam())
            << ")\n";
}

INSTANTIATE_TEST_SUITE_P(Forms, ModelRun, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
