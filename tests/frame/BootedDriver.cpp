// The booted-driver fixture of the frame's tests.
#include "tests/frame/BootedDriver.h"

#include <cstring>

#include "varsmm/store/Lookup.h"

namespace test {

// Builds store images, boots the driver over an emulated flash part and reads variables back
// through its tables or straight from DXE-side buffers. SetUp loads the driver image, Platform
// puts an image into new flash and wraps a platform around it, and Start runs the driver;
// platform_ and flash_ are null until Platform is called. The platform works on the machine and
// the flash part by reference, so it is dropped before either of them throughout. FlashAreaWith
// writes the headers into the first kBootBody bytes and appends the records behind them.
std::vector<uint8_t> FlashAreaWith(const std::vector<VariableContent>& variables, size_t size) {
  StoreImageBuilder builder(size, kBootBody);
  host::FlashAreaLayout layout;
  layout.areaSize = size;
  host::WriteFlashArea(builder.At(0), layout);
  for (const auto& v : variables)
    builder.AppendVariable(v);
  return builder.image();
}

std::vector<uint8_t> StoreWith(const std::vector<VariableContent>& variables, size_t size) {
  StoreImageBuilder builder(size);
  for (const auto& v : variables)
    builder.AppendVariable(v);
  return builder.image();
}

void BootedDriverTest::SetUp() {
  MachineTestWithParam::SetUp();
  std::string error;
  driver_ = host::LoadVarSmm(Native(), "", &error);
  ASSERT_TRUE(driver_.Valid()) << error;
}

void BootedDriverTest::TearDown() {
  // The members would otherwise outlive the machine, which the base class tears down: user first,
  // then the flash it uses, then the machine.
  platform_.reset();
  flash_.reset();
  MachineTestWithParam::TearDown();
}

host::VarSmmPlatform& BootedDriverTest::Platform(const host::PlatformConfig& config,
                                                 const std::vector<uint8_t>& mainArea, bool spare) {
  platform_.reset();
  flash_.reset();
  spare_ = spare;
  flash_ = std::make_unique<host::FlashChip>(kBootArea, spare);
  if (!mainArea.empty()) flash_->SetBytes(flash_->MainAddress(), mainArea);
  platform_ = std::make_unique<host::VarSmmPlatform>(machine(), *flash_, config);
  return *platform_;
}

EFI_STATUS BootedDriverTest::Start() {
  return platform_->Start(driver_);
}

// Leaves no platform or flash part behind: Platform must be called before Start or the accessors
// are used again.
void BootedDriverTest::NewMachine(const host::MachineConfig& config) {
  platform_.reset();
  flash_.reset();
  RemakeMachine(config);
  std::string error;
  driver_ = host::LoadVarSmm(Native(), "", &error);
  EXPECT_TRUE(driver_.Valid()) << error;
}

host::VarSmmPlatform& BootedDriverTest::Reboot(const host::PlatformConfig& config) {
  const std::vector<uint8_t> cells = flash_->Cells();
  NewMachine();
  flash_ = std::make_unique<host::FlashChip>(kBootArea, spare_);
  flash_->Cells() = cells;
  platform_ = std::make_unique<host::VarSmmPlatform>(machine(), *flash_, config);
  return *platform_;
}

ReadBack BootedDriverTest::Read(const VariableServicesTable& table, const std::u16string& name,
                                const EFI_GUID& guid) {
  ReadBack result;
  // GetVariable takes the name and GUID through non-const pointers, so it gets copies.
  std::u16string text = name;
  EFI_GUID vendor = guid;
  UINTN size = 0x10000;
  result.data.resize(size);
  result.status =
      table.GetVariable(text.data(), &vendor, &result.attributes, &size, result.data.data());
  // On success size holds the length of the value; after an error the data is emptied, so leftover
  // buffer bytes cannot pass for a value.
  result.data.resize(EFI_ERROR(result.status) ? 0 : size);
  return result;
}

EFI_STATUS BootedDriverTest::Write(EFI_SET_VARIABLE set, const std::u16string& name,
                                   uint32_t attributes, const std::vector<uint8_t>& data,
                                   const EFI_GUID& guid) {
  std::u16string text = name;
  EFI_GUID vendor = guid;
  std::vector<uint8_t> bytes = data;
  // Empty data goes out as size 0 with a null pointer, the usual UEFI form of a delete.
  return set(text.data(), &vendor, attributes, bytes.size(),
             bytes.empty() ? nullptr : bytes.data());
}

std::vector<BootedDriverTest::Name> BootedDriverTest::Names(const VariableServicesTable& table) {
  std::vector<Name> names;
  // An empty name starts the enumeration. After that the name and guid of one round are the
  // position from which the next continues, so neither may be reset in the loop.
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid{};
  for (;;) {
    // Set anew each round, since the call overwrites it with the size of the name it returned.
    UINTN size = name.size() * sizeof(CHAR16);
    const EFI_STATUS status = table.GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_NOT_FOUND) break;
    EXPECT_EQ(EFI_SUCCESS, status);
    // Without this exit a lasting error would loop forever.
    if (status != EFI_SUCCESS) break;
    names.push_back({std::u16string(name.data()), guid});
  }
  return names;
}

