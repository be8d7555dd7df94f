// varsmm set into a full store: the platform's last-resort compaction keeps only what its rules
// name, and the tool names every variable a write evicted (the listings before and after differ).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/tool/ToolRunner.h"

namespace {

using test::ToolRun;
using test::Varsmm;

constexpr const char* kVendor = "12345678-9ABC-DEF0-0123-456789ABCDEF";

class EvictionToolTest : public test::ToolFolderTest {};

TEST_F(EvictionToolTest, AWriteIntoAFullStoreNamesWhatItEvicted) {
  const std::string image = Path("full.img");
  ASSERT_EQ(0, Varsmm("create " + image + " --size 65536").exitCode);
  // More 100-byte variables than a 64 KiB store holds, written in one boot before runtime: once the
  // plain compaction no longer makes room, a small write earns the filtered one.
  const std::string script = Path("fill.txt");
  {
    std::ofstream out(script);
    const std::string data(200, 'A');
    for (int i = 0; i < 600; ++i)
      out << "set Fill" << i << "-" << kVendor << " --attrs NV,BS,RT --data " << data << "\n";
  }
  const ToolRun run = Varsmm("run " + image + " " + script, true);
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  const std::string note = "varsmm: note: the store was full: writing ";
  EXPECT_NE(std::string::npos, run.err.find(note)) << run.err;
  // The first variables were among those evicted, and the evicted one no longer reads.
  EXPECT_NE(std::string::npos, run.err.find(" evicted Fill0-" + std::string(kVendor) + "\n"))
      << run.err;
  const ToolRun get = Varsmm("get " + image + " Fill0 " + kVendor);
  EXPECT_EQ(1, get.exitCode) << get.out;

  // A write with room to spare evicts nothing and says nothing.
  const ToolRun small =
      Varsmm("set " + image + " Small " + kVendor + " --attrs NV,BS --data 01", true);
  ASSERT_EQ(0, small.exitCode) << small.out << small.err;
  EXPECT_EQ(std::string::npos, small.err.find("evicted")) << small.err;
}

}  // namespace
