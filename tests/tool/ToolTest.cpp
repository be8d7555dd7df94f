// The varsmm tool as a user runs it: output, errors and exit codes, and the flash image files it
// reads and writes with the whole VarSmm driver booted over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/FirmwareVolume.h"
#include "host/FlashArea.h"
#include "host/FlashImageFile.h"
#include "host/GuidText.h"
#include "tests/support/StoreImageBuilder.h"
#include "tests/tool/ToolRunner.h"

namespace {

using test::Lines;
using test::ToolRun;
using test::Varsmm;

// The parameter is text put at the end of the fieldmap command line, so an empty one tests the
// command with no option at all. The class needs no temporary folder, because the commands run on
// it name no image file.
class FieldMapToolTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FieldMapToolTest, PrintsAHeaderAndOneAlignedRowPerField) {
  const ToolRun run = Varsmm(std::string("fieldmap MeSetup ") + GetParam());
  ASSERT_EQ(0, run.exitCode) << run.out;
  // One header line plus 53 rows makes 54 lines. With rows counted from 0 the last index is 52,
  // which fits the CseDataResilience check at the end of this test.
  EXPECT_EQ(1u + 53u, Lines(run.out));
  // find() gives 0 for a match at the very start, so comparing with 0u is a "starts with" check.
  // The other tests in this file use the same form for the first words of a message.
  EXPECT_EQ(0u, run.out.find("Index  Name")) << run.out;
  // Columns are aligned: the offset starts at the same place on every line.
  const size_t offsetColumn = run.out.find("Offset");
  // The header goes through this loop too. If it held no "Offset", offsetColumn would be npos and
  // the length check would fail on the first line, before any character is indexed.
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // This has to be an ASSERT: the two checks after it index the line at offsetColumn - 1 and
    // offsetColumn, which a shorter line does not have.
    ASSERT_GT(line.size(), offsetColumn) << line;
    EXPECT_EQ(' ', line[offsetColumn - 1]) << line;
    EXPECT_NE(' ', line[offsetColumn]) << line;
  }
  EXPECT_NE(std::string::npos, run.out.find("MeSetupRevision"));
  // The leading newline ties 52 to the start of a row, so an index that merely ends in 52, such as
  // 152, cannot match.
  EXPECT_NE(std::string::npos, run.out.find("\n52     CseDataResilience"));
}

// No name generator is given here, so gtest numbers the two instances: /0 is the run without an
// option and /1 the run with --native.
INSTANTIATE_TEST_SUITE_P(BothForms, FieldMapToolTest, ::testing::Values("", "--native"));

// Code 3 stands for SaSetup in the list of valid tables that the next test expects. The lower-case
// "sasetup" shows that the case of the name does not matter, and equal output shows that both
// spellings choose the same table.
TEST(FieldMapTool, AcceptsCodesAndNames) {
  const ToolRun byCode = Varsmm("fieldmap 3");
  const ToolRun byName = Varsmm("fieldmap sasetup");
  ASSERT_EQ(0, byCode.exitCode) << byCode.out;
  EXPECT_EQ(byCode.out, byName.out);
  // One header line and 1279 field rows, 1280 lines together. The count changes with the SaSetup
  // table.
  EXPECT_EQ(1u + 1279u, Lines(byCode.out));
}

// The valid codes run from 0 to 4, so 5 is the first one past the end. The other inputs are an
// unknown name, a negative number, a hex number and an empty argument.
TEST(FieldMapTool, RefusesUnknownTablesWithOneLineNamingTheValidOnes) {
  for (const char* bad : {"5", "Bogus", "-1", "0x10", ""}) {
    // The single quotes are for the shell that Varsmm goes through: without them the empty case
    // would pass no argument at all instead of an empty one.
    const ToolRun run = Varsmm(std::string("fieldmap '") + bad + "'");
    EXPECT_EQ(2, run.exitCode) << bad;
    // stderr is not split off here, so run.out holds both streams and one line means that nothing
    // else was printed on either.
    EXPECT_EQ(1u, Lines(run.out)) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("0 Setup, 1 CpuSetup, 2 MeSetup, 3 SaSetup, 4 PchSetup"))
        << run.out;
  }
}

// Without --native the tool loads the driver from files, so a folder that does not exist stops it
// before any table is printed. That is exit code 2, the same as for a bad argument.
TEST(FieldMapTool, ReportsAMissingImage) {
  const ToolRun run = Varsmm("fieldmap Setup --efi-dir /nonexistent");
  EXPECT_EQ(2, run.exitCode);
  EXPECT_EQ(1u, Lines(run.out)) << run.out;
}

// --- Flash image commands ---

constexpr EFI_GUID kVendor = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// This must spell the same GUID as kVendor. The binary form goes into the images built here and
// the text form into command lines and list keys, so a change to one alone makes the lookups miss.
constexpr const char* kVendorText = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
constexpr const char* kOwnGuidText = "12345678-9ABC-DEF0-0123-456789ABCDEF";  // a vendor's own
// The GUID under which list shows StdDefaults and MfgDefaults, the two defaults variables that a
// first boot leaves visible.
constexpr const char* kDefaultsGuidText = "4599D26F-1A11-49B8-B91F-858745CFF824";
// 64 KiB, the size of each area in the images that ImageWithVariables builds.
constexpr size_t kArea = 0x10000;
// 256 KiB, the area size when no --size is given, both for create and for a writing command that
// makes a missing image. Such an image has two areas, so its file is 2 * 262144 = 524288 bytes
// long.
constexpr size_t kDefaultArea = 0x40000;

