// STUB: the board watchdog (to be replaced by the implementation).
#include "common/Driver.h"

#include "varsmm/services/BoardWatchdog.h"

VOID ArmBoardWatchdog() {}
VOID BoardWatchdogDelay() {}
VOID StopBoardWatchdog() {}
