// The stand-in certificate parser and work heap the signature-list unit tests link in place of
// the real ones.
#include "tests/secureboot/CertificateParserDouble.h"

#include <cstdlib>

#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"

namespace test {

std::vector<ParserEvent>& ParserEvents() {
  static std::vector<ParserEvent> events;
  return events;
}

}  // namespace test

namespace {
CertificateRecord gRecord{};
}  // namespace

CertificateRecord* ParseCertificate(const UINT8* Der, UINTN Length) {
  test::ParserEvents().push_back({false, std::vector<uint8_t>(Der, Der + Length)});
  return Length != 0 && Der[0] == 0x30 ? &gRecord : nullptr;
}

VOID BlockReset() {
  test::ParserEvents().push_back({true, {}});
}

// The append filter's index takes its room from the heap: plain zeroed host memory here.
VOID* BlockAlloc(UINTN Size) {
  return Size == 0 ? nullptr : std::calloc(1, Size);
}

VOID BlockFree(VOID* Pointer) {
  std::free(Pointer);
}
