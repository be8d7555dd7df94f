// The varsmm tool as a user runs it: output, errors and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct ToolRun {
  int exitCode;
  std::string out;  // stdout and stderr together
};

ToolRun Varsmm(const std::string& arguments) {
  const std::string command = std::string(VARSMM_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ToolRun run{-1, {}};
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    run.out.append(chunk.data(), n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

size_t Lines(const std::string& text) {
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  return lines;
}

class FieldMapToolTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FieldMapToolTest, PrintsAHeaderAndOneAlignedRowPerField) {
  const ToolRun run = Varsmm(std::string("fieldmap MeSetup ") + GetParam());
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ(1u + 53u, Lines(run.out));
  EXPECT_EQ(0u, run.out.find("Index  Name")) << run.out;
  // Rows are aligned: every line has the same length.
  size_t start = 0, width = std::string::npos;
  while (start < run.out.size()) {
    const size_t end = run.out.find('\n', start);
    if (width == std::string::npos) width = end - start;
    EXPECT_EQ(width, end - start) << run.out.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_NE(std::string::npos, run.out.find("MeSetupRevision"));
  EXPECT_NE(std::string::npos, run.out.find("   52  CseDataResilience"));
}

INSTANTIATE_TEST_SUITE_P(BothForms, FieldMapToolTest, ::testing::Values("", "--native"));

TEST(FieldMapTool, AcceptsCodesAndNames) {
  const ToolRun byCode = Varsmm("fieldmap 3");
  const ToolRun byName = Varsmm("fieldmap sasetup");
  ASSERT_EQ(0, byCode.exitCode) << byCode.out;
  EXPECT_EQ(byCode.out, byName.out);
  EXPECT_EQ(1u + 1279u, Lines(byCode.out));
}

TEST(FieldMapTool, RefusesUnknownTablesWithOneLineNamingTheValidOnes) {
  for (const char* bad : {"5", "Bogus", "-1", "0x10", ""}) {
    const ToolRun run = Varsmm(std::string("fieldmap '") + bad + "'");
    EXPECT_EQ(2, run.exitCode) << bad;
    EXPECT_EQ(1u, Lines(run.out)) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("0 Setup, 1 CpuSetup, 2 MeSetup, 3 SaSetup, 4 PchSetup"))
        << run.out;
  }
}

TEST(FieldMapTool, ReportsAMissingImage) {
  const ToolRun run = Varsmm("fieldmap Setup --efi-dir /nonexistent");
  EXPECT_EQ(2, run.exitCode);
  EXPECT_EQ(1u, Lines(run.out)) << run.out;
}

}  // namespace
