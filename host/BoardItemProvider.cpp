// The emulated item provider. Its functions have no context argument, so the provider that lives
// is found through one pointer.
#include "host/BoardItemProvider.h"

#include <cstdlib>

#include "common/uefi/Smm.h"

namespace host {

namespace {

BoardItemProvider* gLiveProvider = nullptr;

}  // namespace

BoardItemProvider::BoardItemProvider(Machine& machine)
    : machine_(machine), interface_{GetItemValue, SetItemValue} {
  if (gLiveProvider != nullptr) std::abort();
  gLiveProvider = this;
  EFI_SMM_SYSTEM_TABLE2* smst = machine_.Smst();
  (void)smst->SmmInstallConfigurationTable(smst, &kItemProviderTableGuid, &interface_,
                                           sizeof interface_);
}

BoardItemProvider::~BoardItemProvider() {
  if (Machine::Current() == &machine_) {
    EFI_SMM_SYSTEM_TABLE2* smst = machine_.Smst();
    (void)smst->SmmInstallConfigurationTable(smst, &kItemProviderTableGuid, nullptr, 0);
  }
  gLiveProvider = nullptr;
}

void BoardItemProvider::SetValue(uint32_t itemId, const std::vector<uint8_t>& value) {
  values_[itemId] = value;
}

void BoardItemProvider::ClearValue(uint32_t itemId) {
  values_.erase(itemId);
}

void BoardItemProvider::Refuse(uint32_t itemId, bool refuse) {
  refused_[itemId] = refuse;
}

void* BoardItemProvider::Interface() {
  return &interface_;
}

BoardItemProvider::Call BoardItemProvider::Record(const ItemEntry& item, bool set) {
  Call call{};
  call.set = set;
  call.itemId = item.ItemId;
  call.flags = item.Flags;
  if (item.VariableName != nullptr) call.variable = item.VariableName;
  call.guid = item.VendorGuid;
  call.offset = item.Offset;
  call.size = item.Size;
  return call;
}

EFI_STATUS EFIAPI BoardItemProvider::GetItemValue(ItemEntry* item, VOID** value,
                                                  UINT64* valueSize) {
  BoardItemProvider* self = gLiveProvider;
  if (self == nullptr || item == nullptr || value == nullptr || valueSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Call call = Record(*item, false);
  call.valuePointerWasNull = *value == nullptr;
  self->calls_.push_back(call);
  auto found = self->values_.find(call.itemId);
  if (found == self->values_.end()) return EFI_NOT_FOUND;
  *value = found->second.data();
  *valueSize = found->second.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardItemProvider::SetItemValue(ItemEntry* item, VOID* value, UINT64 valueSize) {
  BoardItemProvider* self = gLiveProvider;
  if (self == nullptr || item == nullptr || (value == nullptr && valueSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  Call call = Record(*item, true);
  const auto* bytes = static_cast<const uint8_t*>(value);
  call.value.assign(bytes, bytes + valueSize);
  self->calls_.push_back(call);
  auto refused = self->refused_.find(call.itemId);
  if (refused != self->refused_.end() && refused->second) return EFI_WRITE_PROTECTED;
  self->values_[call.itemId] = call.value;
  return EFI_SUCCESS;
}

}  // namespace host
