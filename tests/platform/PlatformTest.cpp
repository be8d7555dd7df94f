// The platform wrappers against minimal fake tables: pool routing by SMRAM range, page rounding,
// reallocation, configuration-table and HOB lookup, status-code routing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/Frame.h"
#include "common/Platform.h"
#include "common/uefi/Guids.h"

namespace {

// What the fake services saw.
struct Calls {
  std::vector<void*> smmFreed;
  std::vector<void*> bootFreed;
  // Counts of pages, not bytes, in the order of the calls.
  std::vector<UINTN> pagesAsked;
  std::vector<std::pair<UINT32, UINT32>> smmReports;
  std::vector<std::pair<UINT32, UINT32>> runtimeReports;
  // Read by the pool fake only; page allocation succeeds regardless.
  bool failAllocation = false;
};
// The service functions are plain pointers without a context argument, so the fakes reach the
// running test's records through this global. It is set in SetUp and null between tests.
Calls* gCalls = nullptr;

EFI_STATUS EFIAPI FakeSmmAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (gCalls->failAllocation) return EFI_OUT_OF_RESOURCES;
  *buffer = ::operator new(size);
  return EFI_SUCCESS;
}
// Really frees the block, so it may only be given addresses that came from FakeSmmAllocatePool.
EFI_STATUS EFIAPI FakeSmmFreePool(VOID* buffer) {
  gCalls->smmFreed.push_back(buffer);
  ::operator delete(buffer);
  return EFI_SUCCESS;
}
// Hands out a fixed address with no memory behind it, so tests may compare the result but not
// write to it.
EFI_STATUS EFIAPI FakeSmmAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS* memory) {
  gCalls->pagesAsked.push_back(pages);
  *memory = 0x100000;
  return EFI_SUCCESS;
}
// Records the address without freeing it, which lets tests pass pointers that were never
// allocated.
EFI_STATUS EFIAPI FakeBootFreePool(VOID* buffer) {
  gCalls->bootFreed.push_back(buffer);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeSmmReport(const EFI_SMM_STATUS_CODE_PROTOCOL*, UINT32 type, UINT32 value,
                                UINT32, const EFI_GUID*, VOID*) {
  gCalls->smmReports.emplace_back(type, value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeRuntimeReport(UINT32 type, UINT32 value, UINT32, EFI_GUID*, VOID*) {
  gCalls->runtimeReports.emplace_back(type, value);
  return EFI_SUCCESS;
}

// Stands in for FakeSmmFreePool where the addresses are not real allocations.
EFI_STATUS EFIAPI RecordSmmFree(VOID* buffer) {
  gCalls->smmFreed.push_back(buffer);
  return EFI_SUCCESS;
}
// Stands in for FakeBootFreePool where the block came from operator new and has to be released.
EFI_STATUS EFIAPI DeleteBootPool(VOID* buffer) {
  gCalls->bootFreed.push_back(buffer);
  ::operator delete(buffer);
  return EFI_SUCCESS;
}

// The two GUIDs differ only in their last byte, so a comparison that stops early would confuse
// them.
constexpr EFI_GUID kWanted = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
constexpr EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 8}};

// Points the global gFrame at fake tables held in the fixture, with an ordinary vector playing the
// part of SMRAM. Each test begins in SMM with one range and empty configuration tables, and
// changes only what it needs.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFrameState();
    gCalls = &calls_;
    smst_.SmmAllocatePool = FakeSmmAllocatePool;
    smst_.SmmFreePool = FakeSmmFreePool;
    smst_.SmmAllocatePages = FakeSmmAllocatePages;
    smst_.SmmConfigurationTable = smmTables_;
    boot_.FreePool = FakeBootFreePool;
    system_.BootServices = &boot_;
    system_.ConfigurationTable = tables_;
    gFrame.SystemTable = &system_;
    gFrame.BootServices = &boot_;
    gFrame.Smst = &smst_;
    gFrame.InSmm = true;
    range_.CpuStart = reinterpret_cast<UINT64>(smram_.data());
    // Both start addresses are the same, so the tests don't depend on which of them the wrappers
    // compare with.
    range_.PhysicalStart = range_.CpuStart;
    range_.PhysicalSize = smram_.size();
    gFrame.SmramRanges = &range_;
    gFrame.SmramRangeCount = 1;
  }
  void TearDown() override {
    // gFrame points into this fixture, so it is reset before those members are destroyed.
    ResetFrameState();
    gCalls = nullptr;
  }

  Calls calls_;
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_SYSTEM_TABLE system_{};
  EFI_CONFIGURATION_TABLE tables_[2]{};
  EFI_CONFIGURATION_TABLE smmTables_[2]{};
  EFI_SMRAM_DESCRIPTOR range_{};
  std::vector<UINT8> smram_ = std::vector<UINT8>(256);
};

