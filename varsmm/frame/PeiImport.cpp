// Variables of the PEI phase carried into the stores: the PEI record HOBs collected into
// "ZolPeiVarStr", then the variables of the PEI variable store HOB. Both come from outside SMM:
// every length is checked against the HOB that carries it before anything is read.
#include "common/Driver.h"

#include "varsmm/frame/PeiImport.h"

#include "common/Frame.h"
#include "common/Memory.h"
#include "common/Platform.h"
#include "common/uefi/Pi.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/store/StoreStartup.h"

namespace {

constexpr UINTN HOB_DATA_OFFSET = sizeof(EFI_HOB_GUID_TYPE);

// A record: u16 length L, the vendor GUID, then L bytes beginning with the UTF-16 name.
constexpr UINTN PEI_RECORD_HEADER_SIZE = 2 + sizeof(EFI_GUID);
constexpr UINTN PEI_RECORD_COUNT_SIZE = 2;

// The PEI variable store.
constexpr UINTN PEI_STORE_HEADER_SIZE = 28;
constexpr UINTN PEI_STORE_SIZE_OFFSET = 16;
constexpr UINTN PEI_STORE_FORMAT_OFFSET = 20;
constexpr UINTN PEI_STORE_STATE_OFFSET = 21;
constexpr UINT8 PEI_STORE_FORMATTED = 0x5A;
constexpr UINT8 PEI_STORE_HEALTHY = 0xFE;
constexpr UINT16 PEI_VARIABLE_START = 0x55AA;
constexpr UINT8 PEI_VARIABLE_ADDED = 0x3F;
constexpr UINT8 PEI_VARIABLE_ERASED_STATE = 0xFF;
constexpr UINT32 PEI_FIELD_ERASED = 0xFFFFFFFF;

// Where the fields of a variable header lie in the two forms.
struct PeiHeaderForm {
  UINTN Size;
  UINTN NameSizeOffset;  // the data size follows it, then the vendor GUID
};
constexpr PeiHeaderForm PEI_PLAIN_FORM = {32, 8};
constexpr PeiHeaderForm PEI_AUTHENTICATED_FORM = {60, 36};
constexpr UINTN PEI_STATE_OFFSET = 2;
constexpr UINTN PEI_ATTRIBUTES_OFFSET = 4;

UINTN AlignUp4(UINTN Value) {
  return (Value + 3) & ~static_cast<UINTN>(3);
}

UINT16 ReadU16(const UINT8* At) {
  UINT16 value = 0;
  CopyMem(&value, At, sizeof(value));
  return value;
}

UINT32 ReadU32(const UINT8* At) {
  UINT32 value = 0;
  CopyMem(&value, At, sizeof(value));
  return value;
}

// The bytes of a GUID HOB's data, from its own length (at least 24: the HOB walk checks it).
UINTN HobDataSize(const EFI_HOB_GUID_TYPE* Hob) {
  return Hob->Header.HobLength - HOB_DATA_OFFSET;
}

// Bytes of the UTF-16 name at Name, terminator included, when a terminator lies in the first
// Limit bytes; 0 otherwise.
UINTN TerminatedNameSize(const UINT8* Name, UINTN Limit) {
  for (UINTN offset = 0; Limit - offset >= sizeof(CHAR16); offset += sizeof(CHAR16)) {
    if (ReadU16(Name + offset) == 0) return offset + sizeof(CHAR16);
  }
  return 0;
}

// True when the records in Buffer[2 .. Used) hold one with this GUID and name (NameSize bytes,
// terminator included). Records in the buffer were checked as they went in.
bool HasRecord(const UINT8* Buffer, UINTN Used, const UINT8* Guid, const UINT8* Name,
               UINTN NameSize) {
  UINTN offset = PEI_RECORD_COUNT_SIZE;
  while (offset < Used) {
    const UINTN length = ReadU16(Buffer + offset);
    const UINT8* name = Buffer + offset + PEI_RECORD_HEADER_SIZE;
    if (CompareMem(Buffer + offset + 2, Guid, sizeof(EFI_GUID)) == 0 &&
        TerminatedNameSize(name, length) == NameSize && CompareMem(name, Name, NameSize) == 0) {
      return true;
    }
    offset += PEI_RECORD_HEADER_SIZE + length;
  }
  return false;
}

// Collects the PEI record HOBs into "ZolPeiVarStr". A record that does not fit in its own HOB,
// or whose name has no terminator inside it, is left out; when the records together exceed the
// variable's limit nothing is written at this boot.
VOID CollectPeiRecords() {
  EFI_BOOT_SERVICES* bootServices = gFrame.BootServices;
  if (bootServices == nullptr) return;
  VOID* cursor = gFrame.HobList;
  if (cursor == nullptr) return;
  UINT8* buffer = nullptr;
  UINTN used = PEI_RECORD_COUNT_SIZE;
  UINT16 count = 0;
  while (!EFI_ERROR(GetNextGuidHob(kPeiRecordHobGuid, &cursor))) {
    const auto* hob = static_cast<const EFI_HOB_GUID_TYPE*>(cursor);
    if (buffer == nullptr) {
      VOID* pool = nullptr;
      if (EFI_ERROR(bootServices->AllocatePool(EfiBootServicesData, ZOL_PEI_VAR_STR_MAX, &pool)) ||
          pool == nullptr) {
        return;
      }
      buffer = static_cast<UINT8*>(pool);
    }
    const UINT8* record = reinterpret_cast<const UINT8*>(hob) + HOB_DATA_OFFSET;
    const UINTN available = HobDataSize(hob);
    if (available < PEI_RECORD_HEADER_SIZE) continue;
    const UINTN length = ReadU16(record);
    if (length > available - PEI_RECORD_HEADER_SIZE) continue;
    const UINTN recordSize = PEI_RECORD_HEADER_SIZE + length;
    if (recordSize > ZOL_PEI_VAR_STR_MAX - used) {
      (void)bootServices->FreePool(buffer);
      return;
    }
    const UINT8* name = record + PEI_RECORD_HEADER_SIZE;
    const UINTN nameSize = TerminatedNameSize(name, length);
    if (nameSize == 0) continue;
    if (HasRecord(buffer, used, record + 2, name, nameSize)) continue;
    CopyMem(buffer + used, record, recordSize);
    used += recordSize;
    ++count;
  }
  if (buffer == nullptr) return;
  CopyMem(buffer, &count, sizeof(count));
  CHAR16 variableName[] = u"ZolPeiVarStr";
  EFI_GUID vendorGuid = kZolPeiVarStrGuid;
  (void)SetVariableEntry(variableName, &vendorGuid,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, used, buffer);
  (void)bootServices->FreePool(buffer);
}

// True when the Size bytes at Store begin with a valid PEI store header whose size fits them.
bool ValidPeiStoreHeader(const UINT8* Store, UINTN Size) {
  if (Size < PEI_STORE_HEADER_SIZE) return false;
  EFI_GUID signature;
  CopyMem(&signature, Store, sizeof(signature));
  if (!CompareGuid(signature, kAuthVariableStoreGuid) &&
      !CompareGuid(signature, kVariableStoreGuid)) {
    return false;
  }
  const UINT32 storeSize = ReadU32(Store + PEI_STORE_SIZE_OFFSET);
  return storeSize >= PEI_STORE_HEADER_SIZE && storeSize <= Size &&
         Store[PEI_STORE_FORMAT_OFFSET] == PEI_STORE_FORMATTED &&
         Store[PEI_STORE_STATE_OFFSET] == PEI_STORE_HEALTHY;
}

// Imports the variables in state 0x3F of the store. The walk stops at the store's end, at a
// missing start mark, and at a variable whose header, name or data would run past the end.
// Returns the last error of the imports, or EFI_SUCCESS.
EFI_STATUS ImportPeiStore(const UINT8* Store, const PeiHeaderForm& Form) {
  const UINTN size = ReadU32(Store + PEI_STORE_SIZE_OFFSET);
  const UINTN end = AlignUp4(size);
  EFI_STATUS result = EFI_SUCCESS;
  UINTN offset = AlignUp4(PEI_STORE_HEADER_SIZE);
  while (offset < end) {
    // The aligned end may lie up to three bytes past the size: a header must fit the size.
    if (offset > size || size - offset < Form.Size) break;
    const UINT8* header = Store + offset;
    if (ReadU16(header) != PEI_VARIABLE_START) break;
    const UINT8 state = header[PEI_STATE_OFFSET];
    const UINT32 attributes = ReadU32(header + PEI_ATTRIBUTES_OFFSET);
    UINTN nameSize = ReadU32(header + Form.NameSizeOffset);
    UINTN dataSize = ReadU32(header + Form.NameSizeOffset + 4);
    // A header left half-written counts as having no name and no data.
    const bool empty = state == PEI_VARIABLE_ERASED_STATE || attributes == PEI_FIELD_ERASED ||
                       nameSize == PEI_FIELD_ERASED || dataSize == PEI_FIELD_ERASED;
    if (empty) {
      nameSize = 0;
      dataSize = 0;
    }
    const UINTN room = size - offset - Form.Size;
    if (nameSize > room || dataSize > room - nameSize) break;
    if (!empty && state == PEI_VARIABLE_ADDED) {
      const UINT8* name = header + Form.Size;
      EFI_GUID vendorGuid;
      CopyMem(&vendorGuid, header + Form.NameSizeOffset + 8, sizeof(vendorGuid));
      // The name must end inside its own bytes: the write core reads it up to the terminator.
      if (nameSize == 0 || TerminatedNameSize(name, nameSize) == 0) {
        result = EFI_INVALID_PARAMETER;
      } else {
        const EFI_STATUS status =
            SetVariableEntry(reinterpret_cast<CHAR16*>(const_cast<UINT8*>(name)), &vendorGuid,
                             attributes, dataSize, const_cast<UINT8*>(name + nameSize));
        if (EFI_ERROR(status)) result = status;
      }
    }
    offset = AlignUp4(offset + Form.Size + nameSize + dataSize);
  }
  return result;
}

}  // namespace

EFI_STATUS ImportPeiVariables() {
  CollectPeiRecords();

  if (gStoreStartup.PeiStore == nullptr) FindPeiStore();
  const EFI_HOB_GUID_TYPE* hob = gStoreStartup.PeiStore;
  if (hob == nullptr) return EFI_NOT_FOUND;
  gStoreStartup.PeiStore = nullptr;
  const UINT8* store = reinterpret_cast<const UINT8*>(hob) + HOB_DATA_OFFSET;
  if (!ValidPeiStoreHeader(store, HobDataSize(hob))) return EFI_INVALID_PARAMETER;
  const bool authenticated = CompareGuid(hob->Name, kAuthVariableStoreGuid);
  return ImportPeiStore(store, authenticated ? PEI_AUTHENTICATED_FORM : PEI_PLAIN_FORM);
}
