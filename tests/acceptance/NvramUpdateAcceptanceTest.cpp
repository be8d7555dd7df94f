// A firmware-update driver's view of VarSmm.efi: the NVRAM update protocol carrying the variables
// that must survive into a new NVRAM image or onto new flash areas, and the variable check
// protocol's properties and handlers, which take effect once the platform locks down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "host/FlashArea.h"
#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

// The NVRAM update protocol: two functions, the interface pointer first.
struct NvramUpdateProtocol {
  EFI_STATUS(EFIAPI* MigrateIntoImage)
  (NvramUpdateProtocol* This, VOID* Image, UINTN Size, BOOLEAN Apply);
  EFI_STATUS(EFIAPI* SwitchFlashArea)
  (NvramUpdateProtocol* This, EFI_PHYSICAL_ADDRESS NewMain, EFI_PHYSICAL_ADDRESS NewSpare,
   UINTN Size);
};

// A variable property: revision (1), flags (bit 0 read-only), required attributes, size range.
struct VariableProperty {
  UINT16 Revision;
  UINT16 Flags;
  UINT32 Attributes;
  UINT64 MinSize;
  UINT64 MaxSize;
};
static_assert(sizeof(VariableProperty) == 24);

typedef EFI_STATUS(EFIAPI* CheckHandler)(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes,
                                         UINTN Size, VOID* Data);

// The variable check protocol: three functions and the 8-byte protocol-call field.
struct VariableCheckProtocol {
  EFI_STATUS(EFIAPI* RegisterCheckHandler)(CheckHandler Handler);
  EFI_STATUS(EFIAPI* SetVariableProperty)(CHAR16* Name, EFI_GUID* Guid, VariableProperty* Property);
  EFI_STATUS(EFIAPI* GetVariableProperty)(CHAR16* Name, EFI_GUID* Guid, VariableProperty* Property);
  UINT64 ProtocolCallField;
};
static_assert(sizeof(VariableCheckProtocol) == 32);

constexpr size_t kArea = 0x10000;
constexpr uint8_t kFresh = 0xF8;  // state byte of a complete area a flash tool has just written
const EFI_GUID kHiiGuid = Guid("1B838190-4625-4EAD-ABC9-CD5E6AF18FE0");
const EFI_GUID kWildcardGuid = Guid("2FE2CBFC-B9AA-4A93-AB5B-40173B581C42");

// A variable of the flash store the scenarios start from, and whether it is one that must survive
// an NVRAM update: the keep list, "BootOrder" and the boot options it lists.
struct StoreVariable {
  const char16_t* name;
  const EFI_GUID* guid;
  const char* data;
  bool kept;
};
const uint8_t kBootOrder[] = {0x01, 0x00, 0x03, 0x00, 0x0A, 0x00};  // 0001, 0003, 000A (missing)
const StoreVariable kStore[] = {
    {u"BootOrder", &kGlobalVariableGuid, nullptr, true},
    {u"Boot0001", &kGlobalVariableGuid, "option-1", true},
    {u"Boot0002", &kGlobalVariableGuid, "option-2", false},  // not in the boot order
    {u"Boot0003", &kGlobalVariableGuid, "option-3", true},
    {u"ConOut", &kGlobalVariableGuid, "con-out", true},
    {u"ConIn", &kGlobalVariableGuid, "con-in", true},
    {u"Lang", &kGlobalVariableGuid, "eng", false},
    {u"HiiDBSize", &kHiiGuid, "hii", true},
    {u"AnyName", &kWildcardGuid, "wild", true},  // every name of that GUID is kept
    {u"Scratch", &kTestGuid, "scratch", false},
};

std::vector<uint8_t> DataOf(const StoreVariable& variable) {
  if (variable.data == nullptr)
    return std::vector<uint8_t>(std::begin(kBootOrder), std::end(kBootOrder));
  return Bytes(variable.data);
}

test::VariableContent Record(const std::u16string& name, const EFI_GUID& guid,
                             const std::vector<uint8_t>& data) {
  return test::Variable(name, guid, data, kRecordRuntime);
}

// An NVRAM volume as a firmware update or a flash tool supplies it: the area headers with the
// NVRAM file, then the records.
std::vector<uint8_t> NvramVolume(size_t size, const std::vector<test::VariableContent>& records,
                                 uint8_t state = 0xF0) {
  host::FlashAreaLayout layout;
  layout.areaSize = size;
  layout.stateByte = state;
  std::vector<uint8_t> volume = host::BuildFlashArea(layout);
  const size_t body = host::LayoutHeaderSize(layout) + 24;
  test::StoreImageBuilder builder(size, static_cast<uint32_t>(body));
  for (const test::VariableContent& record : records)
    builder.AppendVariable(record);
  std::copy(builder.image().begin() + static_cast<std::ptrdiff_t>(body), builder.image().end(),
            volume.begin() + static_cast<std::ptrdiff_t>(body));
  return volume;
}

// What a firmware update brings along: a variable of its own and its own ConOut.
std::vector<test::VariableContent> UpdateRecords() {
  return {Record(u"FromUpdate", kTestGuid, Bytes("update")),
          Record(u"ConOut", kGlobalVariableGuid, Bytes("update-con"))};
}

