// The acceptance platform: the DXE-phase NVRAM driver's side of the hand-over (mailbox variable,
// store context, shadow buffers, completion), the flash part and its HOB, and the SMI client.
#include "tests/acceptance/AcceptanceBoard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/FlashArea.h"
#include "host/GuidText.h"
#include "host/NvStoreHob.h"

namespace acceptance {

// Aborts on malformed text. The constants below call it during static initialisation, before a
// test could report the failure.
EFI_GUID Guid(const char* text) {
  EFI_GUID guid{};
  if (!host::GuidFromText(text, &guid)) std::abort();
  return guid;
}

// Comparing raw bytes works because a GUID is 16 bytes without padding.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// These constants are filled at run time during static initialisation, so a static initialiser in
// another source file must not rely on them.
const EFI_GUID kMailboxGuid = Guid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");
const EFI_GUID kSmmVariableGuid = Guid("ED32D533-99E6-4209-9CC0-2D72CDD998A7");
const EFI_GUID kBypassTableGuid = Guid("F7CA7568-5A09-4D2C-8A9B-758468592AE2");
const EFI_GUID kSmmRuntimeTableGuid = Guid("395C33FE-287F-413E-A055-8088C0E1D43E");
const EFI_GUID kNvramUpdateGuid = Guid("F3224A5E-17A3-47C2-A38B-481456863C74");
const EFI_GUID kVariableCheckGuid = Guid("B0D8F3C1-B7DE-4C11-BC89-2FB562C8C411");
const EFI_GUID kVariableLockGuid = Guid("5640E7E6-C937-4952-BA87-956B514231ED");
const EFI_GUID kPolicySmiGuid = Guid("DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB");
const EFI_GUID kReadyToLockGuid = Guid("47B7FA8C-F4BD-4AF6-8200-333086F0D2C8");
const EFI_GUID kGlobalVariableGuid = Guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
const EFI_GUID kDefaultsGuid = Guid("4599D26F-1A11-49B8-B91F-858745CFF824");
const EFI_GUID kPeiRecordHobGuid = Guid("9F7D5E81-252A-40E3-9106-D345255008BC");
const EFI_GUID kPeiRecordVariableGuid = Guid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
const EFI_GUID kPeiAuthStoreGuid = Guid("AAF32C78-947B-439A-A180-2E144EC37792");
const EFI_GUID kPeiStoreGuid = Guid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
const EFI_GUID kTestGuid = Guid("6B1A4C02-7F3D-4E55-9A21-3C5D8E0F1A42");
const EFI_GUID kOtherGuid = Guid("0D9E2F61-3A84-47B2-8C5E-91F4A6B7C803");
const EFI_GUID kMorGuid = Guid("E20939BE-32D4-41BE-A150-897F85D49829");
const EFI_GUID kMorLockGuid = Guid("BB983CCF-151D-40E1-A07B-4A17BE168292");

namespace {

constexpr uint32_t kNvarSignature = 0x5241564E;  // "NVAR"
// Offsets in the store context of two adjacent 8-byte pointers, to the non-volatile descriptor
// here and to the volatile one at 744.
constexpr size_t kContextNvOffset = 736;
constexpr size_t kContextVolatileOffset = 744;

// What the DXE-side callbacks (which take no context) reach.
struct DxeSide {
  const uint8_t* mailbox = nullptr;  // null: "NvramMailBox" is not served
  EFI_STATUS completionStatus = EFI_SUCCESS;
  int completions = 0;
  std::vector<DxeGetCall> calls;
};
// One global instance serves the callbacks. The Board constructor fills it and the destructor
// clears it, so the lifetimes of two Boards must not overlap.
DxeSide gDxe;

// A null name gives an empty string, so DxeGetVariable can record a call before it checks the
// arguments.
std::u16string NameOf(const CHAR16* name) {
  std::u16string text;
  for (; name != nullptr && *name != 0; ++name)
    text.push_back(*name);
  return text;
}

// The DXE-phase driver's runtime GetVariable: it serves only the mailbox variable.
EFI_STATUS EFIAPI DxeGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                 VOID* data) {
  DxeGetCall call;
  call.name = NameOf(name);
  if (guid != nullptr) call.guid = *guid;
  // All ones marks a null dataSize pointer, which keeps it apart from a real size of 0.
  call.dataSize = dataSize != nullptr ? *dataSize : ~0ULL;
  // Recording comes before the checks, so refused calls show up in DxeGetCalls too.
  gDxe.calls.push_back(call);
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (gDxe.mailbox == nullptr || call.name != u"NvramMailBox" || !SameGuid(*guid, kMailboxGuid)) {
    return EFI_NOT_FOUND;
  }
  if (attributes != nullptr) *attributes = kBs;
  // The attributes have already been written here, so a caller that only asks for the size
  // receives them as well.
  if (*dataSize < 32) {
    *dataSize = 32;
    return EFI_BUFFER_TOO_SMALL;
  }
  *dataSize = 32;
  std::memcpy(data, gDxe.mailbox, 32);
  return EFI_SUCCESS;
}

// The DXE-phase driver's completion: counts the calls.
EFI_STATUS EFIAPI DxeCompletion() {
  ++gDxe.completions;
  return gDxe.completionStatus;
}

// Describes a store image by pointers into it. The vector must not be reallocated or reassigned
// afterwards, so Boot calls this once both images are final. The builder must be the one that
// produced the image, because the free offset and GUID count come from it.
void FillDescriptor(DxeStoreDescriptor* descriptor, std::vector<uint8_t>& image,
                    const test::StoreImageBuilder& builder, uint32_t bodyOffset, uint8_t flags) {
  descriptor->Image = image.data();
  descriptor->Size = image.size();
  // The GUID table grows down from the end of the image, so its first entry is the last 16 bytes.
  descriptor->GuidStoreTop = image.data() + image.size() - 16;
  descriptor->FreePointer = image.data() + builder.freeOffset();
  descriptor->FirstRecord = image.data() + bodyOffset;
  descriptor->GuidCount = builder.guidCount();
  descriptor->LastRecordSize = 0;
  descriptor->EnumerationHint = nullptr;
  descriptor->Flags = flags;
  descriptor->BodyOffset = bodyOffset;
  descriptor->Operations = nullptr;
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
  // The top byte is widened before the shift, because a value of 0x80 or more shifted by 24 does
  // not fit a signed int.
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// Lists the live variables of a store image. A record has its signature at 0, its size at 4, a
// 24-bit link at 6, flags at 9 and a GUID or GUID index at 10, followed by name and data. Names,
// GUIDs and attributes come from the first record of a chain, the data from the last one.
std::vector<ImageVariable> ParseStore(const uint8_t* image, size_t size, size_t bodyOffset,
                                      bool nonVolatile) {
  std::vector<ImageVariable> variables;
  size_t pos = bodyOffset;
  // The 11 bytes reach through the GUID index at 10. The walk ends at the first place without a
  // signature, such as unused space behind the last record.
  while (pos + 11 <= size && Get32(image + pos) == kNvarSignature) {
    const size_t recordSize = Get16(image + pos + 4);
    const uint8_t flags = image[pos + 9];
    // A size below 11 could stall the walk and one beyond the image would leave it, so either ends
    // the parse with what was found so far.
    if (recordSize < 11 || recordSize > size - pos || flags == 0xFF) break;
    // These records get no entry of their own. If one is the target of a link, its data is still
    // picked up by the chain walk below.
    if ((flags & 0x08) != 0 || (flags & kRecordValid) == 0) {
      pos += recordSize;
      continue;
    }
    ImageVariable variable;
    size_t nameOffset = 11;
    // With 0x04 set the full GUID is stored in the record and the name starts at 10 + 16 = 26.
    // Otherwise one index byte sits there and the name starts at 11.
    if ((flags & 0x04) != 0) {
      std::memcpy(&variable.guid, image + pos + 10, 16);
      nameOffset = 26;
    } else {
      // The index counts back from the end of the image: in a 0x1000-byte image, index 0 is at
      // 0xFF0 and index 2 at 0xFD0.
      std::memcpy(&variable.guid, image + size - 16 * (image[pos + 10] + 1u), 16);
    }
    size_t nameLength = 0;
    // With 0x02 set the name has one byte per character, otherwise two. The length includes the
    // terminator, so "Setup" counts 6 bytes, or 12 in the wide form.
    if ((flags & 0x02) != 0) {
      while (image[pos + nameOffset + nameLength] != 0) {
        variable.name.push_back(image[pos + nameOffset + nameLength]);
        ++nameLength;
      }
      ++nameLength;
    } else {
      while (Get16(image + pos + nameOffset + nameLength) != 0) {
        variable.name.push_back(Get16(image + pos + nameOffset + nameLength));
        nameLength += 2;
      }
      nameLength += 2;
    }
    size_t newest = pos;
    for (;;) {
      // The four bytes at 6 include the flags byte at 9, which the mask removes. The link is
      // relative to the record that holds it, and 0xFFFFFF means there is no newer one.
      const uint32_t next = Get32(image + newest + 6) & 0xFFFFFF;
      // The linked record needs its 10-byte header inside the image before its signature and size
      // are read.
      if (next == 0xFFFFFF || next > size - newest || newest + next + 10 > size) break;
      if (Get32(image + newest + next) != kNvarSignature) break;
      newest += next;
    }
    const size_t newestSize = Get16(image + newest + 4);
    const uint8_t newestFlags = image[newest + 9];
    // A linked record carries no GUID or name, so its data begins right after the 10-byte header.
    // In a first record with a GUID index and the one-byte name "Setup", the data begins at 11 + 6
    // = 17.
    const size_t dataStart = newest == pos ? pos + nameOffset + nameLength : newest + 10;
    size_t dataEnd = newest + newestSize;
    // With 0x10 set, the last two bytes of the record give the length of a trailing part that is
    // not data: a 60-byte record ending in the value 9 has its data end at 51.
    if ((newestFlags & 0x10) != 0) dataEnd -= Get16(image + newest + newestSize - 2);
    variable.data.assign(image + dataStart, image + dataEnd);
    // The image does not say which store it is, so the non-volatile bit comes from the caller.
    variable.attributes = kBs | ((flags & kRecordRuntime) != 0 ? kRt : 0) |
                          (nonVolatile ? kNv : 0) | ((flags & 0x20) != 0 ? 0x08 : 0);
    variables.push_back(variable);
    // Steps by the first record's own size, not the newest one's, so records lying between the two
    // are visited as well.
    pos += recordSize;
  }
  return variables;
}

// Addresses of members go into the store context and the mailbox here, so the Board must stay at
// the same place in memory. The descriptors behind those addresses are filled by Boot, which
// leaves time to add variables to the builders in between.
Board::Board(host::Machine& machine, const BoardConfig& config)
    : machine_(machine), config_(config) {
  // Without a flash size the part is made just large enough for the area and its optional spare,
  // and it chooses the addresses itself.
  if (config_.flashSize == 0) {
    flash_ = std::make_unique<host::FlashChip>(config_.areaSize, config_.withSpare);
    mainAddress_ = flash_->MainAddress();
    spareAddress_ = flash_->SpareAddress();
  } else {
    // The part's own two halves do not matter here: the HOB places the areas.
    flash_ = std::make_unique<host::FlashChip>(config_.flashSize / 2, true);
    mainAddress_ = flash_->Base() + config_.mainOffset;
    // A spare offset of 0 means directly behind the main area: a main offset of 0x10000 with an
    // area of 0x40000 puts the spare at 0x50000.
    const size_t spareOffset =
        config_.spareOffset != 0 ? config_.spareOffset : config_.mainOffset + config_.areaSize;
    // Address 0 stands for no spare, and AreaInUse relies on that.
    spareAddress_ = config_.withSpare ? flash_->Base() + spareOffset : 0;
  }
  if (config_.flashProvider) {
    EXPECT_EQ(flash_->Install(machine_), EFI_SUCCESS);
  }
  if (config_.nvStoreHob) {
    host::NvStoreDescription description;
    description.mainAddress = mainAddress_;
    description.spareAddress = spareAddress_;
    description.storeSize = static_cast<uint32_t>(config_.areaSize);
    description.modeFlags = config_.modeFlags;
    host::AddNvStoreHob(machine_, description);
    host::AddFlashWindow(machine_, flash_->Base(),
                         config_.windowLength != 0 ? config_.windowLength : flash_->Size());
  }
  // The DXE copy takes the size of the flash area when a HOB describes one. An explicit size is
  // kept, and then Boot may leave out the area header.
  if (config_.dxeNvSize == 0) config_.dxeNvSize = config_.nvStoreHob ? config_.areaSize : 0x30000;
  // A negative offset asks for the default: behind the area header with a HOB, at the start of the
  // image without one. The builder below needs the settled value.
  if (config_.dxeNvBodyOffset < 0) {
    config_.dxeNvBodyOffset = config_.nvStoreHob ? static_cast<int64_t>(AreaBodyOffset()) : 0;
  }
  // The filler is a placeholder: Boot replaces both vectors with the builders' images.
  dxeNv_.assign(config_.dxeNvSize, 0xA5);
  dxeVolatile_.assign(config_.dxeVolatileSize, 0xA5);
  dxeNvBuilder_ = std::make_unique<test::StoreImageBuilder>(
      config_.dxeNvSize, static_cast<uint32_t>(config_.dxeNvBodyOffset));
  dxeVolatileBuilder_ = std::make_unique<test::StoreImageBuilder>(config_.dxeVolatileSize, 0);

  // Zeroed apart from the two descriptor pointers, so another field read from it gives 0.
  storeContext_.assign(kContextVolatileOffset + 8, 0);
  const uint64_t nvAddress = reinterpret_cast<uintptr_t>(&nvDescriptor_);
  const uint64_t volatileAddress = reinterpret_cast<uintptr_t>(&volatileDescriptor_);
  std::memcpy(&storeContext_[kContextNvOffset], &nvAddress, 8);
  std::memcpy(&storeContext_[kContextVolatileOffset], &volatileAddress, 8);
  const uint64_t context = reinterpret_cast<uintptr_t>(storeContext_.data());
  const uint64_t completion = reinterpret_cast<uintptr_t>(&DxeCompletion);
  const uint64_t shadow = reinterpret_cast<uintptr_t>(shadowStatus_);
  // The 32 mailbox bytes are the context pointer at 0, the completion function at 8, the shadow
  // status at 16 and the one-byte commit flag at 24.
  std::memcpy(mailboxData_ + 0, &context, 8);
  std::memcpy(mailboxData_ + 8, &completion, 8);
  std::memcpy(mailboxData_ + 16, &shadow, 8);
  mailboxData_[24] = config_.commitFlag;
  // Bytes 25 to 31 are non-zero, so a reader that takes more than one byte for the commit flag
  // gets a wrong value even when the flag is 0.
  std::memset(mailboxData_ + 25, 0xEE, 7);

  // The DXE driver keeps its mailbox as a volatile boot-service variable of its own store.
  dxeVolatileBuilder_->AppendVariable(test::Variable(
      u"NvramMailBox", kMailboxGuid, std::vector<uint8_t>(mailboxData_, mailboxData_ + 32)));

  // Starting from a fresh state drops the calls and completions counted for an earlier Board.
  gDxe = DxeSide{};
  // With a null pointer DxeGetVariable answers EFI_NOT_FOUND, although the variable still lies in
  // the volatile store built above.
  gDxe.mailbox = config_.mailbox ? mailboxData_ : nullptr;
  gDxe.completionStatus = config_.completionStatus;
}

// gDxe holds a pointer to mailboxData_, which ends with this object.
Board::~Board() {
  gDxe = DxeSide{};
}

// Offset of the first record in a flash area. AreaBuilder, WriteMainArea and Boot share it, so
// records and headers line up only while they all take it from here.
size_t Board::AreaBodyOffset() const {
  host::FlashAreaLayout layout;
  layout.areaSize = config_.areaSize;
  return host::LayoutHeaderSize(layout) + 24;
}

test::StoreImageBuilder Board::AreaBuilder() const {
  return test::StoreImageBuilder(config_.areaSize, static_cast<uint32_t>(AreaBodyOffset()));
}

// Joins a freshly built area header with the records of the builder and writes the result to
// flash. The builder should come from AreaBuilder: its image must have the area's size and the
// same body offset, or the copy would misplace records or overrun the area.
void Board::WriteMainArea(const test::StoreImageBuilder& records) {
  host::FlashAreaLayout layout;
  layout.areaSize = config_.areaSize;
  std::vector<uint8_t> area = host::BuildFlashArea(layout);
  const size_t body = AreaBodyOffset();
  // Copying to the end of the image brings the GUID table along, which the records refer to by
  // index.
  std::copy(records.image().begin() + static_cast<std::ptrdiff_t>(body), records.image().end(),
            area.begin() + static_cast<std::ptrdiff_t>(body));
  flash_->SetBytes(mainAddress_, area);
}

// Returns the bytes of the first area whose state is 0x0F, trying main before spare, so main wins
// if both have it. The result is empty if neither does.
std::vector<uint8_t> Board::AreaInUse() const {
  std::vector<uint64_t> areas = {mainAddress_};
  if (spareAddress_ != 0) areas.push_back(spareAddress_);
  for (uint64_t address : areas) {
    std::vector<uint8_t> bytes = flash_->Bytes(address, config_.areaSize);
    if (host::InspectFlashArea(bytes).areaState == 0x0F) return bytes;
  }
  return {};
}

// The order matters: images are fixed first, then described, then the services are set, and the
// driver starts last, when what the mailbox leads to is ready. Variables added to the builders
// after this do not reach the driver.
EFI_STATUS Board::Boot() {
  dxeNv_ = dxeNvBuilder_->image();
  // The header is copied only if size and body offset match the flash area; with another layout it
  // would overwrite records or leave a gap.
  if (config_.nvStoreHob && static_cast<size_t>(config_.dxeNvBodyOffset) == AreaBodyOffset() &&
      config_.dxeNvSize == config_.areaSize) {
    // The DXE copy of a flash store carries the area's header like the flash does.
    host::FlashAreaLayout layout;
    layout.areaSize = config_.areaSize;
    const std::vector<uint8_t> area = host::BuildFlashArea(layout);
    std::copy(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(AreaBodyOffset()),
              dxeNv_.begin());
  }
  dxeVolatile_ = dxeVolatileBuilder_->image();
  FillDescriptor(&nvDescriptor_, dxeNv_, *dxeNvBuilder_,
                 static_cast<uint32_t>(config_.dxeNvBodyOffset), 0x01);
  FillDescriptor(&volatileDescriptor_, dxeVolatile_, *dxeVolatileBuilder_, 0, 0x00);

  machine_.SetRuntimeVariableServices(DxeGetVariable, nullptr, nullptr, nullptr);
  if (config_.smmRuntimeTable) {
    // The copy is a member because the configuration table keeps a pointer to it. Clearing the
    // four variable services in the copy leaves the machine's own table, with DxeGetVariable in
    // it, untouched.
    smmRuntime_ = *machine_.RuntimeServices();
    smmRuntime_.GetVariable = nullptr;
    smmRuntime_.GetNextVariableName = nullptr;
    smmRuntime_.SetVariable = nullptr;
    smmRuntime_.QueryVariableInfo = nullptr;
    EFI_SMM_SYSTEM_TABLE2* smst = machine_.Smst();
    EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &kSmmRuntimeTableGuid, &smmRuntime_,
                                                 sizeof smmRuntime_),
              EFI_SUCCESS);
  }
  std::string error;
  // The path is joined from adjacent string literals, so VARSMM_EFI_DIR has to be defined as a
  // literal.
  image_ = host::DriverImage::LoadPe(VARSMM_EFI_DIR "/VarSmm.efi", &error);
  if (!image_.Valid()) {
    ADD_FAILURE() << "VarSmm.efi does not load: " << error;
    return EFI_LOAD_ERROR;
  }
  return machine_.Start(image_);
}

