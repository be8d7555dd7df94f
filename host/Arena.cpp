// First-fit allocation over a fixed range: free blocks kept by address and merged with their
// neighbours on every free, live blocks kept by address so that a free can be checked exactly.
#include "host/Arena.h"

#include <cstring>
#include <iterator>
#include <limits>

#include "host/Poison.h"

namespace host {

// Both allocators turn a request into a span and have Take carve it out of free_; used_ then
// remembers the span and the bytes handed out, so the matching free needs only the address and,
// for pages, the count. A free removes the used_ entry, fills the bytes and passes the span to
// Release, which rejoins it with free_. The byte and block counters change together with used_.
// Address 0 stands for failure throughout.
Arena::Arena(uintptr_t base, size_t size) : base_(base), size_(size) {
  if (size_ != 0) free_.emplace(base_, size_);
  PoisonMemory(reinterpret_cast<void*>(base_), size_);
}

Arena::~Arena() {
  // The range outlives the arena and may be reused by anything once unmapped: leave it clean.
  UnpoisonMemory(reinterpret_cast<void*>(base_), size_);
}

uintptr_t Arena::Take(size_t span, size_t alignment, Placement placement, uintptr_t address) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    const uintptr_t start = it->first;
    const size_t length = it->second;
    uintptr_t at = 0;
    if (placement == Placement::AtAddress) {
      // Free blocks never overlap, so only one can hold the address; once it is found, a failed
      // check ends the search.
      if (address < start || address - start >= length) continue;
      if (address % alignment != 0) return 0;
      if (span > length - (address - start)) return 0;
      at = address;
    } else {
      // The outer modulo turns a full alignment into 0 for an aligned start. With start 0x1010 and
      // alignment 4096, pad is 4080 and the block begins at 0x2000.
      const size_t pad = (alignment - start % alignment) % alignment;
      if (pad >= length || span > length - pad) continue;
      at = start + pad;
      // Blocks are visited in ascending order: once the lowest fit ends too high, every later one
      // does too.
      if (placement == Placement::AtOrBelow && (span - 1 > address || at > address - (span - 1))) {
        return 0;
      }
    }
    const uintptr_t end = start + length;
    // Erasing invalidates the iterator, so only the copied start and length are used from here.
    // Taking 0x1000 bytes at 0x3000 from a block 0x1000..0x6000 puts back 0x1000..0x3000 and
    // 0x4000..0x6000.
    free_.erase(it);
    if (at > start) free_.emplace(start, at - start);
    if (end - at > span) free_.emplace(at + span, end - at - span);
    return at;
  }
  return 0;
}

void Arena::Release(uintptr_t address, size_t span) {
  PoisonMemory(reinterpret_cast<void*>(address), span);
  uintptr_t start = address;
  size_t length = span;
  // The upper neighbour is absorbed first, so that the lower one, if it touches, takes the whole
  // joined length in one step.
  auto next = free_.lower_bound(address);
  if (next != free_.end() && next->first == address + span) {
    length += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      prev->second += length;
      return;
    }
  }
  free_.emplace(start, length);
}

uintptr_t Arena::AllocatePool(size_t bytes) {
  if (bytes > std::numeric_limits<size_t>::max() - (POOL_ALIGNMENT - 1) - POOL_REDZONE) return 0;
  // The span for 20 bytes is 32 + 16 = 48. A request for 0 bytes still takes 16, so it gets an
  // address of its own.
  const size_t span = ((bytes + POOL_ALIGNMENT - 1) & ~(POOL_ALIGNMENT - 1)) + POOL_REDZONE;
  const uintptr_t at = Take(span, POOL_ALIGNMENT, Placement::Anywhere, 0);
  if (at == 0) return 0;
  used_.emplace(at, Block{span, bytes, Kind::Pool});
  bytesInUse_ += bytes;
  ++poolCount_;
  // Only the requested bytes become addressable; the rounding tail stays poisoned along with the
  // redzone.
  UnpoisonMemory(reinterpret_cast<void*>(at), bytes);
  std::memset(reinterpret_cast<void*>(at), ALLOCATED_FILL, bytes);
  return at;
}