TEST_F(PlatformTest, FreePoolRoutesBySmramRange) {
  UINT8* base = smram_.data();
  // These addresses are not allocations: the SMM side only records what it is given.
  smst_.SmmFreePool = RecordSmmFree;
  struct Case {
    void* address;
    bool smm;
  };
  const Case cases[] = {
      {base, true},                      // first byte of the range
      {base + smram_.size() - 1, true},  // last byte
      {base + smram_.size(), false},     // one past the end
      {base - 1, false},                 // one before
  };
  for (const Case& c : cases) {
    calls_.smmFreed.clear();
    calls_.bootFreed.clear();
    FreePool(c.address);
    EXPECT_EQ(c.smm ? 1u : 0u, calls_.smmFreed.size()) << c.address;
    EXPECT_EQ(c.smm ? 0u : 1u, calls_.bootFreed.size()) << c.address;
  }
  FreePool(nullptr);
  EXPECT_EQ(1u, calls_.bootFreed.size());

  // Without a map (no SMM Access2, or an empty one) a block goes back to SMM pool, where
  // AllocatePool took it.
  for (const UINTN ranges : {0, 1}) {
    gFrame.SmramRangeCount = ranges;
    range_.PhysicalSize = 0;
    calls_.smmFreed.clear();
    calls_.bootFreed.clear();
    FreePool(base + smram_.size());
    EXPECT_EQ(1u, calls_.smmFreed.size()) << ranges;
    EXPECT_TRUE(calls_.bootFreed.empty()) << ranges;
  }
}

TEST_F(PlatformTest, AllocatePagesRoundsUpToWholePages) {
  // With 4096-byte pages, 1 and 4096 bytes need one page, 4097 needs two and 12288 needs three.
  for (UINTN size : {UINTN{1}, UINTN{4096}, UINTN{4097}, UINTN{3 * 4096}}) {
    EXPECT_NE(nullptr, AllocatePages(size));
  }
  EXPECT_EQ((std::vector<UINTN>{1, 1, 2, 3}), calls_.pagesAsked);
  // Asking for nothing yields null, although the fake would have succeeded.
  EXPECT_EQ(nullptr, AllocatePages(0));
}

TEST_F(PlatformTest, AllocatePoolFailsWithoutSmstOrOnError) {
  calls_.failAllocation = true;
  EXPECT_EQ(nullptr, AllocatePool(16));
  calls_.failAllocation = false;
  // With no SMM table there is nothing to call, so null must come back before any pointer is
  // followed.
  gFrame.Smst = nullptr;
  EXPECT_EQ(nullptr, AllocatePool(16));
}

TEST_F(PlatformTest, ReallocateCopiesTheSmallerSizeZeroesTheRestAndFreesTheOld) {
  // The fake pool lies outside the fake SMRAM range: frees are routed to boot FreePool.
  boot_.FreePool = DeleteBootPool;
  auto* old = static_cast<UINT8*>(AllocatePool(4));
  std::memcpy(old, "\x01\x02\x03\x04", 4);
  auto* grown = static_cast<UINT8*>(ReallocatePool(4, 8, old));
  ASSERT_NE(nullptr, grown);
  EXPECT_EQ(0, std::memcmp(grown, "\x01\x02\x03\x04\0\0\0\0", 8));
  EXPECT_EQ(std::vector<void*>{old}, calls_.bootFreed);

  auto* shrunk = static_cast<UINT8*>(ReallocatePool(8, 2, grown));
  ASSERT_NE(nullptr, shrunk);
  EXPECT_EQ(0, std::memcmp(shrunk, "\x01\x02", 2));

  calls_.failAllocation = true;
  calls_.bootFreed.clear();
  EXPECT_EQ(nullptr, ReallocatePool(2, 64, shrunk));
  EXPECT_TRUE(calls_.bootFreed.empty());  // the old buffer stays with the caller
  EXPECT_EQ(0, std::memcmp(shrunk, "\x01\x02", 2));
  ::operator delete(shrunk);
}

TEST_F(PlatformTest, ConfigurationTablesAreFoundByGuid) {
  int table = 0;
  int smmTable = 0;
  // The wanted entry comes second, so the search has to pass one that doesn't match.
  tables_[0] = {kOther, nullptr};
  tables_[1] = {kWanted, &table};
  system_.NumberOfTableEntries = 2;
  // The same GUID is in both lists with different addresses, which shows which list each function
  // searched.
  smmTables_[0] = {kWanted, &smmTable};
  smst_.NumberOfTableEntries = 1;

  VOID* found = nullptr;
  EXPECT_EQ(EFI_SUCCESS, GetConfigurationTable(kWanted, &found));
  EXPECT_EQ(&table, found);
  EXPECT_EQ(EFI_NOT_FOUND, GetConfigurationTable(kHobListGuid, &found));
  EXPECT_EQ(&smmTable, GetSmmConfigurationTable(kWanted));
  // kOther is listed in the system table only, so finding it here would mean that the wrong list
  // was used.
  EXPECT_EQ(nullptr, GetSmmConfigurationTable(kOther));
}

