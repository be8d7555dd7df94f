// Booting VarSmm's stores natively over an emulated flash part.
#include "host/StoreBoot.h"

#include "host/NvStoreHob.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/StoreSetUp.h"

namespace host {

EFI_STATUS BootNativeStores(Machine& machine, FlashChip& flash, uint32_t modeFlags) {
  // A failed installation returns before the HOB and the flash window are added, so the stores are
  // not started over a part that is not there.
  const EFI_STATUS installed = flash.Install(machine);
  if (EFI_ERROR(installed)) return installed;
  NvStoreDescription description;
  description.mainAddress = flash.MainAddress();
  description.spareAddress = flash.SpareAddress();
  description.storeSize = static_cast<uint32_t>(flash.AreaSize());
  description.modeFlags = modeFlags;
  AddNvStoreHob(machine, description);
  AddFlashWindow(machine, flash.Base(), flash.Size());

  // The reset must precede the constructors, or it would wipe out what they set up.
  ResetVarSmmState();
  VarSmmConstructors(nullptr, machine.SystemTable());
  MarkFlashWindowUnqueried();
  return SetUpStores();
}

}  // namespace host
