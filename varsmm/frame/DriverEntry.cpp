// VarSmm's driver entry: the stores taken over from the DXE-phase NVRAM driver, the second stage
// that registers the handlers and installs the shared protocols, then the service table slots, the
// mailbox protocol and the runtime-access configuration table.
#include "common/Driver.h"

#include "varsmm/frame/DriverEntry.h"

#include "common/Frame.h"
#include "common/LoadFence.h"
#include "common/Memory.h"
#include "common/Platform.h"
#include "common/uefi/Guids.h"
#include "varsmm/Flags.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/frame/PeiImport.h"
#include "varsmm/frame/Shadow.h"
#include "varsmm/frame/StoreSetUp.h"
#include "varsmm/policy/MorLock.h"
#include "varsmm/policy/ReadyToLock.h"
#include "varsmm/secureboot/SecureBootState.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/NvramUpdate.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/smi/VariableSmiHandler.h"
#include "varsmm/store/NameCache.h"
#include "varsmm/store/StoreDescriptor.h"

constinit DriverEntryState gDriverEntry = {};

// The SMM protocol on its own handle: SetVariable is the plain SetVariableAndSync.
constinit VariableServicesTable gMailboxServices = {GetVariable, GetNextVariableName,
                                                    SetVariableAndSync, QueryVariableInfo};
// The SMM variable protocol: SetVariable marks the call as one through the protocol.
constinit VariableServicesTable gSmmVariableServices = {GetVariable, GetNextVariableName,
                                                        SmmProtocolSetVariable, QueryVariableInfo};
// The 8 bytes of the runtime-access configuration table; the table points here for the life of
// the driver.
constinit RuntimeAccessBypassTable gRuntimeAccessBypassTable = {SetRuntimeAccessBypass};