// The variables an area or image must hold after the keep-list variables were carried into one
// that held UpdateRecords(): the update's own values win over the store's.
std::vector<ImageVariable> CarriedOver() {
  std::vector<ImageVariable> expected;
  for (const test::VariableContent& record : UpdateRecords())
    expected.push_back({record.name, record.guid, kNv | kBs | kRt, record.data});
  for (const StoreVariable& variable : kStore) {
    if (variable.kept && std::u16string(variable.name) != u"ConOut") {
      expected.push_back({variable.name, *variable.guid, kNv | kBs | kRt, DataOf(variable)});
    }
  }
  return expected;
}

const ImageVariable* FindIn(const std::vector<ImageVariable>& variables, const std::u16string& name,
                            const EFI_GUID& guid) {
  for (const ImageVariable& variable : variables) {
    if (variable.name == name && SameGuid(variable.guid, guid)) return &variable;
  }
  return nullptr;
}

// The store image holds exactly the expected variables (any order), with their data.
void ExpectHoldsExactly(const std::vector<ImageVariable>& held,
                        const std::vector<ImageVariable>& expected) {
  for (const ImageVariable& variable : expected) {
    SCOPED_TRACE(Text(variable.name));
    const ImageVariable* found = FindIn(held, variable.name, variable.guid);
    ASSERT_NE(found, nullptr) << "missing";
    EXPECT_EQ(found->data, variable.data);
    EXPECT_EQ(std::count_if(held.begin(), held.end(),
                            [&](const ImageVariable& v) {
                              return v.name == variable.name && SameGuid(v.guid, variable.guid);
                            }),
              1);
  }
  for (const ImageVariable& variable : held) {
    EXPECT_NE(FindIn(expected, variable.name, variable.guid), nullptr)
        << Text(variable.name) << " should not be there";
  }
}

// The SMM variable protocol serves exactly these of the fixture's names: the expected ones with
// their data, every other fixture variable not at all.
void ExpectServed(const VariableServices* services, const std::vector<ImageVariable>& expected) {
  for (const ImageVariable& variable : expected) {
    SCOPED_TRACE(Text(variable.name));
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(Board::ProtocolGet(services, variable.name, variable.guid, &attributes, &data),
              EFI_SUCCESS);
    EXPECT_EQ(attributes, variable.attributes);
    EXPECT_EQ(data, variable.data);
  }
  for (const StoreVariable& variable : kStore) {
    if (FindIn(expected, variable.name, *variable.guid) != nullptr) continue;
    EXPECT_EQ(Board::ProtocolGet(services, variable.name, *variable.guid, nullptr, nullptr),
              EFI_NOT_FOUND)
        << Text(variable.name) << " should be gone";
  }
}

class NvramUpdateTest : public AcceptanceTest {
 protected:
  // Boots on a flash store holding the fixture's variables.
  Board& BootOnStore(const BoardConfig& config) {
    Board& board = MakeBoard(config);
    test::StoreImageBuilder records = board.AreaBuilder();
    for (const StoreVariable& variable : kStore)
      records.AppendVariable(Record(variable.name, *variable.guid, DataOf(variable)));
    board.WriteMainArea(records);
    EXPECT_EQ(board.Boot(), EFI_SUCCESS);
    return board;
  }
  NvramUpdateProtocol* Update() {
    return static_cast<NvramUpdateProtocol*>(machine().FindSmmProtocol(kNvramUpdateGuid));
  }
  // A reboot of the platform on the same flash cells, with the NvStoreHob of config.
  Board& Reboot(const BoardConfig& config) {
    const std::vector<uint8_t> cells = board().flash()->Cells();
    RemakeMachine({});
    Board& next = MakeBoard(config);
    next.flash()->Cells() = cells;
    EXPECT_EQ(next.Boot(), EFI_SUCCESS);
    return next;
  }
};

// The fixture's variables as the live store serves them.
std::vector<ImageVariable> Original() {
  std::vector<ImageVariable> original;
  for (const StoreVariable& variable : kStore)
    original.push_back({variable.name, *variable.guid, kNv | kBs | kRt, DataOf(variable)});
  return original;
}

