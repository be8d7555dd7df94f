// The defaults stores: where "StdDefaults" and "MfgDefaults" stand in the StoreList, the rebuild
// of the non-volatile store from its defaults at start-up, and the firmware's defaults file.
#pragma once

#include "common/uefi/Pi.h"
#include "varsmm/store/StoreDescriptor.h"

// {9221315B-30BB-46B5-813E-1B1BF4712BD3}: the firmware file whose raw section holds the
// standard defaults (a store of records).
inline constexpr EFI_GUID kFirmwareDefaultsFileGuid = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

// Rebuild modes.
inline constexpr UINT32 DEFAULTS_REBUILD_NO_DEFAULT = 0x1;  // keep variables without a default
inline constexpr UINT32 DEFAULTS_REBUILD_KEEP_LIST = 0x2;  // keep the keep list, carry boot options

// The progress code reported when a rebuild begins.
inline constexpr UINT32 DEFAULTS_REPORT_PROGRESS_TYPE = 0x00000001;
inline constexpr UINT32 DEFAULTS_REPORT_REBUILD = 0x03108002;

// What DefaultsRebuildFilter compares against.
struct DefaultsRebuildContext {
  const StoreDescriptor* StdDefaults;  // the standard-defaults view, or null
  UINT32 Mode;
};

// Fills the StoreList around the loaded non-volatile store as the mode flags ask (manufacturing
// defaults first, standard defaults first or after it), leaving out defaults stores whose
// variable is missing, and points NvStore at its entry.
VOID ArrangeStoreTable(const StoreDescriptor* NvDescriptor);

// Rebuilds the non-volatile store from its defaults (from the firmware's defaults file with
// FromFirmware). Returns EFI_SUCCESS when nothing was to be done, else the copy's or the
// commit's status; start-up ignores it.
EFI_STATUS RebuildDefaults(StoreDescriptor* NvDescriptor, bool FromFirmware, UINT32 Mode);
// The raw section of the firmware defaults file from the first firmware volume that holds it, in
// boot-services pool the caller frees. EFI_INVALID_PARAMETER (null Size), EFI_NOT_FOUND.
EFI_STATUS FindFirmwareDefaults(VOID** Buffer, UINTN* Size);
// The copy filter of the rebuild (Context: a DefaultsRebuildContext, or null). True to copy.
bool DefaultsRebuildFilter(const VOID* Context, const CHAR16* VariableName,
                           const EFI_GUID* VendorGuid);