int Board::CompletionCalls() const {
  return gDxe.completions;
}

// The reference leads into the global state, so copy the list if it must outlive this Board.
const std::vector<DxeGetCall>& Board::DxeGetCalls() const {
  return gDxe.calls;
}

VariableServices* Board::SmmVariable() const {
  return static_cast<VariableServices*>(machine_.FindSmmProtocol(kSmmVariableGuid));
}

// The same interface type as SmmVariable, but found under the GUID that Send also uses for its
// SMIs.
VariableServices* Board::MailboxServices() const {
  return static_cast<VariableServices*>(machine_.FindSmmProtocol(kMailboxGuid));
}

// Sends the request in place and returns the status from its first eight bytes. A failed delivery
// is recorded as a test failure but does not stop the function, so the returned value means
// something only if the SMI was delivered.
EFI_STATUS Board::Send(std::vector<uint8_t>& request) {
  size_t size = request.size();
  EXPECT_EQ(machine_.TriggerSmi(kMailboxGuid, request.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, request.size());
  return Get64(request, 0);
}

PolicyProtocol* Board::Policy() const {
  return static_cast<PolicyProtocol*>(machine_.FindSmmProtocol(kVariableLockGuid));
}

void Board::SignalReadyToLock() {
  // Static storage keeps the interface address valid after this function returns.
  static uint8_t readyToLock = 0;
  EXPECT_EQ(machine_.InstallSmmProtocol(kReadyToLockGuid, &readyToLock), EFI_SUCCESS);
}

EFI_STATUS Board::SmiLock(const std::u16string& name, const EFI_GUID& guid) {
  std::vector<uint8_t> request = LockRequest(name, guid);
  return Send(request);
}

// Returns the status of the SMI itself. The outcome of the command is inside the frame and is read
// with PolicyResult.
EFI_STATUS Board::PolicySend(std::vector<uint8_t>& frame) {
  size_t size = frame.size();
  const EFI_STATUS status = machine_.TriggerSmi(kPolicySmiGuid, frame.data(), &size);
  EXPECT_EQ(size, frame.size());
  return status;
}

EFI_STATUS Board::SmiRegisterPolicy(const std::vector<uint8_t>& entry) {
  std::vector<uint8_t> frame = PolicyRegisterFrame(entry);
  EXPECT_EQ(PolicySend(frame), EFI_SUCCESS);
  return PolicyResult(frame);
}

// Collects the policy table page by page. Page 0 returns the total size at 24 and a more-pages
// flag at 32; the data comes from page 1 on. On an error the table keeps the pages read so far.
EFI_STATUS Board::SmiDumpPolicies(std::vector<uint8_t>* table) {
  table->clear();
  std::vector<uint8_t> start = PolicyDumpFrame(0);
  EXPECT_EQ(PolicySend(start), EFI_SUCCESS);
  if (PolicyResult(start) != EFI_SUCCESS) return PolicyResult(start);
  const uint32_t total = Get32(start, 24);
  bool more = start[32] != 0;
  for (uint32_t page = 1; more; ++page) {
    // Stops a handler that never clears the flag. A table of two and a half pages allows pages 1
    // to 3, and an exact multiple allows one page extra.
    if (page > total / kPolicyPageSize + 1) {
      ADD_FAILURE() << "the more-pages flag stays set past the table's end";
      return EFI_ABORTED;
    }
    std::vector<uint8_t> frame = PolicyDumpFrame(page);
    EXPECT_EQ(PolicySend(frame), EFI_SUCCESS);
    if (PolicyResult(frame) != EFI_SUCCESS) return PolicyResult(frame);
    // The total has to stay the same from page to page, otherwise the table changed during the
    // dump.
    EXPECT_EQ(Get32(frame, 24), total);
    const uint32_t pageSize = Get32(frame, 28);
    // The claimed size is used as a copy range, so it is checked before the insert.
    if (pageSize > kPolicyPageSize) {
      ADD_FAILURE() << "page " << page << " claims " << pageSize << " bytes";
      return EFI_ABORTED;
    }
    table->insert(table->end(), frame.begin() + kPolicyPageData,
                  frame.begin() + static_cast<std::ptrdiff_t>(kPolicyPageData + pageSize));
    more = frame[32] != 0;
  }
  EXPECT_EQ(table->size(), total);
  return EFI_SUCCESS;
}

EFI_STATUS Board::SmiGet(const std::u16string& name, const EFI_GUID& guid, uint32_t* attributes,
                         std::vector<uint8_t>* data, uint64_t room) {
  std::vector<uint8_t> request = GetVariableRequest(name, guid, room);
  const EFI_STATUS status = Send(request);
  // The attributes are passed on whatever the status, while the data is filled only on success.
  if (attributes != nullptr) *attributes = Get32(request, 24);
  if (data != nullptr) {
    data->clear();
    const uint64_t size = Get64(request, 40);
    const size_t start = 48 + NameBytes(name).size();
    // A reported size above room would reach past the end of the request, so the data stays empty
    // in that case.
    if (status == EFI_SUCCESS && size <= room) {
      data->assign(request.begin() + static_cast<std::ptrdiff_t>(start),
                   request.begin() + static_cast<std::ptrdiff_t>(start + size));
    }
  }
  return status;
}

EFI_STATUS Board::SmiSet(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                         const std::vector<uint8_t>& data) {
  std::vector<uint8_t> request = SetVariableRequest(name, guid, attributes, data);
  return Send(request);
}

// Walks the names by feeding each answer into the next request, starting with an empty name. *end
// receives the status that ended the walk, or EFI_SUCCESS if the limit of 2000 steps was reached
// first.
std::vector<ServedVariable> Board::SmiEnumerate(EFI_STATUS* end) {
  std::vector<ServedVariable> served;
  std::u16string previous;
  EFI_GUID guid{};
  EFI_STATUS status = EFI_SUCCESS;
  for (int guard = 0; guard < 2000; ++guard) {
    // 512 bytes hold a name of up to 255 units and its terminator.
    std::vector<uint8_t> request = GetNextRequest(previous, guid, 512);
    status = Send(request);
    if (status != EFI_SUCCESS) break;
    std::u16string name;
    for (size_t offset = 32; offset + 1 < request.size(); offset += 2) {
      const char16_t unit = static_cast<char16_t>(request[offset] | (request[offset + 1] << 8));
      if (unit == 0) break;
      name.push_back(unit);
    }
    // Name and GUID have to move on together, because the pair marks the position for the next
    // step.
    guid = GetGuid(request, 16);
    served.push_back({name, guid});
    previous = name;
  }
  if (end != nullptr) *end = status;
  return served;
}

// Asks for the size first, with size 0 and no buffer, and calls again with a buffer of that size
// if the answer is EFI_BUFFER_TOO_SMALL. Another status from the first call is returned as it is.
// Name and GUID are copied because the service takes non-const pointers.
EFI_STATUS Board::ProtocolGet(const VariableServices* services, const std::u16string& name,
                              const EFI_GUID& guid, uint32_t* attributes,
                              std::vector<uint8_t>* data) {
  std::u16string nameCopy = name;
  EFI_GUID guidCopy = guid;
  UINT32 attributesOut = 0;
  UINTN size = 0;
  EFI_STATUS status =
      services->GetVariable(nameCopy.data(), &guidCopy, &attributesOut, &size, nullptr);
  std::vector<uint8_t> buffer;
  if (status == EFI_BUFFER_TOO_SMALL) {
    buffer.assign(size, 0);
    status =
        services->GetVariable(nameCopy.data(), &guidCopy, &attributesOut, &size, buffer.data());
  }
  if (attributes != nullptr) *attributes = attributesOut;
  if (data != nullptr) *data = status == EFI_SUCCESS ? buffer : std::vector<uint8_t>{};
  return status;
}

EFI_STATUS Board::ProtocolSet(const VariableServices* services, const std::u16string& name,
                              const EFI_GUID& guid, uint32_t attributes,
                              const std::vector<uint8_t>& data) {
  std::u16string nameCopy = name;
  EFI_GUID guidCopy = guid;
  std::vector<uint8_t> dataCopy = data;
  // Empty data goes in as size 0 with a null pointer, not with whatever an empty vector's data()
  // returns.
  return services->SetVariable(nameCopy.data(), &guidCopy, attributes, dataCopy.size(),
                               dataCopy.empty() ? nullptr : dataCopy.data());
}

// Writes the low byte first and ends with a two-byte terminator: u"A" becomes 41 00 00 00.
std::vector<uint8_t> NameBytes(const std::u16string& name) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : name) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Calling at() on the last byte of the field checks the whole field: in a 40-byte buffer offset 32
// passes, while offset 33 asks for byte 40 and throws std::out_of_range. The other Put and Get
// helpers here work the same way.
void Put64(std::vector<uint8_t>& buffer, size_t offset, uint64_t value) {
  std::memcpy(&buffer.at(offset + 7) - 7, &value, 8);
}

