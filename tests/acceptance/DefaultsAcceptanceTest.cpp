// VarSmm.efi over a flash store that carries its defaults: "StdDefaults" and "MfgDefaults" hold
// whole record stores as their data. Reads take the first store that holds a variable in the
// order the mode flags give, enumeration names each variable once, and a delete from the NV store
// brings the default back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

// A defaults store: records from offset 0 and its own GUID store at its end.
std::vector<uint8_t> DefaultsImage(const std::vector<test::VariableContent>& variables) {
  test::StoreImageBuilder builder(1024, 0);
  for (const test::VariableContent& variable : variables)
    builder.AppendVariable(variable);
  return builder.image();
}

// Writes the flash: NV copies of "Shared" and "NvOnly", StdDefaults with "Shared" and "StdOnly",
// and with withMfg MfgDefaults with "Shared" and "MfgOnly".
void WriteDefaultsFlash(Board& board, bool withMfg) {
  test::StoreImageBuilder area = board.AreaBuilder();
  area.AppendVariable(test::Variable(
      u"StdDefaults", kDefaultsGuid,
      DefaultsImage({test::Variable(u"Shared", kTestGuid, Bytes("std-value"), kRecordRuntime),
                     test::Variable(u"StdOnly", kTestGuid, Bytes("std-only"), kRecordRuntime)})));
  if (withMfg) {
    area.AppendVariable(test::Variable(
        u"MfgDefaults", kDefaultsGuid,
        DefaultsImage({test::Variable(u"MfgOnly", kTestGuid, Bytes("mfg-only"), kRecordRuntime),
                       test::Variable(u"Shared", kTestGuid, Bytes("mfg-value"), kRecordRuntime)})));
  }
  area.AppendVariable(test::Variable(u"Shared", kTestGuid, Bytes("nv-value"), kRecordRuntime));
  area.AppendVariable(test::Variable(u"NvOnly", kTestGuid, Bytes("nv-only"), kRecordRuntime));
  board.WriteMainArea(area);
}

struct ModeCase {
  const char* label;
  uint32_t modeFlags;
  bool withMfg;
  const char* shared;  // what "Shared" reads
};

class DefaultsModeTest : public AcceptanceTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DefaultsModeTest, ReadsFollowTheStoreOrderAndEnumerationNamesEachVariableOnce) {
  Board& board = MakeBoard([] {
    BoardConfig config;
    config.modeFlags = GetParam().modeFlags;
    return config;
  }());
  WriteDefaultsFlash(board, GetParam().withMfg);
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);

  std::map<std::u16string, std::vector<uint8_t>> expected = {
      {u"Shared", Bytes(GetParam().shared)},
      {u"NvOnly", Bytes("nv-only")},
      {u"StdOnly", Bytes("std-only")},
  };
  if (GetParam().withMfg) expected[u"MfgOnly"] = Bytes("mfg-only");
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(Text(name));
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(board.SmiGet(name, kTestGuid, &attributes, &data), EFI_SUCCESS);
    EXPECT_EQ(attributes, kNv | kBs | kRt);
    EXPECT_EQ(data, value);
  }
  if (!GetParam().withMfg) {
    EXPECT_EQ(board.SmiGet(u"MfgOnly", kTestGuid, nullptr, nullptr), EFI_NOT_FOUND);
  }

  EFI_STATUS end = EFI_SUCCESS;
  const std::vector<ServedVariable> served = board.SmiEnumerate(&end);
  EXPECT_EQ(end, EFI_NOT_FOUND);
  std::map<std::pair<std::u16string, std::string>, int> counts;
  for (const ServedVariable& variable : served) {
    ++counts[{variable.name,
              std::string(reinterpret_cast<const char*>(&variable.guid), sizeof variable.guid)}];
  }
  for (const auto& [key, count] : counts)
    EXPECT_EQ(count, 1) << Text(key.first);
  for (const auto& [name, value] : expected) {
    const std::string guid(reinterpret_cast<const char*>(&kTestGuid), sizeof kTestGuid);
    const int count = counts[{name, guid}];
    EXPECT_EQ(count, 1) << Text(name) << " not enumerated once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DefaultsModeTest,
    ::testing::Values(ModeCase{"NvFirst", 0x0, false, "nv-value"},
                      ModeCase{"Manufacturing", 0x1, true, "mfg-value"},
                      ModeCase{"ManufacturingWithoutMfgDefaults", 0x1, false, "nv-value"},
                      ModeCase{"DefaultsFirst", 0x4, false, "std-value"},
                      ModeCase{"ManufacturingAndDefaultsFirst", 0x5, true, "mfg-value"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.label); });

using DefaultsTest = AcceptanceTest;

TEST_F(DefaultsTest, ADeleteFromTheNvStoreRevealsTheDefault) {
  Board& board = MakeBoard();
  WriteDefaultsFlash(board, false);
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  std::vector<uint8_t> data;

  EXPECT_EQ(board.SmiSet(u"Shared", kTestGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"Shared", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("std-value"));

  // A variable that only has a default reads the written value once written, and the default
  // again once that is deleted; the defaults store itself is never changed.
  EXPECT_EQ(board.SmiSet(u"StdOnly", kTestGuid, kNv | kBs | kRt, Bytes("written")), EFI_SUCCESS);
  EXPECT_EQ(Board::ProtocolGet(board.SmmVariable(), u"StdOnly", kTestGuid, nullptr, &data),
            EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("written"));
  EXPECT_EQ(board.SmiSet(u"StdOnly", kTestGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"StdOnly", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("std-only"));
  EXPECT_EQ(Board::ProtocolGet(board.SmmVariable(), u"StdOnly", kTestGuid, nullptr, &data),
            EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("std-only"));

  // Enumeration still names each once.
  const std::vector<ServedVariable> served = board.SmiEnumerate();
  for (const char16_t* name : {u"Shared", u"StdOnly", u"NvOnly"}) {
    EXPECT_EQ(std::count_if(served.begin(), served.end(),
                            [&](const ServedVariable& s) { return s.name == name; }),
              1)
        << Text(name);
  }
  // The shadow of the NV store is the flash area, defaults included.
  EXPECT_TRUE(board.DxeNv() == board.AreaInUse());
}

// With the defaults first, the default stays the visible value even after the NV copy is
// rewritten; the NV copy is what a later boot without that flag reads.
TEST_F(DefaultsTest, WithDefaultsFirstAWriteDoesNotHideTheDefault) {
  BoardConfig config;
  config.modeFlags = 0x4;
  Board& board = MakeBoard(config);
  WriteDefaultsFlash(board, false);
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  EXPECT_EQ(board.SmiSet(u"Shared", kTestGuid, kNv | kBs | kRt, Bytes("rewritten")), EFI_SUCCESS);
  std::vector<uint8_t> data;
  EXPECT_EQ(board.SmiGet(u"Shared", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("std-value"));
  const std::vector<uint8_t> area = board.AreaInUse();
  bool rewritten = false;
  for (const ImageVariable& variable :
       ParseStore(area.data(), area.size(), board.AreaBodyOffset(), true)) {
    if (variable.name == u"Shared") rewritten = variable.data == Bytes("rewritten");
  }
  EXPECT_TRUE(rewritten) << "the NV copy was not rewritten in flash";
}

}  // namespace
}  // namespace acceptance