// One line of list's output.
struct Listed {
  // The comma-separated form that list prints, such as NV,BS,RT.
  std::string attributes;
  // The size of the variable's data in bytes, without its name.
  unsigned long long size = 0;
};

// list's output by "Name-GUID"; a line that is not "name attributes size" fails the test.
std::map<std::string, Listed> ParseList(const std::string& out) {
  // The checks in here are EXPECT, because a gtest ASSERT returns without a value and does not
  // compile in a function that returns a map. A bad line is therefore reported and the parsing
  // goes on with the next one.
  std::map<std::string, Listed> listed;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, rest;
    Listed entry;
    EXPECT_TRUE(words >> name >> entry.attributes >> entry.size) << line;
    // Reading a fourth word has to fail. This also catches a name that contains a space, since its
    // parts would shift into the following columns.
    EXPECT_FALSE(words >> rest) << line;
    // The count is checked before the entry is stored, because the assignment below would silently
    // replace the first of two equal names.
    EXPECT_EQ(0u, listed.count(name)) << "listed twice: " << line;
    listed[name] = entry;
  }
  return listed;
}

// An ASCII UTF-16 name as text.
std::string Ascii(const char16_t* name) {
  // Each UTF-16 unit is narrowed to one char, which keeps the text right for units below 0x80 and
  // no others. It serves the names of the platform's setup variables, not names such as Größe.
  std::string text;
  for (; *name != 0; ++name)
    text += static_cast<char>(*name);
  return text;
}

// Builds the "Name-GUID" form of list's first column, so the result can be looked up directly in
// the map that ParseList returns.
std::string SetupKey(const host::SetupVariableInfo& variable) {
  return Ascii(variable.name) + "-" + host::GuidToText(variable.guid);
}

// Adds to the temporary folder the building and checking of images that the tests below share.
// Each Varsmm call is a process of its own and boots anew where its command needs the driver, so
// the image file is what carries state from one call to the next.
class ImageToolTest : public test::ToolFolderTest {
 protected:
  static std::vector<uint8_t> Bytes(const std::string& path) { return test::FileBytes(path); }
  static void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    test::WriteBytes(path, bytes);
  }
  // Two areas: the first in use holding Lang (NV,BS) and Timeout (NV,BS,RT), the second superseded.
  std::string ImageWithVariables() {
    // The builder holds the first area alone. Its area layout is written at offset 0 of the
    // builder's bytes, and the variables are then appended to the store in the same buffer.
    test::StoreImageBuilder main(kArea, 96);
    host::FlashAreaLayout layout;
    layout.areaSize = kArea;
    host::WriteFlashArea(main.At(0), layout);
    // Four data bytes, the closing zero included; the tests expect them back as size 4 and as 65
    // 6E 67 00. No runtime flag is set, so list shows NV,BS.
    main.AppendVariable({u"Lang", kVendor, {'e', 'n', 'g', 0}});
    test::VariableContent timeout{u"Timeout", kVendor, {5, 0}};
    // This flag is the one difference in attributes between the two variables: with it Timeout is
    // listed as NV,BS,RT.
    timeout.options.extraFlags = NVAR_RUNTIME;
    main.AppendVariable(timeout);
    // The layout is used again for the second area with another state byte. The change has to come
    // after WriteFlashArea, or the first area would take the superseded state as well.
    layout.stateByte = 0xE0;
    std::vector<uint8_t> image = main.image();
    std::vector<uint8_t> spare = host::BuildFlashArea(layout);
    // The areas lie back to back in the file, the one in use first.
    image.insert(image.end(), spare.begin(), spare.end());
    const std::string path = Path("vars.img");
    Write(path, image);
    return path;
  }
  // What every first boot leaves visible: HwErrRecSupport, the two defaults variables, and each
  // setup variable of the platform's defaults, read through the defaults store.
  static void ExpectFirstBootVariables(const std::map<std::string, Listed>& listed) {
    const auto hwErr = listed.find("HwErrRecSupport-" + std::string(kVendorText));
    // The iterator is dereferenced below, so a missing entry has to stop here. An ASSERT in this
    // helper leaves the helper alone; the calling test is marked as failed but runs on.
    ASSERT_NE(listed.end(), hwErr);
    EXPECT_EQ("NV,BS,RT", hwErr->second.attributes);
    EXPECT_EQ(2u, hwErr->second.size);
    EXPECT_EQ(1u, listed.count("StdDefaults-" + std::string(kDefaultsGuidText)));
    EXPECT_EQ(1u, listed.count("MfgDefaults-" + std::string(kDefaultsGuidText)));
    for (const host::SetupVariableInfo& variable : host::PlatformSetupVariables()) {
      const auto found = listed.find(SetupKey(variable));
      ASSERT_NE(listed.end(), found) << SetupKey(variable);
      // Only the size is compared. The data is not shown by list, and ModeFlagsReachTheDriver
      // checks it for one setup variable.
      EXPECT_EQ(variable.size, found->second.size) << SetupKey(variable);
    }
  }
  // Counts the areas dump shows in use.
  size_t AreasInUse(const std::string& image) {
    // dump prints an AreaState for an area, and 0x0F is the value counted as in use. The function
    // returns a number, so a failing dump is reported with EXPECT and the counting still runs.
    const ToolRun dump = Varsmm("dump " + image);
    EXPECT_EQ(0, dump.exitCode) << dump.out;
    size_t count = 0;
    // The next search begins one character after the match, so it cannot find the same place
    // again; npos ends the loop, at once if there is no match.
    for (size_t at = dump.out.find("AreaState 0x0F"); at != std::string::npos;
         at = dump.out.find("AreaState 0x0F", at + 1))
      ++count;
    return count;
  }
};

