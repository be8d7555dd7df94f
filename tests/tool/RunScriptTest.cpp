// varsmm run: many operations in one boot, so that volatile variables, lock-down, runtime and
// power cuts can be tried; the first failing line decides the exit status and keeps the file.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/ToolRunner.h"

namespace {

using test::FileSha256;
using test::ToolRun;
using test::Varsmm;

constexpr const char* kOwn = "-12345678-9ABC-DEF0-0123-456789ABCDEF";
constexpr const char* kMor = "MemoryOverwriteRequestControl-E20939BE-32D4-41BE-A150-897F85D49829";
constexpr const char* kMorLock =
    "MemoryOverwriteRequestControlLock-BB983CCF-151D-40E1-A07B-4A17BE168292";

class RunScriptTest : public test::ToolFolderTest {
 protected:
  ToolRun Run(const std::string& script, const std::string& options = "") {
    test::WriteText(Path("script.txt"), script);
    return Varsmm("run " + Path("run.img") + " " + Path("script.txt") + options, true);
  }
  std::string Var(const std::string& name) const { return name + kOwn; }
};

// A volatile variable lives as long as the script's boot: read in the same boot, gone after a
// reboot; outside run, set says it ends with the boot.
TEST_F(RunScriptTest, VolatileVariablesLastForTheBoot) {
  ToolRun run =
      Run("# comment lines and blank lines are skipped\n\n"
          "set " +
          Var("Vol") +
          " --attrs BS,RT --data 0102\n"
          "get " +
          Var("Vol") +
          " --raw\n"
          "set " +
          Var("Kept") + " --attrs NV,BS --data 03\n");
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(std::string("\x01\x02", 2), run.out);
  EXPECT_EQ(0u, run.err.find("varsmm: " + Path("run.img") + " did not exist: made a new image"))
      << run.err;
  EXPECT_EQ(1u, test::Lines(run.err)) << run.err;
  EXPECT_EQ(0, Varsmm("get " + Path("run.img") + " " + Var("Kept")).exitCode);
  EXPECT_EQ(1, Varsmm("get " + Path("run.img") + " " + Var("Vol")).exitCode);

  // A reboot inside the script ends the volatile variable; the failing line stops the script,
  // names its line, and the file stays as it was.
  const std::string before = FileSha256(Path("run.img"));
  run = Run("set " + Var("Vol") +
            " --attrs BS --data 01\n"
            "reboot\n"
            "get " +
            Var("Vol") +
            "\n"
            "set " +
            Var("Never") + " --attrs NV,BS --data 01\n");
  EXPECT_EQ(1, run.exitCode);
  EXPECT_EQ("varsmm: line 3: GetVariable " + Var("Vol") + ": EFI_NOT_FOUND\n", run.err);
  EXPECT_EQ(before, FileSha256(Path("run.img")));

  // Outside run a volatile write says that it ends with the boot.
  const ToolRun set =
      Varsmm("set " + Path("run.img") + " " + Var("Vol") + " --attrs BS --data 01", true);
  EXPECT_EQ(0, set.exitCode);
  EXPECT_NE(std::string::npos, set.err.find("is volatile: it ends with this boot")) << set.err;
}

// Lock-down in one boot: after ready-to-lock a locked MOR refuses writes; a reboot starts
// unlocked; at runtime a variable without runtime access cannot be written. --keep-going runs
// every line and still exits with the first failure's status.
TEST_F(RunScriptTest, LockDownAndRuntimeInOneBoot) {
  const std::string script = std::string("ready-to-lock\n") + "set " + kMorLock +
                             " --attrs NV,BS,RT --data 01\n" + "set " + kMor +
                             " --attrs NV,BS,RT --data 01\n" + "reboot\n" + "ready-to-lock\n" +
                             "set " + kMor + " --attrs NV,BS,RT --data 01\n" + "runtime\n" +
                             "set " + Var("BootOnly") + " --attrs NV,BS --data 01\n" + "set " +
                             Var("Everywhere") + " --attrs NV,BS,RT --data 02\n" + "list\n";
  ToolRun run = Run(script);
  EXPECT_EQ(1, run.exitCode);
  EXPECT_EQ("varsmm: line 3: SetVariable " + std::string(kMor) + ": EFI_ACCESS_DENIED\n", run.err);
  EXPECT_EQ("", run.out);

  run = Run(script, " --keep-going");
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos,
            run.err.find("line 3: SetVariable " + std::string(kMor) + ": EFI_ACCESS_DENIED"))
      << run.err;
  EXPECT_NE(std::string::npos,
            run.err.find("line 8: SetVariable " + Var("BootOnly") + ": EFI_INVALID_PARAMETER"))
      << run.err;
  // The runtime listing shows the runtime variable and not the boot-only one.
  EXPECT_NE(std::string::npos, run.out.find(Var("Everywhere"))) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find(Var("BootOnly"))) << run.out;
  // --keep-going saves what the boot did.
  EXPECT_EQ(0, Varsmm("get " + Path("run.img") + " " + Var("Everywhere")).exitCode);
}

