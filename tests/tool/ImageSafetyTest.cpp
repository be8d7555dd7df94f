// The tool and the user's image files: no refused or reading command changes an image (its
// SHA-256 is the same before and after), whatever the image holds, and a write that cannot
// finish (a full disk) leaves the old file and no partial one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

namespace {

using test::FileSha256;
using test::Lines;
using test::ToolRun;
using test::Varsmm;

class ImageSafetyTest : public test::ToolFolderTest {
 protected:
  void SetUp() override {
    test::ToolFolderTest::SetUp();
    good_ = Path("good.img");
    ASSERT_EQ(0, Varsmm("create " + good_ + " --size 65536").exitCode);
    ASSERT_EQ(0, Varsmm("set " + good_ + " Lang global --attrs NV,BS,RT --data 656E6700").exitCode);
    const std::vector<uint8_t> bytes = test::FileBytes(good_);
    ASSERT_EQ(2u * 65536, bytes.size());

    // A torn area header: a few flipped bytes near the start of the image break the first area's
    // volume signature, which start-up recovers from by formatting the area anew.
    std::vector<uint8_t> torn = bytes;
    for (size_t i = 0x28; i < 0x2C; ++i)
      torn[i] ^= 0x5A;
    torn_ = Path("torn.img");
    test::WriteBytes(torn_, torn);
    // Cut to a whole number of blocks that fits neither one area nor two.
    truncated_ = Path("truncated.img");
    test::WriteBytes(truncated_, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 0x11000));
    std::mt19937 random(15);
    std::vector<uint8_t> noise(bytes.size());
    for (uint8_t& b : noise)
      b = static_cast<uint8_t>(random());
    random_ = Path("random.img");
    test::WriteBytes(random_, noise);
    missing_ = Path("missing.img");
  }

  std::string good_, torn_, truncated_, random_, missing_;
};

// Every command over every kind of bad input: the exit status, one line on stderr saying what was
// wrong, nothing on stdout, and the image byte for byte as it was.
TEST_F(ImageSafetyTest, BadInputIsRefusedInOneLineAndNoImageChanges) {
  test::WriteBytes(Path("big.bin"), std::vector<uint8_t>(0x20000, 0xAB));
  test::WriteText(Path("store.json"), "{\"version\": 2, \"variables\": []}");
  test::WriteText(Path("script.txt"), "list\n");
  struct Case {
    std::string arguments;
    int exitCode;
    std::string says;
  };
  std::vector<Case> cases;
  const char* readers[] = {
      "list", "query --attrs NV,BS", "get Lang global", "policy", "dump", "export",
      "map",  "secureboot"};
  for (const char* command : readers) {
    const std::string word = command;
    const size_t space = word.find(' ');
    const std::string name = word.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : word.substr(space);
    cases.push_back({name + " " + truncated_ + rest, 2, "not a flash image"});
    cases.push_back({name + " " + random_ + rest, 2, "not a flash image"});
    cases.push_back({name + " " + missing_ + rest, 2, "cannot read " + missing_});
  }
  const std::vector<Case> more = {
      {"set " + truncated_ + " Lang global --attrs NV,BS --data 00", 2, "not a flash image"},
      {"set " + random_ + " Lang global --attrs NV,BS --data 00", 2, "not a flash image"},
      {"delete " + truncated_ + " Lang global", 2, "not a flash image"},
      {"get " + good_ + " Lang not-a-guid", 2, "malformed GUID 'not-a-guid'"},
      {"get " + good_ + " Lang-12345678-9ABC-DEF0-0123-45678", 2, "no GUID for"},
      {"delete " + good_ + " Lang {8BE4DF61-93CA-11D2-AA0D-00E098032B8}", 2, "malformed GUID"},
      {"set " + good_ + " Lang global --attrs NV,BS --data 0G", 2, "no hex digit"},
      {"set " + good_ + " Lang global --attrs NV,BS --data 123", 2, "pairs of hex digits"},
      {"set " + good_ + " Lang global --attrs NV,BX --data 00", 2, "unknown attribute 'BX'"},
      {"set " + good_ + " Lang global --attrs NV,BS --file " + Path("absent.bin"), 2,
       "cannot read " + Path("absent.bin")},
      {"set " + good_ + " Lang global --efivarfs " + Path("absent.bin"), 2, "cannot read"},
      {"set " + good_ + " Big global --attrs NV,BS --file " + Path("big.bin"), 1, "Big-"},
      {"set " + good_ + " Big global --attrs NV,BS --file /dev/zero", 2,
       "cannot read /dev/zero: larger than 64 MiB"},
      {"get " + good_ + " Missing global", 1, "EFI_NOT_FOUND"},
      {"delete " + good_ + " Missing global", 1, "EFI_NOT_FOUND"},
      {"query " + good_ + " --attrs RT", 1, "EFI_INVALID_PARAMETER"},
      {"list " + good_ + " --phase nowhere", 2, "unknown phase 'nowhere'"},
      {"list " + good_ + " --mode=bogus", 2, "unknown mode 'bogus'"},
      {"get " + good_ + " Lang global --field FastBoot", 2, "has no field map"},
      {"get " + good_ + " Setup --field NoSuchField", 2, "Setup has no field 'NoSuchField'"},
      {"set " + good_ + " Setup --field FastBoot=256", 2, "'256' is no value for FastBoot"},
      {"set " + good_ + " Setup --field FastBoot", 2, "NAME=VALUE"},
      {"create " + good_, 2, "already exists"},
      {"import " + truncated_ + " " + Path("store.json"), 2, "not a flash image"},
      {"import " + good_ + " " + Path("absent.json"), 2, "cannot read " + Path("absent.json")},
      {"run " + random_ + " " + Path("script.txt"), 2, "not a flash image"},
      {"map " + good_ + " --svg " + Path("no-dir/map.svg"), 2, "cannot write"},
      {"export " + good_ + " " + good_, 2, good_ + " is the image: export writes"},
      {"map " + good_ + " --svg " + good_, 2, good_ + " is the image: --svg draws"},
  };
  cases.insert(cases.end(), more.begin(), more.end());

  const std::vector<std::string> images = {good_, torn_, truncated_, random_, missing_};
  for (const Case& c : cases) {
    std::vector<std::string> before;
    for (const std::string& image : images)
      before.push_back(FileSha256(image));
    const ToolRun run = Varsmm(c.arguments, true);
    SCOPED_TRACE(c.arguments + "\n" + run.out + run.err);
    EXPECT_EQ(c.exitCode, run.exitCode);
    EXPECT_EQ(1u, Lines(run.err));
    EXPECT_EQ(0u, run.err.find("varsmm: "));
    EXPECT_NE(std::string::npos, run.err.find(c.says));
    EXPECT_EQ("", run.out);
    for (size_t i = 0; i < images.size(); ++i)
      EXPECT_EQ(before[i], FileSha256(images[i])) << images[i];
  }
}