// The driver as the tool boots it: the PE32+ image by default, or linked in with --native.
class FormToolTest : public ImageToolTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The text carries its own leading space, or is empty, so tests can append it straight after the
  // last argument of a command.
  std::string Form() const { return GetParam(); }
};

// A first boot formats and fills the erased image; list shows it, and saves it only with --write.
TEST_F(ImageToolTest, CreateMakesAnErasedImageThatTheFirstBootFormatsAndFills) {
  const std::string image = Path("new.img");
  // stderr is split off because create reports there what it made.
  const ToolRun create = Varsmm("create " + image, true);
  ASSERT_EQ(0, create.exitCode);
  EXPECT_EQ(0u, create.err.find("varsmm: made " + image)) << create.err;
  // The expected bytes come from the host library: the area size, and true for the second area.
  // Comparing with the whole file also proves its length.
  const std::vector<uint8_t> erased = host::NewFlashImage({kDefaultArea, true});
  EXPECT_EQ(erased, Bytes(image));
  ToolRun dump = Varsmm("dump " + image);
  ASSERT_EQ(0, dump.exitCode) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("AreaState 0x20"));
  // dump can read an image that no boot has formatted yet, and neither of its areas counts as in
  // use.
  EXPECT_EQ(0u, AreasInUse(image));

  ToolRun list = Varsmm("list " + image, true);
  ASSERT_EQ(0, list.exitCode) << list.out << list.err;
  // The note is compared as a whole and on stderr. Were it on stdout, ParseList would report it as
  // a malformed line.
  EXPECT_EQ(
      "varsmm: note: the first boot of an erased image formatted an area and filled it from "
      "the defaults; " +
          image + " is left as it was (--write saves it)\n",
      list.err);
  ExpectFirstBootVariables(ParseList(list.out));
  // The boot did its formatting in memory, so the file is still erased. The list --write that
  // follows is therefore a first boot again and prints the same note with a different ending.
  EXPECT_EQ(erased, Bytes(image));

  list = Varsmm("list " + image + " --write", true);
  ASSERT_EQ(0, list.exitCode) << list.out << list.err;
  EXPECT_EQ(
      "varsmm: note: the first boot of an erased image formatted an area and filled it from "
      "the defaults; saved to " +
          image + "\n",
      list.err);
  ExpectFirstBootVariables(ParseList(list.out));
  // The first boot puts one of the two areas into use and leaves the file's length as it was.
  EXPECT_EQ(1u, AreasInUse(image));
  EXPECT_EQ(2 * kDefaultArea, Bytes(image).size());
}

// A single area has to be enough for a first boot. The file is exactly the 65536 bytes asked for,
// 16 times the 4096 that --size must be a multiple of.
TEST_F(ImageToolTest, CreateTakesASizeAndOneArea) {
  const std::string image = Path("one.img");
  ASSERT_EQ(0, Varsmm("create " + image + " --size 65536 --no-spare").exitCode);
  EXPECT_EQ(65536u, Bytes(image).size());
  // The option stands before the image here and after it in the test above; both orders are
  // accepted.
  const ToolRun list = Varsmm("list --write " + image, true);
  ASSERT_EQ(0, list.exitCode) << list.out << list.err;
  ExpectFirstBootVariables(ParseList(list.out));
  const ToolRun dump = Varsmm("dump " + image);
  // dump counts areas from 0, so "Area 1" would be the second one, which --no-spare leaves out.
  EXPECT_EQ(std::string::npos, dump.out.find("Area 1")) << dump.out;
  EXPECT_EQ(1u, AreasInUse(image));
}

// Both forms of the driver make the same first boot: the same listing and the same flash bytes.
TEST_F(ImageToolTest, BothFormsMakeTheSameFirstBoot) {
  // Each form gets its own erased image, since --write turns the first boot into lasting content
  // and a second boot of the same file would not be a first boot.
  const std::string pe = Path("pe.img"), native = Path("native.img");
  ASSERT_EQ(0, Varsmm("create " + pe).exitCode);
  ASSERT_EQ(0, Varsmm("create " + native).exitCode);
  const ToolRun peList = Varsmm("list " + pe + " --write", true);
  // The linked driver needs no image file.
  const ToolRun nativeList =
      Varsmm("list " + native + " --write --native --efi-dir " + Path("no-efi"), true);
  ASSERT_EQ(0, peList.exitCode) << peList.out << peList.err;
  ASSERT_EQ(0, nativeList.exitCode) << nativeList.out << nativeList.err;
  ExpectFirstBootVariables(ParseList(peList.out));
  EXPECT_EQ(peList.out, nativeList.out);
  // The whole files are compared, so a difference in the area layout or in the erased space fails
  // as well, even where the listings agree.
  EXPECT_TRUE(Bytes(pe) == Bytes(native));
}

