// FieldMapSmm on the Machine, linked natively and as the built PE32+ image: start-up (where it
// installs the protocol and where it declines to), and every table GetFieldMap hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fieldmap/FieldMap.h"
#include "host/Machine.h"
#include "host/StatusText.h"
#include "tests/support/DriverForms.h"
#include "tests/support/MachineTest.h"

namespace {

using test::DriverForm;

// What each variable's table must be, by code.
struct TableShape {
  UINT8 code;
  const char* variable;
  UINT16 count;
  UINT64 bytes;
  std::set<UINT64> sizes;  // the field sizes that occur
};
const std::vector<TableShape> kShapes = {
    {FIELD_MAP_SETUP, "Setup", 2454, 3368, {1, 2, 4, 8}},
    {FIELD_MAP_CPU_SETUP, "CpuSetup", 734, 962, {1, 2, 4}},
    {FIELD_MAP_ME_SETUP, "MeSetup", 53, 55, {1, 2}},
    {FIELD_MAP_SA_SETUP, "SaSetup", 1279, 1434, {1, 2, 4, 8}},
    {FIELD_MAP_PCH_SETUP, "PchSetup", 1750, 2065, {1, 2, 4}},
};

// The stand-in for the platform protocol the driver waits for; nothing of it is called.
UINT64 gPrerequisite = 0;

// Lets one SMST service be replaced for a test and puts the Machine's own back afterwards.
template <typename Fn>
class SmstOverride {
 public:
  SmstOverride(Fn* slot, Fn replacement) : slot_(slot), saved_(*slot) {
    original = saved_;
    *slot_ = replacement;
  }
  ~SmstOverride() { *slot_ = saved_; }
  static inline Fn original = nullptr;  // the Machine's service, for the replacement to call on

 private:
  Fn* slot_;
  Fn saved_;
};

using LocateFn = decltype(EFI_SMM_SYSTEM_TABLE2::SmmLocateProtocol);
using InstallFn = decltype(EFI_SMM_SYSTEM_TABLE2::SmmInstallProtocolInterface);

bool SameGuid(const EFI_GUID* a, const EFI_GUID& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof(EFI_GUID)) == 0;
}

// Refuses the prerequisite with EFI_ACCESS_DENIED; every other lookup goes to the Machine.
EFI_STATUS EFIAPI RefusingLocate(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (SameGuid(protocol, kFieldMapPrerequisiteGuid)) return EFI_ACCESS_DENIED;
  return SmstOverride<LocateFn>::original(protocol, registration, interface);
}

// Fails the field-map installation as an exhausted SMM pool would.
EFI_STATUS EFIAPI FailingInstall(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                 VOID* interface) {
  if (SameGuid(protocol, kFieldMapProtocolGuid)) return EFI_OUT_OF_RESOURCES;
  return SmstOverride<InstallFn>::original(handle, protocol, type, interface);
}

class FieldMapSmmTest : public test::MachineTestWithParam<DriverForm> {
 protected:
  void SetUp() override {
    MachineTestWithParam::SetUp();
    LoadDriver();
  }

  // A fresh platform with config, and the driver loaded afresh for it.
  void Remake(const host::MachineConfig& config) {
    RemakeMachine(config);
    LoadDriver();
  }

  void LoadDriver() {
    std::string error;
    image_ = test::LoadDriverForm(GetParam(), FieldMapImageEntry, ResetFieldMapState,
                                  "FieldMapSmm.efi", &error);
    ASSERT_TRUE(image_.Valid()) << error;
  }

  // Installs the prerequisite protocol on its own handle, as the platform would.
  void InstallPrerequisite() {
    ASSERT_EQ(machine().InstallSmmProtocol(kFieldMapPrerequisiteGuid, &gPrerequisite,
                                           &prerequisiteHandle_),
              EFI_SUCCESS);
  }

  EFI_STATUS Start() { return machine().Start(image_); }

  // Starts the driver on a platform that has everything it needs; the protocol it installed.
  FIELD_MAP_PROTOCOL* StartAndFind() {
    InstallPrerequisite();
    const EFI_STATUS status = Start();
    EXPECT_EQ(status, EFI_SUCCESS) << host::StatusName(status);
    auto* protocol =
        static_cast<FIELD_MAP_PROTOCOL*>(machine().FindSmmProtocol(kFieldMapProtocolGuid));
    EXPECT_NE(protocol, nullptr);
    return protocol;
  }

