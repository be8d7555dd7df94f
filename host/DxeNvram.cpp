// The DXE-phase NVRAM driver's side of VarSmm's start-up: the store context with its two
// descriptors, the NV copy of the flash store as that driver loaded it, the volatile buffer, the
// shared ShadowStatus bytes, the completion function and the boot-time GetVariable that serves
// "NvramMailBox".
#include "host/DxeNvram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/FlashArea.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/store/StoreDescriptor.h"

namespace host {

namespace {

constexpr size_t kContextSize = 752;
constexpr uint32_t kMailboxAttributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const char16_t kMailboxName[] = u"NvramMailBox";

DxeNvramDriver* gCurrent = nullptr;

// Area states as the back end reads them: usable means data valid and none of the bits 0xE0.
bool Usable(uint8_t state) {
  return (state & 0x04) != 0 && (state & 0xE0) == 0;
}

// The back end's choice between two areas: true keeps the main area.
bool KeepMain(uint8_t mainState, uint8_t spareState) {
  if (!Usable(mainState) || !Usable(spareState)) return Usable(mainState);
  if ((spareState & 0x10) != 0) return true;
  if ((mainState & 0x10) != 0) return false;
  if ((mainState & 0x08) != 0) return (spareState & 0x08) != 0;
  return true;
}

// What the DXE driver has after loading the flash store: the content of the area the back end
// takes into use, or, with no usable area, the empty store the back end formats from the main
// area (a minimal header unless the main area's header is intact, the file in use, body erased).
// Returns the body offset.
uint32_t LoadFlashCopy(FlashChip& flash, std::vector<uint8_t>* image) {
  const size_t size = image->size();
  const size_t areaSize = flash.AreaSize();
  const size_t copied = size < areaSize ? size : areaSize;
  const std::vector<uint8_t> main = flash.Bytes(flash.MainAddress(), areaSize);
  const FlashAreaInfo mainInfo = InspectFlashArea(main.data(), copied);
  FlashAreaInfo spareInfo;
  std::vector<uint8_t> spare;
  if (flash.SpareAddress() != 0) {
    spare = flash.Bytes(flash.SpareAddress(), areaSize);
    spareInfo = InspectFlashArea(spare.data(), copied);
  }
  const uint8_t spareState = flash.SpareAddress() != 0 ? spareInfo.areaState : 0x20;
  const bool useMain = KeepMain(mainInfo.areaState, spareState);
  if (useMain || Usable(spareState)) {
    const std::vector<uint8_t>& chosen = useMain ? main : spare;
    const FlashAreaInfo& info = useMain ? mainInfo : spareInfo;
    std::memcpy(image->data(), chosen.data(), copied);
    // A fresh area (written by a flash tool) is taken into use as it is loaded.
    if (info.areaState == 0x07) (*image)[info.stateOffset] &= static_cast<uint8_t>(~0x08);
    return static_cast<uint32_t>(info.bodyOffset);
  }
  std::memcpy(image->data(), main.data(), copied);
  size_t bodyOffset = mainInfo.bodyOffset;
  if (bodyOffset == 0 || mainInfo.fvLength != size) {
    // The minimal header: FvLength, "_FVH", header length 72, no extension header.
    const uint64_t fvLength = size;
    const uint32_t signature = 0x4856465F;
    const uint16_t headerLength = 72;
    const uint16_t noExtension = 0;
    std::memcpy(image->data() + 32, &fvLength, sizeof fvLength);
    std::memcpy(image->data() + 40, &signature, sizeof signature);
    std::memcpy(image->data() + 48, &headerLength, sizeof headerLength);
    std::memcpy(image->data() + 52, &noExtension, sizeof noExtension);
    bodyOffset = 96;
  }
  (*image)[bodyOffset - 1] = 0xF0;  // the file header's State byte: in use
  std::memset(image->data() + bodyOffset, 0xFF, size - bodyOffset);
  return static_cast<uint32_t>(bodyOffset);
}

EFI_STATUS EFIAPI DxeCompletion() {
  DxeNvramDriver* driver = DxeNvramDriver::Current();
  if (driver == nullptr) return EFI_NOT_READY;
  return driver->OnCompletion();
}

EFI_STATUS EFIAPI DxeGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                 VOID* data) {
  DxeNvramDriver* driver = DxeNvramDriver::Current();
  if (driver == nullptr) return EFI_NOT_FOUND;
  return driver->GetVariable(name, guid, attributes, dataSize, data);
}

}  // namespace

