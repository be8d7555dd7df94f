// The driver's one-way flags. Each is set once by its owner and cleared only by a reset; every
// subsystem may read them.
#pragma once

#include "common/uefi/Base.h"

struct VarSmmFlags {
  bool Runtime;            // the OS runs: set by the SMI handler when boot services end
  bool WriteRestricted;    // setup variables are write-restricted (set through an SMI request)
  bool ReadyToLock;        // the SMM ready-to-lock point has passed
  bool PreBoot;            // the pre-boot phase of the Secure Boot variables has ended
  bool BootServicesEnded;  // the boot-services-end notification arrived
};

extern constinit VarSmmFlags gVarSmmFlags;

#if defined(VARSMM_HOST_BUILD)
// Returns the flags to their load-time state.
VOID ResetVarSmmFlags();
#endif
