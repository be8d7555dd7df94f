// The Machine as a driver meets it: memory services, tables and their stubs, protocol databases
// and notifications, events, configuration tables, SMM Base2 and Access2, buffer validation, SMI
// delivery, port routing, status codes, the HOB list, DXE services and driver start.
#include "tests/support/MachineTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "common/Frame.h"
#include "common/uefi/Guids.h"
#include "host/Machine.h"
#include "host/Poison.h"

namespace {

using host::Machine;
using host::MachineConfig;
using test::MachineTest;

// The two GUIDs differ only in their first field, so a lookup has to compare that field to tell
// them apart.
constexpr EFI_GUID GUID_A = {0xA0A0A0A0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID GUID_B = {0xB0B0B0B0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// Matches a part of a record, so a test depends only on the words that matter to it. An empty list
// gives false.
bool Contains(const std::vector<std::string>& records, const std::string& text) {
  for (const auto& record : records) {
    if (record.find(text) != std::string::npos) return true;
  }
  return false;
}

// --- Memory ---

using MachineMemoryTest = MachineTest;

TEST_F(MachineMemoryTest, FreshMachineKeepsItsOwnTablesOutsideTheAllocators) {
  Machine& m = machine();
  // The SMM system table and its configuration table lie in SMRAM but are not counted as
  // allocations. Tests can therefore compare the counters with exact numbers, without first taking
  // a baseline.
  EXPECT_EQ(m.SmramBytesInUse(), 0u);
  EXPECT_EQ(m.SmramAllocationCount(), 0u);
  EXPECT_EQ(m.BootPoolAllocationCount(), 0u);
  EXPECT_TRUE(m.InSmram(m.Smst(), sizeof(EFI_SMM_SYSTEM_TABLE2)));
  EXPECT_TRUE(m.InSmram(m.Smst()->SmmConfigurationTable, sizeof(EFI_CONFIGURATION_TABLE)));
  EXPECT_FALSE(m.InSmram(m.SystemTable()));
  EXPECT_FALSE(m.InSmram(m.BootServices()));
  EXPECT_FALSE(m.InSmram(m.RuntimeServices()));
  EXPECT_FALSE(m.InSmram(m.SystemTable()->ConfigurationTable));
  EXPECT_FALSE(m.InSmram(m.CommArea()));
  // The default configuration is the yardstick here, so this holds for a fixture that does not
  // override the communication buffer size.
  EXPECT_EQ(m.CommAreaSize(), MachineConfig{}.commBufferSize);
}

TEST_F(MachineMemoryTest, SmmPoolAndPagesAreAlignedInSmramAndCountedExactly) {
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  std::vector<VOID*> pool;
  size_t bytes = 0;
  // 1 and 17 are not multiples of 16, so alignment of the blocks that follow them depends on the
  // allocator rounding up.
  for (UINTN size : {UINTN{1}, UINTN{17}, UINTN{64}, UINTN{4000}}) {
    VOID* buffer = nullptr;
    ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, size, &buffer), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u);
    EXPECT_TRUE(machine().InSmram(buffer, size));
    pool.push_back(buffer);
    bytes += size;
  }
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 3, &pages),
            EFI_SUCCESS);
  EXPECT_EQ(pages % EFI_PAGE_SIZE, 0u);
  EXPECT_TRUE(machine().InSmram(reinterpret_cast<void*>(pages), 3 * EFI_PAGE_SIZE));
  // The total is of requested bytes: 1 + 17 + 64 + 4000 = 4082 for the pool, and three whole pages
  // on top.
  EXPECT_EQ(machine().SmramBytesInUse(), bytes + 3 * EFI_PAGE_SIZE);
  // Pool blocks and page blocks share this counter: four of the one and one of the other, however
  // many pages the block has.
  EXPECT_EQ(machine().SmramAllocationCount(), 5u);

  for (VOID* buffer : pool)
    EXPECT_EQ(smst->SmmFreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePages(pages, 3), EFI_SUCCESS);
  EXPECT_EQ(machine().SmramBytesInUse(), 0u);
  EXPECT_EQ(machine().SmramAllocationCount(), 0u);

  // First fit: the freed space is handed out again from its start.
  VOID* again = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 1, &again), EFI_SUCCESS);
  // pool[0] was the first block handed out, so it marks the start of the free space once
  // everything has been returned.
  EXPECT_EQ(again, pool[0]);
  EXPECT_EQ(smst->SmmFreePool(again), EFI_SUCCESS);
}

TEST_F(MachineMemoryTest, BootPoolLiesOutsideSmramAndIsCountedApart) {
  VOID* buffer = nullptr;
  ASSERT_EQ(machine().BootServices()->AllocatePool(EfiBootServicesData, 40, &buffer), EFI_SUCCESS);
  EXPECT_FALSE(machine().InSmram(buffer));
  EXPECT_EQ(machine().BootPoolAllocationCount(), 1u);
  EXPECT_EQ(machine().BootBytesInUse(), 40u);
  EXPECT_EQ(machine().SmramAllocationCount(), 0u);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(
      machine().BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages),
      EFI_SUCCESS);
  // Two pages are live now, yet the count stays at 1 because it covers pool allocations only.
  EXPECT_EQ(machine().BootPoolAllocationCount(), 1u);
  EXPECT_EQ(machine().BootServices()->FreePages(pages, 2), EFI_SUCCESS);
  EXPECT_EQ(machine().BootServices()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(machine().BootPoolAllocationCount(), 0u);
}

TEST_F(MachineMemoryTest, AllocationArgumentsAreChecked) {
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  VOID* buffer = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  // The SMM pool takes runtime memory types; a boot-services type is refused even though size and
  // pointer are fine.
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 16, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  // A valid type and pointer with an impossible size is a lack of memory, not a bad argument, and
  // the arithmetic on the size must not wrap.
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, SIZE_MAX, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 0, &pages),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      smst->SmmAllocatePages(static_cast<EFI_ALLOCATE_TYPE>(7), EfiRuntimeServicesData, 1, &pages),
      EFI_INVALID_PARAMETER);
  // SIZE_MAX / 4096 pages come to just under 2^64 bytes, so the product does not overflow and the
  // request fails for want of space.
  EXPECT_EQ(
      smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, SIZE_MAX / 4096, &pages),
      EFI_OUT_OF_RESOURCES);
  // A fixed address outside SMRAM is not SMRAM's to give.
  pages = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(machine().CommArea());
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &pages),
            EFI_NOT_FOUND);
  // None of the refused calls may leave an allocation behind.
  EXPECT_EQ(machine().SmramAllocationCount(), 0u);
}

// A free a real platform would not survive, made through the driver-facing tables.
struct InvalidFree {
  const char* what;
  EFI_STATUS (*free)(Machine& m, VOID* pool, EFI_PHYSICAL_ADDRESS pages);
  const char* fault;
};

// GoogleTest finds this overload through the argument's type and prints the case's name in failure
// messages in place of its raw bytes.
void PrintTo(const InvalidFree& free, std::ostream* os) {
  *os << free.what;
}

class InvalidFreeTest : public test::MachineTestWithParam<InvalidFree> {};

