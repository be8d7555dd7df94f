// The variable-service SMI handler: a request from outside SMM is validated, its header copied onto
// the SMM stack and its name (and SetVariable data) into SMM pool before anything is checked or
// used, then dispatched to the service; only the status and the service's outputs are written back.
#include "common/Driver.h"

#include "varsmm/smi/VariableSmiHandler.h"

#include "common/Frame.h"
#include "common/LoadFence.h"
#include "common/Memory.h"
#include "common/Platform.h"
#include "varsmm/Flags.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/Shadow.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/NameCache.h"

namespace {

struct VariableSmiState {
  // Set by the first SetVariable request after ready-to-lock, which closes the check registries.
  bool RegistrationClosing;
};

constinit VariableSmiState gVariableSmi = {};

// Every request begins on an 8-byte boundary of the buffer.
constexpr UINTN SMI_REQUEST_ALIGNMENT = 8;
constexpr UINT64 SMI_FUNCTION_SIZE = sizeof(UINT64);

// The aligned request: Base is the first 8-byte boundary of the buffer, Length the bytes from
// there to the buffer's end. Every read and write of the handler stays inside [Base, Base+Length).
struct SmiRequest {
  UINT8* Base;
  UINT64 Length;
};

// A copy of request bytes in SMM pool, cleared and released when it goes out of scope, so that no
// path of a request leaves it behind, nor its bytes (a key, a password) in the pool.
class PoolCopy {
 public:
  PoolCopy() = default;
  PoolCopy(const PoolCopy&) = delete;
  PoolCopy& operator=(const PoolCopy&) = delete;
  ~PoolCopy() {
    if (Bytes == nullptr) return;
    ZeroMem(Bytes, Size);
    FreePool(Bytes);
  }

  // Copies Size (non-zero) bytes from Source. Returns EFI_OUT_OF_RESOURCES when the pool is
  // exhausted, else EFI_SUCCESS.
  [[nodiscard]] EFI_STATUS Take(const UINT8* Source, UINT64 Count) {
    Bytes = static_cast<UINT8*>(AllocatePool(static_cast<UINTN>(Count)));
    if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
    Size = static_cast<UINTN>(Count);
    CopyMem(Bytes, Source, Size);
    return EFI_SUCCESS;
  }
  CHAR16* Name() const { return reinterpret_cast<CHAR16*>(Bytes); }

