// The policy SMI handler: a "VCPC" request from outside SMM is validated, copied whole into a
// buffer of the driver image (SMRAM) and read only from there; statuses and outputs go back to the
// caller's buffer. The table leaves in pages of a snapshot the first dump request takes.
#include "common/Driver.h"

#include "varsmm/smi/PolicySmiHandler.h"

#include "common/Frame.h"
#include "common/LoadFence.h"
#include "common/Memory.h"
#include "common/Platform.h"
#include "varsmm/checks/VariablePolicy.h"

namespace {

struct PolicySmiState {
  // The request as it arrived: every check and every read is made on this copy, so the caller
  // cannot change a value between its check and its use.
  alignas(8) UINT8 Request[POLICY_SMI_MAX_LENGTH];
  // The table as the last page-0 dump request found it (SMM pool); null when no dump is in
  // progress. Only the dump command owns it: any other command frees it.
  UINT8* Snapshot;
  UINT32 SnapshotSize;
};

constinit PolicySmiState gPolicySmi = {};

constexpr UINTN RESULT_OFFSET = offsetof(PolicySmiHeader, Result);
constexpr UINTN IS_ENABLED_OFFSET = POLICY_SMI_HEADER_SIZE;
constexpr UINTN ENTRY_OFFSET = POLICY_SMI_HEADER_SIZE;
constexpr UINTN DUMP_OFFSET = POLICY_SMI_HEADER_SIZE;
constexpr UINTN TOTAL_SIZE_OFFSET = DUMP_OFFSET + offsetof(PolicySmiDumpParameters, TotalSize);
constexpr UINTN PAGE_SIZE_OFFSET = DUMP_OFFSET + offsetof(PolicySmiDumpParameters, PageSize);
constexpr UINTN HAS_MORE_OFFSET = DUMP_OFFSET + offsetof(PolicySmiDumpParameters, HasMore);
static_assert(POLICY_SMI_REGISTER_MIN_LENGTH - ENTRY_OFFSET == sizeof(VariablePolicyEntry));

// The caller's buffer and the request's length: every write of the handler stays inside
// [Buffer, Buffer + Length), and the length checks of each command come before its writes.
struct PolicyRequest {
  UINT8* Buffer;
  UINTN Length;
};

VOID WriteUint32(UINT8* Destination, UINT32 Value) {
  CopyMem(Destination, &Value, sizeof(Value));
}

VOID FreeSnapshot() {
  if (gPolicySmi.Snapshot != nullptr) FreePool(gPolicySmi.Snapshot);
  gPolicySmi.Snapshot = nullptr;
  gPolicySmi.SnapshotSize = 0;
}

// Writes the three outputs of a dump request that carry no data.
VOID WriteDumpHeader(const PolicyRequest& Request, UINT32 TotalSize, UINT32 PageSize,
                     BOOLEAN HasMore) {
  WriteUint32(Request.Buffer + TOTAL_SIZE_OFFSET, TotalSize);
  WriteUint32(Request.Buffer + PAGE_SIZE_OFFSET, PageSize);
  Request.Buffer[HAS_MORE_OFFSET] = HasMore;
}

EFI_STATUS ServeIsEnabled(const PolicyRequest& Request) {
  if (Request.Length < POLICY_SMI_IS_ENABLED_LENGTH) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("pEna");
  BOOLEAN enabled = FALSE;
  const EFI_STATUS status = IsPolicyEnabled(&enabled);
  Request.Buffer[IS_ENABLED_OFFSET] = enabled;
  return status;
}

EFI_STATUS ServeRegister(const PolicyRequest& Request) {
  if (Request.Length < POLICY_SMI_REGISTER_MIN_LENGTH) return EFI_INVALID_PARAMETER;
  const auto* entry =
      reinterpret_cast<const VariablePolicyEntry*>(gPolicySmi.Request + ENTRY_OFFSET);
  if (entry->Version != VARIABLE_POLICY_ENTRY_REVISION) return EFI_INVALID_PARAMETER;
  // The whole entry must lie in the request, so that the engine reads nothing past the copy.
  if (entry->Size < sizeof(VariablePolicyEntry) || entry->Size > Request.Length - ENTRY_OFFSET) {
    return EFI_INVALID_PARAMETER;
  }
  LOAD_FENCE("pReg");
  return RegisterPolicy(entry);
}

// Page 0: a new snapshot of the whole table, no data. An empty table takes none: there is nothing
// to page through, so the more-pages flag stays clear and the dump is complete at once.
EFI_STATUS StartDump(const PolicyRequest& Request) {
  FreeSnapshot();
  WriteDumpHeader(Request, 0, 0, FALSE);

  UINT32 size = 0;
  EFI_STATUS status = DumpPolicy(nullptr, &size);
  if (status == EFI_SUCCESS) return EFI_SUCCESS;  // only an empty table fits in no buffer
  if (status != EFI_BUFFER_TOO_SMALL) return status;

  auto* snapshot = static_cast<UINT8*>(AllocatePool(size));
  if (snapshot == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 copied = size;
  status = DumpPolicy(snapshot, &copied);
  if (EFI_ERROR(status)) {
    FreePool(snapshot);
    return status;
  }
  // The table cannot change between the two calls: the copy fills the buffer exactly.
  gPolicySmi.Snapshot = snapshot;
  gPolicySmi.SnapshotSize = copied;
  WriteDumpHeader(Request, copied, 0, TRUE);
  return EFI_SUCCESS;
}

// Page n >= 1 of the snapshot; the last one ends the dump.
EFI_STATUS ServeDumpPage(const PolicyRequest& Request, UINT32 Page) {
  if (gPolicySmi.Snapshot == nullptr) {
    WriteDumpHeader(Request, 0, 0, FALSE);
    return EFI_TIMEOUT;
  }
  const UINT32 total = gPolicySmi.SnapshotSize;
  WriteUint32(Request.Buffer + TOTAL_SIZE_OFFSET, total);
  // Rounded up without adding first; a snapshot always holds at least one byte.
  const UINT32 pages = total / POLICY_SMI_DUMP_PAGE_SIZE + (total % POLICY_SMI_DUMP_PAGE_SIZE != 0);
  // Checked before the offset is formed: for any page up to the count, (n - 1) * page size lies
  // below the total, so the product cannot wrap.
  if (Page > pages) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("pPag");

  const UINTN offset = static_cast<UINTN>(Page - 1) * POLICY_SMI_DUMP_PAGE_SIZE;
  const bool last = Page == pages;
  const UINT32 pageSize =
      last ? static_cast<UINT32>(total - offset) : static_cast<UINT32>(POLICY_SMI_DUMP_PAGE_SIZE);
  CopyMem(Request.Buffer + POLICY_SMI_DUMP_DATA_OFFSET, gPolicySmi.Snapshot + offset, pageSize);
  WriteUint32(Request.Buffer + PAGE_SIZE_OFFSET, pageSize);
  Request.Buffer[HAS_MORE_OFFSET] = last ? FALSE : TRUE;
  if (last) FreeSnapshot();
  return EFI_SUCCESS;
}

EFI_STATUS ServeDump(const PolicyRequest& Request) {
  if (Request.Length < POLICY_SMI_DUMP_MIN_LENGTH) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("pDmp");
  PolicySmiDumpParameters parameters;
  CopyMem(&parameters, gPolicySmi.Request + DUMP_OFFSET, sizeof(parameters));
  if (parameters.PageRequested == 0) return StartDump(Request);
  return ServeDumpPage(Request, parameters.PageRequested);
}

EFI_STATUS ServeCommand(const PolicyRequest& Request) {
  PolicySmiHeader header;
  CopyMem(&header, gPolicySmi.Request, sizeof(header));
  if (header.Signature != POLICY_SMI_SIGNATURE || header.Revision != POLICY_SMI_REVISION) {
    return EFI_INVALID_PARAMETER;
  }
  // A snapshot lives only across consecutive dump requests.
  if (header.Command != POLICY_SMI_DUMP) FreeSnapshot();
  // The dispatch may be a jump table indexed by the command: its range is checked first.
  if (header.Command < POLICY_SMI_DISABLE || header.Command > POLICY_SMI_LOCK) {
    return EFI_UNSUPPORTED;
  }
  LOAD_FENCE("pCmd");

  switch (header.Command) {
    case POLICY_SMI_DISABLE:
      return DisablePolicy();
    case POLICY_SMI_IS_ENABLED:
      return ServeIsEnabled(Request);
    case POLICY_SMI_REGISTER:
      return ServeRegister(Request);
    case POLICY_SMI_DUMP:
      return ServeDump(Request);
    case POLICY_SMI_LOCK:
      return LockPolicy();
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace

EFI_STATUS EFIAPI PolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                   UINTN* CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  if (CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Read once: the length lives outside SMRAM too and may change under us.
  const UINTN length = *CommBufferSize;
  if (length > POLICY_SMI_MAX_LENGTH || gFrame.BufferValidation == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto address = reinterpret_cast<UINTN>(CommBuffer);
  if (EFI_ERROR(gFrame.BufferValidation->IsBufferOutsideSmram(address, length))) {
    return EFI_INVALID_PARAMETER;
  }
  if (length < POLICY_SMI_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("pSmi");

  CopyMem(gPolicySmi.Request, CommBuffer, length);
  const PolicyRequest request = {static_cast<UINT8*>(CommBuffer), length};
  const EFI_STATUS status = ServeCommand(request);
  // The copy has served its purpose: nothing of the request stays in SMRAM.
  ZeroMem(gPolicySmi.Request, length);
  // The result field is not 8-byte aligned in every caller's buffer.
  const UINT64 result = status;
  CopyMem(request.Buffer + RESULT_OFFSET, &result, sizeof(result));
  return EFI_SUCCESS;
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetPolicySmiState() {
  gPolicySmi.Snapshot = nullptr;
  gPolicySmi.SnapshotSize = 0;
}
#endif
