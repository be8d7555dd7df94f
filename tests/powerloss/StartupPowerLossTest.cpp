// Power loss during the whole driver's start-up: a first boot that formats an erased part and
// fills it from the firmware defaults, and a defaults rebuild requested on a store that holds
// variables, each cut after every flash operation (and in the middle of some), rebooted on what
// the cells hold and judged: the reboot starts, every variable reads as it was before the cut boot
// or as an uninterrupted start-up leaves it, "Setup" reads its firmware default, enumeration lists
// each variable once, and one more boot changes nothing.
// A single area is rewritten record by record, so a cut there may lose a variable that was in the
// store, or leave "MfgDefaults" out of a store filled from the firmware (the next boot finds
// "StdDefaults" and rebuilds nothing); for those layouts the suite prints which cut points lose
// what and still fails any other finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FirmwareVolume.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/PeiHobs.h"
#include "host/StatusText.h"
#include "host/VarSmmPlatform.h"
#include "tests/powerloss/PlatformProblems.h"
#include "tests/powerloss/RecordName.h"
#include "tests/support/DriverForms.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/frame/PeiImport.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"

namespace {

using powerloss::RecordName;
using powerloss::TakePlatformProblems;

using test::DriverForm;

// The smallest store start-up accepts without growing its pool; it holds both defaults stores.
constexpr size_t kArea = 0x10000;
constexpr size_t kStateOffset = 72 + 23;  // the area's State byte behind the plain volume header

constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr EFI_GUID kVendor = {0x3C5E7A01, 0x2B4D, 0x4F60, {0x81, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kPeiVendor = {0x3C5E7A02, 0x2B4D, 0x4F60, {0x82, 8, 7, 6, 5, 4, 3, 2}};

struct VariableKey {
  std::u16string name;
  EFI_GUID guid;
  bool operator<(const VariableKey& other) const {
    if (name != other.name) return name < other.name;
    return std::memcmp(&guid, &other.guid, sizeof guid) < 0;
  }
};

struct VariableValue {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool operator==(const VariableValue& other) const {
    return attributes == other.attributes && data == other.data;
  }
};

using Contents = std::map<VariableKey, VariableValue>;

std::string Printable(const std::u16string& name) {
  std::string text;
  for (char16_t unit : name)
    text += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
  return text;
}

std::string Shown(const std::optional<VariableValue>& value) {
  if (!value) return "absent";
  std::ostringstream text;
  text << value->data.size() << " bytes, attributes 0x" << std::hex << value->attributes;
  return text.str();
}

// " (first difference at byte i)" when both values exist with the same size, else "".
std::string Difference(const std::optional<VariableValue>& a,
                       const std::optional<VariableValue>& b) {
  if (!a || !b || a->data.size() != b->data.size()) return "";
  const auto at = std::mismatch(a->data.begin(), a->data.end(), b->data.begin());
  if (at.first == a->data.end()) return "";
  return " (first difference at byte " + std::to_string(at.first - a->data.begin()) + ")";
}

std::optional<VariableValue> Find(const Contents& contents, const VariableKey& key) {
  const auto it = contents.find(key);
  if (it == contents.end()) return std::nullopt;
  return it->second;
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts)
    text += (text.empty() ? "" : separator) + part;
  return text;
}

const host::SetupVariableInfo& SetupInfo() {
  for (const host::SetupVariableInfo& variable : host::PlatformSetupVariables()) {
    if (std::u16string(variable.name) == u"Setup") return variable;
  }
  std::abort();
}

const VariableKey kSetup{u"Setup", SetupInfo().guid};
const VariableKey kHwErrRecSupport{u"HwErrRecSupport", kEfiGlobalVariableGuid};
const VariableKey kZolPeiVarStr{u"ZolPeiVarStr", kZolPeiVarStrGuid};
const VariableKey kEarlyBoot{u"EarlyBoot", kPeiVendor};
// What start-up writes at every boot: after any reboot these read as an uninterrupted start-up
// leaves them.
const VariableKey kWrittenEachBoot[] = {kHwErrRecSupport, kZolPeiVarStr, kEarlyBoot};
// The defaults stores: a start-up that fills the store from the firmware must not leave one out.
const VariableKey kDefaultsStores[] = {{u"StdDefaults", kDefaultsGuid},
                                       {u"MfgDefaults", kDefaultsGuid}};

bool IsDefaultsStore(const VariableKey& key) {
  return std::find_if(std::begin(kDefaultsStores), std::end(kDefaultsStores),
                      [&](const VariableKey& store) { return !(store < key) && !(key < store); }) !=
         std::end(kDefaultsStores);
}

// The PEI phase's leftovers at every boot: one record HOB and a store with one variable.
void AddPeiHobs(host::Machine& machine) {
  host::AddPeiRecord(machine, u"MemoryTraining", kPeiVendor, {0x42, 0x43});
  host::PeiVariable early;
  early.name = kEarlyBoot.name;
  early.guid = kEarlyBoot.guid;
  early.attributes = NV_BS_RT;
  early.data = {0x10, 0x20, 0x30, 0x40};
  host::AddPeiStore(machine, host::PeiStoreForm::Authenticated, {early});
}

// A boot option: attributes, path length 4, description "A", an end-of-path node.
std::vector<uint8_t> BootOption() {
  return {1, 0, 0, 0, 4, 0, 'A', 0, 0, 0, 0x7F, 0xFF, 4, 0};
}

// The variables of a store in use before the rebuild is requested, written through the SMM
// protocol in this order; "Bravo" is updated so that its record has a continuation.
struct Write {
  VariableKey key;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

std::vector<Write> StoreInUse() {
  std::vector<uint8_t> setup = host::SetupDefaultData(SetupInfo(), false);
  setup[0] = 0;
  setup[67] ^= 0x5A;
  return {
      {{u"Alpha", kVendor}, NV_BS, std::vector<uint8_t>(40, 0xA1)},
      {{u"Bravo", kVendor}, NV_BS_RT, std::vector<uint8_t>(24, 0xB1)},
      {{u"Bravo", kVendor}, NV_BS_RT, std::vector<uint8_t>(90, 0xB2)},
      {{u"Boot0000", kEfiGlobalVariableGuid}, NV_BS_RT, BootOption()},
      {{u"BootOrder", kEfiGlobalVariableGuid}, NV_BS_RT, {0, 0}},
      {{u"ConOut", kEfiGlobalVariableGuid}, NV_BS_RT, {0x7F, 0xFF, 4, 0}},
      {kSetup, NV_BS_RT, setup},
  };
}

// Where power goes: after operation k, or during it with prefix bytes done.
struct Cut {
  uint64_t operation;
  std::optional<size_t> prefix;
};

std::string CutText(const Cut& cut) {
  std::string text = "k=" + std::to_string(cut.operation);
  if (cut.prefix) text += " during (" + std::to_string(*cut.prefix) + " bytes done)";
  return text;
}

// One erase or program as the part logged it, named after what it wrote.
std::string Describe(const host::FlashLogEntry& entry, uint64_t base) {
  const uint64_t offset = entry.address - base;
  const uint64_t inArea = offset % kArea;
  std::ostringstream text;
  text << (entry.call == host::FlashCall::Erase ? "erase " : "program ") << entry.size
       << " B at area " << offset / kArea << " +0x" << std::hex << inArea << std::dec;
  if (entry.call == host::FlashCall::Erase) return text.str();
  const std::vector<uint8_t>& data = entry.data;
  const bool signedStart = data.size() >= 4 && std::memcmp(data.data(), "NVAR", 4) == 0;
  const bool erasedStart =
      data.size() >= 4 && data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF && data[3] == 0xFF;
  std::string what = "program";
  if (entry.size == 1 && inArea == kStateOffset) {
    std::ostringstream state;
    state << "area state 0x" << std::hex << static_cast<int>(data[0]);
    what = state.str();
  } else if (entry.size == 1) {
    what = "record flags";
  } else if (inArea == 0) {
    what = "area header";
  } else if (entry.size == 4 && signedStart) {
    what = "signature";
  } else if (signedStart) {
    what = "records in bulk";
  } else if (entry.size == 3) {
    what = "link";
  } else if (erasedStart && entry.size >= sizeof(NvarRecord)) {
    const std::string name = RecordName(data);
    what = name.empty() ? "continuation" : "record " + name;
  } else if (entry.size % NVAR_GUID_SIZE == 0 && inArea + entry.size == kArea) {
    what = "guid store";
  } else if (entry.size == NVAR_GUID_SIZE) {
    what = "guid";
  }
  text << " (" << what << ")";
  return text.str();
}

// Enough SMRAM and pool for one boot with a 64 KiB store.
host::MachineConfig SmallMachine() {
  host::MachineConfig config;
  config.smramSize = 8u << 20;
  config.bootPoolSize = 4u << 20;
  config.commBufferSize = 64u << 10;
  return config;
}

// One boot of the whole driver on a fresh Machine and a part holding the given cells, the PEI
// HOBs present. Only one lives at a time (the part and the DXE side are single).
class Boot {
 public:
  Boot(DriverForm form, bool spare, const std::vector<uint8_t>& cells, uint32_t modeFlags,
       bool peiHobs) {
    std::string error;
    driver_ = test::LoadDriverForm(form, VarSmmImageEntry, ResetVarSmmState, "VarSmm.efi", &error);
    if (!driver_.Valid()) problems_.push_back("driver not loaded: " + error);
    machine_ = std::make_unique<host::Machine>(SmallMachine());
    flash_ = std::make_unique<host::FlashChip>(kArea, spare);
    flash_->Cells() = cells;
    if (peiHobs) AddPeiHobs(*machine_);
    host::PlatformConfig config;
    config.modeFlags = modeFlags;
    platform_ = std::make_unique<host::VarSmmPlatform>(*machine_, *flash_, config);
    (void)platform_->Dxe();  // the DXE side takes its copy of the store from the cells now
    flash_->ResetCounters();
  }
  ~Boot() {
    platform_.reset();
    flash_.reset();
    machine_.reset();
  }
  Boot(const Boot&) = delete;
  Boot& operator=(const Boot&) = delete;

  // Starts the driver with the cut armed. Returns the image's status.
  EFI_STATUS Start(const std::optional<Cut>& cut) {
    if (!driver_.Valid()) return EFI_LOAD_ERROR;
    if (cut && cut->prefix) {
      flash_->CutPowerDuring(cut->operation, *cut->prefix);
    } else if (cut) {
      flash_->CutPowerAfter(cut->operation);
    }
    return platform_->Start(driver_);
  }

  host::FlashChip& flash() { return *flash_; }

  // The erases and programs that reached the part, in operation order.
  std::vector<host::FlashLogEntry> Operations() const {
    std::vector<host::FlashLogEntry> operations;
    for (const host::FlashLogEntry& entry : flash_->Log()) {
      if (entry.call == host::FlashCall::Erase || entry.call == host::FlashCall::Write) {
        operations.push_back(entry);
      }
    }
    return operations;
  }

  // The four-function table of the SMM variable protocol, or null.
  const VariableServicesTable* Services() const {
    return static_cast<const VariableServicesTable*>(
        machine_->FindSmmProtocol(kSmmVariableProtocolGuid));
  }

  EFI_STATUS Set(const Write& write) {
    std::u16string name = write.key.name;
    EFI_GUID guid = write.key.guid;
    std::vector<uint8_t> data = write.data;
    return Services()->SetVariable(reinterpret_cast<CHAR16*>(name.data()), &guid, write.attributes,
                                   data.size(), data.data());
  }

  std::optional<VariableValue> Get(const VariableKey& key, EFI_STATUS* status) const {
    std::u16string name = key.name;
    EFI_GUID guid = key.guid;
    VariableValue value;
    value.data.resize(0x10000);
    UINTN size = value.data.size();
    *status = Services()->GetVariable(reinterpret_cast<CHAR16*>(name.data()), &guid,
                                      &value.attributes, &size, value.data.data());
    if (*status != EFI_SUCCESS) return std::nullopt;
    value.data.resize(size);
    return value;
  }

  // Walks GetNextVariableName from the empty name. Returns the names; *status is EFI_SUCCESS
  // when the walk ended with EFI_NOT_FOUND, else what stopped it (EFI_ABORTED: no end).
  std::vector<VariableKey> List(EFI_STATUS* status) const {
    std::vector<VariableKey> keys;
    std::vector<CHAR16> name(1024, 0);
    EFI_GUID guid{};
    for (size_t steps = 0; steps < kArea / NVAR_MIN_SIZE; ++steps) {
      UINTN size = name.size() * sizeof(CHAR16);
      *status = Services()->GetNextVariableName(&size, name.data(), &guid);
      if (*status == EFI_NOT_FOUND) {
        *status = EFI_SUCCESS;
        return keys;
      }
      if (EFI_ERROR(*status)) return keys;
      keys.push_back({std::u16string(reinterpret_cast<const char16_t*>(name.data())), guid});
    }
    *status = EFI_ABORTED;
    return keys;
  }

  // Returns and clears the part's violations and the Machine's faults and missing services.
  std::vector<std::string> TakeProblems() {
    std::vector<std::string> problems;
    problems.swap(problems_);
    for (std::string& problem : TakePlatformProblems(*flash_, *machine_))
      problems.push_back(std::move(problem));
    return problems;
  }

 private:
  host::DriverImage driver_;  // outlives the Machine that may still point into it
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  std::vector<std::string> problems_;
};

// What a booted driver shows.
struct Observed {
  EFI_STATUS status = EFI_NOT_STARTED;
  Contents contents;                  // every listed variable and every one asked for that reads
  std::vector<std::string> findings;  // enumeration and platform problems
  std::vector<uint8_t> cells;
  std::vector<host::FlashLogEntry> operations;
};

// Reads what the driver shows: every listed name, and each of keys whether listed or not.
void Look(Boot& boot, const std::set<VariableKey>& keys, Observed* seen) {
  if (boot.Services() == nullptr) {
    seen->findings.push_back("no SMM variable protocol");
    return;
  }
  EFI_STATUS status = EFI_SUCCESS;
  const std::vector<VariableKey> listed = boot.List(&status);
  if (status != EFI_SUCCESS) {
    seen->findings.push_back("enumeration stopped with " + host::StatusName(status));
  }
  std::set<VariableKey> once;
  for (const VariableKey& key : listed) {
    if (!once.insert(key).second) {
      seen->findings.push_back(Printable(key.name) + " is listed twice");
    }
  }
  std::set<VariableKey> asked = keys;
  asked.insert(once.begin(), once.end());
  for (const VariableKey& key : asked) {
    EFI_STATUS read = EFI_SUCCESS;
    const std::optional<VariableValue> value = boot.Get(key, &read);
    if (value) {
      seen->contents[key] = *value;
      if (once.count(key) == 0) seen->findings.push_back(Printable(key.name) + " is not listed");
    } else if (read != EFI_NOT_FOUND) {
      seen->findings.push_back(Printable(key.name) + " reads " + host::StatusName(read));
    } else if (once.count(key) != 0) {
      seen->findings.push_back(Printable(key.name) + " is listed but not found");
    }
  }
}

// Boots once (cut if asked) and, when it started with power on, reads what it shows.
Observed RunBoot(DriverForm form, bool spare, const std::vector<uint8_t>& cells, uint32_t mode,
                 const std::optional<Cut>& cut, const std::set<VariableKey>& keys) {
  Observed seen;
  Boot boot(form, spare, cells, mode, true);
  seen.status = boot.Start(cut);
  if (!cut && seen.status == EFI_SUCCESS) Look(boot, keys, &seen);
  for (const std::string& problem : boot.TakeProblems())
    seen.findings.push_back(problem);
  seen.operations = boot.Operations();
  boot.flash().RestorePower();
  seen.cells = boot.flash().Cells();
  return seen;
}

std::set<VariableKey> KeysOf(const Contents& a, const Contents& b) {
  std::set<VariableKey> keys;
  for (const auto& [key, value] : a)
    keys.insert(key);
  for (const auto& [key, value] : b)
    keys.insert(key);
  return keys;
}

struct StartupCase {
  const char* name;
  bool spare;
  bool rebuild;                    // a store in use with a rebuild requested; else an erased part
  bool requestRepeats;             // the boots after the cut ask for the rebuild again
  bool storeInSecondArea = false;  // the store in use lies in the spare area's place
};

const StartupCase kCases[] = {
    {"erased-spare", true, false, false},
    {"erased-single", false, false, false},
    {"rebuild-spare", true, true, true},
    // The rewrite goes the other way: into the first area, the second superseded.
    {"rebuild-spare-second-area", true, true, true, true},
    {"rebuild-single", false, true, true},
    // The request is consumed by the cut boot: the reboot is an ordinary one.
    {"rebuild-once-spare", true, true, false},
    {"rebuild-once-single", false, true, false},
};

void PrintTo(const StartupCase& c, std::ostream* out) {
  *out << c.name;
}

using Param = std::tuple<StartupCase, DriverForm>;

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  std::string text = std::string(std::get<0>(info.param).name) + "_" +
                     test::DriverFormName(std::get<1>(info.param));
  for (char& ch : text) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return text;
}

class StartupPowerLossTest : public ::testing::TestWithParam<Param> {
 protected:
  const StartupCase& Case() const { return std::get<0>(GetParam()); }
  DriverForm Form() const { return std::get<1>(GetParam()); }
  uint32_t FirstMode() const { return Case().rebuild ? MODE_REBUILD : 0; }
  uint32_t RebootMode() const { return Case().rebuild && Case().requestRepeats ? MODE_REBUILD : 0; }

  // The cells the cut boot starts from, and what the driver showed for them (before_).
  void PrepareCells() {
    cells_.assign(Case().spare ? 2 * kArea : kArea, 0xFF);
    if (!Case().rebuild) return;
    // A store in use: a first boot (without PEI leftovers) and the writes of StoreInUse; for a
    // store in the second area, one more boot that rebuilds (dropping the changed "Setup", so the
    // store is rewritten into the other area) and changes "Setup" again.
    std::vector<Write> writes = StoreInUse();
    const int boots = Case().storeInSecondArea ? 2 : 1;
    for (int i = 0; i < boots; ++i) {
      Boot boot(Form(), Case().spare, cells_, i == 0 ? 0 : MODE_REBUILD, false);
      ASSERT_EQ(EFI_SUCCESS, boot.Start(std::nullopt));
      ASSERT_NE(nullptr, boot.Services());
      for (const Write& write : writes) {
        ASSERT_EQ(EFI_SUCCESS, boot.Set(write)) << Printable(write.key.name);
      }
      writes = {writes.back()};  // the changed "Setup"
      Observed seen;
      Look(boot, {}, &seen);
      for (const std::string& problem : boot.TakeProblems())
        seen.findings.push_back(problem);
      ASSERT_TRUE(seen.findings.empty()) << Join(seen.findings, "; ");
      before_ = seen.contents;
      cells_ = boot.flash().Cells();
    }
    if (Case().storeInSecondArea) {
      ASSERT_EQ(0xF0, cells_[kArea + kStateOffset]) << "the store is not in the second area";
    }
  }

  // One cut point: boot cut, reboot, boot once more. Returns the findings (empty: sound) and
  // adds the variables lost from the store to *lost.
  std::vector<std::string> Judge(const Cut& cut, std::vector<std::string>* lost) {
    std::vector<std::string> findings;
    const std::set<VariableKey> keys = KeysOf(before_, after_);
    const Observed cutBoot = RunBoot(Form(), Case().spare, cells_, FirstMode(), cut, keys);
    for (const std::string& problem : cutBoot.findings)
      findings.push_back("cut boot: " + problem);
    // Start-up is the same up to the cut: the cut boot ends with the operation that was cut.
    const host::FlashLogEntry& expected = operations_[cut.operation - 1];
    if (cutBoot.operations.size() != cut.operation) {
      findings.push_back("cut boot made " + std::to_string(cutBoot.operations.size()) +
                         " operations, not " + std::to_string(cut.operation));
    } else if (cutBoot.operations.back().address != expected.address ||
               cutBoot.operations.back().size != expected.size ||
               cutBoot.operations.back().data != expected.data) {
      findings.push_back("cut boot's last operation differs from the uninterrupted one's");
    }

    const Observed second =
        RunBoot(Form(), Case().spare, cutBoot.cells, RebootMode(), std::nullopt, keys);
    if (second.status != EFI_SUCCESS) {
      findings.push_back("reboot returned " + host::StatusName(second.status));
      return findings;
    }
    for (const std::string& finding : second.findings)
      findings.push_back("reboot: " + finding);

    std::set<VariableKey> all = keys;
    for (const auto& [key, value] : second.contents)
      all.insert(key);
    for (const VariableKey& key : all) {
      if (IsDefaultsStore(key)) continue;  // judged below, against the uninterrupted start-up
      const std::optional<VariableValue> got = Find(second.contents, key);
      const std::optional<VariableValue> old = Find(before_, key);
      const std::optional<VariableValue> done = Find(after_, key);
      if (got == old || got == done) continue;
      if (!got && old && !Case().spare) {
        lost->push_back(Printable(key.name));
        continue;
      }
      findings.push_back(Printable(key.name) + " reads " + Shown(got) + Difference(got, old) +
                         "; before " + Shown(old) + ", after an uninterrupted start-up " +
                         Shown(done) + Difference(got, done));
    }
    for (const VariableKey& key : kWrittenEachBoot) {
      const std::optional<VariableValue> got = Find(second.contents, key);
      if (got != Find(after_, key)) {
        findings.push_back(Printable(key.name) + " (written at every start-up) reads " +
                           Shown(got) + " instead of " + Shown(Find(after_, key)));
      }
    }
    for (const VariableKey& key : kDefaultsStores) {
      const std::optional<VariableValue> got = Find(second.contents, key);
      if (got == Find(after_, key)) continue;
      if (!Case().spare) {
        lost->push_back(Printable(key.name) + " (" + Shown(got) + ")");
      } else {
        findings.push_back(Printable(key.name) + " reads " + Shown(got) + " instead of " +
                           Shown(Find(after_, key)));
      }
    }
    const std::optional<VariableValue> setup = Find(second.contents, kSetup);
    const bool setupDefault = setup && setup->data == host::SetupDefaultData(SetupInfo(), false);
    // An ordinary reboot after a rebuild that never committed keeps the setting made before.
    const bool setupKept = !Case().requestRepeats && setup == Find(before_, kSetup);
    if (!setupDefault && !setupKept) {
      findings.push_back("Setup reads " + Shown(setup) + ", not its firmware default");
    }

    const Observed third =
        RunBoot(Form(), Case().spare, second.cells, RebootMode(), std::nullopt, keys);
    if (third.status != EFI_SUCCESS) {
      findings.push_back("third boot returned " + host::StatusName(third.status));
      return findings;
    }
    for (const std::string& finding : third.findings)
      findings.push_back("third boot: " + finding);
    for (const VariableKey& key : KeysOf(second.contents, third.contents)) {
      const std::optional<VariableValue> was = Find(second.contents, key);
      const std::optional<VariableValue> now = Find(third.contents, key);
      if (was != now) {
        findings.push_back("third boot changed " + Printable(key.name) + ": " + Shown(was) +
                           " -> " + Shown(now));
      }
    }
    return findings;
  }

  std::vector<uint8_t> cells_;
  std::vector<host::FlashLogEntry> operations_;  // of the uninterrupted start-up
  Contents before_;
  Contents after_;
};

TEST_P(StartupPowerLossTest, EveryCutPointRecovers) {
  ASSERT_NO_FATAL_FAILURE(PrepareCells());

  // The uninterrupted start-up: its operations are the cut points, what it shows the "after".
  const Observed whole =
      RunBoot(Form(), Case().spare, cells_, FirstMode(), std::nullopt, KeysOf(before_, {}));
  ASSERT_EQ(EFI_SUCCESS, whole.status) << host::StatusName(whole.status);
  EXPECT_TRUE(whole.findings.empty()) << Join(whole.findings, "; ");
  after_ = whole.contents;
  const uint64_t base = host::FlashChip::kDefaultBase;
  operations_ = whole.operations;
  const std::vector<host::FlashLogEntry>& operations = operations_;
  ASSERT_FALSE(operations.empty());
  // An uninterrupted start-up leaves what it promises.
  const std::optional<VariableValue> setup = Find(after_, kSetup);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(host::SetupDefaultData(SetupInfo(), false), setup->data);
  for (const VariableKey& key : kWrittenEachBoot)
    EXPECT_TRUE(after_.count(key) != 0) << Printable(key.name);
  for (const VariableKey& key : kDefaultsStores)
    EXPECT_TRUE(after_.count(key) != 0) << Printable(key.name);

  std::vector<Cut> cuts;
  for (uint64_t k = 1; k <= operations.size(); ++k) {
    cuts.push_back({k, std::nullopt});
    // A cut in the middle of each operation that spans more than a byte.
    const host::FlashLogEntry& entry = operations[k - 1];
    if (entry.size > 1) cuts.push_back({k, entry.size / 2});
  }

  std::vector<std::string> losses;
  for (const Cut& cut : cuts) {
    std::vector<std::string> lost;
    const std::vector<std::string> findings = Judge(cut, &lost);
    const std::string operation = Describe(operations[cut.operation - 1], base);
    if (!findings.empty()) {
      ADD_FAILURE() << Case().name << ": cut " << CutText(cut) << " [" << operation << "]:\n    "
                    << Join(findings, "\n    ");
    }
    if (!lost.empty()) {
      losses.push_back(CutText(cut) + " [" + operation + "]: " + Join(lost, ", "));
    }
  }
  if (!losses.empty()) {
    std::cout << "[ losses  ] " << Case().name << " (single area, rewritten record by record):\n";
    for (const std::string& line : losses)
      std::cout << "    " << line << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupPowerLossTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(test::BuiltDriverForms())),
                         ParamName);

}  // namespace
