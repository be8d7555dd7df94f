// GetNextVariableName (the enumeration hooks, then the walk over every store of the StoreList) and
// QueryVariableInfo (the storage figures of a store, as a compacted copy of it would have them).
#include "common/Driver.h"

#include "varsmm/services/VariableServices.h"

#include "varsmm/services/GetVariable.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

// The bits QueryVariableInfo accepts: the seven UEFI variable attributes.
constexpr UINT32 QUERY_KNOWN_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
// The largest record the 16-bit size field describes.
constexpr UINT64 QUERY_RECORD_LIMIT = 0xFFFF;
// A record header and a GUID held in the record: what a variable costs besides name and data.
constexpr UINT64 QUERY_RECORD_OVERHEAD = sizeof(NvarRecord) + NVAR_GUID_SIZE;

// True when a NUL unit lies wholly inside the first Size bytes of Name. Reads nothing beyond them.
bool TerminatedWithin(const CHAR16* Name, UINTN Size) {
  const UINTN units = Size / sizeof(CHAR16);
  for (UINTN i = 0; i < units; ++i) {
    if (Name[i] == 0) return true;
  }
  return false;
}

// Offers the request to the enumeration hooks. EFI_UNSUPPORTED when every hook declined (or there
// is none); a hook that has no further names hands the request on from the empty name, so the
// next hook, or the stores, start from their first name.
EFI_STATUS RunEnumerationHooks(UINTN* VariableNameSize, CHAR16* VariableName,
                               EFI_GUID* VendorGuid) {
  if (GetNextVariableNameHooks[0] == nullptr) return EFI_UNSUPPORTED;
  const CHAR16 firstUnit = VariableName[0];
  EFI_STATUS status = EFI_UNSUPPORTED;
  for (const EFI_GET_NEXT_VARIABLE_NAME* hook = GetNextVariableNameHooks;
       status == EFI_UNSUPPORTED && *hook != nullptr; ++hook) {
    status = (*hook)(VariableNameSize, VariableName, VendorGuid);
    if (status == EFI_NOT_FOUND) {
      VariableName[0] = 0;
      status = EFI_UNSUPPORTED;
    }
  }
  if (status == EFI_UNSUPPORTED) return status;
  // A retry after an error must continue from where the caller stood.
  if (EFI_ERROR(status)) VariableName[0] = firstUnit;
  return status;
}

}  // namespace

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Every later step reads the previous name up to its terminator: it must lie in the buffer.
  if (!TerminatedWithin(VariableName, *VariableNameSize)) return EFI_INVALID_PARAMETER;

  const EFI_STATUS status = RunEnumerationHooks(VariableNameSize, VariableName, VendorGuid);
  if (status != EFI_UNSUPPORTED) return status;
  return EnumerateStores(VariableNameSize, VariableName, VendorGuid, gStoreList.StoreCount,
                         gStoreList.Slots, &gStoreList.EnumerationStore, RuntimeCheckActive());
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize,
                                    UINT64* MaximumVariableSize) {
  const bool runtimeWithoutBoot = (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
                                  (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
  if (Attributes == 0 || (Attributes & ~QUERY_KNOWN_ATTRIBUTES) != 0 ||
      Attributes == EFI_VARIABLE_NON_VOLATILE || runtimeWithoutBoot ||
      MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  StoreDescriptor* store =
      (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? gStoreList.NvStore : gStoreList.VolatileStore;
  // Before start-up has set the store up there is nothing to measure.
  if (store == nullptr) return EFI_UNSUPPORTED;

  // Space held by deleted variables and old versions counts as free, as it would be after the
  // reclaim that a write into a full store triggers.
  UINT64 remaining = 0;
  const EFI_STATUS status = MeasureCompactImage(store, &remaining);
  if (EFI_ERROR(status)) return status;

  const UINT64 largestRecord = remaining < QUERY_RECORD_LIMIT ? remaining : QUERY_RECORD_LIMIT;
  *MaximumVariableStorageSize = store->Size;
  *RemainingVariableStorageSize = remaining;
  *MaximumVariableSize =
      largestRecord > QUERY_RECORD_OVERHEAD ? largestRecord - QUERY_RECORD_OVERHEAD : 0;
  return EFI_SUCCESS;
}
