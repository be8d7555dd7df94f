// varsmm secureboot and the Secure Boot state as the tool's boots show it, on both driver forms:
// a new image in Setup mode, the read-only state variables and the "SecureBootSetup" gate as an
// outside caller meets them, and the end of the pre-boot phase at --phase ready-to-boot. Signed
// writes are driven end to end by tests/efitools/efitools-flow.sh.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/ToolRunner.h"

namespace {

const std::string kSecureBootSetup = "SecureBootSetup 7B59104A-C00D-4158-87FF-F04D6396A915";

class SecureBootToolTest : public test::ToolFolderTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ToolFolderTest::SetUp();
    image_ = Path("flash.img");
    ASSERT_EQ(0, test::Varsmm("create " + image_).exitCode);
  }
  test::ToolRun Run(const std::string& command, const std::string& rest) {
    return test::Varsmm(command + " " + image_ + " " + rest + " " + GetParam(), true);
  }
  std::string image_;
};

INSTANTIATE_TEST_SUITE_P(Forms, SecureBootToolTest, ::testing::Values("--native", ""),
                         [](const auto& info) {
                           return std::string(info.param).empty() ? "Pe" : "Native";
                         });

TEST_P(SecureBootToolTest, ANewImageIsInSetupModeWithoutKeys) {
  const test::ToolRun run = Run("secureboot", "");
  ASSERT_EQ(0, run.exitCode) << run.err;
  for (const char* line : {"Mode        Setup (1)\n", "SetupMode   1\n", "SecureBoot  0\n",
                           "VendorKeys  1\n", "PK: absent\n", "KEK: absent\n", "db: absent\n",
                           "dbx: absent\n", "dbt: absent\n", "dbr: absent\n"}) {
    EXPECT_NE(std::string::npos, run.out.find(line)) << line << run.out;
  }
}

TEST_P(SecureBootToolTest, TheStateVariablesAndSecureBootSetupAreNotForOutsideWriters) {
  for (const std::string& phase : {std::string(), std::string(" --phase ready-to-boot")}) {
    SCOPED_TRACE(phase);
    test::ToolRun run = Run("set", "SecureBoot --attrs BS,RT --data 01" + phase);
    EXPECT_EQ(1, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find("EFI_WRITE_PROTECTED")) << run.err;
    run = Run("set",
              "DeploymentModeNv 97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6 --attrs NV,BS,RT "
              "--data 00" +
                  phase);
    EXPECT_EQ(1, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find("EFI_WRITE_PROTECTED")) << run.err;
    // No access grant: the setup program's own variable is refused too.
    run = Run("set", kSecureBootSetup + " --attrs NV,BS,RT --data 00000101040404" + phase);
    EXPECT_EQ(1, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find("EFI_WRITE_PROTECTED")) << run.err;
  }
}

TEST_P(SecureBootToolTest, ReadyToBootEndsThePreBootPhase) {
  const std::string variable = "AuthVarPreBootPhase 7B59104A-C00D-4158-87FF-F04D6396A915";
  EXPECT_EQ(1, Run("get", variable).exitCode);
  const test::ToolRun run = Run("get", variable + " --raw --phase ready-to-boot");
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(std::string(1, '\0'), run.out);
}

}  // namespace
