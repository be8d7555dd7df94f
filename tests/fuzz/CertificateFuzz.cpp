// libFuzzer target over the certificate parser: any bytes are parsed from an empty work heap. The
// input is a copy of exactly its size and the heap a pool of exactly its size, so a read outside
// either is caught; whatever the record holds must point into the input or into the heap, the
// high-water mark never passes the heap, and a reset leaves the heap empty. The input's first
// octets then drive the allocator alone, whose runs must stay zero-filled, inside the block area
// and apart from each other and from the descriptors.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/support/TestWorkHeap.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"

namespace {

bool Inside(const uint8_t* begin, size_t size, const void* p, uint64_t length) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto start = reinterpret_cast<uintptr_t>(begin);
  return at >= start && at - start <= size && length <= size - (at - start);
}

// A heap string: inside the block area and terminated there.
void CheckString(const TestWorkHeap& heap, const char* s) {
  const WORK_HEAP_HEADER& header = heap.Header();
  const auto* area = reinterpret_cast<const uint8_t*>(header.BlockAreaStart);
  if (!Inside(area, header.UsableLength, s, 1)) __builtin_trap();
  const size_t left = header.UsableLength - (reinterpret_cast<const uint8_t*>(s) - area);
  if (std::memchr(s, 0, left) == nullptr) __builtin_trap();
}

void CheckName(const TestWorkHeap& heap, const X509Name& name) {
  if (name.Count > X509_NAME_ENTRY_MAX) __builtin_trap();
  for (uint64_t i = 0; i < name.Count; ++i) {
    const uint32_t kind = name.Entries[i].Kind;
    if (kind < NAME_DOMAIN_COMPONENT || kind > NAME_ORGANIZATIONAL_UNIT) __builtin_trap();
    CheckString(heap, name.Entries[i].Value);
  }
  if (name.Email != nullptr) CheckString(heap, name.Email);
}

void CheckRecord(const TestWorkHeap& heap, const std::vector<uint8_t>& input,
                 const CertificateRecord& r) {
  const uint8_t* in = input.data();
  const size_t size = input.size();
  if (r.Encoding != in || r.EncodingLength > size) __builtin_trap();
  if (!Inside(in, size, r.Tbs, r.TbsLength)) __builtin_trap();
  if (!Inside(in, size, r.PublicKey, r.PublicKeyLength)) __builtin_trap();
  if (!Inside(in, size, r.Signature, r.SignatureLength)) __builtin_trap();
  if (r.Version > 2 || r.SerialLength > sizeof(r.Serial)) __builtin_trap();
  for (const Oid* oid : {&r.SignatureAlgorithm, &r.KeyAlgorithm, &r.OuterSignatureAlgorithm}) {
    if (oid->Count < 2 || oid->Count > OID_ARC_MAX) __builtin_trap();
  }
  if (r.NotBefore < 0 || r.NotAfter < 0) __builtin_trap();
  if ((r.ExtensionFlags & ~(CERT_BASIC_CONSTRAINTS | CERT_PATH_LENGTH | CERT_KEY_USAGE)) != 0) {
    __builtin_trap();
  }
  CheckName(heap, r.Issuer);
  CheckName(heap, r.Subject);
}

void CheckMark(const TestWorkHeap& heap) {
  const WORK_HEAP_HEADER& header = heap.Header();
  if (header.HighWaterMark < header.BlockAreaStart ||
      header.HighWaterMark > header.BlockAreaStart + header.UsableLength) {
    __builtin_trap();
  }
}

struct Run {
  uint8_t* At;
  size_t Size;
};

// Up to 64 allocator steps: an even octet allocates (octet × 131 bytes, which reaches past one
// run's limit), an odd one frees one of the runs handed out.
void DriveAllocator(const TestWorkHeap& heap, const uint8_t* data, size_t size) {
  std::vector<Run> runs;
  for (size_t i = 0; i < size && i < 64; ++i) {
    if ((data[i] & 1) == 0) {
      const size_t bytes = static_cast<size_t>(data[i]) * 131;
      auto* p = static_cast<uint8_t*>(BlockAlloc(bytes));
      if (p == nullptr) continue;
      if (bytes == 0 || bytes > BLOCK_RUN_MAX * BLOCK_SIZE) __builtin_trap();
      const size_t rounded = (bytes + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
      const WORK_HEAP_HEADER& header = heap.Header();
      // Runs end below the lowest descriptor, so they never reach into one.
      if (reinterpret_cast<uint64_t>(p) < header.BlockAreaStart ||
          reinterpret_cast<uint64_t>(p) + rounded > header.LowestDescriptor) {
        __builtin_trap();
      }
      if (!fuzz::AllBytesAre(p, rounded, 0)) __builtin_trap();
      for (const Run& other : runs) {
        if (p < other.At + other.Size && other.At < p + rounded) __builtin_trap();
      }
      std::memset(p, 0xEE, rounded);
      runs.push_back({p, rounded});
    } else if (!runs.empty()) {
      const size_t pick = (data[i] >> 1) % runs.size();
      BlockFree(runs[pick].At);
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    CheckMark(heap);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestWorkHeap* heap = new TestWorkHeap();
  const std::vector<uint8_t> input(data, data + size);
  BlockReset();
  const CertificateRecord* record = ParseCertificate(input.data(), input.size());
  if (record != nullptr) CheckRecord(*heap, input, *record);
  CheckMark(*heap);
  BlockReset();
  if (!heap->IsEmpty()) __builtin_trap();

  DriveAllocator(*heap, data, size);
  BlockReset();
  if (!heap->IsEmpty()) __builtin_trap();
  return 0;
}
