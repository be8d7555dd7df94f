// The variable policy engine's SMI handler: requests from outside SMM in a "VCPC" frame, copied
// into SMRAM whole and answered in the caller's buffer; the table is read out in pages from a
// snapshot taken by the first page request.
#pragma once

#include "common/uefi/Base.h"

// {DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB}: the handler type it is registered for.
inline constexpr EFI_GUID kVariablePolicySmiGuid = {
    0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};

inline constexpr UINT32 POLICY_SMI_SIGNATURE = 0x43504356;  // "VCPC"
inline constexpr UINT32 POLICY_SMI_REVISION = 1;
inline constexpr UINT32 POLICY_SMI_DISABLE = 1;
inline constexpr UINT32 POLICY_SMI_IS_ENABLED = 2;
inline constexpr UINT32 POLICY_SMI_REGISTER = 3;
inline constexpr UINT32 POLICY_SMI_DUMP = 4;
inline constexpr UINT32 POLICY_SMI_LOCK = 5;

// The frame (packed, little-endian); the command's parameters follow it at offset 20.
#pragma pack(push, 1)
struct PolicySmiHeader {
  UINT32 Signature;  // POLICY_SMI_SIGNATURE
  UINT32 Revision;   // POLICY_SMI_REVISION
  UINT32 Command;    // POLICY_SMI_*
  UINT64 Result;     // out: the command's status
};
// The dump command's parameters; the page data follows at offset 33 of the frame.
struct PolicySmiDumpParameters {
  UINT32 PageRequested;  // in: 0 starts a dump (snapshot, no data), 1.. the pages
  UINT32 TotalSize;      // out: the snapshot's size
  UINT32 PageSize;       // out: the bytes of this page
  UINT8 HasMore;         // out: more pages to fetch
};
#pragma pack(pop)
static_assert(sizeof(PolicySmiHeader) == 20 && offsetof(PolicySmiHeader, Result) == 12);
static_assert(sizeof(PolicySmiDumpParameters) == 13);

inline constexpr UINTN POLICY_SMI_HEADER_SIZE = 20;
inline constexpr UINTN POLICY_SMI_MAX_LENGTH = 0x4000;  // also the size of the SMRAM copy
inline constexpr UINTN POLICY_SMI_IS_ENABLED_LENGTH = 21;
inline constexpr UINTN POLICY_SMI_REGISTER_MIN_LENGTH = 64;
inline constexpr UINTN POLICY_SMI_DUMP_DATA_OFFSET = 33;
// A page fills a 16 KiB communication area after its 24-byte communicate header and the frame.
inline constexpr UINTN POLICY_SMI_DUMP_PAGE_SIZE = 0x4000 - 24 - POLICY_SMI_DUMP_DATA_OFFSET;
static_assert(POLICY_SMI_DUMP_PAGE_SIZE == 16327);
inline constexpr UINTN POLICY_SMI_DUMP_MIN_LENGTH =
    POLICY_SMI_DUMP_DATA_OFFSET + POLICY_SMI_DUMP_PAGE_SIZE;  // 16360

// The SMI handler. Contract: registered for kVariablePolicySmiGuid; answers a bad frame (no
// buffer, a length above POLICY_SMI_MAX_LENGTH or below POLICY_SMI_HEADER_SIZE, a buffer the
// validation protocol refuses) with EFI_INVALID_PARAMETER and leaves the buffer untouched;
// otherwise writes the command's status to Result and returns EFI_SUCCESS.
EFI_STATUS EFIAPI PolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                   UINTN* CommBufferSize);

#if defined(VARSMM_HOST_BUILD)
// Returns the handler to its load-time state (no snapshot; the pool it used belongs to the Machine
// that is torn down with the test).
VOID ResetPolicySmiState();
#endif
