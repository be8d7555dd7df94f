// The NVRAM update protocol over a store booted from an emulated flash part that has room for the
// current areas and new ones: carrying the surviving variables into a caller's image, and moving
// the store onto new flash areas.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/NvStoreHob.h"
#include "tests/defaults/DefaultsRig.h"
#include "tests/support/MachineTest.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/StoreSetUp.h"
#include "varsmm/services/NvramUpdate.h"
#include "varsmm/services/SetVariable.h"

namespace {

using namespace defaults_test;

constexpr EFI_GUID kGlobal = kEfiGlobalVariableGuid;
// The part: the current main and spare areas, then room for two more areas of the same size.
constexpr uint64_t kBase = host::FlashChip::kDefaultBase;
// The four areas lie back to back, so one read of 2 * kArea from kOldMain covers the old pair, and
// an area of 2 * kArea at kNewMain fills the part exactly up to kPartEnd, the first address past
// it.
constexpr uint64_t kOldMain = kBase;
constexpr uint64_t kOldSpare = kBase + kArea;
constexpr uint64_t kNewMain = kBase + 2 * kArea;
constexpr uint64_t kNewSpare = kBase + 3 * kArea;
constexpr uint64_t kPartEnd = kBase + 4 * kArea;

// What the current store holds: the defaults, variables on the keep list, a boot order with its
// option, and one variable that does not survive a move.
std::vector<test::VariableContent> OldVariables() {
  // Option lives inside the StdDefaults value, so it does not appear among the store's own names.
  // BootOrder's bytes {1, 0} are the little-endian number 0x0001, which is what ties Boot0001 to
  // it.
  return {
      StdDefaults({Nv(u"Option", kVendor, {0})}),
      Nv(u"ConIn", kGlobal, {3}),
      Nv(u"BootOrder", kGlobal, {1, 0}),
      Nv(u"Boot0001", kGlobal, {4}),
      Nv(u"Other", kVendor, {5}),
  };
}

// The NVRAM volume a firmware update brings: new defaults and one new variable.
std::vector<test::VariableContent> NewVariables() {
  // Option is 8 here and 0 in the old defaults, so reading it tells which defaults are in force.
  return {StdDefaults({Nv(u"Option", kVendor, {8})}), Nv(u"Fresh", kVendor, {1})};
}

// The order matters to the comparisons: the new image's own records come first, then the carried
// ones in the order the old store held them. Other is absent because it is not carried.
const std::vector<std::u16string> kCarried = {u"StdDefaults", u"Fresh", u"ConIn", u"BootOrder",
                                              u"Boot0001"};

class NvramUpdateTest : public test::MachineTest {
 protected:
  // The chip was installed on the machine, so it is released before the base class tears down.
  void TearDown() override {
    flash_.reset();
    MachineTest::TearDown();
  }

  // A fresh boot over a part whose cells are cells, with the store at main/spare.
  EFI_STATUS Boot(const std::vector<uint8_t>& cells, uint64_t main, uint64_t spare, size_t size,
                  uint32_t mode = 0) {
    flash_.reset();
    // The first boot uses the machine the fixture already has. Later boots need a new one, or the
    // HOBs of the previous boot would still be there beside the new ones.
    if (booted_) RemakeMachine({});
    booted_ = true;
    flash_ = std::make_unique<host::FlashChip>(2 * kArea, true);
    // Empty cells keep whatever the new chip starts with; otherwise the whole content is replaced,
    // which is how data passes from one boot to the next.
    if (!cells.empty()) flash_->Cells() = cells;
    EXPECT_EQ(EFI_SUCCESS, flash_->Install(machine()));
    host::NvStoreDescription description;
    description.mainAddress = main;
    description.spareAddress = spare;
    description.storeSize = static_cast<uint32_t>(size);
    description.modeFlags = mode;
    host::AddNvStoreHob(machine(), description);
    // The window spans the whole part, new areas included. The refusal cases rely on it starting
    // at kBase and ending at kPartEnd.
    host::AddFlashWindow(machine(), kBase, flash_->Size());
    // The module keeps its state in globals that outlive the remade machine, so they are reset
    // before the constructors run. The HOBs are already in place by then, ready for SetUpStores.
    ResetVarSmmState();
    VarSmmConstructors(nullptr, machine().SystemTable());
    MarkFlashWindowUnqueried();
    return SetUpStores();
  }
  // The usual start: the current store at the first two areas, holding OldVariables().
  EFI_STATUS BootOld(uint32_t mode = 0) {
    // 0xFF is the erased state of flash. Only the first area gets content, so the old spare and
    // both new areas start erased, as a switch with a spare requires.
    std::vector<uint8_t> cells(4 * kArea, 0xFF);
    const std::vector<uint8_t> area = AreaWith(OldVariables());
    std::copy(area.begin(), area.end(), cells.begin());
    return Boot(cells, kOldMain, kOldSpare, kArea, mode);
  }
  EFI_STATUS Reboot(uint64_t main, uint64_t spare, size_t size) {
    // This has to be a copy: Boot destroys the chip before it uses the cells, so a reference would
    // dangle. Everything else from the running store is dropped, so what is found afterwards came
    // from flash.
    const std::vector<uint8_t> cells = flash_->Cells();
    return Boot(cells, main, spare, size);
  }