void Put32(std::vector<uint8_t>& buffer, size_t offset, uint32_t value) {
  std::memcpy(&buffer.at(offset + 3) - 3, &value, 4);
}

void PutGuid(std::vector<uint8_t>& buffer, size_t offset, const EFI_GUID& guid) {
  std::memcpy(&buffer.at(offset + 15) - 15, &guid, 16);
}

void PutBytes(std::vector<uint8_t>& buffer, size_t offset, const std::vector<uint8_t>& bytes) {
  // Without this return, bytes.size() - 1 would wrap around for an empty vector.
  if (bytes.empty()) return;
  std::memcpy(&buffer.at(offset + bytes.size() - 1) - (bytes.size() - 1), bytes.data(),
              bytes.size());
}

uint64_t Get64(const std::vector<uint8_t>& buffer, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, &buffer.at(offset + 7) - 7, 8);
  return value;
}

uint32_t Get32(const std::vector<uint8_t>& buffer, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, &buffer.at(offset + 3) - 3, 4);
  return value;
}

EFI_GUID GetGuid(const std::vector<uint8_t>& buffer, size_t offset) {
  EFI_GUID guid{};
  std::memcpy(&guid, &buffer.at(offset + 15) - 15, 16);
  return guid;
}

std::vector<uint8_t> GetVariableRequest(const std::u16string& name, const EFI_GUID& guid,
                                        uint64_t room) {
  const std::vector<uint8_t> nameBytes = NameBytes(name);
  // The data area keeps 0xCC until the handler writes to it, so untouched bytes can be told from
  // returned zeros. The fields in front are therefore set one by one, including the zeros at 24
  // and 28.
  std::vector<uint8_t> request(48 + nameBytes.size() + room, 0xCC);
  Put64(request, 0, kFnGetVariable);
  PutGuid(request, 8, guid);
  Put32(request, 24, 0);
  Put32(request, 28, 0);
  Put64(request, 32, nameBytes.size());
  Put64(request, 40, room);
  PutBytes(request, 48, nameBytes);
  return request;
}