  // True when [address, address + size) lies inside the loaded PE image.
  bool InImage(const void* address, size_t size) const {
    const auto at = reinterpret_cast<uintptr_t>(address);
    return at >= image_.Base() && size <= image_.Size() &&
           at - image_.Base() <= image_.Size() - size;
  }

  void ExpectNothingInstalled() {
    EXPECT_EQ(machine().FindSmmProtocol(kFieldMapProtocolGuid), nullptr);
    EXPECT_TRUE(machine().SmmHandles(kFieldMapProtocolGuid).empty());
  }

  host::DriverImage image_;
  EFI_HANDLE prerequisiteHandle_ = nullptr;
};

// --- Start-up ---

TEST_P(FieldMapSmmTest, InstallsTheProtocolOnceOnANewHandle) {
  InstallPrerequisite();
  const size_t installsBefore = machine().SmmInstallCount();
  ASSERT_EQ(Start(), EFI_SUCCESS);

  EXPECT_EQ(machine().SmmInstallCount(), installsBefore + 1);
  const std::vector<void*> interfaces = machine().SmmProtocols(kFieldMapProtocolGuid);
  ASSERT_EQ(interfaces.size(), 1u);
  const std::vector<EFI_HANDLE> handles = machine().SmmHandles(kFieldMapProtocolGuid);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_NE(handles[0], nullptr);
  EXPECT_NE(handles[0], prerequisiteHandle_);
  auto* protocol = static_cast<FIELD_MAP_PROTOCOL*>(interfaces[0]);
  EXPECT_NE(protocol->GetFieldMap, nullptr);
  if (image_.IsPe()) {
    EXPECT_TRUE(InImage(protocol, sizeof(*protocol)));
    EXPECT_TRUE(InImage(reinterpret_cast<const void*>(protocol->GetFieldMap), 1));
  }
}

// Without the prerequisite the entry fails with the lookup's error, installs nothing, and the
// image entry releases the SMRAM map it read (the one allocation its constructors make).
TEST_P(FieldMapSmmTest, MissingPrerequisiteFailsStartUp) {
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  ExpectNothingInstalled();
  EXPECT_EQ(machine().SmmInstallCount(), 0u);
  EXPECT_EQ(machine().SmramAllocationCount(), 0u);
}

TEST_P(FieldMapSmmTest, PrerequisiteLookupErrorIsReturnedAsIs) {
  InstallPrerequisite();
  SmstOverride<LocateFn> refuse(&machine().Smst()->SmmLocateProtocol, RefusingLocate);
  EXPECT_EQ(Start(), EFI_ACCESS_DENIED);
  ExpectNothingInstalled();
}

// Loaded outside SMM the driver has nothing to publish: success, nothing installed.
TEST_P(FieldMapSmmTest, OutsideSmmSucceedsWithoutInstalling) {
  host::MachineConfig config;
  config.inSmm = false;
  Remake(config);
  InstallPrerequisite();
  const size_t installsBefore = machine().SmmInstallCount();
  EXPECT_EQ(Start(), EFI_SUCCESS);
  ExpectNothingInstalled();
  EXPECT_EQ(machine().SmmInstallCount(), installsBefore);
}

TEST_P(FieldMapSmmTest, MissingSmmBase2FailsStartUp) {
  host::MachineConfig config;
  config.installSmmBase2 = false;
  Remake(config);
  InstallPrerequisite();
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  ExpectNothingInstalled();
}

// A failed installation is a failed start: the driver does not claim success with nothing
// published.
TEST_P(FieldMapSmmTest, FailedInstallationIsReported) {
  InstallPrerequisite();
  SmstOverride<InstallFn> fail(&machine().Smst()->SmmInstallProtocolInterface, FailingInstall);
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  ExpectNothingInstalled();
}

// --- The tables ---

