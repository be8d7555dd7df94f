// CMOS RAM: the index port latches the byte that the data port then reads or writes.
#include "host/CmosChip.h"

namespace host {

uint8_t CmosChip::Read(uint16_t port) {
  if (port == INDEX_PORT) return index_;
  ++dataReads_;
  return bytes_[index_];
}

void CmosChip::Write(uint16_t port, uint8_t value) {
  if (port == INDEX_PORT) {
    index_ = value & kIndexMask;
    return;
  }
  bytes_[index_] = value;
}

}  // namespace host