// A torn header makes start-up recover the area: a reading command says so and leaves the file;
// only --write saves what the recovery did.
TEST_F(ImageSafetyTest, ReadingCommandsOverATornHeaderLeaveTheFileAndSaySo) {
  const std::string before = FileSha256(torn_);
  for (const std::string& command :
       {"list " + torn_, "get " + torn_ + " HwErrRecSupport", "query " + torn_ + " --attrs NV,BS",
        "policy " + torn_, "list --native " + torn_,
        "get " + torn_ + " Setup --raw --mode rebuild"}) {
    const ToolRun run = Varsmm(command, true);
    SCOPED_TRACE(command + "\n" + run.err);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find("varsmm: note: start-up"));
    EXPECT_NE(std::string::npos, run.err.find(torn_ + " is left as it was (--write saves it)"));
    EXPECT_EQ(before, FileSha256(torn_));
  }
  const ToolRun saved = Varsmm("list --write " + torn_, true);
  EXPECT_EQ(0, saved.exitCode);
  EXPECT_NE(before, FileSha256(torn_));
  const ToolRun again = Varsmm("list " + torn_, true);
  EXPECT_EQ("", again.err);
}

// A full disk, made with a file size limit below the image: the write fails, the old image (or
// none) stays, and no temporary file is left beside it.
TEST_F(ImageSafetyTest, AFullDiskLeavesTheOldImageAndNoPartialFile) {
  const std::string limit = "trap '' XFSZ; ulimit -f 64; ";
  const std::string listing = FolderListing();
  const std::string before = FileSha256(good_);

  ToolRun run = Varsmm("create " + Path("new.img"), true, limit);
  EXPECT_EQ(2, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("cannot write " + Path("new.img"))) << run.err;
  EXPECT_EQ(listing, FolderListing());

  run =
      Varsmm("set " + good_ + " Other 12345678-9ABC-DEF0-0123-456789ABCDEF --attrs NV,BS --data 01",
             true, limit);
  EXPECT_EQ(2, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("cannot write " + good_)) << run.err;
  EXPECT_EQ(before, FileSha256(good_));
  EXPECT_EQ(listing, FolderListing());

  // Without the limit the same write succeeds.
  EXPECT_EQ(0, Varsmm("set " + good_ +
                      " Other 12345678-9ABC-DEF0-0123-456789ABCDEF --attrs NV,BS --data 01")
                   .exitCode);
  EXPECT_NE(before, FileSha256(good_));
  EXPECT_EQ(listing, FolderListing());
}

