// The board's stand-in variables. The hooks read what they consult with ReadVariable, which runs
// no hook; any failed read makes them decline, so the request is served from the store as usual.
#include "common/Driver.h"

#include "varsmm/policy/BoardItems.h"

#include "common/Memory.h"
#include "common/uefi/SystemTable.h"
#include "varsmm/policy/LockMailbox.h"
#include "varsmm/policy/SetupPassword.h"
#include "varsmm/services/GetVariable.h"

namespace {

// Buffer sizes offered to ReadVariable: a consulted variable stored larger than this does not
// read, and the hook declines.
constexpr UINTN PASSWORD_FLAG_TABLE_SIZE = 2;
constexpr UINTN SAVED_SETUP_SIZE = 163;
constexpr UINTN BOARD_ITEM_CONTROL_SIZE = 31;
constexpr UINTN BOARD_FLAG_TABLE_SIZE = 33;

constexpr UINT32 SAVED_SETUP_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BOOT_FLOW_ACKNOWLEDGED = 6;

// Reads Name/Guid into a zeroed buffer of Size bytes. Returns ReadVariable's status.
EFI_STATUS ReadConsulted(const CHAR16* Name, const EFI_GUID& Guid, UINT8* Buffer, UINTN Size) {
  ZeroMem(Buffer, Size);
  EFI_GUID guid = Guid;
  UINTN size = Size;
  return ReadVariable(const_cast<CHAR16*>(Name), &guid, nullptr, &size, Buffer);
}

}  // namespace

EFI_STATUS EFIAPI SavedSetupReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                     UINTN* DataSize, VOID* Data) {
  if (Data == nullptr) return EFI_UNSUPPORTED;
  if (!CompareGuid(*VendorGuid, kZolqsbSetupGuid) || !SameString(VariableName, u"ZOLQSBSetup")) {
    return EFI_UNSUPPORTED;
  }
  UINT8 flags[PASSWORD_FLAG_TABLE_SIZE];
  if (EFI_ERROR(ReadConsulted(u"ORPAPSWFlagTable", kPasswordFlagTableGuid, flags, sizeof flags)) ||
      flags[0] == 0) {
    return EFI_UNSUPPORTED;
  }
  // The saved copy holds both password fields: zeroed before the hook returns.
  UINT8 saved[SAVED_SETUP_SIZE];
  const EFI_STATUS status = ReadConsulted(u"SaveZOLQSBSetup", kSavedSetupGuid, saved, sizeof saved);
  if (EFI_ERROR(status)) {
    ScrubSecret(saved, sizeof saved);
    return EFI_UNSUPPORTED;
  }
  const bool fits = *DataSize >= SAVED_SETUP_ANSWER_SIZE;
  *DataSize = SAVED_SETUP_ANSWER_SIZE;
  if (Attributes != nullptr) *Attributes = SAVED_SETUP_ATTRIBUTES;
  if (fits) CopyMem(Data, saved + 1, SAVED_SETUP_ANSWER_SIZE);
  ScrubSecret(saved, sizeof saved);
  return fits ? status : EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS EFIAPI BoardItemReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                    UINTN* DataSize, VOID* Data) {
  (void)Attributes;
  if (Data == nullptr) return EFI_UNSUPPORTED;
  if (!CompareGuid(*VendorGuid, kBoardItemControlGuid) ||
      !SameString(VariableName, u"SIBoardItemControl")) {
    return EFI_UNSUPPORTED;
  }
  UINT8 table[BOARD_FLAG_TABLE_SIZE];
  const EFI_STATUS status =
      ReadConsulted(u"SIBoardFlagTable", kBoardFlagTableGuid, table, sizeof table);
  if (EFI_ERROR(status) || table[1] == 0) return EFI_UNSUPPORTED;
  if (*DataSize < BOARD_ITEM_ANSWER_SIZE) {
    *DataSize = BOARD_ITEM_ANSWER_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Data, table + 2, BOARD_ITEM_ANSWER_SIZE);
  return status;
}

EFI_STATUS EFIAPI BootFlowHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, VOID* Data) {
  (void)Attributes;
  if (Data == nullptr) return EFI_UNSUPPORTED;
  if (!CompareGuid(*VendorGuid, kBootFlowGuid) || !SameString(VariableName, u"BootFlow")) {
    return EFI_UNSUPPORTED;
  }
  UINT8 control[BOARD_ITEM_CONTROL_SIZE];
  if (EFI_ERROR(
          ReadConsulted(u"SIBoardItemControl", kBoardItemControlGuid, control, sizeof control))) {
    return EFI_UNSUPPORTED;
  }
  if (control[0] != 1 || control[1] != 0 || DataSize < sizeof(UINT32)) return EFI_UNSUPPORTED;
  UINT32 value = 0;
  CopyMem(&value, Data, sizeof value);
  return value == BOOT_FLOW_ACKNOWLEDGED ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
