// The write path under power loss: every create, update, append, delete and reclaim request is cut
// after each of its flash operations and in the middle of each program (and erase), the part is
// rebooted on what its cells hold, and the store must load, show each variable exactly as before
// (the one being written exactly old or exactly new), list each once, take new writes and a later
// reclaim, and never have been programmed over non-erased bits or outside an enable bracket.
// A reclaim with a single area cannot keep that promise: it erases the only area and rebuilds it
// record by record; for it the suite checks what it does promise and prints which cut points lose
// which variables. A power loss in the middle of the three link bytes of an update runs in a suite
// of its own (TornLinkTest), one case per prefix of the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>

#include "tests/powerloss/PowerLossRig.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

using powerloss::FlashOperation;
using powerloss::PowerLossRig;
using powerloss::Printable;
using powerloss::StoreContents;
using powerloss::StoreLayout;
using powerloss::VariableKey;
using powerloss::VariableValue;

// Small areas keep every cut point cheap while still holding a few GUIDs, chains and dead records.
constexpr size_t kArea = 0x4000;

constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr EFI_GUID kVendorA = {0x5A1F0001, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kVendorB = {0x5A1F0002, 0x2222, 0x4B4B, {8, 7, 6, 5, 4, 3, 2, 1}};
// A GUID the store does not hold yet: creating under it also programs a GuidStore entry.
constexpr EFI_GUID kVendorC = {0x5A1F0003, 0x3333, 0x4C4C, {9, 9, 9, 9, 1, 1, 1, 1}};
// The GUID of the writes that follow a recovery: new to every store image of this suite.
constexpr EFI_GUID kVendorD = {0x5A1F0004, 0x4444, 0x4D4D, {4, 4, 4, 4, 2, 2, 2, 2}};

const VariableKey kStdDefaults{u"StdDefaults", kDefaultsGuid};
const VariableKey kShared{u"Shared", kVendorA};    // in the defaults store and overridden in NV
const VariableKey kDefOnly{u"DefOnly", kVendorA};  // only in the defaults store
const VariableKey kAlpha{u"Alpha", kVendorA};
const VariableKey kBravo{u"Bravo", kVendorA};  // updated once: a chain of two records
const VariableKey kCharlie{u"Charlie", kVendorB};
const VariableKey kDelta{u"Delta", kVendorB};
const VariableKey kEcho{u"Echo", kVendorC};
const VariableKey kFiller{u"Filler", kVendorB};
const VariableKey kAfter{u"After", kVendorD};

// The size of a Filler update; a reclaim trigger needs more room than one leaves.
constexpr size_t kFillerSize = 200;
constexpr size_t kTriggerSize = 300;
constexpr size_t kRecordHeader = 10;
// The free space rule keeps 16 bytes per GUID plus 26 below the store end free.
constexpr size_t kGuidSize = 16;
constexpr size_t kTopGap = 26;
// Big enough that a few of them fill a 16 KiB store and force a reclaim.
constexpr size_t kForcingSize = 2000;
constexpr int kForcingWritesMax = 40;

std::vector<uint8_t> Pattern(uint8_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
  return bytes;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The standard-defaults store carried in "StdDefaults": two variables, one of which the NV store
// overrides.
std::vector<uint8_t> DefaultsImage() {
  test::StoreImageBuilder builder(0x100);
  builder.AppendVariable({kShared.name, kShared.guid, Pattern(0xD0, 8)});
  builder.AppendVariable({kDefOnly.name, kDefOnly.guid, Pattern(0xD1, 12)});
  return builder.image();
}

// What the defaults store shows, for telling a variable that fell back to its default.
StoreContents DefaultValues() {
  return {{kShared, {NV_BS, Pattern(0xD0, 8)}}, {kDefOnly, {NV_BS, Pattern(0xD1, 12)}}};
}

// The variables of the base image as the services report them.
StoreContents BaseContents() {
  return {
      {kStdDefaults, {NV_BS, DefaultsImage()}}, {kShared, {NV_BS, Pattern(0x50, 8)}},
      {kDefOnly, {NV_BS, Pattern(0xD1, 12)}},   {kAlpha, {NV_BS_RT, Pattern(0x10, 40)}},
      {kBravo, {NV_BS_RT, Pattern(0x21, 60)}},  {kCharlie, {NV_BS, Pattern(0x30, 30)}},
      {kDelta, {NV_BS_RT, Pattern(0x40, 100)}},
  };
}

enum class Snapshot {
  BASE,  // the variables of BaseContents, room to spare
  FULL,  // the same plus a Filler updated until the next larger write does not fit
  // As FULL, but one reclaim ran while filling: with a spare area the spare is the area in use
  // and the main area is superseded, so the next rewrite goes the other way.
  FULL_AFTER_RECLAIM,
};

// One request and what it must leave behind.
struct WriteCase {
  const char* operation;
  StoreLayout layout;
  Snapshot snapshot;
  VariableKey key;
  uint32_t attributes;
  std::vector<uint8_t> data;
  std::optional<VariableValue> after;  // the variable once the request completed (none: deleted)
  bool reclaims;                       // the request must compact the store
  bool lossAllowed;                    // a single area rebuilt record by record
};

constexpr StoreLayout kSpare{"spare", true, 0};
constexpr StoreLayout kSingle{"single", false, 0};
constexpr StoreLayout kSpareExtended{"spare-exthdr", true, 40};
constexpr StoreLayout kSingleExtended{"single-exthdr", false, 40};

std::vector<WriteCase> Cases() {
  std::vector<WriteCase> cases;
  const VariableValue alphaOld = BaseContents()[kAlpha];
  const VariableValue trigger{NV_BS_RT, Pattern(0x23, kTriggerSize)};
  for (const StoreLayout& layout : {kSpare, kSingle}) {
    // Under a GUID the store does not hold: GuidStore entry, record, signature.
    cases.push_back({"create", layout, Snapshot::BASE, kEcho, NV_BS_RT, Pattern(0x60, 50),
                     VariableValue{NV_BS_RT, Pattern(0x60, 50)}, false, false});
    // Bravo already has a continuation: the link goes into the chain's second record.
    cases.push_back({"update", layout, Snapshot::BASE, kBravo, NV_BS_RT, Pattern(0x22, 80),
                     VariableValue{NV_BS_RT, Pattern(0x22, 80)}, false, false});
    // Alpha is a single first record: the link goes into it.
    cases.push_back({"append", layout, Snapshot::BASE, kAlpha, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE,
                     Pattern(0x11, 24),
                     VariableValue{NV_BS_RT, Concat(alphaOld.data, Pattern(0x11, 24))}, false,
                     false});
    cases.push_back(
        {"delete", layout, Snapshot::BASE, kCharlie, NV_BS, {}, std::nullopt, false, false});
  }
  for (const StoreLayout& layout : {kSpare, kSpareExtended}) {
    cases.push_back(
        {"reclaim", layout, Snapshot::FULL, kBravo, NV_BS_RT, trigger.data, trigger, true, false});
  }
  cases.push_back({"reclaim-again", kSpare, Snapshot::FULL_AFTER_RECLAIM, kBravo, NV_BS_RT,
                   trigger.data, trigger, true, false});
  for (const StoreLayout& layout : {kSingle, kSingleExtended}) {
    cases.push_back(
        {"reclaim", layout, Snapshot::FULL, kBravo, NV_BS_RT, trigger.data, trigger, true, true});
  }
  return cases;
}

// The cases whose request links a continuation.
std::vector<WriteCase> LinkCases() {
  std::vector<WriteCase> cases;
  for (const WriteCase& c : Cases()) {
    if (std::string(c.operation) == "update" || std::string(c.operation) == "append") {
      cases.push_back(c);
    }
  }
  return cases;
}

std::string CaseName(const WriteCase& c) {
  return std::string(c.operation) + "/" + c.layout.name;
}

// GoogleTest names a failing case by this.
void PrintTo(const WriteCase& c, std::ostream* out) {
  *out << CaseName(c);
}

std::string TestName(const ::testing::TestParamInfo<WriteCase>& info) {
  std::string text = CaseName(info.param);
  for (char& ch : text) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return text;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts)
    text += (text.empty() ? "" : ", ") + part;
  return text;
}

std::string Describe(const FlashOperation& operation) {
  std::ostringstream text;
  text << (operation.erase ? "erase " : "program ") << operation.size << " B @0x" << std::hex
       << operation.offset << std::dec;
  if (!operation.erase) text << " (" << operation.what << ")";
  return text.str();
}

// A cut in the middle of the three Next bytes that link a continuation.
bool IsTornLink(const FlashOperation& operation, std::optional<size_t> prefix) {
  return prefix.has_value() && !operation.erase && operation.what == "link";
}

// Bytes the free space rule still allows a record in the NV store.
size_t RoomLeft() {
  const StoreDescriptor* nv = gStoreList.NvStore;
  const uint8_t* limit = nv->Image + nv->Size - kGuidSize * nv->GuidCount - kTopGap;
  return limit > nv->FreePointer ? static_cast<size_t>(limit - nv->FreePointer) : 0;
}

std::string Shown(const std::optional<VariableValue>& read) {
  return read ? "reads " + std::to_string(read->data.size()) + " bytes" : "is absent";
}

// Boots, cuts and judges the requests of one case.
class CutPointTest : public ::testing::TestWithParam<WriteCase> {
 protected:
  // How one reboot after a cut looked.
  struct Outcome {
    std::string written;            // "old", "new" or "lost"
    std::vector<std::string> lost;  // other variables that no longer read as before
  };

  // One cut point as the loss table shows it.
  struct Row {
    std::string cut;
    std::string operation;
    Outcome outcome;
  };

  CutPointTest() : rig_(GetParam().layout, kArea) {}

  void ExpectNoProblems(const std::string& where) {
    const std::vector<std::string> problems = rig_.TakeProblems();
    if (problems.empty()) return;
    ADD_FAILURE() << where << ":\n  " << Join(problems);
  }

  void ExpectListed(const StoreContents& expected, const std::string& where) {
    EFI_STATUS status = EFI_SUCCESS;
    const std::vector<VariableKey> listed = rig_.Enumerate(&status);
    EXPECT_EQ(EFI_SUCCESS, status) << where << ": enumeration stopped";
    std::set<VariableKey> seen;
    for (const VariableKey& key : listed) {
      if (!seen.insert(key).second) {
        ADD_FAILURE() << where << ": " << Printable(key.name) << " is listed twice";
      } else if (expected.count(key) == 0) {
        ADD_FAILURE() << where << ": " << Printable(key.name) << " is listed but not expected";
      }
    }
    for (const auto& entry : expected) {
      if (seen.count(entry.first) == 0) {
        ADD_FAILURE() << where << ": " << Printable(entry.first.name) << " is not listed";
      }
    }
  }

  // Reads every variable of expected and expects exactly its value, and that enumeration lists
  // exactly these variables, each once.
  void ExpectContents(const StoreContents& expected, const std::string& where) {
    for (const auto& [key, value] : expected) {
      EFI_STATUS status = EFI_SUCCESS;
      const std::optional<VariableValue> read = rig_.Get(key, &status);
      if (!read) {
        ADD_FAILURE() << where << ": " << Printable(key.name) << " reads status 0x" << std::hex
                      << status;
      } else if (!(*read == value)) {
        ADD_FAILURE() << where << ": " << Printable(key.name) << " reads " << read->data.size()
                      << " bytes (attributes 0x" << std::hex << read->attributes << "), expected "
                      << std::dec << value.data.size() << " bytes (0x" << std::hex
                      << value.attributes << ")";
      }
    }
    ExpectListed(expected, where);
  }

  // Lays the case's snapshot down through the service into snapshot_ and before_, then runs the
  // request once, uninterrupted, to learn its flash operations. Returns false (with failures
  // recorded) when the case cannot be run.
  bool Prepare() {
    const WriteCase& c = GetParam();
    name_ = CaseName(c);
    test::StoreImageBuilder area(kArea, static_cast<uint32_t>(rig_.BodyOffset()));
    host::WriteFlashArea(area.At(0), rig_.AreaLayout());
    area.AppendVariable({kStdDefaults.name, kStdDefaults.guid, DefaultsImage()});
    before_ = BaseContents();
    EXPECT_EQ(EFI_SUCCESS, rig_.Boot(rig_.CellsWith(area.image())));

    const struct {
      VariableKey key;
      uint32_t attributes;
      std::vector<uint8_t> data;
    } writes[] = {
        {kShared, NV_BS, Pattern(0x50, 8)},     {kAlpha, NV_BS_RT, Pattern(0x10, 40)},
        {kBravo, NV_BS_RT, Pattern(0x20, 60)},  {kCharlie, NV_BS, Pattern(0x30, 30)},
        {kDelta, NV_BS_RT, Pattern(0x40, 100)}, {kBravo, NV_BS_RT, Pattern(0x21, 60)},
    };
    for (const auto& write : writes)
      EXPECT_EQ(EFI_SUCCESS, rig_.Set(write.key, write.attributes, write.data));
    uint8_t round = 0;
    auto fill = [&]() {
      const std::vector<uint8_t> data = Pattern(static_cast<uint8_t>(0x90 + round++), kFillerSize);
      EXPECT_EQ(EFI_SUCCESS, rig_.Set(kFiller, NV_BS_RT, data));
      before_[kFiller] = {NV_BS_RT, data};
    };
    const uint64_t reclaims = c.snapshot == Snapshot::FULL_AFTER_RECLAIM ? 1 : 0;
    while (rig_.flash().Erases() < reclaims && round < 200)
      fill();
    if (c.snapshot != Snapshot::BASE) {
      // Dead Filler versions until a write of kTriggerSize no longer fits.
      while (RoomLeft() >= kRecordHeader + kFillerSize)
        fill();
      EXPECT_LT(RoomLeft(), kRecordHeader + kTriggerSize);
    }
    EXPECT_EQ(reclaims, rig_.flash().Erases()) << "reclaims while building the snapshot";
    ExpectNoProblems("building the snapshot");
    snapshot_ = rig_.Cells();

    EXPECT_EQ(EFI_SUCCESS, rig_.Boot(snapshot_));
    ExpectContents(before_, "snapshot");
    EXPECT_EQ(0u, rig_.flash().Operations()) << "booting the snapshot wrote to flash";
    if (HasFailure()) return false;

    // The uninterrupted request: its flash operations are the cut points.
    EXPECT_EQ(EFI_SUCCESS, rig_.Set(c.key, c.attributes, c.data)) << name_;
    operations_ = rig_.Operations();
    ExpectNoProblems(name_ + ", uninterrupted");
    const bool erases = std::any_of(operations_.begin(), operations_.end(),
                                    [](const FlashOperation& op) { return op.erase; });
    EXPECT_EQ(c.reclaims, erases) << name_ << ": the request " << (erases ? "did" : "did not")
                                  << " reclaim";
    if (HasFailure()) return false;
    const Outcome uninterrupted = Recover(EFI_SUCCESS, name_ + ", uninterrupted");
    EXPECT_EQ("new", uninterrupted.written);
    return !HasFailure();
  }

  // Reboots on what the part holds after a request that answered status, and checks the store:
  // it loads; the written variable shows its old or its new value (or, where loss is allowed, is
  // gone), the others exactly what they held; enumeration lists each once; the written variable
  // and a new one take writes; filling the store reclaims it; a reboot shows the same.
  Outcome Recover(EFI_STATUS status, const std::string& where) {
    const WriteCase& c = GetParam();
    Outcome outcome;
    const EFI_STATUS booted = rig_.Boot(rig_.Cells());
    if (booted != EFI_SUCCESS) {
      ADD_FAILURE() << where << ": the store does not load (status 0x" << std::hex << booted << ")";
      outcome.written = "unloadable";
      return outcome;
    }
    ExpectNoProblems(where + ", reboot");

    StoreContents shown;
    std::set<VariableKey> keys;
    for (const auto& entry : before_)
      keys.insert(entry.first);
    keys.insert(c.key);
    const StoreContents defaults = DefaultValues();
    for (const VariableKey& key : keys) {
      EFI_STATUS readStatus = EFI_SUCCESS;
      const std::optional<VariableValue> read = rig_.Get(key, &readStatus);
      if (read) {
        shown[key] = *read;
      } else if (readStatus != EFI_NOT_FOUND) {
        ADD_FAILURE() << where << ": " << Printable(key.name) << " reads status 0x" << std::hex
                      << readStatus;
      }
      const auto old = before_.find(key);
      const bool isOld = old != before_.end() ? read && *read == old->second : !read;
      const auto fallback = defaults.find(key);
      const bool isDefault = fallback != defaults.end() && read && *read == fallback->second;
      if (key == c.key) {
        const bool isNew = c.after ? read && *read == *c.after : !read;
        if (isNew) {
          outcome.written = "new";
        } else if (isOld) {
          outcome.written = "old";
        } else if (c.lossAllowed && (!read || isDefault)) {
          outcome.written = "lost";
        } else {
          outcome.written = "mixed";
          ADD_FAILURE() << where << ": the written variable " << Printable(key.name) << " "
                        << Shown(read) << ", neither its old nor its new value";
        }
        if (status == EFI_SUCCESS && !isNew) {
          ADD_FAILURE() << where << ": the request reported success but " << Printable(key.name)
                        << " shows its " << outcome.written << " value";
        }
      } else if (!isOld) {
        if (c.lossAllowed && (!read || isDefault)) {
          outcome.lost.push_back(Printable(key.name) + (isDefault ? " (default)" : ""));
        } else {
          ADD_FAILURE() << where << ": " << Printable(key.name) << " " << Shown(read)
                        << ", not exactly as before";
        }
      }
    }
    ExpectListed(shown, where + ", enumeration");

    // The written variable takes a plain write, whatever the cut left of it.
    const uint32_t attributes = c.after ? c.after->attributes : before_[c.key].attributes;
    const std::vector<uint8_t> again = Pattern(0xA0, 33);
    EXPECT_EQ(EFI_SUCCESS, rig_.Set(c.key, attributes, again))
        << where << ": writing " << Printable(c.key.name) << " again";
    shown[c.key] = {attributes, again};
    // A new variable under a new GUID, then writes until the store reclaims.
    const std::vector<uint8_t> afterData = Pattern(0x70, 64);
    EXPECT_EQ(EFI_SUCCESS, rig_.Set(kAfter, NV_BS_RT, afterData)) << where << ": a new write";
    shown[kAfter] = {NV_BS_RT, afterData};
    const uint64_t erases = rig_.flash().Erases();
    for (int i = 0; i < kForcingWritesMax && rig_.flash().Erases() == erases; ++i) {
      const std::vector<uint8_t> data = Pattern(static_cast<uint8_t>(0x80 + i), kForcingSize);
      const EFI_STATUS written = rig_.Set(kAfter, NV_BS_RT, data);
      EXPECT_EQ(EFI_SUCCESS, written) << where << ": filling write " << i;
      if (written != EFI_SUCCESS) break;
      shown[kAfter] = {NV_BS_RT, data};
    }
    EXPECT_GT(rig_.flash().Erases(), erases) << where << ": filling the store did not reclaim";
    ExpectNoProblems(where + ", writes after the recovery");
    ExpectContents(shown, where + ", after the forced reclaim");

    EXPECT_EQ(EFI_SUCCESS, rig_.Boot(rig_.Cells())) << where << ": reboot after the reclaim";
    ExpectContents(shown, where + ", reboot after the forced reclaim");
    ExpectNoProblems(where + ", last reboot");
    return outcome;
  }

  // Restores the snapshot, cuts the power after operation k (or during it, prefix bytes done),
  // runs the request and recovers. Returns the row for the loss table.
  Row CutAndRecover(uint64_t k, std::optional<size_t> prefix) {
    const WriteCase& c = GetParam();
    const FlashOperation& operation = operations_[k - 1];
    std::ostringstream where;
    where << name_ << ", cut " << (prefix ? "during" : "after") << " operation " << k << " of "
          << operations_.size() << " (" << Describe(operation);
    if (prefix) where << ", " << *prefix << " B done";
    where << ")";
    std::ostringstream cut;
    cut << std::setw(6) << (prefix ? "during" : "after") << " " << std::setw(2) << k;
    Row row{cut.str(), Describe(operation), {}};
    if (rig_.Boot(snapshot_) != EFI_SUCCESS) {
      ADD_FAILURE() << where.str() << ": the snapshot no longer boots";
      return row;
    }
    if (prefix) {
      rig_.flash().CutPowerDuring(k, *prefix);
    } else {
      rig_.flash().CutPowerAfter(k);
    }
    const EFI_STATUS status = rig_.Set(c.key, c.attributes, c.data);
    EXPECT_FALSE(rig_.flash().PowerOn()) << where.str() << ": the request never reached the cut";
    // Only a cut after the last operation may leave a completed request.
    if (prefix || k < operations_.size()) {
      EXPECT_TRUE(EFI_ERROR(status)) << where.str() << ": the request reported 0x" << std::hex
                                     << status << " with its flash work unfinished";
    }
    ExpectNoProblems(where.str() + ", during the cut request");
    row.outcome = Recover(status, where.str());
    return row;
  }

  // The bytes a cut during operation leaves done: about half, at least one.
  static size_t HalfOf(const FlashOperation& operation) {
    return std::max<size_t>(1, operation.size / 2);
  }

  PowerLossRig rig_;
  std::string name_;
  std::vector<uint8_t> snapshot_;
  StoreContents before_;
  std::vector<FlashOperation> operations_;
};

class PowerLossTest : public CutPointTest {};

TEST_P(PowerLossTest, EveryCutPointRecovers) {
  const WriteCase& c = GetParam();
  ASSERT_TRUE(Prepare()) << "the case could not be prepared";

  std::vector<Row> rows;
  size_t afterPoints = 0, midPrograms = 0, midErases = 0, tornLinks = 0;
  for (uint64_t k = 1; k <= operations_.size(); ++k) {
    rows.push_back(CutAndRecover(k, std::nullopt));
    ++afterPoints;
  }
  // The part programs whole bytes: a one-byte program cut "during" has its byte programmed, but
  // the call fails, so the request must still report the failure.
  for (uint64_t k = 1; k <= operations_.size(); ++k) {
    const FlashOperation& operation = operations_[k - 1];
    if (IsTornLink(operation, HalfOf(operation))) {
      ++tornLinks;  // TornLinkTest
      continue;
    }
    rows.push_back(CutAndRecover(k, HalfOf(operation)));
    ++(operation.erase ? midErases : midPrograms);
  }

  size_t oldCount = 0, newCount = 0;
  for (const Row& row : rows) {
    oldCount += row.outcome.written == "old";
    newCount += row.outcome.written == "new";
  }
  std::ostringstream summary;
  summary << "[powerloss] " << name_ << ": " << afterPoints << " cut-after points, " << midPrograms
          << " mid-program points";
  if (midErases != 0) summary << ", " << midErases << " mid-erase points";
  if (tornLinks != 0) summary << " (+" << tornLinks << " torn link in TornLinkTest)";
  summary << "; " << Printable(c.key.name) << " old " << oldCount << ", new " << newCount;
  if (c.lossAllowed) summary << ", lost " << rows.size() - oldCount - newCount;
  summary << "; " << (HasFailure() ? "FAULTS FOUND" : "all recovered");
  std::cout << summary.str() << "\n";
  RecordProperty("cut_after_points", static_cast<int>(afterPoints));
  RecordProperty("mid_program_points", static_cast<int>(midPrograms));
  RecordProperty("mid_erase_points", static_cast<int>(midErases));

  if (c.lossAllowed) {
    std::cout << "[powerloss] " << name_ << " loss table (cut point | operation | "
              << Printable(c.key.name) << " | other variables lost):\n";
    for (const Row& row : rows) {
      std::cout << "[powerloss]   " << row.cut << " | " << std::left << std::setw(42)
                << row.operation << std::right << " | " << std::setw(4) << row.outcome.written
                << " | " << (row.outcome.lost.empty() ? "none" : Join(row.outcome.lost)) << "\n";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WritePath, PowerLossTest, ::testing::ValuesIn(Cases()), TestName);

// A cut in the middle of the link leaves Next with its first bytes programmed and the rest erased
// (0xFFFFxx or 0xFFxxxx), pointing past the records: the chain must end at the record it was
// leaving, so the variable keeps its old value. Every prefix of the link is tried.
class TornLinkTest : public CutPointTest {};

TEST_P(TornLinkTest, KeepsTheOldValue) {
  ASSERT_TRUE(Prepare()) << "the case could not be prepared";
  size_t points = 0;
  for (uint64_t k = 1; k <= operations_.size(); ++k) {
    const FlashOperation& operation = operations_[k - 1];
    if (!IsTornLink(operation, HalfOf(operation))) continue;
    for (size_t prefix = 1; prefix < operation.size; ++prefix) {
      ++points;
      SCOPED_TRACE("cut during operation " + std::to_string(k) + " after " +
                   std::to_string(prefix) + " link bytes");
      (void)CutAndRecover(k, prefix);
    }
  }
  ASSERT_GT(points, 0u) << name_ << ": the request links no continuation";
  std::cout << "[powerloss] torn link " << name_ << ": " << points << " mid-program points; "
            << (HasFailure() ? "FAULTS FOUND" : "all recovered") << "\n";
}

INSTANTIATE_TEST_SUITE_P(WritePath, TornLinkTest, ::testing::ValuesIn(LinkCases()), TestName);

}  // namespace
