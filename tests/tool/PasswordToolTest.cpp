// varsmm password as a user runs it, over an image whose "Setup" turns the lock feature on and
// whose "ZOLQSBSetup" holds a scrambled administrator password: the outcome and the lock state
// printed, the exit codes, the file saved only after a handled request; and the
// end-of-boot-services phase.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/SetupBrowser.h"

namespace {

const std::string kSetupGuidText = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
const std::string kZolqsbGuidText = "C811FA38-42C8-4579-A9BB-60E94EDDFB34";

struct ToolRun {
  int exitCode = -1;
  std::string out;  // stdout and stderr
};

ToolRun Tool(const std::string& arguments) {
  ToolRun run;
  FILE* pipe = popen((std::string(VARSMM_TOOL) + " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    run.out.append(chunk, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PasswordToolTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // One file per test, form and process: ctest runs them side by side, and so may other
    // checkouts sharing the temporary folder.
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test)
      if (c == '/') c = '-';
    image_ = testing::TempDir() + "password-" + std::to_string(getpid()) + "-" + test + ".img";
    std::remove(image_.c_str());
    ASSERT_EQ(0, Tool("create " + image_).exitCode);
    std::vector<uint8_t> setup(3368, 0);
    setup[3208] = 1;
    const std::string setupFile = image_ + ".setup";
    std::ofstream(setupFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(setup.data()), static_cast<long>(setup.size()));
    ASSERT_EQ(0, Tool("set " + image_ + " Setup " + kSetupGuidText + " --attrs NV,BS,RT --file " +
                      setupFile + Form())
                     .exitCode);
    const std::vector<uint8_t> passwords =
        host::ZolqsbSetupData({}, host::ScrambledPasswordField(u"Adm1n!pw"));
    ASSERT_EQ(0, Tool("set " + image_ + " ZOLQSBSetup " + kZolqsbGuidText +
                      " --attrs NV,BS,RT --data " + Hex(passwords) + Form())
                     .exitCode);
  }
  std::string Form() const { return std::string(" ") + GetParam(); }
  std::string image_;
};

TEST_P(PasswordToolTest, PrintsTheOutcomeAndTheLockState) {
  ToolRun run = Tool("password " + image_ + " verify Adm1n!pw" + Form());
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ("verify: VARSMM_HANDLED\nlock: unlocked\n", run.out);

  const std::vector<uint8_t> before = FileBytes(image_);
  run = Tool("password " + image_ + " verify wrong-pw" + Form());
  EXPECT_EQ(1, run.exitCode) << run.out;
  EXPECT_EQ("verify: EFI_SECURITY_VIOLATION\nlock: locked\n", run.out);
  EXPECT_EQ(before, FileBytes(image_));

  // Each run is a boot of its own: the next one starts unlocked.
  run = Tool("password " + image_ + " set-user us3r-pw" + Form());
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_NE(before, FileBytes(image_));
  run = Tool("password " + image_ + " verify us3r-pw" + Form());
  EXPECT_EQ(0, run.exitCode) << run.out;
  run = Tool("password " + image_ + " set-admin ab" + Form());
  EXPECT_EQ(1, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("set-admin: EFI_INVALID_PARAMETER")) << run.out;
}

TEST_P(PasswordToolTest, RefusesUnknownActionsAndTakesTheEndOfBootServicesPhase) {
  ToolRun run = Tool("password " + image_ + " reset Adm1n!pw" + Form());
  EXPECT_EQ(2, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("ACTION: reset not in {verify,set-admin,set-user}"))
      << run.out;
  run = Tool("password " + image_ + " verify" + Form());
  EXPECT_EQ(2, run.exitCode) << run.out;
  run = Tool("password " + image_ + " verify Adm1n!pw --phase end-of-boot-services" + Form());
  EXPECT_EQ(0, run.exitCode) << run.out;
  run = Tool("list " + image_ + " --phase end-of-boot-services" + Form());
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("ZOLQSBSetup-")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Forms, PasswordToolTest, testing::Values("", "--native"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).empty() ? "Pe" : "Native";
                         });

}  // namespace
