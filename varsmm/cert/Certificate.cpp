// The X.509 certificate parser.
#include "common/Driver.h"

#include "common/Memory.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"

CertificateRecord* ParseCertificate(const UINT8* Der, UINTN Length) {
  (void)Der;
  (void)Length;
  return nullptr;
}
