// The whole VarSmm driver booted on the emulated platform, in either form, for the frame's tests:
// flash areas and DXE-side buffers built from records, the installed protocols and tables looked
// up, and variables read through the SMM variable protocol or straight from the DXE buffers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/SystemTable.h"
#include "host/DxeNvram.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/VarSmmPlatform.h"
#include "tests/support/DriverForms.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/store/StoreDescriptor.h"

namespace test {

inline constexpr size_t kBootArea = 0x10000;
inline constexpr uint32_t kBootBody = 72 + 24;  // volume header and file header
inline constexpr EFI_GUID kBootVendor = {0x6A1C0E25, 0x3B7D, 0x4F10, {1, 2, 3, 4, 5, 6, 7, 8}};

// A value read back, with its attributes.
struct ReadBack {
  EFI_STATUS status = EFI_NOT_FOUND;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// An area as a flash tool writes it: headed, in use, holding the given variables.
std::vector<uint8_t> FlashAreaWith(const std::vector<VariableContent>& variables,
                                   size_t size = kBootArea);
// A store of records without a header (a defaults store or a volatile store).
std::vector<uint8_t> StoreWith(const std::vector<VariableContent>& variables, size_t size);

class BootedDriverTest : public MachineTestWithParam<DriverForm> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool Native() const { return GetParam() == DriverForm::Native; }

  // A new flash part (two areas of kBootArea bytes, or the main area alone without spare; the
  // main area holding mainArea when not empty) and the platform around it. The DXE side is built
  // from the flash when first asked for.
  host::VarSmmPlatform& Platform(const host::PlatformConfig& config = {},
                                 const std::vector<uint8_t>& mainArea = {}, bool spare = true);
  // Starts the driver on the platform. Returns the image's status.
  EFI_STATUS Start();
  // Drops the platform and the flash part and makes a fresh Machine (with config) and driver
  // image, for a new case.
  void NewMachine(const host::MachineConfig& config = {});
  // Ends this boot and makes a fresh Machine, driver image and platform over the same flash
  // cells (and the same areas). Returns the new platform.
  host::VarSmmPlatform& Reboot(const host::PlatformConfig& config = {});

  host::VarSmmPlatform& platform() { return *platform_; }
  host::FlashChip& flash() { return *flash_; }
  host::DxeNvramDriver& dxe() { return platform_->Dxe(); }

  // The installed SMM protocol interface of guid, or null.
  template <typename T>
  T* Protocol(const EFI_GUID& guid) {
    return static_cast<T*>(machine().FindSmmProtocol(guid));
  }
  VariableServicesTable* SmmVariable() {
    return Protocol<VariableServicesTable>(kSmmVariableProtocolGuid);
  }

  // Reads name/guid through the given table's GetVariable.
  static ReadBack Read(const VariableServicesTable& table, const std::u16string& name,
                       const EFI_GUID& guid = kBootVendor);
  // Writes through the given SetVariable.
  static EFI_STATUS Write(EFI_SET_VARIABLE set, const std::u16string& name, uint32_t attributes,
                          const std::vector<uint8_t>& data, const EFI_GUID& guid = kBootVendor);
  // Every name the table's GetNextVariableName returns, in order, with its vendor GUID.
  struct Name {
    std::u16string name;
    EFI_GUID guid;
  };
  static std::vector<Name> Names(const VariableServicesTable& table);
  // True when bytes equal the main or the spare area of the flash part, whole.
  bool IsAFlashArea(const std::vector<uint8_t>& bytes);
  // Reads name/guid from a DXE-side buffer as a store with that body offset.
  static ReadBack ReadBuffer(std::vector<uint8_t>& buffer, uint32_t bodyOffset,
                             const std::u16string& name, const EFI_GUID& guid = kBootVendor);
  // The DXE side's descriptors, as its context names them.
  StoreDescriptor* DxeNvDescriptor();
  StoreDescriptor* DxeVolatileDescriptor();
  // Puts image into the DXE NV buffer and describes it as the DXE driver does after a scan.
  void SetDxeNvImage(StoreImageBuilder& image);

  host::DriverImage driver_;
  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  bool spare_ = true;
};

}  // namespace test
