// varsmm map: the picture of a store read from the file, with current, superseded and deleted
// records, free space and the GuidStore, the share a reclaim would recover, and the SVG picture.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/tool/ToolRunner.h"

namespace {

using test::ToolRun;
using test::Varsmm;

constexpr const char* kA = "A-12345678-9ABC-DEF0-0123-456789ABCDEF";
constexpr const char* kB = "B-12345678-9ABC-DEF0-0123-456789ABCDEF";

class MapTest : public test::ToolFolderTest {};

TEST_F(MapTest, ShowsHowEveryRecordStandsAndWhatAReclaimRecovers) {
  const std::string image = Path("map.img");
  ASSERT_EQ(0, Varsmm("create " + image + " --size 65536").exitCode);
  // A with two updates (a chain of three records), B written and deleted.
  const std::string script = std::string("set ") + kA + " --attrs NV,BS --data 01\n" + "set " + kA +
                             " --attrs NV,BS --data 0203\n" + "set " + kA +
                             " --attrs NV,BS --data 04\n" + "set " + kB +
                             " --attrs NV,BS --data 0506\n" + "delete " + kB + "\n";
  test::WriteText(Path("script.txt"), script);
  ASSERT_EQ(0, Varsmm("run " + image + " " + Path("script.txt")).exitCode);
  const std::string before = test::FileSha256(image);

  const ToolRun run = Varsmm("map " + image + " --records --svg " + Path("map.svg"), true);
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ("", run.err);
  EXPECT_EQ(before, test::FileSha256(image));
  const std::string& out = run.out;
  EXPECT_EQ(0u, out.find("Area 0 (first), 65536 bytes, state 0x0F\n  [#")) << out;
  EXPECT_NE(std::string::npos, out.find("Area 1 (second), 65536 bytes, state 0x1F")) << out;
  EXPECT_NE(std::string::npos, out.find("superseded  ")) << out;
  // The first record of A and its first continuation hold older values; B's record is deleted.
  EXPECT_NE(std::string::npos, out.find("2 records")) << out;
  EXPECT_NE(std::string::npos, out.find("x  deleted      ")) << out;
  // What a reclaim recovers: A's two continuations (12 and 11 bytes: its compacted record is as
  // large as its first one) and the whole deleted record of B (15 bytes).
  std::istringstream lines(out);
  size_t recovered = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  a reclaim would recover about ", 0) == 0 && recovered == 0)
      recovered = std::stoul(line.substr(32));
  }
  EXPECT_EQ(12u + 11u + 15u, recovered) << out;
  // Every record is listed with how it stands, a continuation with the chain it belongs to.
  EXPECT_NE(std::string::npos, out.find("deleted     B #2")) << out;
  EXPECT_NE(std::string::npos, out.find("current     (data only) (chain of 0x")) << out;

  const std::string svg = ReadAllOf("cat '" + Path("map.svg") + "'");
  EXPECT_EQ(0u, svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
  EXPECT_NE(std::string::npos, svg.find("<title>deleted: B #2")) << svg;
  EXPECT_NE(std::string::npos, svg.find("<title>GuidStore: 3 GUIDs")) << svg;
  EXPECT_EQ(svg.size() - 7, svg.rfind("</svg>\n"));
  // With --svg - standard output holds the picture alone, the same picture.
  const ToolRun piped = Varsmm("map " + image + " --svg -", true);
  EXPECT_EQ(0, piped.exitCode) << piped.err;
  EXPECT_EQ(svg, piped.out);
}

// A damaged record ends the walk: map says where and draws the rest as unreadable.
TEST_F(MapTest, AnUnreadableRecordIsShownWhereTheWalkEnds) {
  const std::string image = Path("bad.img");
  ASSERT_EQ(0, Varsmm("create " + image + " --size 65536").exitCode);
  ASSERT_EQ(0, Varsmm("list --write " + image).exitCode);
  std::vector<uint8_t> bytes = test::FileBytes(image);
  // The first record's size, made implausible.
  bytes[0x60 + 4] = 0x01;
  bytes[0x60 + 5] = 0x00;
  test::WriteBytes(image, bytes);
  const ToolRun run = Varsmm("map " + image, true);
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("  [!!!!!!!!")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("unreadable")) << run.out;
}

}  // namespace
