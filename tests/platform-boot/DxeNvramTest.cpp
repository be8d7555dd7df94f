// The DXE-phase NVRAM driver's side as VarSmm meets it: "NvramMailBox" through the boot-time
// GetVariable, the store context and its descriptors, the completion function, and the NV copy
// with the body offset the driver's own store start-up gives the same flash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/DxeNvram.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/StoreBoot.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"

namespace {

constexpr size_t kArea = 0x10000;
constexpr EFI_GUID kVendor = {0x3C1B2A10, 0x4D5E, 0x6F70, {1, 2, 3, 4, 5, 6, 7, 8}};

class DxeNvramTest : public test::MachineTest {
 protected:
  // Reads the 64-bit address stored at the offset in the context, by memcpy so that alignment does
  // not matter. The result is null if the slot holds zero. It points at memory of the DXE driver,
  // so use it only while dxe lives.
  StoreDescriptor* Descriptor(host::DxeNvramDriver& dxe, size_t offset) {
    uint64_t address = 0;
    std::memcpy(&address, dxe.Context() + offset, sizeof address);
    return reinterpret_cast<StoreDescriptor*>(address);
  }
};

// One GetVariable call: size is the buffer size passed in, and sizeAfter what the call must leave
// in the same variable.
struct MailboxCase {
  const char* what;
  std::u16string name;
  EFI_GUID guid;
  bool mailboxExists;
  UINTN size;
  EFI_STATUS status;
  UINTN sizeAfter;
};

// The mailbox is 32 bytes. A shorter buffer, 31 or 0, gets EFI_BUFFER_TOO_SMALL and the needed
// size, while a larger one has its size reduced to 32. A name must match in full along with the
// GUID, so both a prefix and a longer name are not found.
TEST_F(DxeNvramTest, GetVariableServesOnlyTheMailbox) {
  const MailboxCase cases[] = {
      {"mailbox", u"NvramMailBox", kNvramMailboxGuid, true, 32, EFI_SUCCESS, 32},
      {"larger buffer", u"NvramMailBox", kNvramMailboxGuid, true, 100, EFI_SUCCESS, 32},
      {"size query", u"NvramMailBox", kNvramMailboxGuid, true, 0, EFI_BUFFER_TOO_SMALL, 32},
      {"one byte short", u"NvramMailBox", kNvramMailboxGuid, true, 31, EFI_BUFFER_TOO_SMALL, 32},
      {"other GUID", u"NvramMailBox", kVendor, true, 32, EFI_NOT_FOUND, 32},
      {"prefix of the name", u"NvramMail", kNvramMailboxGuid, true, 32, EFI_NOT_FOUND, 32},
      {"longer name", u"NvramMailBox2", kNvramMailboxGuid, true, 32, EFI_NOT_FOUND, 32},
      {"other variable", u"Setup", kVendor, true, 32, EFI_NOT_FOUND, 32},
      {"no mailbox", u"NvramMailBox", kNvramMailboxGuid, false, 32, EFI_NOT_FOUND, 32},
  };
  for (const MailboxCase& c : cases) {
    SCOPED_TRACE(c.what);
    host::FlashChip flash(kArea, false);
    host::DxeNvramConfig config;
    config.mailbox = c.mailboxExists;
    config.commitFlag = true;
    host::DxeNvramDriver dxe(machine(), flash, config);
    // Install has to come first: the call below goes through the Runtime Services table, as
    // VarSmm's own would.
    dxe.Install();
    EFI_GUID guid = c.guid;
    UINT32 attributes = 0;
    UINTN size = c.size;
    // The 0xEE fill shows what was written. After a success byte 32 must still hold it, so nothing
    // went past the mailbox, and after a failure byte 0 must.
    std::vector<uint8_t> data(100, 0xEE);
    std::u16string name = c.name;
    const EFI_STATUS status = machine().RuntimeServices()->GetVariable(
        reinterpret_cast<CHAR16*>(name.data()), &guid, &attributes, &size, data.data());
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.sizeAfter, size);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, attributes);
      EXPECT_EQ(dxe.MailboxBytes(), std::vector<uint8_t>(data.begin(), data.begin() + 32));
      EXPECT_EQ(0xEE, data[32]);
    } else {
      EXPECT_EQ(0xEE, data[0]);
    }
  }
}

