// FieldMapSmm: the image entry, the driver entry that publishes the field-map protocol in SMM, and
// GetFieldMap, the protocol's one function.
#include "common/Driver.h"

#include "fieldmap/FieldMap.h"

#include "common/Frame.h"
#include "common/Platform.h"
#include "common/uefi/Guids.h"
#include "fieldmap/FieldMapTables.h"

namespace {

EFI_STATUS EFIAPI GetFieldMap(UINTN Code, UINT16* Count, const FIELD_MAP_ENTRY** Table);

// The driver's own state; the frame's tables are in gFrame.
struct FieldMapState {
  FIELD_MAP_PROTOCOL Protocol;  // the installed interface
  VOID* SmmRuntimeServices;     // SMM configuration table {395C33FE-...}; kept, or null
  EFI_HANDLE ProtocolHandle;    // the new handle carrying the protocol; null until installed
};

constexpr FieldMapState kInitialFieldMapState = {{GetFieldMap}, nullptr, nullptr};
constinit FieldMapState gFieldMap = kInitialFieldMapState;

EFI_STATUS EFIAPI GetFieldMap(UINTN Code, UINT16* Count, const FIELD_MAP_ENTRY** Table) {
  // Only the low byte selects a table: 0x103 is SaSetup, 0x100 is Setup.
  const UINT8 code = static_cast<UINT8>(Code & 0xFF);
  if (code >= FIELD_MAP_TABLE_COUNT) return EFI_SUCCESS;
  const FIELD_MAP_TABLE& table = kFieldMapTables[code];
  // A null output is skipped rather than written through: a fault here would be taken in SMM.
  if (Count != nullptr) *Count = table.Count;
  if (Table != nullptr) *Table = &kFieldMapEntries[table.First];
  return EFI_SUCCESS;
}

// Constructor steps 1 to 4: system table, SMST, SMRAM map, HOB list.
VOID FieldMapConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  KeepSystemTable(ImageHandle, SystemTable);
  LocateSmst();
  ReadSmramMap();
  FetchHobList();
}

// Publishes the field-map protocol when running inside SMM and the prerequisite protocol is
// present. Returns EFI_SUCCESS outside SMM (nothing installed), else the first error met.
EFI_STATUS EFIAPI FieldMapDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  KeepSystemTable(ImageHandle, SystemTable);
  gFrame.RuntimeServices = SystemTable->RuntimeServices;

  EFI_STATUS status;
  if (gFrame.SmmBase2 == nullptr) {
    VOID* protocol = nullptr;
    EFI_GUID guid = kSmmBase2ProtocolGuid;
    status = gFrame.BootServices->LocateProtocol(&guid, nullptr, &protocol);
    if (EFI_ERROR(status)) return status;
    if (protocol == nullptr) return EFI_NOT_FOUND;
    gFrame.SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(protocol);
  }
  BOOLEAN inSmram = FALSE;
  status = gFrame.SmmBase2->InSmm(gFrame.SmmBase2, &inSmram);
  if (EFI_ERROR(status)) return status;
  gFrame.InSmm = inSmram != FALSE;
  // Loaded outside SMM there is nothing to publish, and that is no failure.
  if (!gFrame.InSmm) return EFI_SUCCESS;

  if (gFrame.Smst == nullptr) {
    EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
    status = gFrame.SmmBase2->GetSmstLocation(gFrame.SmmBase2, &smst);
    if (EFI_ERROR(status)) return status;
    if (smst == nullptr) return EFI_NOT_FOUND;
    gFrame.Smst = smst;
  }
  gFieldMap.SmmRuntimeServices = GetSmmConfigurationTable(kSmmRuntimeServicesTableGuid);
  LocateStatusCodeProtocol();

  // Only the prerequisite's presence matters; none of its members is called.
  VOID* prerequisite = nullptr;
  EFI_GUID prerequisiteGuid = kFieldMapPrerequisiteGuid;
  status = gFrame.Smst->SmmLocateProtocol(&prerequisiteGuid, nullptr, &prerequisite);
  if (EFI_ERROR(status)) return status;

  EFI_HANDLE handle = nullptr;
  EFI_GUID protocolGuid = kFieldMapProtocolGuid;
  status = gFrame.Smst->SmmInstallProtocolInterface(&handle, &protocolGuid, EFI_NATIVE_INTERFACE,
                                                    &gFieldMap.Protocol);
  // A driver whose one protocol is missing has not started: its callers would find nothing.
  if (EFI_ERROR(status)) return status;
  gFieldMap.ProtocolHandle = handle;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FieldMapImageEntry(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE* SystemTable) {
  return RunImageEntry(ImageHandle, SystemTable, FieldMapConstructors, FieldMapDriverEntry);
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetFieldMapState() {
  gFieldMap = kInitialFieldMapState;
  ResetFrameState();
}
#endif
