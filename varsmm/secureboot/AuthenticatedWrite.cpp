// STUB: authenticated-write verification (to be replaced by the implementation).
#include "common/Driver.h"

#include "varsmm/secureboot/AuthenticatedWrite.h"

constinit CryptoServices* gCryptoServices = nullptr;

EFI_STATUS VerifyAuthenticatedWrite(const CHAR16*, const EFI_GUID*, UINT32*, VOID**, UINTN*, const VOID*, UINTN, AuthInfo*) {
  return EFI_SUCCESS;
}
#if defined(VARSMM_HOST_BUILD)
VOID ResetAuthenticatedWriteState() { gCryptoServices = nullptr; }
#endif