std::vector<uint8_t> GetNextRequest(const std::u16string& previous, const EFI_GUID& guid,
                                    size_t areaSize) {
  // Zero filling matters to SmiEnumerate, which reads the returned name up to the first zero unit.
  std::vector<uint8_t> request(32 + areaSize, 0);
  Put64(request, 0, kFnGetNextName);
  Put64(request, 8, areaSize);
  PutGuid(request, 16, guid);
  std::vector<uint8_t> nameBytes = NameBytes(previous);
  // The cut can remove the terminator: u"Boot" takes 10 bytes, so an area of 4 carries just "Bo".
  if (nameBytes.size() > areaSize) nameBytes.resize(areaSize);
  PutBytes(request, 32, nameBytes);
  return request;
}

std::vector<uint8_t> SetVariableRequest(const std::u16string& name, const EFI_GUID& guid,
                                        uint32_t attributes, const std::vector<uint8_t>& data) {
  const std::vector<uint8_t> nameBytes = NameBytes(name);
  std::vector<uint8_t> request(48 + nameBytes.size() + data.size(), 0);
  Put64(request, 0, kFnSetVariable);
  PutGuid(request, 8, guid);
  Put32(request, 24, attributes);
  Put64(request, 32, nameBytes.size());
  Put64(request, 40, data.size());
  PutBytes(request, 48, nameBytes);
  PutBytes(request, 48 + nameBytes.size(), data);
  return request;
}

