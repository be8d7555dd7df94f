// The README's worked session, run as it stands in a fresh folder with the tool under test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/tool/ToolRunner.h"

namespace {

// The first sh block after the README's "## A worked session" heading.
std::string SessionScript() {
  std::ifstream in(VARSMM_README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t section = readme.find("## A worked session");
  const size_t start = readme.find("```sh\n", section);
  const size_t end = readme.find("```\n", start + 6);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos)
    return "";
  return readme.substr(start + 6, end - start - 6);
}

class ReadmeSessionTest : public test::ToolFolderTest {};

TEST_F(ReadmeSessionTest, TheWorkedSessionRunsAsWritten) {
  std::string script = SessionScript();
  const std::string tool = "v=build-release/varsmm\n";
  const size_t at = script.find(tool);
  ASSERT_NE(std::string::npos, at) << script;
  script.replace(at, tool.size(), std::string("v='") + VARSMM_TOOL + "'\n");
  test::WriteText(Path("session.sh"), script);
  const std::string command = "cd '" + dir_ + "' && bash session.sh";
  FILE* err = std::tmpfile();
  ASSERT_NE(nullptr, err);
  const std::string out = ReadAllOf(command + " 2>/proc/self/fd/" + std::to_string(fileno(err)));
  std::rewind(err);
  const std::string errors = test::ReadAll(err);
  std::fclose(err);

  EXPECT_NE(std::string::npos, out.find("  Description  Shell\n")) << out;
  EXPECT_NE(std::string::npos, out.find("  DevicePath   \\EFI\\BOOT\\BOOTX64.EFI\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Timeout-8BE4DF61-93CA-11D2-AA0D-00E098032B8C")) << out;
  EXPECT_NE(std::string::npos, out.find("5 seconds")) << out;
  EXPECT_NE(std::string::npos, out.find("Scratch-12345678-9ABC-DEF0-0123-456789ABCDEF")) << out;
  EXPECT_NE(std::string::npos, out.find("a reclaim would recover about")) << out;
  // The one failure the session shows on purpose, and nothing else but the new image.
  EXPECT_EQ(
      "varsmm: made demo.img: two areas of 256 KiB, erased\n"
      "varsmm: line 4: SetVariable BootOnly-12345678-9ABC-DEF0-0123-456789ABCDEF: "
      "EFI_INVALID_PARAMETER\n",
      errors);
  EXPECT_TRUE(Exists(Path("demo.svg")));
  EXPECT_TRUE(Exists(Path("demo.json")));
}

}  // namespace
