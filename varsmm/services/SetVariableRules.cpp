// The rules a SetVariable request must meet before anything is written: arguments and attribute
// mask, the runtime rule, the name rules of the global, image-security and hardware-error-record
// variables, and the variable-check registries applied to the payload.
#include "common/Driver.h"

#include "varsmm/services/SetVariableRules.h"

#include "common/Memory.h"
#include "common/uefi/Guids.h"
#include "varsmm/Flags.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/services/GetVariable.h"

namespace {

struct NameRule {
  const CHAR16* Name;
  UINT32 Attributes;  // exactly these, append bit excluded
};

// Global variables by exact name.
constexpr NameRule kGlobalVariableTable[] = {
    {u"LangCodes", 0x06},
    {u"Lang", 0x07},
    {u"Timeout", 0x07},
    {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},
    {u"ConIn", 0x07},
    {u"ConOut", 0x07},
    {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},
    {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},
    {u"BootOrder", 0x07},
    {u"BootNext", 0x07},
    {u"BootCurrent", 0x06},
    {u"BootOptionSupport", 0x06},
    {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},
    {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06},
    {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},
    {u"KEK", 0x27},
    {u"PK", 0x27},
    {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},
    {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},
    {u"dbDefault", 0x06},
    {u"dbxDefault", 0x06},
    {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},
    {u"dbrDefault", 0x06},
    {u"OsRecoveryOrder", 0x27},
    {u"AuditMode", 0x06},
    {u"DeployedMode", 0x06},
};

// Global variables by pattern, tried when no exact name matched: "****" is four hexadecimal
// digits of either case.
constexpr NameRule kGlobalVariablePatterns[] = {
    {u"Boot****", 0x07},    {u"Driver****", 0x07},           {u"Key****", 0x07},
    {u"SysPrep****", 0x07}, {u"PlatformRecovery****", 0x06},
};

constexpr const CHAR16* kImageSecurityTable[] = {u"db", u"dbx", u"dbt", u"dbr"};
constexpr UINT32 IMAGE_SECURITY_ATTRIBUTES = 0x27;

constexpr CHAR16 kHwErrRecPrefix[] = u"HwErrRec";
constexpr UINTN HW_ERR_REC_NAME_LENGTH = 12;

// The time-based authentication header: a 16-byte time stamp, then a certificate whose u32
// length (header included) is at offset 16.
constexpr UINTN AUTH2_TIMESTAMP_SIZE = 16;
constexpr UINTN AUTH2_MIN_SIZE = AUTH2_TIMESTAMP_SIZE + sizeof(UINT32);

UINTN NameLength(const CHAR16* Name) {
  UINTN length = 0;
  while (Name[length] != 0)
    ++length;
  return length;
}

bool IsHexDigit(CHAR16 Character) {
  return (Character >= u'0' && Character <= u'9') || (Character >= u'A' && Character <= u'F') ||
         (Character >= u'a' && Character <= u'f');
}

// True when the last four of the Length characters of Name are hexadecimal digits.
bool EndsInFourHexDigits(const CHAR16* Name, UINTN Length) {
  for (UINTN i = Length - 4; i < Length; ++i) {
    if (!IsHexDigit(Name[i])) return false;
  }
  return true;
}

// True when the first Count characters of Name and Prefix are equal (Name holds at least Count).
bool SamePrefix(const CHAR16* Name, const CHAR16* Prefix, UINTN Count) {
  return CompareMem(Name, Prefix, Count * sizeof(CHAR16)) == 0;
}

EFI_STATUS CheckGlobalVariableName(const CHAR16* VariableName, UINT32 Attributes) {
  for (const NameRule& rule : kGlobalVariableTable) {
    if (rule.Attributes == Attributes && SameString(rule.Name, VariableName)) return EFI_SUCCESS;
  }
  const UINTN length = NameLength(VariableName);
  if (length <= 4) return EFI_INVALID_PARAMETER;
  // The first pattern of the right length, prefix and attributes decides alone.
  for (const NameRule& rule : kGlobalVariablePatterns) {
    if (NameLength(rule.Name) == length && rule.Attributes == Attributes &&
        SamePrefix(VariableName, rule.Name, length - 4)) {
      return EndsInFourHexDigits(VariableName, length) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS CheckImageSecurityName(const CHAR16* VariableName, UINT32 Attributes) {
  if (Attributes != IMAGE_SECURITY_ATTRIBUTES) return EFI_INVALID_PARAMETER;
  for (const CHAR16* name : kImageSecurityTable) {
    if (SameString(name, VariableName)) return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS CheckHwErrRecName(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (!CompareGuid(*VendorGuid, kHardwareErrorRecordGuid)) return EFI_INVALID_PARAMETER;
  const UINTN length = NameLength(VariableName);
  if (length != HW_ERR_REC_NAME_LENGTH) return EFI_INVALID_PARAMETER;
  if (!SamePrefix(VariableName, kHwErrRecPrefix, HW_ERR_REC_NAME_LENGTH - 4)) {
    return EFI_INVALID_PARAMETER;
  }
  return EndsInFourHexDigits(VariableName, length) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The name rules for a write with boot-service access; Attributes without the append bit.
EFI_STATUS CheckVariableName(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                             UINT32 Attributes) {
  if (CompareGuid(*VendorGuid, kEfiGlobalVariableGuid)) {
    return CheckGlobalVariableName(VariableName, Attributes);
  }
  if (CompareGuid(*VendorGuid, kImageSecurityDatabaseGuid)) {
    return CheckImageSecurityName(VariableName, Attributes);
  }
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    return CheckHwErrRecName(VariableName, VendorGuid);
  }
  return EFI_SUCCESS;
}

// The bytes the checks see. A time-based write carries its authentication header first; the
// payload is what follows it. A header that is cut short or declares more certificate than the
// data holds leaves an empty payload (the authenticated-write verification refuses such data),
// so nothing outside Data[0..DataSize) is ever read.
VOID FindPayload(UINT32 Attributes, UINTN DataSize, VOID* Data, UINTN* PayloadSize,
                 VOID** Payload) {
  *PayloadSize = DataSize;
  *Payload = Data;
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) return;
  UINT8* end = Data == nullptr ? nullptr : static_cast<UINT8*>(Data) + DataSize;
  *PayloadSize = 0;
  *Payload = end;
  if (DataSize < AUTH2_MIN_SIZE) return;
  UINT32 certificateLength = 0;
  CopyMem(&certificateLength, static_cast<UINT8*>(Data) + AUTH2_TIMESTAMP_SIZE,
          sizeof(certificateLength));
  if (certificateLength > DataSize - AUTH2_TIMESTAMP_SIZE) return;
  *PayloadSize = DataSize - AUTH2_TIMESTAMP_SIZE - certificateLength;
  *Payload = end - *PayloadSize;
}

}  // namespace

EFI_STATUS CheckSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                            UINTN DataSize, VOID* Data) {
  if (VariableName == nullptr || VariableName[0] == 0) return EFI_INVALID_PARAMETER;
  if (VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~VARIABLE_ATTRIBUTES_VALID) != 0) return EFI_INVALID_PARAMETER;
  const UINT32 accessBits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if ((Attributes & accessBits) == EFI_VARIABLE_RUNTIME_ACCESS) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;

  // Once the OS runs, only non-volatile variables (with runtime access while that is enforced)
  // may be written; a deletion (attributes 0) always passes.
  if (gVarSmmFlags.Runtime && Attributes != 0) {
    if ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    if (RuntimeCheckActive() && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
      return EFI_INVALID_PARAMETER;
    }
  }

  const bool writes = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || DataSize != 0;
  if (writes && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    const EFI_STATUS status =
        CheckVariableName(VariableName, VendorGuid, Attributes & ~EFI_VARIABLE_APPEND_WRITE);
    if (EFI_ERROR(status)) return status;
  }

  UINTN payloadSize = 0;
  VOID* payload = nullptr;
  FindPayload(Attributes, DataSize, Data, &payloadSize, &payload);

  // The registries see the request's own attributes, append bit included: an append of an empty
  // payload still writes (it can create the variable), so it must not look like a deletion to
  // the property and handler checks. Every attribute comparison there ignores the append bit.
  const UINT32 level = gVarSmmFlags.ReadyToLock && !ProtocolCallInProgress()
                           ? VARIABLE_CHECK_STRICT
                           : VARIABLE_CHECK_LENIENT;
  const EFI_STATUS status =
      RunVariableChecks(VariableName, VendorGuid, Attributes, payloadSize, payload, level);
  if (!EFI_ERROR(status) || status == EFI_NOT_READY) return EFI_SUCCESS;
  return status;
}

EFI_STATUS RunVariableChecks(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                             UINTN PayloadSize, VOID* Payload, UINT32 Level) {
  // Until the platform locks down nothing registered takes effect. Any level but the lenient one
  // is applied strictly.
  if (!VariableCheckRegistrationClosed()) return EFI_SUCCESS;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;

  const VariableProperty* property = FindVariableProperty(VariableName, VendorGuid, true);
  if (property != nullptr && property->Revision == VARIABLE_PROPERTY_REVISION) {
    if (Level != VARIABLE_CHECK_LENIENT && (property->Flags & VARIABLE_PROPERTY_READ_ONLY) != 0) {
      return EFI_WRITE_PROTECTED;
    }
    const bool writes = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || PayloadSize != 0;
    if (writes && Attributes != 0) {
      if (property->Attributes != 0 &&
          property->Attributes != (Attributes & ~EFI_VARIABLE_APPEND_WRITE)) {
        return EFI_INVALID_PARAMETER;
      }
      if (PayloadSize != 0 &&
          (PayloadSize < property->MinSize || PayloadSize > property->MaxSize)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  VARIABLE_CHECK_HANDLER const* handlers = CheckHandlers();
  const UINTN count = CheckHandlerCount();
  for (UINTN i = 0; i < count; ++i) {
    const EFI_STATUS status =
        handlers[i](VariableName, VendorGuid, Attributes, PayloadSize, Payload);
    if (status == EFI_WRITE_PROTECTED && Level == VARIABLE_CHECK_LENIENT) continue;
    // An error ends the calls; EFI_NOT_READY among them, which the caller takes as a pass.
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}