// Every case starts from the same two live allocations, 48 bytes of pool and two pages, and must
// leave both as they were. The bad call itself has to return an error and record one fault.
TEST_P(InvalidFreeTest, IsRefusedRecordedAndHarmless) {
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  VOID* pool = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 48, &pool), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &pages),
            EFI_SUCCESS);

  EXPECT_EQ(GetParam().free(machine(), pool, pages), EFI_INVALID_PARAMETER);
  // Taking the faults also empties the record, so faults from this call do not mix with later
  // ones.
  const std::vector<std::string> faults = machine().TakeFaults();
  // Exactly one fault: the valid calls a case makes on the way, such as the first free in the
  // double case, must not record anything.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find(GetParam().fault), std::string::npos) << faults[0];
  // The refused free has to leave both allocations counted, with their original sizes.
  EXPECT_EQ(machine().SmramAllocationCount(), 2u);
  EXPECT_EQ(machine().SmramBytesInUse(), 48 + 2 * EFI_PAGE_SIZE);

  // The last proof that nothing was damaged is that both blocks can still be freed in the normal
  // way.
  EXPECT_EQ(smst->SmmFreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePages(pages, 2), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Frees, InvalidFreeTest,
    ::testing::Values(InvalidFree{"interior",
                                  [](Machine& m, VOID* pool, EFI_PHYSICAL_ADDRESS) {
                                    // The address is 16 bytes in and so still aligned. It is
                                    // refused because no allocation starts there, not because of
                                    // its alignment.
                                    return m.Smst()->SmmFreePool(static_cast<uint8_t*>(pool) + 16);
                                  },
                                  "Smst.SmmFreePool"},
                      InvalidFree{"null",
                                  [](Machine& m, VOID*, EFI_PHYSICAL_ADDRESS) {
                                    return m.Smst()->SmmFreePool(nullptr);
                                  },
                                  "Smst.SmmFreePool(0x0)"},
                      InvalidFree{"double",
                                  [](Machine& m, VOID*, EFI_PHYSICAL_ADDRESS) {
                                    // The case frees a block of its own twice, so the two
                                    // allocations the test checks afterwards stay live.
                                    VOID* other = nullptr;
                                    (void)m.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8,
                                                                    &other);
                                    (void)m.Smst()->SmmFreePool(other);
                                    return m.Smst()->SmmFreePool(other);
                                  },
                                  "not an allocation"},
                      InvalidFree{"SMM pool to boot services",
                                  [](Machine& m, VOID* pool, EFI_PHYSICAL_ADDRESS) {
                                    // The pointer is a valid SMM allocation, but the boot-services
                                    // pool does not own it and must not release it on SMRAM's
                                    // behalf.
                                    return m.BootServices()->FreePool(pool);
                                  },
                                  "BootServices.FreePool"},
                      InvalidFree{"pages as pool",
                                  [](Machine& m, VOID*, EFI_PHYSICAL_ADDRESS pages) {
                                    return m.Smst()->SmmFreePool(reinterpret_cast<VOID*>(pages));
                                  },
                                  "page allocation freed as pool"},
                      InvalidFree{"pool as pages",
                                  [](Machine& m, VOID* pool, EFI_PHYSICAL_ADDRESS) {
                                    return m.Smst()->SmmFreePages(
                                        reinterpret_cast<EFI_PHYSICAL_ADDRESS>(pool), 1);
                                  },
                                  "pool allocation freed as pages"},
                      InvalidFree{"wrong page count",
                                  [](Machine& m, VOID*, EFI_PHYSICAL_ADDRESS pages) {
                                    return m.Smst()->SmmFreePages(pages, 1);
                                  },
                                  "page count"},
                      InvalidFree{"second page",
                                  [](Machine& m, VOID*, EFI_PHYSICAL_ADDRESS pages) {
                                    // The address is page-aligned and inside a live two-page
                                    // block, and the count of 1 would fit the rest of it. Only the
                                    // start of a block can be freed.
                                    return m.Smst()->SmmFreePages(pages + EFI_PAGE_SIZE, 1);
                                  },
                                  "not the start of a page allocation"}),
    [](const ::testing::TestParamInfo<InvalidFree>& info) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "wrong page
      // count" becomes wrong_page_count. The cast to unsigned char is there because isalnum is
      // undefined for negative values.
      std::string name = info.param.what;
      for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// --- Tables ---

using MachineTablesTest = MachineTest;

// Recomputes a table's checksum over HeaderSize bytes, the whole table and not just its header,
// and compares it with the stored one.
bool HeaderCrcHolds(const EFI_TABLE_HEADER* header) {
  // Works on a copy, because the checksum field must be zero during the calculation and the live
  // table must not change.
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(header),
                             reinterpret_cast<const uint8_t*>(header) + header->HeaderSize);
  EFI_TABLE_HEADER copy;
  std::memcpy(&copy, bytes.data(), sizeof(copy));
  const uint32_t stored = copy.CRC32;
  copy.CRC32 = 0;
  // The header goes back into the copied bytes with its checksum field cleared, so the loop below
  // sees the table as it was when the sum was made.
  std::memcpy(bytes.data(), &copy, sizeof(copy));
  // Bitwise CRC-32 (IEEE), independent of the emulator's table-driven one.
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    // Each round shifts out one bit. Where that bit was 1, 0u - 1 is all ones and lets the
    // polynomial through; where it was 0 the mask is 0 and nothing is mixed in.
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  // The register starts as all ones and is inverted at the end, as the standard CRC-32 demands.
  // Leaving out either step gives a different sum.
  return (crc ^ 0xFFFFFFFF) == stored;
}

TEST_F(MachineTablesTest, HeadersCarrySignatureSizeAndCrc) {
  const auto* dxe =
      static_cast<const EFI_DXE_SERVICES*>(machine().FindConfigurationTable(kDxeServicesTableGuid));
  ASSERT_NE(dxe, nullptr);
  const struct {
    const EFI_TABLE_HEADER* header;
    uint64_t signature;
    uint32_t minimumSize;
  } tables[] = {
      {&machine().SystemTable()->Hdr, 0x5453595320494249, sizeof(EFI_SYSTEM_TABLE)},
      {&machine().BootServices()->Hdr, 0x56524553544F4F42, sizeof(EFI_BOOT_SERVICES)},
      {&machine().RuntimeServices()->Hdr, 0x56524553544E5552, sizeof(EFI_RUNTIME_SERVICES)},
      {&machine().Smst()->Hdr, 0x54534D53, sizeof(EFI_SMM_SYSTEM_TABLE2)},
      {&dxe->Hdr, 0x565245535F455844, sizeof(EFI_DXE_SERVICES)},
  };
  for (const auto& table : tables) {
    EXPECT_EQ(table.header->Signature, table.signature);
    // The size may exceed the declared struct, since a table can carry more slots than the struct
    // names, but it must never be smaller.
    EXPECT_GE(table.header->HeaderSize, table.minimumSize) << std::hex << table.signature;
    EXPECT_NE(table.header->Revision, 0u);
    EXPECT_TRUE(HeaderCrcHolds(table.header)) << std::hex << table.signature;
  }
  EXPECT_EQ(machine().SystemTable()->BootServices, machine().BootServices());
  EXPECT_EQ(machine().SystemTable()->RuntimeServices, machine().RuntimeServices());
  EXPECT_NE(machine().SystemTable()->FirmwareVendor, nullptr);
  EXPECT_EQ(machine().Smst()->NumberOfCpus, 1u);
  EXPECT_EQ(machine().Smst()->CurrentlyExecutingCpu, 0u);
  ASSERT_NE(machine().Smst()->CpuSaveStateSize, nullptr);
  ASSERT_NE(machine().Smst()->CpuSaveState, nullptr);
  // There is one CPU, so entry 0 is the only save state. Its length comes from the size array
  // beside it, and it has to start out zeroed.
  const auto* saveState = static_cast<const uint8_t*>(machine().Smst()->CpuSaveState[0]);
  for (UINTN i = 0; i < machine().Smst()->CpuSaveStateSize[0]; ++i)
    ASSERT_EQ(saveState[i], 0);

  // The system table's CRC follows a change of its configuration table.
  int table = 0;
  // Installing a table changes the entry count inside the system table, and that count is covered
  // by the checksum, so the sum must be made anew.
  machine().InstallConfigurationTable(GUID_A, &table);
  EXPECT_TRUE(HeaderCrcHolds(&machine().SystemTable()->Hdr));
}

// Every 8-byte slot from offset 24 to the end of a table.
std::vector<size_t> NullSlots(const void* table, size_t size, std::vector<size_t> skip = {}) {
  std::vector<size_t> empty;
  // The common table header takes the first 24 bytes. The bound on offset + 8 keeps the read
  // inside the table when its size is not a multiple of 8.
  for (size_t offset = 24; offset + 8 <= size; offset += 8) {
    if (std::find(skip.begin(), skip.end(), offset) != skip.end()) continue;
    uint64_t slot;
    std::memcpy(&slot, static_cast<const uint8_t*>(table) + offset, sizeof(slot));
    // Offsets are collected instead of returning at the first hit, so a failure shows every empty
    // slot at once.
    if (slot == 0) empty.push_back(offset);
  }
  return empty;
}

TEST_F(MachineTablesTest, EveryServiceSlotIsFilled) {
  // The reserved member is skipped because it is not a service. A null in any other slot would
  // make a driver that calls it jump to address 0.
  EXPECT_EQ(NullSlots(machine().BootServices(), sizeof(EFI_BOOT_SERVICES),
                      {offsetof(EFI_BOOT_SERVICES, Reserved)}),
            std::vector<size_t>{});
  EXPECT_EQ(NullSlots(machine().RuntimeServices(), sizeof(EFI_RUNTIME_SERVICES)),
            std::vector<size_t>{});
  // The SMST's data members (CPU numbers, table count, which may be 0) are not slots.
  EXPECT_EQ(NullSlots(machine().Smst(), sizeof(EFI_SMM_SYSTEM_TABLE2),
                      {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision),
                       offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu),
                       offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries)}),
            std::vector<size_t>{});
  const auto* dxe =
      static_cast<const EFI_TABLE_HEADER*>(machine().FindConfigurationTable(kDxeServicesTableGuid));
  ASSERT_NE(dxe, nullptr);
  EXPECT_GT(dxe->HeaderSize, sizeof(EFI_DXE_SERVICES));  // past the slots the drivers call
  // HeaderSize, not the struct's size, bounds this scan, so the slots behind the declared ones are
  // covered as well.
  EXPECT_EQ(NullSlots(dxe, dxe->HeaderSize), std::vector<size_t>{});
}

using Stub = EFI_STATUS(EFIAPI*)();