struct DxeNvramDriver::State {
  Machine& machine;
  FlashChip& flash;
  DxeNvramConfig config;
  alignas(8) uint8_t context[kContextSize] = {};
  StoreDescriptor nvDescriptor{};
  StoreDescriptor volatileDescriptor{};
  std::vector<uint8_t> nv;
  std::vector<uint8_t> volatileBuffer;
  uint8_t shadowStatus[2] = {0, 0};
  MailboxData mailbox{};
  int completionCalls = 0;
  int mailboxReads = 0;
  bool installed = false;

  State(Machine& m, FlashChip& f, const DxeNvramConfig& c) : machine(m), flash(f), config(c) {}
};

DxeNvramDriver::DxeNvramDriver(Machine& machine, FlashChip& flash, DxeNvramConfig config)
    : state_(new State(machine, flash, config)) {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "DxeNvramDriver: a second DXE NVRAM driver while one lives\n");
    std::abort();
  }
  gCurrent = this;
  State& s = *state_;
  uint32_t bodyOffset = 0;
  if (config.flashArea) {
    s.nv.assign(config.nvSize != 0 ? config.nvSize : flash.AreaSize(), 0xFF);
    bodyOffset = LoadFlashCopy(flash, &s.nv);
  } else {
    s.nv.assign(config.nvSize != 0 ? config.nvSize : 0x30000, 0xFF);
  }
  s.volatileBuffer.assign(config.volatileSize, 0xFF);

  s.nvDescriptor.Image = s.nv.data();
  s.nvDescriptor.Size = s.nv.size();
  s.nvDescriptor.BodyOffset = bodyOffset;
  s.nvDescriptor.Flags = STORE_NON_VOLATILE;
  RefreshStore(&s.nvDescriptor);
  s.volatileDescriptor.Image = s.volatileBuffer.data();
  s.volatileDescriptor.Size = s.volatileBuffer.size();
  s.volatileDescriptor.BodyOffset = 0;
  RefreshStore(&s.volatileDescriptor);

  const uint64_t nvAddress = reinterpret_cast<uintptr_t>(&s.nvDescriptor);
  const uint64_t volatileAddress = reinterpret_cast<uintptr_t>(&s.volatileDescriptor);
  std::memcpy(s.context + DXE_CONTEXT_NV_DESCRIPTOR_OFFSET, &nvAddress, sizeof nvAddress);
  std::memcpy(s.context + DXE_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET, &volatileAddress,
              sizeof volatileAddress);

  s.mailbox.DxeStoreContext = reinterpret_cast<uintptr_t>(s.context);
  s.mailbox.DxeCompletion = reinterpret_cast<uintptr_t>(&DxeCompletion);
  s.mailbox.ShadowStatus = reinterpret_cast<uintptr_t>(s.shadowStatus);
  s.mailbox.CommitFlag = config.commitFlag ? 1 : 0;
}

DxeNvramDriver::~DxeNvramDriver() {
  State& s = *state_;
  if (s.installed && Machine::Current() == &s.machine) {
    EFI_RUNTIME_SERVICES* runtime = s.machine.RuntimeServices();
    if (runtime->GetVariable == &DxeGetVariable) {
      s.machine.SetRuntimeVariableServices(nullptr, runtime->GetNextVariableName,
                                           runtime->SetVariable, runtime->QueryVariableInfo);
    }
  }
  if (gCurrent == this) gCurrent = nullptr;
  delete state_;
}

void DxeNvramDriver::Install() {
  State& s = *state_;
  EFI_RUNTIME_SERVICES* runtime = s.machine.RuntimeServices();
  s.machine.SetRuntimeVariableServices(&DxeGetVariable, runtime->GetNextVariableName,
                                       runtime->SetVariable, runtime->QueryVariableInfo);
  s.installed = true;
}