// Each refused call has a single null among the required arguments. The attributes pointer is null
// throughout and the last call still succeeds, so that one is optional.
TEST_F(DxeNvramTest, GetVariableRefusesMissingArguments) {
  host::FlashChip flash(kArea, false);
  host::DxeNvramDriver dxe(machine(), flash);
  dxe.Install();
  EFI_RUNTIME_SERVICES* rt = machine().RuntimeServices();
  std::u16string name = u"NvramMailBox";
  EFI_GUID guid = kNvramMailboxGuid;
  UINTN size = 32;
  uint8_t data[32];
  auto* n = reinterpret_cast<CHAR16*>(name.data());
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(nullptr, &guid, nullptr, &size, data));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(n, nullptr, nullptr, &size, data));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(n, &guid, nullptr, nullptr, data));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(n, &guid, nullptr, &size, nullptr));
  EXPECT_EQ(EFI_SUCCESS, rt->GetVariable(n, &guid, nullptr, &size, data));
}

TEST_F(DxeNvramTest, MailboxPointsAtTheContextShadowStatusAndCompletion) {
  host::FlashChip flash(kArea, false);
  host::DxeNvramConfig config;
  config.commitFlag = true;
  // Values unlike the obvious defaults: an error status shows that the completion function returns
  // the configured one, and a volatile size other than kArea would reveal swapped descriptors.
  config.completionStatus = EFI_ACCESS_DENIED;
  config.volatileSize = 0x8000;
  host::DxeNvramDriver dxe(machine(), flash, config);
  MailboxData mailbox;
  // The mailbox bytes are available without Install, since this test reads the structure directly
  // and not through GetVariable.
  const std::vector<uint8_t> bytes = dxe.MailboxBytes();
  // Must hold before the memcpy below, which would otherwise read past the end of a shorter
  // vector.
  ASSERT_EQ(sizeof mailbox, bytes.size());
  std::memcpy(&mailbox, bytes.data(), sizeof mailbox);

  EXPECT_EQ(reinterpret_cast<uintptr_t>(dxe.Context()), mailbox.DxeStoreContext);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dxe.ShadowStatus()), mailbox.ShadowStatus);
  EXPECT_EQ(0, dxe.ShadowStatus()[0]);
  EXPECT_EQ(0, dxe.ShadowStatus()[1]);
  EXPECT_EQ(1, mailbox.CommitFlag);

  const StoreDescriptor* nv = Descriptor(dxe, DXE_CONTEXT_NV_DESCRIPTOR_OFFSET);
  const StoreDescriptor* vol = Descriptor(dxe, DXE_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET);
  ASSERT_NE(nullptr, nv);
  ASSERT_NE(nullptr, vol);
  // The descriptors point at the driver's own buffers, not at copies, so a change made through
  // Image is seen by the DXE side.
  EXPECT_EQ(dxe.NvBuffer().data(), nv->Image);
  EXPECT_EQ(kArea, nv->Size);
  EXPECT_EQ(dxe.NvBodyOffset(), nv->BodyOffset);
  EXPECT_EQ(dxe.VolatileBuffer().data(), vol->Image);
  EXPECT_EQ(0x8000u, vol->Size);
  EXPECT_EQ(0u, vol->BodyOffset);
  EXPECT_EQ(std::vector<uint8_t>(0x8000, 0xFF), dxe.VolatileBuffer());
  // The derived fields describe an empty store: no GUIDs, the free pointer at the body.
  EXPECT_EQ(nv->Image + nv->Size - 16, nv->GuidStoreTop);
  EXPECT_EQ(nv->Image + nv->BodyOffset, nv->FirstRecord);
  EXPECT_EQ(nv->FirstRecord, nv->FreePointer);
  EXPECT_EQ(0, nv->GuidCount);

  auto completion = reinterpret_cast<DXE_COMPLETION_FUNCTION>(mailbox.DxeCompletion);
  EXPECT_EQ(EFI_ACCESS_DENIED, completion());
  // A second call must return the same status and be counted, so the function is not used up by
  // its first call.
  EXPECT_EQ(EFI_ACCESS_DENIED, completion());
  EXPECT_EQ(2, dxe.CompletionCalls());
}