// Reads the slot as a function without arguments. That suits only services which answer without
// looking at their arguments, as the unprovided ones do.
Stub SlotAt(const void* table, size_t offset) {
  Stub stub;
  std::memcpy(&stub, static_cast<const uint8_t*>(table) + offset, sizeof(stub));
  return stub;
}

TEST_F(MachineTablesTest, UnprovidedServicesAnswerUnsupportedAndAreRecordedByName) {
  const void* dxe = machine().FindConfigurationTable(kDxeServicesTableGuid);
  // Slots are given by byte offset, which also reaches those a struct does not declare.
  // CreateEventEx - 16 is two pointers earlier, and sizeof(EFI_DXE_SERVICES) + 10 * 8 is the
  // eleventh slot behind the declared ones.
  const struct {
    const void* table;
    size_t offset;
    const char* name;
  } slots[] = {
      {machine().BootServices(), offsetof(EFI_BOOT_SERVICES, LoadImage), "BootServices.LoadImage"},
      {machine().BootServices(), offsetof(EFI_BOOT_SERVICES, CreateEventEx) - 16,
       "BootServices.CopyMem"},
      {machine().RuntimeServices(), offsetof(EFI_RUNTIME_SERVICES, GetTime),
       "RuntimeServices.GetTime"},
      {machine().RuntimeServices(), offsetof(EFI_RUNTIME_SERVICES, GetVariable),
       "RuntimeServices.GetVariable"},
      {machine().Smst(), offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp),
       "Smst.SmmStartupThisAp"},
      {machine().Smst(), offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo.Mem.Read), "SmmIo.Mem.Read"},
      {dxe, offsetof(EFI_DXE_SERVICES, AddMemorySpace), "DxeServices.AddMemorySpace"},
      {dxe, sizeof(EFI_DXE_SERVICES) + 10 * 8, "DxeServices.SetMemorySpaceCapabilities"},
  };
  std::vector<std::string> expected;
  for (const auto& slot : slots) {
    // Each slot is called through its table, as a driver would. Calling it has to be harmless and
    // has to identify which slot was used.
    EXPECT_EQ(SlotAt(slot.table, slot.offset)(), EFI_UNSUPPORTED) << slot.name;
    expected.push_back(slot.name);
  }
  // Comparing the whole list checks the order of the calls too, and that each call left exactly
  // one name.
  EXPECT_EQ(machine().TakeMissingServices(), expected);
}

// Its answer, a size of 32 with a status the stub does not give, shows that the call came through
// to this function.
EFI_STATUS EFIAPI FakeGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN* dataSize, VOID*) {
  *dataSize = 32;
  return EFI_BUFFER_TOO_SMALL;
}

