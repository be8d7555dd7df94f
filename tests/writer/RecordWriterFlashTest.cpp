// The record writers over the flash back end on the emulated flash part: the order in which a
// record reaches the flash, failed flash steps and the repaired write position, and power cuts in
// the middle of a record followed by a fresh boot, where nothing may be programmed over bytes
// that are no longer erased.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "tests/backend/BackendFixture.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/services/RecordWriter.h"

namespace {

using host::FlashCall;
using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x4000;
constexpr uint32_t kBody = 96;
constexpr EFI_GUID kVendor = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0xA0A0A0A0, 0xB1B1, 0xC2C2, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr UINT32 NV_BS = 0x03;

class WriterFlashTest : public test::BackendTest {
 public:
  void TearDown() override {
    if (part_ != nullptr) {
      EXPECT_EQ(part_->Violations(), std::vector<std::string>{});
    }
    test::BackendTest::TearDown();
    part_.reset();
  }

  // A part whose main area holds a store in use with the records seed lays down.
  void MakePart(const std::function<void(test::StoreImageBuilder&)>& seed) {
    if (part_ != nullptr) {
      EXPECT_EQ(part_->Violations(), std::vector<std::string>{});
    }
    part_.reset();  // one part at a time
    part_ = std::make_unique<host::FlashChip>(kArea, false);
    ASSERT_EQ(part_->Install(machine()), EFI_SUCCESS);
    test::StoreImageBuilder area(kArea, kBody);
    const Bytes header = host::BuildFlashArea({.areaSize = kArea, .stateByte = AREA_STORED_IN_USE});
    area.SetBytes(0, Bytes(header.begin(), header.begin() + kBody));
    if (seed) seed(area);
    part_->SetBytes(part_->MainAddress(), area.image());
    Boot();
  }

  // A new boot: the device filled as start-up does, the area loaded into a fresh image, the
  // descriptor refreshed and scanned, the part's counters cleared.
  void Boot() {
    part_->RestorePower();
    part_->ClearFaults();
    gFlashStoreDevice = kFlashStoreDeviceTemplate;
    gFlashStoreDevice.Main = part_->MainAddress();
    FlashInterface* flash = nullptr;
    ASSERT_EQ(part_->Provider()->GetFlashInterface(&flash), EFI_SUCCESS);
    gFlashStoreDevice.Flash = flash;
    image_.assign(kArea, 0);
    UINT32 bodyOffset = 0;
    ASSERT_EQ(FlashStoreOps()->LoadArea(FlashStoreOps(), image_.data(), kArea, FALSE, &bodyOffset),
              EFI_SUCCESS);
    ASSERT_EQ(bodyOffset, kBody);
    store_ = StoreDescriptor{};
    store_.Image = image_.data();
    store_.Size = kArea;
    store_.BodyOffset = bodyOffset;
    store_.Flags = STORE_NON_VOLATILE;
    store_.Operations = FlashStoreOps();
    RefreshStore(&store_);
    ScanStore(&store_);
    part_->ResetCounters();
  }

  Bytes Flash() const { return part_->Bytes(part_->MainAddress(), kArea); }

  // The newest data of Name under Guid, or none when the store does not hold it.
  std::optional<Bytes> Read(const char16_t* name, const EFI_GUID& guid) {
    UINTN nameLength = 0;
    const NvarRecord* first = FindVariable(name, &guid, &store_, &nameLength);
    if (first == nullptr) return std::nullopt;
    UINTN size = 0;
    const UINT8* data = RecordData(first, nameLength, &store_, &size);
    if (data == nullptr) return std::nullopt;
    return Bytes(data, data + size);
  }

  EFI_STATUS Write(const char16_t* name, const EFI_GUID& guid, const Bytes& data) {
    return WriteFullRecord(name, &guid, NV_BS, data.size(), data.data(), &store_, nullptr, nullptr,
                           nullptr, 0);
  }

