// HOBs the PEI phase leaves for VarSmm: the PEI variable store (plain or authenticated variable
// headers), erased and damaged stores, and the PEI record HOBs collected into "ZolPeiVarStr".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "host/Machine.h"

namespace host {

// One variable of a PEI variable store.
struct PeiVariable {
  std::u16string name;  // stored with its terminator
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  uint8_t state = 0x3F;  // 0x3F: to be imported
};

// The two header forms of a PEI variable store.
enum class PeiStoreForm {
  Plain,         // HOB and store named {DDCF3616-...}, 32-byte variable headers
  Authenticated  // HOB and store named {AAF32C78-...}, 60-byte variable headers
};

inline constexpr size_t kPeiStoreHeaderSize = 28;
inline constexpr size_t kPeiPlainVariableHeaderSize = 32;
inline constexpr size_t kPeiAuthVariableHeaderSize = 60;

// Returns the bytes of a PEI variable store: the 28-byte header (format 0x5A, state 0xFE, size
// the whole store unless sizeField is not 0) and the variables, each at a 4-byte boundary.
std::vector<uint8_t> BuildPeiStore(PeiStoreForm form, const std::vector<PeiVariable>& variables,
                                   uint32_t sizeField = 0);
// Returns the offset of variable `index` inside a store BuildPeiStore made from variables.
size_t PeiVariableOffset(PeiStoreForm form, const std::vector<PeiVariable>& variables,
                         size_t index);

// Adds a GUID HOB named after the form holding the given store bytes, then publishes the HOBs.
void AddPeiStoreHob(Machine& machine, PeiStoreForm form, const std::vector<uint8_t>& store);
// Adds a PEI variable store HOB with these variables, then publishes the HOBs.
void AddPeiStore(Machine& machine, PeiStoreForm form, const std::vector<PeiVariable>& variables);
// Adds an erased store (the whole 28-byte header 0xFF, followed by 0xFF bytes), then publishes.
void AddErasedPeiStore(Machine& machine, PeiStoreForm form);
// Adds a store whose header fails its checks (format 0x00 instead of 0x5A), then publishes.
void AddBadPeiStore(Machine& machine, PeiStoreForm form);

// Returns the data of a PEI record HOB: u16 length L, the vendor GUID, then L bytes: the
// NUL-terminated UTF-16 name followed by trailer.
std::vector<uint8_t> BuildPeiRecord(const std::u16string& name, const EFI_GUID& guid,
                                    const std::vector<uint8_t>& trailer = {});
// Adds a PEI record HOB with the given record bytes, then publishes the HOBs.
void AddPeiRecordHob(Machine& machine, const std::vector<uint8_t>& record);
// Adds a PEI record HOB for this name, GUID and trailer, then publishes the HOBs.
void AddPeiRecord(Machine& machine, const std::u16string& name, const EFI_GUID& guid,
                  const std::vector<uint8_t>& trailer = {});

}  // namespace host
