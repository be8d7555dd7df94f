// The back end of stores that live only in memory: the volatile store, temporary images, and a
// non-volatile store kept in memory. Its operations change the image and nothing else.
#pragma once

#include "varsmm/backend/StoreOps.h"

// BeginWrite, EndWrite, EraseRange and ProgramRange return true; BeginRewrite erases the body and
// returns EFI_SUCCESS; EndRewrite, ConvertPointers, VerifyArea and LoadArea do nothing and return
// EFI_SUCCESS. Shared by every memory store; never changed.
extern constinit StoreOps MemoryStoreOps;