TEST_F(DxeNvramTest, DescriptorOfAStoreWithRecordsFindsItsFirstVariable) {
  host::FlashChip flash(kArea, false);
  // The body starts at offset 96, behind the area header that WriteFlashArea puts at offset 0. The
  // descriptor must find the same offset from the header in flash.
  test::StoreImageBuilder builder(kArea, 96);
  host::FlashAreaLayout layout;
  layout.areaSize = kArea;
  host::WriteFlashArea(builder.At(0), layout);
  test::VariableContent stale = test::Variable(u"Old", kVendor, {1});
  // An invalid record still takes up its space in the body, so FirstRecord has to step over it to
  // the live one.
  stale.options.valid = false;
  builder.AppendVariable(stale);
  const test::RecordOffsets live = builder.AppendVariable(test::Variable(u"Live", kVendor, {2}));
  // The flash must be filled before the driver is constructed, because the constructor already
  // takes the NV copy.
  flash.SetBytes(flash.MainAddress(), builder.image());

  host::DxeNvramDriver dxe(machine(), flash);
  const StoreDescriptor* nv = Descriptor(dxe, DXE_CONTEXT_NV_DESCRIPTOR_OFFSET);
  EXPECT_EQ(builder.image(), dxe.NvBuffer());
  EXPECT_EQ(96u, nv->BodyOffset);
  EXPECT_EQ(nv->Image + live.record, nv->FirstRecord);
  EXPECT_EQ(nv->Image + kArea, nv->FreePointer);  // not scanned
}

// A flash state and what the DXE copy must be taken from.
struct FlashCase {
  const char* what;
  bool spare;
  int mainState;   // stored State byte of a headed main area; -1: erased area
  int spareState;  // the same for the spare
  uint32_t mainExtension;
  const char* source;  // "main", "spare" or "formatted"
};

class DxeNvramFlashTest : public DxeNvramTest, public ::testing::WithParamInterface<FlashCase> {};

// Heads the area at address with state (unless erased) and marks it with one variable whose data
// names the area, so that the copy's source shows.
void HeadArea(host::FlashChip& flash, uint64_t address, int state, uint32_t extension,
              uint8_t mark) {
  if (state < 0) return;
  host::FlashAreaLayout layout;
  layout.areaSize = kArea;
  layout.stateByte = static_cast<uint8_t>(state);
  layout.extHeaderSize = extension;
  // The body offset follows from the header size, so an extension header moves the records. It is
  // worked out before the image builder, which needs it to place the variable.
  const uint32_t body = static_cast<uint32_t>(host::LayoutHeaderSize(layout) + 24);
  test::StoreImageBuilder builder(kArea, body);
  host::WriteFlashArea(builder.At(0), layout);
  builder.AppendVariable(test::Variable(u"Area", kVendor, {mark}));
  flash.SetBytes(address, builder.image());
}

