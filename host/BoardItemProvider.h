// The board's item provider as another SMM driver publishes it: an interface of two functions in
// the SMM configuration table {8D4982D8-EB15-4F44-ABE9-E6075FE06B15}, with a value per item id that
// tests set, items whose new values it refuses with EFI_WRITE_PROTECTED, and a record of every
// call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/uefi/Base.h"
#include "host/Machine.h"
#include "varsmm/policy/ItemOverlay.h"

namespace host {

class BoardItemProvider {
 public:
  // One call as the driver made it, with the item entry it passed.
  struct Call {
    bool set;  // SetItemValue (else GetItemValue)
    uint32_t itemId;
    uint32_t flags;
    std::u16string variable;
    EFI_GUID guid;
    uint64_t offset;
    uint64_t size;
    std::vector<uint8_t> value;  // SetItemValue: the bytes handed over
    bool valuePointerWasNull;    // GetItemValue: *Value was null on entry
  };

  // Publishes the provider in machine's SMM configuration table. Only one provider lives at a
  // time.
  explicit BoardItemProvider(Machine& machine);
  // Takes the table entry out again.
  ~BoardItemProvider();
  BoardItemProvider(const BoardItemProvider&) = delete;
  BoardItemProvider& operator=(const BoardItemProvider&) = delete;

  // GetItemValue answers item id with value (of any size); without one it answers EFI_NOT_FOUND.
  void SetValue(uint32_t itemId, const std::vector<uint8_t>& value);
  void ClearValue(uint32_t itemId);
  // SetItemValue refuses new values of item id with EFI_WRITE_PROTECTED (else it keeps them as
  // the item's value).
  void Refuse(uint32_t itemId, bool refuse = true);

  const std::vector<Call>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // The interface the table entry points at.
  void* Interface();

 private:
  static EFI_STATUS EFIAPI GetItemValue(ItemEntry* item, VOID** value, UINT64* valueSize);
  static EFI_STATUS EFIAPI SetItemValue(ItemEntry* item, VOID* value, UINT64 valueSize);
  static Call Record(const ItemEntry& item, bool set);

  Machine& machine_;
  ItemProvider interface_;
  std::map<uint32_t, std::vector<uint8_t>> values_;
  std::map<uint32_t, bool> refused_;
  std::vector<Call> calls_;
};

}  // namespace host