EFI_STATUS DxeNvramDriver::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                       UINTN* dataSize, VOID* data) {
  State& s = *state_;
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  size_t length = 0;
  while (name[length] != 0)
    ++length;
  const bool isMailbox = length == sizeof kMailboxName / sizeof(char16_t) - 1 &&
                         std::memcmp(name, kMailboxName, sizeof kMailboxName) == 0 &&
                         std::memcmp(guid, &kNvramMailboxGuid, sizeof(EFI_GUID)) == 0;
  if (!isMailbox) return EFI_NOT_FOUND;
  ++s.mailboxReads;
  if (!s.config.mailbox) return EFI_NOT_FOUND;
  if (*dataSize < sizeof(MailboxData)) {
    *dataSize = sizeof(MailboxData);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, &s.mailbox, sizeof(MailboxData));
  *dataSize = sizeof(MailboxData);
  if (attributes != nullptr) *attributes = kMailboxAttributes;
  return EFI_SUCCESS;
}

EFI_STATUS DxeNvramDriver::OnCompletion() {
  ++state_->completionCalls;
  return state_->config.completionStatus;
}

std::vector<uint8_t>& DxeNvramDriver::NvBuffer() {
  return state_->nv;
}
std::vector<uint8_t>& DxeNvramDriver::VolatileBuffer() {
  return state_->volatileBuffer;
}
uint8_t* DxeNvramDriver::ShadowStatus() {
  return state_->shadowStatus;
}
uint32_t DxeNvramDriver::NvBodyOffset() const {
  return state_->nvDescriptor.BodyOffset;
}
std::vector<uint8_t> DxeNvramDriver::MailboxBytes() const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&state_->mailbox);
  return std::vector<uint8_t>(bytes, bytes + sizeof(MailboxData));
}
int DxeNvramDriver::CompletionCalls() const {
  return state_->completionCalls;
}
int DxeNvramDriver::MailboxReads() const {
  return state_->mailboxReads;
}
uint8_t* DxeNvramDriver::Context() {
  return state_->context;
}
struct DxeNvramDriver::Saved {
  uint8_t context[kContextSize];
  StoreDescriptor nvDescriptor;
  StoreDescriptor volatileDescriptor;
  std::vector<uint8_t> nv;
  std::vector<uint8_t> volatileBuffer;
  uint8_t shadowStatus[2];
  MailboxData mailbox;
  int completionCalls;
  int mailboxReads;
  bool installed;
};

std::shared_ptr<const DxeNvramDriver::Saved> DxeNvramDriver::Save() const {
  const State& s = *state_;
  auto saved = std::make_shared<Saved>();
  std::memcpy(saved->context, s.context, sizeof s.context);
  saved->nvDescriptor = s.nvDescriptor;
  saved->volatileDescriptor = s.volatileDescriptor;
  saved->nv = s.nv;
  saved->volatileBuffer = s.volatileBuffer;
  std::memcpy(saved->shadowStatus, s.shadowStatus, sizeof s.shadowStatus);
  saved->mailbox = s.mailbox;
  saved->completionCalls = s.completionCalls;
  saved->mailboxReads = s.mailboxReads;
  saved->installed = s.installed;
  return saved;
}

void DxeNvramDriver::Restore(const Saved& saved) {
  State& s = *state_;
  if (saved.nv.size() != s.nv.size() || saved.volatileBuffer.size() != s.volatileBuffer.size()) {
    std::fprintf(stderr, "DxeNvramDriver: a snapshot of other buffers restored\n");
    std::abort();
  }
  std::memcpy(s.context, saved.context, sizeof s.context);
  s.nvDescriptor = saved.nvDescriptor;
  s.volatileDescriptor = saved.volatileDescriptor;
  std::memcpy(s.nv.data(), saved.nv.data(), s.nv.size());
  std::memcpy(s.volatileBuffer.data(), saved.volatileBuffer.data(), s.volatileBuffer.size());
  std::memcpy(s.shadowStatus, saved.shadowStatus, sizeof s.shadowStatus);
  s.mailbox = saved.mailbox;
  s.completionCalls = saved.completionCalls;
  s.mailboxReads = saved.mailboxReads;
  s.installed = saved.installed;
}

DxeNvramDriver* DxeNvramDriver::Current() {
  return gCurrent;
}

}  // namespace host