uintptr_t Arena::AllocatePages(size_t pages, Placement placement, uintptr_t address) {
  if (pages == 0 || pages > std::numeric_limits<size_t>::max() / PAGE_SIZE) return 0;
  const size_t span = pages * PAGE_SIZE;
  const uintptr_t at = Take(span, PAGE_SIZE, placement, address);
  if (at == 0) return 0;
  used_.emplace(at, Block{span, span, Kind::Pages});
  bytesInUse_ += span;
  ++pagesCount_;
  UnpoisonMemory(reinterpret_cast<void*>(at), span);
  std::memset(reinterpret_cast<void*>(at), ALLOCATED_FILL, span);
  return at;
}

size_t Arena::PoolBlockBytes(uintptr_t address) const {
  const auto it = used_.find(address);
  return it == used_.end() || it->second.kind != Kind::Pool ? 0 : it->second.bytes;
}

Arena::FreeResult Arena::FreePool(uintptr_t address) {
  auto it = used_.find(address);
  if (it == used_.end()) return FreeResult::NotAllocated;
  if (it->second.kind != Kind::Pool) return FreeResult::WrongKind;
  const Block block = it->second;
  used_.erase(it);
  bytesInUse_ -= block.bytes;
  --poolCount_;
  // The fill must precede Release, which poisons the span.
  std::memset(reinterpret_cast<void*>(address), FREED_FILL, block.bytes);
  Release(address, block.span);
  return FreeResult::Freed;
}

Arena::FreeResult Arena::FreePages(uintptr_t address, size_t pages) {
  auto it = used_.find(address);
  if (it == used_.end()) return FreeResult::NotAllocated;
  if (it->second.kind != Kind::Pages) return FreeResult::WrongKind;
  const Block block = it->second;
  // The division test comes first, so a product that wraps cannot match the span.
  if (pages > std::numeric_limits<size_t>::max() / PAGE_SIZE || pages * PAGE_SIZE != block.span) {
    return FreeResult::WrongPageCount;
  }
  used_.erase(it);
  bytesInUse_ -= block.bytes;
  --pagesCount_;
  std::memset(reinterpret_cast<void*>(address), FREED_FILL, block.bytes);
  Release(address, block.span);
  return FreeResult::Freed;
}

size_t Arena::AllocationCount(Kind kind) const {
  return kind == Kind::Pool ? poolCount_ : pagesCount_;
}

size_t Arena::LargestFreeBlock() const {
  size_t largest = 0;
  for (const auto& [start, length] : free_)
    largest = length > largest ? length : largest;
  return largest;
}

Arena::Saved Arena::Save() const {
  Saved saved{free_, used_, {}, bytesInUse_, poolCount_, pagesCount_};
  size_t total = 0;
  for (const auto& [at, block] : used_)
    total += block.bytes;
  saved.contents.resize(total);
  size_t offset = 0;
  for (const auto& [at, block] : used_) {
    if (block.bytes != 0)
      std::memcpy(saved.contents.data() + offset, reinterpret_cast<void*>(at), block.bytes);
    offset += block.bytes;
  }
  return saved;
}

void Arena::Restore(const Saved& saved) {
  // Blocks handed out since (or reshaped) become free memory again: unaddressable under
  // AddressSanitizer (which stops any reader), else filled with the freed pattern.
  for (const auto& [at, block] : used_) {
    const auto kept = saved.used.find(at);
    if (kept != saved.used.end() && kept->second == block) continue;
#if defined(VARSMM_HOST_ASAN)
    PoisonMemory(reinterpret_cast<void*>(at), block.span);
#else
    std::memset(reinterpret_cast<void*>(at), FREED_FILL, block.span);
#endif
  }
  // Every saved block gets its bytes back; its redzone and rounding stay unaddressable.
  size_t offset = 0;
  for (const auto& [at, block] : saved.used) {
    const auto live = used_.find(at);
    if (live == used_.end() || !(live->second == block)) {
      PoisonMemory(reinterpret_cast<void*>(at), block.span);
      UnpoisonMemory(reinterpret_cast<void*>(at), block.bytes);
    }
    if (block.bytes != 0)
      std::memcpy(reinterpret_cast<void*>(at), saved.contents.data() + offset, block.bytes);
    offset += block.bytes;
  }
  free_ = saved.free;
  used_ = saved.used;
  bytesInUse_ = saved.bytesInUse;
  poolCount_ = saved.poolCount;
  pagesCount_ = saved.pagesCount;
}

bool Arena::Contains(uintptr_t address, size_t size) const {
  if (address < base_ || address - base_ >= size_) return false;
  // Comparing with the remaining length avoids overflow in address + size.
  return size <= size_ - (address - base_);
}

}  // namespace host
