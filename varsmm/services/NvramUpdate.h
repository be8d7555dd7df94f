// The NVRAM update protocol: carries the variables that must survive into a new NVRAM image, or
// onto new flash areas, for a firmware-update driver.
#pragma once

#include "common/uefi/Base.h"

struct NvramUpdateProtocol;
typedef EFI_STATUS(EFIAPI* NVRAM_MIGRATE_INTO_IMAGE)(NvramUpdateProtocol* This, VOID* Image,
                                                     UINTN Size, BOOLEAN Apply);
typedef EFI_STATUS(EFIAPI* NVRAM_SWITCH_FLASH_AREA)(NvramUpdateProtocol* This, UINT64 NewMain,
                                                    UINT64 NewSpare, UINTN Size);
struct NvramUpdateProtocol {
  NVRAM_MIGRATE_INTO_IMAGE MigrateIntoImage;
  NVRAM_SWITCH_FLASH_AREA SwitchFlashArea;
};
static_assert(sizeof(NvramUpdateProtocol) == 16);

// {F3224A5E-17A3-47C2-A38B-481456863C74}
inline constexpr EFI_GUID kNvramUpdateProtocolGuid = {
    0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};
// {CEF5B9A3-476D-497F-9FDC-E98143E0422C}: the raw file that fills a main flash area.
inline constexpr EFI_GUID kNvramFileGuid = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};

// The interface start-up installs.
extern constinit NvramUpdateProtocol gNvramUpdateProtocol;

// Copies the surviving variables into Image (a firmware volume of Size bytes) and, with Apply,
// commits it as the NvStore. EFI_INVALID_PARAMETER, EFI_BAD_BUFFER_SIZE, EFI_VOLUME_CORRUPTED, or
// the copy's or commit's status.
EFI_STATUS EFIAPI MigrateIntoImage(NvramUpdateProtocol* This, VOID* Image, UINTN Size,
                                   BOOLEAN Apply);
// Moves the NvStore to new flash areas and carries the surviving variables across.
// EFI_UNSUPPORTED, EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION, or the load's or copy's status.
EFI_STATUS EFIAPI SwitchFlashArea(NvramUpdateProtocol* This, UINT64 NewMain, UINT64 NewSpare,
                                  UINTN Size);