std::vector<uint8_t> QueryRequest(uint32_t attributes) {
  // The three result fields from 16 to 39 keep 0xCC until they are answered; the four bytes behind
  // the attributes are cleared below.
  std::vector<uint8_t> request(40, 0xCC);
  Put64(request, 0, kFnQueryInfo);
  Put32(request, 8, attributes);
  Put32(request, 12, 0);
  return request;
}

std::vector<uint8_t> LockRequest(const std::u16string& name, const EFI_GUID& guid) {
  const std::vector<uint8_t> nameBytes = NameBytes(name);
  std::vector<uint8_t> request(32 + nameBytes.size(), 0);
  Put64(request, 0, kFnLock);
  Put64(request, 8, nameBytes.size());
  PutGuid(request, 16, guid);
  PutBytes(request, 32, nameBytes);
  return request;
}

// Builds both property requests, with code choosing between them. The property may have at most 24
// bytes, because the name starts at 56; an empty one leaves the record zero.
std::vector<uint8_t> PropertyRequest(uint64_t code, const std::u16string& name,
                                     const EFI_GUID& guid, const std::vector<uint8_t>& property) {
  const std::vector<uint8_t> nameBytes = NameBytes(name);
  std::vector<uint8_t> request(56 + nameBytes.size(), 0);
  Put64(request, 0, code);
  PutGuid(request, 8, guid);
  Put64(request, 24, nameBytes.size());
  PutBytes(request, 32, property);
  PutBytes(request, 56, nameBytes);
  return request;
}

