// The variable-check registries: properties attached to variables by name and GUID, and check
// handlers that see every SetVariable request. Other drivers fill them until the platform locks
// down; from then on they are frozen and the SetVariable rules consult them on every request.
#pragma once

#include "common/uefi/Base.h"

// A property as registered and as carried in SMI requests (24 bytes).
struct VariableProperty {
  UINT16 Revision;    // VARIABLE_PROPERTY_REVISION, else it does not count
  UINT16 Flags;       // VARIABLE_PROPERTY_READ_ONLY
  UINT32 Attributes;  // the attributes a write must carry (append bit excluded); 0: any
  UINT64 MinSize;     // smallest data size a write may carry
  UINT64 MaxSize;     // largest data size a write may carry
};
static_assert(offsetof(VariableProperty, Flags) == 2);
static_assert(offsetof(VariableProperty, Attributes) == 4);
static_assert(offsetof(VariableProperty, MinSize) == 8);
static_assert(offsetof(VariableProperty, MaxSize) == 16);
static_assert(sizeof(VariableProperty) == 24);

inline constexpr UINT16 VARIABLE_PROPERTY_REVISION = 1;
inline constexpr UINT16 VARIABLE_PROPERTY_READ_ONLY = 0x0001;

// A check handler: sees (name, GUID, attributes, data size, data) of every SetVariable request.
typedef EFI_STATUS(EFIAPI* VARIABLE_CHECK_HANDLER)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                                   UINT32 Attributes, UINTN DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* REGISTER_CHECK_HANDLER)(VARIABLE_CHECK_HANDLER Handler);
typedef EFI_STATUS(EFIAPI* SET_VARIABLE_PROPERTY)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                                  VariableProperty* Property);
typedef EFI_STATUS(EFIAPI* GET_VARIABLE_PROPERTY)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                                  VariableProperty* Property);

// The SMM protocol of the registries. The 8-byte field after the three members holds, in its
// first byte, whether no SetVariable through the SMM variable protocol is being served: 1 while
// none is (the initial value), 0 while one is.
struct VariableCheckProtocol {
  REGISTER_CHECK_HANDLER RegisterCheckHandler;
  SET_VARIABLE_PROPERTY SetVariableProperty;
  GET_VARIABLE_PROPERTY GetVariableProperty;
  UINT64 NoProtocolCall;
};
static_assert(offsetof(VariableCheckProtocol, SetVariableProperty) == 8);
static_assert(offsetof(VariableCheckProtocol, GetVariableProperty) == 16);
static_assert(offsetof(VariableCheckProtocol, NoProtocolCall) == 24);
static_assert(sizeof(VariableCheckProtocol) == 32);

// {B0D8F3C1-B7DE-4C11-BC89-2FB562C8C411}
inline constexpr EFI_GUID kVariableCheckProtocolGuid = {
    0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};

// The interface start-up installs.
extern constinit VariableCheckProtocol gVariableCheckProtocol;

// The protocol members.
EFI_STATUS EFIAPI RegisterCheckHandler(VARIABLE_CHECK_HANDLER Handler);
EFI_STATUS EFIAPI SetVariableProperty(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                      VariableProperty* Property);
EFI_STATUS EFIAPI GetVariableProperty(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                      VariableProperty* Property);

// The property record of Name/Guid: the run-time list first (exact names), then the fixed
// pattern rows ("Boot####" and the like: with Wildcard, four upper-case hexadecimal digits stand
// for "####"; the pattern text itself always matches its row). Null when none matches. The
// record's revision is not checked here.
const VariableProperty* FindVariableProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             bool Wildcard);

// The registered check handlers in registration order, and their number.
VARIABLE_CHECK_HANDLER const* CheckHandlers();
UINTN CheckHandlerCount();

// Freezes both registries (ready-to-lock). Calling it again changes nothing.
VOID CloseVariableCheckRegistration();
// True once the registries are frozen.
bool VariableCheckRegistrationClosed();

// Whether a SetVariable that arrived through the SMM variable protocol is being served; kept
// inverted in gVariableCheckProtocol.NoProtocolCall.
bool ProtocolCallInProgress();
VOID SetProtocolCallInProgress(bool InProgress);

#if defined(VARSMM_HOST_BUILD)
// Returns the registries to their load-time state (the pool they used belongs to the Machine
// that is torn down with the test).
VOID ResetVariableCheckState();
#endif