TEST_F(NvramUpdateTest, MigrateIntoImageRefusesBadArguments) {
  Board& board = BootOnStore({});
  NvramUpdateProtocol* update = Update();
  ASSERT_NE(update, nullptr);

  struct Row {
    const char* label;
    size_t size;        // the volume's own size (FvLength)
    size_t passedSize;  // the Size argument
    bool apply;
    std::function<void(std::vector<uint8_t>&)> damage;
    EFI_STATUS status;
    bool nullImage = false;
  };
  auto put = [](size_t offset, std::vector<uint8_t> bytes) {
    return [offset, bytes](std::vector<uint8_t>& volume) {
      std::copy(bytes.begin(), bytes.end(), volume.begin() + static_cast<std::ptrdiff_t>(offset));
    };
  };
  const auto none = [](std::vector<uint8_t>&) {};
  const Row rows[] = {
      {"no image", kArea, kArea, false, none, EFI_INVALID_PARAMETER, true},
      {"size 0", kArea, 0, false, none, EFI_INVALID_PARAMETER},
      {"size 0 with apply", kArea, 0, true, none, EFI_INVALID_PARAMETER},
      {"apply to a smaller volume", kArea / 2, kArea / 2, true, none, EFI_BAD_BUFFER_SIZE},
      {"apply to a larger volume", 2 * kArea, 2 * kArea, true, none, EFI_BAD_BUFFER_SIZE},
      {"apply, other size and a bad signature", kArea / 2, kArea / 2, true,
       put(40, {'_', 'F', 'V', 'X'}), EFI_BAD_BUFFER_SIZE},
      {"bad signature", kArea, kArea, false, put(40, {'_', 'F', 'V', 'X'}), EFI_VOLUME_CORRUPTED},
      {"bad signature with apply", kArea, kArea, true, put(40, {'_', 'F', 'V', 'X'}),
       EFI_VOLUME_CORRUPTED},
      {"header length 64", kArea, kArea, false, put(48, {64, 0}), EFI_VOLUME_CORRUPTED},
      {"extension header offset 64", kArea, kArea, false, put(52, {64, 0}), EFI_VOLUME_CORRUPTED},
      {"extension header of 8 bytes", kArea, kArea, false,
       [](std::vector<uint8_t>& volume) {
         volume[52] = 72;
         volume[72 + 16] = 8;
         volume[72 + 17] = volume[72 + 18] = volume[72 + 19] = 0;
       },
       EFI_VOLUME_CORRUPTED},
      {"FvLength short of the size", kArea, kArea, false, put(32, {0, 0xF0, 0, 0, 0, 0, 0, 0}),
       EFI_VOLUME_CORRUPTED},
      {"size short of FvLength", kArea, kArea - 0x1000, false, none, EFI_VOLUME_CORRUPTED},
      {"erased volume", kArea, kArea, false,
       [](std::vector<uint8_t>& volume) { std::fill(volume.begin(), volume.end(), 0xFF); },
       EFI_VOLUME_CORRUPTED},
  };
  const std::vector<uint8_t> cells = board.flash()->Cells();
  const uint64_t operations = board.flash()->Operations();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<uint8_t> volume = NvramVolume(row.size, UpdateRecords());
    row.damage(volume);
    const std::vector<uint8_t> before = volume;
    EXPECT_EQ(update->MigrateIntoImage(update, row.nullImage ? nullptr : volume.data(),
                                       row.passedSize, row.apply),
              row.status);
    EXPECT_TRUE(volume == before) << "the refused image was changed";
  }
  EXPECT_TRUE(board.flash()->Cells() == cells) << "a refused migration changed the flash";
  EXPECT_EQ(board.flash()->Operations(), operations);
  ExpectServed(board.SmmVariable(), Original());
}

// A volume too short to hold the headers its own fields describe is not a store: it is refused
// and nothing beyond its Size bytes is touched.
TEST_F(NvramUpdateTest, MigrateIntoImageRefusesAVolumeWithoutRoomForItsHeaders) {
  BootOnStore({});
  NvramUpdateProtocol* update = Update();
  ASSERT_NE(update, nullptr);
  for (size_t size : {size_t{48}, size_t{80}}) {
    SCOPED_TRACE(size);
    // A whole area's headers with FvLength claiming just size bytes: what lies beyond size is
    // not the caller's image, even though it reads like the rest of a volume.
    std::vector<uint8_t> backing = NvramVolume(kArea, {});
    const uint64_t length = size;
    std::memcpy(&backing[32], &length, 8);
    const std::vector<uint8_t> before = backing;
    EXPECT_EQ(update->MigrateIntoImage(update, backing.data(), size, false), EFI_VOLUME_CORRUPTED);
    EXPECT_TRUE(backing == before) << "bytes of a refused image were written";
  }
}

// Without Apply only the caller's image changes: the keep-list variables, "BootOrder" and the
// boot options it lists join the image's own variables, which keep their values.
TEST_F(NvramUpdateTest, MigrateIntoImageWithoutApplyFillsOnlyTheCallersImage) {
  Board& board = BootOnStore({});
  NvramUpdateProtocol* update = Update();
  ASSERT_NE(update, nullptr);
  const std::vector<uint8_t> cells = board.flash()->Cells();
  const uint64_t operations = board.flash()->Operations();
  // A volume of the store's size, and a smaller one, which only an applying caller may not pass.
  for (size_t size : {kArea, kArea / 2}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> backing = NvramVolume(size, UpdateRecords());
    backing.resize(size + 0x1000, 0x5A);  // a canary after the image
    const std::vector<uint8_t> before = backing;
    ASSERT_EQ(update->MigrateIntoImage(update, backing.data(), size, false), EFI_SUCCESS);
    const size_t body = host::InspectFlashArea(backing.data(), size).bodyOffset;
    ASSERT_NE(body, 0u);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(body),
                           backing.begin()))
        << "the image's headers changed";
    EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(size), before.end(),
                           backing.begin() + static_cast<std::ptrdiff_t>(size)))
        << "bytes after the image were written";
    ExpectHoldsExactly(ParseStore(backing.data(), size, body, true), CarriedOver());
  }
  EXPECT_TRUE(board.flash()->Cells() == cells) << "the live store's flash changed";
  EXPECT_EQ(board.flash()->Operations(), operations);
  ExpectServed(board.SmmVariable(), Original());
}

