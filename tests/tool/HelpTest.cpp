// The tool's command line as generated from its one table of commands: help on stdout, the
// README's command list equal to it, --version, and --opt=value.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

namespace {

using test::ToolRun;
using test::Varsmm;

// The fenced block after the README's marker line for the tool's help.
std::string ReadmeHelpBlock() {
  std::ifstream in(VARSMM_README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::string marker = "<!-- varsmm --help -->\n```text\n";
  const size_t start = readme.find(marker);
  if (start == std::string::npos) return "(no marker in README.md)";
  const size_t body = start + marker.size();
  const size_t end = readme.find("```\n", body);
  return readme.substr(body, end - body);
}

// The command names of the help's Subcommands section.
std::vector<std::string> CommandNames(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help.substr(help.find("Subcommands:\n") + 13));
  for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    names.push_back(name);
  }
  return names;
}

TEST(ToolHelp, TheReadmeShowsTheGeneratedHelp) {
  const ToolRun help = Varsmm("--help", true);
  ASSERT_EQ(0, help.exitCode);
  EXPECT_EQ("", help.err);
  EXPECT_EQ(ReadmeHelpBlock(), help.out);
}

// Each command's help is generated on stdout, from the same definition the parser uses.
TEST(ToolHelp, EveryCommandHasItsHelpOnStdout) {
  const ToolRun help = Varsmm("--help", true);
  const std::vector<std::string> names = CommandNames(help.out);
  ASSERT_GE(names.size(), 9u) << help.out;
  for (const std::string& name : names) {
    const ToolRun run = Varsmm(name + " --help", true);
    SCOPED_TRACE(name);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ("", run.err);
    EXPECT_NE(std::string::npos, run.out.find("Usage: varsmm " + name + " ")) << run.out;
  }
}

TEST(ToolHelp, VersionAndOptionValuesAfterAnEqualsSign) {
  const ToolRun version = Varsmm("--version", true);
  EXPECT_EQ(0, version.exitCode);
  EXPECT_EQ(0u, version.out.find("varsmm ")) << version.out;
  EXPECT_EQ(1u, test::Lines(version.out));

  const ToolRun noCommand = Varsmm("", true);
  EXPECT_EQ(2, noCommand.exitCode);
  EXPECT_EQ(1u, test::Lines(noCommand.err)) << noCommand.err;
  const ToolRun unknown = Varsmm("frobnicate", true);
  EXPECT_EQ(2, unknown.exitCode);
  EXPECT_NE(std::string::npos, unknown.err.find("frobnicate")) << unknown.err;

  const ToolRun equals = Varsmm("fieldmap --efi-dir=/nonexistent Setup", true);
  EXPECT_EQ(2, equals.exitCode);
  EXPECT_NE(std::string::npos, equals.err.find("/nonexistent")) << equals.err;
  const ToolRun spaced = Varsmm("fieldmap --efi-dir /nonexistent Setup", true);
  EXPECT_EQ(spaced.err, equals.err);
}

}  // namespace
