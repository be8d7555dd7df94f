// The DXE-phase NVRAM driver's side of VarSmm's start-up, as the platform has it before VarSmm
// runs: its store context (descriptor addresses at offsets 736 and 744, descriptors in the store
// descriptor layout), its NV and volatile store buffers, the two ShadowStatus bytes, the
// completion function, and "NvramMailBox" served by the boot-time GetVariable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/uefi/Base.h"
#include "host/FlashChip.h"
#include "host/Machine.h"

namespace host {

struct DxeNvramConfig {
  bool mailbox = true;      // "NvramMailBox" exists (else GetVariable answers EFI_NOT_FOUND)
  bool commitFlag = false;  // the mailbox's commit flag
  size_t nvSize = 0;        // bytes of the NV buffer; 0: the flash area's size (or 0x30000)
  // The NV buffer is the DXE driver's copy of the flash store; false: an erased memory-only store
  // with body offset 0, as VarSmm makes without an NvStoreHob.
  bool flashArea = true;
  size_t volatileSize = 0x10000;
  EFI_STATUS completionStatus = EFI_SUCCESS;  // what the completion function answers
};

class DxeNvramDriver {
 public:
  // Builds the context, the buffers and the mailbox; the NV buffer holds what the DXE driver read
  // from the flash: the area the back end takes into use (main, or the spare when it wins), with
  // that area's body offset, or the empty store the back end formats when no area is usable.
  // The descriptors' derived fields are set by the driver's RefreshStore rules. Nothing is
  // published until Install(). A second live DXE NVRAM driver aborts.
  DxeNvramDriver(Machine& machine, FlashChip& flash, DxeNvramConfig config = {});
  ~DxeNvramDriver();
  DxeNvramDriver(const DxeNvramDriver&) = delete;
  DxeNvramDriver& operator=(const DxeNvramDriver&) = delete;

  // Puts this driver's GetVariable (which serves "NvramMailBox" and answers EFI_NOT_FOUND for
  // every other name) into the system table's runtime-services table; the destructor takes it
  // out again while the Machine lives.
  void Install();

  // The DXE side's buffers and shared bytes, as VarSmm writes them.
  std::vector<uint8_t>& NvBuffer();
  std::vector<uint8_t>& VolatileBuffer();
  uint8_t* ShadowStatus();  // two bytes
  uint32_t NvBodyOffset() const;
  // The 32 bytes of "NvramMailBox".
  std::vector<uint8_t> MailboxBytes() const;
  // Calls the driver made to the completion function and to GetVariable("NvramMailBox").
  int CompletionCalls() const;
  int MailboxReads() const;
  // The store context (752 bytes; descriptor addresses at 736 and 744).
  uint8_t* Context();

  // The services behind the EFIAPI entry points (the platform's functions take no context):
  // GetVariable with UEFI semantics for "NvramMailBox" (attributes BS|RT), EFI_NOT_FOUND for any
  // other name; the completion function answers config.completionStatus. Both count the calls.
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                         UINTN* dataSize, VOID* data);
  EFI_STATUS OnCompletion();

  // Snapshots of what VarSmm and the platform change here: the buffers (kept in place), the
  // context and descriptors, ShadowStatus, the mailbox and the call counts.
  struct Saved;
  std::shared_ptr<const Saved> Save() const;
  void Restore(const Saved& saved);

  // Returns the live DXE NVRAM driver, or null (only one lives at a time; a second aborts).
  static DxeNvramDriver* Current();

  struct State;

 private:
  State* state_;
};

}  // namespace host