// An image reached through a symbolic link is written where the link points and the link
// stays; a read-only image (no write permission bit, also for root) is refused and left as it
// was; a dangling link is not replaced by a new file.
TEST_F(ImageSafetyTest, LinksStayLinksAndReadOnlyImagesAreLeftAlone) {
  const std::string set = " Other 12345678-9ABC-DEF0-0123-456789ABCDEF --attrs NV,BS --data ";
  const std::string link = Path("link.img");
  ASSERT_EQ(0, symlink(good_.c_str(), link.c_str()));
  const std::string before = FileSha256(good_);
  ToolRun run = Varsmm("set " + link + set + "01", true);
  EXPECT_EQ(0, run.exitCode) << run.err;
  struct stat info;
  ASSERT_EQ(0, lstat(link.c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_NE(before, FileSha256(good_));

  const std::string readOnly = FileSha256(good_);
  ASSERT_EQ(0, chmod(good_.c_str(), 0444));
  const std::string listing = FolderListing();
  for (const std::string& image : {good_, link}) {
    run = Varsmm("set " + image + set + "02", true);
    SCOPED_TRACE(image + "\n" + run.err);
    EXPECT_EQ(2, run.exitCode);
    EXPECT_EQ("varsmm: cannot write " + image + ": the file is read-only\n", run.err);
    EXPECT_EQ(readOnly, FileSha256(good_));
    EXPECT_EQ(listing, FolderListing());
  }
  ASSERT_EQ(0, chmod(good_.c_str(), 0644));

  const std::string dangling = Path("dangling.img");
  ASSERT_EQ(0, symlink(Path("absent/x.img").c_str(), dangling.c_str()));
  run = Varsmm("create " + dangling, true);
  EXPECT_EQ(2, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("cannot write " + dangling)) << run.err;
  ASSERT_EQ(0, lstat(dangling.c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

}  // namespace

namespace {

// The habits of efivarfs: a variable as one Name-GUID word, short GUID names, files in the
// efivarfs form (attributes word, then data), and standard input for --file -.
TEST_F(ImageSafetyTest, EfivarfsFormsAndNamesWork) {
  const std::string copy = Path("copy.img");
  // Every way of naming Lang in the global namespace reads the same variable.
  for (const char* name :
       {"Lang 8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "Lang-8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
        "Lang-8be4df61-93ca-11d2-aa0d-00e098032b8c", "Lang global", "Lang-global", "Lang GLOBAL",
        "Lang"}) {
    const ToolRun run = Varsmm("get " + good_ + " " + std::string(name) + " --raw", true);
    EXPECT_EQ(0, run.exitCode) << name << "\n" << run.err;
    EXPECT_EQ(std::string("eng\0", 4), run.out) << name;
  }
  // A file as efivarfs holds it: copied out of one image and into another as it is.
  ToolRun run = Varsmm("get " + good_ + " Lang-global --efivarfs > " + Path("Lang-efivarfs"), true);
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ((std::vector<uint8_t>{0x07, 0, 0, 0, 'e', 'n', 'g', 0}),
            test::FileBytes(Path("Lang-efivarfs")));
  run = Varsmm("set " + copy + " Lang-global --efivarfs " + Path("Lang-efivarfs"), true);
  ASSERT_EQ(0, run.exitCode) << run.err;
  run = Varsmm("get " + copy + " Lang-global --efivarfs", true);
  EXPECT_EQ(std::string("\x07\0\0\0eng\0", 8), run.out);
  // The setup variables' GUIDs by their names; data from standard input.
  run = Varsmm("set " + copy + " Mine-Setup --attrs NV,BS --file -", true, "printf 'AB' | ");
  ASSERT_EQ(0, run.exitCode) << run.err;
  run = Varsmm("get " + copy + " Mine EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 --raw", true);
  EXPECT_EQ("AB", run.out);
  // An efivarfs file too short for its attribute word.
  test::WriteBytes(Path("short"), {0x07, 0x00});
  run = Varsmm("set " + copy + " Lang-global --efivarfs " + Path("short"), true);
  EXPECT_EQ(2, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("4-byte attribute word")) << run.err;
}

}  // namespace