// With Apply the filled image becomes the store: served at once, held by the flash area in use,
// and found again by the next boot on the same cells.
TEST_F(NvramUpdateTest, MigrateIntoImageWithApplyMakesTheImageTheStore) {
  Board& board = BootOnStore({});
  NvramUpdateProtocol* update = Update();
  ASSERT_NE(update, nullptr);
  std::vector<uint8_t> volume = NvramVolume(kArea, UpdateRecords());
  ASSERT_EQ(update->MigrateIntoImage(update, volume.data(), volume.size(), true), EFI_SUCCESS);
  ExpectHoldsExactly(ParseStore(volume.data(), volume.size(), board.AreaBodyOffset(), true),
                     CarriedOver());

  ExpectServed(board.SmmVariable(), CarriedOver());
  const std::vector<uint8_t> area = board.AreaInUse();
  ASSERT_FALSE(area.empty()) << "no flash area in use";
  ExpectHoldsExactly(ParseStore(area.data(), area.size(), board.AreaBodyOffset(), true),
                     CarriedOver());
  // The store goes on taking writes where the image left it.
  ASSERT_EQ(
      Board::ProtocolSet(board.SmmVariable(), u"AfterUpdate", kTestGuid, kNv | kBs, Bytes("after")),
      EFI_SUCCESS);

  Board& next = Reboot({});
  ExpectServed(next.SmmVariable(), CarriedOver());
  std::vector<uint8_t> data;
  EXPECT_EQ(Board::ProtocolGet(next.SmmVariable(), u"AfterUpdate", kTestGuid, nullptr, &data),
            EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("after"));
}

// A flash part with room for the old areas (0 and kArea) and new ones (2 kArea and 3 kArea).
BoardConfig FourAreaPart() {
  BoardConfig config;
  config.flashSize = 4 * kArea;
  return config;
}