namespace {

// Bytes of the DXE store context the driver reads: up to the volatile descriptor's address.
constexpr UINTN DXE_CONTEXT_READ_SIZE = DXE_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET + sizeof(UINT64);
constexpr UINTN SHADOW_STATUS_SIZE = 2;

// True when the Size bytes at Address form a non-empty range that lies wholly outside SMRAM, by
// the SMRAM map and, when present, the buffer-validation protocol.
bool OutsideSmram(UINT64 Address, UINT64 Size) {
  if (Address == 0 || Size == 0 || Size > ~static_cast<UINT64>(0) - Address) return false;
  const UINT64 last = Address + (Size - 1);
  for (UINTN i = 0; i < gFrame.SmramRangeCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR& range = gFrame.SmramRanges[i];
    if (range.PhysicalSize == 0) continue;
    const UINT64 start = range.CpuStart;
    const UINT64 rangeLast = range.PhysicalSize - 1 > ~static_cast<UINT64>(0) - start
                                 ? ~static_cast<UINT64>(0)
                                 : start + (range.PhysicalSize - 1);
    if (Address <= rangeLast && start <= last) return false;
  }
  if (gFrame.BufferValidation != nullptr &&
      EFI_ERROR(gFrame.BufferValidation->IsBufferOutsideSmram(Address, Size))) {
    return false;
  }
  return true;
}

// True when start-up can tell SMRAM from other memory: an SMRAM map with a range, or the
// buffer-validation protocol. Without either, no address the DXE side hands over can be checked.
bool SmramLocated() {
  return SmramMapKnown() || gFrame.BufferValidation != nullptr;
}

// Reads "NvramMailBox" through the runtime GetVariable the DXE-phase driver serves. Returns its
// error, EFI_INVALID_PARAMETER without a runtime-services table, or EFI_BAD_BUFFER_SIZE when the
// variable is shorter than the 32 bytes of MailboxData.
EFI_STATUS ReadMailbox(MailboxData* Mailbox) {
  const EFI_SYSTEM_TABLE* systemTable = gFrame.SystemTable;
  if (systemTable == nullptr || systemTable->RuntimeServices == nullptr ||
      systemTable->RuntimeServices->GetVariable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID guid = kNvramMailboxGuid;
  UINT32 attributes = 0;
  UINTN size = sizeof(MailboxData);
  ZeroMem(Mailbox, sizeof *Mailbox);
  const EFI_STATUS status =
      systemTable->RuntimeServices->GetVariable(name, &guid, &attributes, &size, Mailbox);
  if (EFI_ERROR(status)) return status;
  return size == sizeof(MailboxData) ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

// Copies the DXE-side descriptor at Address into *Descriptor after checking that it and the store
// buffer it names lie outside SMRAM. EFI_INVALID_PARAMETER for a null address or image,
// EFI_SECURITY_VIOLATION for anything that reaches into SMRAM.
EFI_STATUS CopyDxeDescriptor(UINT64 Address, StoreDescriptor* Descriptor) {
  if (Address == 0) return EFI_INVALID_PARAMETER;
  if (!OutsideSmram(Address, sizeof(StoreDescriptor))) return EFI_SECURITY_VIOLATION;
  LOAD_FENCE("mDsc");
  // One copy, taken once: the DXE side cannot change what the checks below saw.
  CopyMem(Descriptor, reinterpret_cast<const VOID*>(Address), sizeof *Descriptor);
  // The DXE side's own back end and enumeration state mean nothing here and are never followed.
  Descriptor->Operations = nullptr;
  Descriptor->EnumerationHint = nullptr;
  if (Descriptor->Image == nullptr || Descriptor->Size == 0) return EFI_INVALID_PARAMETER;
  if (!OutsideSmram(reinterpret_cast<UINT64>(Descriptor->Image), Descriptor->Size)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// Checks everything the mailbox points at, which lies outside SMRAM and is trusted no further
// than its checks: the store context, both descriptors with their buffers, ShadowStatus and the
// completion function. EFI_INVALID_PARAMETER for a null address, EFI_SECURITY_VIOLATION for a
// range that reaches into SMRAM.
EFI_STATUS ReadDxeSide(const MailboxData& Mailbox, StoreDescriptor* DxeNv,
                       StoreDescriptor* DxeVolatile) {
  if (Mailbox.DxeStoreContext == 0 || Mailbox.ShadowStatus == 0 || Mailbox.DxeCompletion == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The completion function is called from SMM: it must not lie in SMRAM either.
  if (!OutsideSmram(Mailbox.DxeStoreContext, DXE_CONTEXT_READ_SIZE) ||
      !OutsideSmram(Mailbox.ShadowStatus, SHADOW_STATUS_SIZE) ||
      !OutsideSmram(Mailbox.DxeCompletion, 1)) {
    return EFI_SECURITY_VIOLATION;
  }
  LOAD_FENCE("mCtx");
  const auto* context = reinterpret_cast<const UINT8*>(Mailbox.DxeStoreContext);
  UINT64 nvAddress = 0;
  UINT64 volatileAddress = 0;
  CopyMem(&nvAddress, context + DXE_CONTEXT_NV_DESCRIPTOR_OFFSET, sizeof nvAddress);
  CopyMem(&volatileAddress, context + DXE_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET,
          sizeof volatileAddress);
  const EFI_STATUS status = CopyDxeDescriptor(nvAddress, DxeNv);
  if (EFI_ERROR(status)) return status;
  return CopyDxeDescriptor(volatileAddress, DxeVolatile);
}

// Step 1: the tables, SMM Base2 and the SMST, the service runtime table, status codes.
VOID KeepPlatformTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (gFrame.SystemTable == nullptr) KeepSystemTable(ImageHandle, SystemTable);
  if (gFrame.RuntimeServices == nullptr && gFrame.SystemTable != nullptr) {
    gFrame.RuntimeServices = gFrame.SystemTable->RuntimeServices;
  }
  if (gFrame.SmmBase2 == nullptr || gFrame.Smst == nullptr) LocateSmst();
  gDriverEntry.ServiceTable = gFrame.RuntimeServices;
  if (gFrame.SmmBase2 == nullptr || !gFrame.InSmm) return;
  VOID* table = GetSmmConfigurationTable(kSmmRuntimeServicesTableGuid);
  if (table != nullptr) gDriverEntry.ServiceTable = static_cast<EFI_RUNTIME_SERVICES*>(table);
  LocateStatusCodeProtocol();
}

// Steps 7 and 8: the DXE side's copy becomes the content of Store, which must have its size.
EFI_STATUS TakeOverStoreImage(StoreDescriptor* Store, const StoreDescriptor& DxeCopy) {
  if (Store == nullptr || Store->Image == nullptr) return EFI_NOT_READY;
  if (DxeCopy.Size != Store->Size) return EFI_INVALID_PARAMETER;
  LOAD_FENCE("mImg");
  CopyMem(Store->Image, DxeCopy.Image, Store->Size);
  RefreshStore(Store);
  ScanStore(Store);
  return EFI_SUCCESS;
}

// Step 10: the mailbox has served its purpose; a failed deletion does not stop start-up.
VOID DeleteMailbox() {
  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID guid = kNvramMailboxGuid;
  (void)SetVariableEntry(name, &guid, 0, 0, nullptr);
}

// Step 14: the four services in the service runtime table.
VOID FillServiceTable() {
  EFI_RUNTIME_SERVICES* table = gDriverEntry.ServiceTable;
  if (table == nullptr) return;
  table->GetNextVariableName = GetNextVariableName;
  table->GetVariable = GetVariable;
  table->SetVariable = SetVariableAndSync;
  table->QueryVariableInfo = QueryVariableInfo;
}

// --- Second stage ---

// Step 2, after a successful Secure Boot start-up: the crypto services located now or when they
// arrive, and the end of the pre-boot phase at the ready-to-boot point.
VOID WatchSecureBootProtocols(EFI_SMM_SYSTEM_TABLE2* Smst) {
  VOID* registration = nullptr;
  (void)BindCryptoServices(nullptr, nullptr, nullptr);
  if (gSecureBoot.Crypto == nullptr) {
    (void)Smst->SmmRegisterProtocolNotify(&kCryptoServicesProtocolGuid, BindCryptoServices,
                                          &registration);
  }
  (void)Smst->SmmRegisterProtocolNotify(&kSmmReadyToBootProtocolGuid, EndPreBootPhase,
                                        &registration);
}

// Step 3: the platform supports hardware error records.
VOID WriteHwErrRecSupport() {
  CHAR16 name[] = u"HwErrRecSupport";
  EFI_GUID guid = kEfiGlobalVariableGuid;
  UINT16 value = 1;
  (void)SetVariableEntry(
      name, &guid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof value, &value);
}

// Step 4: the variables start-up owns are locked while the lock can still be requested.
VOID RequestStartupLocks() {
  if (gVarSmmFlags.ReadyToLock) return;
  (void)RequestToLock(u"HwErrRecSupport", &kEfiGlobalVariableGuid);
  if (gVarSmmFlags.ReadyToLock) return;
  (void)RequestToLock(u"ZolPeiVarStr", &kZolPeiVarStrGuid);
}

// Step 7: the shared handle's protocols, in order. Returns the last installation's status.
EFI_STATUS InstallSharedProtocols(EFI_SMM_SYSTEM_TABLE2* Smst) {
  EFI_HANDLE* handle = &gDriverEntry.SharedHandle;
  EFI_GUID guid = kSmmVariableProtocolGuid;
  (void)Smst->SmmInstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE,
                                          &gSmmVariableServices);
  guid = kNvramUpdateProtocolGuid;
  (void)Smst->SmmInstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE,
                                          &gNvramUpdateProtocol);
  guid = kVariableCheckProtocolGuid;
  (void)Smst->SmmInstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE,
                                          &gVariableCheckProtocol);
  guid = kVariablePolicyProtocolGuid;
  return Smst->SmmInstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE,
                                           &gVariablePolicyProtocol);
}

}  // namespace

