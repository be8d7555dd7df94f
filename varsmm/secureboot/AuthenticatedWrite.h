// Verification of authenticated writes: every request the write core is about to carry out
// passes here once the existing copy of the variable is known.
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/services/RecordWriter.h"

// Decides whether the request may proceed. On success *Attributes, *Data and *DataSize describe
// the payload after the authentication descriptor and *Auth holds what the new record stores.
// EFI_ALREADY_STARTED: report success without writing. Any other error refuses the request.
EFI_STATUS VerifyAuthenticatedWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    UINT32* Attributes, VOID** Data, UINTN* DataSize,
                                    const VOID* OldData, UINTN OldSize, AuthInfo* Auth);

#if defined(VARSMM_HOST_BUILD)
VOID ResetAuthenticatedWriteState();
#endif