TEST_F(MachineTablesTest, RuntimeVariableServicesCanBeReplacedAndRestored) {
  machine().SetRuntimeVariableServices(FakeGetVariable, nullptr, nullptr, nullptr);
  EFI_RUNTIME_SERVICES* rt = machine().RuntimeServices();
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(nullptr, nullptr, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32u);
  // Swapping a function pointer changes bytes under the checksum, so the runtime table's sum has
  // to be renewed.
  EXPECT_TRUE(HeaderCrcHolds(&rt->Hdr));
  EXPECT_TRUE(machine().MissingServices().empty());

  // Null puts the recording stub back. The next call is therefore unsupported and listed by name
  // again.
  machine().SetRuntimeVariableServices(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(rt->GetVariable(nullptr, nullptr, nullptr, &size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(machine().TakeMissingServices(),
            std::vector<std::string>{"RuntimeServices.GetVariable"});
}

// --- Protocol databases ---

using MachineProtocolTest = MachineTest;

TEST_F(MachineProtocolTest, InstallMakesOrExtendsHandlesAndRefusesDuplicates) {
  // The same rules hold in both databases.
  struct Database {
    // Both databases offer these services with the same signatures, so one body can run against
    // either and the trace names the one that failed.
    const char* name;
    EFI_STATUS(EFIAPI* install)(EFI_HANDLE*, EFI_GUID*, EFI_INTERFACE_TYPE, VOID*);
    EFI_STATUS(EFIAPI* handleProtocol)(EFI_HANDLE, EFI_GUID*, VOID**);
  };
  const Database databases[] = {
      {"boot", machine().BootServices()->InstallProtocolInterface,
       machine().BootServices()->HandleProtocol},
      {"smm", machine().Smst()->SmmInstallProtocolInterface, machine().Smst()->SmmHandleProtocol},
  };
  for (const Database& db : databases) {
    SCOPED_TRACE(db.name);
    // The services take a pointer to a non-const GUID, which the constants cannot give, so the
    // test passes local copies.
    EFI_GUID a = GUID_A;
    EFI_GUID b = GUID_B;
    int first = 1;
    int second = 2;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(db.install(&handle, &a, EFI_NATIVE_INTERFACE, &first), EFI_SUCCESS);
    ASSERT_NE(handle, nullptr);
    // Passing an existing handle adds to it. The handle must come back unchanged, and the copy
    // makes a change visible.
    EFI_HANDLE same = handle;
    EXPECT_EQ(db.install(&same, &b, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
    EXPECT_EQ(same, handle);
    // One handle holds a GUID at most once. The second install is refused even though its
    // interface pointer is a different one.
    EXPECT_EQ(db.install(&same, &a, EFI_NATIVE_INTERFACE, &second), EFI_INVALID_PARAMETER);
    // A null handle asks for a new one, so the same GUID can be installed again, this time on
    // another handle.
    EFI_HANDLE other = nullptr;
    ASSERT_EQ(db.install(&other, &a, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
    EXPECT_NE(other, handle);

    VOID* found = nullptr;
    EXPECT_EQ(db.handleProtocol(handle, &a, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &first);
    EXPECT_EQ(db.handleProtocol(handle, &b, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &second);
    // A handle that exists but lacks the protocol is told apart from something that is no handle
    // at all: unsupported here, an invalid parameter two checks below.
    EXPECT_EQ(db.handleProtocol(other, &b, &found), EFI_UNSUPPORTED);
    int notAHandle = 0;
    EXPECT_EQ(db.handleProtocol(&notAHandle, &a, &found), EFI_INVALID_PARAMETER);
    // An install must not adopt an unknown address as a new handle; only null asks for one.
    EFI_HANDLE bogus = &notAHandle;
    EXPECT_EQ(db.install(&bogus, &b, EFI_NATIVE_INTERFACE, &second), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.install(nullptr, &b, EFI_NATIVE_INTERFACE, &second), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.install(&other, &b, static_cast<EFI_INTERFACE_TYPE>(1), &second),
              EFI_INVALID_PARAMETER);
  }
  // Only the SMM pass counts, with its three successful installs: two on the first handle and one
  // on the other. Refused installs, boot-services installs and the protocols the machine brings
  // along are left out.
  EXPECT_EQ(machine().SmmInstallCount(), 3u);
}

TEST_F(MachineProtocolTest, LocateFollowsInstallationOrder) {
  int first = 1;
  int second = 2;
  EFI_HANDLE firstHandle = nullptr;
  EFI_HANDLE secondHandle = nullptr;
  // Null handles give each interface a handle of its own, so the order of the two installs is all
  // that separates them.
  ASSERT_EQ(machine().InstallSmmProtocol(GUID_A, &first, &firstHandle), EFI_SUCCESS);
  ASSERT_EQ(machine().InstallSmmProtocol(GUID_A, &second, &secondHandle), EFI_SUCCESS);
  EFI_GUID a = GUID_A;
  EFI_GUID b = GUID_B;

  VOID* found = nullptr;
  EXPECT_EQ(machine().Smst()->SmmLocateProtocol(&a, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(machine().Smst()->SmmLocateProtocol(&b, nullptr, &found), EFI_NOT_FOUND);
  // A failed lookup clears the output, so a caller that ignores the status does not go on with the
  // interface found earlier.
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(machine().SmmProtocols(GUID_A), (std::vector<void*>{&first, &second}));
  EXPECT_EQ(machine().SmmHandles(GUID_A), (std::vector<EFI_HANDLE>{firstHandle, secondHandle}));

  // SmmLocateHandle: size first, then the handles in the caller's buffer.
  UINTN size = 0;
  // With a size of 0 the call reports the bytes needed, two handles' worth, and the same variable
  // then states the capacity for the second call.
  EXPECT_EQ(machine().Smst()->SmmLocateHandle(ByProtocol, &a, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(machine().Smst()->SmmLocateHandle(ByProtocol, &a, nullptr, &size, handles),
            EFI_SUCCESS);
  EXPECT_EQ(handles[0], firstHandle);
  EXPECT_EQ(handles[1], secondHandle);
  EXPECT_EQ(machine().Smst()->SmmLocateHandle(ByProtocol, &b, nullptr, &size, handles),
            EFI_NOT_FOUND);

  // The same in the boot-services database, with a buffer the caller frees.
  ASSERT_EQ(machine().InstallProtocol(GUID_B, &first), EFI_SUCCESS);
  ASSERT_EQ(machine().InstallProtocol(GUID_B, &second), EFI_SUCCESS);
  EXPECT_EQ(machine().BootServices()->LocateProtocol(&b, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  // The service allocates the array from the boot pool. That is why the pool count rises to 1, and
  // it falls back only when the caller frees the array.
  ASSERT_EQ(machine().BootServices()->LocateHandleBuffer(ByProtocol, &b, nullptr, &count, &buffer),
            EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_FALSE(machine().InSmram(buffer));
  EXPECT_EQ(machine().BootPoolAllocationCount(), 1u);
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    EXPECT_EQ(machine().BootServices()->HandleProtocol(buffer[i], &b, &interface), EFI_SUCCESS);
    // The handles come in installation order, so index 0 leads to the first interface and index 1
    // to the second.
    EXPECT_EQ(interface, i == 0 ? static_cast<VOID*>(&first) : &second);
  }
  EXPECT_EQ(machine().BootServices()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(machine().BootServices()->LocateHandleBuffer(ByProtocol, &a, nullptr, &count, &buffer),
            EFI_NOT_FOUND);
  // The lookup that found nothing allocated nothing, so there is no buffer for the caller to free
  // after an error.
  EXPECT_EQ(machine().BootPoolAllocationCount(), 0u);
}

struct SmmNotification {
  EFI_GUID guid;
  VOID* interface;
  EFI_HANDLE handle;
};
// The notify function receives no context pointer, so the record has to be global. The test clears
// it at both ends, because it outlives the test and holds addresses of its local variables.
std::vector<SmmNotification> gSmmNotifications;

EFI_STATUS EFIAPI RecordSmmNotification(const EFI_GUID* protocol, VOID* interface,
                                        EFI_HANDLE handle) {
  // The GUID is stored by value, so the record does not depend on the lifetime of the pointer
  // passed in.
  gSmmNotifications.push_back(SmmNotification{*protocol, interface, handle});
  return EFI_SUCCESS;
}

TEST_F(MachineProtocolTest, SmmNotifyRunsOnLaterInstallsOnlyUntilCancelled) {
  gSmmNotifications.clear();
  int before = 0;
  int after = 0;
  int unrelated = 0;
  ASSERT_EQ(machine().InstallSmmProtocol(GUID_A, &before), EFI_SUCCESS);
  VOID* registration = nullptr;
  ASSERT_EQ(
      machine().Smst()->SmmRegisterProtocolNotify(&GUID_A, RecordSmmNotification, &registration),
      EFI_SUCCESS);
  // Registering does not report interfaces that are already there; a driver has to look those up
  // itself.
  EXPECT_TRUE(gSmmNotifications.empty());

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(machine().InstallSmmProtocol(GUID_A, &after, &handle), EFI_SUCCESS);
  ASSERT_EQ(machine().InstallSmmProtocol(GUID_B, &unrelated), EFI_SUCCESS);
  // Two installs followed the registration, but only the one with the registered GUID may call the
  // function.
  ASSERT_EQ(gSmmNotifications.size(), 1u);
  EXPECT_EQ(std::memcmp(&gSmmNotifications[0].guid, &GUID_A, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(gSmmNotifications[0].interface, &after);
  EXPECT_EQ(gSmmNotifications[0].handle, handle);

  // A null function cancels; the registration must be one of that GUID.
  EXPECT_EQ(machine().Smst()->SmmRegisterProtocolNotify(&GUID_B, nullptr, &registration),
            EFI_NOT_FOUND);
  EXPECT_EQ(machine().Smst()->SmmRegisterProtocolNotify(&GUID_A, nullptr, &registration),
            EFI_SUCCESS);
  // The first cancel used the registration up, so a second one finds nothing.
  EXPECT_EQ(machine().Smst()->SmmRegisterProtocolNotify(&GUID_A, nullptr, &registration),
            EFI_NOT_FOUND);
  // This install would have been reported before the cancel. The count below must stay at 1.
  ASSERT_EQ(machine().InstallSmmProtocol(GUID_A, &unrelated), EFI_SUCCESS);
  EXPECT_EQ(gSmmNotifications.size(), 1u);
  gSmmNotifications.clear();
}

struct BootSignal {
  int count;
  EFI_TPL tpl;
};

// Counts the signal and notes the level it arrived at. The machine is reached through
// Machine::Current, since an event callback gets only the event and its context.
VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) {
  auto* signal = static_cast<BootSignal*>(context);
  ++signal->count;
  // RaiseTPL returns the level it leaves, which is how the current one can be read. The events
  // here run at TPL_CALLBACK or TPL_NOTIFY, so going to TPL_NOTIFY never lowers the level, and the
  // next line restores it.
  signal->tpl = Machine::Current()->BootServices()->RaiseTPL(TPL_NOTIFY);
  Machine::Current()->BootServices()->RestoreTPL(signal->tpl);
}

TEST_F(MachineProtocolTest, BootNotifyEventIsSignalledOnLaterInstalls) {
  EFI_BOOT_SERVICES* bs = machine().BootServices();
  int before = 0;
  int later = 0;
  ASSERT_EQ(machine().InstallProtocol(GUID_A, &before), EFI_SUCCESS);
  BootSignal signal = {};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signal, &event),
            EFI_SUCCESS);
  EFI_GUID a = GUID_A;
  VOID* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&a, event, &registration), EFI_SUCCESS);
  // As in the SMM database, the interface installed earlier does not signal the event.
  EXPECT_EQ(signal.count, 0);

  ASSERT_EQ(machine().InstallProtocol(GUID_A, &later), EFI_SUCCESS);
  EXPECT_EQ(signal.count, 1);
  EXPECT_EQ(signal.tpl, TPL_CALLBACK);  // the notify function runs at its own level
  // With the registration, LocateProtocol hands out each new interface once.
  VOID* found = nullptr;
  // The registration remembers what arrived since it was made. It yields later and not before,
  // although before was installed first and a plain lookup would find that one.
  EXPECT_EQ(bs->LocateProtocol(&a, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &later);
  EXPECT_EQ(bs->LocateProtocol(&a, registration, &found), EFI_NOT_FOUND);

  // A closed event is signalled no more.
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  ASSERT_EQ(machine().InstallProtocol(GUID_A, &before), EFI_SUCCESS);
  EXPECT_EQ(signal.count, 1);
  // Once closed, the event is no longer known, and using it is refused as a bad argument.
  EXPECT_EQ(bs->SignalEvent(event), EFI_INVALID_PARAMETER);
}

TEST_F(MachineProtocolTest, UninstallRemovesAnInterfaceAndAnEmptiedHandle) {
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  int first = 1;
  int second = 2;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(machine().InstallSmmProtocol(GUID_A, &first, &handle), EFI_SUCCESS);
  // The handle from the first install is passed in again, so both protocols sit on one handle.
  ASSERT_EQ(machine().InstallSmmProtocol(GUID_B, &second, &handle), EFI_SUCCESS);
  EFI_GUID a = GUID_A;
  EFI_GUID b = GUID_B;
  // GUID and interface must both match. The right GUID with another interface pointer removes
  // nothing.
  EXPECT_EQ(smst->SmmUninstallProtocolInterface(handle, &a, &second), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmmUninstallProtocolInterface(handle, &a, &first), EFI_SUCCESS);
  VOID* found = nullptr;
  // The handle still carries the other protocol and stays valid, so the answer is that the
  // protocol is unsupported.
  EXPECT_EQ(smst->SmmHandleProtocol(handle, &a, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(smst->SmmLocateProtocol(&a, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmmUninstallProtocolInterface(handle, &b, &second), EFI_SUCCESS);
  // With its last protocol gone the handle itself ceases to exist, and the answer changes to an
  // invalid parameter.
  EXPECT_EQ(smst->SmmHandleProtocol(handle, &b, &found), EFI_INVALID_PARAMETER);
}

// --- Events ---

using MachineEventTest = MachineTest;

TEST_F(MachineEventTest, SignallingAGroupMemberSignalsTheWholeGroup) {
  EFI_BOOT_SERVICES* bs = machine().BootServices();
  BootSignal first = {};
  BootSignal second = {};
  BootSignal alone = {};
  EFI_EVENT a = nullptr;
  EFI_EVENT b = nullptr;
  EFI_EVENT c = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &first, &GUID_A, &a),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &second, &GUID_A, &b),
            EFI_SUCCESS);
  // The third event has no group, and it shows that a group signal does not spread to unrelated
  // events.
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &alone, &c), EFI_SUCCESS);
  EXPECT_EQ(machine().EventsInGroup(GUID_A), 2u);

  // Signalling either member reaches both. b was created last, so the signal also has to go back
  // to a.
  EXPECT_EQ(bs->SignalEvent(b), EFI_SUCCESS);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(alone.count, 0);
  EXPECT_EQ(bs->SignalEvent(c), EFI_SUCCESS);
  EXPECT_EQ(alone.count, 1);

  EXPECT_EQ(bs->CloseEvent(a), EFI_SUCCESS);
  // The group is signalled here by its GUID alone, without any member event. The closed a stays at
  // 1 while b goes to 2.
  machine().SignalEventGroup(GUID_A);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 2);
  EXPECT_EQ(machine().EventsInGroup(GUID_A), 1u);
  EXPECT_EQ(bs->CloseEvent(a), EFI_INVALID_PARAMETER);
}

TEST_F(MachineEventTest, ExitBootServicesTypeJoinsItsGroup) {
  constexpr EFI_GUID EXIT_BOOT_SERVICES = {
      0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
  BootSignal signal = {};
  EFI_EVENT event = nullptr;
  // CreateEvent has no group argument. The type value alone has to place the event in the group
  // that is signalled below by GUID.
  ASSERT_EQ(
      machine().BootServices()->CreateEvent(0x00000201, TPL_NOTIFY, CountSignal, &signal, &event),
      EFI_SUCCESS);
  machine().SignalEventGroup(EXIT_BOOT_SERVICES);
  EXPECT_EQ(signal.count, 1);
}

TEST_F(MachineEventTest, BadEventArgumentsAreRefused) {
  EFI_BOOT_SERVICES* bs = machine().BootServices();
  EFI_EVENT event = nullptr;
  BootSignal signal = {};
  // Each row spoils a call in one way: no output pointer, no notify function, a level too low, a
  // level too high, an unknown type bit, a group given with a type that has its own, or a type
  // that is not accepted.
  const struct {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    const EFI_GUID* group;
    EFI_EVENT* out;
  } cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, nullptr, nullptr},
      {EVT_NOTIFY_SIGNAL, TPL_NOTIFY, nullptr, nullptr, &event},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, CountSignal, nullptr, &event},
      {EVT_NOTIFY_SIGNAL, 32, CountSignal, nullptr, &event},
      {EVT_NOTIFY_SIGNAL | 0x100, TPL_NOTIFY, CountSignal, nullptr, &event},
      {0x00000201, TPL_NOTIFY, CountSignal, &GUID_A, &event},
      {0x00001000, TPL_NOTIFY, CountSignal, nullptr, &event},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, c.notify, &signal, c.group, c.out),
              EFI_INVALID_PARAMETER)
        << std::hex << c.type << " " << c.tpl;
  }
  // The address of an ordinary variable stands for a handle the machine never gave out. It must be
  // recognised as foreign without being used.
  int notAnEvent = 0;
  EXPECT_EQ(bs->SignalEvent(&notAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(nullptr), EFI_INVALID_PARAMETER);
}

// --- Configuration tables ---

using MachineConfigurationTableTest = MachineTest;

TEST_F(MachineConfigurationTableTest, BootTableAddReplaceRemoveKeepsCount) {
  EFI_SYSTEM_TABLE* st = machine().SystemTable();
  // The machine publishes two tables of its own, so later counts are taken relative to this
  // number.
  const UINTN initial = st->NumberOfTableEntries;  // the HOB list and DXE services
  ASSERT_EQ(initial, 2u);
  int first = 1;
  int second = 2;
  EFI_GUID a = GUID_A;
  EFI_GUID b = GUID_B;
  EFI_BOOT_SERVICES* bs = machine().BootServices();
  EXPECT_EQ(bs->InstallConfigurationTable(&a, &first), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&b, &second), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, initial + 2);
  // Installing under a GUID that is present replaces its pointer. The count stays the same, and a
  // second entry for the GUID would be wrong.
  EXPECT_EQ(bs->InstallConfigurationTable(&a, &second), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, initial + 2);
  EXPECT_EQ(machine().FindConfigurationTable(GUID_A), &second);
  // A null table pointer means removal. It works once; repeated, it finds no entry.
  EXPECT_EQ(bs->InstallConfigurationTable(&a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, initial + 1);
  EXPECT_EQ(machine().FindConfigurationTable(GUID_A), nullptr);
  EXPECT_EQ(bs->InstallConfigurationTable(&a, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &first), EFI_INVALID_PARAMETER);
  // The array the system table points at is the one searched.
  bool sawB = false;
  // With A removed, B must lie within the counted entries. A removal that lowered the count
  // without closing the gap could leave B out of a driver's reach.
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &GUID_B, sizeof(EFI_GUID)) == 0) {
      sawB = st->ConfigurationTable[i].VendorTable == &second;
    }
  }
  EXPECT_TRUE(sawB);
}

TEST_F(MachineConfigurationTableTest, SmmTableAddReplaceRemoveKeepsCount) {
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  int first = 1;
  int second = 2;
  // The SMM table starts empty, unlike the boot table, so the counts here are absolute.
  EXPECT_EQ(smst->NumberOfTableEntries, 0u);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &GUID_A, &first, sizeof(first)), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &GUID_B, &second, sizeof(second)),
            EFI_SUCCESS);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &GUID_A, &second, sizeof(second)),
            EFI_SUCCESS);
  EXPECT_EQ(smst->NumberOfTableEntries, 2u);
  EXPECT_EQ(machine().FindSmmConfigurationTable(GUID_A), &second);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &GUID_A, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(smst->NumberOfTableEntries, 1u);
  // B was added second and now stands at index 0: removing A moved it down, so the array has no
  // holes.
  EXPECT_EQ(smst->SmmConfigurationTable[0].VendorTable, &second);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &GUID_A, nullptr, 0), EFI_NOT_FOUND);
  // The entry count is part of the table under the checksum, so each add and remove has to renew
  // the sum.
  EXPECT_TRUE(HeaderCrcHolds(&smst->Hdr));
}

