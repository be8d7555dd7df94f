// Verification of authenticated writes: the attribute rules that decide which scheme, if any, a
// request falls under, before its descriptor is checked.
#include "common/Driver.h"

#include "varsmm/secureboot/AuthenticatedWrite.h"

#include "varsmm/secureboot/SecureBootState.h"

namespace {

constexpr UINT32 AUTHENTICATION_BITS =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

}  // namespace

EFI_STATUS VerifyAuthenticatedWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    UINT32* Attributes, VOID** Data, UINTN* DataSize,
                                    const VOID* OldData, UINTN OldSize, AuthInfo* Auth) {
  (void)VariableName;
  (void)VendorGuid;
  (void)OldData;
  (void)OldSize;
  if (Attributes == nullptr || Data == nullptr || DataSize == nullptr || Auth == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 requested = *Attributes;
  const UINT32 existing = Auth->Attributes & AUTHENTICATION_BITS;

  // New count-based variables are not accepted; an existing one can only be deleted (requested 0).
  if ((requested & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  // An unauthenticated variable: nothing to verify, nothing consumed.
  if ((requested & AUTHENTICATION_BITS) == 0 && existing == 0) return EFI_SUCCESS;
  // An authenticated variable cannot be rewritten as another kind.
  if (existing != 0 && requested != 0 && (requested & existing) == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  // Even a deletion must carry a descriptor.
  if (*DataSize == 0 || *Data == nullptr) return EFI_SECURITY_VIOLATION;
  if (gSecureBoot.Crypto == nullptr) return EFI_UNSUPPORTED;

  // The time-based and count-based scheme verifiers are not built yet: until they are, no
  // authenticated write is carried out.
  return EFI_UNSUPPORTED;
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetAuthenticatedWriteState() {}
#endif
