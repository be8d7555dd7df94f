// The variable-service SMI handler: requests from outside SMM in a communication buffer, checked
// and copied into SMRAM, dispatched by function code, answered in place.
#pragma once

#include "common/uefi/Base.h"

inline constexpr UINT64 SMI_VARIABLE_GET = 0xC000000000000000ULL;
inline constexpr UINT64 SMI_VARIABLE_GET_NEXT_NAME = 0xC000000000000001ULL;
inline constexpr UINT64 SMI_VARIABLE_SET = 0xC000000000000002ULL;
inline constexpr UINT64 SMI_VARIABLE_QUERY_INFO = 0xC000000000000003ULL;
inline constexpr UINT64 SMI_VARIABLE_LOCK = 0xC000000000000004ULL;
inline constexpr UINT64 SMI_VARIABLE_RUNTIME_BEGUN = 0xC000000000000005ULL;
inline constexpr UINT64 SMI_VARIABLE_WRITE_RESTRICTION = 0xC000000000000006ULL;
inline constexpr UINT64 SMI_VARIABLE_SET_PROPERTY = 0xC000000000000007ULL;
inline constexpr UINT64 SMI_VARIABLE_GET_PROPERTY = 0xC000000000000008ULL;

// Request headers; every offset counts from the first 8-byte aligned address of the buffer.
struct SmiGetVariableHeader {  // also the SetVariable header
  UINT64 Function;             // in: function code; out: status
  EFI_GUID VendorGuid;
  UINT32 Attributes;  // GetVariable: out; SetVariable: in
  UINT32 Padding;
  UINT64 NameSize;  // bytes, terminator included; the name follows the header
  UINT64 DataSize;  // GetVariable: in room, out size returned or needed; the data follows the name
};
static_assert(sizeof(SmiGetVariableHeader) == 48 &&
              offsetof(SmiGetVariableHeader, Attributes) == 24 &&
              offsetof(SmiGetVariableHeader, NameSize) == 32 &&
              offsetof(SmiGetVariableHeader, DataSize) == 40);
struct SmiGetNextNameHeader {
  UINT64 Function;
  UINT64 NameBufferSize;  // in: size of the name area; out: size returned or needed
  EFI_GUID VendorGuid;
};
static_assert(sizeof(SmiGetNextNameHeader) == 32 &&
              offsetof(SmiGetNextNameHeader, VendorGuid) == 16);
struct SmiQueryInfoRequest {
  UINT64 Function;
  UINT32 Attributes;
  UINT32 Padding;
  UINT64 MaximumStorageSize;
  UINT64 RemainingStorageSize;
  UINT64 MaximumVariableSize;
};
static_assert(sizeof(SmiQueryInfoRequest) == 40 &&
              offsetof(SmiQueryInfoRequest, MaximumStorageSize) == 16);
struct SmiLockHeader {
  UINT64 Function;
  UINT64 NameSize;
  EFI_GUID VendorGuid;
};
static_assert(sizeof(SmiLockHeader) == 32 && offsetof(SmiLockHeader, VendorGuid) == 16);
struct SmiPropertyHeader {
  UINT64 Function;
  EFI_GUID VendorGuid;
  UINT64 NameSize;
  UINT8 Property[24];  // the VariableProperty record
};
static_assert(sizeof(SmiPropertyHeader) == 56 && offsetof(SmiPropertyHeader, NameSize) == 24 &&
              offsetof(SmiPropertyHeader, Property) == 32);

// The PI SMI handler. Always returns EFI_SUCCESS; the request's status is written into the
// buffer's first 8 bytes (a buffer that fails validation or is too short is not touched).
EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context,
                                     VOID* CommBuffer, UINTN* CommBufferSize);

#if defined(VARSMM_HOST_BUILD)
// Returns the handler's own state (the closing flag) to its load-time value.
VOID ResetVariableSmiState();
#endif
