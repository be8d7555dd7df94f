// libFuzzer target over store images: any bytes, described as a store (scanned or not, with any
// body offset and flags), must be walked, searched and read without reading outside the image, and
// every walk must end. A defaults store found inside is walked the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

// The stored name widened to UTF-16, bounded by the record; false when it has no terminator there.
bool StoredName(const NvarRecord* record, std::u16string* name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  const size_t size = bytes[4] | (bytes[5] << 8);
  const size_t offset = (bytes[9] & NVAR_GUID_INLINE) != 0 ? 26 : 11;
  name->clear();
  if (offset >= size) return false;
  if ((bytes[9] & NVAR_ASCII_NAME) != 0) {
    for (size_t i = offset; i < size; ++i) {
      if (bytes[i] == 0) return true;
      name->push_back(bytes[i]);
    }
  } else {
    for (size_t i = offset; i + 2 <= size; i += 2) {
      const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
      if (unit == 0) return true;
      name->push_back(unit);
    }
  }
  return false;
}

bool Inside(const StoreDescriptor& store, const void* p, size_t size) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto begin = reinterpret_cast<uintptr_t>(store.Image);
  return at >= begin && at - begin <= store.Size && size <= store.Size - (at - begin);
}

void Walk(StoreDescriptor& store, int depth) {
  // Each step moves at least one record forward, so a walk takes fewer steps than the image has
  // bytes; more means a loop.
  size_t steps = 0;
  for (const NvarRecord* v = FirstVariable(&store); v != nullptr; v = NextVariable(v, &store)) {
    if (++steps > store.Size) __builtin_trap();
    if (!ValidateRecord(v, &store)) __builtin_trap();
    const NvarRecord* last = LastInChain(v, &store);
    if (last == nullptr || !Inside(store, last, sizeof(NvarRecord))) __builtin_trap();

    UINT32 attributes = 0;
    (void)RecordAttributes(v, &store, &attributes);
    const EFI_GUID* guidBytes = RecordGuid(v, &store);
    if (guidBytes == nullptr) continue;
    if (!Inside(store, guidBytes, sizeof(EFI_GUID))) __builtin_trap();
    EFI_GUID guid;
    std::memcpy(&guid, guidBytes, sizeof(guid));
    std::u16string name;
    if (!StoredName(v, &name)) continue;

    UINTN nameLength = 0;
    const NvarRecord* found = FindVariable(name.c_str(), &guid, &store, &nameLength);
    // The record matches its own name, so the first current record of that variable lies at or
    // before it.
    if (found == nullptr || found > v) __builtin_trap();
    if (!SameVariable(found, &store, found, &store)) __builtin_trap();

    UINTN size = 0;
    EFI_STATUS status = ReadVariableData(found, nameLength, &attributes, &size, nullptr, &store);
    if (status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS) {
      std::vector<uint8_t> data(size);
      UINTN room = size;
      status = ReadVariableData(found, nameLength, nullptr, &room, data.data(), &store);
      if (status != EFI_SUCCESS || room != size) __builtin_trap();
      UINTN located = 0;
      const UINT8* at = RecordData(found, nameLength, &store, &located);
      if (at == nullptr || located != size || !Inside(store, at, located)) __builtin_trap();
    } else if (status != EFI_ABORTED) {
      __builtin_trap();
    }
  }
  // The raw record walk, over damaged records too.
  steps = 0;
  const auto* first = reinterpret_cast<const NvarRecord*>(store.FirstRecord);
  for (const NvarRecord* r = NextValidRecord(first, &store); r != nullptr;
       r = NextValidRecord(r, &store)) {
    if (++steps > store.Size) __builtin_trap();
    (void)RecordChecksum(r);
    (void)LastInChain(r, &store);
  }

  if (depth == 0) {
    StoreDescriptor defaults{};
    if (OpenDefaultsStore(u"StdDefaults", &store, &defaults) != nullptr) {
      if (!Inside(store, defaults.Image, defaults.Size)) __builtin_trap();
      Walk(defaults, depth + 1);
    }
  }
}

}  // namespace

// Input: byte 0 store flags, byte 1 body offset, byte 2 bit 0 "scanned" (free pointer from bytes
// 3-4), then the image.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // A heap copy of exactly the image's size, so a read past it is caught.
  std::vector<uint8_t> image(data + 5, data + size);
  StoreDescriptor store{};
  store.Image = image.data();
  store.Size = image.size();
  store.Flags = data[0];
  store.BodyOffset = data[1];
  RefreshStore(&store);
  if ((data[2] & 1) != 0) {
    const size_t freeOffset = data[3] | (data[4] << 8);
    store.FreePointer = image.data() + (freeOffset < image.size() ? freeOffset : image.size());
  }
  Walk(store, 0);
  return 0;
}
