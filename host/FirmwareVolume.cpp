// STUB: FirmwareVolume
#include "host/FirmwareVolume.h"