TEST_F(NvramUpdateTest, SwitchFlashAreaRefusalsLeaveTheStoreWhereItIs) {
  Board& board = BootOnStore(FourAreaPart());
  NvramUpdateProtocol* update = Update();
  ASSERT_NE(update, nullptr);
  host::FlashChip& flash = *board.flash();
  const uint64_t base = flash.Base();
  const uint64_t newMain = base + 2 * kArea, newSpare = base + 3 * kArea;

  struct Row {
    const char* label;
    uint64_t main;
    uint64_t spare;
    size_t size;
    // What the flash tool left: damage to the new main volume, and a programmed spare byte.
    std::function<void(std::vector<uint8_t>&)> damage;
    EFI_STATUS status;
    int64_t spareByte = -1;  // offset in the new spare area of a byte programmed to 0x7F
  };
  const auto none = [](std::vector<uint8_t>&) {};
  auto fileByte = [](size_t offset, uint8_t value) {
    return [offset, value](std::vector<uint8_t>& volume) { volume[72 + offset] = value; };
  };
  const Row rows[] = {
      {"size 0", newMain, newSpare, 0, none, EFI_INVALID_PARAMETER},
      {"main below the window", base - kArea, newSpare, kArea, none, EFI_SECURITY_VIOLATION},
      {"main running past the window", base + 3 * kArea + 0x1000, 0, kArea, none,
       EFI_SECURITY_VIOLATION},
      {"spare past the window", newMain, base + 4 * kArea, kArea, none, EFI_SECURITY_VIOLATION},
      {"main wrapping the address space", ~uint64_t{0} - 0x7FFF, newSpare, kArea, none,
       EFI_SECURITY_VIOLATION},
      {"spare wrapping the address space", newMain, ~uint64_t{0} - 0x7FFF, kArea, none,
       EFI_SECURITY_VIOLATION},
      {"spare with one programmed byte", newMain, newSpare, kArea, none, EFI_SECURITY_VIOLATION,
       0x4321},
      {"spare with its last byte programmed", newMain, newSpare, kArea, none,
       EFI_SECURITY_VIOLATION, static_cast<int64_t>(kArea - 1)},
      {"erased main", newMain, newSpare, kArea,
       [](std::vector<uint8_t>& volume) { std::fill(volume.begin(), volume.end(), 0xFF); },
       EFI_SECURITY_VIOLATION},
      {"main file of type 0x02", newMain, newSpare, kArea, fileByte(18, 0x02),
       EFI_SECURITY_VIOLATION},
      {"main file of another name", newMain, newSpare, kArea, fileByte(0, 0xCE),
       EFI_SECURITY_VIOLATION},
      {"main file 8 bytes short", newMain, newSpare, kArea, fileByte(20, (kArea - 72 - 8) & 0xFF),
       EFI_SECURITY_VIOLATION},
      {"size other than the main volume's", newMain, newSpare, kArea / 2, none,
       EFI_SECURITY_VIOLATION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    flash.SetBytes(newMain, std::vector<uint8_t>(2 * kArea, 0xFF));
    std::vector<uint8_t> volume = NvramVolume(kArea, UpdateRecords(), kFresh);
    row.damage(volume);
    flash.SetBytes(newMain, volume);
    if (row.spareByte >= 0) *flash.At(newSpare + static_cast<uint64_t>(row.spareByte)) = 0x7F;
    const std::vector<uint8_t> cells = flash.Cells();
    const uint64_t operations = flash.Operations();
    EXPECT_EQ(update->SwitchFlashArea(update, row.main, row.spare, row.size), row.status);
    EXPECT_TRUE(flash.Cells() == cells) << "a refused switch changed the flash";
    EXPECT_EQ(flash.Operations(), operations);
    ExpectServed(board.SmmVariable(), Original());
    // Writes still go to the old areas; the new ones stay as the tool left them.
    const std::vector<uint8_t> value = Bytes(row.label);
    ASSERT_EQ(board.SmiSet(u"Refused", kTestGuid, kNv | kBs | kRt, value), EFI_SUCCESS);
    const std::vector<uint8_t> area = board.AreaInUse();
    ASSERT_FALSE(area.empty());
    const std::vector<ImageVariable> held =
        ParseStore(area.data(), area.size(), board.AreaBodyOffset(), true);
    const ImageVariable* written = FindIn(held, u"Refused", kTestGuid);
    ASSERT_NE(written, nullptr) << "the write did not reach the old areas";
    EXPECT_EQ(written->data, value);
    EXPECT_TRUE(flash.Bytes(newMain, 2 * kArea) ==
                std::vector<uint8_t>(cells.begin() + 2 * kArea, cells.end()));
  }
}

// Platforms on which no switch can succeed: a store that does not live in flash, and flash areas
// outside the window the platform describes.
TEST_F(NvramUpdateTest, SwitchFlashAreaIsRefusedWithoutAFlashStoreOrWindow) {
  struct Row {
    const char* label;
    BoardConfig config;
    bool storeArea;  // write the fixture's store into the main area first
    EFI_STATUS status;
    bool servesStore;  // the store is the flash area's (a memory-only store is the DXE copy)
  };
  BoardConfig noHob = FourAreaPart();
  noHob.nvStoreHob = false;
  BoardConfig memoryOnly = FourAreaPart();
  memoryOnly.modeFlags = 0x08;
  BoardConfig shortWindow = FourAreaPart();
  shortWindow.windowLength = kArea;  // the spare area lies outside it
  const Row rows[] = {
      {"no NvStoreHob", noHob, false, EFI_UNSUPPORTED, false},
      {"memory-only store", memoryOnly, true, EFI_UNSUPPORTED, false},
      {"store areas outside the window", shortWindow, true, EFI_SECURITY_VIOLATION, true},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (!first) RemakeMachine({});
    first = false;
    Board& board = row.storeArea ? BootOnStore(row.config) : BootBoard(row.config);
    NvramUpdateProtocol* update = Update();
    ASSERT_NE(update, nullptr);
    const uint64_t newMain = board.flash()->Base() + 2 * kArea;
    board.flash()->SetBytes(newMain, NvramVolume(kArea, UpdateRecords(), kFresh));
    const std::vector<uint8_t> cells = board.flash()->Cells();
    EXPECT_EQ(update->SwitchFlashArea(update, newMain, newMain + kArea, kArea), row.status);
    EXPECT_TRUE(board.flash()->Cells() == cells);
    if (row.servesStore) ExpectServed(board.SmmVariable(), Original());
  }
}

// A switch onto new areas of the same size: the keep-list variables join what the new main area
// holds, the DXE copies follow, writes go to the new areas, and a boot whose NvStoreHob names the
// new areas finds everything.
TEST_F(NvramUpdateTest, SwitchFlashAreaCarriesTheKeptVariablesOntoTheNewAreas) {
  Board& board = BootOnStore(FourAreaPart());
  NvramUpdateProtocol* update = Update();
  ASSERT_NE(update, nullptr);
  const uint64_t newMain = board.flash()->Base() + 2 * kArea;
  const uint64_t newSpare = newMain + kArea;
  board.flash()->SetBytes(newMain, NvramVolume(kArea, UpdateRecords(), kFresh));
  board.ShadowStatus()[1] = 0;

  ASSERT_EQ(update->SwitchFlashArea(update, newMain, newSpare, kArea), EFI_SUCCESS);
  ExpectServed(board.SmmVariable(), CarriedOver());
  const std::vector<uint8_t> area = board.flash()->Bytes(newMain, kArea);
  EXPECT_EQ(host::InspectFlashArea(area).areaState, 0x0F) << "the new main area is not in use";
  ExpectHoldsExactly(ParseStore(area.data(), area.size(), board.AreaBodyOffset(), true),
                     CarriedOver());
  EXPECT_EQ(board.ShadowStatus()[0], 0);
  EXPECT_EQ(board.ShadowStatus()[1], 3);
  EXPECT_TRUE(board.DxeNv() == area) << "the DXE NV copy is not the new area";

  ASSERT_EQ(board.SmiSet(u"AfterSwitch", kTestGuid, kNv | kBs | kRt, Bytes("moved")), EFI_SUCCESS);
  const std::vector<uint8_t> written = board.flash()->Bytes(newMain, kArea);
  const std::vector<ImageVariable> held =
      ParseStore(written.data(), written.size(), board.AreaBodyOffset(), true);
  const ImageVariable* after = FindIn(held, u"AfterSwitch", kTestGuid);
  ASSERT_NE(after, nullptr) << "a write after the switch did not reach the new main area";

  BoardConfig moved = FourAreaPart();
  moved.mainOffset = 2 * kArea;
  Board& next = Reboot(moved);
  ExpectServed(next.SmmVariable(), CarriedOver());
  std::vector<uint8_t> data;
  EXPECT_EQ(next.SmiGet(u"AfterSwitch", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("moved"));
}

// A switch onto larger areas: the store grows to the new size (it then holds more than an old
// area could), the DXE copy of the old size can no longer follow, and the next boot on the larger
// areas serves it all.
TEST_F(NvramUpdateTest, SwitchFlashAreaOntoLargerAreasGrowsTheStore) {
  constexpr size_t kLarge = 2 * kArea;
  BoardConfig config;
  config.flashSize = 2 * kArea + 2 * kLarge;
  Board& board = BootOnStore(config);
  NvramUpdateProtocol* update = Update();
  ASSERT_NE(update, nullptr);
  const uint64_t newMain = board.flash()->Base() + 2 * kArea;
  board.flash()->SetBytes(newMain, NvramVolume(kLarge, UpdateRecords(), kFresh));
  const std::vector<uint8_t> dxeNv = board.DxeNv();

  ASSERT_EQ(update->SwitchFlashArea(update, newMain, newMain + kLarge, kLarge), EFI_SUCCESS);
  ExpectServed(board.SmmVariable(), CarriedOver());
  EXPECT_EQ(board.ShadowStatus()[0], 1) << "a DXE copy of the old size cannot be kept in step";
  EXPECT_TRUE(board.DxeNv() == dxeNv);

  // 80 KiB of new variables: more than an old area holds.
  const std::vector<uint8_t> block(0x1000, 0x3C);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::u16string name = u"Block" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    ASSERT_EQ(board.SmiSet(name, kTestGuid, kNv | kBs, block), EFI_SUCCESS);
  }

  BoardConfig moved = config;
  moved.areaSize = kLarge;
  moved.mainOffset = 2 * kArea;
  Board& next = Reboot(moved);
  ExpectServed(next.SmmVariable(), CarriedOver());
  for (int i = 0; i < 20; ++i) {
    const std::u16string name = u"Block" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    std::vector<uint8_t> data;
    EXPECT_EQ(Board::ProtocolGet(next.SmmVariable(), name, kTestGuid, nullptr, &data), EFI_SUCCESS);
    EXPECT_EQ(data, block);
  }
}

// --- The variable check protocol ---

VariableProperty Property(uint16_t flags, uint32_t attributes, uint64_t minSize, uint64_t maxSize,
                          uint16_t revision = 1) {
  return VariableProperty{revision, flags, attributes, minSize, maxSize};
}

bool SameProperty(const VariableProperty& a, const VariableProperty& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class VariableCheckTest : public AcceptanceTest {
 protected:
  VariableCheckProtocol* Check() {
    return static_cast<VariableCheckProtocol*>(machine().FindSmmProtocol(kVariableCheckGuid));
  }
  EFI_STATUS SetProperty(const std::u16string& name, const EFI_GUID& guid,
                         VariableProperty property) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    return Check()->SetVariableProperty(nameCopy.data(), &guidCopy, &property);
  }
  EFI_STATUS GetProperty(const std::u16string& name, const EFI_GUID& guid,
                         VariableProperty* property) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    return Check()->GetVariableProperty(nameCopy.data(), &guidCopy, property);
  }
  void ReadyToLock() {
    static uint8_t readyToLock = 0;
    ASSERT_EQ(machine().InstallSmmProtocol(kReadyToLockGuid, &readyToLock), EFI_SUCCESS);
  }
};

