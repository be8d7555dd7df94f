// Keeping a descriptor in step with its image after the image was loaded or rebuilt. The compaction
// of full stores joins this file with the write path.
#pragma once

#include "varsmm/store/StoreDescriptor.h"

// Walks the records from the first one and sets the free pointer, the last record size and the
// GUID count. Leaves the descriptor unchanged when its first record is not valid.
VOID ScanStore(StoreDescriptor* Store);
