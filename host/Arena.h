// A first-fit allocator over one fixed address range, for the emulator's SMRAM and boot-services
// memory: pool blocks (16-byte aligned) and page blocks (4 KiB aligned), free blocks coalesced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace host {

class Arena {
 public:
  enum class Kind : uint8_t { Pool, Pages };
  // Why a free was refused.
  enum class FreeResult : uint8_t {
    Freed,           // the block is free again
    NotAllocated,    // the address is not the start of a live block of this arena
    WrongKind,       // pool freed as pages or pages freed as pool
    WrongPageCount,  // pages freed with another count than they were allocated with
  };
  // Where a page block may lie.
  enum class Placement : uint8_t {
    Anywhere,   // the lowest fitting address
    AtOrBelow,  // the block's last byte lies at or below the given address
    AtAddress,  // the block starts exactly at the given address
  };

  static constexpr size_t POOL_ALIGNMENT = 16;
  static constexpr size_t PAGE_SIZE = 4096;
  // Bytes kept unaddressable after every pool block, so an overrun lands in no other block.
  static constexpr size_t POOL_REDZONE = 16;
  // Pattern written into new blocks, so that a reader of memory it never wrote sees garbage.
  static constexpr uint8_t ALLOCATED_FILL = 0xAF;
  // Pattern written into freed blocks.
  static constexpr uint8_t FREED_FILL = 0xDF;

  // Manages [base, base + size); base and size are multiples of PAGE_SIZE. The range is owned
  // elsewhere and must outlive the arena. Under AddressSanitizer every byte outside a live block is
  // unaddressable.
  Arena(uintptr_t base, size_t size);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A pool block of bytes (0 allowed). Returns its 16-byte aligned address, or 0 when none fits.
  uintptr_t AllocatePool(size_t bytes);
  // A block of pages. Returns its 4 KiB aligned address, or 0 when none fits.
  uintptr_t AllocatePages(size_t pages, Placement placement = Placement::Anywhere,
                          uintptr_t address = 0);
  // Returns Freed, or why the pool block at address could not be freed (nothing changes then).
  FreeResult FreePool(uintptr_t address);
  // Returns Freed, or why the pages at address could not be freed (nothing changes then).
  FreeResult FreePages(uintptr_t address, size_t pages);

  // Returns the bytes handed out for the live pool block at address, or 0 when there is none.
  size_t PoolBlockBytes(uintptr_t address) const;
  // Returns the bytes of live blocks: requested bytes for pool, whole pages for pages.
  size_t BytesInUse() const { return bytesInUse_; }
  // Returns the number of live blocks of kind.
  size_t AllocationCount(Kind kind) const;
  // Returns the number of free blocks (1 for an empty arena: coalescing keeps no neighbours).
  size_t FreeBlockCount() const { return free_.size(); }
  // Returns the length of the largest free block.
  size_t LargestFreeBlock() const;
  // Returns true when [address, address + size) lies wholly inside the managed range.
  bool Contains(uintptr_t address, size_t size) const;
  uintptr_t Base() const { return base_; }
  size_t Size() const { return size_; }

  struct Block {
    size_t span;   // bytes taken from the range, redzone and rounding included
    size_t bytes;  // bytes handed out
    Kind kind;
    bool operator==(const Block&) const = default;
  };
  // What Save keeps: the allocator's books and the bytes of every live block.
  struct Saved {
    std::map<uintptr_t, size_t> free;
    std::map<uintptr_t, Block> used;
    std::vector<uint8_t> contents;  // the live blocks' handed-out bytes, in address order
    size_t bytesInUse = 0;
    size_t poolCount = 0;
    size_t pagesCount = 0;
  };
  // Returns the arena as it stands: which blocks are live and what they hold.
  Saved Save() const;
  // Puts the arena back as it was saved: the same blocks live at the same addresses holding the
  // saved bytes, and (under AddressSanitizer) every other byte unaddressable again. Without
  // AddressSanitizer, memory that is free afterwards but was handed out since holds the freed
  // pattern.
  void Restore(const Saved& saved);

 private:
  uintptr_t Take(size_t span, size_t alignment, Placement placement, uintptr_t address);
  void Release(uintptr_t address, size_t span);

  uintptr_t base_;
  size_t size_;
  std::map<uintptr_t, size_t> free_;  // start -> length; never two adjacent
  std::map<uintptr_t, Block> used_;   // start -> block
  size_t bytesInUse_ = 0;
  size_t poolCount_ = 0;
  size_t pagesCount_ = 0;
};

}  // namespace host