// --- SMM Base2, SMM Access2, buffer validation, status codes ---

using MachinePlatformProtocolTest = MachineTest;

TEST_F(MachinePlatformProtocolTest, SmmAccess2ReportsTheArenaInTwoCalls) {
  auto* access =
      static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(machine().FindProtocol(kSmmAccess2ProtocolGuid));
  ASSERT_NE(access, nullptr);
  UINTN size = 0;
  // The first call passes no buffer and learns the size needed: one descriptor, since all of SMRAM
  // is a single range.
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  // One byte short is still too small. The size is checked before the buffer, so the null pointer
  // does no harm.
  size = sizeof(EFI_SMRAM_DESCRIPTOR) - 1;
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EFI_SMRAM_DESCRIPTOR map[2] = {};
  size = sizeof(map);
  ASSERT_EQ(access->GetCapabilities(access, &size, map), EFI_SUCCESS);
  // The buffer had room for two descriptors, and the size is cut to what was written, so a caller
  // can work out the number from it.
  EXPECT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  const EFI_SMRAM_DESCRIPTOR expected = machine().SmramDescriptor();
  EXPECT_EQ(map[0].PhysicalStart, expected.PhysicalStart);
  // Addresses are mapped one to one, so the physical and the CPU view of SMRAM agree and a
  // reported address can be used as a pointer.
  EXPECT_EQ(map[0].CpuStart, map[0].PhysicalStart);
  EXPECT_EQ(map[0].PhysicalSize, MachineConfig{}.smramSize);
  EXPECT_TRUE(machine().InSmram(machine().Smst()));
  // The whole reported range, from its first byte to its last, must count as SMRAM.
  EXPECT_TRUE(machine().InSmram(reinterpret_cast<void*>(map[0].CpuStart), map[0].PhysicalSize));

  EXPECT_EQ(access->Open(access), EFI_SUCCESS);
  EXPECT_TRUE(access->OpenState);
  EXPECT_EQ(access->Close(access), EFI_SUCCESS);
  EXPECT_FALSE(access->OpenState);
  EXPECT_EQ(access->Lock(access), EFI_SUCCESS);
  EXPECT_TRUE(access->LockState);
  // Locked SMRAM stays closed.
  EXPECT_EQ(access->Open(access), EFI_DEVICE_ERROR);
  EXPECT_FALSE(access->OpenState);
}

// The parameter says whether the machine presents itself as running in SMM, and Config passes it
// on before the machine is built.
class SmmBase2Test : public test::MachineTestWithParam<bool> {
 protected:
  MachineConfig Config() const override {
    MachineConfig config;
    config.inSmm = GetParam();
    return config;
  }
};