EFI_STATUS SecondStage() {
  EFI_SMM_SYSTEM_TABLE2* smst = gFrame.Smst;
  if (smst == nullptr) return EFI_UNSUPPORTED;
  ClearMorKeySlot();
  if (!EFI_ERROR(LoadSecureBootState())) WatchSecureBootProtocols(smst);
  WriteHwErrRecSupport();
  RequestStartupLocks();
  EFI_STATUS status =
      smst->SmiHandlerRegister(VariableSmiHandler, &kNvramMailboxGuid, &gDriverEntry.SmiHandle);
  if (EFI_ERROR(status)) return status;
  // The handler stays registered whatever comes after, and frees its request copies through the
  // SMRAM range table.
  gFrame.KeepSmramRanges = true;
  VOID* registration = nullptr;
  (void)smst->SmmRegisterProtocolNotify(&kSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                        &registration);
  return InstallSharedProtocols(smst);
}

EFI_STATUS EFIAPI VarSmmDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  KeepPlatformTables(ImageHandle, SystemTable);
  MarkFlashWindowUnqueried();

  MailboxData mailbox = {};
  EFI_STATUS status = ReadMailbox(&mailbox);
  if (EFI_ERROR(status)) return status;
  // Fail closed: an address that cannot be checked against SMRAM is never read, written or called,
  // so the stores start from the flash alone, the volatile store empty, and the shadows stay off.
  const bool dxeSideChecked = SmramLocated();
  StoreDescriptor dxeNv = {};
  StoreDescriptor dxeVolatile = {};
  if (dxeSideChecked) {
    status = ReadDxeSide(mailbox, &dxeNv, &dxeVolatile);
    if (EFI_ERROR(status)) return status;
  } else {
    ReportStatusCode(STARTUP_REPORT_ERROR_TYPE, STARTUP_REPORT_SMRAM_UNKNOWN);
  }

  status = SetUpStores();
  if (EFI_ERROR(status)) return status;
  if (dxeSideChecked) {
    if (mailbox.CommitFlag != 0 && gStoreList.NvStore != nullptr) {
      // The DXE side holds content the flash has not seen yet; a failed commit keeps the flash's.
      (void)CommitImage(gStoreList.NvStore, &dxeNv);
    }
    RecordShadowFields(mailbox, dxeNv, dxeVolatile);
    status = TakeOverStoreImage(gStoreList.VolatileStore, dxeVolatile);
    if (EFI_ERROR(status)) return status;
    if ((gStoreStartup.ModeFlags & MODE_MEMORY_ONLY) != 0) {
      // A memory-only NvStore takes the DXE NV copy too, and the defaults stores follow it.
      status = TakeOverStoreImage(gStoreList.NvStore, dxeNv);
      if (EFI_ERROR(status)) return status;
      RelocateDefaultsStores();
    }
  }
  CacheRebuild();
  DeleteMailbox();

  status = SecondStage();
  if (EFI_ERROR(status)) return status;

  FindPeiStore();
  (void)ImportPeiVariables();
  ShadowSync(true, true);

  if (dxeSideChecked) {
    const auto completion = reinterpret_cast<DXE_COMPLETION_FUNCTION>(mailbox.DxeCompletion);
    status = completion();
    if (EFI_ERROR(status)) return status;
  }

  FillServiceTable();
  EFI_GUID mailboxGuid = kNvramMailboxGuid;
  (void)gFrame.Smst->SmmInstallProtocolInterface(&gDriverEntry.MailboxHandle, &mailboxGuid,
                                                 EFI_NATIVE_INTERFACE, &gMailboxServices);
  return gFrame.Smst->SmmInstallConfigurationTable(gFrame.Smst, &kRuntimeAccessBypassTableGuid,
                                                   &gRuntimeAccessBypassTable,
                                                   sizeof gRuntimeAccessBypassTable);
}

EFI_STATUS EFIAPI VarSmmImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return RunImageEntry(ImageHandle, SystemTable, VarSmmConstructors, VarSmmDriverEntry);
}

#if defined(VARSMM_HOST_BUILD)
VOID ResetDriverEntryState() {
  gDriverEntry = DriverEntryState{};
}
#endif
