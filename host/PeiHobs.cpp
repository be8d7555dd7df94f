// PEI-phase HOBs for VarSmm's start-up, laid out byte by byte.
#include "host/PeiHobs.h"

#include <cstring>

#include "varsmm/frame/PeiImport.h"
#include "varsmm/store/StoreStartup.h"

namespace host {

namespace {

const EFI_GUID& StoreGuid(PeiStoreForm form) {
  return form == PeiStoreForm::Authenticated ? kAuthVariableStoreGuid : kVariableStoreGuid;
}

// Rounds up to a multiple of 4: 69 becomes 72, while 28 stays 28.
size_t Align4(size_t value) {
  return (value + 3) & ~size_t{3};
}

size_t VariableHeaderSize(PeiStoreForm form) {
  return form == PeiStoreForm::Authenticated ? kPeiAuthVariableHeaderSize
                                             : kPeiPlainVariableHeaderSize;
}

size_t NameBytes(const PeiVariable& variable) {
  return (variable.name.size() + 1) * sizeof(char16_t);
}

// Does no bounds check, so bytes must already reach offset + sizeof value. Copying with memcpy
// also allows unaligned offsets, such as the GUID at byte 2 of a record.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

// Walks the variables before index, adding header, name and data and rounding up each time. In the
// plain form, a first variable named "AB" with 3 data bytes starts at 28 and ends at 28 + 32 + 6 +
// 3 = 69, so the second starts at 72. An index at or past the end gives the end of the whole
// store.
size_t PeiVariableOffset(PeiStoreForm form, const std::vector<PeiVariable>& variables,
                         size_t index) {
  size_t offset = Align4(kPeiStoreHeaderSize);
  for (size_t i = 0; i < index && i < variables.size(); ++i) {
    offset = Align4(offset + VariableHeaderSize(form) + NameBytes(variables[i]) +
                    variables[i].data.size());
  }
  return offset;
}

std::vector<uint8_t> BuildPeiStore(PeiStoreForm form, const std::vector<PeiVariable>& variables,
                                   uint32_t sizeField) {
  const size_t end = PeiVariableOffset(form, variables, variables.size());
  // Padding between variables is never written afterwards, so it keeps this 0xFF fill.
  std::vector<uint8_t> store(end, 0xFF);
  Put(store, 0, StoreGuid(form));
  // A nonzero sizeField changes only the recorded size; the buffer keeps its real length.
  Put(store, 16, static_cast<uint32_t>(sizeField != 0 ? sizeField : end));
  store[20] = 0x5A;
  store[21] = 0xFE;
  std::memset(store.data() + 22, 0, 6);
  const size_t headerSize = VariableHeaderSize(form);
  for (size_t i = 0; i < variables.size(); ++i) {
    const PeiVariable& v = variables[i];
    const size_t at = PeiVariableOffset(form, variables, i);
    // Clears the 0xFF fill, so header bytes not set below, such as the authenticated form's count,
    // time stamp and key index, read as 0.
    std::memset(store.data() + at, 0, headerSize);
    Put(store, at, static_cast<uint16_t>(0x55AA));
    store[at + 2] = v.state;
    Put(store, at + 4, v.attributes);
    // The authenticated form keeps a monotonic count, a time stamp and a key index before sizes.
    const size_t sizes = form == PeiStoreForm::Authenticated ? at + 36 : at + 8;
    Put(store, sizes, static_cast<uint32_t>(NameBytes(v)));
    Put(store, sizes + 4, static_cast<uint32_t>(v.data.size()));
    // The GUID closes the header in both forms: 8 + 8 + 16 = 32 bytes plain, 36 + 8 + 16 = 60
    // authenticated.
    Put(store, sizes + 8, v.guid);
    std::memcpy(store.data() + at + headerSize, v.name.c_str(), NameBytes(v));
    if (!v.data.empty()) {
      std::memcpy(store.data() + at + headerSize + NameBytes(v), v.data.data(), v.data.size());
    }
  }
  return store;
}

void AddPeiStoreHob(Machine& machine, PeiStoreForm form, const std::vector<uint8_t>& store) {
  // The bytes go in unchecked, which lets the erased and bad stores below share this path.
  machine.Hobs().AddGuidHob(StoreGuid(form), store.data(), store.size());
  machine.PublishHobs();
}

void AddPeiStore(Machine& machine, PeiStoreForm form, const std::vector<PeiVariable>& variables) {
  AddPeiStoreHob(machine, form, BuildPeiStore(form, variables));
}

void AddErasedPeiStore(Machine& machine, PeiStoreForm form) {
  AddPeiStoreHob(machine, form, std::vector<uint8_t>(64, 0xFF));
}

void AddBadPeiStore(Machine& machine, PeiStoreForm form) {
  // With no variables the store is just its 28-byte header, valid until the format byte is
  // overwritten.
  std::vector<uint8_t> store = BuildPeiStore(form, {});
  store[20] = 0x00;
  AddPeiStoreHob(machine, form, store);
}

// The length field leaves out the 18 bytes of length and GUID before the name: "AB" with a 4-byte
// trailer gives 6 + 4 = 10 in a 28-byte record.
std::vector<uint8_t> BuildPeiRecord(const std::u16string& name, const EFI_GUID& guid,
                                    const std::vector<uint8_t>& trailer) {
  const size_t nameBytes = (name.size() + 1) * sizeof(char16_t);
  const size_t length = nameBytes + trailer.size();
  std::vector<uint8_t> record(18 + length, 0);
  Put(record, 0, static_cast<uint16_t>(length));
  Put(record, 2, guid);
  std::memcpy(record.data() + 18, name.c_str(), nameBytes);
  if (!trailer.empty()) std::memcpy(record.data() + 18 + nameBytes, trailer.data(), trailer.size());
  return record;
}

void AddPeiRecordHob(Machine& machine, const std::vector<uint8_t>& record) {
  machine.Hobs().AddGuidHob(kPeiRecordHobGuid, record.data(), record.size());
  machine.PublishHobs();
}

void AddPeiRecord(Machine& machine, const std::u16string& name, const EFI_GUID& guid,
                  const std::vector<uint8_t>& trailer) {
  AddPeiRecordHob(machine, BuildPeiRecord(name, guid, trailer));
}

}  // namespace host