  UINT8* Bytes = nullptr;
  UINTN Size = 0;
};

// A variable name's size as a request gives it: at least one character (the terminator) and a
// whole number of characters.
bool NameSizeValid(UINT64 NameSize) {
  return NameSize >= sizeof(CHAR16) && NameSize % sizeof(CHAR16) == 0;
}

// Copies a name of NameSize bytes (already checked against the request) from Source into Copy and
// checks that its last character is the terminator. Returns EFI_OUT_OF_RESOURCES or
// EFI_INVALID_PARAMETER on failure, else EFI_SUCCESS.
EFI_STATUS CopyName(const UINT8* Source, UINT64 NameSize, PoolCopy& Copy) {
  const EFI_STATUS status = Copy.Take(Source, NameSize);
  if (EFI_ERROR(status)) return status;
  // Checked on the copy: the caller may change its buffer at any moment.
  if (Copy.Name()[NameSize / sizeof(CHAR16) - 1] != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// True when a 0 character lies wholly inside the first Size bytes of Name.
bool TerminatedWithin(const CHAR16* Name, UINT64 Size) {
  const UINT64 units = Size / sizeof(CHAR16);
  for (UINT64 i = 0; i < units; ++i) {
    if (Name[i] == 0) return true;
  }
  return false;
}

VOID WriteUint64(UINT8* Destination, UINT64 Value) {
  CopyMem(Destination, &Value, sizeof(Value));
}

// The header and name of a GetVariable or SetVariable request, checked and copied; *Header is
// the SMRAM copy. The data area must be exactly what follows the name, so that every write of the
// service ends at the buffer's end.
EFI_STATUS CopyVariableRequest(const SmiRequest& Request, SmiGetVariableHeader* Header,
                               PoolCopy& Name) {
  constexpr UINT64 headerSize = sizeof(SmiGetVariableHeader);
  if (Request.Length <= headerSize) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("vHdr");
  CopyMem(Header, Request.Base, sizeof(*Header));

  const UINT64 room = Request.Length - headerSize;
  if (!NameSizeValid(Header->NameSize) || Header->NameSize > room) return EFI_INVALID_PARAMETER;
  if (Header->DataSize != room - Header->NameSize) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("vReq");
  return CopyName(Request.Base + headerSize, Header->NameSize, Name);
}

EFI_STATUS ServeGetVariable(const SmiRequest& Request) {
  constexpr UINT64 headerSize = sizeof(SmiGetVariableHeader);
  SmiGetVariableHeader header;
  PoolCopy name;
  const EFI_STATUS nameStatus = CopyVariableRequest(Request, &header, name);
  if (EFI_ERROR(nameStatus)) return nameStatus;

  EFI_GUID vendorGuid = header.VendorGuid;
  UINTN dataSize = static_cast<UINTN>(header.DataSize);
  UINT8* data = dataSize != 0 ? Request.Base + headerSize + header.NameSize : nullptr;
  auto* attributes =
      reinterpret_cast<UINT32*>(Request.Base + offsetof(SmiGetVariableHeader, Attributes));
  const EFI_STATUS status = GetVariable(name.Name(), &vendorGuid, attributes, &dataSize, data);
  // The size returned, or on EFI_BUFFER_TOO_SMALL the size needed.
  WriteUint64(Request.Base + offsetof(SmiGetVariableHeader, DataSize), dataSize);
  return status;
}

EFI_STATUS ServeGetNextVariableName(const SmiRequest& Request) {
  constexpr UINT64 headerSize = sizeof(SmiGetNextNameHeader);
  if (Request.Length <= headerSize) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("vNxh");
  SmiGetNextNameHeader header;
  CopyMem(&header, Request.Base, sizeof(header));

  // Any size from 2 up, odd ones too: the service sees the caller's own buffer size.
  const UINT64 area = Request.Length - headerSize;
  if (header.NameBufferSize != area || area < sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("vNxt");

  PoolCopy name;
  const EFI_STATUS copyStatus = name.Take(Request.Base + headerSize, area);
  if (EFI_ERROR(copyStatus)) return copyStatus;
  if (!TerminatedWithin(name.Name(), area)) return EFI_INVALID_PARAMETER;

  EFI_GUID vendorGuid = header.VendorGuid;
  UINTN nameSize = static_cast<UINTN>(area);
  EFI_STATUS status = GetNextVariableName(&nameSize, name.Name(), &vendorGuid);
  if (status == EFI_SUCCESS) {
    // A name the service claims to be longer than the area it was given cannot be in the copy;
    // nothing of it is copied out, so no write lands past the caller's area.
    if (nameSize > area) return EFI_DEVICE_ERROR;
    LOAD_FENCE("vNxo");
    CopyMem(Request.Base + headerSize, name.Bytes, nameSize);
    CopyMem(Request.Base + offsetof(SmiGetNextNameHeader, VendorGuid), &vendorGuid,
            sizeof(vendorGuid));
  }
  // The size returned, or on EFI_BUFFER_TOO_SMALL the size needed.
  WriteUint64(Request.Base + offsetof(SmiGetNextNameHeader, NameBufferSize), nameSize);
  return status;
}

EFI_STATUS ServeSetVariable(const SmiRequest& Request) {
  // The first write after ready-to-lock freezes the check registries, whatever becomes of it.
  if (gVarSmmFlags.ReadyToLock && !gVariableSmi.RegistrationClosing) {
    gVariableSmi.RegistrationClosing = true;
    CloseVariableCheckRegistration();
  }

  constexpr UINT64 headerSize = sizeof(SmiGetVariableHeader);
  SmiGetVariableHeader header;
  PoolCopy name;
  const EFI_STATUS nameStatus = CopyVariableRequest(Request, &header, name);
  if (EFI_ERROR(nameStatus)) return nameStatus;
  UINT8* callerData = Request.Base + headerSize + header.NameSize;
  PoolCopy data;
  if (header.DataSize != 0) {
    const EFI_STATUS dataStatus = data.Take(callerData, header.DataSize);
    if (EFI_ERROR(dataStatus)) return dataStatus;
  }

  EFI_GUID vendorGuid = header.VendorGuid;
  const EFI_STATUS status = SetVariableAndSync(name.Name(), &vendorGuid, header.Attributes,
                                               static_cast<UINTN>(header.DataSize), data.Bytes);
  // A MOR key must not stay where the OS can read it again once the request is served.
  if (IsMorKeyRequest(name.Name(), &vendorGuid, static_cast<UINTN>(header.DataSize))) {
    ZeroMem(callerData, static_cast<UINTN>(header.DataSize));
  }
  return status;
}

EFI_STATUS ServeQueryVariableInfo(const SmiRequest& Request) {
  if (Request.Length != sizeof(SmiQueryInfoRequest)) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("vQry");
  SmiQueryInfoRequest request;
  CopyMem(&request, Request.Base, sizeof(request));

  UINT64 maximumStorage = 0;
  UINT64 remainingStorage = 0;
  UINT64 maximumVariable = 0;
  const EFI_STATUS status =
      QueryVariableInfo(request.Attributes, &maximumStorage, &remainingStorage, &maximumVariable);
  if (status == EFI_SUCCESS) {
    WriteUint64(Request.Base + offsetof(SmiQueryInfoRequest, MaximumStorageSize), maximumStorage);
    WriteUint64(Request.Base + offsetof(SmiQueryInfoRequest, RemainingStorageSize),
                remainingStorage);
    WriteUint64(Request.Base + offsetof(SmiQueryInfoRequest, MaximumVariableSize), maximumVariable);
  }
  return status;
}

EFI_STATUS ServeLock(const SmiRequest& Request) {
  constexpr UINT64 headerSize = sizeof(SmiLockHeader);
  if (Request.Length <= headerSize) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("vLkh");
  SmiLockHeader header;
  CopyMem(&header, Request.Base, sizeof(header));

  if (header.NameSize != Request.Length - headerSize || !NameSizeValid(header.NameSize)) {
    return EFI_INVALID_PARAMETER;
  }
  LOAD_FENCE("vLck");
  PoolCopy name;
  const EFI_STATUS nameStatus = CopyName(Request.Base + headerSize, header.NameSize, name);
  if (EFI_ERROR(nameStatus)) return nameStatus;

  if (gVarSmmFlags.ReadyToLock) return EFI_ACCESS_DENIED;
  EFI_GUID vendorGuid = header.VendorGuid;
  return RequestToLock(name.Name(), &vendorGuid);
}

EFI_STATUS ServeRuntimeBegun(const SmiRequest& Request) {
  if (Request.Length != SMI_FUNCTION_SIZE) return EFI_INVALID_PARAMETER;
  gVarSmmFlags.Runtime = true;
  // From now on lookups take the full search of the stores.
  CacheDisable();
  return EFI_SUCCESS;
}

EFI_STATUS ServeWriteRestriction(const SmiRequest& Request) {
  if (Request.Length != SMI_FUNCTION_SIZE) return EFI_INVALID_PARAMETER;
  if (gVarSmmFlags.WriteRestricted) return EFI_ALREADY_STARTED;
  gVarSmmFlags.WriteRestricted = true;
  return EFI_SUCCESS;
}

// The header and name of a property request, checked and copied; *Header is the SMRAM copy.
EFI_STATUS CopyPropertyRequest(const SmiRequest& Request, SmiPropertyHeader* Header,
                               PoolCopy& Name) {
  constexpr UINT64 headerSize = sizeof(SmiPropertyHeader);
  if (Request.Length <= headerSize) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("vPrh");
  CopyMem(Header, Request.Base, sizeof(*Header));
  if (!NameSizeValid(Header->NameSize) || Header->NameSize > Request.Length - headerSize) {
    return EFI_INVALID_PARAMETER;
  }
  LOAD_FENCE("vPrp");
  return CopyName(Request.Base + headerSize, Header->NameSize, Name);
}

EFI_STATUS ServeSetProperty(const SmiRequest& Request) {
  if (gVarSmmFlags.ReadyToLock) return EFI_ACCESS_DENIED;
  SmiPropertyHeader header;
  PoolCopy name;
  const EFI_STATUS status = CopyPropertyRequest(Request, &header, name);
  if (EFI_ERROR(status)) return status;

  EFI_GUID vendorGuid = header.VendorGuid;
  VariableProperty property;
  static_assert(sizeof(property) == sizeof(header.Property));
  CopyMem(&property, header.Property, sizeof(property));
  return SetVariableProperty(name.Name(), &vendorGuid, &property);
}

EFI_STATUS ServeGetProperty(const SmiRequest& Request) {
  SmiPropertyHeader header;
  PoolCopy name;
  EFI_STATUS status = CopyPropertyRequest(Request, &header, name);
  if (EFI_ERROR(status)) return status;

  EFI_GUID vendorGuid = header.VendorGuid;
  VariableProperty property = {};
  status = GetVariableProperty(name.Name(), &vendorGuid, &property);
  if (status == EFI_SUCCESS) {
    CopyMem(Request.Base + offsetof(SmiPropertyHeader, Property), &property, sizeof(property));
  }
  return status;
}

EFI_STATUS ServeRequest(UINT64 Function, const SmiRequest& Request) {
  // The dispatch may be a jump table indexed by the function code: its range is checked first.
  if (Function < SMI_VARIABLE_GET ||
      Function - SMI_VARIABLE_GET > SMI_VARIABLE_GET_PROPERTY - SMI_VARIABLE_GET) {
    return EFI_INVALID_PARAMETER;
  }
  LOAD_FENCE("vFun");
  switch (Function) {
    case SMI_VARIABLE_GET:
      return ServeGetVariable(Request);
    case SMI_VARIABLE_GET_NEXT_NAME:
      return ServeGetNextVariableName(Request);
    case SMI_VARIABLE_SET:
      return ServeSetVariable(Request);
    case SMI_VARIABLE_QUERY_INFO:
      return ServeQueryVariableInfo(Request);
    case SMI_VARIABLE_LOCK:
      return ServeLock(Request);
    case SMI_VARIABLE_RUNTIME_BEGUN:
      return ServeRuntimeBegun(Request);
    case SMI_VARIABLE_WRITE_RESTRICTION:
      return ServeWriteRestriction(Request);
    case SMI_VARIABLE_SET_PROPERTY:
      return ServeSetProperty(Request);
    case SMI_VARIABLE_GET_PROPERTY:
      return ServeGetProperty(Request);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context,
                                     VOID* CommBuffer, UINTN* CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  if (CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_SUCCESS;
  // Read once: the size lives outside SMRAM too and may change under us.
  const UINT64 length = *CommBufferSize;
  if (length < SMI_FUNCTION_SIZE || gFrame.BufferValidation == nullptr) return EFI_SUCCESS;
  const auto address = reinterpret_cast<UINTN>(CommBuffer);
  if (EFI_ERROR(gFrame.BufferValidation->IsBufferOutsideSmram(address, length))) {
    return EFI_SUCCESS;
  }

  // 0 to 7 bytes skipped, never more than the length (which is at least 8).
  const UINT64 skipped =
      (SMI_REQUEST_ALIGNMENT - address % SMI_REQUEST_ALIGNMENT) % SMI_REQUEST_ALIGNMENT;
  if (length - skipped < SMI_FUNCTION_SIZE) return EFI_SUCCESS;
  LOAD_FENCE("vSmi");
  const SmiRequest request = {static_cast<UINT8*>(CommBuffer) + skipped, length - skipped};

  UINT64 function = 0;
  CopyMem(&function, request.Base, sizeof(function));
  const EFI_STATUS status = ServeRequest(function, request);
  WriteUint64(request.Base, status);
  return EFI_SUCCESS;
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetVariableSmiState() {
  gVariableSmi = VariableSmiState{};
}
#endif