  EFI_STATUS Update(const char16_t* name, const EFI_GUID& guid, const Bytes& data) {
    UINTN nameLength = 0;
    const NvarRecord* first = FindVariable(name, &guid, &store_, &nameLength);
    if (first == nullptr) return EFI_NOT_FOUND;
    return WriteUpdateRecord(first, nameLength, NV_BS, data.size(), data.data(),
                             LastInChain(first, &store_), nullptr, &store_, store_.Operations);
  }

  // The kinds of the calls that reached the part, with the sizes of writes.
  std::vector<std::pair<FlashCall, size_t>> Calls() const {
    std::vector<std::pair<FlashCall, size_t>> calls;
    for (const auto& entry : part_->Log()) {
      if (entry.call != FlashCall::Read) {
        calls.emplace_back(entry.call, entry.call == FlashCall::Write ? entry.size : 0);
      }
    }
    return calls;
  }

  std::unique_ptr<host::FlashChip> part_;
  Bytes image_;
  StoreDescriptor store_{};
};

void SeedVar(test::StoreImageBuilder& area) {
  area.AppendVariable({.name = u"Var", .guid = kVendor, .data = {1, 2, 3}});
}

// --- Order of the flash steps ---

TEST_F(WriterFlashTest, GuidThenRecordThenSignatureThenLink) {
  MakePart(SeedVar);
  ASSERT_EQ(Write(u"New", kOther, {5, 6}), EFI_SUCCESS);
  const size_t full = 10 + 1 + 4 + 2;
  EXPECT_EQ(Calls(), (std::vector<std::pair<FlashCall, size_t>>{{FlashCall::Enable, 0},
                                                                {FlashCall::Write, 16},
                                                                {FlashCall::Write, full},
                                                                {FlashCall::Write, 4},
                                                                {FlashCall::Disable, 0}}));
  EXPECT_EQ(Flash(), image_);

  part_->ResetCounters();
  ASSERT_EQ(Update(u"Var", kVendor, {7}), EFI_SUCCESS);
  EXPECT_EQ(Calls(), (std::vector<std::pair<FlashCall, size_t>>{{FlashCall::Enable, 0},
                                                                {FlashCall::Write, 11},
                                                                {FlashCall::Write, 4},
                                                                {FlashCall::Write, 3},
                                                                {FlashCall::Disable, 0}}));
  EXPECT_EQ(Flash(), image_);

  // What a fresh boot finds is what the writers left.
  UINT8* freePointer = store_.FreePointer;
  Boot();
  EXPECT_EQ(store_.FreePointer, freePointer);
  EXPECT_EQ(Read(u"Var", kVendor), Bytes{7});
  EXPECT_EQ(Read(u"New", kOther), (Bytes{5, 6}));
}

TEST_F(WriterFlashTest, IdenticalUpdateTouchesNoFlash) {
  MakePart(SeedVar);
  ASSERT_EQ(Update(u"Var", kVendor, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_TRUE(part_->Log().empty());
}

// --- Failed steps of a first record ---

struct FullFault {
  const char* name;
  bool newGuid;  // the record needs a new GuidStore entry (programmed first)
  void (*inject)(host::FlashChip&);
  bool steppedOver;  // the free pointer ends after the record
  UINT16 guidsAdded;
};

class FullRecordFaultTest : public WriterFlashTest,
                            public ::testing::WithParamInterface<FullFault> {};

TEST_P(FullRecordFaultTest, RepairedPositionKeepsStoreWritable) {
  const FullFault& c = GetParam();
  MakePart(SeedVar);
  UINT8* freeBefore = store_.FreePointer;
  const UINT16 lastBefore = store_.LastRecordSize;
  const UINT16 guidsBefore = store_.GuidCount;
  c.inject(*part_);
  const Bytes data = {0xAA, 0xBB};
  const size_t size = 10 + 1 + 5 + data.size();  // "Fail"

  EXPECT_EQ(Write(u"Fail", c.newGuid ? kOther : kVendor, data), EFI_DEVICE_ERROR);
  EXPECT_EQ(part_->Disables(), 1u);  // the bracket is closed whatever failed
  EXPECT_EQ(Flash(), image_);
  EXPECT_EQ(store_.GuidCount, guidsBefore + c.guidsAdded);
  if (c.steppedOver) {
    EXPECT_EQ(store_.FreePointer, freeBefore + size);
    EXPECT_EQ(store_.LastRecordSize, 0);
  } else {
    EXPECT_EQ(store_.FreePointer, freeBefore);
    EXPECT_EQ(store_.LastRecordSize, lastBefore);
    EXPECT_EQ(Bytes(freeBefore, freeBefore + size), Bytes(size, 0xFF));
  }
  EXPECT_TRUE(IsStoreClean(&store_));
  EXPECT_EQ(Read(u"Fail", kVendor), std::nullopt);

  // The next write goes on at the repaired position, and a fresh boot agrees with it.
  ASSERT_EQ(Write(u"Later", kVendor, {4}), EFI_SUCCESS);
  UINT8* freePointer = store_.FreePointer;
  Boot();
  EXPECT_EQ(store_.FreePointer, freePointer);
  // A GuidStore entry whose record never completed is not counted by the rescan, so its slot
  // makes the store unclean until it is rewritten.
  EXPECT_EQ(IsStoreClean(&store_), c.guidsAdded == 0);
  EXPECT_EQ(Read(u"Later", kVendor), Bytes{4});
  EXPECT_EQ(Read(u"Var", kVendor), (Bytes{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FullRecordFaultTest,
    ::testing::Values(
        FullFault{"EnableFails", true, [](auto& p) { p.FailCall(FlashCall::Enable, 1); }, false, 0},
        FullFault{"GuidProgramFails", true, [](auto& p) { p.FailOperation(1); }, false, 0},
        FullFault{"RecordProgramFails", false, [](auto& p) { p.FailOperation(1); }, false, 0},
        FullFault{"RecordProgramFailsAfterGuid", true, [](auto& p) { p.FailOperation(2); }, false,
                  1},
        // The header reached the flash but the signature did not: the record is stepped over.
        FullFault{"SignatureFails", false, [](auto& p) { p.FailOperation(2); }, true, 0},
        FullFault{"SignatureFailsAfterGuid", true, [](auto& p) { p.FailOperation(3); }, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Failed steps of a continuation ---

struct UpdateFault {
  const char* name;
  uint64_t failingOperation;  // 1 record, 2 signature, 3 link
  bool steppedOver;
  bool clean;  // else the store must be rewritten (here: a fresh boot's scan) before writing
};

class UpdateFaultTest : public WriterFlashTest,
                        public ::testing::WithParamInterface<UpdateFault> {};

TEST_P(UpdateFaultTest, OldValueStaysVisible) {
  const UpdateFault& c = GetParam();
  MakePart(SeedVar);
  UINT8* freeBefore = store_.FreePointer;
  part_->FailOperation(c.failingOperation);

  EXPECT_EQ(Update(u"Var", kVendor, {9, 9}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Flash(), image_);
  const NvarRecord* first = FindVariable(u"Var", &kVendor, &store_, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(LastInChain(first, &store_), first);
  EXPECT_EQ(Read(u"Var", kVendor), (Bytes{1, 2, 3}));
  EXPECT_EQ(store_.FreePointer, c.steppedOver ? freeBefore + 12 : freeBefore);
  EXPECT_EQ(IsStoreClean(&store_), c.clean);

  if (!c.clean) {
    // Nothing is programmed over the unlinked record; the rescan of a new boot steps over it.
    const Bytes before = Flash();
    EXPECT_EQ(Write(u"Later", kOther, {4}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Flash(), before);
    Boot();
    EXPECT_TRUE(IsStoreClean(&store_));
    EXPECT_EQ(Read(u"Var", kVendor), (Bytes{1, 2, 3}));
  }
  ASSERT_EQ(Update(u"Var", kVendor, {9, 9}), EFI_SUCCESS);
  EXPECT_EQ(Read(u"Var", kVendor), (Bytes{9, 9}));
  Boot();
  EXPECT_EQ(Read(u"Var", kVendor), (Bytes{9, 9}));
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdateFaultTest,
                         ::testing::Values(UpdateFault{"RecordProgramFails", 1, false, true},
                                           UpdateFault{"SignatureFails", 2, true, true},
                                           UpdateFault{"LinkFails", 3, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Power cut in the middle of a record ---

struct PowerCut {
  const char* name;
  bool seeded;      // "Var" is in the store before; else the cut record is the only one
  size_t prefix;    // bytes of the record program that reached the flash
  bool cleanAfter;  // what the fresh boot's scan leaves
};

class PowerCutTest : public WriterFlashTest, public ::testing::WithParamInterface<PowerCut> {};

TEST_P(PowerCutTest, LaterWritesNeverProgramOverTheRemains) {
  const PowerCut& c = GetParam();
  MakePart(c.seeded ? SeedVar : nullptr);
  // With the GUID already stored the record is operation 1, else the GUID entry comes first.
  part_->CutPowerDuring(c.seeded ? 1 : 2, c.prefix);
  EXPECT_EQ(Write(u"Cut", kVendor, Bytes(8, 0x5C)), EFI_DEVICE_ERROR);

  Boot();
  EXPECT_EQ(Read(u"Cut", kVendor), std::nullopt);
  if (c.seeded) {
    EXPECT_EQ(Read(u"Var", kVendor), (Bytes{1, 2, 3}));
  }
  ASSERT_EQ(IsStoreClean(&store_), c.cleanAfter);

  const Bytes before = Flash();
  const EFI_STATUS status = Write(u"Later", kOther, {4, 4});
  if (!c.cleanAfter) {
    // A store that is not clean is rewritten by a reclaim; the writer itself refuses.
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Flash(), before);
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS);
  Boot();
  EXPECT_EQ(Read(u"Later", kOther), (Bytes{4, 4}));
  if (c.seeded) {
    EXPECT_EQ(Read(u"Var", kVendor), (Bytes{1, 2, 3}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, PowerCutTest,
    ::testing::Values(PowerCut{"OnlyErasedSignatureBytes", true, 2, true},
                      PowerCut{"HalfOfSize", true, 5, false},
                      PowerCut{"WholeHeaderStart", true, 6, true},
                      PowerCut{"IntoTheName", true, 12, true},
                      PowerCut{"AllButLastByte", true, 10 + 1 + 4 + 8 - 1, true},
                      // The GUID entry reached the flash, so its slot is no longer free.
                      PowerCut{"OnlyRecordSignatureBytes", false, 2, false},
                      PowerCut{"OnlyRecordHeader", false, 10, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Retirement ---

TEST_F(WriterFlashTest, RetirementProgramsOneByte) {
  struct Case {
    const char* name;
    void (*inject)(host::FlashChip&);
    EFI_STATUS status;
    uint64_t disables;
  };
  const Case cases[] = {
      {"Programmed", [](host::FlashChip&) {}, EFI_SUCCESS, 1},
      {"EnableFails", [](host::FlashChip& p) { p.FailCall(FlashCall::Enable, 1); },
       EFI_DEVICE_ERROR, 0},
      {"ProgramFails", [](host::FlashChip& p) { p.FailOperation(1); }, EFI_DEVICE_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakePart(SeedVar);
    const Bytes before = Flash();
    c.inject(*part_);
    auto* first = reinterpret_cast<NvarRecord*>(store_.FirstRecord);
    EXPECT_EQ(MarkDeleted(first, &store_), c.status);
    EXPECT_EQ(part_->Disables(), c.disables);
    EXPECT_EQ(Flash(), image_);
    Bytes expected = before;
    if (c.status == EFI_SUCCESS) expected[kBody + 9] &= 0x7F;
    EXPECT_EQ(Flash(), expected);
  }
}

}  // namespace
