// The flash back end on the emulated flash part: choosing and loading an area, the fault-tolerant
// rewrite and its State-byte sequence under power cuts, erasing with block-edge preservation,
// programming with read-back, checking the flash against the image, and the status codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "tests/backend/BackendFixture.h"

namespace {

constexpr size_t kArea = 0x4000;  // four 4 KiB blocks
// The last byte of the 24-byte file header behind a 72-byte volume header: 72 + 23 = 95, which
// puts the body at 96.
constexpr size_t kStateOffset = 95;
constexpr size_t kBody = 96;
constexpr size_t kMarkerSize = 32;
constexpr uint8_t kMarkerA = 0xA1;  // body content of the area first at the main address
constexpr uint8_t kMarkerB = 0xB2;  // body content of the area first at the spare address
// Negative, as is kNoSpare, so neither can be mistaken for a stored State byte of 0x00 to 0xFF.
constexpr int kErasedArea = -1;     // an area with no header at all
constexpr int kNoSpare = -2;

using ReportList = std::vector<std::pair<uint32_t, uint32_t>>;

// Members are public so that table-driven cases can reach them from their lambdas.
class FlashDeviceTest : public test::BackendTest {
 public:
  // The part goes last, because the device still holds its addresses and its interface until
  // BackendTest::TearDown resets it.
  void TearDown() override {
    if (part_ != nullptr) {
      EXPECT_EQ(part_->Violations(), std::vector<std::string>{});
    }
    test::BackendTest::TearDown();
    part_.reset();
  }

  // A new part (the old one goes first: one part at a time) and the device as start-up fills it.
  void MakePart(bool withSpare) {
    // make_unique would build the new part before the assignment frees the old one, so the old one
    // is dropped first.
    part_.reset();
    part_ = std::make_unique<host::FlashChip>(kArea, withSpare);
    ASSERT_EQ(part_->Install(machine()), EFI_SUCCESS);
    Reboot();
  }

  // The device as a new boot fills it: the template, the HOB's addresses, the provider's
  // interface.
  void Reboot() {
    // Only the device and the image start over. The cells of the part keep what the previous boot
    // left, which is what the power-cut cases depend on, and faults already armed are not cleared
    // here.
    gFlashStoreDevice = kFlashStoreDeviceTemplate;
    gFlashStoreDevice.Main = part_->MainAddress();
    gFlashStoreDevice.Spare = part_->SpareAddress();
    FlashInterface* flash = nullptr;
    ASSERT_EQ(part_->Provider()->GetFlashInterface(&flash), EFI_SUCCESS);
    gFlashStoreDevice.Flash = flash;
    // Cleared so that later checks of the image see what LoadArea put there and not the content of
    // the previous boot.
    std::fill(image_.begin(), image_.end(), 0);
  }

  // Both addresses come from the part and not from gFlashStoreDevice, so they stay put when a
  // rewrite swaps the device's Main and Spare.
  uint64_t A() const { return part_->MainAddress(); }
  uint64_t B() const { return part_->MainAddress() + kArea; }

  // Writes an area as a flash tool would: header with State byte stored, a marker in the body.
  void PutArea(uint64_t at, int stored, uint8_t marker) {
    // A new part already reads 0xFF throughout, so an erased area needs no write.
    if (stored == kErasedArea) return;
    std::vector<uint8_t> area =
        host::BuildFlashArea({.areaSize = kArea, .stateByte = static_cast<uint8_t>(stored)});
    std::fill(area.begin() + kBody, area.begin() + kBody + kMarkerSize, marker);
    part_->SetBytes(at, area);
  }

  // Fills the body of the area at `at` with a pattern that is nowhere 0xFF.
  void PatternBody(uint64_t at) {
    // The values run from 0 to 250. Since 251 does not divide the block size, neighbouring blocks
    // differ: offset 0x1000 gets 4096 % 251 = 80. The image is not updated, so a test that needs
    // it to match must call Load afterwards.
    for (size_t i = kBody; i < kArea; ++i)
      *part_->At(at + i) = static_cast<uint8_t>(i % 251);
  }

  // Holds for the 72-byte header that PutArea writes; a longer header moves the State byte.
  uint8_t Stored(uint64_t at) { return *part_->At(at + kStateOffset); }
  std::vector<uint8_t> Area(uint64_t at) { return part_->Bytes(at, kArea); }

  StoreOps* ops() { return FlashStoreOps(); }
  uint8_t* image() { return image_.data(); }
  EFI_STATUS Load(bool noWrite = false, UINT32* bodyOffset = nullptr) {
    return ops()->LoadArea(ops(), image(), kArea, noWrite ? TRUE : FALSE, bodyOffset);
  }
  // A healthy store: main in use with marker A, spare superseded with marker B, loaded.
  void LoadHealthy(bool withSpare) {
    // The counters are reset at the end so that the operation and call counts a test checks start
    // after the load.
    MakePart(withSpare);
    PutArea(A(), AREA_STORED_IN_USE, kMarkerA);
    if (withSpare) PutArea(B(), AREA_STORED_SUPERSEDED, kMarkerB);
    ASSERT_EQ(Load(), EFI_SUCCESS);
    part_->ResetCounters();
  }

  // Delta is what must be added to an image pointer to reach the same byte in flash. It is signed
  // because the image may lie above the flash: an image at 0x5000 and an area at 0x1000 give
  // -0x4000.
  INT64 ExpectedDelta(uint64_t main) {
    return static_cast<INT64>(main - reinterpret_cast<uintptr_t>(image()));
  }

  // The reports made since the first `from` were recorded.
  ReportList ReportsSince(size_t from) {
    // The clamp keeps the start iterator inside the list when fewer than `from` reports exist.
    ReportList all = Reports();
    return ReportList(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                      all.end());
  }