// Revision and flags take two bytes each, the attributes four and the two sizes eight each, which
// makes 24.
std::vector<uint8_t> PropertyRecord(uint16_t revision, uint16_t flags, uint32_t attributes,
                                    uint64_t minSize, uint64_t maxSize) {
  std::vector<uint8_t> record(24, 0);
  record[0] = static_cast<uint8_t>(revision);
  record[1] = static_cast<uint8_t>(revision >> 8);
  record[2] = static_cast<uint8_t>(flags);
  record[3] = static_cast<uint8_t>(flags >> 8);
  Put32(record, 4, attributes);
  Put64(record, 8, minSize);
  Put64(record, 16, maxSize);
  return record;
}

// Builds one policy entry: a 44-byte header, an optional block for a lock that depends on a
// variable's state, then the name. The header is filled last, when the total size and name offset
// are known.
std::vector<uint8_t> PolicyEntry(const PolicyRule& rule) {
  std::vector<uint8_t> entry(44, 0);
  if (rule.lockType == kLockOnVarState) {
    // The block puts the controlling variable's GUID at 44 and its value at 60, leaves 61 zero,
    // and is followed by that variable's name at 62.
    entry.resize(62, 0);
    PutGuid(entry, 44, rule.controlGuid);
    entry[60] = rule.controlValue;
    const std::vector<uint8_t> control = NameBytes(rule.controlName);
    entry.insert(entry.end(), control.begin(), control.end());
  }
  // The offset is 44 without the block. With a control name of u"Lock", which takes 10 bytes, it
  // is 62 + 10 = 72.
  const size_t nameOffset = entry.size();
  // For a whole namespace no name is added, so the name offset equals the entry size, which is how
  // PolicyNames recognises it.
  if (!rule.wholeNamespace) {
    const std::vector<uint8_t> name = NameBytes(rule.name);
    entry.insert(entry.end(), name.begin(), name.end());
  }
  Put32(entry, 0, 0x10000);
  // Size and name offset are 16-bit fields, low byte first: a plain entry for u"Boot" has size 54
  // and name offset 44.
  entry[4] = static_cast<uint8_t>(entry.size());
  entry[5] = static_cast<uint8_t>(entry.size() >> 8);
  entry[6] = static_cast<uint8_t>(nameOffset);
  entry[7] = static_cast<uint8_t>(nameOffset >> 8);
  PutGuid(entry, 8, rule.space);
  Put32(entry, 24, rule.minSize);
  Put32(entry, 28, rule.maxSize);
  Put32(entry, 32, rule.required);
  Put32(entry, 36, rule.forbidden);
  entry[40] = rule.lockType;
  return entry;
}