// Checks two things for each flash state: which area the DXE copy comes from, and that the
// driver's start-up on the same flash arrives at the same size, body offset and header.
TEST_P(DxeNvramFlashTest, NvCopyMatchesTheStoreTheDriverLoads) {
  const FlashCase& c = GetParam();
  host::FlashChip flash(kArea, c.spare);
  HeadArea(flash, flash.MainAddress(), c.mainState, c.mainExtension, 1);
  if (c.spare) HeadArea(flash, flash.SpareAddress(), c.spareState, 0, 2);
  // Both areas are saved before a driver sees the flash, so the expected bytes do not depend on
  // what loading does to it.
  const std::vector<uint8_t> main = flash.Bytes(flash.MainAddress(), kArea);
  const std::vector<uint8_t> spare =
      c.spare ? flash.Bytes(flash.SpareAddress(), kArea) : std::vector<uint8_t>();

  std::vector<uint8_t> copy;
  uint32_t bodyOffset = 0;
  {
    host::DxeNvramDriver dxe(machine(), flash);
    copy = dxe.NvBuffer();
    bodyOffset = dxe.NvBodyOffset();
  }
  ASSERT_EQ(kArea, copy.size());
  const std::string source = c.source;
  if (source == "main" || source == "spare") {
    std::vector<uint8_t> expected = source == "main" ? main : spare;
    // A fresh area is taken into use as it is loaded: its State byte loses the update mark.
    const host::FlashAreaInfo info = host::InspectFlashArea(expected);
    // InspectFlashArea gives the state as the complement of the stored byte: 0xF8 reads as 0x07.
    // Loading clears one more bit, 0xF8 to 0xF0, which then reads as 0x0F, in use.
    if (info.areaState == 0x07) expected[info.stateOffset] = 0xF0;
    EXPECT_EQ(expected, copy);
  }
  // A formatted copy has no source area to compare with, so its header fields are checked, and
  // everything from the body offset on must be erased.
  if (source == "formatted") {
    const host::FlashAreaInfo info = host::InspectFlashArea(copy);
    EXPECT_TRUE(info.signatureValid);
    EXPECT_EQ(kArea, info.fvLength);
    EXPECT_EQ(0x0F, info.areaState);  // in use
    EXPECT_EQ(std::vector<uint8_t>(kArea - bodyOffset, 0xFF),
              std::vector<uint8_t>(copy.begin() + bodyOffset, copy.end()));
  }

  // The driver's own start-up on the same flash: its NvStore has this size and body offset, and
  // the header the DXE side holds.
  ASSERT_FALSE(EFI_ERROR(host::BootNativeStores(machine(), flash)));
  // Stops the test before the null pointer would be used in the checks below.
  ASSERT_NE(nullptr, gStoreList.NvStore);
  EXPECT_EQ(copy.size(), gStoreList.NvStore->Size);
  EXPECT_EQ(bodyOffset, gStoreList.NvStore->BodyOffset);
  // Compares the bytes before the body offset, which is the header; the records behind it are not
  // compared here.
  EXPECT_EQ(
      std::vector<uint8_t>(copy.begin(), copy.begin() + bodyOffset),
      std::vector<uint8_t>(gStoreList.NvStore->Image, gStoreList.NvStore->Image + bodyOffset));
}

// In stored bytes, 0xF0 is in use, 0xF8 fresh, 0xE0 superseded, and 0xFF a header never taken into
// use. Main wins when both are in use, but a fresh spare wins over a main in use, and a superseded
// main gives way to its spare. With no usable area a new store is formatted, even where a header
// with an extension is already present.
INSTANTIATE_TEST_SUITE_P(
    FlashStates, DxeNvramFlashTest,
    ::testing::Values(FlashCase{"ErasedMain", false, -1, -1, 0, "formatted"},
                      FlashCase{"MainInUse", false, 0xF0, -1, 0, "main"},
                      FlashCase{"MainWithExtensionHeader", false, 0xF0, -1, 40, "main"},
                      FlashCase{"HeadedButUnusableMain", false, 0xFF, -1, 40, "formatted"},
                      FlashCase{"ErasedPair", true, -1, -1, 0, "formatted"},
                      FlashCase{"SpareInUseMainErased", true, -1, 0xF0, 0, "spare"},
                      FlashCase{"MainSuperseded", true, 0xE0, 0xF0, 0, "spare"},
                      FlashCase{"BothInUse", true, 0xF0, 0xF0, 0, "main"},
                      FlashCase{"FreshSpareOverMainInUse", true, 0xF0, 0xF8, 0, "spare"}),
    [](const ::testing::TestParamInfo<FlashCase>& info) { return std::string(info.param.what); });

}  // namespace
