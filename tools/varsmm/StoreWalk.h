// The record walk of a flash image read straight from its bytes, without the driver: each area's
// headers, the records in order with their names, GUIDs and data sizes, where the walk ended, and
// how each record stands (current value, superseded, deleted). dump prints it, map draws it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/FlashArea.h"

namespace varsmm {

// How a record stands in its variable's chain.
enum class RecordState {
  Current,     // holds the variable's newest value: the chain's last valid record
  Superseded,  // an older value of a live variable
  Deleted,     // any record of a variable whose first record has the valid flag cleared
  Orphan,      // a continuation no chain reaches
};

struct WalkedRecord {
  size_t offset = 0;  // in the area
  uint32_t signature = 0;
  uint16_t size = 0;
  uint32_t next = 0;  // 24-bit distance to the continuation, 0xFFFFFF: none
  uint8_t flags = 0;
  std::string name;  // printable ASCII, "?" for other units; "(data only)" for a continuation
  std::string guid;  // "#index GUID" or the inline GUID; empty for a continuation
  int guidIndex = -1;
  size_t dataSize = 0;
  size_t chainStart = 0;  // the offset of the first record of its chain
  RecordState state = RecordState::Orphan;
};

struct WalkedArea {
  size_t index = 0;
  size_t size = 0;
  host::FlashAreaInfo info;
  std::vector<WalkedRecord> records;
  size_t recordsEnd = 0;      // where the walk stopped (the free space starts there when clean)
  bool cleanEnd = false;      // the walk met erased space, not a record it could not read
  std::string endReason;      // why the walk stopped when not clean
  int largestGuidIndex = -1;  // the GuidStore's extent, from the records
  size_t GuidStoreSize() const { return 16 * static_cast<size_t>(largestGuidIndex + 1); }
};

// Walks every area of image (one or two, as its layout says). Throws a usage Failure for bytes
// that are no flash image.
std::vector<WalkedArea> WalkImage(const std::string& path, const std::vector<uint8_t>& image);

}  // namespace varsmm
