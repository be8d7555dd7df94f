// The field-row expansion the table generator runs at build time: widths, arrays, offsets, the
// accepted layout of a rows file, every rejected row, and the rendered table index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fieldmap/gen/FieldRows.h"

namespace fieldrows {
// Lets a mismatch show the entries.
void PrintTo(const Field& f, std::ostream* os) {
  *os << "{" << f.name << ", " << f.offset << ", " << f.size << "}";
}
}  // namespace fieldrows

namespace {

using fieldrows::ExpandRows;
using fieldrows::Field;
using fieldrows::Table;

// One accepted rows text with the entries it must expand to, each written as name, offset, size.
// The list must not be empty, because the test reads its last element.
struct ExpandCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // characters googletest accepts there.
  const char* label;
  std::string text;
  std::vector<Field> fields;
};

// Googletest finds this by argument-dependent lookup and shows the label in place of a dump of the
// parameter.
void PrintTo(const ExpandCase& c, std::ostream* os) {
  *os << c.label;
}

class ExpandTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTest, ExpandsToPackedEntries) {
  Table table;
  std::string error;
  // A failed expansion has to end the test here, since calling back() on an empty field list below
  // is undefined.
  ASSERT_TRUE(ExpandRows(GetParam().text, &table, &error)) << error;
  EXPECT_EQ(table.fields, GetParam().fields);
  const Field& last = table.fields.back();
  // Fields are packed with no tail padding, so the table's byte count is the end of its last
  // field: in EveryWidth, E sits at 15 with size 1 and the table is 16 bytes.
  EXPECT_EQ(table.bytes, last.offset + last.size);
}

// The longest name accepted; NameTooLong below uses one character more and is refused.
const std::string k46(46, 'n');

// Each offset is the sum of the sizes before it. In Array, Rev takes byte 0, the three 2-byte
// elements start at 1, 3 and 5, and Tail follows at 7. OneRowALineWithComments mixes a carriage
// return, a tab, a blank line and a space before a comma, none of which may end up in a name or
// shift an offset.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExpandTest,
    ::testing::Values(
        ExpandCase{"Scalar", "Numlock", {{"Numlock", 0, 1}}},
        ExpandCase{"EveryWidth",
                   "A:2, B:4, C:8, D, E:1",
                   {{"A", 0, 2}, {"B", 2, 4}, {"C", 6, 8}, {"D", 14, 1}, {"E", 15, 1}}},
        // A 4-byte field may sit at an odd offset: nothing is aligned.
        ExpandCase{
            "OddOffsets", "Rev, Limit:4, Flag", {{"Rev", 0, 1}, {"Limit", 1, 4}, {"Flag", 5, 1}}},
        ExpandCase{"Array",
                   "Rev, Ratio[3]:2, Tail",
                   {{"Rev", 0, 1},
                    {"Ratio[0]", 1, 2},
                    {"Ratio[1]", 3, 2},
                    {"Ratio[2]", 5, 2},
                    {"Tail", 7, 1}}},
        // A scalar and an array of the same stem have different names.
        ExpandCase{"ScalarBesideArray",
                   "Reserved, Reserved[1]",
                   {{"Reserved", 0, 1}, {"Reserved[0]", 1, 1}}},
        ExpandCase{"OneRowALineWithComments",
                   "# what the file holds\n  First,\r\n# between rows\n\n\tSecond:2 ,\nThird\n",
                   {{"First", 0, 1}, {"Second", 1, 2}, {"Third", 3, 1}}},
        ExpandCase{"Underscores", "_a_1, B_2", {{"_a_1", 0, 1}, {"B_2", 1, 1}}},
        ExpandCase{"LongestName", k46, {{k46, 0, 1}}},
        // 43 characters of stem with one-digit indexes: "Stem[9]" is 46 long.
        ExpandCase{"LongestArrayName",
                   std::string(43, 's') + "[2]",
                   {{std::string(43, 's') + "[0]", 0, 1}, {std::string(43, 's') + "[1]", 1, 1}}}),
    [](const auto& info) { return std::string(info.param.label); });

// 65535 is the most a UINT16 count can hold. The last offset is 65534 * 8 = 524272, so offsets and
// the byte total need more than 16 bits even though the count does not.
TEST(ExpandRowsTest, LargestTableFitsTheCount) {
  Table table;
  std::string error;
  ASSERT_TRUE(ExpandRows("Big[65535]:8", &table, &error)) << error;
  ASSERT_EQ(table.fields.size(), 65535u);
  EXPECT_EQ(table.fields.back().name, "Big[65534]");
  EXPECT_EQ(table.fields.back().offset, 65534u * 8);
  EXPECT_EQ(table.bytes, 65535u * 8);
}

// One text that must be refused, with the wording that shows it was refused for the intended
// reason.
struct RejectCase {
  const char* label;
  std::string text;
  const char* message;  // a part of the error the build prints
};

void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.label;
}

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

