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

// --- Writing commands ---

// The round trip a user makes: every command over one image, each a fresh boot of the driver.
TEST_F(ImageToolTest, SetGetListAppendQueryAndDeleteRoundTrip) {
  const std::string image = Path("rw.img");
  ASSERT_EQ(0, Varsmm("create " + image + " --size 65536").exitCode);
  const std::string vendor = kVendorText;

  ToolRun run = Varsmm("set " + image + " Lang " + vendor + " --attrs NV,BS,RT --data 656E6700");
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ("", run.out);
  run = Varsmm("get " + image + " Lang " + vendor + " --raw");
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ(std::string("eng\0", 4), run.out);

  // A name beyond ASCII under a vendor's own GUID, data from a file, lower-case attribute names.
  const std::string other = "12345678-9ABC-DEF0-0123-456789ABCDEF";
  Write(Path("blob.bin"), {0x00, 0xFF, 0x10});
  run = Varsmm("set " + image + " Größe " + other + " --attrs nv,bs --file " + Path("blob.bin"));
  ASSERT_EQ(0, run.exitCode) << run.out;
  run = Varsmm("list " + image);
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ("Lang-" + vendor + "   NV,BS,RT  4\n" + "Größe-" + other + "  NV,BS     3\n", run.out);
  run = Varsmm("get " + image + " Größe " + other);
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("00000000  00 FF 10 ")) << run.out;

  run = Varsmm("set " + image + " Lang " + vendor + " --attrs NV,BS,RT --data 2D4742 --append");
  ASSERT_EQ(0, run.exitCode) << run.out;
  run = Varsmm("get " + image + " Lang " + vendor + " --raw");
  EXPECT_EQ(std::string("eng\0-GB", 7), run.out);

  run = Varsmm("query " + image + " --attrs NV,BS,RT");
  ASSERT_EQ(0, run.exitCode) << run.out;
  unsigned long long maximumStorage = 0, remaining = 0, maximumVariable = 0;
  ASSERT_EQ(3, std::sscanf(run.out.c_str(),
                           "MaximumVariableStorageSize %llu\nRemainingVariableStorageSize "
                           "%llu\nMaximumVariableSize %llu\n",
                           &maximumStorage, &remaining, &maximumVariable))
      << run.out;
  EXPECT_EQ(3u, Lines(run.out));
  EXPECT_EQ(65536u, maximumStorage);
  EXPECT_LT(remaining, 65536u - 96u);
  EXPECT_EQ(remaining - 26, maximumVariable);

  run = Varsmm("delete " + image + " Lang " + vendor);
  ASSERT_EQ(0, run.exitCode) << run.out;
  run = Varsmm("get " + image + " Lang " + vendor);
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos, run.out.find("EFI_NOT_FOUND")) << run.out;
  run = Varsmm("list " + image);
  EXPECT_EQ("Größe-" + other + "  NV,BS  3\n", run.out);
}

TEST_F(ImageToolTest, BadArgumentsAndRefusedRequestsLeaveTheImageAsItWas) {
  const std::string fresh = Path("fresh.img");  // never booted: start-up would format it
  ASSERT_EQ(0, Varsmm("create " + fresh + " --size 65536").exitCode);
  const std::string image = ImageWithVariables();
  const std::string vendor = kVendorText;
  struct Case {
    std::string arguments;
    int exitCode;
    const char* says;
  };
  const auto set = [&](const std::string& image, const std::string& rest) {
    return "set " + image + " Lang " + vendor + " " + rest;
  };
  const Case cases[] = {
      {set(image, "--attrs NV,BS --data 0G"), 2, "no hex digit"},
      {set(image, "--attrs NV,BS --data ABC"), 2, "pairs of hex digits"},
      {set(image, "--attrs NV,XX --data 00"), 2, "unknown attribute 'XX'"},
      {set(image, "--attrs NV,,BS --data 00"), 2, "empty attribute"},
      {set(image, "--data 00"), 2, "needs --attrs"},
      {set(image, "--attrs NV,BS"), 2, "needs --data or --file"},
      {set(image, "--attrs NV,BS --data 00 --file x"), 2, "needs --data or --file"},
      {set(image, "--attrs NV,BS --file " + Path("absent.bin")), 2, "cannot read"},
      {set(image, "--attrs"), 2, "--attrs needs a value"},
      {set(image, "--attrs NV,BS --data 00 --force"), 2, "unknown option --force"},
      {"set " + image + " Lang --attrs NV,BS --data 00", 2, "usage: varsmm set"},
      {"set " + image + " \"$(printf '\\303')\" " + vendor + " --attrs NV,BS --data 00", 2,
       "not valid UTF-8"},
      {"set " + image + " Lang not-a-guid --attrs NV,BS --data 00", 2, "malformed GUID"},
      {"delete " + image + " Lang", 2, "usage: varsmm delete"},
      {"query " + image, 2, "usage: varsmm query"},
      {"query " + image + " --attrs RX", 2, "unknown attribute 'RX'"},
      // The service refuses: exit 1 with the status, nothing saved.
      {"delete " + image + " Missing " + vendor, 1, "EFI_NOT_FOUND"},
      {"delete " + fresh + " Missing " + vendor, 1, "EFI_NOT_FOUND"},
      {set(fresh, "--attrs RT --data 00"), 1, "EFI_INVALID_PARAMETER"},
      {set(image, "--attrs BS --data 00"), 1, "EFI_INVALID_PARAMETER"},  // NV variable, volatile
      {"query " + image + " --attrs NV", 1, "EFI_INVALID_PARAMETER"},
  };
  const std::vector<uint8_t> freshBefore = Bytes(fresh);
  const std::vector<uint8_t> imageBefore = Bytes(image);
  for (const Case& c : cases) {
    const ToolRun run = Varsmm(c.arguments);
    EXPECT_EQ(c.exitCode, run.exitCode) << c.arguments << "\n" << run.out;
    EXPECT_EQ(1u, Lines(run.out)) << c.arguments << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.says)) << c.arguments << "\n" << run.out;
    EXPECT_TRUE(Bytes(fresh) == freshBefore) << c.arguments;
    EXPECT_TRUE(Bytes(image) == imageBefore) << c.arguments;
  }
}

}  // namespace