TEST_P(SmmBase2Test, AnswersAsConfiguredAndGivesTheSmstOnlyInSmm) {
  auto* base2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(machine().FindProtocol(kSmmBase2ProtocolGuid));
  ASSERT_NE(base2, nullptr);
  // 2 is neither TRUE nor FALSE, so the check below fails if the service returns success without
  // writing its output.
  BOOLEAN inSmram = 2;
  EXPECT_EQ(base2->InSmm(base2, &inSmram), EFI_SUCCESS);
  EXPECT_EQ(inSmram, GetParam() ? TRUE : FALSE);
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), GetParam() ? EFI_SUCCESS : EFI_UNSUPPORTED);
  // Outside SMM the pointer must stay null, so that no driver gets hold of the SMM system table by
  // ignoring the status.
  EXPECT_EQ(smst, GetParam() ? machine().Smst() : nullptr);
  EXPECT_EQ(base2->InSmm(base2, nullptr), EFI_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(InAndOutOfSmm, SmmBase2Test, ::testing::Bool());

TEST_F(MachinePlatformProtocolTest, ConfigurationLeavesOutTheProtocolsTurnedOff) {
  MachineConfig config;
  config.installSmmAccess2 = false;
  config.installSmmBase2 = false;
  config.installBufferValidation = false;
  config.installStatusCode = false;
  config.installDxeServices = false;
  // The machine is replaced, not joined by a second one, because only one may live at a time.
  // Pointers taken from the earlier machine would not be valid after this.
  RemakeMachine(config);
  EXPECT_EQ(machine().FindProtocol(kSmmBase2ProtocolGuid), nullptr);
  EXPECT_EQ(machine().FindProtocol(kSmmAccess2ProtocolGuid), nullptr);
  EXPECT_EQ(machine().FindProtocol(kStatusCodeRuntimeProtocolGuid), nullptr);
  EXPECT_EQ(machine().FindSmmProtocol(kBufferValidationProtocolGuid), nullptr);
  EXPECT_EQ(machine().FindSmmProtocol(kSmmStatusCodeProtocolGuid), nullptr);
  EXPECT_EQ(machine().FindConfigurationTable(kDxeServicesTableGuid), nullptr);
  // The HOB list is there even with all five switches off; none of them controls it.
  EXPECT_NE(machine().FindConfigurationTable(kHobListGuid), nullptr);
}

// A buffer is described relative to SMRAM, whose address is known only when the machine runs, so
// the table of cases can stay constant.
struct BufferCase {
  const char* what;
  int64_t offset;  // from the SMRAM base; the arena's size is added for offsets marked fromEnd
  bool fromEnd;
  uint64_t size;
  EFI_STATUS expected;
};

void PrintTo(const BufferCase& c, std::ostream* os) {
  *os << c.what;
}

class BufferValidationTest : public test::MachineTestWithParam<BufferCase> {};

TEST_P(BufferValidationTest, AcceptsOnlyBuffersWhollyOutsideSmram) {
  auto* validation = static_cast<BufferValidationProtocol*>(
      machine().FindSmmProtocol(kBufferValidationProtocolGuid));
  ASSERT_NE(validation, nullptr);
  // SMI handlers call through this structure, so it has to lie in SMRAM itself.
  EXPECT_TRUE(machine().InSmram(validation));
  const EFI_SMRAM_DESCRIPTOR smram = machine().SmramDescriptor();
  const BufferCase& c = GetParam();
  // A negative offset turns into a large unsigned number, and the sum wraps back to an address
  // below the base: -16 gives base - 16.
  const uint64_t address = smram.CpuStart + (c.fromEnd ? smram.PhysicalSize : 0) + c.offset;
  // A range excludes its end: 16 bytes from base - 16 stop right at the base and pass, while 16
  // bytes from base - 8 reach 8 bytes in and are denied.
  EXPECT_EQ(validation->IsBufferOutsideSmram(address, c.size), c.expected);
}

// The literal 32u << 20 is used as the SMRAM size. "covering" begins 16 bytes early and ends 16
// bytes late, so neither end lies inside. An empty buffer is judged by its address alone.
// "wrapping_past_top" starts behind SMRAM, and its end wraps to one byte below its start, so
// comparing the ends without an overflow check would go wrong.
INSTANTIATE_TEST_SUITE_P(
    Ranges, BufferValidationTest,
    ::testing::Values(BufferCase{"inside", 64, false, 16, EFI_ACCESS_DENIED},
                      BufferCase{"whole", 0, false, 32u << 20, EFI_ACCESS_DENIED},
                      BufferCase{"covering", -16, false, (32u << 20) + 32, EFI_ACCESS_DENIED},
                      BufferCase{"straddling_start", -8, false, 16, EFI_ACCESS_DENIED},
                      BufferCase{"straddling_end", -8, true, 16, EFI_ACCESS_DENIED},
                      BufferCase{"ending_at_start", -16, false, 16, EFI_SUCCESS},
                      BufferCase{"starting_at_end", 0, true, 16, EFI_SUCCESS},
                      BufferCase{"last_byte", -1, true, 1, EFI_ACCESS_DENIED},
                      BufferCase{"far_below", -(1 << 20), false, 4096, EFI_SUCCESS},
                      BufferCase{"empty_inside", 64, false, 0, EFI_ACCESS_DENIED},
                      BufferCase{"empty_outside", 64, true, 0, EFI_SUCCESS},
                      BufferCase{"wrapping_past_top", 16, true, UINT64_MAX, EFI_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.what; });

TEST_F(MachinePlatformProtocolTest, StatusCodesOfBothProtocolsAreRecorded) {
  auto* smm = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL*>(
      machine().FindSmmProtocol(kSmmStatusCodeProtocolGuid));
  auto* runtime = static_cast<EFI_STATUS_CODE_PROTOCOL*>(
      machine().FindProtocol(kStatusCodeRuntimeProtocolGuid));
  ASSERT_NE(smm, nullptr);
  ASSERT_NE(runtime, nullptr);
  // The SMM service takes its own protocol as first argument and the runtime service does not, so
  // the two reports cannot share one call.
  EXPECT_EQ(smm->ReportStatusCode(smm, 0x80000002, 0x00051008, 3, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(runtime->ReportStatusCode(0x00000001, 0x03108001, 0, nullptr, nullptr), EFI_SUCCESS);
  const auto& codes = machine().StatusCodes();
  // Both services write to one list in call order, and the fromSmm flag keeps them apart.
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_TRUE(codes[0].fromSmm);
  EXPECT_EQ(codes[0].type, 0x80000002u);
  EXPECT_EQ(codes[0].value, 0x00051008u);
  EXPECT_EQ(codes[0].instance, 3u);
  EXPECT_FALSE(codes[1].fromSmm);
  EXPECT_EQ(codes[1].value, 0x03108001u);
}

// --- SMI delivery ---

struct SmiRecord {
  std::vector<int> order;
  EFI_STATUS smramCheck = EFI_SUCCESS;
  uint8_t* commBuffer = nullptr;
  UINTN seenSize = 0;
};
// Handlers are called without any link to the test, so they leave their findings here. Each test
// that reads it resets it first, since it survives from one test to the next.
SmiRecord gSmi;

// The common body of two handlers: it logs the call, asks whether the buffer is outside SMRAM, and
// changes the first answerSize bytes. answerSize must not exceed the size passed in, or the loop
// would leave the request.
EFI_STATUS CheckAndAnswer(int id, VOID* commBuffer, UINTN* commSize, UINTN answerSize) {
  gSmi.order.push_back(id);
  gSmi.commBuffer = static_cast<uint8_t*>(commBuffer);
  // The incoming size has to be noted before the answer's size overwrites the same variable.
  gSmi.seenSize = *commSize;
  auto* validation = static_cast<BufferValidationProtocol*>(
      Machine::Current()->FindSmmProtocol(kBufferValidationProtocolGuid));
  // The question is asked while the handler runs, with the very pointer it was given, just as a
  // driver would check its request.
  gSmi.smramCheck =
      validation->IsBufferOutsideSmram(reinterpret_cast<UINT64>(commBuffer), *commSize);
  auto* bytes = static_cast<uint8_t*>(commBuffer);
  // Adding 1 to the old value lets the result show how many handlers touched a byte, which storing
  // a constant would not.
  for (UINTN i = 0; i < answerSize; ++i)
    bytes[i] = static_cast<uint8_t>(bytes[i] + 1);
  *commSize = answerSize;
  return EFI_SUCCESS;
}

// Answers with the full size it received, so the handler after it still sees the complete request.
EFI_STATUS EFIAPI FirstHandler(EFI_HANDLE, const VOID* context, VOID* commBuffer, UINTN* commSize) {
  EXPECT_EQ(context, nullptr);
  return CheckAndAnswer(1, commBuffer, commSize, *commSize);
}

// Cuts the answer to 4 bytes and returns a warning of its own, so both its size and its status can
// be recognised at the caller.
EFI_STATUS EFIAPI ShrinkingHandler(EFI_HANDLE, const VOID*, VOID* commBuffer, UINTN* commSize) {
  (void)CheckAndAnswer(2, commBuffer, commSize, 4);
  return EFI_WARN_BUFFER_TOO_SMALL;
}

// Claims 8 bytes more than it was given without writing any of them, which leaves the bytes behind
// the request at their old values.
EFI_STATUS EFIAPI GrowingHandler(EFI_HANDLE, const VOID*, VOID*, UINTN* commSize) {
  *commSize += 8;
  return EFI_SUCCESS;
}

using MachineSmiTest = MachineTest;

TEST_F(MachineSmiTest, RequestRunsThroughHandlersInOrderOutsideSmram) {
  gSmi = SmiRecord{};
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  EFI_HANDLE first = nullptr;
  EFI_HANDLE second = nullptr;
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(FirstHandler, &GUID_A, &first), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(ShrinkingHandler, &GUID_A, &second), EFI_SUCCESS);
  // This handler belongs to another GUID. If it ran for GUID_A it would enlarge the size, and the
  // check for 4 would fail.
  ASSERT_EQ(smst->SmiHandlerRegister(GrowingHandler, &GUID_B, &other), EFI_SUCCESS);
  EXPECT_EQ(machine().SmiHandlerCount(GUID_A), 2u);

  uint8_t request[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  size_t size = sizeof(request);
  // The last handler's status is the SMI's; the size it leaves is copied back with the answer.
  EXPECT_EQ(machine().TriggerSmi(GUID_A, request, &size), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(gSmi.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(gSmi.smramCheck, EFI_SUCCESS);
  // Handlers work on the machine's communication area, never on the caller's own array; the
  // request is copied in before they run.
  EXPECT_EQ(gSmi.commBuffer, machine().CommArea());
  EXPECT_EQ(size, 4u);
  // Only the answer's four bytes come back; the rest of the caller's buffer is untouched.
  const uint8_t answer[8] = {12, 22, 32, 42, 50, 60, 70, 80};
  // Traced through: the first handler turns 10, 20, 30, 40 into 11, 21, 31, 41 and the second into
  // 12, 22, 32, 42. The first one also raised 50 to 51, but that lies beyond the four bytes
  // returned, so the caller keeps 50.
  EXPECT_EQ(std::memcmp(request, answer, sizeof(answer)), 0);

  EXPECT_EQ(smst->SmiHandlerUnRegister(first), EFI_SUCCESS);
  // The handle died with the first call, and a repeated removal is an error.
  EXPECT_EQ(smst->SmiHandlerUnRegister(first), EFI_INVALID_PARAMETER);
  // The SMI before set this variable to 4, so it must go back to the request's size for the next
  // one.
  size = sizeof(request);
  gSmi.order.clear();
  EXPECT_EQ(machine().TriggerSmi(GUID_A, request, &size), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(gSmi.order, (std::vector<int>{2}));
  EXPECT_EQ(smst->SmiHandlerUnRegister(second), EFI_SUCCESS);
  size = sizeof(request);
  // With no handler left for the GUID the request finds no taker, and the direct call to SmiManage
  // below agrees.
  EXPECT_EQ(machine().TriggerSmi(GUID_A, request, &size), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmiManage(&GUID_A, nullptr, request, &size), EFI_NOT_FOUND);
}

TEST_F(MachineSmiTest, BadRequestsAndGrowingHandlersAreCaught) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(machine().Smst()->SmiHandlerRegister(GrowingHandler, &GUID_B, &handle), EFI_SUCCESS);
  // One byte more than the communication area holds, the smallest request that must be refused.
  std::vector<uint8_t> request(machine().CommAreaSize() + 1, 0x11);
  size_t size = request.size();
  EXPECT_EQ(machine().TriggerSmi(GUID_B, request.data(), &size), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(machine().TriggerSmi(GUID_B, request.data(), nullptr), EFI_INVALID_PARAMETER);
  size = 4;
  EXPECT_EQ(machine().TriggerSmi(GUID_B, nullptr, &size), EFI_INVALID_PARAMETER);

  // A handler that claims more than it was given: the fault is recorded and the caller's buffer
  // receives only the request's bytes.
  uint8_t small[16] = {};
  // The pattern makes any byte copied back beyond the request visible.
  std::memset(small, 0x22, sizeof(small));
  // Only 8 of the 16 bytes are sent, and the handler then claims 8 + 8 = 16.
  size = 8;
  EXPECT_EQ(machine().TriggerSmi(GUID_B, small, &size), EFI_SUCCESS);
  // The caller is told the size the handler claimed, although fewer bytes were copied. The fault
  // record is what reveals the difference.
  EXPECT_EQ(size, 16u);
  // Byte 8 is the first one behind the request and has to keep its pattern.
  EXPECT_EQ(small[8], 0x22);
  const std::vector<std::string> faults = machine().TakeFaults();
  EXPECT_TRUE(Contains(faults, "grew the communication size from 8 to 16"));
}

TEST_F(MachineSmiTest, RawDeliveryPassesTheCallersPointers) {
  gSmi = SmiRecord{};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(machine().Smst()->SmiHandlerRegister(FirstHandler, &GUID_A, &handle), EFI_SUCCESS);
  // A request placed in SMRAM itself, as an attacker would: the handler sees it as it is.
  VOID* inside = nullptr;
  ASSERT_EQ(machine().Smst()->SmmAllocatePool(EfiRuntimeServicesData, 32, &inside), EFI_SUCCESS);
  UINTN size = 32;
  // The raw call does no copying, so the handler's pointer is the caller's own. Nothing in the
  // delivery stops it from pointing into SMRAM.
  EXPECT_EQ(machine().TriggerSmiRaw(GUID_A, inside, &size), EFI_SUCCESS);
  EXPECT_EQ(gSmi.commBuffer, inside);
  // Only the handler's own question to the validation protocol turns up the problem; the SMI as
  // such succeeded.
  EXPECT_EQ(gSmi.smramCheck, EFI_ACCESS_DENIED);
  EXPECT_EQ(machine().Smst()->SmmFreePool(inside), EFI_SUCCESS);
}

#if defined(VARSMM_HOST_ASAN)
EFI_STATUS EFIAPI OverreadingHandler(EFI_HANDLE, const VOID*, VOID* commBuffer, UINTN* commSize) {
  // The index equals the size and so names the first byte behind the request. volatile keeps the
  // compiler from dropping a read whose value goes unused.
  const volatile uint8_t past = static_cast<const volatile uint8_t*>(commBuffer)[*commSize];
  (void)past;
  return EFI_SUCCESS;
}

using MachineSmiDeathTest = MachineTest;

TEST_F(MachineSmiDeathTest, HandlerReadingPastTheRequestIsStopped) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(machine().Smst()->SmiHandlerRegister(OverreadingHandler, &GUID_A, &handle),
            EFI_SUCCESS);
  // 13 is not a multiple of 8, the unit in which AddressSanitizer tracks memory, so the boundary
  // has to hold in the middle of a unit too.
  uint8_t request[13] = {};
  size_t size = sizeof(request);
  // The communication area is larger than the request, so the read stays in mapped memory. It
  // stops only because the bytes behind the request are poisoned, which is what the expected text
  // reports.
  EXPECT_DEATH((void)machine().TriggerSmi(GUID_A, request, &size), "use-after-poison");
}
#endif

// --- Port I/O ---

using MachinePortTest = MachineTest;

TEST_F(MachinePortTest, AccessesReachTheAttachedDevice) {
  test::RecordingPort superIo;
  // Only port 0x2F gets a set value, so a read that reaches the wrong port does not return 0x5A.
  superIo.SetReadValue(0x2F, 0x5A);
  // One device serves both ports and has to be attached to each, since an attachment covers a
  // single port.
  machine().AttachPort(0x2E, &superIo);
  machine().AttachPort(0x2F, &superIo);
  EFI_SMM_CPU_IO2_PROTOCOL& io = machine().Smst()->SmmIo;
  uint8_t index = 0x07;
  uint8_t data = 0;
  EXPECT_EQ(io.Io.Write(&io, SMM_IO_UINT8, 0x2E, 1, &index), EFI_SUCCESS);
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0x2F, 1, &data), EFI_SUCCESS);
  EXPECT_EQ(data, 0x5A);
  uint8_t pair[2] = {};
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0x2E, 2, pair), EFI_SUCCESS);  // consecutive ports
  // One write, one single read and the double read make four: a count of 2 reaches the device as
  // two accesses, to 0x2E and then 0x2F.
  ASSERT_EQ(superIo.Accesses().size(), 4u);
  EXPECT_TRUE(superIo.Accesses()[0].write);
  EXPECT_EQ(superIo.Accesses()[0].port, 0x2E);
  EXPECT_EQ(superIo.Accesses()[0].value, 0x07);
  EXPECT_EQ(superIo.Accesses()[3].port, 0x2F);
  EXPECT_EQ(pair[1], 0x5A);
}

TEST_F(MachinePortTest, UnattachedPortsAndBadAccessesAreReported) {
  EFI_SMM_CPU_IO2_PROTOCOL& io = machine().Smst()->SmmIo;
  uint8_t value = 0;
  // Reading a port without a device succeeds and gives 0xFF. The machine records a fault, because
  // the driver cannot notice this from the status.
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0x70, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xFF);
  EXPECT_EQ(machine().TakeFaults(),
            std::vector<std::string>{"SmmIo.Io.Read: port 0x0070 has no device"});
  value = 0x42;
  // A write without a device succeeds as well, but goes into a list of its own and not among the
  // faults.
  EXPECT_EQ(io.Io.Write(&io, SMM_IO_UINT8, 0x80, 1, &value), EFI_SUCCESS);
  ASSERT_EQ(machine().UnclaimedPortWrites().size(), 1u);
  EXPECT_EQ(machine().UnclaimedPortWrites()[0].port, 0x80);
  EXPECT_EQ(machine().UnclaimedPortWrites()[0].value, 0x42);

  uint8_t buffer[4] = {};
  // Only byte-wide access is provided; wider ones are refused before any port is touched.
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT16, 0x70, 1, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Write(&io, SMM_IO_UINT32, 0x70, 1, buffer), EFI_INVALID_PARAMETER);
  // Two ports from 0xFFFF would run past the last one, so the range as a whole has to be checked
  // and not just its first port.
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0xFFFF, 2, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0x10000, 1, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0x70, 1, nullptr), EFI_INVALID_PARAMETER);
  // Bad arguments are reported by status alone. The unclaimed write above left no fault either, so
  // the list is still empty after the earlier take.
  EXPECT_TRUE(machine().Faults().empty());
}