TEST_F(ImageToolTest, ListAndGetReadTheVariables) {
  const std::string image = ImageWithVariables();
  const ToolRun list = Varsmm("list " + image, true);
  ASSERT_EQ(0, list.exitCode) << list.out << list.err;
  const auto listed = ParseList(list.out);
  // The image was built with just Lang and Timeout in it, so the first-boot variables in this
  // listing come from the boot that list itself makes.
  ExpectFirstBootVariables(listed);
  // The counts are asserted before at() is used on the same key, so a missing variable ends the
  // test with the listing printed instead of with an exception.
  ASSERT_EQ(1u, listed.count("Lang-" + std::string(kVendorText))) << list.out;
  EXPECT_EQ("NV,BS", listed.at("Lang-" + std::string(kVendorText)).attributes);
  EXPECT_EQ(4u, listed.at("Lang-" + std::string(kVendorText)).size);
  ASSERT_EQ(1u, listed.count("Timeout-" + std::string(kVendorText))) << list.out;
  EXPECT_EQ("NV,BS,RT", listed.at("Timeout-" + std::string(kVendorText)).attributes);
  EXPECT_EQ(2u, listed.at("Timeout-" + std::string(kVendorText)).size);
  // The columns line up: the attributes start two columns after the longest name on every line.
  size_t longest = 0;
  for (const auto& [key, entry] : listed)
    longest = std::max(longest, key.size());
  // If the longest name has 40 characters, every line must have spaces at positions 40 and 41 and
  // start its attributes at 42. The length check comes first because position longest + 2 is
  // indexed.
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GT(line.size(), longest + 2) << line;
    EXPECT_EQ("  ", line.substr(longest, 2)) << line;
    EXPECT_NE(' ', line[longest + 2]) << line;
  }

  const ToolRun get = Varsmm("get " + image + " Lang " + kVendorText + " --hex");
  ASSERT_EQ(0, get.exitCode) << get.out;
  // The first line repeats the key, the attributes and the size; the hex dump follows, with the
  // offset at the start of its row.
  EXPECT_EQ(0u, get.out.find("Lang-" + std::string(kVendorText) + "  NV,BS  4 bytes\n")) << get.out;
  EXPECT_NE(std::string::npos, get.out.find("00000000  65 6E 67 00 ")) << get.out;
  const ToolRun raw = Varsmm("get " + image + " Lang " + std::string(kVendorText) + " --raw", true);
  ASSERT_EQ(0, raw.exitCode);
  // The length 4 is given explicitly because a string made from the bare literal would stop at the
  // zero byte and lose it.
  EXPECT_EQ(std::string("eng\0", 4), raw.out);

  const ToolRun dump = Varsmm("dump " + image);
  EXPECT_NE(std::string::npos, dump.out.find("NVAR")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("Timeout")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find(std::string(kVendorText))) << dump.out;
}

// A name longer than list's first name area: the walk asks again with the size the handler needs
// and goes on past it.
TEST_F(ImageToolTest, ListReadsANameLongerThanItsFirstNameArea) {
  // 700 characters are 1400 bytes in UTF-16, or 1402 with the terminator. The second variable,
  // After, is there to show that the walk still goes on once the long name has been read.
  const std::string image = Path("long.img");
  const std::string longName(700, 'N');
  ASSERT_EQ(
      0, Varsmm("set " + image + " " + longName + " " + kOwnGuidText + " --attrs NV,BS --data 0102",
                true)
             .exitCode);
  ASSERT_EQ(
      0, Varsmm("set " + image + " After " + kOwnGuidText + " --attrs NV,BS --data 03").exitCode);
  // The two set commands have already made and saved the first boot, so list prints no note and
  // its merged output can be parsed as it is.
  const ToolRun list = Varsmm("list " + image);
  ASSERT_EQ(0, list.exitCode) << list.out;
  const auto listed = ParseList(list.out);
  ExpectFirstBootVariables(listed);
  EXPECT_EQ(2u, listed.at(longName + "-" + kOwnGuidText).size);
  EXPECT_EQ(1u, listed.at("After-" + std::string(kOwnGuidText)).size);
}

TEST_F(ImageToolTest, BadInputIsOneLineAndExitTwoAUefiErrorIsNamedAndExitOne) {
  const std::string image = ImageWithVariables();
  // 5000 bytes of one repeated value form a file that exists and can be read, so the refusal is
  // about its content.
  Write(Path("junk.img"), std::vector<uint8_t>(5000, 0x11));
  struct Case {
    std::string arguments;
    int exitCode;
    const char* says;
  };
  // Exit 1 means the driver answered with an EFI status; exit 2 means the tool stopped over its
  // arguments or files. The set row needs a folder that does not exist, since set would make a
  // merely missing image. 5000 is refused as a size because it lies between 4096 and 8192.
  const Case cases[] = {
      {"get " + image + " Missing " + kVendorText, 1, "EFI_NOT_FOUND"},
      {"get " + image + " Lang not-a-guid", 2, "malformed GUID"},
      {"list " + Path("no-such-dir/absent.img"), 2, "cannot read"},
      {"set " + Path("no-such-dir/absent.img") + " A " + kOwnGuidText + " --attrs NV,BS --data 00",
       2, "cannot write"},
      {"list " + Path("junk.img"), 2, "not a flash image"},
      {"dump " + Path("junk.img"), 2, "not a flash image"},
      {"list " + image + " --efi-dir " + Path("no-efi"), 2, "no-efi"},
      {"create " + image, 2, "already exists"},
      {"create " + Path("odd.img") + " --size 5000", 2, "multiple of 4096"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Varsmm(c.arguments);
    EXPECT_EQ(c.exitCode, run.exitCode) << c.arguments << "\n" << run.out;
    // One line over both streams: the message is not accompanied by usage text or a partial
    // result.
    EXPECT_EQ(1u, Lines(run.out)) << c.arguments << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.says)) << c.arguments << "\n" << run.out;
  }
}

