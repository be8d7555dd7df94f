// Verification of authenticated writes: every request the write core is about to carry out
// passes here once the existing copy of the variable is known. Time-based variables carry an
// EFI_VARIABLE_AUTHENTICATION_2 descriptor (a timestamp and a detached PKCS#7 SignedData); an
// existing count-based variable can only be deleted, with an EFI_VARIABLE_AUTHENTICATION
// descriptor (a monotonic count and an RSA-2048/SHA-256 signature).
#pragma once

#include "common/uefi/Base.h"
#include "varsmm/services/RecordWriter.h"

// EFI_TIME (UEFI).
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);
static_assert(offsetof(EFI_TIME, Daylight) == 14);

// Decides whether the request may proceed. On success *Data and *DataSize describe the payload
// after the authentication descriptor and *Auth holds what the new record stores (its timestamp
// or count, and the signer or key digest). EFI_ALREADY_STARTED: report success without writing.
// EFI_UNSUPPORTED for a new count-based request or without the crypto services;
// EFI_SECURITY_VIOLATION for a descriptor, timestamp, counter or signature that fails;
// EFI_INVALID_PARAMETER for attributes or signature lists the variable cannot take.
EFI_STATUS VerifyAuthenticatedWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    UINT32* Attributes, VOID** Data, UINTN* DataSize,
                                    const VOID* OldData, UINTN OldSize, AuthInfo* Auth);

// Seconds since 1970-01-01T00:00:00 of Time (its date and time fields only). EFI_SUCCESS, or
// EFI_INVALID_PARAMETER with 0 seconds for a field out of range or a year before 1970.
EFI_STATUS TimeToSeconds(const EFI_TIME& Time, UINT64* Seconds);

#if defined(VARSMM_HOST_BUILD)
VOID ResetAuthenticatedWriteState();
#endif