enum class Writer { Smi, SmmVariableProtocol, MailboxProtocol };

EFI_STATUS WriteThrough(Board& board, Writer writer, const std::u16string& name,
                        uint32_t attributes, const std::vector<uint8_t>& data) {
  switch (writer) {
    case Writer::Smi:
      return board.SmiSet(name, kTestGuid, attributes, data);
    case Writer::SmmVariableProtocol:
      return Board::ProtocolSet(board.SmmVariable(), name, kTestGuid, attributes, data);
    case Writer::MailboxProtocol:
      return Board::ProtocolSet(board.MailboxServices(), name, kTestGuid, attributes, data);
  }
  return EFI_ABORTED;
}

// A read-only property stops nothing while registration is open. Once the platform has locked
// down it stops writes through the SMI handler and the runtime-services entry, while a caller of
// the SMM variable protocol, inside SMM, is let past it.
TEST_F(VariableCheckTest, AReadOnlyPropertyTakesEffectAtReadyToLock) {
  Board& board = BootBoard();
  ASSERT_NE(Check(), nullptr);
  ASSERT_EQ(board.SmiSet(u"Guarded", kTestGuid, kNv | kBs | kRt, Bytes("v0")), EFI_SUCCESS);
  ASSERT_EQ(SetProperty(u"Guarded", kTestGuid, Property(1, 0, 0, 64)), EFI_SUCCESS);
  for (Writer writer : {Writer::Smi, Writer::SmmVariableProtocol, Writer::MailboxProtocol}) {
    EXPECT_EQ(WriteThrough(board, writer, u"Guarded", kNv | kBs | kRt, Bytes("open")), EFI_SUCCESS);
  }
  ReadyToLock();

  struct Row {
    const char* label;
    Writer writer;
    uint32_t attributes;
    const char* data;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"SMI write", Writer::Smi, kNv | kBs | kRt, "smi", EFI_WRITE_PROTECTED},
      {"SMI delete", Writer::Smi, 0, "", EFI_WRITE_PROTECTED},
      {"runtime-services write", Writer::MailboxProtocol, kNv | kBs | kRt, "rt",
       EFI_WRITE_PROTECTED},
      {"runtime-services append", Writer::MailboxProtocol, kNv | kBs | kRt | kAppend, "+",
       EFI_WRITE_PROTECTED},
      {"SMM variable protocol write", Writer::SmmVariableProtocol, kNv | kBs | kRt, "smm",
       EFI_SUCCESS},
  };
  std::vector<uint8_t> expected = Bytes("open");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(WriteThrough(board, row.writer, u"Guarded", row.attributes, Bytes(row.data)),
              row.status);
    if (row.status == EFI_SUCCESS) expected = Bytes(row.data);
    std::vector<uint8_t> data;
    EXPECT_EQ(board.SmiGet(u"Guarded", kTestGuid, nullptr, &data), EFI_SUCCESS);
    EXPECT_EQ(data, expected);
  }
  // Other variables are not affected.
  EXPECT_EQ(board.SmiSet(u"Unguarded", kTestGuid, kNv | kBs, Bytes("u")), EFI_SUCCESS);
}