ReadBack BootedDriverTest::ReadBuffer(std::vector<uint8_t>& buffer, uint32_t bodyOffset,
                                      const std::u16string& name, const EFI_GUID& guid) {
  // A temporary descriptor over the caller's buffer: only image, size and body offset are given,
  // and RefreshStore has to run before the lookup can use it.
  StoreDescriptor store{};
  store.Image = buffer.data();
  store.Size = buffer.size();
  store.BodyOffset = bodyOffset;
  RefreshStore(&store);
  ReadBack result;
  UINTN size = 0x10000;
  result.data.resize(size);
  result.status = ReadFromStore(name.c_str(), &guid, &result.attributes, &size, result.data.data(),
                                &store, nullptr);
  result.data.resize(EFI_ERROR(result.status) ? 0 : size);
  return result;
}

bool BootedDriverTest::IsAFlashArea(const std::vector<uint8_t>& bytes) {
  return bytes == flash_->Bytes(flash_->MainAddress(), kBootArea) ||
         bytes == flash_->Bytes(flash_->SpareAddress(), kBootArea);
}

// The context holds the address as a 64-bit value. The result is the live descriptor, so changes
// through it reach the DXE side.
StoreDescriptor* BootedDriverTest::DxeNvDescriptor() {
  uint64_t address = 0;
  std::memcpy(&address, dxe().Context() + DXE_CONTEXT_NV_DESCRIPTOR_OFFSET, sizeof address);
  return reinterpret_cast<StoreDescriptor*>(address);
}

StoreDescriptor* BootedDriverTest::DxeVolatileDescriptor() {
  uint64_t address = 0;
  std::memcpy(&address, dxe().Context() + DXE_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET, sizeof address);
  return reinterpret_cast<StoreDescriptor*>(address);
}

void BootedDriverTest::SetDxeNvImage(StoreImageBuilder& image) {
  std::vector<uint8_t>& buffer = dxe().NvBuffer();
  // The whole buffer is overwritten, so the image must have exactly its size.
  ASSERT_EQ(buffer.size(), image.image().size());
  std::memcpy(buffer.data(), image.image().data(), buffer.size());
  const StoreDescriptor scanned = image.Descriptor(STORE_NON_VOLATILE, DescriptorMode::Scanned);
  // The scanned pointers refer to the builder's image. Each keeps its distance from the start:
  // image + 0x60 becomes buffer + 0x60.
  const auto rebase = [&](UINT8* pointer) { return buffer.data() + (pointer - image.At(0)); };
  StoreDescriptor* descriptor = DxeNvDescriptor();
  // Only the fields that follow from the records are replaced; the rest of the descriptor keeps
  // what the DXE side put there.
  descriptor->GuidStoreTop = rebase(scanned.GuidStoreTop);
  descriptor->FreePointer = rebase(scanned.FreePointer);
  descriptor->FirstRecord = rebase(scanned.FirstRecord);
  descriptor->GuidCount = scanned.GuidCount;
  descriptor->LastRecordSize = scanned.LastRecordSize;
}

}  // namespace test
