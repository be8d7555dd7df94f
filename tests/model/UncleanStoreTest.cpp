// A request that would change a variable's form (its runtime access) is refused whether or not
// the store is clean; in a store that is not clean the write goes straight to a reclaim, which
// writes a whole new record and so would otherwise take the new form.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "tests/model/ModelRig.h"

namespace {

using model::Key;
using model::ModelRig;
using model::Request;
using model::Value;

constexpr EFI_GUID kVendorA = {0x6D0A11E3, 0x5B2C, 0x4E3D, {0x9A, 0x03, 1, 2, 3, 4, 5, 6}};
constexpr EFI_GUID kVendorB = {0x6D0A11E4, 0x5B2C, 0x4E3D, {0x9A, 0x04, 6, 5, 4, 3, 2, 1}};

// A store that is not clean after a reboot: a record header whose Size (6) the walk does not step
// over lies at the free pointer, as a cut write can leave it.
class UncleanStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(rig_.Boot(), EFI_SUCCESS);
    ASSERT_EQ(rig_.Set({{u"Other", kVendorB}, 0x07, {2}}), EFI_SUCCESS);
    ASSERT_EQ(rig_.Set({runtime_, 0x07, {1, 2, 3}}), EFI_SUCCESS);
    ASSERT_EQ(rig_.Set({bootOnly_, 0x03, {7}}), EFI_SUCCESS);
    // The records end with the last non-erased byte below the two GUIDs and the gap above them
    // (the last record's data is not 0xFF).
    std::vector<uint8_t> cells = rig_.Cells();
    size_t free = rig_.AreaSize() - 2 * 16 - 26;
    while (free > 0 && cells[free - 1] == 0xFF)
      --free;
    ASSERT_GT(free, 0u);
    const uint8_t torn[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0x00};
    std::copy(std::begin(torn), std::end(torn), cells.begin() + static_cast<std::ptrdiff_t>(free));
    ASSERT_EQ(rig_.Boot(cells), EFI_SUCCESS);
  }

  // True when the store was rewritten since the boot: its only area erased, or the spare area
  // written.
  bool Rewritten() {
    host::FlashChip& flash = rig_.Flash();
    if (flash.Erases() != 0) return true;
    for (const host::FlashLogEntry& entry : flash.LogOf(host::FlashCall::Write)) {
      if (flash.SpareAddress() != 0 && entry.address >= flash.SpareAddress()) return true;
    }
    return false;
  }

  void ExpectValue(const Key& key, uint32_t attributes, const std::vector<uint8_t>& data) {
    EFI_STATUS status;
    const std::optional<Value> value = rig_.Get(key, &status);
    ASSERT_TRUE(value.has_value()) << status;
    EXPECT_EQ(value->attributes, attributes);
    EXPECT_EQ(value->data, data);
  }

  ModelRig rig_{0x2000, GetParam()};
  const Key runtime_{u"Runtime", kVendorA};
  const Key bootOnly_{u"BootOnly", kVendorA};
};

TEST_P(UncleanStoreTest, AnUpdateThatDropsRuntimeAccessIsRefused) {
  EXPECT_EQ(rig_.Set({runtime_, 0x03, {4, 5}}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rig_.Set({runtime_, 0x43, {4, 5}}), EFI_INVALID_PARAMETER);
  ExpectValue(runtime_, 0x07, {1, 2, 3});
  // A write in the variable's own form still goes through, by way of the reclaim.
  EXPECT_FALSE(Rewritten());
  EXPECT_EQ(rig_.Set({runtime_, 0x07, {4, 5}}), EFI_SUCCESS);
  EXPECT_TRUE(Rewritten());
  ExpectValue(runtime_, 0x07, {4, 5});
  EXPECT_TRUE(rig_.TakeProblems().empty());
}

TEST_P(UncleanStoreTest, AnUpdateThatAddsRuntimeAccessIsRefused) {
  EXPECT_EQ(rig_.Set({bootOnly_, 0x07, {8}}), EFI_INVALID_PARAMETER);
  ExpectValue(bootOnly_, 0x03, {7});
  EXPECT_TRUE(rig_.TakeProblems().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, UncleanStoreTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithSpare") : std::string("Alone");
                         });

}  // namespace
