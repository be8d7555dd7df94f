// The platform's Secure Boot state inside the driver: the Secure Boot mode and the variables that
// publish it, the vendor-keys flag, the pre-boot phase, the key-management predicate, and the
// write hook every key variable (PK, KEK, the image-security databases, the OS-recovery
// variables) passes, which moves the mode after a change of PK.
#pragma once

#include "common/uefi/Smm.h"
#include "common/uefi/SystemTable.h"
#include "varsmm/secureboot/CryptoServices.h"  // the interface and kCryptoServicesProtocolGuid

// {97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6}: "DeploymentModeNv".
inline constexpr EFI_GUID kDeploymentModeGuid = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
// {550E42E1-B6FA-4E99-BBD9-1A901F001D7A}: "VendorKeysNv".
inline constexpr EFI_GUID kVendorKeysNvGuid = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
// {7B59104A-C00D-4158-87FF-F04D6396A915}: "SecureBootSetup" and "AuthVarPreBootPhase".
inline constexpr EFI_GUID kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
// {40312829-7891-4ABD-B200-0C541B061939}: "ZolSecureBootAccess".
inline constexpr EFI_GUID kZolSecureBootAccessGuid = {
    0x40312829, 0x7891, 0x4ABD, {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};
// {E770BB69-BCB4-4D04-9E97-23FF9456FEAC}: "SystemAccess".
inline constexpr EFI_GUID kSystemAccessGuid = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};

// Values of the Secure Boot mode, as "DeploymentModeNv" stores it.
inline constexpr UINT32 SECURE_BOOT_MODE_USER = 0;
inline constexpr UINT32 SECURE_BOOT_MODE_SETUP = 1;
inline constexpr UINT32 SECURE_BOOT_MODE_AUDIT = 2;
inline constexpr UINT32 SECURE_BOOT_MODE_DEPLOYED = 3;

inline constexpr UINTN SECURE_BOOT_SETUP_SIZE = 7;
// Byte of "SecureBootSetup" that enables custom key management when it holds 1.
inline constexpr UINTN SECURE_BOOT_SETUP_CUSTOM_MODE = 1;

// The driver's Secure Boot state: read from the stores at start-up, then changed only by the
// write hook and the end of the pre-boot phase.
struct SecureBootState {
  UINT32 Mode;         // last mode read from or written to "DeploymentModeNv"
  UINT8 VendorKeys;    // last value of "VendorKeysNv": 1 while the keys are the vendor's
  UINT8 PreBootPhase;  // 1 until the ready-to-boot point, then 0 for good
  UINT8 SetupCache[SECURE_BOOT_SETUP_SIZE];  // last bytes read from "SecureBootSetup"
  CryptoServices* Crypto;  // the platform's crypto services once located; owned elsewhere
};
extern constinit SecureBootState gSecureBoot;

// Finds the visible copy of Name/Guid and points *Data at its newest data inside the store image
// (not a copy), with its size in *DataSize; *Attributes (optional) receives its attributes.
// EFI_NOT_FOUND, EFI_INVALID_PARAMETER for a null Data or DataSize, EFI_ABORTED when the data
// cannot be located, else RecordAttributes' status.
[[nodiscard]] EFI_STATUS ReadVariableInPlace(const CHAR16* Name, const EFI_GUID* Guid,
                                             UINT32* Attributes, const UINT8** Data,
                                             UINTN* DataSize);
// Sets the one-byte BS|RT variable Name under the global GUID to *Value: in place when a one-byte
// copy lives in the volatile store, else through WriteVariable. Returns the write's status.
[[nodiscard]] EFI_STATUS SetVolatileByte(const CHAR16* Name, const UINT8* Value);
// Writes "DeploymentModeNv"; the mode cache follows on success. Returns WriteVariable's status.
[[nodiscard]] EFI_STATUS WriteDeploymentMode(UINT32 Mode);
// Moves the Secure Boot mode to Target: "DeploymentModeNv", then "SetupMode" when its value
// changes. EFI_INVALID_PARAMETER (nothing written) when the cached mode or Target is no mode.
[[nodiscard]] EFI_STATUS ChangeSecureBootMode(UINT32 Target);
// Reads the mode, the vendor-keys flag and "SecureBootSetup" at start-up. Returns the status of
// the "SecureBootSetup" read: only on success does start-up bind the crypto services and wait
// for the ready-to-boot point.
[[nodiscard]] EFI_STATUS LoadSecureBootState();
// Reads "SecureBootSetup" (7 bytes) into the cache during the pre-boot phase. EFI_SUCCESS without
// reading after it; else ReadVariable's status.
[[nodiscard]] EFI_STATUS RefreshSecureBootSetup();
// True when PK exists with an authenticated-write attribute.
bool IsPkEnrolled();
// True when the mode publishes "SetupMode" 1 (Setup and Audit mode).
bool IsSetupLikeMode(UINT32 Mode);
// The access-grant checks: "ZolSecureBootAccess" present during the pre-boot phase, or
// "SystemAccess" holding 0, each a one-byte variable with attributes exactly BS.
bool HasAccessGrant();
// True when, during the pre-boot phase, a setup user holds an access grant and custom key
// management is enabled: key variables may then be changed without signatures.
bool IsKeyManagementAllowed();

// SetVariable hook for the key variables: writes them through WriteVariable (which verifies),
// clears the vendor-keys flag after a key change under key management, and moves the mode after
// a PK change. EFI_UNSUPPORTED for every other variable.
EFI_STATUS EFIAPI SecureBootKeyHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                    UINTN DataSize, VOID* Data);
// Ready-to-boot notification: ends the pre-boot phase and writes "AuthVarPreBootPhase" 0.
// Contract: its arguments are not read; always EFI_SUCCESS.
EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
// Crypto services notification (and the first look-up at start-up): locates the protocol into
// gSecureBoot.Crypto. Contract: its arguments are not read; returns SmmLocateProtocol's status.
EFI_STATUS EFIAPI BindCryptoServices(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

#if defined(VARSMM_HOST_BUILD)
// Returns the Secure Boot state to its load-time value.
VOID ResetSecureBootState();
#endif