// The attributes and size range of a property bind every writer once the platform has locked down,
// the SMM variable protocol included; a deletion carries no data and passes.
TEST_F(VariableCheckTest, PropertyAttributesAndSizesBindEveryWriterAfterReadyToLock) {
  Board& board = BootBoard();
  ASSERT_NE(Check(), nullptr);
  ASSERT_EQ(SetProperty(u"Sized", kTestGuid, Property(0, kNv | kBs, 2, 4)), EFI_SUCCESS);
  // Before the lock the property is not consulted.
  EXPECT_EQ(board.SmiSet(u"Sized", kTestGuid, kNv | kBs | kRt, Bytes("toolong")), EFI_SUCCESS);
  EXPECT_EQ(board.SmiSet(u"Sized", kTestGuid, 0, {}), EFI_SUCCESS);
  ReadyToLock();

  struct Row {
    const char* label;
    uint32_t attributes;
    const char* data;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"size within the range", kNv | kBs, "abc", EFI_SUCCESS},
      {"size at the maximum", kNv | kBs, "abcd", EFI_SUCCESS},
      {"one byte over the maximum", kNv | kBs, "abcde", EFI_INVALID_PARAMETER},
      {"one byte under the minimum", kNv | kBs, "a", EFI_INVALID_PARAMETER},
      {"other attributes", kNv | kBs | kRt, "abc", EFI_INVALID_PARAMETER},
      {"append of the required attributes", kNv | kBs | kAppend, "ab", EFI_SUCCESS},
      {"append under the minimum", kNv | kBs | kAppend, "a", EFI_INVALID_PARAMETER},
      {"deletion", 0, "", EFI_SUCCESS},
  };
  for (Writer writer : {Writer::Smi, Writer::SmmVariableProtocol, Writer::MailboxProtocol}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.label) + " through writer " +
                   std::to_string(static_cast<int>(writer)));
      EXPECT_EQ(WriteThrough(board, writer, u"Sized", row.attributes, Bytes(row.data)), row.status);
    }
  }
}

TEST_F(VariableCheckTest, PropertiesReadBackByNameAndPattern) {
  BootBoard();
  ASSERT_NE(Check(), nullptr);
  VariableProperty out{};
  // Nothing set yet: the fixed Boot#### row has no property of its own.
  EXPECT_EQ(GetProperty(u"Boot0001", kGlobalVariableGuid, &out), EFI_NOT_FOUND);

  const VariableProperty exact = Property(1, kNv | kBs | kRt, 1, 100);
  ASSERT_EQ(SetProperty(u"Boot0001", kGlobalVariableGuid, exact), EFI_SUCCESS);
  EXPECT_EQ(GetProperty(u"Boot0002", kGlobalVariableGuid, &out), EFI_NOT_FOUND);
  const VariableProperty pattern = Property(0, kNv | kBs | kRt, 4, 200);
  ASSERT_EQ(SetProperty(u"Boot####", kGlobalVariableGuid, pattern), EFI_SUCCESS);
  const VariableProperty replaced = Property(0, kNv | kBs, 8, 16);
  ASSERT_EQ(SetProperty(u"Custom", kTestGuid, Property(1, 0, 0, 0)), EFI_SUCCESS);
  ASSERT_EQ(SetProperty(u"Custom", kTestGuid, replaced), EFI_SUCCESS);

  struct Row {
    const char16_t* name;
    const EFI_GUID* guid;
    const VariableProperty* expected;  // null: EFI_NOT_FOUND
  };
  const Row rows[] = {
      {u"Boot0001", &kGlobalVariableGuid, &exact},  // the entry of its own name comes first
      {u"Boot0002", &kGlobalVariableGuid, &pattern},
      {u"Boot00A1", &kGlobalVariableGuid, &pattern},
      {u"Boot####", &kGlobalVariableGuid, &pattern},
      {u"Boot00a1", &kGlobalVariableGuid, nullptr},
      {u"Boot001", &kGlobalVariableGuid, nullptr},
      {u"Boot00001", &kGlobalVariableGuid, nullptr},
      {u"Boot0002", &kTestGuid, nullptr},
      {u"Driver0001", &kGlobalVariableGuid, nullptr},
      {u"Custom", &kTestGuid, &replaced},
      {u"custom", &kTestGuid, nullptr},
      {u"Custom", &kOtherGuid, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Text(row.name));
    VariableProperty got{};
    std::memset(&got, 0xEE, sizeof got);
    if (row.expected == nullptr) {
      EXPECT_EQ(GetProperty(row.name, *row.guid, &got), EFI_NOT_FOUND);
    } else {
      ASSERT_EQ(GetProperty(row.name, *row.guid, &got), EFI_SUCCESS);
      EXPECT_TRUE(SameProperty(got, *row.expected));
    }
  }
}