// A power cut at the n-th flash operation of a write: the platform boots again over what the
// flash held, where the old value is still there; a cut the line never reaches is an error.
TEST_F(RunScriptTest, APowerCutBootsAgainOverTheOldValue) {
  for (int operation = 1; operation <= 3; ++operation) {
    SCOPED_TRACE(operation);
    std::remove(Path("run.img").c_str());
    const ToolRun run = Run("set " + Var("A") + " --attrs NV,BS --data 01\n" + "power-cut " +
                            std::to_string(operation) + "\n" + "set " + Var("A") +
                            " --attrs NV,BS --data 0203\n" + "get " + Var("A") + " --raw\n");
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ(std::string("\x01", 1), run.out);
    EXPECT_NE(std::string::npos,
              run.err.find("line 3: the power went off at flash operation " +
                           std::to_string(operation) + " of this line; the platform boots again"))
        << run.err;
  }
  const ToolRun never = Run("power-cut 500\nset " + Var("B") + " --attrs NV,BS --data 01\n");
  EXPECT_EQ(2, never.exitCode);
  EXPECT_NE(std::string::npos, never.err.find("line 2: power-cut 500: the line made fewer"))
      << never.err;
}

TEST_F(RunScriptTest, BadLinesAreNamedAndTheScriptStops) {
  ASSERT_EQ(0, Varsmm("create " + Path("run.img")).exitCode);
  const std::string before = FileSha256(Path("run.img"));
  struct Case {
    std::string script;
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"frobnicate\n", 2, "line 1: unknown word 'frobnicate'"},
      {"list\nset " + Var("A") + " --attrs NV,BS --data 0G\n", 2, "line 2: --data holds"},
      {"get\n", 2, "line 1: VARIABLE is required"},
      {"list --bogus\n", 2, "line 1: The following argument was not expected: --bogus"},
      {"power-cut 0\nlist\n", 2, "line 1: N:"},
      {"power-cut abc\nlist\n", 2, "line 1: N: Value abc not in range 1 to 18446744073709551615"},
      {"list --help\n", 2, "line 1: a script line takes no --help (varsmm list --help"},
      {"get --help\n", 2, "line 1: a script line takes no --help"},
      {"list\npower-cut 2\n", 2, "power-cut on the last line"},
      {"delete " + Var("Missing") + "\n", 1, "line 1: SetVariable " + Var("Missing")},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.script);
    SCOPED_TRACE(c.script + "\n" + run.err);
    EXPECT_EQ(c.exitCode, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find(c.says));
    EXPECT_EQ(before, FileSha256(Path("run.img")));
  }
  // The script from standard input.
  const ToolRun piped =
      Varsmm("run " + Path("run.img") + " -", true, "printf 'query --attrs NV,BS\\n' | ");
  EXPECT_EQ(0, piped.exitCode) << piped.err;
  EXPECT_EQ(0u, piped.out.find("MaximumVariableStorageSize")) << piped.out;
}

}  // namespace
