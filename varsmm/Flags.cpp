// Storage of the driver's one-way flags.
#include "common/Driver.h"

#include "varsmm/Flags.h"

constinit VarSmmFlags gVarSmmFlags = {};

#if defined(VARSMM_HOST_BUILD)
VOID ResetVarSmmFlags() {
  gVarSmmFlags = VarSmmFlags{};
}
#endif