TEST_F(VariableCheckTest, MalformedRegistrationsAreRefused) {
  BootBoard();
  VariableCheckProtocol* check = Check();
  ASSERT_NE(check, nullptr);
  std::u16string name = u"Bad";
  std::u16string empty;
  EFI_GUID guid = kTestGuid;
  VariableProperty property = Property(1, 0, 0, 0);
  VariableProperty revision2 = Property(1, 0, 0, 0, 2);
  VariableProperty revision0 = Property(1, 0, 0, 0, 0);
  EXPECT_EQ(check->SetVariableProperty(name.data(), &guid, &revision2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->SetVariableProperty(name.data(), &guid, &revision0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->SetVariableProperty(empty.data(), &guid, &property), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->SetVariableProperty(nullptr, &guid, &property), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->SetVariableProperty(name.data(), nullptr, &property), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->SetVariableProperty(name.data(), &guid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->GetVariableProperty(name.data(), &guid, &property), EFI_NOT_FOUND)
      << "a refused property was registered";
  EXPECT_EQ(check->GetVariableProperty(empty.data(), &guid, &property), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->GetVariableProperty(name.data(), nullptr, &property), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->GetVariableProperty(name.data(), &guid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check->RegisterCheckHandler(nullptr), EFI_INVALID_PARAMETER);
}

// A check handler: vetoes writes of "Vetoed", counts its calls.
int gHandlerCalls = 0;
EFI_STATUS EFIAPI VetoHandler(CHAR16* name, EFI_GUID* /*guid*/, UINT32 /*attributes*/,
                              UINTN /*size*/, VOID* /*data*/) {
  ++gHandlerCalls;
  const std::u16string vetoed = u"Vetoed";
  for (size_t i = 0; i <= vetoed.size(); ++i) {
    if (name[i] != (i < vetoed.size() ? vetoed[i] : 0)) return EFI_SUCCESS;
  }
  return EFI_ACCESS_DENIED;
}
EFI_STATUS EFIAPI LateHandler(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  ADD_FAILURE() << "a handler registered after ready-to-lock was called";
  return EFI_SUCCESS;
}

// Registration closes at ready-to-lock and stays closed after the first SetVariable: handlers and
// properties registered before it are enforced, later ones refused, and reading still answers.
TEST_F(VariableCheckTest, RegistrationClosesAtReadyToLock) {
  Board& board = BootBoard();
  VariableCheckProtocol* check = Check();
  ASSERT_NE(check, nullptr);
  gHandlerCalls = 0;
  ASSERT_EQ(check->RegisterCheckHandler(&VetoHandler), EFI_SUCCESS);
  const VariableProperty before = Property(0, 0, 1, 8);
  ASSERT_EQ(SetProperty(u"Registered", kTestGuid, before), EFI_SUCCESS);
  EXPECT_EQ(board.SmiSet(u"Vetoed", kTestGuid, kNv | kBs, Bytes("open")), EFI_SUCCESS);
  EXPECT_EQ(gHandlerCalls, 0) << "a check handler was consulted before ready-to-lock";
  ReadyToLock();

  for (const char* moment : {"after ready-to-lock", "after the first SetVariable"}) {
    SCOPED_TRACE(moment);
    EXPECT_EQ(check->RegisterCheckHandler(&LateHandler), EFI_ACCESS_DENIED);
    EXPECT_EQ(SetProperty(u"Registered", kTestGuid, Property(1, 0, 0, 0)), EFI_ACCESS_DENIED);
    EXPECT_EQ(SetProperty(u"Late", kTestGuid, Property(1, 0, 0, 0)), EFI_ACCESS_DENIED);
    VariableProperty out{};
    ASSERT_EQ(GetProperty(u"Registered", kTestGuid, &out), EFI_SUCCESS);
    EXPECT_TRUE(SameProperty(out, before));
    EXPECT_EQ(GetProperty(u"Late", kTestGuid, &out), EFI_NOT_FOUND);
    for (Writer writer : {Writer::Smi, Writer::SmmVariableProtocol, Writer::MailboxProtocol}) {
      EXPECT_EQ(WriteThrough(board, writer, u"Vetoed", kNv | kBs, Bytes("locked")),
                EFI_ACCESS_DENIED);
    }
    EXPECT_GT(gHandlerCalls, 0);
  }
  std::vector<uint8_t> data;
  EXPECT_EQ(board.SmiGet(u"Vetoed", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("open"));
  EXPECT_EQ(board.SmiSet(u"Registered", kTestGuid, kNv | kBs, Bytes("123456789")),
            EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace acceptance
