// VarSmm's image entry, driver entry and second stage: the stores taken over from the DXE-phase
// NVRAM driver through "NvramMailBox", the SMI handlers registered, the protocols, the service
// table slots and the configuration table installed.
#pragma once

#include "common/uefi/SystemTable.h"

// {45AC8863-E3FA-4A38-A23C-00BCD10CBD50}: the vendor GUID of "NvramMailBox", the handler type of
// the variable SMI handler and the GUID of the SMM protocol installed on its own handle.
inline constexpr EFI_GUID kNvramMailboxGuid = {
    0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
// {F7CA7568-5A09-4D2C-8A9B-758468592AE2}: SMM configuration table holding the address of
// SetRuntimeAccessBypass.
inline constexpr EFI_GUID kRuntimeAccessBypassTableGuid = {
    0xF7CA7568, 0x5A09, 0x4D2C, {0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2}};
// {ED32D533-99E6-4209-9CC0-2D72CDD998A7}: the SMM variable protocol.
inline constexpr EFI_GUID kSmmVariableProtocolGuid = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
// {47B7FA8C-F4BD-4AF6-8200-333086F0D2C8}: SMM ready-to-lock, installed by the platform.
inline constexpr EFI_GUID kSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
// {6E057ECF-FA99-4F39-95BC-59F9921D17E4}: ready to boot, installed by the platform in SMM.
inline constexpr EFI_GUID kSmmReadyToBootProtocolGuid = {
    0x6E057ECF, 0xFA99, 0x4F39, {0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4}};
// {296EB418-C4C8-4E05-AB59-39E8AF56F00A}: boot services end, as an SMM protocol.
inline constexpr EFI_GUID kSmmExitBootServicesProtocolGuid = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
// {27ABF055-B1B8-4C26-8048-748F37BAA2DF}: the exit-boot-services event group.
inline constexpr EFI_GUID kExitBootServicesEventGroupGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};

// The content of "NvramMailBox", written by the DXE-phase NVRAM driver: exactly 32 bytes.
struct MailboxData {
  UINT64 DxeStoreContext;  // its store context: descriptor addresses at 736 (NV) and 744 (volatile)
  UINT64 DxeCompletion;    // EFI_STATUS EFIAPI (VOID), called near the end of the driver entry
  UINT64 ShadowStatus;     // two bytes shared with the DXE side
  UINT8 CommitFlag;        // non-zero: the DXE NV copy must be committed to the NvStore first
  UINT8 Reserved[7];
};
static_assert(sizeof(MailboxData) == 32);
static_assert(offsetof(MailboxData, DxeCompletion) == 8 &&
              offsetof(MailboxData, ShadowStatus) == 16 && offsetof(MailboxData, CommitFlag) == 24);
inline constexpr UINTN DXE_CONTEXT_NV_DESCRIPTOR_OFFSET = 736;
inline constexpr UINTN DXE_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET = 744;
typedef EFI_STATUS(EFIAPI* DXE_COMPLETION_FUNCTION)(VOID);

// Reported once by a start-up that cannot tell where SMRAM lies (neither an SMRAM map nor the
// buffer-validation protocol): the DXE side's addresses are not taken into use, so nothing is
// committed or copied from its buffers, its completion function is not called and the shadows
// stay off.
inline constexpr UINT32 STARTUP_REPORT_ERROR_TYPE = 0x80000002;     // error code, major severity
inline constexpr UINT32 STARTUP_REPORT_SMRAM_UNKNOWN = 0x03108003;  // SMM driver, OEM operation 3

// The four-function service table of the SMM protocols.
struct VariableServicesTable {
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(sizeof(VariableServicesTable) == 32);

// The 8 bytes of the runtime-access configuration table.
struct RuntimeAccessBypassTable {
  EFI_STATUS(EFIAPI* SetRuntimeAccessBypass)(BOOLEAN Bypass);
};
static_assert(sizeof(RuntimeAccessBypassTable) == 8);

// What the driver entry keeps for the life of the driver.
struct DriverEntryState {
  EFI_RUNTIME_SERVICES* ServiceTable;  // where the four services are written; null until step 1
  EFI_HANDLE SharedHandle;             // the SMM variable, NVRAM update, check and policy protocols
  EFI_HANDLE MailboxHandle;            // the four-function protocol under the mailbox GUID
  EFI_HANDLE SmiHandle;                // the variable SMI handler's registration
  EFI_HANDLE PolicySmiHandle;          // the policy SMI handler's registration
};
extern constinit DriverEntryState gDriverEntry;

// The installed interfaces; they live as long as the driver.
extern constinit VariableServicesTable gMailboxServices;
extern constinit VariableServicesTable gSmmVariableServices;
extern constinit RuntimeAccessBypassTable gRuntimeAccessBypassTable;

// The PE32+ image's entry point (and the native driver's): the constructors, then the driver
// entry under the jump buffer. Returns the entry status.
EFI_STATUS EFIAPI VarSmmImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// The driver entry: every start-up step in order. Returns the first error, or the status of the
// configuration table's installation. What the mailbox points at lies outside SMRAM and is checked
// before use: EFI_BAD_BUFFER_SIZE for a mailbox shorter than 32 bytes, EFI_INVALID_PARAMETER for
// a null context, descriptor, buffer, ShadowStatus or completion address (and for store sizes that
// differ from the driver's), EFI_SECURITY_VIOLATION for any of them reaching into SMRAM. When
// SMRAM cannot be located none of them is used (STARTUP_REPORT_SMRAM_UNKNOWN).
EFI_STATUS EFIAPI VarSmmDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// The second stage: handlers, lock requests, notifications, the four protocols of the shared
// handle. Returns the handler registration's error or the last installation's status.
EFI_STATUS SecondStage();

#if defined(VARSMM_HOST_BUILD)
// Returns the driver entry's state to its load-time value.
VOID ResetDriverEntryState();
#endif
