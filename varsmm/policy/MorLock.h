// The memory-overwrite-request variables: "MemoryOverwriteRequestControl" asks the firmware to
// clear memory on the next boot, "MemoryOverwriteRequestControlLock" locks that request, with or
// without an 8-byte key. The filter in front of SetVariableAndSync enforces the lock from the
// ready-to-lock point on; the key lives in SMRAM only and is never written to a store.
#pragma once

#include "common/uefi/Base.h"

// {E20939BE-32D4-41BE-A150-897F85D49829}: "MemoryOverwriteRequestControl".
inline constexpr EFI_GUID kMorControlGuid = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
// {BB983CCF-151D-40E1-A07B-4A17BE168292}: "MemoryOverwriteRequestControlLock".
inline constexpr EFI_GUID kMorControlLockGuid = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};

// Stored values of the lock variable.
inline constexpr UINT8 MOR_LOCK_UNLOCKED = 0;
inline constexpr UINT8 MOR_LOCK_WITHOUT_KEY = 1;
inline constexpr UINT8 MOR_LOCK_WITH_KEY = 2;
inline constexpr UINTN MOR_LOCK_KEY_SIZE = 8;
// The bits a MOR value may carry: clear memory (bit 0) and disable automatic detection (bit 4).
inline constexpr UINT8 MOR_CLEAR_MEMORY = 0x01;
inline constexpr UINT8 MOR_DISABLE_AUTO_DETECT = 0x10;

// Answers a SetVariable request on its own, or returns EFI_UNSUPPORTED to let it through to
// SetVariableEntry. While the filter is not active (before ready-to-lock) every request passes.
// A key request it answered never returns EFI_UNSUPPORTED: a store of the lock value refused that
// way is answered EFI_DEVICE_ERROR, so the key bytes cannot go on to the store.
EFI_STATUS EFIAPI MorFilter(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                            UINTN DataSize, VOID* Data);
// True for a request that carries a key: "MemoryOverwriteRequestControlLock" under its GUID with
// 8 bytes of data. Whoever copied such a request clears the key bytes once it is served.
bool IsMorKeyRequest(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINTN DataSize);
// Clears the 8-byte key slot of the MOR lock (second stage, first step).
VOID ClearMorKeySlot();
// The MOR part of the ready-to-lock point: the lock variable reset to 0, MOR created when absent,
// the filter activated. Once the filter is active a repeated call does nothing, so a lock in force
// stays stored as it is.
VOID MorReadyToLock();

#if defined(VARSMM_HOST_BUILD)
// The lock state as the filter holds it (for tests).
struct MorLockState {
  bool FilterActive;
  bool Locked;
  UINT64 Key;  // 0: no key held
};
MorLockState CurrentMorLockState();
// Returns the filter to its load-time state (inactive, unlocked, no key).
VOID ResetMorLockState();
#endif
