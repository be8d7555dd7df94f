// The NVRAM update protocol over stores booted from an emulated flash part: moves onto flash areas
// of another size, one after another, return every image the store leaves behind to SMRAM whole;
// an applied image whose commit fails part-way leaves the defaults stores viewing what the
// non-volatile store now holds.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/NvStoreHob.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/StoreSetUp.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/NvramUpdate.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

constexpr size_t kArea = 0x10000;
constexpr uint32_t kBody = 72 + 24;  // area header and file header
constexpr EFI_GUID kVendor = {0x2B7D40C1, 0x90AE, 0x4F11, {0x8C, 1, 2, 3, 4, 5, 6, 7}};
constexpr uint64_t kBase = host::FlashChip::kDefaultBase;

// A headed store area of Size bytes holding the variables.
std::vector<uint8_t> AreaWith(size_t size, const std::vector<test::VariableContent>& variables) {
  test::StoreImageBuilder builder(size, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = size;
  host::WriteFlashArea(builder.At(0), layout);
  for (const auto& variable : variables)
    builder.AppendVariable(variable);
  return builder.image();
}

std::vector<uint8_t> Area(size_t size, uint8_t value) {
  return AreaWith(size, {test::Variable(u"Value", kVendor, {value}, NVAR_RUNTIME)});
}

// "StdDefaults" whose store holds "Option" with the one byte given.
test::VariableContent StdDefaults(uint8_t option) {
  test::StoreImageBuilder image(0x200);
  image.AppendVariable(test::Variable(u"Option", kVendor, {option}, NVAR_RUNTIME));
  return test::Variable(u"StdDefaults", kDefaultsGuid, image.image(), NVAR_RUNTIME);
}

// The one data byte of Name as the reader of the StoreList sees it, or -1 when it is not found.
int ReadByte(const char16_t* name) {
  std::u16string text = name;
  EFI_GUID guid = kVendor;
  uint8_t data[16] = {};
  UINTN size = sizeof data;
  const EFI_STATUS status =
      ReadVariable(reinterpret_cast<CHAR16*>(text.data()), &guid, nullptr, &size, data);
  return status == EFI_SUCCESS && size == 1 ? data[0] : -1;
}

class NvramUpdateHazardTest : public test::MachineTest {
 protected:
  void TearDown() override {
    flash_.reset();
    MachineTest::TearDown();
  }

  // Boots a store of one area at the bottom of a part of four areas (the flash window), or on a
  // part of that single area without a spare.
  void Boot(const std::vector<uint8_t>& area, bool withSpare = true) {
    flash_.reset();
    if (booted_) RemakeMachine({});
    booted_ = true;
    flash_ = std::make_unique<host::FlashChip>(withSpare ? 2 * kArea : kArea, withSpare);
    if (withSpare) flash_->Cells().assign(4 * kArea, 0xFF);
    flash_->SetBytes(kBase, area);
    ASSERT_EQ(EFI_SUCCESS, flash_->Install(machine()));
    host::NvStoreDescription description;
    description.mainAddress = kBase;
    description.spareAddress = withSpare ? kBase + kArea : 0;
    description.storeSize = static_cast<uint32_t>(kArea);
    host::AddNvStoreHob(machine(), description);
    host::AddFlashWindow(machine(), kBase, flash_->Size());
    ResetVarSmmState();
    VarSmmConstructors(nullptr, machine().SystemTable());
    MarkFlashWindowUnqueried();
    ASSERT_EQ(EFI_SUCCESS, SetUpStores());
  }

  std::unique_ptr<host::FlashChip> flash_;
  bool booted_ = false;
};

// A move to smaller areas keeps the larger image; the next move to larger areas frees that image.
// It must be freed with the page count it was allocated with: the store's size no longer tells it.
TEST_F(NvramUpdateHazardTest, AStoreImageKeptThroughAShrinkIsFreedWithItsOwnPageCount) {
  ASSERT_NO_FATAL_FAILURE(Boot(Area(kArea, 1)));
  const uint64_t smallMain = kBase + 2 * kArea;
  flash_->SetBytes(smallMain, Area(kArea / 2, 2));
  ASSERT_EQ(EFI_SUCCESS,
            gNvramUpdateProtocol.SwitchFlashArea(&gNvramUpdateProtocol, smallMain, 0, kArea / 2));
  ASSERT_EQ(kArea / 2, gStoreList.NvStore->Size);

  // Back onto the first two areas, now as one area of twice the old size.
  flash_->SetBytes(kBase, Area(2 * kArea, 3));
  ASSERT_EQ(EFI_SUCCESS,
            gNvramUpdateProtocol.SwitchFlashArea(&gNvramUpdateProtocol, kBase, 0, 2 * kArea));
  EXPECT_EQ(2 * kArea, gStoreList.NvStore->Size);
  // MachineTest fails the test on the SMRAM fault a mismatched free records.
}

// On a part with a single area the commit erases it and writes the records back one by one. When a
// write fails part-way, the store keeps what was written, and "StdDefaults" may now lie elsewhere
// in its image: the defaults store must view that data, not whatever bytes lie where it used to be.
TEST_F(NvramUpdateHazardTest, AFailedInPlaceCommitLeavesTheDefaultsStoreOnTheStoresOwnDefaults) {
  const std::vector<uint8_t> current =
      AreaWith(kArea, {StdDefaults(1), test::Variable(u"Other", kVendor, {5}, NVAR_RUNTIME)});
  // The caller's image puts a variable before its new defaults, so their data moves, and one after
  // them, whose write can fail once the defaults are in place.
  const std::vector<uint8_t> incoming =
      AreaWith(kArea, {test::Variable(u"Fresh", kVendor, {7}, NVAR_RUNTIME), StdDefaults(8),
                       test::Variable(u"Later", kVendor, {9}, NVAR_RUNTIME)});

  bool reached = false;
  for (uint64_t failing = 1; failing <= 64 && !reached; ++failing) {
    ASSERT_NO_FATAL_FAILURE(Boot(current, false));
    ASSERT_EQ(1, ReadByte(u"Option"));
    std::vector<uint8_t> image = incoming;
    flash_->ResetCounters();
    flash_->FailCall(host::FlashCall::Write, failing);
    const EFI_STATUS status =
        gNvramUpdateProtocol.MigrateIntoImage(&gNvramUpdateProtocol, image.data(), image.size(), 1);
    flash_->ClearFaults();
    if (!EFI_ERROR(status)) break;  // every write came before the failing one
    StoreDescriptor held = {};
    if (OpenDefaultsStore(u"StdDefaults", gStoreList.NvStore, &held) == nullptr) continue;
    EFI_GUID guid = kVendor;
    uint8_t option = 0;
    UINTN size = sizeof option;
    if (ReadFromStore(u"Option", &guid, nullptr, &size, &option, &held, nullptr) != EFI_SUCCESS ||
        option != 8) {
      continue;  // the failure came before the new defaults were written
    }
    // The store holds the new "StdDefaults": readers see its "Option".
    reached = true;
    EXPECT_EQ(8, ReadByte(u"Option")) << "write " << failing << " failed";
    EXPECT_EQ(7, ReadByte(u"Fresh"));
  }
  ASSERT_TRUE(reached) << "no failing write left the new defaults in the store";
}

}  // namespace