// Only the writing commands make a missing image, and say so; for the others a missing image is an
// error and no file appears. What the first boot wrote reaches the file only when the request
// succeeded.
TEST_F(ImageToolTest, OnlyWritingCommandsMakeAMissingImage) {
  const std::string vendor = kVendorText;
  struct Case {
    const char* command;
    std::string arguments;  // after the image
    int exitCode;
    bool made;
  };
  // The last two rows start on a missing image, boot and are refused by the driver: exit 1, and no
  // file may remain. The row at index 5, the set that succeeds, makes first5.img, which is read
  // again after the loop, so a row inserted above it shifts that name.
  const Case cases[] = {
      {"list", "", 2, false},
      {"query", " --attrs NV,BS,RT", 2, false},
      {"get", " HwErrRecSupport " + vendor + " --raw", 2, false},
      {"policy", "", 2, false},
      {"dump", "", 2, false},
      {"set", " Lang " + vendor + " --attrs NV,BS,RT --data 00", 0, true},
      {"set", " Lang " + vendor + " --attrs RT --data 00", 1, false},
      {"delete", " Missing " + vendor + " --native", 1, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each row has a file name of its own, so an image made by one row cannot turn another row's
    // missing image into an existing one.
    const std::string image = Path("first" + std::to_string(i) + ".img");
    const ToolRun run = Varsmm(std::string(c.command) + " " + image + c.arguments, true);
    SCOPED_TRACE(std::string(c.command) + c.arguments + "\n" + run.out + run.err);
    EXPECT_EQ(c.exitCode, run.exitCode);
    EXPECT_EQ(c.made, Exists(image));
    if (c.made) {
      EXPECT_EQ(0u, run.err.find("varsmm: " + image + " did not exist: made a new image"));
      EXPECT_EQ(2 * kDefaultArea, Bytes(image).size());
    } else if (c.exitCode == 2) {
      EXPECT_NE(std::string::npos, run.err.find("cannot read " + image));
    }
  }

  // The second use finds the image and says nothing about it.
  const ToolRun again = Varsmm("list " + Path("first5.img"), true);
  EXPECT_EQ(0, again.exitCode);
  // An empty stderr also shows that set saved its first boot: an image that was still erased would
  // bring the first-boot note.
  EXPECT_EQ("", again.err);

  // Input refused before the boot makes no image.
  for (const std::string& arguments :
       {"set " + Path("none.img") + " Lang not-a-guid --attrs NV --data 00",
        "set " + Path("none.img") + " Lang global --attrs NV --data 00 --phase x",
        "delete " + Path("none.img") + " Lang global --mode x"}) {
    // The inputs are a malformed GUID, an unknown phase and an unknown mode. Both set and delete
    // would otherwise go on to boot a missing image, so the file's absence is checked after each.
    EXPECT_EQ(2, Varsmm(arguments).exitCode) << arguments;
    EXPECT_FALSE(Exists(Path("none.img"))) << arguments;
  }
}

// --- Writing commands ---

// The round trip a user makes: every command over one image, each a fresh boot of the driver.
TEST_P(FormToolTest, SetGetListAppendQueryAndDeleteRoundTrip) {
  const std::string image = Path("rw.img");
  ASSERT_EQ(0, Varsmm("create " + image + " --size 65536").exitCode);
  const std::string vendor = kVendorText;
  const std::string form = Form();

  ToolRun run =
      Varsmm("set " + image + " Lang " + vendor + " --attrs NV,BS,RT --data 656E6700" + form);
  ASSERT_EQ(0, run.exitCode) << run.out;
  // A successful set prints nothing, on stderr either, because both streams are merged here. The
  // image exists already, so there is no message about making one.
  EXPECT_EQ("", run.out);
  run = Varsmm("get " + image + " Lang " + vendor + " --raw" + form);
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ(std::string("eng\0", 4), run.out);

  // A name beyond ASCII under a vendor's own GUID, data from a file, lower-case attribute names.
  const std::string other = kOwnGuidText;
  // The zero byte and 0xFF show that --file takes the content as binary and does not stop at a
  // zero or convert text.
  Write(Path("blob.bin"), {0x00, 0xFF, 0x10});
  run = Varsmm("set " + image + " Größe " + other + " --attrs nv,bs --file " + Path("blob.bin") +
               form);
  ASSERT_EQ(0, run.exitCode) << run.out;
  run = Varsmm("list " + image + form);
  ASSERT_EQ(0, run.exitCode) << run.out;
  auto listed = ParseList(run.out);
  ExpectFirstBootVariables(listed);
  // operator[] makes an empty entry for a missing key, so a lost variable shows up as a failed
  // comparison and not as an exception.
  EXPECT_EQ("NV,BS,RT", listed["Lang-" + vendor].attributes);
  EXPECT_EQ(4u, listed["Lang-" + vendor].size);
  EXPECT_EQ("NV,BS", listed["Größe-" + other].attributes);
  EXPECT_EQ(3u, listed["Größe-" + other].size);
  run = Varsmm("get " + image + " Größe " + other + form);
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("00000000  00 FF 10 ")) << run.out;

  run = Varsmm("set " + image + " Lang " + vendor + " --attrs NV,BS,RT --data 2D4742 --append" +
               form);
  ASSERT_EQ(0, run.exitCode) << run.out;
  run = Varsmm("get " + image + " Lang " + vendor + " --raw" + form);
  // Appending 2D 47 42 to the four stored bytes gives seven. The old zero byte stays in the
  // middle, because append works on raw data and knows nothing of strings.
  EXPECT_EQ(std::string("eng\0-GB", 7), run.out);

  run = Varsmm("query " + image + " --attrs NV,BS,RT" + form);
  ASSERT_EQ(0, run.exitCode) << run.out;
  unsigned long long maximumStorage = 0, remaining = 0, maximumVariable = 0;
  // sscanf returns the number of values converted, and it stops at the first label that does not
  // match. Getting 3 therefore checks the names and their order; the line count below excludes
  // further output.
  ASSERT_EQ(3, std::sscanf(run.out.c_str(),
                           "MaximumVariableStorageSize %llu\nRemainingVariableStorageSize "
                           "%llu\nMaximumVariableSize %llu\n",
                           &maximumStorage, &remaining, &maximumVariable))
      << run.out;
  EXPECT_EQ(3u, Lines(run.out));
  // The maximum is the size of the area given to create. The remaining space must be smaller after
  // the first boot has filled in its variables, and the largest single variable must be smaller
  // than what remains.
  EXPECT_EQ(65536u, maximumStorage);
  EXPECT_LT(remaining, 65536u - 96u);
  EXPECT_GT(remaining, 0u);
  EXPECT_LT(maximumVariable, remaining);

  run = Varsmm("delete " + image + " Lang " + vendor + form);
  ASSERT_EQ(0, run.exitCode) << run.out;
  // get is a new boot over the saved file, so EFI_NOT_FOUND here means that the deletion reached
  // the flash and not just the memory of the boot that made it.
  run = Varsmm("get " + image + " Lang " + vendor + form);
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos, run.out.find("EFI_NOT_FOUND")) << run.out;
  run = Varsmm("list " + image + form);
  listed = ParseList(run.out);
  EXPECT_EQ(0u, listed.count("Lang-" + vendor)) << run.out;
  EXPECT_EQ(1u, listed.count("Größe-" + other)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(BothForms, FormToolTest, ::testing::Values("", " --native"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // gtest accepts letters, digits and underscores in a test name and no
                           // empty suffix, so neither parameter could serve as its own name.
                           return std::string(info.param).empty() ? "Pe" : "Native";
                         });

// --mode sets the NvStoreHob's mode flags: the order in which the defaults stores and the NvStore
// are searched, the rebuild from the defaults, and a store whose changes stay in memory.
TEST_F(ImageToolTest, ModeFlagsReachTheDriver) {
  const host::SetupVariableInfo& setup = host::PlatformSetupVariables().at(0);
  const std::string name = Ascii(setup.name), guid = host::GuidToText(setup.guid);
  const std::vector<uint8_t> standard = host::SetupDefaultData(setup, false);
  const std::vector<uint8_t> manufacturing = host::SetupDefaultData(setup, true);
  // Three different values are needed, so that the bytes read tell which source answered.
  // Inverting the first byte, 0x00 to 0xFF for example, always makes own differ from standard; its
  // difference from manufacturing depends on the platform's data and is asserted.
  std::vector<uint8_t> own = standard;
  own.at(0) = static_cast<uint8_t>(~own[0]);
  ASSERT_NE(standard, manufacturing);
  ASSERT_NE(own, manufacturing);

  const std::string image = Path("modes.img");
  ASSERT_EQ(0, Varsmm("create " + image).exitCode);
  ToolRun run = Varsmm("list " + image, true);
  ASSERT_EQ(0, run.exitCode) << run.err;
  // The attributes are taken from the listing because a write to an existing variable must repeat
  // them: a set of the NV variable Lang with BS alone is refused in a later test.
  const std::string attributes = ParseList(run.out)[name + "-" + guid].attributes;
  Write(Path("own.bin"), own);
  run = Varsmm("set " + image + " " + name + " " + guid + " --attrs " + attributes + " --file " +
               Path("own.bin"));
  ASSERT_EQ(0, run.exitCode) << run.out;
  run = Varsmm("set " + image + " Lang " + kVendorText + " --attrs NV,BS,RT --data 656E6700");
  ASSERT_EQ(0, run.exitCode) << run.out;
  // Each call boots the driver anew with the given mode. stderr is split off so that a note cannot
  // get in among the raw bytes.
  const auto readSetup = [&](const std::string& options) {
    const ToolRun get = Varsmm("get " + image + " " + name + " " + guid + " --raw" + options, true);
    EXPECT_EQ(0, get.exitCode) << options << "\n" << get.out;
    return std::vector<uint8_t>(get.out.begin(), get.out.end());
  };

  struct Case {
    const char* options;
    const std::vector<uint8_t>& reads;
  };
  // The rows pair names with numbers: 4 reads the same as defaults-first and 0x1 the same as
  // manufacturing. Names are accepted in either case and joined by commas, and memory-only still
  // reads the value stored in the file.
  const Case cases[] = {
      {"", own},
      {" --mode 0", own},
      {" --mode defaults-first", standard},
      {" --mode 4", standard},
      {" --mode manufacturing", manufacturing},
      {" --mode Manufacturing,defaults-first", manufacturing},
      {" --mode 0x1 --native", manufacturing},
      {" --mode memory-only", own},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(readSetup(c.options) == c.reads) << c.options;

  // Memory only: the write succeeds, but neither the file nor the next boot sees it.
  const std::vector<uint8_t> before = Bytes(image);
  run = Varsmm("set " + image + " Kept " + kOwnGuidText + " --attrs NV,BS --data 01" +
               " --mode memory-only");
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_TRUE(Bytes(image) == before);
  EXPECT_EQ(1, Varsmm("get " + image + " Kept " + kOwnGuidText).exitCode);

  // A rebuild returns the setup variable to its default and keeps Lang, which has none; a reading
  // command saves it only with --write.
  EXPECT_TRUE(readSetup(" --mode rebuild") == standard);
  EXPECT_TRUE(Bytes(image) == before);
  // A read without the rebuild still gives own, so the rebuild before it took place in memory
  // alone. The saved rebuild has to come last, because it replaces own in the file for good.
  EXPECT_TRUE(readSetup("") == own);
  EXPECT_TRUE(readSetup(" --mode rebuild --write") == standard);
  EXPECT_TRUE(Bytes(image) != before);
  EXPECT_TRUE(readSetup("") == standard);
  run = Varsmm("get " + image + " Lang " + kVendorText + " --raw");
  EXPECT_EQ(std::string("eng\0", 4), run.out);
}

// --phase brings the platform to that point before the command; from runtime on, a variable
// without runtime access is neither listed nor read, and no such variable can be written.
TEST_F(ImageToolTest, PhasesAreReachedBeforeTheCommand) {
  const std::string image = Path("phases.img");
  const std::string own = kOwnGuidText;
  ASSERT_EQ(
      0, Varsmm("set " + image + " BootOnly " + own + " --attrs NV,BS --data 01", true).exitCode);
  ASSERT_EQ(0,
            Varsmm("set " + image + " Everywhere " + own + " --attrs NV,BS,RT --data 02").exitCode);
  struct Case {
    const char* phase;
    bool bootServices;  // boot services are still there
  };
  // The second spelling of runtime shows that phase names are accepted in either case. With both
  // driver forms the table gives ten passes over one image.
  const Case cases[] = {
      {"dxe", true},      {"ready-to-lock", true}, {"ready-to-boot", true},
      {"runtime", false}, {"Runtime", false},
  };
  for (const char* form : {"", " --native"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.phase) + form);
      const std::string options = std::string(" --phase ") + c.phase + form;
      const ToolRun list = Varsmm("list " + image + options);
      ASSERT_EQ(0, list.exitCode) << list.out;
      const auto listed = ParseList(list.out);
      EXPECT_EQ(1u, listed.count("Everywhere-" + own));
      EXPECT_EQ(1u, listed.count("HwErrRecSupport-" + std::string(kVendorText)));
      // The count is turned into a bool, so one line checks both directions: listed while boot
      // services exist, absent from runtime on.
      EXPECT_EQ(c.bootServices, listed.count("BootOnly-" + own) == 1) << list.out;
      const ToolRun get = Varsmm("get " + image + " BootOnly " + own + options);
      EXPECT_EQ(c.bootServices ? 0 : 1, get.exitCode) << get.out;

      // The bytes are read again in every pass, since the set of an earlier pass may have changed
      // the file. The value 04 marks the writes that have to be refused.
      const std::vector<uint8_t> before = Bytes(image);
      const ToolRun set = Varsmm("set " + image + " Later " + own + " --attrs NV,BS --data " +
                                 (c.bootServices ? "03" : "04") + options);
      EXPECT_EQ(c.bootServices ? 0 : 1, set.exitCode) << set.out;
      if (!c.bootServices) {
        EXPECT_NE(std::string::npos, set.out.find("EFI_INVALID_PARAMETER")) << set.out;
        EXPECT_TRUE(Bytes(image) == before);
      }
    }
  }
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
  // Builds a set command for Lang on the given image. The parameter hides the outer image on
  // purpose of the call: rows pass either image or fresh.
  const auto set = [&](const std::string& image, const std::string& rest) {
    return "set " + image + " Lang " + vendor + " " + rest;
  };
  // The table goes from arguments the tool refuses, exit 2, to requests the driver refuses, exit
  // 1. The printf row passes the single byte 0xC3 (octal 303), which opens a two-byte UTF-8
  // sequence that never ends. 0x100000000 is the first value that does not fit in 32 bits.
  const Case cases[] = {
      {set(image, "--attrs NV,BS --data 0G"), 2, "no hex digit"},
      {set(image, "--attrs NV,BS --data ABC"), 2, "pairs of hex digits"},
      {set(image, "--attrs NV,XX --data 00"), 2, "unknown attribute 'XX'"},
      {set(image, "--attrs NV,,BS --data 00"), 2, "empty attribute"},
      {set(image, "--data 00"), 2, "set needs --attrs"},
      {set(image, "--attrs NV,BS"), 2, "needs --data or --file"},
      {set(image, "--attrs NV,BS --data 00 --file x"), 2, "--data excludes --file"},
      {set(image, "--attrs NV,BS --file " + Path("absent.bin")), 2, "cannot read"},
      {set(image, "--attrs"), 2, "--attrs: 1 required"},
      {set(image, "--attrs NV,BS --data 00 --force"), 2, "not expected: --force"},
      {"set " + image + " Own --attrs NV,BS --data 00", 2, "no GUID for 'Own'"},
      {"set " + image + " \"$(printf '\\303')\" " + vendor + " --attrs NV,BS --data 00", 2,
       "not valid UTF-8"},
      {"set " + image + " Lang not-a-guid --attrs NV,BS --data 00", 2, "malformed GUID"},
      {"delete " + image + " Own", 2, "no GUID for 'Own'"},
      {"delete " + image, 2, "VARIABLE is required (see varsmm delete --help)"},
      {"query " + image, 2, "--attrs is required"},
      {"query " + image + " --attrs RX", 2, "unknown attribute 'RX'"},
      // Boot options that name nothing.
      {"list " + image + " --mode bogus", 2, "unknown mode 'bogus'"},
      {"list " + image + " --mode rebuild,,manufacturing", 2, "empty item in --mode"},
      {"list " + image + " --mode 0x100000000", 2, "unknown mode '0x100000000'"},
      {"list " + image + " --mode -1", 2, "unknown mode '-1'"},
      {set(image, "--attrs NV,BS --data 00 --mode"), 2, "--mode: 1 required"},
      {"get " + image + " Lang " + vendor + " --phase boot", 2, "unknown phase 'boot'"},
      {"delete " + image + " Lang " + vendor + " --phase ''", 2, "unknown phase ''"},
      {"query " + image + " --attrs NV,BS --phase", 2, "--phase: 1 required"},
      {"dump " + image + " --native", 2, "not expected: --native"},
      // The driver refuses: exit 1 with the status, nothing saved, not even the first boot.
      {"delete " + image + " Missing " + vendor, 1, "EFI_NOT_FOUND"},
      {"delete " + fresh + " Missing " + vendor, 1, "EFI_NOT_FOUND"},
      {"get " + fresh + " Missing " + vendor + " --native", 1, "EFI_NOT_FOUND"},
      {set(fresh, "--attrs RT --data 00"), 1, "EFI_INVALID_PARAMETER"},
      {set(image, "--attrs BS --data 00"), 1, "EFI_INVALID_PARAMETER"},  // NV variable, volatile
      {"set " + image + " Own " + kOwnGuidText + " --attrs NV,BS --data 00 --phase runtime", 1,
       "EFI_INVALID_PARAMETER"},
      {"query " + image + " --attrs NV", 1, "EFI_INVALID_PARAMETER"},
      {"query " + fresh + " --attrs NV --native", 1, "EFI_INVALID_PARAMETER"},
  };
  const std::vector<uint8_t> freshBefore = Bytes(fresh);
  const std::vector<uint8_t> imageBefore = Bytes(image);
  for (const Case& c : cases) {
    const ToolRun run = Varsmm(c.arguments);
    EXPECT_EQ(c.exitCode, run.exitCode) << c.arguments << "\n" << run.out;
    EXPECT_EQ(1u, Lines(run.out)) << c.arguments << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.says)) << c.arguments << "\n" << run.out;
    // Both files are compared after every row, whichever one the row names, so a change is
    // reported next to the command that made it.
    EXPECT_TRUE(Bytes(fresh) == freshBefore) << c.arguments;
    EXPECT_TRUE(Bytes(image) == imageBefore) << c.arguments;
  }
}