TEST_P(FieldMapSmmTest, EveryTableIsPackedNamedAndComplete) {
  FIELD_MAP_PROTOCOL* protocol = StartAndFind();
  ASSERT_NE(protocol, nullptr);
  for (const TableShape& shape : kShapes) {
    SCOPED_TRACE(shape.variable);
    UINT16 count = 0;
    const FIELD_MAP_ENTRY* table = nullptr;
    ASSERT_EQ(protocol->GetFieldMap(shape.code, &count, &table), EFI_SUCCESS);
    ASSERT_EQ(count, shape.count);
    ASSERT_NE(table, nullptr);
    if (image_.IsPe()) {
      EXPECT_TRUE(InImage(table, count * sizeof(FIELD_MAP_ENTRY)));
    }

    UINT64 end = 0;
    std::set<std::string> names;
    std::set<UINT64> sizes;
    for (UINT16 i = 0; i < count; ++i) {
      const FIELD_MAP_ENTRY& entry = table[i];
      const size_t length = strnlen(entry.Name, sizeof(entry.Name));
      ASSERT_GE(length, 1u) << "entry " << i;
      ASSERT_LE(length, 46u) << "entry " << i;
      const std::string name(entry.Name, length);
      for (size_t k = length; k < sizeof(entry.Name); ++k) {
        ASSERT_EQ(entry.Name[k], '\0') << name << " is not NUL-padded";
      }
      EXPECT_TRUE(names.insert(name).second) << name << " occurs twice";
      EXPECT_EQ(entry.Offset, end) << name << " leaves a gap or overlaps its predecessor";
      EXPECT_TRUE(entry.Size == 1 || entry.Size == 2 || entry.Size == 4 || entry.Size == 8)
          << name << " has size " << entry.Size;
      sizes.insert(entry.Size);
      end = entry.Offset + entry.Size;
    }
    EXPECT_EQ(end, shape.bytes);
    EXPECT_EQ(sizes, shape.sizes);
  }
}

TEST_P(FieldMapSmmTest, SampleRowsSitWhereTheLayoutsPutThem) {
  struct Row {
    UINT8 code;
    const char* name;
    UINT64 offset;
    UINT64 size;
  };
  const Row rows[] = {
      {FIELD_MAP_SETUP, "Numlock", 0, 1},
      {FIELD_MAP_SETUP, "SetupDisableTcgBlockSid", 1, 1},
      {FIELD_MAP_SETUP, "FastBoot", 2, 1},
      {FIELD_MAP_SETUP, "AcpiDebugAddress", 50, 4},
      {FIELD_MAP_SETUP, "SdevXhciFirmwareHashDevice1[0]", 2189, 8},
      {FIELD_MAP_SETUP, "PCIEWifiUSBBTPresent", 3367, 1},
      {FIELD_MAP_CPU_SETUP, "CpuSetupRevision", 0, 1},
      {FIELD_MAP_CPU_SETUP, "Revision", 1, 1},
      {FIELD_MAP_CPU_SETUP, "CpuRatio", 2, 1},
      {FIELD_MAP_CPU_SETUP, "PowerLimit1", 24, 4},
      {FIELD_MAP_CPU_SETUP, "Reserved6[0]", 924, 1},
      {FIELD_MAP_CPU_SETUP, "Reserved6[37]", 961, 1},
      {FIELD_MAP_ME_SETUP, "MeSetupRevision", 0, 1},
      {FIELD_MAP_ME_SETUP, "Revision", 1, 1},
      {FIELD_MAP_ME_SETUP, "MeFirmwareInfo", 2, 1},
      {FIELD_MAP_ME_SETUP, "CseDataResilience", 54, 1},
      {FIELD_MAP_SA_SETUP, "SaSetupRevision", 0, 1},
      {FIELD_MAP_SA_SETUP, "Revision", 1, 1},
      {FIELD_MAP_SA_SETUP, "BdatEnable", 2, 1},
      {FIELD_MAP_SA_SETUP, "BclkFrequency", 69, 4},
      {FIELD_MAP_SA_SETUP, "IbeccErrInjAddress", 1064, 8},
      {FIELD_MAP_SA_SETUP, "Reserved[0]", 1188, 1},
      {FIELD_MAP_SA_SETUP, "Reserved[245]", 1433, 1},
      {FIELD_MAP_PCH_SETUP, "PchSetupRevision", 0, 1},
      {FIELD_MAP_PCH_SETUP, "Revision", 1, 1},
      {FIELD_MAP_PCH_SETUP, "ExternalDma", 2, 1},
      {FIELD_MAP_PCH_SETUP, "RootPortDid", 3, 2},
      {FIELD_MAP_PCH_SETUP, "ThcActiveLtr[0]", 1942, 4},
      {FIELD_MAP_PCH_SETUP, "HdaDiscBtOffSspLink", 2064, 1},
  };
  FIELD_MAP_PROTOCOL* protocol = StartAndFind();
  ASSERT_NE(protocol, nullptr);
  std::map<UINT8, std::map<std::string, const FIELD_MAP_ENTRY*>> byName;
  for (const TableShape& shape : kShapes) {
    UINT16 count = 0;
    const FIELD_MAP_ENTRY* table = nullptr;
    ASSERT_EQ(protocol->GetFieldMap(shape.code, &count, &table), EFI_SUCCESS);
    for (UINT16 i = 0; i < count; ++i)
      byName[shape.code][table[i].Name] = &table[i];
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(kFieldMapVariableNames[row.code]) + " " + row.name);
    auto it = byName[row.code].find(row.name);
    ASSERT_NE(it, byName[row.code].end());
    EXPECT_EQ(it->second->Offset, row.offset);
    EXPECT_EQ(it->second->Size, row.size);
  }
}