// Fields not set here keep the defaults of PolicyRule.
std::vector<uint8_t> LockNowEntry(const std::u16string& name, const EFI_GUID& guid) {
  PolicyRule rule;
  rule.space = guid;
  rule.name = name;
  rule.lockType = kLockNow;
  return PolicyEntry(rule);
}

// Walks the entries lying end to end in a dumped table and returns one text for each, in table
// order.
std::vector<std::string> PolicyNames(const std::vector<uint8_t>& table) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos + 44 <= table.size()) {
    const size_t size = table[pos + 4] | (table[pos + 5] << 8);
    const size_t nameOffset = table[pos + 6] | (table[pos + 7] << 8);
    // A size below the header could stop the walk from advancing, and one beyond the table would
    // leave it. The next entry cannot be located then, so a marker is added and the walk ends.
    if (size < 44 || size > table.size() - pos) {
      names.push_back("<entry of size " + std::to_string(size) + ">");
      break;
    }
    std::string name = nameOffset == size ? "<whole namespace>" : "";
    // The name ends at its terminator or at the end of the entry, whichever comes first.
    for (size_t at = pos + nameOffset; at + 1 < pos + size && (table[at] | table[at + 1]) != 0;
         at += 2)
      name.push_back(table[at + 1] == 0 && table[at] < 0x80 ? static_cast<char>(table[at]) : '?');
    names.push_back(name);
    pos += size;
  }
  return names;
}