// --- Variable policies ---

// policy boots the driver and prints the table it dumps through the policy SMI: on a first boot
// the two lock-now policies of start-up, in both forms and at every phase, with nothing saved.
TEST_F(ImageToolTest, PolicyPrintsTheStartUpLocksOfAFirstBoot) {
  const std::vector<uint8_t> erased = host::NewFlashImage({kDefaultArea, true});
  // The bounds 0 and 4294967295 are the lowest and highest 32-bit values. The shorter name is
  // padded to the longer one: ZolPeiVarStr has 12 characters and HwErrRecSupport 15, so five
  // spaces follow it, three of padding and two between columns. The order of the rows is part of
  // the check.
  const std::string expected =
      "8BE4DF61-93CA-11D2-AA0D-00E098032B8C  HwErrRecSupport  0  4294967295  -  -  now\n"
      "01368881-C4AD-4B1D-B631-D57A8EC8DB6B  ZolPeiVarStr     0  4294967295  -  -  now\n";
  const std::string fresh = Path("policy.img");
  ASSERT_EQ(0, Varsmm("create " + fresh).exitCode);
  // One file serves all four runs because policy saves nothing, so each run meets an erased image
  // and makes a first boot again.
  for (const char* options : {"", " --native", " --phase ready-to-lock", " --phase runtime"}) {
    SCOPED_TRACE(options);
    const ToolRun run = Varsmm("policy " + fresh + options, true);
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ(0u, run.err.find("varsmm: note: the first boot of an erased image")) << run.err;
    EXPECT_TRUE(Bytes(fresh) == erased);
  }
  // Over an image in use the table is the same and the file is left as it was.
  const std::string image = ImageWithVariables();
  const std::vector<uint8_t> before = Bytes(image);
  const ToolRun run = Varsmm("policy " + image, true);
  EXPECT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(expected, run.out);
  EXPECT_TRUE(Bytes(image) == before);
}

TEST_F(ImageToolTest, PolicyRefusesBadArgumentsInOneLine) {
  const std::string image = ImageWithVariables();
  struct Case {
    std::string arguments;
    const char* says;
  };
  const Case cases[] = {
      {"policy", "IMAGE is required"},
      {"policy " + image + " extra", "not expected: extra"},
      {"policy " + image + " --raw", "not expected: --raw"},
      {"policy " + image + " --phase boot", "unknown phase 'boot'"},
      {"policy " + image + " --efi-dir " + Path("no-efi"), "no-efi"},
      {"policy " + Path("junk.img"), "not a flash image"},
  };
  // The rows above hold just the path, so the file can be written after the table, as long as it
  // exists before the loop starts.
  Write(Path("junk.img"), std::vector<uint8_t>(5000, 0x11));
  for (const Case& c : cases) {
    const ToolRun run = Varsmm(c.arguments);
    // Each row is refused by the tool itself with exit 2. The driver's own refusals, which exit
    // with 1, have no row here.
    EXPECT_EQ(2, run.exitCode) << c.arguments << "\n" << run.out;
    EXPECT_EQ(1u, Lines(run.out)) << c.arguments << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.says)) << c.arguments << "\n" << run.out;
  }
}

}  // namespace