  // Null until a test calls MakePart, hence the check in TearDown.
  std::unique_ptr<host::FlashChip> part_;
  // Sized once and refilled in place, never resized, so image() stays valid and the Delta computed
  // from it stays right.
  std::vector<uint8_t> image_ = std::vector<uint8_t>(kArea);
};

// --- LoadArea ---

enum class Chosen { A, B };

// chosen tells where the device's Main must point afterwards, and it is checked for failing loads
// too.
struct Pairing {
  const char* name;
  int main;   // stored State byte of the area at the main address, or kErasedArea
  int spare;  // the same for the spare address, or kNoSpare
  bool noWrite;
  Chosen chosen;
  EFI_STATUS status;
  int mainAfter;  // stored State bytes afterwards (0xFF for an erased area)
  int spareAfter;
};

// FlashDeviceTest already derives from the gtest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second base.
class LoadAreaPairingTest : public FlashDeviceTest,
                            public ::testing::WithParamInterface<Pairing> {};

TEST_P(LoadAreaPairingTest, ChoosesLoadsAndMarks) {
  const Pairing& c = GetParam();
  const bool withSpare = c.spare != kNoSpare;
  MakePart(withSpare);
  PutArea(A(), c.main, kMarkerA);
  if (withSpare) PutArea(B(), c.spare, kMarkerB);

  UINT32 bodyOffset = 0;
  EXPECT_EQ(Load(c.noWrite, &bodyOffset), c.status);

  const uint64_t chosen = c.chosen == Chosen::A ? A() : B();
  EXPECT_EQ(gFlashStoreDevice.Main, chosen);
  // The spare is whichever area was not chosen, and 0 when the part has just one.
  EXPECT_EQ(gFlashStoreDevice.Spare, withSpare ? (chosen == A() ? B() : A()) : 0);
  EXPECT_EQ(gFlashStoreDevice.Delta, ExpectedDelta(chosen));
  EXPECT_EQ(Stored(A()), c.mainAfter);
  if (withSpare) {
    EXPECT_EQ(Stored(B()), c.spareAfter);
  }
  if (c.noWrite) {
    EXPECT_EQ(part_->Operations(), 0u);
    EXPECT_EQ(part_->Enables(), 0u);
  }
  // EFI_ERROR is false for warnings, so the cases that return NEW or FRESH go on to the image
  // checks.
  if (EFI_ERROR(c.status)) return;

  // The image is the chosen area; a re-created store is empty.
  EXPECT_EQ(image_, Area(chosen));
  EXPECT_EQ(bodyOffset, kBody);
  // A re-created store holds neither marker; its first body byte is still erased.
  const uint8_t marker = c.status == EFI_WARN_WRITE_FAILURE ? 0xFF
                         : chosen == A()                    ? kMarkerA
                                                            : kMarkerB;
  EXPECT_EQ(image_[kBody], marker);
  if (c.status == EFI_WARN_WRITE_FAILURE) {
    // The whole body must be erased, 0x4000 - 96 = 16288 bytes, not just the byte where the marker
    // would be.
    EXPECT_EQ(std::count(image_.begin() + kBody, image_.end(), 0xFF),
              static_cast<long>(kArea - kBody));
    if (withSpare) {  // the old area keeps a header
      EXPECT_EQ(HeaderSize(Area(chosen == A() ? B() : A()).data()), 72u);
    }
  }
}

// Going from 0xFC through 0xF8 and 0xF0 to 0xE0 only clears bits, so an area can move on to its
// next state without an erase. The type is int because ER is negative.
constexpr int F8 = 0xF8, F0 = 0xF0, FC = 0xFC, E0 = 0xE0, FF = 0xFF, ER = kErasedArea;
// NEW marks a store that had to be created again and FRESH an area just taken into use; both are
// warnings and the store can be used.
constexpr EFI_STATUS OK = EFI_SUCCESS, NEW = EFI_WARN_WRITE_FAILURE, FRESH = EFI_WARN_STALE_DATA;

// In Rewriting_Rewriting neither area is usable, so the main area first gets an empty store and a
// rewrite then moves it to the spare, which ends as 0xE0 and 0xF0 with B chosen. In
// Rewriting_Superseded the spare is usable and keeps its 0xE0. With no-write a fresh area yields
// plain success because it is not taken into use, and two unusable areas yield
// EFI_VOLUME_CORRUPTED with Main unmoved.
INSTANTIATE_TEST_SUITE_P(
    States, LoadAreaPairingTest,
    ::testing::Values(
        // A fresh area is taken into use (0xF0); a usable loser is marked superseded (0xE0).
        Pairing{"Fresh_Fresh", F8, F8, false, Chosen::A, FRESH, F0, E0},
        Pairing{"Fresh_InUse", F8, F0, false, Chosen::A, FRESH, F0, E0},
        Pairing{"Fresh_Rewriting", F8, FC, false, Chosen::A, FRESH, F0, FC},
        Pairing{"Fresh_Superseded", F8, E0, false, Chosen::A, FRESH, F0, E0},
        Pairing{"Fresh_Erased", F8, ER, false, Chosen::A, FRESH, F0, FF},
        Pairing{"InUse_Fresh", F0, F8, false, Chosen::B, FRESH, E0, F0},
        Pairing{"InUse_InUse", F0, F0, false, Chosen::A, OK, F0, E0},
        Pairing{"InUse_Rewriting", F0, FC, false, Chosen::A, OK, F0, FC},
        Pairing{"InUse_Superseded", F0, E0, false, Chosen::A, OK, F0, E0},
        Pairing{"InUse_Erased", F0, ER, false, Chosen::A, OK, F0, FF},
        Pairing{"Rewriting_Fresh", FC, F8, false, Chosen::B, FRESH, FC, F0},
        Pairing{"Rewriting_InUse", FC, F0, false, Chosen::B, OK, FC, F0},
        Pairing{"Rewriting_Rewriting", FC, FC, false, Chosen::B, NEW, E0, F0},
        Pairing{"Rewriting_Superseded", FC, E0, false, Chosen::B, OK, FC, E0},
        Pairing{"Rewriting_Erased", FC, ER, false, Chosen::B, NEW, E0, F0},
        Pairing{"Superseded_Fresh", E0, F8, false, Chosen::B, FRESH, E0, F0},
        Pairing{"Superseded_InUse", E0, F0, false, Chosen::B, OK, E0, F0},
        Pairing{"Superseded_Rewriting", E0, FC, false, Chosen::A, OK, E0, FC},
        Pairing{"Superseded_Superseded", E0, E0, false, Chosen::A, OK, E0, E0},
        Pairing{"Superseded_Erased", E0, ER, false, Chosen::A, OK, E0, FF},
        Pairing{"Erased_Fresh", ER, F8, false, Chosen::B, FRESH, FF, F0},
        Pairing{"Erased_InUse", ER, F0, false, Chosen::B, OK, FF, F0},
        Pairing{"Erased_Rewriting", ER, FC, false, Chosen::B, NEW, E0, F0},
        Pairing{"Erased_Superseded", ER, E0, false, Chosen::B, OK, FF, E0},
        Pairing{"Erased_Erased", ER, ER, false, Chosen::B, NEW, E0, F0},
        // One area: re-created in place, and usable (0xF0) afterwards.
        Pairing{"Fresh_None", F8, kNoSpare, false, Chosen::A, FRESH, F0, 0},
        Pairing{"InUse_None", F0, kNoSpare, false, Chosen::A, OK, F0, 0},
        Pairing{"Rewriting_None", FC, kNoSpare, false, Chosen::A, NEW, F0, 0},
        Pairing{"Superseded_None", E0, kNoSpare, false, Chosen::A, OK, E0, 0},
        Pairing{"Erased_None", ER, kNoSpare, false, Chosen::A, NEW, F0, 0},
        // No-write: the same choice, nothing written.
        Pairing{"NoWrite_Fresh_InUse", F8, F0, true, Chosen::A, OK, F8, F0},
        Pairing{"NoWrite_InUse_Fresh", F0, F8, true, Chosen::B, OK, F0, F8},
        Pairing{"NoWrite_Rewriting_Erased", FC, ER, true, Chosen::A, EFI_VOLUME_CORRUPTED, FC, FF},
        Pairing{"NoWrite_Erased_Erased", ER, ER, true, Chosen::A, EFI_VOLUME_CORRUPTED, FF, FF},
        Pairing{"NoWrite_Erased_None", ER, kNoSpare, true, Chosen::A, EFI_VOLUME_CORRUPTED, FF, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The limits follow the 256-byte prefixes read before the choice: with a spare 511 is one byte
// short of two prefixes, and without one 255 is one short of a single prefix. The size is refused
// before the flash is read.
TEST_F(FlashDeviceTest, LoadAreaRefusesImagesTooSmallForTheHeaders) {
  MakePart(true);
  EXPECT_EQ(ops()->LoadArea(ops(), image(), 255, FALSE, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ops()->LoadArea(ops(), image(), 511, FALSE, nullptr), EFI_OUT_OF_RESOURCES);
  MakePart(false);
  EXPECT_EQ(ops()->LoadArea(ops(), image(), 255, FALSE, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(part_->Reads(), 0u);
}

TEST_F(FlashDeviceTest, LoadAreaReturnsReadErrorsUnchanged) {
  MakePart(true);
  PutArea(A(), F0, kMarkerA);
  for (uint64_t read = 1; read <= 3; ++read) {  // main prefix, spare prefix, whole area
    // Each pass needs a device as at boot, no fault left from the pass before and a read count
    // from zero; otherwise `read` would not pick the intended call.
    Reboot();
    part_->ClearFaults();
    part_->ResetCounters();
    part_->FailCall(host::FlashCall::Read, read);
    EXPECT_EQ(Load(), EFI_DEVICE_ERROR) << "read " << read;
    EXPECT_EQ(part_->Operations(), 0u);
  }
}

TEST_F(FlashDeviceTest, LoadAreaRejectsAWrongVolumeLength) {
  MakePart(false);
  PutArea(A(), F8, kMarkerA);
  *part_->At(A() + AREA_FV_LENGTH_OFFSET) = 0x00;  // FvLength 0x4000 -> 0x4000 with low byte 0
  *part_->At(A() + AREA_FV_LENGTH_OFFSET + 2) = 0x01;
  // Setting byte 2 of the little-endian length to 0x01 turns 0x4000 into 0x14000, which no longer
  // matches the area size.
  UINT32 bodyOffset = 0;
  EXPECT_EQ(Load(false, &bodyOffset), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Stored(A()), F8);  // a fresh area with a wrong length is not taken into use
  // The body offset is handed out even though the length check fails.
  EXPECT_EQ(bodyOffset, kBody);
}

TEST_F(FlashDeviceTest, LoadAreaFindsTheStateByteOfALongExtensionHeader) {
  // Extension header at 200 with 100 bytes: HeaderSize 304, State byte at 327, past the first
  // 256 bytes read before the choice.
  MakePart(false);
  std::vector<uint8_t> area = host::BuildFlashArea({.areaSize = kArea, .extHeaderSize = 20});
  // Wipes the extension header and file header that the builder placed at 72, so that the ones set
  // by hand below are the only ones found.
  std::fill(area.begin() + 72, area.begin() + 400, 0xFF);
  // Only the low byte is written; the high byte is already 0 because the builder's offset was 72.
  area[AREA_EXT_HEADER_OFFSET_OFFSET] = 200;
  // The size field is four bytes and the fill above left 0xFF in each, so the upper three are
  // cleared one by one. 200 + 100 = 300 rounds up to 304, and 304 + 24 gives the body offset 328.
  area[200 + AREA_EXT_HEADER_SIZE_FIELD] = 100;
  area[200 + AREA_EXT_HEADER_SIZE_FIELD + 1] = 0;
  area[200 + AREA_EXT_HEADER_SIZE_FIELD + 2] = 0;
  area[200 + AREA_EXT_HEADER_SIZE_FIELD + 3] = 0;
  area[327] = AREA_STORED_IN_USE;
  area[328] = kMarkerA;
  part_->SetBytes(A(), area);
  UINT32 bodyOffset = 0;
  EXPECT_EQ(Load(false, &bodyOffset), EFI_SUCCESS);
  EXPECT_EQ(bodyOffset, 328u);
  EXPECT_EQ(image_[328], kMarkerA);
}

TEST_F(FlashDeviceTest, LoadAreaStopsWhenAFreshAreaCannotBeTakenIntoUse) {
  MakePart(false);
  PutArea(A(), F8, kMarkerA);
  part_->FailOperation(1);
  // A value LoadArea would not produce, to show that the output stays untouched when the State
  // write fails.
  UINT32 bodyOffset = 0x77;
  EXPECT_EQ(Load(false, &bodyOffset), EFI_DEVICE_ERROR);
  EXPECT_EQ(bodyOffset, 0x77u);
  EXPECT_EQ(Stored(A()), F8);
  EXPECT_EQ(image_[kStateOffset], F8);  // the image shows the flash
}

TEST_F(FlashDeviceTest, ReCreationWhoseRewriteFailsKeepsTheAreaRoles) {
  // Both areas of the new part are erased, so LoadArea has to create the store again.
  MakePart(true);
  part_->FailOperation(1);  // erasing the main area to give it a header
  EXPECT_EQ(Load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(gFlashStoreDevice.Main, A());
  EXPECT_EQ(gFlashStoreDevice.Spare, B());
}

// --- Rewrite ---

TEST_F(FlashDeviceTest, RewriteMarksTheOldAreaBeforeTheNewOne) {
  LoadHealthy(true);
  // BeginRewrite already makes B the device's Main, although B is stored as 0xFC and A still as
  // 0xF0. A boot at this point would choose A, so the old records must stay intact in A.
  ASSERT_EQ(ops()->BeginRewrite(ops(), image(), kArea), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreDevice.Main, B());
  EXPECT_EQ(gFlashStoreDevice.Spare, A());
  EXPECT_EQ(gFlashStoreDevice.Delta, ExpectedDelta(B()));
  EXPECT_EQ(Stored(B()), FC);
  EXPECT_EQ(image_[kStateOffset], FC);
  EXPECT_EQ(std::count(image_.begin() + kBody, image_.end(), 0xFF),
            static_cast<long>(kArea - kBody));
  EXPECT_EQ(image_, Area(B()));
  EXPECT_EQ(Stored(A()), F0);
  EXPECT_EQ(Area(A())[kBody], kMarkerA);

  const std::vector<uint8_t> records(kMarkerSize, 0x3C);
  // ProgramRange runs between BeginWrite, which enables flash writes, and EndWrite, which disables
  // them.
  ASSERT_TRUE(ops()->BeginWrite(ops(), image(), kArea));
  ASSERT_TRUE(ops()->ProgramRange(ops(), image() + kBody, records.size(), records.data()));
  ASSERT_TRUE(ops()->EndWrite(ops(), image(), kArea));
  // EndRewrite with FALSE completes the switch by two State writes. Between them A holds 0xE0 and
  // B 0xFC; superseded is still usable and rewriting is not, so a boot there finds the old
  // content.
  ASSERT_EQ(ops()->EndRewrite(ops(), FALSE, image()), EFI_SUCCESS);
  EXPECT_EQ(Stored(A()), E0);
  EXPECT_EQ(Stored(B()), F0);
  EXPECT_EQ(image_, Area(B()));

  // The State-byte writes in order: the receiving header (0xFC), old 0xE0, new 0xF0.
  std::vector<std::pair<uint64_t, uint8_t>> stateWrites;
  for (const auto& entry : part_->LogOf(host::FlashCall::Write)) {
    const uint64_t area = entry.address < B() ? A() : B();
    const uint64_t state = area + kStateOffset;
    // The first comparison must hold before the subtraction, which is unsigned and would wrap for
    // a write that starts behind the State byte.
    if (entry.address <= state && state - entry.address < entry.size) {
      stateWrites.emplace_back(area, entry.data[state - entry.address]);
    }
  }
  EXPECT_EQ(stateWrites,
            (std::vector<std::pair<uint64_t, uint8_t>>{{B(), 0xFC}, {A(), 0xE0}, {B(), 0xF0}}));
  EXPECT_EQ(ops()->EndRewrite(ops(), FALSE, image()), EFI_NOT_STARTED);  // nothing open
}

// Power cuts at every point of a rewrite: after the reboot the old content is in use until the
// new area has been marked in use, and the new content after that.
struct Cut {
  // Operations are numbered across the whole rewrite, so one number names one erase or write.
  const char* name;
  uint64_t operation;  // 1 erase, 2 header, 3 records, 4 old State, 5 new State
  bool during;         // during the operation, with half of its bytes done
};

class RewritePowerCutTest : public FlashDeviceTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(RewritePowerCutTest, OldContentWinsUntilTheNewAreaIsInUse) {
  const Cut& c = GetParam();
  LoadHealthy(true);
  if (c.during) {
    // An erase is cut after 0x2000 bytes, two of the four blocks.
    part_->CutPowerDuring(c.operation, c.operation == 1 ? kArea / 2 : 0);
  } else {
    part_->CutPowerAfter(c.operation);
  }
  const std::vector<uint8_t> records(kMarkerSize, 0x3C);
  // `done` stops the sequence at the first failing step, as a caller would. EndWrite still runs
  // after a failed program, so each successful BeginWrite has its counterpart.
  bool done = ops()->BeginRewrite(ops(), image(), kArea) == EFI_SUCCESS;
  if (done) {
    done = ops()->BeginWrite(ops(), image(), kArea) &&
           ops()->ProgramRange(ops(), image() + kBody, records.size(), records.data());
    (void)ops()->EndWrite(ops(), image(), kArea);
  }
  if (done) done = ops()->EndRewrite(ops(), FALSE, image()) == EFI_SUCCESS;
  // This abandon runs while the part has no power, so it cannot repair anything in flash; recovery
  // depends on the State bytes alone.
  if (!done) (void)ops()->EndRewrite(ops(), TRUE, image());
  // Shows that the cut did take place; without it the case would prove nothing about recovery.
  EXPECT_FALSE(part_->PowerOn());

  part_->RestorePower();
  Reboot();
  const EFI_STATUS status = Load();
  // A warning is acceptable here, since the store only has to be usable.
  EXPECT_FALSE(EFI_ERROR(status)) << status;
  // Marking B as in use is the deciding write. Until it is complete, A wins with 0xF0 or 0xE0
  // against an erased or 0xFC area in B.
  const bool newContent = c.operation == 5 && !c.during;
  EXPECT_EQ(image_[kBody], newContent ? 0x3C : kMarkerA);
  EXPECT_EQ(gFlashStoreDevice.Main, newContent ? B() : A());
}

// AfterErase leaves 0xF0 against an erased spare, AfterHeader and AfterRecords 0xF0 against 0xFC,
// and AfterOldState 0xE0 against 0xFC. A wins in each of them.
INSTANTIATE_TEST_SUITE_P(
    Points, RewritePowerCutTest,
    ::testing::Values(Cut{"AfterErase", 1, false}, Cut{"DuringErase", 1, true},
                      Cut{"AfterHeader", 2, false}, Cut{"DuringHeader", 2, true},
                      Cut{"AfterRecords", 3, false}, Cut{"AfterOldState", 4, false},
                      Cut{"DuringNewState", 5, true}, Cut{"AfterNewState", 5, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Abandoning needs no repair of A, because BeginRewrite changed neither its State byte nor its
// records; Main, Spare and Delta just go back.
TEST_F(FlashDeviceTest, FailedRewriteReturnsToThePreviousArea) {
  LoadHealthy(true);
  ASSERT_EQ(ops()->BeginRewrite(ops(), image(), kArea), EFI_SUCCESS);
  EXPECT_EQ(ops()->EndRewrite(ops(), TRUE, image()), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreDevice.Main, A());
  EXPECT_EQ(gFlashStoreDevice.Spare, B());
  EXPECT_EQ(gFlashStoreDevice.Delta, ExpectedDelta(A()));
  EXPECT_EQ(Stored(A()), F0);
  EXPECT_EQ(Area(A())[kBody], kMarkerA);
  // Settled: a second abandon changes nothing.
  EXPECT_EQ(ops()->EndRewrite(ops(), TRUE, image()), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreDevice.Main, A());
}

TEST_F(FlashDeviceTest, BeginRewriteThatFailsLeavesTheAreaInUseAndItsImage) {
  struct Case {
    const char* name;
    std::function<void(host::FlashChip&)> fault;
  };
  // Operation 1 is the erase of the receiving area and operation 2 the write of its header.
  const Case cases[] = {
      {"Enable", [](host::FlashChip& p) { p.FailCall(host::FlashCall::Enable, 1); }},
      {"Erase", [](host::FlashChip& p) { p.FailOperation(1); }},
      {"Header", [](host::FlashChip& p) { p.FailOperation(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new part for each case also gets rid of the fault armed for the previous one.
    LoadHealthy(true);
    const std::vector<uint8_t> before = image_;
    c.fault(*part_);
    EXPECT_EQ(ops()->BeginRewrite(ops(), image(), kArea), EFI_DEVICE_ERROR);
    EXPECT_EQ(gFlashStoreDevice.Main, A());
    EXPECT_EQ(gFlashStoreDevice.Delta, ExpectedDelta(A()));
    // The image must again show the records of A, since A is still the store in use.
    EXPECT_EQ(image_, before);
    // A caller may abandon after a failed BeginRewrite as well, and flash writes must end up
    // disabled.
    EXPECT_EQ(ops()->EndRewrite(ops(), TRUE, image()), EFI_SUCCESS);
    EXPECT_EQ(gFlashStoreDevice.Main, A());
    EXPECT_EQ(part_->Enabled(), false);
  }
}

TEST_F(FlashDeviceTest, BeginRewriteWithoutSpareErasesTheOnlyArea) {
  LoadHealthy(false);
  // Fills the body so that the erase can be seen; the Load that follows brings the pattern into
  // the image.
  PatternBody(A());
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // The separate status tells the caller that the old records are gone from flash, with no second
  // area to go back to. The header and its 0xF0 State byte are there again when the call returns.
  EXPECT_EQ(ops()->BeginRewrite(ops(), image(), kArea), STORE_REWRITE_IN_PLACE);
  EXPECT_EQ(gFlashStoreDevice.Main, A());
  EXPECT_EQ(std::count(image_.begin() + kBody, image_.end(), 0xFF),
            static_cast<long>(kArea - kBody));
  EXPECT_EQ(image_, Area(A()));
  EXPECT_EQ(Stored(A()), F0);
  EXPECT_EQ(ops()->EndRewrite(ops(), FALSE, image()), EFI_SUCCESS);
}

TEST_F(FlashDeviceTest, BeginRewriteRebuildsAMissingHeader) {
  LoadHealthy(true);
  std::fill(image_.begin(), image_.end(), 0xFF);  // the image lost its header
  // An image full of 0xFF has no header to copy, so BeginRewrite has to build one.
  ASSERT_EQ(ops()->BeginRewrite(ops(), image(), kArea), EFI_SUCCESS);
  EXPECT_EQ(HeaderSize(image()), 72u);
  EXPECT_EQ(image_, Area(B()));
  // The old area was left an empty store in use, so it wins until the rewrite completes.
  EXPECT_EQ(HeaderSize(Area(A()).data()), 72u);
  EXPECT_EQ(Stored(A()), F0);
  EXPECT_EQ(Area(A())[kBody], 0xFF);
  ASSERT_EQ(ops()->EndRewrite(ops(), FALSE, image()), EFI_SUCCESS);
  EXPECT_EQ(Stored(A()), E0);
  EXPECT_EQ(Stored(B()), F0);
}

// --- EraseRange ---

TEST_F(FlashDeviceTest, ErasedImageRangeNeverTouchesTheFlash) {
  LoadHealthy(true);
  PatternBody(A());  // the flash holds data the image does not show
  // One range starts on a block boundary and the other has an odd start and length, since the
  // shortcut must not depend on alignment.
  for (const auto& [offset, size] : {std::pair<size_t, size_t>{0x1000, 0x800}, {0x1003, 77}}) {
    std::fill(image_.begin() + offset, image_.begin() + offset + size, 0xFF);
    // Succeeds without BeginWrite, because EraseRange judges by the image and finds nothing to
    // erase.
    EXPECT_TRUE(ops()->EraseRange(ops(), image() + offset, size));
  }
  EXPECT_TRUE(ops()->EraseRange(ops(), image() + 0x1000, 0));
  EXPECT_EQ(part_->Log().size(), 0u);
  EXPECT_NE(*part_->At(A() + 0x1003), 0xFF);
}

TEST_F(FlashDeviceTest, ErasingPartOfABlockKeepsTheRestOfIt) {
  struct Case {
    size_t offset;
    size_t size;
  };
  // In order: inside a block, across the edge of two blocks with 0x10 bytes in each, a whole
  // block, the start of a block, and the last 7 bytes of the area.
  for (const Case& c : {Case{0x1000 + 100, 10}, Case{0x1FF0, 0x20}, Case{0x2000, 0x1000},
                        Case{0x1000, 5}, Case{kArea - 7, 7}}) {
    SCOPED_TRACE(c.offset);
    LoadHealthy(true);
    PatternBody(A());
    ASSERT_EQ(Load(), EFI_SUCCESS);
    // Taken from the flash after the pattern went in, so that a neighbouring byte lost by the
    // block erase shows up as a difference.
    std::vector<uint8_t> expected = Area(A());
    std::fill(expected.begin() + c.offset, expected.begin() + c.offset + c.size, 0xFF);
    ASSERT_TRUE(ops()->BeginWrite(ops(), image(), kArea));
    EXPECT_TRUE(ops()->EraseRange(ops(), image() + c.offset, c.size));
    (void)ops()->EndWrite(ops(), image(), kArea);
    EXPECT_EQ(Area(A()), expected);
    EXPECT_EQ(image_, expected);
    // The slots that held the block edges must be free again, or later erases would run out of
    // them.
    EXPECT_EQ(gScratchPool.BusyMask, 0);
  }
}

TEST_F(FlashDeviceTest, EdgePreservationFailsCleanly) {
  struct Case {
    const char* name;
    std::function<void(FlashDeviceTest&)> fault;
    bool erased;  // the flash erase ran
  };
  // Three slots of 16 bytes. The range at 0x1000 + 100 leaves 100 bytes before it and 3986 after
  // it in the block, which do not fit. The lambda keeps a reference, so the buffer must outlive
  // the loop.
  std::vector<uint8_t> small(3 * 16);
  const Case cases[] = {
      {"SlotsBusy",
       [](FlashDeviceTest&) {
         for (int i = 0; i < 3; ++i)
           ASSERT_NE(AcquireScratch(1), nullptr);
       },
       false},
      {"SlotTooSmall", [&small](FlashDeviceTest&) { SetUpScratchPool(small.data(), 3 * 16); },
       false},
      {"EdgeReadFails", [](FlashDeviceTest& t) { t.part_->FailCall(host::FlashCall::Read, 2); },
       false},
      {"EraseFails", [](FlashDeviceTest& t) { t.part_->FailOperation(1); }, true},
      {"WriteBackFails", [](FlashDeviceTest& t) { t.part_->FailOperation(2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadHealthy(true);
    PatternBody(A());
    ASSERT_EQ(Load(), EFI_SUCCESS);
    part_->ResetCounters();
    // Needed in each pass, because SlotsBusy never frees its slots and SlotTooSmall replaces the
    // pool.
    SetUpScratchPool(scratch_.data(), static_cast<UINT32>(scratch_.size()));
    c.fault(*this);
    // Read after the fault is set up, since in SlotsBusy the slots are taken by the test and must
    // stay taken.
    const UINT8 busy = gScratchPool.BusyMask;
    ASSERT_TRUE(ops()->BeginWrite(ops(), image(), kArea));
    EXPECT_FALSE(ops()->EraseRange(ops(), image() + 0x1000 + 100, 10));
    (void)ops()->EndWrite(ops(), image(), kArea);
    EXPECT_EQ(gScratchPool.BusyMask, busy);  // the erase routine's slot is free again
    // The edges have to be saved before the block is erased; when a slot or a read is lacking, the
    // erase must not run and nothing is lost.
    EXPECT_EQ(part_->Erases(), c.erased ? 1u : 0u);
    // Even when the block was erased and its edges were not written back, the image shows what the
    // flash now holds.
    EXPECT_EQ(image_, Area(A()));
  }
}

// --- ProgramRange ---

TEST_F(FlashDeviceTest, ProgramRangeWritesFlashThenImage) {
  LoadHealthy(true);
  const std::vector<uint8_t> source(16, 0x11);
  ASSERT_TRUE(ops()->BeginWrite(ops(), image(), kArea));
  EXPECT_TRUE(ops()->ProgramRange(ops(), image() + 2000, source.size(), source.data()));
  // A record built in the image is programmed from the image itself.
  std::fill(image_.begin() + 3000, image_.begin() + 3008, 0x22);
  // Source and target are the same image bytes here, so the data must reach the flash before the
  // image is refreshed from it.
  EXPECT_TRUE(ops()->ProgramRange(ops(), image() + 3000, 8, image() + 3000));
  (void)ops()->EndWrite(ops(), image(), kArea);
  EXPECT_EQ(image_, Area(A()));
  EXPECT_EQ(image_[2000], 0x11);
  EXPECT_EQ(image_[3007], 0x22);
}

TEST_F(FlashDeviceTest, FailedProgramLeavesTheImageShowingTheFlash) {
  LoadHealthy(true);
  // The image holds 0xFF here and the source 0x11, so 0x5A can come only from reading the flash
  // back after the failure.
  part_->SetBytes(A() + 2000, std::vector<uint8_t>(16, 0x5A));  // flash and image differ here
  part_->FailOperation(1);
  const std::vector<uint8_t> source(16, 0x11);
  ASSERT_TRUE(ops()->BeginWrite(ops(), image(), kArea));
  EXPECT_FALSE(ops()->ProgramRange(ops(), image() + 2000, source.size(), source.data()));
  (void)ops()->EndWrite(ops(), image(), kArea);
  EXPECT_EQ(std::vector<uint8_t>(image_.begin() + 2000, image_.begin() + 2016),
            std::vector<uint8_t>(16, 0x5A));
}

TEST_F(FlashDeviceTest, RangesOutsideTheAreaAreRefused) {
  MakePart(true);
  uint8_t byte = 0;
  // Before LoadArea the device knows no area size.
  EXPECT_FALSE(ops()->ProgramRange(ops(), image(), 1, &byte));
  LoadHealthy(true);
  ASSERT_TRUE(ops()->BeginWrite(ops(), image(), kArea));
  // Offsets 0x3FFC to 0x4003: the first four bytes lie inside the area, but the range is refused
  // as a whole.
  EXPECT_FALSE(ops()->ProgramRange(ops(), image() + kArea - 4, 8, image()));
  EXPECT_FALSE(ops()->EraseRange(ops(), image() + kArea - 4, 8));
  EXPECT_FALSE(ops()->ProgramRange(ops(), image() + 8, 1, nullptr));
  // The last byte of the area is still accepted, and it accounts for the single operation counted
  // below.
  EXPECT_TRUE(ops()->ProgramRange(ops(), image() + kArea - 1, 1, image() + kArea - 1));
  (void)ops()->EndWrite(ops(), image(), kArea);
  EXPECT_EQ(part_->Operations(), 1u);
}

// --- VerifyArea ---

struct Verify {
  // The State bytes are those in place when VerifyArea runs, set after the load so that LoadArea
  // cannot change them.
  const char* name;
  int spare;      // stored State of the spare area, or kNoSpare
  int main;       // stored State of the main area; kErasedArea: its signature is gone
  uint8_t image;  // the image's stored State
  EFI_STATUS status;
};

class VerifyAreaTest : public FlashDeviceTest, public ::testing::WithParamInterface<Verify> {};

TEST_P(VerifyAreaTest, ComparesTheFlashStatesWithTheImage) {
  const Verify& c = GetParam();
  LoadHealthy(c.spare != kNoSpare);
  // What a flash tool or a lost write left behind.
  if (c.main == kErasedArea) {
    // Without its signature the area has no header that HeaderSize accepts, whatever its State
    // byte holds.
    part_->SetBytes(A() + AREA_SIGNATURE_OFFSET, {0xFF, 0xFF, 0xFF, 0xFF});
  } else {
    *part_->At(A() + kStateOffset) = static_cast<uint8_t>(c.main);
  }
  if (c.spare != kNoSpare) *part_->At(B() + kStateOffset) = static_cast<uint8_t>(c.spare);
  image_[kStateOffset] = c.image;
  EXPECT_EQ(ops()->VerifyArea(ops(), image()), c.status);
  EXPECT_EQ(part_->Operations(), 0u);
}

// A fresh area in either place means that new content was put into flash, hence EFI_MEDIA_CHANGED.
// Any other difference between main area and image is EFI_VOLUME_CORRUPTED. An image State of 0xFC
// inverts to 0x03, which lacks the data-valid bit, so it is refused although the flash agrees with
// it.
INSTANTIATE_TEST_SUITE_P(
    States, VerifyAreaTest,
    ::testing::Values(Verify{"Healthy", E0, F0, F0, EFI_SUCCESS},
                      Verify{"HealthyWithoutSpare", kNoSpare, F0, F0, EFI_SUCCESS},
                      Verify{"SpareErased", FF, F0, F0, EFI_SUCCESS},
                      Verify{"SpareRewriting", FC, F0, F0, EFI_SUCCESS},
                      Verify{"ToolWroteMain", E0, F8, F0, EFI_MEDIA_CHANGED},
                      Verify{"ToolWroteMainWithoutSpare", kNoSpare, F8, F0, EFI_MEDIA_CHANGED},
                      Verify{"SpareFresh", F8, F0, F0, EFI_MEDIA_CHANGED},
                      Verify{"SpareInUseToo", F0, F0, F0, EFI_SUCCESS},
                      Verify{"MainSuperseded", F0, E0, F0, EFI_VOLUME_CORRUPTED},
                      Verify{"MainDiffersWithoutSpare", kNoSpare, E0, F0, EFI_VOLUME_CORRUPTED},
                      Verify{"MainSignatureGone", E0, kErasedArea, F0, EFI_VOLUME_CORRUPTED},
                      Verify{"ImageNotDataValid", E0, FC, FC, EFI_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashDeviceTest, VerifyAreaRefusesAnImageWithoutHeader) {
  LoadHealthy(true);
  // One changed byte is enough to spoil the signature.
  image_[AREA_SIGNATURE_OFFSET] = 0;
  EXPECT_EQ(ops()->VerifyArea(ops(), image()), EFI_INVALID_PARAMETER);
}

// --- Status codes ---

struct Report {
  const char* name;
  // A plain function pointer, so the actions cannot capture and get the fixture as their argument.
  void (*action)(FlashDeviceTest& t);
  ReportList boot;     // reports while booting
  ReportList runtime;  // once the OS runs
};

class StatusCodeTest : public FlashDeviceTest, public ::testing::WithParamInterface<Report> {};

TEST_P(StatusCodeTest, StopAtRuntimeExceptTheEraseRoutines) {
  const Report& c = GetParam();
  for (bool runtime : {false, true}) {
    SCOPED_TRACE(runtime ? "runtime" : "boot");
    LoadHealthy(true);
    PatternBody(A());
    ASSERT_EQ(Load(), EFI_SUCCESS);
    part_->ResetCounters();
    // Set after the load, so that the store is brought up as at boot in both passes and only the
    // action runs under the runtime flag.
    gVarSmmFlags.Runtime = runtime;
    // The machine keeps collecting reports over both passes, so the comparison starts from the
    // count reached here.
    const size_t from = Reports().size();
    c.action(*this);
    EXPECT_EQ(ReportsSince(from), runtime ? c.runtime : c.boot);
    gVarSmmFlags.Runtime = false;
  }
}

// The range lies inside a block, so the erase is operation 1 and writing the saved edges back is
// operation 2. The actions pick the failing step by that number.
void EraseInBlock(FlashDeviceTest& t) {
  StoreOps* ops = t.ops();
  ASSERT_TRUE(ops->BeginWrite(ops, t.image(), kArea));
  EXPECT_FALSE(ops->EraseRange(ops, t.image() + 0x1000 + 100, 10));
  (void)ops->EndWrite(ops, t.image(), kArea);
}

constexpr auto E = test::kErrorReport;
constexpr auto P = test::kProgressReport;

// When the edges cannot be written back, both the write and the erase routine report at boot; at
// runtime the write routine is silent and one report remains. BeginRewrite reports progress before
// it enables writes, so RewriteEnableFails gives progress first and then the error.
INSTANTIATE_TEST_SUITE_P(
    Reports, StatusCodeTest,
    ::testing::Values(
        Report{"EnableFails",
               [](FlashDeviceTest& t) {
                 t.part_->FailCall(host::FlashCall::Enable, 1);
                 EXPECT_FALSE(t.ops()->BeginWrite(t.ops(), t.image(), kArea));
               },
               {E},
               {}},
        Report{"DisableFails",
               [](FlashDeviceTest& t) {
                 t.part_->FailCall(host::FlashCall::Disable, 1);
                 ASSERT_TRUE(t.ops()->BeginWrite(t.ops(), t.image(), kArea));
                 EXPECT_FALSE(t.ops()->EndWrite(t.ops(), t.image(), kArea));
               },
               {},
               {}},
        Report{"ProgramFails",
               [](FlashDeviceTest& t) {
                 t.part_->FailOperation(1);
                 const uint8_t bytes[4] = {};
                 ASSERT_TRUE(t.ops()->BeginWrite(t.ops(), t.image(), kArea));
                 EXPECT_FALSE(t.ops()->ProgramRange(t.ops(), t.image() + 2000, 4, bytes));
                 (void)t.ops()->EndWrite(t.ops(), t.image(), kArea);
               },
               {E},
               {}},
        Report{"EraseFails",
               [](FlashDeviceTest& t) {
                 t.part_->FailOperation(1);
                 EraseInBlock(t);
               },
               {E},
               {E}},
        Report{"EdgeWriteBackFails",
               [](FlashDeviceTest& t) {
                 t.part_->FailOperation(2);
                 EraseInBlock(t);
               },
               {E, E},  // the write routine's, then the erase routine's
               {E}},
        Report{"Rewrite",
               [](FlashDeviceTest& t) {
                 EXPECT_EQ(t.ops()->BeginRewrite(t.ops(), t.image(), kArea), EFI_SUCCESS);
                 EXPECT_EQ(t.ops()->EndRewrite(t.ops(), TRUE, t.image()), EFI_SUCCESS);
               },
               {P},
               {}},
        Report{"RewriteEnableFails",
               [](FlashDeviceTest& t) {
                 t.part_->FailCall(host::FlashCall::Enable, 1);
                 EXPECT_EQ(t.ops()->BeginRewrite(t.ops(), t.image(), kArea), EFI_DEVICE_ERROR);
               },
               {P, E},
               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- ConvertPointers ---

constexpr UINTN kVirtualOffset = 0x100000000ULL;
// Globals, because ConvertPointer is a plain function pointer with no context argument.
int gConversions = 0;
EFI_STATUS gConvertAnswer = EFI_SUCCESS;

EFI_STATUS EFIAPI ShiftPointer(UINTN, VOID** address) {
  ++gConversions;
  // Fails without touching the address, as a pointer missing from the virtual map would be left
  // alone.
  if (EFI_ERROR(gConvertAnswer)) return gConvertAnswer;
  *address = reinterpret_cast<VOID*>(reinterpret_cast<UINTN>(*address) + kVirtualOffset);
  return EFI_SUCCESS;
}

TEST_F(FlashDeviceTest, ConvertPointersFollowsTheVirtualMap) {
  for (bool withSpare : {true, false}) {
    SCOPED_TRACE(withSpare ? "spare" : "no spare");
    LoadHealthy(withSpare);
    EFI_RUNTIME_SERVICES runtime{};
    runtime.ConvertPointer = ShiftPointer;
    // Points at a local of this pass, and is cleared below before that local goes out of scope.
    gFrame.RuntimeServices = &runtime;
    gConversions = 0;
    const FlashStoreDevice before = gFlashStoreDevice;
    // The image moves by another distance than the flash does, so Delta has to be computed again
    // from both new addresses; keeping the old value would fail the check.
    uint8_t* newImage = image() + 0x40;
    ASSERT_EQ(ops()->ConvertPointers(ops(), newImage), EFI_SUCCESS);
    const FlashStoreDevice after = gFlashStoreDevice;
    gFlashStoreDevice = before;  // the converted table is not callable here

    // Without a spare, its address 0 is not converted: adding the offset would turn it into a
    // non-zero value that looks like a real area.
    EXPECT_EQ(gConversions, withSpare ? 12 : 11);
    EXPECT_EQ(after.Main, before.Main + kVirtualOffset);
    EXPECT_EQ(after.Spare, withSpare ? before.Spare + kVirtualOffset : 0);
    EXPECT_EQ(after.Delta, static_cast<INT64>(after.Main - reinterpret_cast<uintptr_t>(newImage)));
    EXPECT_EQ(reinterpret_cast<UINTN>(after.Flash),
              reinterpret_cast<UINTN>(before.Flash) + kVirtualOffset);
    EXPECT_EQ(reinterpret_cast<UINTN>(after.Ops.LoadArea),
              reinterpret_cast<UINTN>(before.Ops.LoadArea) + kVirtualOffset);
    EXPECT_EQ(reinterpret_cast<UINTN>(after.Ops.BeginWrite),
              reinterpret_cast<UINTN>(before.Ops.BeginWrite) + kVirtualOffset);

    gConvertAnswer = EFI_INVALID_PARAMETER;
    // Each conversion is refused here, so the operation table stays callable for the next check.
    EXPECT_EQ(ops()->ConvertPointers(ops(), newImage), EFI_INVALID_PARAMETER);
    gConvertAnswer = EFI_SUCCESS;
    gFrame.RuntimeServices = nullptr;
    // The system table carries a runtime services pointer as well, so both are cleared to leave no
    // way to reach ConvertPointer.
    gFrame.SystemTable = nullptr;
    EXPECT_EQ(ops()->ConvertPointers(ops(), newImage), EFI_UNSUPPORTED);
  }
}

}  // namespace
