// Setup fields by name through the booted FieldMapSmm: get --field reads one field, set --field
// changes exactly that field's bytes through SetVariable, fieldmap --values lists every field
// with its value and its default.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

namespace {

using test::ToolRun;
using test::Varsmm;

struct Field {
  std::string name;
  size_t offset = 0, size = 0;
};

// The rows of `fieldmap TABLE`.
std::vector<Field> FieldTable(const std::string& table) {
  const ToolRun run = Varsmm("fieldmap " + table, true);
  EXPECT_EQ(0, run.exitCode) << run.err;
  std::vector<Field> fields;
  std::istringstream lines(run.out);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    size_t index = 0;
    Field f;
    words >> index >> f.name >> f.offset >> f.size;
    fields.push_back(f);
  }
  return fields;
}

class FieldEditTest : public test::ToolFolderTest,
                      public ::testing::WithParamInterface<const char*> {};

TEST_P(FieldEditTest, SetChangesExactlyOneFieldsBytes) {
  const std::string form = GetParam();
  const std::string image = Path("setup.img");
  ASSERT_EQ(0, Varsmm("create " + image).exitCode);
  const std::vector<Field> fields = FieldTable("CpuSetup" + form);
  // A field of several bytes, so that a byte-order or width mistake shows.
  const Field* wide = nullptr;
  for (const Field& f : fields) {
    if (f.size == 4 && wide == nullptr) wide = &f;
  }
  ASSERT_NE(nullptr, wide);
  const auto raw = [&] {
    const ToolRun run = Varsmm("get " + image + " CpuSetup --raw" + form, true);
    EXPECT_EQ(0, run.exitCode) << run.err;
    return std::vector<uint8_t>(run.out.begin(), run.out.end());
  };
  const std::vector<uint8_t> before = raw();
  ASSERT_GE(before.size(), wide->offset + wide->size);

  ToolRun run =
      Varsmm("set " + image + " CpuSetup --field " + wide->name + "=0x12345678" + form, true);
  ASSERT_EQ(0, run.exitCode) << run.err;
  const std::vector<uint8_t> after = raw();
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (i >= wide->offset && i < wide->offset + wide->size) {
      EXPECT_EQ(0x12345678u >> (8 * (i - wide->offset)) & 0xFF, after[i]) << i;
    } else {
      EXPECT_EQ(before[i], after[i]) << "byte " << i << " outside " << wide->name;
    }
  }
  run = Varsmm("get " + image + " CpuSetup --field " + wide->name + form, true);
  EXPECT_EQ(std::to_string(0x12345678) + "\n", run.out);

  // The attributes stay as they were.
  const ToolRun list = Varsmm("list " + image + form, true);
  std::istringstream lines(list.out);
  bool listed = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, attributes;
    words >> name >> attributes;
    if (name != "CpuSetup-B08F97FF-E6E8-4193-A997-5E9E9B0ADB32") continue;
    listed = true;
    EXPECT_EQ("NV,BS,RT", attributes);
  }
  EXPECT_TRUE(listed) << list.out;
}

INSTANTIATE_TEST_SUITE_P(BothForms, FieldEditTest, ::testing::Values("", " --native"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).empty() ? "Pe" : "Native";
                         });

TEST_F(FieldEditTest, ValuesListEveryFieldWithItsValueAndDefault) {
  const std::string image = Path("values.img");
  ASSERT_EQ(0, Varsmm("create " + image).exitCode);
  ASSERT_EQ(0, Varsmm("set " + image + " Setup --field FastBoot=1").exitCode);
  const std::string before = test::FileSha256(image);
  const ToolRun run = Varsmm("fieldmap Setup --values " + image, true);
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(before, test::FileSha256(image));
  EXPECT_EQ(FieldTable("Setup").size() + 1, test::Lines(run.out));
  EXPECT_EQ(0u, run.out.find("Index  Name")) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  bool seen = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, name, offset, size, value, standard, changed;
    words >> index >> name >> offset >> size >> value >> standard >> changed;
    if (name != "FastBoot") continue;
    seen = true;
    EXPECT_EQ("1", value) << line;
    EXPECT_EQ("0", standard) << line;
    EXPECT_EQ("*", changed) << line;
  }
  EXPECT_TRUE(seen) << run.out;
}

}  // namespace
