// STUB: DxeNvram
#include "host/DxeNvram.h"