// One constant array holds the five tables in the order SaSetup, Setup, MeSetup, PchSetup,
// CpuSetup: each table starts where the one before it ends.
TEST_P(FieldMapSmmTest, TablesLieBackToBackInStorageOrder) {
  FIELD_MAP_PROTOCOL* protocol = StartAndFind();
  ASSERT_NE(protocol, nullptr);
  const UINT8 order[] = {FIELD_MAP_SA_SETUP, FIELD_MAP_SETUP, FIELD_MAP_ME_SETUP,
                         FIELD_MAP_PCH_SETUP, FIELD_MAP_CPU_SETUP};
  const FIELD_MAP_ENTRY* expectedStart = nullptr;
  for (const UINT8 code : order) {
    SCOPED_TRACE(kFieldMapVariableNames[code]);
    UINT16 count = 0;
    const FIELD_MAP_ENTRY* table = nullptr;
    ASSERT_EQ(protocol->GetFieldMap(code, &count, &table), EFI_SUCCESS);
    if (expectedStart != nullptr) {
      EXPECT_EQ(table, expectedStart);
    }
    expectedStart = table + count;
  }
}

// Only the low byte of the code selects a table; codes 5 to 255 write nothing and still succeed.
TEST_P(FieldMapSmmTest, CodeSelectsByItsLowByte) {
  struct Case {
    UINTN code;
    int table;  // the code it acts as, or -1 for none
  };
  const Case cases[] = {
      {0, 0},     {4, 4},     {5, -1},     {0xFF, -1},
      {0x100, 0}, {0x103, 3}, {0x105, -1}, {0xFFFFFFFFFFFFFF01ull, 1},
  };
  FIELD_MAP_PROTOCOL* protocol = StartAndFind();
  ASSERT_NE(protocol, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE("code 0x" + [&] {
      char text[24];
      snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(c.code));
      return std::string(text);
    }());
    const auto* untouched = reinterpret_cast<const FIELD_MAP_ENTRY*>(&gPrerequisite);
    UINT16 count = 0xBEEF;
    const FIELD_MAP_ENTRY* table = untouched;
    EXPECT_EQ(protocol->GetFieldMap(c.code, &count, &table), EFI_SUCCESS);
    if (c.table < 0) {
      EXPECT_EQ(count, 0xBEEF);
      EXPECT_EQ(table, untouched);
      continue;
    }
    UINT16 expectedCount = 0;
    const FIELD_MAP_ENTRY* expectedTable = nullptr;
    ASSERT_EQ(protocol->GetFieldMap(static_cast<UINTN>(c.table), &expectedCount, &expectedTable),
              EFI_SUCCESS);
    EXPECT_EQ(count, kShapes[static_cast<size_t>(c.table)].count);
    EXPECT_EQ(count, expectedCount);
    EXPECT_EQ(table, expectedTable);
  }
}

// A null output is left alone rather than written through; the other output is still filled.
TEST_P(FieldMapSmmTest, NullOutputIsSkipped) {
  FIELD_MAP_PROTOCOL* protocol = StartAndFind();
  ASSERT_NE(protocol, nullptr);
  UINT16 count = 0;
  const FIELD_MAP_ENTRY* table = nullptr;
  EXPECT_EQ(protocol->GetFieldMap(FIELD_MAP_ME_SETUP, &count, nullptr), EFI_SUCCESS);
  EXPECT_EQ(count, 53u);
  EXPECT_EQ(protocol->GetFieldMap(FIELD_MAP_ME_SETUP, nullptr, &table), EFI_SUCCESS);
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table[0].Name, "MeSetupRevision");
  EXPECT_EQ(protocol->GetFieldMap(FIELD_MAP_SETUP, nullptr, nullptr), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Forms, FieldMapSmmTest, ::testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