// --- HOB list and DXE services ---

using MachineHobTest = MachineTest;

TEST_F(MachineHobTest, HobListIsPublishedAndRepublished) {
  const auto* list = static_cast<const uint8_t*>(machine().FindConfigurationTable(kHobListGuid));
  ASSERT_NE(list, nullptr);
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, list, sizeof(handoff));
  EXPECT_EQ(handoff.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // Nothing has been added yet, so the end HOB follows the 56-byte handoff HOB directly.
  EXPECT_EQ(handoff.EfiEndOfHobList, reinterpret_cast<uint64_t>(list) + 56);
  EXPECT_FALSE(machine().InSmram(list));

  const uint32_t data = 0xC0FFEE;
  // 24 bytes of header and name plus 4 of data make 28, which rounds up to the 32 checked below.
  machine().Hobs().AddGuidHob(GUID_A, &data, sizeof(data));
  machine().PublishHobs();
  // The table is looked up again after publishing; the address from before must not be relied on,
  // since the list was built anew.
  list = static_cast<const uint8_t*>(machine().FindConfigurationTable(kHobListGuid));
  EFI_HOB_GUID_TYPE hob;
  std::memcpy(&hob, list + 56, sizeof(hob));
  EXPECT_EQ(hob.Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hob.Header.HobLength, 32u);
  EXPECT_EQ(std::memcmp(&hob.Name, &GUID_A, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(list + 56 + 24, &data, sizeof(data)), 0);
  std::memcpy(&handoff, list, sizeof(handoff));
  // The end HOB has moved by the length of the new HOB to offset 88, and the handoff HOB has to
  // follow it.
  EXPECT_EQ(handoff.EfiEndOfHobList, reinterpret_cast<uint64_t>(list) + 56 + 32);
  EFI_HOB_GENERIC_HEADER end;
  std::memcpy(&end, list + 88, sizeof(end));
  EXPECT_EQ(end.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // Publishing again replaces the entry under the same GUID and adds none.
  EXPECT_EQ(machine().SystemTable()->NumberOfTableEntries, 2u);
}

TEST_F(MachineHobTest, MemorySpaceDescriptorCoversItsRangeOnly) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR flash = {};
  // Base plus length is 0x100000000, one more than 32 bits can hold, so the end of this range
  // needs 64-bit arithmetic.
  flash.BaseAddress = 0xFF000000;
  flash.Length = 0x01000000;
  flash.GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
  flash.Attributes = 0x1;
  machine().AddMemorySpace(flash);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR ram = {};
  ram.BaseAddress = 0x100000;
  ram.Length = 0x1000;
  ram.GcdMemoryType = EfiGcdMemoryTypeSystemMemory;
  machine().AddMemorySpace(ram);

  const auto* dxe =
      static_cast<const EFI_DXE_SERVICES*>(machine().FindConfigurationTable(kDxeServicesTableGuid));
  ASSERT_NE(dxe, nullptr);
  // For each range the cases try the edges: the last byte, 0xFFFFFFFF or 0x100FFF, belongs to it,
  // while base plus length, 0x100000000 or 0x101000, does not. Address 0 lies in neither.
  const struct {
    uint64_t address;
    EFI_STATUS status;
    uint64_t base;
  } cases[] = {
      {0xFF000000, EFI_SUCCESS, 0xFF000000},
      {0xFFFFFFFF, EFI_SUCCESS, 0xFF000000},
      {0xFEFFFFFF, EFI_NOT_FOUND, 0},
      {0x100000000, EFI_NOT_FOUND, 0},
      {0x100FFF, EFI_SUCCESS, 0x100000},
      {0x101000, EFI_NOT_FOUND, 0},
      {0, EFI_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    // A fresh descriptor for each case keeps the result of one lookup from passing for that of the
    // next.
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR found = {};
    EXPECT_EQ(dxe->GetMemorySpaceDescriptor(c.address, &found), c.status) << std::hex << c.address;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(found.BaseAddress, c.base) << std::hex << c.address;
    }
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR found = {};
  // An address in the middle returns the descriptor of the whole range, with its full length and
  // not just the part from that address on.
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(0xFF800000, &found), EFI_SUCCESS);
  EXPECT_EQ(found.Length, flash.Length);
  EXPECT_EQ(found.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(found.Attributes, 0x1u);
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(0xFF800000, nullptr), EFI_INVALID_PARAMETER);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR overlapping = ram;
  // The copy keeps the length of 0x1000, so it spans 0x100800 to 0x1017FF and shares its first
  // half with the range at 0x100000.
  overlapping.BaseAddress = 0x100800;
  machine().AddMemorySpace(overlapping);
  EXPECT_TRUE(Contains(machine().TakeFaults(), "overlaps the space at 0x100000"));
}

// --- Driver start ---

struct StartRecord {
  int resets = 0;
  // -1 stands for an entry point that never ran, which 0 could not, as 0 would mean that it ran
  // without a reset.
  int resetsAtEntry = -1;
  EFI_HANDLE imageHandle = nullptr;
  EFI_SYSTEM_TABLE* systemTable = nullptr;
  bool sawHob = false;
};
StartRecord gStart;

// Plays the driver: it notes what it finds on entry, so the test can check afterwards what the
// machine had prepared by then.
EFI_STATUS EFIAPI RecordingEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  // Takes the count at this moment, because the final count alone would not show whether the reset
  // came before the entry.
  gStart.resetsAtEntry = gStart.resets;
  gStart.imageHandle = imageHandle;
  gStart.systemTable = systemTable;
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[i];
    if (std::memcmp(&entry.VendorGuid, &kHobListGuid, sizeof(EFI_GUID)) == 0) {
      EFI_HOB_GENERIC_HEADER next;
      // The handoff HOB takes 56 bytes, so the first added HOB starts there. In a list without
      // additions the end HOB stands in that place, and sawHob stays false.
      std::memcpy(&next, static_cast<const uint8_t*>(entry.VendorTable) + 56, sizeof(next));
      gStart.sawHob = next.HobType == EFI_HOB_TYPE_GUID_EXTENSION;
    }
  }
  // An unusual status, so the test can tell that Start hands on the driver's own result.
  return EFI_ALREADY_STARTED;
}

