// STUB: VarSmmPlatform
#include "host/VarSmmPlatform.h"
