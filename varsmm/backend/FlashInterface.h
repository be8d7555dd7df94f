// The platform's flash access, as the flash provider protocol hands it out.
#pragma once

#include "common/uefi/Base.h"

// Members in their table order; each returns an EFI_STATUS.
struct FlashInterface {
  // Copies Size bytes of flash at FlashAddress into Buffer.
  EFI_STATUS(EFIAPI* Read)(UINT64 FlashAddress, UINTN Size, VOID* Buffer);
  // Sets to 0xFF every byte of every 4 KiB block that [FlashAddress, FlashAddress + Size) touches.
  EFI_STATUS(EFIAPI* Erase)(UINT64 FlashAddress, UINTN Size);
  // Programs Size bytes from Buffer at FlashAddress; bits only go from 1 to 0.
  EFI_STATUS(EFIAPI* Write)(UINT64 FlashAddress, UINTN Size, VOID* Buffer);
  VOID* Unused;
  // Makes the flash writable.
  EFI_STATUS(EFIAPI* Enable)();
  // Makes the flash read-only again.
  EFI_STATUS(EFIAPI* Disable)();
};
static_assert(sizeof(FlashInterface) == 48);

// The SMM protocol through which start-up obtains the flash interface.
struct FlashProviderProtocol {
  // *Interface receives the flash interface.
  EFI_STATUS(EFIAPI* GetFlashInterface)(FlashInterface** Interface);
};

// {00FED7C6-AD32-4793-8194-D2D241A33F10}
inline constexpr EFI_GUID kFlashProviderProtocolGuid = {
    0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};

inline constexpr UINTN FLASH_BLOCK_SIZE = 4096;
