// What the defaults and NVRAM update tests share: store areas as a flash tool writes them,
// defaults stores as variable data, and reads of one store or of the whole StoreList.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

namespace defaults_test {

inline constexpr size_t kArea = 0x10000;
inline constexpr uint32_t kBody = 72 + 24;
inline constexpr uint32_t kNvAttributes = 7;  // non-volatile, boot-service and runtime access
inline constexpr EFI_GUID kVendor = {0x3C1E0A57, 0x60D1, 0x4B4E, {1, 2, 3, 4, 5, 6, 7, 8}};

// A first record with the runtime flag, so the variable reads with attributes 7 in the NV store.
inline test::VariableContent Nv(const std::u16string& name, const EFI_GUID& guid,
                                const std::vector<uint8_t>& data) {
  return test::Variable(name, guid, data, NVAR_RUNTIME);
}

// A store area of size bytes, headed and in use, holding the variables.
inline std::vector<uint8_t> AreaWith(const std::vector<test::VariableContent>& variables,
                                     size_t size = kArea) {
  test::StoreImageBuilder builder(size, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = size;
  host::WriteFlashArea(builder.At(0), layout);
  for (const auto& v : variables)
    builder.AppendVariable(v);
  return builder.image();
}

// A defaults store (the data of "StdDefaults" or "MfgDefaults") holding the variables.
inline std::vector<uint8_t> DefaultsStore(const std::vector<test::VariableContent>& variables) {
  test::StoreImageBuilder builder(0x400);
  for (const auto& v : variables)
    builder.AppendVariable(v);
  return builder.image();
}

inline test::VariableContent StdDefaults(const std::vector<test::VariableContent>& variables) {
  return {u"StdDefaults", kDefaultsGuid, DefaultsStore(variables)};
}
inline test::VariableContent MfgDefaults(const std::vector<test::VariableContent>& variables) {
  return {u"MfgDefaults", kDefaultsGuid, DefaultsStore(variables)};
}

// A variable's data and attributes.
struct Value {
  std::vector<uint8_t> data;
  uint32_t attributes = 0;
  bool operator==(const Value&) const = default;
};

// Name/guid as one store holds it, or nothing.
inline std::optional<Value> ReadStore(StoreDescriptor* store, const std::u16string& name,
                                      const EFI_GUID& guid) {
  UINTN size = 0;
  if (ReadFromStore(reinterpret_cast<const CHAR16*>(name.c_str()), &guid, nullptr, &size, nullptr,
                    store, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return std::nullopt;
  }
  Value value;
  value.data.resize(size);
  if (ReadFromStore(reinterpret_cast<const CHAR16*>(name.c_str()), &guid, &value.attributes, &size,
                    value.data.data(), store, nullptr) != EFI_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Name/guid as a reader of the StoreList sees it, or nothing.
inline std::optional<Value> ReadVisible(const std::u16string& name, const EFI_GUID& guid) {
  std::u16string n = name;
  EFI_GUID g = guid;
  UINTN size = 0;
  auto* chars = reinterpret_cast<CHAR16*>(n.data());
  if (ReadVariable(chars, &g, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return std::nullopt;
  }
  Value value;
  value.data.resize(size);
  if (ReadVariable(chars, &g, &value.attributes, &size, value.data.data()) != EFI_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// The names of the store's variables, in record order.
inline std::vector<std::u16string> NamesIn(StoreDescriptor* store) {
  std::vector<std::u16string> names;
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    if (NextInStore(&size, name.data(), &guid, store) != EFI_SUCCESS) break;
    names.emplace_back(reinterpret_cast<const char16_t*>(name.data()));
  }
  return names;
}

}  // namespace defaults_test