// Checking the message as well as the result keeps a case from passing because some other rule
// rejected the text. What a failed call leaves in the table is not checked.
TEST_P(RejectTest, FailsWithAReason) {
  Table table;
  std::string error;
  EXPECT_FALSE(ExpandRows(GetParam().text, &table, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Some cases turn on detail. WidthHuge has a value beyond 64 bits and CountTooLarge one beyond 32,
// so neither may wrap into an accepted number. A line break does not separate rows:
// RowsWithoutComma is refused, and the message shows the break as a space. In DuplicateSpelledOut,
// R[1] declares one element, R[0], which R[2] has already produced.
INSTANTIATE_TEST_SUITE_P(
    Rows, RejectTest,
    ::testing::Values(
        RejectCase{"Empty", "", "no rows"}, RejectCase{"OnlyComments", "# nothing\n\n", "no rows"},
        RejectCase{"DoubleComma", "A,,B", "line 1: empty row"},
        RejectCase{"TrailingComma", "A,\nB,\n", "empty row after the last comma"},
        RejectCase{"LeadingComma", ",A", "empty row"},
        RejectCase{"WidthThree", "A,\nB:3", "line 2: row \"B:3\": width 3 is not 1, 2, 4 or 8"},
        RejectCase{"WidthZero", "A:0", "width 0 is not"},
        RejectCase{"WidthSixteen", "A:16", "width 16 is not"},
        RejectCase{"WidthHuge", "A:99999999999999999999", "is not 1, 2, 4 or 8"},
        RejectCase{"WidthMissing", "A:", "a width is a decimal number"},
        RejectCase{"WidthNotANumber", "A:x", "a width is a decimal number"},
        RejectCase{"WidthLeadingZero", "A:04", "a width is a decimal number"},
        RejectCase{"ZeroCount", "R[0]:2", "at least one element"},
        RejectCase{"EmptyCount", "R[]", "an element count is a decimal number"},
        RejectCase{"UnclosedCount", "R[2", "an element count is a decimal number"},
        RejectCase{"CountLeadingZero", "R[02]", "an element count is a decimal number"},
        RejectCase{"NegativeCount", "R[-1]", "an element count is a decimal number"},
        RejectCase{"TwoDimensions", "R[2][3]", "unexpected \"[3]\""},
        RejectCase{"WidthBeforeCount", "R:2[3]", "unexpected \"[3]\""},
        RejectCase{"DigitFirst", "9Lives", "a row is a name"},
        RejectCase{"Punctuation", "Cpu-Ratio", "unexpected \"-Ratio\""},
        RejectCase{"SpaceInName", "Cpu Ratio", "unexpected \" Ratio\""},
        RejectCase{"RowsWithoutComma", "First\nSecond", "unexpected \" Second\""},
        RejectCase{"NameTooLong", std::string(47, 'n'), "at most 46 characters (47 here)"},
        // 43 characters of stem: "Stem[10]" is 47 long.
        RejectCase{"ArrayNameTooLong", std::string(43, 's') + "[11]", "(47 here)"},
        RejectCase{"Duplicate", "A, B:2, A", "the name \"A\" is already used"},
        RejectCase{"DuplicateElement", "R[2], B, R[1]", "the name \"R[0]\" is already used"},
        RejectCase{"DuplicateSpelledOut", "R[2], R[1]", "\"R[0]\" is already used"},
        RejectCase{"TooManyEntries", "Big[65535], One", "at most 65535 entries"},
        RejectCase{"CountTooLarge", "Big[99999999999]", "at most 65535 entries"}),
    [](const auto& info) { return std::string(info.param.label); });

// Names are case-sensitive: two spellings are two fields.
TEST(ExpandRowsTest, NamesAreCaseSensitive) {
  Table table;
  std::string error;
  // A duplicate check that ignored case would refuse the second name here.
  ASSERT_TRUE(ExpandRows("tCL, TCL", &table, &error)) << error;
  EXPECT_EQ(table.fields.size(), 2u);
}

// The rendered index gives each code the first entry of its table in the shared array, whatever
// order the tables are stored in.
TEST(RenderTablesTest, IndexesTablesByCodeInStorageOrder) {
  // Code 1 is given to the table stored first, so that storage order and code order differ and an
  // index built in the wrong order shows up.
  Table second{"Second", 1, {{"B", 0, 2}, {"C", 2, 1}}, 3};
  Table first{"First", 0, {{"A", 0, 4}}, 4};
  const std::string text = fieldrows::RenderTables({second, first});
  // The total counts entries over both tables, 2 + 1, not bytes.
  EXPECT_NE(text.find("FIELD_MAP_ENTRY_TOTAL = 3;"), std::string::npos) << text;
  const size_t b = text.find("{\"B\", 0, 2},");
  const size_t c = text.find("{\"C\", 2, 1},");
  const size_t a = text.find("{\"A\", 0, 4},");
  // These checks must come before the comparisons: npos is the largest size_t, so a missing A row
  // would otherwise satisfy c < a.
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(b, c);
  EXPECT_LT(c, a);
  // An index row holds first entry, entry count and byte size. Second's two entries fill positions
  // 0 and 1 of the shared array, so First starts at 2 with one entry of 4 bytes.
  EXPECT_NE(text.find("{2, 1, 4},  // 0 First"), std::string::npos) << text;
  EXPECT_NE(text.find("{0, 2, 3},  // 1 Second"), std::string::npos) << text;
}

}  // namespace
