// The flash back end of the non-volatile store: its StoreOps table followed by the flash
// bookkeeping (where the main and spare areas lie, how far the image is from the main area, and
// the flash interface). With a spare area a rewrite goes into the other area, and the roles of
// the two areas change only once the new image is complete.
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/backend/FlashInterface.h"
#include "varsmm/backend/StoreOps.h"

struct FlashStoreDevice {
  StoreOps Ops;           // first: the table pointer each operation receives is the device
  UINT64 Spare;           // flash address of the spare area, 0 when there is only one area
  INT64 Delta;            // main minus image address: image address + Delta = flash address
  UINT64 Main;            // flash address of the main area, the copy in use
  FlashInterface* Flash;  // owned by the platform; non-null once start-up has filled the device
  UINT64 Size;            // bytes of each area and of the image; set by LoadArea and BeginRewrite
  BOOLEAN RewriteOpen;    // BeginRewrite exchanged the areas and EndRewrite has not settled it
};

// The device as the driver is loaded: the flash operations and every other field zero. Start-up
// copies it into gFlashStoreDevice, fills Spare, Main and Flash and calls LoadArea.
extern constinit const FlashStoreDevice kFlashStoreDeviceTemplate;

// The one flash device, for the non-volatile store.
extern constinit FlashStoreDevice gFlashStoreDevice;

// Returns the flash device's operation table, the one a store descriptor points at.
inline StoreOps* FlashStoreOps() {
  return &gFlashStoreDevice.Ops;
}

#if defined(VARSMM_HOST_BUILD)
// Returns the device to its load-time state (the template).
VOID ResetFlashStoreDevice();
#endif
