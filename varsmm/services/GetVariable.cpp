// GetVariable: the read hooks that may answer first, the store read beneath them, and the switch
// that decides whether variables without runtime access are hidden once the OS runs.
#include "common/Driver.h"

#include "varsmm/services/GetVariable.h"

#include "varsmm/Flags.h"
#include "varsmm/store/Lookup.h"

namespace {

struct GetVariableState {
  // While set (and the OS runs), variables without runtime access are hidden and protected.
  // Other SMM modules clear it through SetRuntimeAccessBypass.
  bool RuntimeAccessEnforced;
};

constinit GetVariableState gGetVariable = {.RuntimeAccessEnforced = true};

bool BadReadArguments(const EFI_GUID* VendorGuid, const UINTN* DataSize, const VOID* Data) {
  return VendorGuid == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0);
}

}  // namespace

bool RuntimeCheckActive() {
  return gGetVariable.RuntimeAccessEnforced && gVarSmmFlags.Runtime;
}

EFI_STATUS EFIAPI SetRuntimeAccessBypass(BOOLEAN Bypass) {
  gGetVariable.RuntimeAccessEnforced = Bypass == FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data) {
  // Bad arguments never reach a hook: every hook may rely on them.
  if (VariableName == nullptr || BadReadArguments(VendorGuid, DataSize, Data)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = EFI_UNSUPPORTED;
  for (const EFI_GET_VARIABLE* hook = GetVariableHooks;
       status == EFI_UNSUPPORTED && *hook != nullptr; ++hook) {
    status = (*hook)(VariableName, VendorGuid, Attributes, DataSize, Data);
  }
  // Anything but EFI_UNSUPPORTED, an error included, is the hook's answer.
  if (status != EFI_UNSUPPORTED) return status;
  return ReadVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI ReadVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                               UINTN* DataSize, VOID* Data) {
  // Callers inside the driver pass a valid name; a null one is still refused, not followed.
  if (VariableName == nullptr || BadReadArguments(VendorGuid, DataSize, Data)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN nameLength = 0;
  const NvarRecord* first = nullptr;
  const NvarRecord* newest = nullptr;
  StoreDescriptor* store = nullptr;
  VariableLocation location = {};
  location.NameLength = &nameLength;
  location.Visible = &first;
  location.VisibleNewest = &newest;
  location.VisibleStore = &store;
  if (!LocateVariable(VariableName, VendorGuid, location)) return EFI_NOT_FOUND;
  if (RuntimeCheckActive() && (first->Flags & NVAR_RUNTIME) == 0) return EFI_NOT_FOUND;

  // The data comes from the newest record of the chain, the attributes from the first.
  const EFI_STATUS status = ReadVariableData(newest, nameLength, nullptr, DataSize, Data, store);
  if ((status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) && Attributes != nullptr) {
    UINT32 attributes = 0;
    const EFI_STATUS attributeStatus = RecordAttributes(first, store, &attributes);
    if (EFI_ERROR(attributeStatus)) return attributeStatus;
    *Attributes = attributes;
  }
  return status;
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetGetVariableState() {
  gGetVariable = GetVariableState{.RuntimeAccessEnforced = true};
}
#endif
