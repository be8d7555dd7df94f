// The varsmm tool as a user runs it: output, errors and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "tests/support/StoreImageBuilder.h"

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

// --- Flash image commands ---

constexpr EFI_GUID kVendor = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr const char* kVendorText = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
constexpr size_t kArea = 0x10000;

class ImageToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varsmm-tool-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::vector<uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // Two areas: the first in use holding Lang (NV,BS) and Timeout (NV,BS,RT), the second superseded.
  std::string ImageWithVariables() {
    test::StoreImageBuilder main(kArea, 96);
    host::FlashAreaLayout layout;
    layout.areaSize = kArea;
    host::WriteFlashArea(main.At(0), layout);
    main.AppendVariable({u"Lang", kVendor, {'e', 'n', 'g', 0}});
    test::VariableContent timeout{u"Timeout", kVendor, {5, 0}};
    timeout.options.extraFlags = NVAR_RUNTIME;
    main.AppendVariable(timeout);
    layout.stateByte = 0xE0;
    std::vector<uint8_t> image = main.image();
    std::vector<uint8_t> spare = host::BuildFlashArea(layout);
    image.insert(image.end(), spare.begin(), spare.end());
    const std::string path = Path("vars.img");
    Write(path, image);
    return path;
  }

  std::string dir_;
};

TEST_F(ImageToolTest, CreateMakesAnErasedImageThatTheFirstStartUpFormats) {
  const std::string image = Path("new.img");
  ASSERT_EQ(0, Varsmm("create " + image).exitCode);
  EXPECT_EQ(2u * 0x40000, Bytes(image).size());
  ToolRun dump = Varsmm("dump " + image);
  ASSERT_EQ(0, dump.exitCode) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("AreaState 0x20"));
  EXPECT_EQ(std::string::npos, dump.out.find("AreaState 0x0F"));

  const ToolRun list = Varsmm("list " + image);
  ASSERT_EQ(0, list.exitCode) << list.out;
  EXPECT_EQ("", list.out);
  dump = Varsmm("dump " + image);
  EXPECT_NE(std::string::npos, dump.out.find("byte 0xE0 at 0x5F, AreaState 0x1F")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("byte 0xF0 at 0x5F, AreaState 0x0F")) << dump.out;
}

TEST_F(ImageToolTest, CreateTakesASizeAndOneArea) {
  const std::string image = Path("one.img");
  ASSERT_EQ(0, Varsmm("create " + image + " --size 65536 --no-spare").exitCode);
  EXPECT_EQ(65536u, Bytes(image).size());
  ASSERT_EQ(0, Varsmm("list " + image).exitCode);
  const ToolRun dump = Varsmm("dump " + image);
  EXPECT_EQ(std::string::npos, dump.out.find("Area 1")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("AreaState 0x0F")) << dump.out;
}

TEST_F(ImageToolTest, ListAndGetReadTheVariables) {
  const std::string image = ImageWithVariables();
  const ToolRun list = Varsmm("list " + image);
  ASSERT_EQ(0, list.exitCode) << list.out;
  EXPECT_EQ("Lang-" + std::string(kVendorText) + "     NV,BS     4\n" + "Timeout-" + kVendorText +
                "  NV,BS,RT  2\n",
            list.out);

  const ToolRun get = Varsmm("get " + image + " Lang " + kVendorText);
  ASSERT_EQ(0, get.exitCode) << get.out;
  EXPECT_NE(std::string::npos, get.out.find("00000000  65 6E 67 00 ")) << get.out;
  const ToolRun raw = Varsmm("get " + image + " Lang " + std::string(kVendorText) + " --raw");
  ASSERT_EQ(0, raw.exitCode);
  EXPECT_EQ(std::string("eng\0", 4), raw.out);

  const ToolRun dump = Varsmm("dump " + image);
  EXPECT_NE(std::string::npos, dump.out.find("00000060 NVAR")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("Timeout")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("#0 " + std::string(kVendorText))) << dump.out;
}

TEST_F(ImageToolTest, BadInputIsOneLineAndExitTwoAUefiErrorIsNamedAndExitOne) {
  const std::string image = ImageWithVariables();
  Write(Path("junk.img"), std::vector<uint8_t>(5000, 0x11));
  struct Case {
    std::string arguments;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"get " + image + " Missing " + kVendorText, 1, "EFI_NOT_FOUND"},
      {"get " + image + " Lang not-a-guid", 2, "malformed GUID"},
      {"list " + Path("absent.img"), 2, "cannot read"},
      {"list " + Path("junk.img"), 2, "not a flash image"},
      {"dump " + Path("junk.img"), 2, "not a flash image"},
      {"create " + image, 2, "already exists"},
      {"create " + Path("odd.img") + " --size 5000", 2, "multiple of 4096"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Varsmm(c.arguments);
    EXPECT_EQ(c.exitCode, run.exitCode) << c.arguments << "\n" << run.out;
    EXPECT_EQ(1u, Lines(run.out)) << c.arguments << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.says)) << c.arguments << "\n" << run.out;
  }
}

}  // namespace
