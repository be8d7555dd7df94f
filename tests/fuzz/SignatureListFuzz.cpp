// libFuzzer target over signature lists: any bytes, split into a new payload and a variable's
// existing data, are checked as a key-variable payload (certificates parsed in the real work heap)
// and filtered as an append. Nothing may be read outside either buffer; the heap must be empty
// after the check, with its high-water mark back at the block area; the existing data must stay
// as it was; and the filter must give exactly what its definition's walk gives.
// Input: a 16-bit little-endian length of the new payload, then the new payload, then the
// existing data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/secureboot/SignatureListModel.h"
#include "tests/support/TestWorkHeap.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestWorkHeap* heap = new TestWorkHeap();
  fuzz::Reader input(data, size);
  const size_t newSize = input.Byte() | (input.Byte() << 8);
  const fuzz::Bytes fresh = input.Take(newSize);
  const fuzz::Bytes existing = input.Take(size);

  // Heap copies of exactly the input's size, so that a read past either end is caught.
  {
    std::vector<uint8_t> payload(fresh);
    UINTN count = 0;
    const EFI_STATUS status = CheckSignatureLists(payload.data(), payload.size(), &count);
    Require(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER ||
            status == EFI_SECURITY_VIOLATION);
    Require((status == EFI_SUCCESS) == (count != 0) || status == EFI_INVALID_PARAMETER);
    // Either no certificate was read (the heap not yet laid out) or the heap was reset after it.
    Require(heap->Header().LowestDescriptor == 0 || heap->IsEmpty());
  }
  {
    std::vector<uint8_t> payload(fresh);
    std::vector<uint8_t> old(existing);
    UINTN filtered = payload.size();
    const EFI_STATUS status =
        DropDuplicateSignatures(payload.empty() ? nullptr : payload.data(), &filtered,
                                old.empty() ? nullptr : old.data(), old.size());
    Require(old == existing);
    Require(filtered <= fresh.size());
    std::vector<uint8_t> model(fresh);
    const EFI_STATUS expected = test::ModelDropDuplicates(model, existing);
    Require(status == expected);
    payload.resize(filtered);
    Require(model == payload);
  }
  return 0;
}
