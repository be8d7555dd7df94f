// The setup-item overlay hooks and the item table. The provider is looked up on every call, so a
// provider published after start-up is used from then on.
#include "common/Driver.h"

#include "varsmm/policy/ItemOverlay.h"

#include "common/Memory.h"
#include "common/Platform.h"
#include "varsmm/policy/LockMailbox.h"
#include "varsmm/services/GetVariable.h"

namespace {

constexpr EFI_GUID kOcmrSettingsGuid = {
    0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};
constexpr EFI_GUID kSaSetupGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

constexpr CHAR16 kOcmrSettingsName[] = u"VARSTORE_OCMR_SETTINGS_NAME";
constexpr CHAR16 kSaSetupName[] = u"SaSetup";
constexpr CHAR16 kSetupName[] = u"Setup";

constexpr UINT32 ITEM_FLAGS = 0x80000000;
constexpr UINT32 ITEM_FLAGS_SETUP = 0x80000001;

bool ItemOf(const ItemEntry& Item, const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  return CompareGuid(Item.VendorGuid, *VendorGuid) && SameString(Item.VariableName, VariableName);
}

// True when the item lies wholly inside Size bytes of data.
bool ItemInside(const ItemEntry& Item, UINTN Size) {
  return Item.Size <= Size && Item.Offset <= Size - Item.Size;
}

}  // namespace

constinit ItemEntry ItemTable[ITEM_TABLE_COUNT + 1] = {
    {0x7015, ITEM_FLAGS, kOcmrSettingsGuid, kOcmrSettingsName, 537, 1},
    {0x7016, ITEM_FLAGS, kOcmrSettingsGuid, kOcmrSettingsName, 536, 1},
    {0x7001, ITEM_FLAGS, kSaSetupGuid, kSaSetupName, 250, 1},
    {0x7002, ITEM_FLAGS, kSaSetupGuid, kSaSetupName, 1001, 1},
    {0x7003, ITEM_FLAGS, kSaSetupGuid, kSaSetupName, 251, 31},
    {0x7004, ITEM_FLAGS, kSaSetupGuid, kSaSetupName, 282, 31},
    {0x7005, ITEM_FLAGS, kSaSetupGuid, kSaSetupName, 313, 31},
    {0x7006, ITEM_FLAGS_SETUP, kSetupVariableGuid, kSetupName, 3276, 1},
    {0x7007, ITEM_FLAGS_SETUP, kSetupVariableGuid, kSetupName, 3224, 1},
    {0x7011, ITEM_FLAGS, kSetupVariableGuid, kSetupName, 3304, 1},
    {0x7012, ITEM_FLAGS, kSetupVariableGuid, kSetupName, 3305, 1},
    {0x7013, ITEM_FLAGS, kSetupVariableGuid, kSetupName, 3306, 1},
    {0x7014, ITEM_FLAGS, kSetupVariableGuid, kSetupName, 3307, 1},
    {0x7019, ITEM_FLAGS, kSetupVariableGuid, kSetupName, 3308, 1},
    {0x7018, ITEM_FLAGS, kSetupVariableGuid, kSetupName, 2812, 1},
    {0, 0, {}, nullptr, 0, 0},
};

ItemProvider* FindItemProvider() {
  return static_cast<ItemProvider*>(GetSmmConfigurationTable(kItemProviderTableGuid));
}

EFI_STATUS EFIAPI ItemOverlayReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                      UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  ItemProvider* provider = FindItemProvider();
  if (provider == nullptr) return EFI_UNSUPPORTED;
  bool read = false;
  bool overlaid = false;
  // The variable's size once read. The caller's size changes only with an answer: a decline leaves
  // it as passed, so the reads after this hook are bounded by the caller's own buffer.
  UINTN size = *DataSize;
  for (ItemEntry* item = ItemTable; item->VariableName != nullptr; ++item) {
    if (!ItemOf(*item, VariableName, VendorGuid)) continue;
    if (!read) {
      // The whole variable first, into the caller's buffer; a failure (too small a buffer among
      // them) is left to the normal read, which reports it.
      if (EFI_ERROR(ReadVariable(VariableName, VendorGuid, Attributes, &size, Data))) {
        return EFI_UNSUPPORTED;
      }
      read = true;
    }
    VOID* value = nullptr;
    UINT64 valueSize = 0;
    if (EFI_ERROR(provider->GetItemValue(item, &value, &valueSize))) continue;
    // The caller's buffer holds the variable's size bytes.
    if (value == nullptr || valueSize != item->Size || !ItemInside(*item, size)) continue;
    CopyMem(static_cast<UINT8*>(Data) + item->Offset, value, static_cast<UINTN>(item->Size));
    overlaid = true;
  }
  if (!overlaid) return EFI_UNSUPPORTED;
  *DataSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ItemOverlayWriteHook(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, VOID* Data,
                                       EFI_STATUS Status) {
  (void)Attributes;
  if (EFI_ERROR(Status)) return EFI_SUCCESS;
  if (VariableName == nullptr || VendorGuid == nullptr || Data == nullptr) return EFI_SUCCESS;
  ItemProvider* provider = FindItemProvider();
  if (provider == nullptr) return EFI_SUCCESS;
  for (ItemEntry* item = ItemTable; item->VariableName != nullptr; ++item) {
    if (!ItemOf(*item, VariableName, VendorGuid) || !ItemInside(*item, DataSize)) continue;
    const EFI_STATUS status =
        provider->SetItemValue(item, static_cast<UINT8*>(Data) + item->Offset, item->Size);
    if (status == EFI_WRITE_PROTECTED) {
      // The provider is asked for the value it keeps; what it answers is not used here.
      VOID* value = nullptr;
      UINT64 scratch = 0;
      (void)provider->GetItemValue(item, &value, &scratch);
    }
  }
  return EFI_SUCCESS;
}