// Lays out HOBs: (type, name, data bytes) each, lengths rounded up to 8.
std::vector<UINT64> HobList(std::initializer_list<std::pair<UINT16, const EFI_GUID*>> hobs) {
  std::vector<UINT8> bytes;
  for (const auto& [type, name] : hobs) {
    // A GUID HOB takes 8 bytes of header, 16 of name and 8 of data; the others get 16.
    const size_t length = type == EFI_HOB_TYPE_GUID_EXTENSION ? 32 : 16;
    const size_t at = bytes.size();
    bytes.resize(at + length);
    // Taken after the resize, which may move the bytes and invalidate earlier pointers.
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(bytes.data() + at);
    header->HobType = type;
    header->HobLength = static_cast<UINT16>(length);
    // Written at offset 8 whatever the type, so a test can build a HOB that resembles a GUID HOB
    // but has another type.
    if (name != nullptr) std::memcpy(bytes.data() + at + 8, name, sizeof(EFI_GUID));
  }
  // The 64-bit elements give the list the 8-byte alignment that HOBs need.
  std::vector<UINT64> aligned((bytes.size() + 7) / 8);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  return aligned;
}

TEST_F(PlatformTest, GetNextGuidHobSkipsOtherHobsAndStopsAtTheEnd) {
  auto list = HobList({{EFI_HOB_TYPE_HANDOFF, nullptr},
                       {EFI_HOB_TYPE_GUID_EXTENSION, &kOther},
                       {0x0002, &kWanted},  // not a GUID HOB, even though the bytes match
                       {EFI_HOB_TYPE_GUID_EXTENSION, &kWanted},
                       {EFI_HOB_TYPE_GUID_EXTENSION, &kWanted},
                       {EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr},
                       {EFI_HOB_TYPE_GUID_EXTENSION, &kWanted}});  // beyond the end
  auto* base = reinterpret_cast<UINT8*>(list.data());
  VOID* cursor = base;
  ASSERT_EQ(EFI_SUCCESS, GetNextGuidHob(kWanted, &cursor));
  // The cursor is left on the matching HOB itself, not on its data. The handoff HOB (16), the
  // other GUID (32) and the lookalike (16) put it at offset 64.
  EXPECT_EQ(base + 16 + 32 + 16, cursor);
  ASSERT_EQ(EFI_SUCCESS, GetNextGuidHob(kWanted, &cursor));
  // The second call starts behind the HOB found before, so it moves on 32 bytes to offset 96
  // instead of returning the same one.
  EXPECT_EQ(base + 16 + 32 + 16 + 32, cursor);
  EXPECT_EQ(EFI_NOT_FOUND, GetNextGuidHob(kWanted, &cursor));

  VOID* start = base;
  EXPECT_EQ(EFI_NOT_FOUND, GetNextGuidHob(kHobListGuid, &start));
}

TEST_F(PlatformTest, GetNextGuidHobStopsAtAZeroLengthHob) {
  auto list = HobList({{EFI_HOB_TYPE_HANDOFF, nullptr}, {EFI_HOB_TYPE_GUID_EXTENSION, &kOther}});
  // Offset 16 is the second HOB, right behind the handoff HOB. With length 0 the walk could never
  // get past it, so it must stop there.
  reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(list.data()) + 16)->HobLength =
      0;
  VOID* cursor = list.data();
  EXPECT_EQ(EFI_NOT_FOUND, GetNextGuidHob(kWanted, &cursor));
  // A null cursor is treated as an empty list.
  VOID* none = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, GetNextGuidHob(kWanted, &none));
}

TEST_F(PlatformTest, StatusCodesGoToTheProtocolOfTheModeAndAreDroppedWithoutOne) {
  EFI_SMM_STATUS_CODE_PROTOCOL smm{FakeSmmReport};
  EFI_STATUS_CODE_PROTOCOL runtime{FakeRuntimeReport};
  ReportStatusCode(1, 2);  // nothing located yet: dropped
  gFrame.SmmStatusCode = &smm;
  gFrame.RuntimeStatusCode = &runtime;
  ReportStatusCode(0x80000002, 0x00051008);
  // Both protocols stay in place, so only the mode decides where the next report goes.
  gFrame.InSmm = false;
  ReportStatusCode(0x00000001, 0x03108001);
  // One entry on each side shows that neither report went to both and that the first one was not
  // kept for later.
  EXPECT_EQ((std::vector<std::pair<UINT32, UINT32>>{{0x80000002, 0x00051008}}), calls_.smmReports);
  EXPECT_EQ((std::vector<std::pair<UINT32, UINT32>>{{0x00000001, 0x03108001}}),
            calls_.runtimeReports);
}

}  // namespace
