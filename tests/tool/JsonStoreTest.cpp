// varsmm export and import: the JSON variable-store format in and out of a booted driver, a
// round trip that gives the same file, and a hand-written file with a variable the driver
// refuses.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/ToolRunner.h"

namespace {

using test::FileSha256;
using test::ToolRun;
using test::Varsmm;

constexpr const char* kOwn = "12345678-9ABC-DEF0-0123-456789ABCDEF";

class JsonStoreTest : public test::ToolFolderTest {};

// Export, import into a fresh image, export again: the same file. The variables already there
// with the same value are left alone; the others go through SetVariable.
TEST_F(JsonStoreTest, ARoundTripThroughAFreshImageGivesTheSameFile) {
  const std::string a = Path("a.img"), b = Path("b.img");
  ASSERT_EQ(0, Varsmm("create " + a).exitCode);
  ASSERT_EQ(0, Varsmm("run " + a + " -", false,
                      std::string("printf '") + "set Größe-" + kOwn +
                          " --attrs NV,BS,RT --data 00FF10\\n" + "set Boot0001 --attrs NV,BS,RT " +
                          "--data 0100000004004100000000007FFF0400\\n" + "set Vol-" + kOwn +
                          " --attrs BS --data 01\\n" + "' | ")
                   .exitCode);
  ToolRun run = Varsmm("export " + a + " " + Path("a.json"), true);
  ASSERT_EQ(0, run.exitCode) << run.err;
  const std::string json = ReadAllOf("cat '" + Path("a.json") + "'");
  EXPECT_EQ(0u, json.find("{\n    \"version\": 2,\n    \"variables\": [\n")) << json;
  EXPECT_NE(std::string::npos,
            json.find("\"name\": \"Größe\",\n            \"guid\": "
                      "\"12345678-9abc-def0-0123-456789abcdef\",\n            \"attr\": 7,\n"
                      "            \"data\": \"00ff10\"\n"))
      << json;
  // Volatile variables are not part of the store.
  EXPECT_EQ(std::string::npos, json.find("\"Vol\""));

  ASSERT_EQ(0, Varsmm("create " + b).exitCode);
  run = Varsmm("import " + b + " " + Path("a.json"), true);
  EXPECT_EQ(0, run.exitCode) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("import: 2 written, ")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find(" 0 refused")) << run.err;
  // export to standard output.
  run = Varsmm("export " + b, true);
  EXPECT_EQ(json, run.out);
  // A second import changes nothing.
  const std::string before = FileSha256(b);
  run = Varsmm("import " + b + " " + Path("a.json"), true);
  EXPECT_NE(std::string::npos, run.err.find("import: 0 written")) << run.err;
  EXPECT_EQ(before, FileSha256(b));
}

// A file written by hand in the documented shape: every variable goes through SetVariable, the
// one the driver refuses is named, the others are saved, and the exit status is 1. --replace
// deletes what the file does not hold.
TEST_F(JsonStoreTest, AHandWrittenFileImportsAndNamesTheRefusedVariable) {
  const std::string image = Path("hand.img");
  ASSERT_EQ(0, Varsmm("set " + image + " Old-" + kOwn + " --attrs NV,BS --data 09").exitCode);
  test::WriteText(Path("hand.json"), std::string(R"({
  "version": 2,
  "variables": [
    {"name": "First", "guid": ")") + kOwn +
                                         R"(", "attr": 3, "data": "0102"},
    {"name": "StdDefaults", "guid": "4599D26F-1A11-49B8-B91F-858745CFF824", "attr": 7,
     "data": "0000"},
    {"name": "RuntimeOnly", "guid": ")" + kOwn +
                                         R"(", "attr": 4, "data": "01"},
    {"name": "Second", "guid": ")" + kOwn +
                                         R"(", "attr": 7, "data": "AABB"}
  ]
}
)");
  ToolRun run = Varsmm("import " + image + " " + Path("hand.json"), true);
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos,
            run.err.find("import: setting StdDefaults-4599D26F-1A11-49B8-B91F-858745CFF824 "
                         "refused: EFI_ACCESS_DENIED"))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("import: setting RuntimeOnly-" + std::string(kOwn) +
                                            " refused: EFI_INVALID_PARAMETER"))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("2 written, 0 unchanged, 0 deleted, 2 refused"))
      << run.err;
  run = Varsmm("get " + image + " Second-" + std::string(kOwn) + " --raw", true);
  EXPECT_EQ("\xAA\xBB", run.out);
  EXPECT_EQ(0, Varsmm("get " + image + " Old-" + std::string(kOwn)).exitCode);

  run = Varsmm("import " + image + " " + Path("hand.json") + " --replace", true);
  // The read-only defaults variables cannot be deleted, nor can the platform's Secure Boot
  // defaults ("DeploymentModeNv" is read-only, "SecureBootSetup" behind its gate), which is said.
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos,
            run.err.find("deleting MfgDefaults-4599D26F-1A11-49B8-B91F-858745CFF824 refused"))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("0 written, 2 unchanged, 2 deleted, 5 refused"))
      << run.err;
  EXPECT_EQ(1, Varsmm("get " + image + " Old-" + std::string(kOwn)).exitCode);
}

TEST_F(JsonStoreTest, AFileThatIsNoStoreIsRefusedAndChangesNothing) {
  const std::string image = Path("bad.img");
  ASSERT_EQ(0, Varsmm("set " + image + " Old-" + kOwn + " --attrs NV,BS --data 09").exitCode);
  const std::string before = FileSha256(image);
  const std::string own = kOwn;
  struct Case {
    std::string json;
    std::string says;
  };
  const Case cases[] = {
      {"not json", "not JSON"},
      {R"({"version": 1, "variables": []})", "version 2"},
      {R"({"version": 2})", "'variables' is missing"},
      {R"({"version": 2, "variables": [3]})", "variable 1: is not an object"},
      {R"({"version": 2, "variables": [{"guid": ")" + own + R"(", "attr": 3, "data": ""}]})",
       "variable 1: 'name' is missing"},
      {R"({"version": 2, "variables": [{"name": "A", "guid": "x", "attr": 3, "data": ""}]})",
       "'guid' is missing or not a GUID"},
      {R"({"version": 2, "variables": [{"name": "A", "guid": ")" + own +
           R"(", "attr": -1, "data": ""}]})",
       "'attr' is missing or not a number"},
      {R"({"version": 2, "variables": [{"name": "A", "guid": ")" + own +
           R"(", "attr": 3, "data": "0"}]})",
       "'data' is not a string of hex digit pairs"},
      {R"({"version": 2, "variables": [{"name": "A", "guid": ")" + own +
           R"(", "attr": 39, "data": "00", "time": "0011"}]})",
       "'time' is not 16 bytes"},
  };
  for (const Case& c : cases) {
    test::WriteText(Path("bad.json"), c.json);
    const ToolRun run = Varsmm("import " + image + " " + Path("bad.json"), true);
    SCOPED_TRACE(c.json + "\n" + run.err);
    EXPECT_EQ(2, run.exitCode);
    EXPECT_EQ(1u, test::Lines(run.err));
    EXPECT_NE(std::string::npos, run.err.find(c.says));
    EXPECT_EQ(before, FileSha256(image));
  }
}

}  // namespace