std::vector<uint8_t> PolicyFrame(uint32_t command, size_t parameterBytes) {
  std::vector<uint8_t> frame(kPolicyHeader + parameterBytes, 0);
  Put32(frame, 0, kPolicySignature);
  Put32(frame, 4, 1);
  Put32(frame, 8, command);
  // The result field starts with a pattern that is not EFI_SUCCESS, so a frame the handler never
  // answered does not pass for a success.
  Put64(frame, 12, 0xA5A5A5A5A5A5A5A5ULL);
  return frame;
}

std::vector<uint8_t> PolicyRegisterFrame(const std::vector<uint8_t>& entry) {
  std::vector<uint8_t> frame = PolicyFrame(kPolicyRegister, entry.size());
  PutBytes(frame, kPolicyHeader, entry);
  return frame;
}

// The frame covers the fields up to kPolicyPageData and one full page behind them. The page number
// goes to 20, and the answer comes back at 24, 28 and 32.
std::vector<uint8_t> PolicyDumpFrame(uint32_t page) {
  std::vector<uint8_t> frame =
      PolicyFrame(kPolicyDump, kPolicyPageData - kPolicyHeader + kPolicyPageSize);
  Put32(frame, 20, page);
  return frame;
}

EFI_STATUS PolicyResult(const std::vector<uint8_t>& frame) {
  return Get64(frame, 12);
}

// Characters outside ASCII become '?', so two different names can give the same text.
std::string Text(const std::u16string& name) {
  std::string text;
  for (char16_t unit : name)
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return text;
}

// Joins the words of a label with capitals and drops what is not a letter or digit: "lock-now 2"
// becomes "LockNow2". Different labels can end up equal, as "a b" and "AB" do.
std::string CaseName(const char* label) {
  std::string name;
  bool upper = true;
  for (const char* c = label; *c != 0; ++c) {
    // std::isalnum is undefined for negative values, which a plain char above 0x7F can have.
    const unsigned char u = static_cast<unsigned char>(*c);
    if (std::isalnum(u) == 0) {
      upper = true;
      continue;
    }
    name.push_back(upper ? static_cast<char>(std::toupper(u)) : *c);
    upper = false;
  }
  return name;
}

}  // namespace acceptance