using MachineStartTest = MachineTest;

TEST_F(MachineStartTest, StartResetsThenEntersWithANewImageHandle) {
  gStart = StartRecord{};
  // The image pairs an entry point with a reset function, which Start calls before each entry.
  host::DriverImage image = host::DriverImage::Native(RecordingEntry, [] { ++gStart.resets; });
  // A HOB added without PublishHobs is published before the driver runs.
  machine().Hobs().AddGuidHob(GUID_A, nullptr, 0);
  EXPECT_EQ(machine().Start(image), EFI_ALREADY_STARTED);
  EXPECT_EQ(gStart.resetsAtEntry, 1);
  EXPECT_EQ(gStart.systemTable, machine().SystemTable());
  EXPECT_TRUE(gStart.sawHob);
  const EFI_HANDLE first = gStart.imageHandle;
  ASSERT_NE(first, nullptr);
  // The same image can be started again, and each start has to give it a handle of its own.
  EXPECT_EQ(machine().Start(image), EFI_ALREADY_STARTED);
  EXPECT_NE(gStart.imageHandle, first);

  // Image handles are handles of the boot-services database.
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(
      machine().BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles),
      EFI_SUCCESS);
  // The handle of the first start is still in the database after the second one.
  EXPECT_NE(std::find(handles, handles + count, first), handles + count);
  EXPECT_EQ(machine().BootServices()->FreePool(handles), EFI_SUCCESS);

  host::DriverImage empty;
  // An image made without an entry point has nothing to run and is refused.
  EXPECT_EQ(machine().Start(empty), EFI_INVALID_PARAMETER);
}

// This is a plain TEST because the MachineTest fixture would already hold a machine. Both machines
// are made in the child process of the death test, so the test process itself never has one.
TEST(MachineDeathTest, SecondLiveMachineAborts) {
  EXPECT_DEATH(
      {
        Machine first;
        Machine second;
      },
      "only one may live at a time");
}

}  // namespace