  // Looks the store up on each call, because a reboot sets the stores up anew and a pointer kept
  // from before it would be stale.
  StoreDescriptor* nv() { return gStoreList.NvStore; }
  std::vector<uint8_t> NvImage() { return {nv()->Image, nv()->Image + nv()->Size}; }

  std::unique_ptr<host::FlashChip> flash_;
  bool booted_ = false;
};

// What a refused call must leave as it was: the store image, the device's areas, the flash.
struct Snapshot {
  // A copy of the bytes, not a pointer into the store, so later changes to the store show up as a
  // difference.
  std::vector<uint8_t> image;
  uint64_t main;
  uint64_t spare;
  std::vector<uint8_t> cells;
  // Compares member by member; a store image of another size also counts as a change.
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(StoreDescriptor* nv, host::FlashChip& flash) {
  return {{nv->Image, nv->Image + nv->Size},
          gFlashStoreDevice.Main,
          gFlashStoreDevice.Spare,
          flash.Cells()};
}

EFI_STATUS Write(const std::u16string& name, const EFI_GUID& guid,
                 const std::vector<uint8_t>& data) {
  // The service takes non-const pointers, so it gets local copies and the caller's arguments
  // cannot change. The string's data() ends with a terminator, which the name needs.
  std::u16string n = name;
  EFI_GUID g = guid;
  std::vector<uint8_t> d = data;
  return SetVariableEntry(reinterpret_cast<CHAR16*>(n.data()), &g, kNvAttributes, d.size(),
                          d.data());
}

// Copies bytes because the offset need not be aligned within the vector. The caller must make sure
// that offset + 8 bytes exist.
void PutU64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
void PutU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// --- MigrateIntoImage ---

constexpr size_t kOwnSize = ~static_cast<size_t>(0);

struct MigrateRefusal {
  const char* label;
  // A function, so the image is built when the case runs and not when the suite is registered.
  std::function<std::vector<uint8_t>()> image;
  bool nullImage;
  size_t size;  // kOwnSize: the image's own size
  bool apply;
  EFI_STATUS status;
};

class MigrateRefusalTest : public NvramUpdateTest,
                           public ::testing::WithParamInterface<MigrateRefusal> {};

TEST_P(MigrateRefusalTest, IsRefusedAndChangesNothing) {
  const MigrateRefusal& c = GetParam();
  ASSERT_EQ(EFI_SUCCESS, BootOld());
  std::vector<uint8_t> image = c.image();
  const std::vector<uint8_t> before = image;
  const Snapshot store = Take(nv(), *flash_);
  // Cases with a size of their own pass it in place of the real one: SizeZero hands over a full
  // area but declares 0 bytes.
  const size_t size = c.size == kOwnSize ? image.size() : c.size;
  EXPECT_EQ(c.status, gNvramUpdateProtocol.MigrateIntoImage(&gNvramUpdateProtocol,
                                                            c.nullImage ? nullptr : image.data(),
                                                            size, c.apply ? TRUE : FALSE));
  EXPECT_EQ(before, image);
  EXPECT_TRUE(store == Take(nv(), *flash_));
}

// A well-formed area without variables. The cases start from it and spoil one thing, so the
// expected status can be traced to that one thing.
std::vector<uint8_t> EmptyArea(size_t size) {
  return AreaWith({}, size);
}

INSTANTIATE_TEST_SUITE_P(
    Images, MigrateRefusalTest,
    ::testing::Values(
        MigrateRefusal{"NoImage", [] { return EmptyArea(kArea); }, true, kArea, false,
                       EFI_INVALID_PARAMETER},
        MigrateRefusal{"SizeZero", [] { return EmptyArea(kArea); }, false, 0, false,
                       EFI_INVALID_PARAMETER},
        MigrateRefusal{"AppliedWithAnotherSize", [] { return EmptyArea(2 * kArea); }, false,
                       kOwnSize, true, EFI_BAD_BUFFER_SIZE},
        MigrateRefusal{"NoVolumeSignature",
                       [] {
                         auto area = EmptyArea(kArea);
                         // Offset 40 is the first byte of the volume header's "_FVH" signature.
                         area[40] = 'X';
                         return area;
                       },
                       false, kOwnSize, false, EFI_VOLUME_CORRUPTED},
        MigrateRefusal{"LengthOtherThanSize",
                       [] {
                         auto area = EmptyArea(kArea);
                         // Offset 32 is the 64-bit volume length. It now claims twice the bytes
                         // that the call passes.
                         PutU64(area, 32, 2 * kArea);
                         return area;
                       },
                       false, kOwnSize, false, EFI_VOLUME_CORRUPTED},
        // Images shorter than the headers they describe: nothing past them may be read.
        MigrateRefusal{"HeaderLongerThanImage",
                       [] {
                         auto area = EmptyArea(kArea);
                         // 64 bytes end inside the volume header, whose first file starts at 72.
                         // The length field is set to 64 as well, so that it agrees with the size
                         // and cannot be the reason for the refusal.
                         area.resize(64);
                         PutU64(area, 32, 64);
                         return area;
                       },
                       false, kOwnSize, false, EFI_VOLUME_CORRUPTED},
        MigrateRefusal{"ExtensionHeaderPastImage",
                       [] {
                         auto area = EmptyArea(kArea);
                         area.resize(128);
                         PutU64(area, 32, 128);
                         // Offset 52 holds the 16-bit offset of the extension header. The 128
                         // bytes cover the main header, but offset 200 points beyond them.
                         PutU16(area, 52, 200);
                         return area;
                       },
                       false, kOwnSize, false, EFI_VOLUME_CORRUPTED}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NvramUpdateTest, MigrateWithoutApplyFillsOnlyTheCallersImage) {
  ASSERT_EQ(EFI_SUCCESS, BootOld());
  // The image already holds its own "ConIn": it stays as it is.
  std::vector<test::VariableContent> incoming = NewVariables();
  incoming.push_back(Nv(u"ConIn", kGlobal, {9}));
  std::vector<uint8_t> image = AreaWith(incoming);
  const Snapshot store = Take(nv(), *flash_);
  // Reset after the boot, so the count below covers the migration alone.
  flash_->ResetCounters();

  ASSERT_EQ(EFI_SUCCESS, gNvramUpdateProtocol.MigrateIntoImage(&gNvramUpdateProtocol, image.data(),
                                                               image.size(), FALSE));
  EXPECT_TRUE(store == Take(nv(), *flash_));
  // Stronger than the snapshot: erasing cells and writing the same bytes back would leave them
  // equal but would still count as operations.
  EXPECT_EQ(0u, flash_->Operations());

  // A descriptor laid over the caller's buffer, so the result can be read like a store. The image,
  // size, body offset and flags must be set before RefreshStore runs on it.
  StoreDescriptor view{};
  view.Image = image.data();
  view.Size = image.size();
  view.BodyOffset = kBody;
  view.Flags = STORE_NON_VOLATILE;
  RefreshStore(&view);
  EXPECT_EQ(
      (std::vector<std::u16string>{u"StdDefaults", u"Fresh", u"ConIn", u"BootOrder", u"Boot0001"}),
      NamesIn(&view));
  // The image's own 9 wins over the store's 3, and the name list above shows ConIn once, so the
  // old value was not appended as a second record.
  EXPECT_EQ((std::vector<uint8_t>{9}), ReadStore(&view, u"ConIn", kGlobal)->data);
  EXPECT_EQ((std::vector<uint8_t>{4}), ReadStore(&view, u"Boot0001", kGlobal)->data);
}

TEST_F(NvramUpdateTest, MigrateWithApplyMakesTheImageTheStore) {
  ASSERT_EQ(EFI_SUCCESS, BootOld());
  std::vector<uint8_t> image = AreaWith(NewVariables());
  ASSERT_EQ(EFI_SUCCESS, gNvramUpdateProtocol.MigrateIntoImage(&gNvramUpdateProtocol, image.data(),
                                                               image.size(), TRUE));
  EXPECT_EQ(kCarried, NamesIn(nv()));
  // The new defaults are the ones read.
  EXPECT_EQ((std::vector<uint8_t>{8}), ReadVisible(u"Option", kVendor)->data);

  // The checks above read the running store; the reboot shows that the image also reached the
  // flash.
  ASSERT_EQ(EFI_SUCCESS, Reboot(kOldMain, kOldSpare, kArea));
  EXPECT_EQ(kCarried, NamesIn(nv()));
}

// --- SwitchFlashArea ---

struct SwitchRefusal {
  const char* label;
  uint64_t main;
  // Zero asks for no spare area; the switch to larger areas succeeds with it.
  uint64_t spare;
  size_t size;
  std::function<void(host::FlashChip&)> prepare;  // after the new main area is written
  EFI_STATUS status;
};

// Cases without preparation still need a callable, since calling an empty std::function throws.
void Nothing(host::FlashChip&) {}

class SwitchRefusalTest : public NvramUpdateTest,
                          public ::testing::WithParamInterface<SwitchRefusal> {};

TEST_P(SwitchRefusalTest, IsRefusedAndLeavesTheStoreUntouched) {
  const SwitchRefusal& c = GetParam();
  ASSERT_EQ(EFI_SUCCESS, BootOld());
  // A valid new main area is in place before each case does its damage, so a refusal does not come
  // merely from an area that was left erased.
  flash_->SetBytes(kNewMain, AreaWith(NewVariables()));
  c.prepare(*flash_);
  // Taken after prepare, so the damage done by the case is part of the expected state.
  const Snapshot store = Take(nv(), *flash_);
  flash_->ResetCounters();

  EXPECT_EQ(c.status,
            gNvramUpdateProtocol.SwitchFlashArea(&gNvramUpdateProtocol, c.main, c.spare, c.size));
  EXPECT_TRUE(store == Take(nv(), *flash_));
  EXPECT_EQ(0u, flash_->Operations());
  EXPECT_EQ(NamesIn(nv()).size(), OldVariables().size());
}

// The wrapping cases catch a plain start-plus-size check: kNewMain plus the largest size_t wraps
// to kNewMain - 1, which looks like an end inside the window. In SpareNotErased a single cleared
// bit, 0xFE at offset 0x123, is enough to refuse. The file header starts at offset 72 with its
// name GUID, so flipping a bit there changes the name; its type byte is 18 bytes further on, where
// 0x02 is freeform and 0x01 would be raw.
INSTANTIATE_TEST_SUITE_P(
    Areas, SwitchRefusalTest,
    ::testing::Values(
        SwitchRefusal{"SizeZero", kNewMain, kNewSpare, 0, Nothing, EFI_INVALID_PARAMETER},
        SwitchRefusal{"MainPastTheWindow", kPartEnd, 0, kArea, Nothing, EFI_SECURITY_VIOLATION},
        SwitchRefusal{"MainAcrossTheWindowEnd", kPartEnd - 0x1000, 0, kArea, Nothing,
                      EFI_SECURITY_VIOLATION},
        SwitchRefusal{"MainBelowTheWindow", kBase - kArea, 0, kArea, Nothing,
                      EFI_SECURITY_VIOLATION},
        SwitchRefusal{"MainWrapping", ~0ull - 0xFFF, 0, kArea, Nothing, EFI_SECURITY_VIOLATION},
        SwitchRefusal{"SizeWrapping", kNewMain, 0, ~static_cast<size_t>(0), Nothing,
                      EFI_SECURITY_VIOLATION},
        SwitchRefusal{"SparePastTheWindow", kNewMain, kPartEnd, kArea, Nothing,
                      EFI_SECURITY_VIOLATION},
        SwitchRefusal{"SpareOverlappingMain", kNewMain, kNewMain + 0x1000, kArea, Nothing,
                      EFI_SECURITY_VIOLATION},
        SwitchRefusal{"SpareNotErased", kNewMain, kNewSpare, kArea,
                      [](host::FlashChip& f) { *f.At(kNewSpare + 0x123) = 0xFE; },
                      EFI_SECURITY_VIOLATION},
        SwitchRefusal{
            "MainErased", kNewMain, kNewSpare, kArea,
            [](host::FlashChip& f) { f.SetBytes(kNewMain, std::vector<uint8_t>(kArea, 0xFF)); },
            EFI_SECURITY_VIOLATION},
        SwitchRefusal{"MainFileOfAnotherName", kNewMain, kNewSpare, kArea,
                      [](host::FlashChip& f) { *f.At(kNewMain + 72) ^= 1; },
                      EFI_SECURITY_VIOLATION},
        SwitchRefusal{"MainFileNotRaw", kNewMain, kNewSpare, kArea,
                      [](host::FlashChip& f) { *f.At(kNewMain + 72 + 18) = 0x02; },
                      EFI_SECURITY_VIOLATION},
        // A volume laid out for a larger area: its file is longer than the size asked for.
        SwitchRefusal{"MainFileOfAnotherSize", kNewMain, 0, kArea,
                      [](host::FlashChip& f) {
                        // This layout fills both new areas, so the case asks for no spare. With
                        // kNewSpare, the area not being erased would give the same status and hide
                        // what is being tested.
                        host::FlashAreaLayout layout;
                        layout.areaSize = 2 * kArea;
                        f.SetBytes(kNewMain, host::BuildFlashArea(layout));
                      },
                      EFI_SECURITY_VIOLATION}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NvramUpdateTest, SwitchNeedsAFlashBackedStoreAndAWindow) {
  // A memory-only store has no flash areas to move, hence EFI_UNSUPPORTED even though the new main
  // area is valid.
  ASSERT_EQ(EFI_SUCCESS, BootOld(MODE_MEMORY_ONLY));
  flash_->SetBytes(kNewMain, AreaWith(NewVariables()));
  EXPECT_EQ(EFI_UNSUPPORTED,
            gNvramUpdateProtocol.SwitchFlashArea(&gNvramUpdateProtocol, kNewMain, 0, kArea));

  ASSERT_EQ(EFI_SUCCESS, BootOld());
  flash_->SetBytes(kNewMain, AreaWith(NewVariables()));
  const Snapshot store = Take(nv(), *flash_);
  // Cleared after the boot, so the store is still flash-backed and the missing window is the one
  // thing wrong. Without a window no address lies inside it, so the request is refused like one
  // out of range.
  gStoreStartup.FlashWindow.BaseAddress = 0;
  gStoreStartup.FlashWindow.Length = 0;
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            gNvramUpdateProtocol.SwitchFlashArea(&gNvramUpdateProtocol, kNewMain, 0, kArea));
  EXPECT_TRUE(store == Take(nv(), *flash_));
}

TEST_F(NvramUpdateTest, SwitchMovesTheStoreAndCarriesWhatMustSurvive) {
  ASSERT_EQ(EFI_SUCCESS, BootOld());
  flash_->SetBytes(kNewMain, AreaWith(NewVariables()));
  // Covers the old main and spare together. The comparison after the switch shows that the move
  // neither erased nor rewrote them.
  const std::vector<uint8_t> oldAreas = flash_->Bytes(kOldMain, 2 * kArea);

  ASSERT_EQ(EFI_SUCCESS, gNvramUpdateProtocol.SwitchFlashArea(&gNvramUpdateProtocol, kNewMain,
                                                              kNewSpare, kArea));
  EXPECT_EQ(kNewMain, gFlashStoreDevice.Main);
  EXPECT_EQ(kNewSpare, gFlashStoreDevice.Spare);
  EXPECT_EQ(kCarried, NamesIn(nv()));
  // The defaults store follows the new content; what did not survive is gone.
  EXPECT_EQ((std::vector<uint8_t>{8}), ReadVisible(u"Option", kVendor)->data);
  // The lookup covers the defaults as well as the main store, so Other is gone from both.
  EXPECT_FALSE(ReadVisible(u"Other", kVendor).has_value());
  EXPECT_EQ(oldAreas, flash_->Bytes(kOldMain, 2 * kArea));

  // Writes go to the new areas, and a boot from them finds everything.
  ASSERT_EQ(EFI_SUCCESS, Write(u"After", kVendor, {6}));
  ASSERT_EQ(EFI_SUCCESS, Reboot(kNewMain, kNewSpare, kArea));
  std::vector<std::u16string> expected = kCarried;
  // After was written last, so its record follows the carried ones.
  expected.push_back(u"After");
  EXPECT_EQ(expected, NamesIn(nv()));
}

TEST_F(NvramUpdateTest, SwitchToLargerAreasGrowsTheImageAndThePool) {
  ASSERT_EQ(EFI_SUCCESS, BootOld());
  // An area of twice the size takes up all the room after the old pair, which leaves no place for
  // a spare; the switch and the reboot below both pass 0 for it.
  flash_->SetBytes(kNewMain, AreaWith(NewVariables(), 2 * kArea));

  ASSERT_EQ(EFI_SUCCESS,
            gNvramUpdateProtocol.SwitchFlashArea(&gNvramUpdateProtocol, kNewMain, 0, 2 * kArea));
  EXPECT_EQ(2 * kArea, nv()->Size);
  // The scratch slots must have grown with the store, to at least its new size.
  EXPECT_GE(gScratchPool.SlotSize, 2 * kArea);
  EXPECT_EQ(kCarried, NamesIn(nv()));
  // The defaults store views the new image.
  EXPECT_EQ((std::vector<uint8_t>{8}), ReadVisible(u"Option", kVendor)->data);
  // The defaults store is a view into the StdDefaults value within the main image. Its pointer
  // must therefore fall between the start and end of the new image; one left on the former image
  // would fail here.
  for (UINT32 i = 0; i < gStoreList.StoreCount; ++i) {
    const StoreDescriptor& store = gStoreList.Slots[i];
    if (store.Flags != STORE_DEFAULTS) continue;
    EXPECT_GE(store.Image, nv()->Image);
    EXPECT_LT(store.Image, nv()->Image + nv()->Size);
  }

  // More than the old store could hold fits now, and stays after a boot from the new area.
  const std::vector<uint8_t> large(0xF000, 0x42);
  // Each value is 0xF000 (61440) bytes, below the 0xFFFF limit of a record's 16-bit size, so two
  // variables are needed to go past the old capacity.
  ASSERT_EQ(EFI_SUCCESS, Write(u"Large1", kVendor, large));
  ASSERT_EQ(EFI_SUCCESS, Write(u"Large2", kVendor, large));
  ASSERT_EQ(EFI_SUCCESS, Reboot(kNewMain, 0, 2 * kArea));
  EXPECT_EQ(large, ReadVisible(u"Large2", kVendor)->data);
  // Five carried names and the two large ones make seven.
  EXPECT_EQ(kCarried.size() + 2, NamesIn(nv()).size());
}

TEST_F(NvramUpdateTest, AFailedLoadReturnsTheStoreToItsAreas) {
  ASSERT_EQ(EFI_SUCCESS, BootOld());
  // Headers that pass the checks, but a volume length the back end refuses to load.
  std::vector<uint8_t> area = AreaWith(NewVariables());
  // The volume length says 2 * kArea while the switch asks for kArea. The file's name, type and
  // size stay valid, so the area passes the checks, and the failure comes during the load with
  // EFI_INVALID_PARAMETER instead of EFI_SECURITY_VIOLATION.
  PutU64(area, 32, 2 * kArea);
  flash_->SetBytes(kNewMain, area);
  const Snapshot store = Take(nv(), *flash_);

  EXPECT_EQ(EFI_INVALID_PARAMETER, gNvramUpdateProtocol.SwitchFlashArea(
                                       &gNvramUpdateProtocol, kNewMain, kNewSpare, kArea));
  // The snapshot includes the device's main and spare addresses, so it also proves that both point
  // to the old areas again.
  EXPECT_TRUE(store == Take(nv(), *flash_));
  EXPECT_EQ(kOldMain, gFlashStoreDevice.Main);

  // The store still works on its old areas.
  ASSERT_EQ(EFI_SUCCESS, Write(u"After", kVendor, {6}));
  ASSERT_EQ(EFI_SUCCESS, Reboot(kOldMain, kOldSpare, kArea));
  EXPECT_EQ((std::vector<uint8_t>{6}), ReadVisible(u"After", kVendor)->data);
  // Other exists in the old store alone and is not carried by a migration, so finding it after the
  // reboot shows that the old content was kept whole.
  EXPECT_EQ((std::vector<uint8_t>{5}), ReadVisible(u"Other", kVendor)->data);
}

}  // namespace
