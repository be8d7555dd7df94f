// The NVAR record layer over images made by the test builder: validity, checksums, chains and
// their newest data, name and GUID matching, attributes, data reads, and walking over damage.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/StoreImageBuilder.h"
#include "varsmm/store/NvarRecord.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

using test::AuthExtension;
using test::DescriptorMode;
using test::NameForm;
using test::RecordOffsets;
using test::RecordOptions;
using test::StoreImageBuilder;
using test::VariableContent;

// Two GUIDs that differ in every field, so a comparison that looks at only part of a GUID still
// tells them apart. kGuidA is the default for variables built here, and kGuidB stands for the same
// name under another owner.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// With the default four data bytes, an indexed GUID and an ASCII name of n characters, the record
// takes 10 header bytes, 1 index byte, n + 1 name bytes and 4 data bytes. "Var" thus gives 19 and
// "Other" gives 21. Several tests depend on these sums, so changing the default data moves their
// offsets.
VariableContent Var(std::u16string name, std::vector<uint8_t> data = {1, 2, 3, 4},
                    EFI_GUID guid = kGuidA) {
  VariableContent spec;
  spec.name = std::move(name);
  spec.guid = guid;
  spec.data = std::move(data);
  return spec;
}

// Compares bytes instead of dereferencing, because a GUID inside an image can lie at any address:
// an inline one starts 10 bytes into its record. A null pointer, which is how RecordGuid reports
// that there is no GUID, counts as different.
bool SameGuid(const EFI_GUID* unaligned, const EFI_GUID& expected) {
  return unaligned != nullptr && std::memcmp(unaligned, &expected, sizeof(EFI_GUID)) == 0;
}

// A raw header: signature, Size, Next, Flags, then Size - 10 body bytes of fill.
std::vector<uint8_t> RawRecord(uint16_t size, uint8_t flags, uint32_t next = NVAR_NO_NEXT,
                               uint8_t fill = 0) {
  // Size and Next are stored low byte first, and Next takes three bytes, so the top byte of the
  // 32-bit argument is dropped. Flags then lands at offset 9, which tests use directly as record +
  // 9.
  std::vector<uint8_t> bytes = {'N',
                                'V',
                                'A',
                                'R',
                                static_cast<uint8_t>(size),
                                static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(next),
                                static_cast<uint8_t>(next >> 8),
                                static_cast<uint8_t>(next >> 16),
                                flags};
  // For a size of 10 or less the ten header bytes are still written in full. A record can
  // therefore claim a Size below the minimum while its header stays readable.
  if (size > 10) bytes.resize(size, fill);
  return bytes;
}

// Base for tests that need a single image with room to spare. A StoreDescriptor carries a free
// pointer fixed when it is made, so a test appends its records first and asks for the descriptor
// afterwards. Changing bytes in place needs no new descriptor, since it points into the builder's
// image.
class NvarRecordTest : public ::testing::Test {
 protected:
  StoreImageBuilder builder{0x1000};
  // Turns an image offset into a record pointer. Tests also pass the free offset, where no record
  // starts, to get a pointer that the record functions must turn down.
  const NvarRecord* At(size_t offset) const { return builder.RecordAt(offset); }
};

// ---------------------------------------------------------------------------------------------
// Validity

struct ValidityCase {
  // Names the case both in the generated test name and in failure output, so it may hold only
  // letters, digits and underscores and must be unique within its suite.
  const char* label;
  // Changes the image after one variable record (at offset 0, Size 20) was written.
  std::function<void(StoreImageBuilder&, const RecordOffsets&)> damage;
  bool valid;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it, a failure would show the raw bytes of the struct.
void PrintTo(const ValidityCase& c, std::ostream* os) {
  *os << c.label;
}

class ValidityTest : public ::testing::TestWithParam<ValidityCase> {};

// Next is an offset from the record's own start. For the 19-byte record, 18 would point into the
// record itself and makes it invalid, as does 0, while 19 is the nearest legal successor. Values
// beyond the free pointer do not count against the record, because a half-written link must not
// take its data away.
TEST_P(ValidityTest, AppliesEveryRule) {
  StoreImageBuilder b(0x200);
  const RecordOffsets r = b.AppendVariable(Var(u"Var"));  // 10 + 1 + 4 + 4 = 19 bytes
  // The cases use 18, 19, 40 and 41 as literal limits, so the size is asserted before any of them
  // is applied.
  ASSERT_EQ(19u, r.size);
  b.AppendVariable(Var(u"Other"));
  // The damage comes after both records are in place and before the descriptor is made, so the
  // free pointer stands at 40 and the limits of the cases hold.
  GetParam().damage(b, r);
  const StoreDescriptor store = b.Descriptor();
  EXPECT_EQ(GetParam().valid, ValidateRecord(b.RecordAt(r.record), &store));
}

// The second record ends at 19 + 21 = 40, the free pointer.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidityTest,
    ::testing::Values(
        ValidityCase{"Sound", [](auto&, auto&) {}, true},
        ValidityCase{"SignatureErased", [](auto& b, auto& r) { b.Unsign(r.record); }, false},
        ValidityCase{"SignatureWrong", [](auto& b, auto& r) { b.SetByte(r.record + 3, 'Q'); },
                     false},
        ValidityCase{"Flags0xFF", [](auto& b, auto& r) { b.SetByte(r.record + 9, 0xFF); }, false},
        ValidityCase{"Retired", [](auto& b, auto& r) { b.Retire(r.record); }, true},
        ValidityCase{"NextBelowSize", [](auto& b, auto& r) { b.SetNext(r.record, 18); }, false},
        ValidityCase{"NextEqualsSize", [](auto& b, auto& r) { b.SetNext(r.record, 19); }, true},
        ValidityCase{"NextAtFreePointer", [](auto& b, auto& r) { b.SetNext(r.record, 40); }, true},
        // An unfinished link: the record stays valid and ends its chain.
        ValidityCase{"NextPastFreePointer", [](auto& b, auto& r) { b.SetNext(r.record, 41); },
                     true},
        ValidityCase{"NextTornLowByte", [](auto& b, auto& r) { b.SetNext(r.record, 0xFFFF13); },
                     true},
        ValidityCase{"NextZero", [](auto& b, auto& r) { b.SetNext(r.record, 0); }, false},
        ValidityCase{"SizeCrossesFreePointer",
                     [](auto& b, auto& r) {
                       // From offset 0, a Size of 41 ends one byte beyond the free pointer at 40.
                       b.SetBytes(r.record + 4, {41, 0});
                     },
                     false},
        ValidityCase{"SizeReachesFreePointer",
                     [](auto& b, auto& r) {
                       // A Size of 40 ends exactly at the free pointer and is accepted, although
                       // it swallows the second record. Only the bounds are checked, not whether
                       // another record starts inside.
                       b.SetBytes(r.record + 4, {40, 0});
                     },
                     true}),
    [](const auto& info) { return std::string(info.param.label); });

struct SizeCase {
  uint16_t size;
  bool valid;
};

// The limits belong to the Size field and not to the space around it. The image of 0x20000 bytes
// holds even a record of 0xFFFF bytes, so that value is refused for itself. The lower limit of 11
// is the ten-byte header and one byte of body.
TEST(RecordSizeTest, ValidOnlyFrom11To0xFFFE) {
  for (const SizeCase c :
       {SizeCase{10, false}, SizeCase{11, true}, SizeCase{0xFFFE, true}, SizeCase{0xFFFF, false}}) {
    SCOPED_TRACE(c.size);
    StoreImageBuilder b(0x20000);
    b.AppendRaw(RawRecord(c.size, NVAR_VALID | NVAR_DATA_ONLY));
    const StoreDescriptor store = b.Descriptor(STORE_NON_VOLATILE, DescriptorMode::Unscanned);
    EXPECT_EQ(c.valid, ValidateRecord(b.RecordAt(0), &store));
  }
}

TEST_F(NvarRecordTest, RecordOutsideTheImageOrAtTheFreePointerIsNotValid) {
  const RecordOffsets r = builder.AppendVariable(Var(u"Var"));
  const StoreDescriptor store = builder.Descriptor();
  // The free pointer is the first byte after the last record, so it is already outside the range
  // in which a record may start.
  EXPECT_FALSE(ValidateRecord(At(builder.freeOffset()), &store));
  EXPECT_FALSE(ValidateRecord(nullptr, &store));
  EXPECT_FALSE(ValidateRecord(At(r.record), nullptr));
  // One byte before the image checks the lower bound. The pointer is only compared and must not be
  // read through.
  const auto* below = reinterpret_cast<const NvarRecord*>(store.Image - 1);
  EXPECT_FALSE(ValidateRecord(below, &store));
}

// A descriptor whose free pointer lies past its image (a stale or foreign copy) still never lets a
// record be read past the image: the record sits in the last bytes of an exactly sized image.
TEST(RecordBoundsTest, FreePointerPastTheImageIsClampedToIt) {
  std::vector<uint8_t> image = RawRecord(16, NVAR_VALID | NVAR_DATA_ONLY);
  // The free pointer set below would allow Size 17, so the image's own end is the one limit that
  // can refuse it.
  image[4] = 17;  // one byte more than the image holds
  StoreDescriptor store{};
  store.Image = image.data();
  store.Size = image.size();
  // Lies 0x100 bytes past the end of the vector. Any code that trusted it alone would read beyond
  // the allocation.
  store.FreePointer = image.data() + image.size() + 0x100;
  const auto* record = reinterpret_cast<const NvarRecord*>(image.data());
  EXPECT_FALSE(ValidateRecord(record, &store));
  EXPECT_EQ(nullptr, NextValidRecord(record, &store));
  // With Size 16 the record ends exactly at the image end and becomes valid. The walk then arrives
  // at offset 16, which is below the free pointer but outside the image, and has to stop there
  // without reading a header.
  image[4] = 16;
  EXPECT_TRUE(ValidateRecord(record, &store));
  EXPECT_EQ(nullptr, NextValidRecord(record, &store));
}

TEST(RecordBoundsTest, HeaderCutByTheImageEndIsNotRead) {
  // Runs from a single byte up to the ten bytes of a whole header. Even with ten, the Size of 11
  // does not fit, so no length in this range gives a record.
  for (size_t bytes = 1; bytes < 11; ++bytes) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t> full = RawRecord(11, NVAR_VALID | NVAR_DATA_ONLY);
    // Copied into a vector of exactly this length, so that a read past the cut leaves the
    // allocation, where a memory checker can notice it.
    std::vector<uint8_t> image(full.begin(), full.begin() + bytes);
    StoreDescriptor store{};
    store.Image = image.data();
    store.Size = image.size();
    store.FreePointer = image.data() + image.size();
    // FirstVariable starts from this field. It is set so that the refusal comes from the cut
    // header and not from a missing start.
    store.FirstRecord = image.data();
    const auto* record = reinterpret_cast<const NvarRecord*>(image.data());
    EXPECT_FALSE(ValidateRecord(record, &store));
    EXPECT_EQ(nullptr, NextValidRecord(record, &store));
    EXPECT_EQ(nullptr, FirstVariable(&store));
    EXPECT_EQ(nullptr, LastInChain(record, &store));
  }
}

// ---------------------------------------------------------------------------------------------
// Checksums

// Size 16, Flags 0x98 (valid, data-only, extension), three data bytes, then the extension: flags
// EXT_CHECKSUM and E = 3. 0x10 + 0x00 + 0x98 + (0x20 + 0x30 + 0x04) + 0x01 + 0x03 + 0x00 = 0x100.
std::vector<uint8_t> ChecksummedExample() {
  // A data-only record has no GUID and no name, so its data starts right behind the header at
  // offset 10. The extension is found from the back: its size E sits in the last two bytes, and 16
  // - 3 = 13 is where its flags lie.
  std::vector<uint8_t> record = RawRecord(16, 0x98);
  record[10] = 0x20;
  record[11] = 0x30;
  record[12] = 0x04;
  record[13] = EXT_CHECKSUM;
  record[14] = 3;
  record[15] = 0;
  return record;
}

TEST(ChecksumTest, RecordSummingToZeroPassesAndAnyChangedByteBreaksIt) {
  StoreImageBuilder b(0x100);
  b.AppendRaw(ChecksummedExample());
  const StoreDescriptor store = b.Descriptor();
  const NvarRecord* record = b.RecordAt(0);
  EXPECT_EQ(0, RecordChecksum(record));
  // A zero sum alone is not enough; validity also takes in the signature, Size, Next and Flags
  // rules. Both are asserted, so a later failure in the loop can be put down to the changed byte.
  EXPECT_TRUE(ValidateRecord(record, &store));

  // Each data byte, and the extension flags with the checksum bit kept.
  for (const auto& [at, value] :
       {std::pair{10, 0x21}, std::pair{11, 0x2F}, std::pair{12, 0x05}, std::pair{13, 0x03}}) {
    SCOPED_TRACE(at);
    // The old value is put back at the end of each round, so each change is judged alone. The new
    // values move the sum to 0x01, 0xFF, 0x01 and 0x02. The flags byte goes from 0x01 to 0x03
    // because clearing its checksum bit would switch the check off instead of making it fail.
    const uint8_t old = b.image()[at];
    b.SetByte(at, static_cast<uint8_t>(value));
    EXPECT_NE(0, RecordChecksum(record));
    EXPECT_FALSE(ValidateRecord(record, &store));
    b.SetByte(at, old);
  }
  EXPECT_TRUE(ValidateRecord(record, &store));
}

// A link is written into a record long after its checksum was computed, whenever a newer
// continuation follows. If Next counted, each update would invalidate the record it is chained
// from.
TEST(ChecksumTest, NextAndSignatureAreOutsideTheSum) {
  StoreImageBuilder b(0x100);
  b.AppendRaw(ChecksummedExample());
  // Gives the link a real target. The first record is 16 bytes long, so Next = 16 points exactly
  // here and is legal.
  b.AppendRaw(RawRecord(11, NVAR_VALID | NVAR_DATA_ONLY));
  b.SetNext(0, 16);
  const StoreDescriptor store = b.Descriptor();
  EXPECT_EQ(0, RecordChecksum(b.RecordAt(0)));
  EXPECT_TRUE(ValidateRecord(b.RecordAt(0), &store));
  // Comes last because a record without its signature is no longer valid, which leaves only the
  // sum to compare.
  b.Unsign(0);
  EXPECT_EQ(0, RecordChecksum(b.RecordAt(0)));
}

TEST(ChecksumTest, RetiredRecordIsNotChecksummed) {
  StoreImageBuilder b(0x100);
  RecordOptions options;
  options.checksum = true;
  VariableContent spec = Var(u"Sum");
  spec.options = options;
  const RecordOffsets r = b.AppendVariable(spec);
  StoreDescriptor store = b.Descriptor();
  ASSERT_TRUE(ValidateRecord(b.RecordAt(r.record), &store));
  // The first data byte goes from 1 to 0x77, which shifts the sum by 0x76.
  b.SetByte(r.data, 0x77);  // wrong checksum now
  EXPECT_FALSE(ValidateRecord(b.RecordAt(r.record), &store));
  // Retiring makes the record valid again although its sum is still wrong. This has to be so,
  // because retiring rewrites the Flags byte, which is part of the sum, and the walk and the
  // chains still pass through retired records.
  b.Retire(r.record);
  EXPECT_NE(0, RecordChecksum(b.RecordAt(r.record)));
  EXPECT_TRUE(ValidateRecord(b.RecordAt(r.record), &store));
}

// RecordChecksum answers zero for a record that does not ask for a checksum, whatever its bytes
// are. A caller can then compare with zero without looking at the extension flags first. The
// authentication extension is there to show that an extension alone does not turn the sum on.
TEST(ChecksumTest, RecordWithoutChecksumFlagSumsToZero) {
  StoreImageBuilder b(0x100);
  VariableContent spec = Var(u"Auth");
  spec.options.auth = AuthExtension{};
  const RecordOffsets r = b.AppendVariable(spec);
  b.SetByte(r.data, 0x99);
  EXPECT_EQ(0, RecordChecksum(b.RecordAt(r.record)));
}

// ---------------------------------------------------------------------------------------------
// Chains and newest data

TEST_F(NvarRecordTest, NewestDataIsTheLastValidRecordOfTheChain) {
  const RecordOffsets first = builder.AppendVariable(Var(u"Var", {1}));
  builder.AppendVariable(Var(u"Other", {9}));
  // Another variable lies between the head and this continuation, so the chain can only be
  // followed by Next and not by taking the neighbouring record.
  builder.AppendContinuation(first.record, {2, 2});
  const RecordOffsets last = builder.AppendContinuation(first.record, {3, 3, 3});
  const StoreDescriptor store = builder.Descriptor();

  EXPECT_EQ(At(last.record), LastInChain(At(first.record), &store));
  UINTN size = 0;
  // The length 4 is the name in bytes with its terminator, and it describes the head record, where
  // the caller matched it. The data comes from the last continuation, which has no name, so the
  // length must not shift the result there.
  const UINT8* data = RecordData(At(first.record), 4, &store, &size);
  EXPECT_EQ(builder.At(last.data), data);
  EXPECT_EQ(3u, size);
}

// One way in which the newest continuation can be spoiled while the record before it still links
// to it.
struct DamagedLinkCase {
  const char* label;
  std::function<void(StoreImageBuilder&, size_t)> damage;  // gets the second continuation
};

// A continuation that was never completed or never linked leaves the previous data visible.
TEST_F(NvarRecordTest, DamagedContinuationEndsTheChainAtThePreviousData) {
  // The offsets follow the header layout: at + 9 is Flags and at + 4 is Size. A cut after 6 bytes
  // keeps the signature and Size but loses Next and Flags.
  const DamagedLinkCase cases[] = {
      {"Unsigned", [](auto& b, size_t at) { b.Unsign(at); }},
      {"Flags0xFF", [](auto& b, size_t at) { b.SetByte(at + 9, 0xFF); }},
      {"CutShort", [](auto& b, size_t at) { b.Truncate(at, 6); }},
      {"SizeBeyondFreePointer",
       [](auto& b, size_t at) {
         // Stored low byte first this is 0x0FF0, or 4080, far beyond the 0x400-byte image.
         b.SetBytes(at + 4, {0xF0, 0x0F});
       }},
  };
  for (const DamagedLinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    StoreImageBuilder b(0x400);
    const RecordOffsets first = b.AppendVariable(Var(u"Var", {1}));
    const RecordOffsets second = b.AppendContinuation(first.record, {2, 2});
    const RecordOffsets third = b.AppendContinuation(first.record, {3, 3, 3});
    // Only the target is damaged. The second record's Next still points to it, so the chain has to
    // check a target before stepping onto it.
    c.damage(b, third.record);
    const StoreDescriptor store = b.Descriptor();
    EXPECT_EQ(b.RecordAt(second.record), LastInChain(b.RecordAt(first.record), &store));
    std::vector<uint8_t> out(8);
    // On entry this is the room in the buffer and on return the length of the data. It drops from
    // 8 to 2, which together with the byte value shows that the second record was read, not the
    // head with its single byte.
    UINTN size = out.size();
    EXPECT_EQ(EFI_SUCCESS,
              ReadVariableData(b.RecordAt(first.record), 4, nullptr, &size, out.data(), &store));
    EXPECT_EQ(2u, size);
    EXPECT_EQ(2, out[0]);
  }
}

// The continuation is complete and valid, but no Next leads to it. Lying directly behind the head
// does not make it part of the chain, so an update takes effect only once its link is written.
TEST_F(NvarRecordTest, UnlinkedContinuationIsNotPartOfTheChain) {
  const RecordOffsets first = builder.AppendVariable(Var(u"Var", {1}));
  builder.AppendContinuation(first.record, {2}, {}, /*link=*/false);
  const StoreDescriptor store = builder.Descriptor();
  EXPECT_EQ(At(first.record), LastInChain(At(first.record), &store));
}

// A power cut while the three Next bytes are programmed (lowest first) leaves a link that points
// past the records: the chain ends at that record, whose data is the newest.
TEST_F(NvarRecordTest, UnfinishedLinkEndsTheChainAtItsRecord) {
  // The first value has only the low byte programmed and the second has the low two, with the rest
  // still 0xFF. Both are above 16 million, far past the end of the 0x400-byte image.
  for (const uint32_t torn : {0xFFFF00u | 0x13u, 0xFF0013u}) {
    SCOPED_TRACE(torn);
    StoreImageBuilder b(0x400);
    const RecordOffsets first = b.AppendVariable(Var(u"Var", {1}));
    const RecordOffsets second = b.AppendContinuation(first.record, {2, 2});
    // The new record is written whole without a link, and the torn Next is then put into the
    // second record by hand. This is the state between writing a continuation and finishing its
    // link.
    b.AppendContinuation(second.record, {3}, {}, /*link=*/false);
    b.SetNext(second.record, torn);
    const StoreDescriptor store = b.Descriptor();
    EXPECT_EQ(b.RecordAt(second.record), LastInChain(b.RecordAt(first.record), &store));

    // The same tear in a variable that has no continuation yet. The head must still be found by
    // name and must be its own newest record, or the interrupted update would lose the variable.
    StoreImageBuilder single(0x400);
    const RecordOffsets only = single.AppendVariable(Var(u"Var", {7}));
    single.SetNext(only.record, torn);
    const StoreDescriptor singleStore = single.Descriptor();
    EXPECT_EQ(single.RecordAt(only.record), FindVariable(u"Var", &kGuidA, &singleStore, nullptr));
    EXPECT_EQ(single.RecordAt(only.record),
              LastInChain(single.RecordAt(only.record), &singleStore));
  }
}

// Retired records stay usable as links: their Next is followed even though they are no longer
// current. The walk only goes forward, so starting from the second record gives the same end as
// starting from the head.
TEST_F(NvarRecordTest, ChainWalksRetiredRecordsAndStartsAnywhereInIt) {
  const RecordOffsets first = builder.AppendVariable(Var(u"Var", {1}));
  const RecordOffsets second = builder.AppendContinuation(first.record, {2});
  const RecordOffsets third = builder.AppendContinuation(first.record, {3});
  builder.Retire(first.record);
  builder.Retire(second.record);
  const StoreDescriptor store = builder.Descriptor();
  EXPECT_EQ(At(third.record), LastInChain(At(first.record), &store));
  EXPECT_EQ(At(third.record), LastInChain(At(second.record), &store));
  UINTN size = 0;
  // The start is a continuation and has no name, yet a name length of 4 is passed. The result
  // still begins right behind the third record's header.
  EXPECT_EQ(builder.At(third.data), RecordData(At(second.record), 4, &store, &size));
}

// The continuation behind the head is intact, but a chain needs a valid record to start from.
// Without one there is no data either, and no attempt to find the rest in another way.
TEST_F(NvarRecordTest, InvalidFirstRecordHasNoChain) {
  const RecordOffsets first = builder.AppendVariable(Var(u"Var", {1}));
  builder.AppendContinuation(first.record, {2});
  builder.Unsign(first.record);
  const StoreDescriptor store = builder.Descriptor();
  EXPECT_EQ(nullptr, LastInChain(At(first.record), &store));
  UINTN size = 0;
  EXPECT_EQ(nullptr, RecordData(At(first.record), 4, &store, &size));
}

struct DataCase {
  const char* label;
  VariableContent spec;
  // Bytes of the stored name with its terminator. "Plain" takes 5 + 1 = 6, and "Wide" in UTF-16
  // takes (4 + 1) * 2 = 10.
  size_t nameLength;
};

// Data runs from the name's end to the extension, or to the record's end without one.
TEST(RecordDataTest, LocatesDataWithAndWithoutExtensions) {
  VariableContent plain = Var(u"Plain", {1, 2, 3});
  VariableContent wide = Var(u"Wide", {1, 2, 3});
  wide.nameForm = NameForm::Utf16;
  VariableContent inlineGuid = Var(u"Inline", {4, 5});
  // The 16 GUID bytes take the place of the single index byte. For "Inline", with its 7 name
  // bytes, the data therefore starts at 10 + 16 + 7 = 33 instead of 10 + 1 + 7 = 18.
  inlineGuid.guidInline = true;
  VariableContent auth = Var(u"Auth", {6, 7, 8, 9});
  auth.options.auth =
      AuthExtension{EXT_AUTH_TIME_BASED, 0x1122334455667788ull, std::vector<uint8_t>(32, 0xDD)};
  VariableContent checksum = Var(u"Sum", {1});
  checksum.options.checksum = true;
  VariableContent empty = Var(u"Empty", {});
  const DataCase cases[] = {
      {"Plain", plain, 6},        {"Utf16", wide, 10},       {"InlineGuid", inlineGuid, 7},
      {"Authenticated", auth, 5}, {"Checksum", checksum, 4}, {"Empty", empty, 6},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.label);
    StoreImageBuilder b(0x200);
    const RecordOffsets r = b.AppendVariable(c.spec);
    const StoreDescriptor store = b.Descriptor();
    // Starts at a value that no case expects, so a call that forgets to store the size is noticed,
    // above all for "Empty", where the right answer is 0.
    UINTN size = 99;
    EXPECT_EQ(b.At(r.data), RecordData(b.RecordAt(r.record), c.nameLength, &store, &size));
    EXPECT_EQ(c.spec.data.size(), size);
  }
}

TEST(RecordDataTest, ContinuationDataEndsAtItsExtension) {
  StoreImageBuilder b(0x200);
  VariableContent spec = Var(u"Auth", {1});
  spec.options.auth = AuthExtension{};
  const RecordOffsets first = b.AppendVariable(spec);
  RecordOptions next;
  next.auth = AuthExtension{};
  next.auth->timestamp = 42;
  const RecordOffsets cont = b.AppendContinuation(first.record, {5, 6, 7}, next);
  // The extension in a continuation and the one in a first record have different sizes. The reader
  // must therefore take the size from the end of the record it is reading and cannot assume one
  // fixed length.
  EXPECT_EQ(10u + 3 + NVAR_AUTH_EXTENSION_NEXT, cont.size);
  EXPECT_EQ(10u + 1 + 5 + 1 + NVAR_AUTH_EXTENSION_FIRST, first.size);
  const StoreDescriptor store = b.Descriptor();
  UINTN size = 0;
  EXPECT_EQ(b.At(cont.data), RecordData(b.RecordAt(first.record), 5, &store, &size));
  EXPECT_EQ(3u, size);
}

// An extension size that does not fit inside the record leaves the data unlocatable; nothing is
// read outside the record.
TEST(RecordDataTest, UnusableExtensionSizeLeavesDataUnlocatable) {
  struct Case {
    uint16_t e;
    bool locatable;
  };
  // A data-only record of Size 20 with an extension: E may range over 3..10.
  for (const Case c : {Case{0, false}, Case{2, false}, Case{3, true}, Case{10, true},
                       Case{11, false}, Case{0xFFFF, false}}) {
    SCOPED_TRACE(c.e);
    StoreImageBuilder b(0x100);
    // A 13-byte head: 10 header bytes, 1 index byte and 2 name bytes. The continuation lands at
    // offset 13, which is also the Next value set below.
    const RecordOffsets first = b.AppendVariable(Var(u"V", {}));  // name length 2
    // The fill of zero leaves the extension flags without the checksum bit for the sizes that fit,
    // so validity does not hang on a sum.
    std::vector<uint8_t> cont = RawRecord(20, NVAR_VALID | NVAR_DATA_ONLY | NVAR_EXTENSION);
    cont[18] = static_cast<uint8_t>(c.e);
    cont[19] = static_cast<uint8_t>(c.e >> 8);
    const size_t at = b.AppendRaw(cont);
    b.SetNext(first.record, static_cast<uint32_t>(at - first.record));
    const StoreDescriptor store = b.Descriptor();
    // A bad extension size does not make the record invalid. It still counts in the chain and as
    // the newest data, and only locating that data fails.
    ASSERT_TRUE(ValidateRecord(b.RecordAt(at), &store));
    UINTN size = 0;
    const UINT8* data = RecordData(b.RecordAt(first.record), 2, &store, &size);
    EXPECT_EQ(c.locatable, data != nullptr);
    if (data != nullptr) {
      EXPECT_EQ(b.At(at + 10), data);
      // Of the 20 bytes, 10 are header and E are extension. E = 3 leaves 7 data bytes. E = 10
      // leaves none, but the pointer is still non-null, so null means "not locatable" and never
      // "empty".
      EXPECT_EQ(10u - c.e, size);
    } else {
      UINTN room = 64;
      uint8_t buffer[64];
      // Reported as an error of its own, apart from EFI_NOT_FOUND: the variable exists, but its
      // newest data cannot be read. The older data in the head is not used in its place.
      EXPECT_EQ(EFI_ABORTED,
                ReadVariableData(b.RecordAt(first.record), 2, nullptr, &room, buffer, &store));
    }
  }
}

TEST_F(NvarRecordTest, NameLengthBeyondTheRecordLeavesDataUnlocatable) {
  const RecordOffsets r = builder.AppendVariable(Var(u"Var", {1, 2}));
  const StoreDescriptor store = builder.Descriptor();
  UINTN size = 0;
  // The record has 10 + 1 + 4 + 2 = 17 bytes. A name length of 6 ends at 11 + 6 = 17, the record's
  // end, which is allowed and leaves no data. A length of 7 ends one byte outside.
  EXPECT_NE(nullptr, RecordData(At(r.record), 6, &store, &size));  // exactly to the record end
  EXPECT_EQ(0u, size);
  EXPECT_EQ(nullptr, RecordData(At(r.record), 7, &store, &size));
  // Adding the largest UINTN to the offset 11 wraps round to 10, which would look like a position
  // inside the record. The length has to be compared with the room left, not added first.
  EXPECT_EQ(nullptr, RecordData(At(r.record), ~UINTN{0}, &store, &size));
}

// ---------------------------------------------------------------------------------------------
// Names and GUIDs

struct NameCase {
  const char* label;
  std::u16string stored;
  NameForm form;
  std::u16string given;
  // Counts the terminator, so even the empty name has length 1 and zero is free to mean that no
  // match is expected.
  UINTN nameLength;  // 0: no match
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.label;
}

class MatchNameTest : public ::testing::TestWithParam<NameCase> {};

// Each case is tried twice, with the GUID the record was stored under and with another one. The
// length is only checked after a match, because it is the value RecordData needs later to skip the
// name.
TEST_P(MatchNameTest, ComparesNameAndLength) {
  const NameCase& c = GetParam();
  StoreImageBuilder b(0x200);
  VariableContent spec = Var(c.stored);
  spec.nameForm = c.form;
  const RecordOffsets r = b.AppendVariable(spec);
  const StoreDescriptor store = b.Descriptor();
  UINTN length = 0;
  EXPECT_EQ(c.nameLength != 0,
            MatchRecord(b.RecordAt(r.record), c.given.c_str(), &kGuidA, &store, &length));
  if (c.nameLength != 0) {
    EXPECT_EQ(c.nameLength, length);
  }
  // The same name under another GUID never matches.
  EXPECT_FALSE(MatchRecord(b.RecordAt(r.record), c.given.c_str(), &kGuidB, &store, &length));
}

INSTANTIATE_TEST_SUITE_P(
    Names, MatchNameTest,
    ::testing::Values(NameCase{"Ascii", u"Boot0001", NameForm::Ascii, u"Boot0001", 9},
                      NameCase{"AsciiGivenShorter", u"Boot", NameForm::Ascii, u"Boo", 0},
                      NameCase{"AsciiGivenLonger", u"Boot", NameForm::Ascii, u"Boot1", 0},
                      NameCase{"AsciiLatin1", u"Caf\u00e9", NameForm::Ascii, u"Caf\u00e9", 5},
                      // 'A' is 0x41; a given U+0141 shares the low byte but is above 0xFF.
                      NameCase{"AsciiGivenAbove0xFF", u"A", NameForm::Ascii, u"\u0141", 0},
                      NameCase{"AsciiCaseMatters", u"Lang", NameForm::Ascii, u"lang", 0},
                      NameCase{"Utf16", u"\u0141\u00f3d\u017a", NameForm::Utf16,
                               u"\u0141\u00f3d\u017a", 10},
                      NameCase{"Utf16OfAsciiCharacters", u"Boot", NameForm::Utf16, u"Boot", 10},
                      NameCase{"Utf16GivenShorter", u"Boot", NameForm::Utf16, u"Boo", 0},
                      NameCase{"Utf16GivenLonger", u"Boot", NameForm::Utf16, u"Boot!", 0},
                      NameCase{"EmptyName", u"", NameForm::Ascii, u"", 1}),
    [](const auto& info) { return std::string(info.param.label); });

// A name whose terminator is missing runs to the record's end; the record sits at the very end of
// an exactly sized image, so any read past it would be caught.
TEST(MatchNameBoundsTest, NameWithoutTerminatorNeverMatches) {
  for (const NameForm form : {NameForm::Ascii, NameForm::Utf16}) {
    VariableContent spec = Var(u"Name", {});
    // An inline GUID keeps the image free of a GUID entry at its end, so the record can fill the
    // image to the last byte.
    spec.guidInline = true;
    spec.nameForm = form;
    // 26 is the header of 10 and the GUID of 16. "Name" with its terminator adds 5 bytes in ASCII,
    // for 31, or 10 in UTF-16, for 36. There is no data, so the terminator is the last thing in
    // the image.
    const size_t size = 26 + (form == NameForm::Ascii ? 5 : 10);
    StoreImageBuilder b(size);
    const RecordOffsets r = b.AppendVariable(spec);
    ASSERT_EQ(size, b.freeOffset());
    // For UTF-16 the zero terminator turns into 0x7800, which is no longer zero. For ASCII the
    // stored bytes now read "Namex" up to the record's end.
    b.SetByte(size - 1, 'x');  // the terminator (its high byte for UTF-16)
    const StoreDescriptor store = b.Descriptor();
    ASSERT_TRUE(ValidateRecord(b.RecordAt(r.record), &store));
    UINTN length = 0;
    EXPECT_FALSE(MatchRecord(b.RecordAt(r.record), u"Name", &kGuidA, &store, &length));
    // In the ASCII form each stored character agrees with the given one, so only the missing
    // terminator can refuse the match.
    EXPECT_FALSE(MatchRecord(b.RecordAt(r.record), u"Namex", &kGuidA, &store, &length));
    // Comparing a record with itself gives false too, so equal addresses are no shortcut past the
    // check of the name.
    EXPECT_FALSE(SameVariable(b.RecordAt(r.record), &store, b.RecordAt(r.record), &store));
  }
}

TEST(MatchNameBoundsTest, InlineGuidRecordTooShortForItsGuidHasNone) {
  StoreImageBuilder b(0x40);
  // The body is 10 bytes long, less than the 16 of an inline GUID. The record passes validation
  // all the same, so RecordGuid has to check the length itself.
  b.AppendRaw(RawRecord(20, NVAR_VALID | NVAR_GUID_INLINE | NVAR_ASCII_NAME));
  const StoreDescriptor store = b.Descriptor();
  ASSERT_TRUE(ValidateRecord(b.RecordAt(0), &store));
  EXPECT_EQ(nullptr, RecordGuid(b.RecordAt(0), &store));
  EXPECT_FALSE(MatchRecord(b.RecordAt(0), u"", &kGuidA, &store, nullptr));
}

TEST(RecordGuidTest, IndexResolvesInItsOwnStore) {
  // The same record bytes in two stores whose GuidStores differ.
  StoreImageBuilder a(0x200);
  const RecordOffsets r = a.AppendVariable(Var(u"Shared", {1}, kGuidA));
  StoreImageBuilder b(0x200);
  // Takes entry 0 of this store's GUID list. The record copied next was written with index 0 in
  // the other store, so the same byte now names kGuidB.
  b.AddGuid(kGuidB);
  b.AppendRaw(
      std::vector<uint8_t>(a.image().begin() + r.record, a.image().begin() + r.record + r.size));
  const StoreDescriptor storeA = a.Descriptor();
  const StoreDescriptor storeB = b.Descriptor();

  EXPECT_TRUE(SameGuid(RecordGuid(a.RecordAt(0), &storeA), kGuidA));
  EXPECT_TRUE(SameGuid(RecordGuid(b.RecordAt(0), &storeB), kGuidB));
  EXPECT_NE(nullptr, FindVariable(u"Shared", &kGuidA, &storeA, nullptr));
  EXPECT_EQ(nullptr, FindVariable(u"Shared", &kGuidA, &storeB, nullptr));
  // The record is found under the GUID that this store gives to the index. A record pointer must
  // therefore always travel with the descriptor of the store it lies in.
  EXPECT_EQ(b.RecordAt(0), FindVariable(u"Shared", &kGuidB, &storeB, nullptr));
}

TEST(RecordGuidTest, IndexPlacesGuidsDownFromTheImageEnd) {
  StoreImageBuilder b(0x200);
  b.AddGuid(kGuidB);
  const RecordOffsets r = b.AppendVariable(Var(u"V", {}, kGuidA));
  ASSERT_EQ(1, r.guidIndex);
  const StoreDescriptor store = b.Descriptor();
  const EFI_GUID* guid = RecordGuid(b.RecordAt(r.record), &store);
  // Entry i starts at the image end minus 16 * (i + 1). For index 1 that is 0x200 - 32 = 0x1E0.
  EXPECT_EQ(b.At(0x200 - 32), reinterpret_cast<const uint8_t*>(guid));
  EXPECT_TRUE(SameGuid(guid, kGuidA));
  // Inline GUIDs are read from the record itself.
  VariableContent inlineSpec = Var(u"W", {}, kGuidB);
  inlineSpec.guidInline = true;
  const RecordOffsets w = b.AppendVariable(inlineSpec);
  EXPECT_EQ(b.At(w.record + 10),
            reinterpret_cast<const uint8_t*>(RecordGuid(b.RecordAt(w.record), &store)));
}

// A GUID index beyond the body of the image names no GUID (64-byte image: entries 0..3).
TEST(RecordGuidTest, IndexBeyondTheGuidStoreNamesNoGuid) {
  // In 64 bytes, index 3 starts at 64 - 64 = 0, the very first byte, and still resolves. Index 4
  // would start 16 bytes before the image.
  for (const auto& [index, resolves] :
       {std::pair{3, true}, std::pair{4, false}, std::pair{255, false}}) {
    SCOPED_TRACE(index);
    StoreImageBuilder b(0x40);
    VariableContent spec = Var(u"V", {});
    spec.guidIndex = static_cast<uint8_t>(index);
    const RecordOffsets r = b.AppendVariable(spec);
    const StoreDescriptor store = b.Descriptor(STORE_NON_VOLATILE, DescriptorMode::Unscanned);
    EXPECT_EQ(resolves, RecordGuid(b.RecordAt(r.record), &store) != nullptr);
    // Index 3 resolves to bytes that belong to the record itself, which do not equal kGuidA, so
    // the match fails for it as well as for the indexes that resolve to nothing.
    EXPECT_FALSE(MatchRecord(b.RecordAt(r.record), u"V", &kGuidA, &store, nullptr));
  }
  // Entries lie above the store header: with a 16-byte header only 0..2 remain.
  StoreImageBuilder b(0x40, 16);
  VariableContent spec = Var(u"V", {});
  spec.guidIndex = 3;
  const RecordOffsets r = b.AppendVariable(spec);
  const StoreDescriptor store = b.Descriptor();
  // Index 3 would start at offset 0, inside the 16-byte store header, while index 2 starts at 16
  // and just clears it.
  EXPECT_EQ(nullptr, RecordGuid(b.RecordAt(r.record), &store));
}

TEST_F(NvarRecordTest, FindVariableReturnsTheCurrentRecord) {
  const RecordOffsets old = builder.AppendVariable(Var(u"Var", {1}));
  // The same name under another GUID lies between the old and the current record, so the search
  // must check the GUID and go on instead of stopping at the first equal name.
  builder.AppendVariable(Var(u"Var", {2}, kGuidB));
  const RecordOffsets current = builder.AppendVariable(Var(u"Var", {3}));
  builder.Retire(old.record);
  const StoreDescriptor store = builder.Descriptor();
  UINTN length = 0;
  // The search passes over the retired record, so while a variable is being replaced the old and
  // the new record can both be present without being confused.
  EXPECT_EQ(At(current.record), FindVariable(u"Var", &kGuidA, &store, &length));
  EXPECT_EQ(4u, length);
  EXPECT_EQ(nullptr, FindVariable(u"Va", &kGuidA, &store, &length));
  EXPECT_EQ(nullptr, FindVariable(u"Var", nullptr, &store, &length));
  EXPECT_EQ(nullptr, FindVariable(nullptr, &kGuidA, &store, &length));
}

// ---------------------------------------------------------------------------------------------
// SameVariable

struct SameCase {
  const char* label;
  VariableContent a;
  // Store flags used for the descriptor that holds record a; flagsB does the same for record b.
  // The kind of store takes part in the comparison, not only the records.
  uint8_t flagsA;
  VariableContent b;
  uint8_t flagsB;
  bool same;
};

void PrintTo(const SameCase& c, std::ostream* os) {
  *os << c.label;
}

class SameVariableTest : public ::testing::TestWithParam<SameCase> {};

// The two records lie in separate images, so each one's GUID index has to be resolved through its
// own descriptor. Comparing the index bytes would fail for equal GUIDs here.
TEST_P(SameVariableTest, ComparesNameGuidFormAndStoreKind) {
  const SameCase& c = GetParam();
  StoreImageBuilder a(0x200);
  StoreImageBuilder b(0x200);
  b.AddGuid({0x5, 0x5, 0x5, {5}});  // shifts b's indexes, so equal GUIDs use other indexes
  const RecordOffsets ra = a.AppendVariable(c.a);
  const RecordOffsets rb = b.AppendVariable(c.b);
  const StoreDescriptor storeA = a.Descriptor(c.flagsA);
  const StoreDescriptor storeB = b.Descriptor(c.flagsB);
  EXPECT_EQ(c.same, SameVariable(a.RecordAt(ra.record), &storeA, b.RecordAt(rb.record), &storeB));
  // The same pair with the sides swapped, since the answer must not depend on which record comes
  // first. For prefix cases this puts the shorter name on either side.
  EXPECT_EQ(c.same, SameVariable(b.RecordAt(rb.record), &storeB, a.RecordAt(ra.record), &storeA));
}

VariableContent Wide(std::u16string name) {
  VariableContent spec = Var(std::move(name));
  spec.nameForm = NameForm::Utf16;
  return spec;
}

VariableContent Inline(std::u16string name) {
  // Has seven data bytes where Var has four, so a pair made of both also shows that data and
  // record size play no part in being the same variable.
  VariableContent spec = Var(std::move(name), {7, 7, 7, 7, 7, 7, 7});
  spec.guidInline = true;
  return spec;
}

constexpr uint8_t NV = STORE_NON_VOLATILE;
// No store flags at all is what marks a store as volatile.
constexpr uint8_t VOL = 0;

// A defaults store counts as non-volatile here, so its records match those of an NV store, while
// volatile and non-volatile never match. Equal text in ASCII and in UTF-16 form is not the same
// variable, but the way the GUID is stored makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SameVariableTest,
    ::testing::Values(SameCase{"SameInTwoNvStores", Var(u"Boot"), NV, Var(u"Boot", {9}), NV, true},
                      SameCase{"DefaultsAndNvStore", Var(u"Boot"), STORE_DEFAULTS, Var(u"Boot"), NV,
                               true},
                      SameCase{"VolatileAndNv", Var(u"Boot"), VOL, Var(u"Boot"), NV, false},
                      SameCase{"BothVolatile", Wide(u"Boot"), VOL, Wide(u"Boot"), VOL, true},
                      SameCase{"OtherGuid", Var(u"Boot"), NV, Var(u"Boot", {}, kGuidB), NV, false},
                      SameCase{"InlineAndIndexedGuid", Inline(u"Boot"), NV, Var(u"Boot"), NV, true},
                      SameCase{"AsciiAndUtf16Form", Var(u"Boot"), NV, Wide(u"Boot"), NV, false},
                      SameCase{"Prefix", Var(u"Boot"), NV, Var(u"Boot1"), NV, false},
                      SameCase{"Utf16Prefix", Wide(u"Boot"), NV, Wide(u"Boot1"), NV, false},
                      SameCase{"OtherName", Var(u"Boot"), NV, Var(u"Boox"), NV, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A continuation carries neither a name nor a GUID, so it has no identity and does not even equal
// itself. It must not match the empty name either, or its data bytes would be taken for a name.
TEST_F(NvarRecordTest, ContinuationIsNoVariableToCompare) {
  const RecordOffsets first = builder.AppendVariable(Var(u"Var"));
  const RecordOffsets cont = builder.AppendContinuation(first.record, {1});
  const StoreDescriptor store = builder.Descriptor();
  EXPECT_FALSE(SameVariable(At(cont.record), &store, At(cont.record), &store));
  EXPECT_TRUE(SameVariable(At(first.record), &store, At(first.record), &store));
  EXPECT_EQ(nullptr, RecordGuid(At(cont.record), &store));
  EXPECT_FALSE(MatchRecord(At(cont.record), u"", &kGuidA, &store, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Attributes and reads

struct AttributeCase {
  const char* label;
  uint8_t extraFlags;
  // Empty means that the record gets no authentication extension; otherwise this is the extension
  // flag bit to store.
  std::optional<uint8_t> authKind;
  uint8_t storeFlags;
  UINT32 attributes;
};

// The expected values are the UEFI attribute bits. 0x02 is present in each case, a non-volatile or
// defaults store adds 0x01, and runtime adds 0x04. "TimeBased" is thus 0x03 + 0x04 + 0x20 = 0x27,
// and "CountBased", which is not runtime, is 0x03 + 0x10 = 0x13.
TEST(RecordAttributesTest, ComposesFromRecordAndStoreFlags) {
  const AttributeCase cases[] = {
      {"Volatile", 0, std::nullopt, 0, 0x02},
      {"NonVolatile", 0, std::nullopt, STORE_NON_VOLATILE, 0x03},
      {"DefaultsStore", 0, std::nullopt, STORE_DEFAULTS, 0x03},
      {"Runtime", NVAR_RUNTIME, std::nullopt, STORE_NON_VOLATILE, 0x07},
      {"HardwareError", NVAR_RUNTIME | NVAR_HW_ERROR, std::nullopt, STORE_NON_VOLATILE, 0x0F},
      {"TimeBased", NVAR_RUNTIME, EXT_AUTH_TIME_BASED, STORE_NON_VOLATILE, 0x27},
      {"CountBased", 0, EXT_AUTH_COUNT_BASED, STORE_NON_VOLATILE, 0x13},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.label);
    StoreImageBuilder b(0x200);
    VariableContent spec = Var(u"Attr");
    spec.options.extraFlags = c.extraFlags;
    if (c.authKind) spec.options.auth = AuthExtension{*c.authKind, 0, std::vector<uint8_t>(32)};
    const RecordOffsets r = b.AppendVariable(spec);
    const StoreDescriptor store = b.Descriptor(c.storeFlags);
    UINT32 attributes = 0;
    EXPECT_EQ(EFI_SUCCESS, RecordAttributes(b.RecordAt(r.record), &store, &attributes));
    EXPECT_EQ(c.attributes, attributes);
  }
}

TEST(RecordAttributesTest, OnlyAuthenticationBitsOfTheExtensionCount) {
  StoreImageBuilder b(0x200);
  VariableContent spec = Var(u"Attr");
  spec.options.auth = AuthExtension{};
  spec.options.checksum = true;  // extension flags 0x21
  const RecordOffsets r = b.AppendVariable(spec);
  const StoreDescriptor store = b.Descriptor();
  UINT32 attributes = 0;
  EXPECT_EQ(EFI_SUCCESS, RecordAttributes(b.RecordAt(r.record), &store, &attributes));
  EXPECT_EQ(0x23u, attributes);
  // The same extension flags without NVAR_AUTHENTICATED add nothing.
  b.SetByte(r.record + 9, b.image()[r.record + 9] & ~NVAR_AUTHENTICATED);
  // Clearing the flag also upsets the record's checksum, as Flags is part of the sum. The call
  // still succeeds, so it does not depend on the sum being right.
  EXPECT_EQ(EFI_SUCCESS, RecordAttributes(b.RecordAt(r.record), &store, &attributes));
  EXPECT_EQ(0x03u, attributes);
}

// An extension size reaching into the header would take the Flags byte (0xD2 here, which has the
// count-based bit 0x10) for the extension flags; such an extension is not read at all.
TEST(RecordAttributesTest, UnusableExtensionAddsNoAuthenticationBits) {
  StoreImageBuilder b(0x200);
  VariableContent spec = Var(u"Attr");
  spec.options.auth = AuthExtension{EXT_AUTH_TIME_BASED, 0, std::vector<uint8_t>(32)};
  const RecordOffsets r = b.AppendVariable(spec);
  const StoreDescriptor store = b.Descriptor();
  // The extension starts at Size - E, and Size - (Size - 9) = 9 is the offset of Flags, one byte
  // short of the first position an extension may take.
  const uint16_t reachesFlags = static_cast<uint16_t>(r.size - 9);
  // The last two bytes of the record hold the extension size, low byte first.
  b.SetBytes(r.record + r.size - 2,
             {static_cast<uint8_t>(reachesFlags), static_cast<uint8_t>(reachesFlags >> 8)});
  UINT32 attributes = 0;
  EXPECT_EQ(EFI_SUCCESS, RecordAttributes(b.RecordAt(r.record), &store, &attributes));
  // Reading 0xD2 as extension flags would add 0x10 and give 0x13. The call succeeds with the
  // attributes that the header and the store provide.
  EXPECT_EQ(0x03u, attributes);
}

TEST_F(NvarRecordTest, ContinuationHasNoAttributes) {
  const RecordOffsets first = builder.AppendVariable(Var(u"Var"));
  const RecordOffsets cont = builder.AppendContinuation(first.record, {1});
  const StoreDescriptor store = builder.Descriptor();
  // Starts non-zero so that the call has a real place to write to; the refusal comes from the
  // record being a continuation. The second call passes a proper record and no place for the
  // result, and gets the same status.
  UINT32 attributes = 0xFFFFFFFF;
  EXPECT_EQ(EFI_INVALID_PARAMETER, RecordAttributes(At(cont.record), &store, &attributes));
  EXPECT_EQ(EFI_INVALID_PARAMETER, RecordAttributes(At(first.record), &store, nullptr));
}

// Gives each read test one runtime variable with five data bytes. The record's offset and the
// descriptor are kept as members, and a test that appends more has to take the descriptor again.
class ReadVariableDataTest : public NvarRecordTest {
 protected:
  void SetUp() override {
    VariableContent spec = Var(u"Var", {0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
    spec.options.extraFlags = NVAR_RUNTIME;
    first = builder.AppendVariable(spec);
    store = builder.Descriptor();
  }
  RecordOffsets first;
  StoreDescriptor store{};
};

TEST_F(ReadVariableDataTest, ReportsSizeAndAttributesWhenTheBufferIsShort) {
  // Zero is the usual way of asking for the size, and 4 is one byte less than the data needs.
  for (const UINTN room : {UINTN{0}, UINTN{4}}) {
    SCOPED_TRACE(room);
    std::vector<uint8_t> buffer(8, 0xEE);
    UINTN size = room;
    UINT32 attributes = 0;
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
              ReadVariableData(At(first.record), 4, &attributes, &size, buffer.data(), &store));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(0x07u, attributes);
    // A short buffer is left untouched instead of being filled in part, while the size and the
    // attributes are still reported.
    EXPECT_EQ(std::vector<uint8_t>(8, 0xEE), buffer);
  }
}

TEST_F(ReadVariableDataTest, CopiesTheNewestData) {
  // The exact size and a larger one. In both rounds the three bytes after the data keep 0xEE, so
  // only the data's length is copied and not the room offered.
  for (const UINTN room : {UINTN{5}, UINTN{8}}) {
    std::vector<uint8_t> buffer(8, 0xEE);
    UINTN size = room;
    EXPECT_EQ(EFI_SUCCESS,
              ReadVariableData(At(first.record), 4, nullptr, &size, buffer.data(), &store));
    EXPECT_EQ(5u, size);
    EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xEE, 0xEE, 0xEE}), buffer);
  }
  builder.AppendContinuation(first.record, {0xB1});
  // The old descriptor's free pointer ends before the new continuation, which would then be out of
  // bounds and leave the old data as the newest.
  store = builder.Descriptor();
  uint8_t byte = 0;
  // One byte of room is enough, because the newest data is a single byte. The five bytes in the
  // head no longer count.
  UINTN size = 1;
  EXPECT_EQ(EFI_SUCCESS, ReadVariableData(At(first.record), 4, nullptr, &size, &byte, &store));
  EXPECT_EQ(0xB1, byte);
}

TEST_F(ReadVariableDataTest, RefusesMissingRecordsAndBuffers) {
  uint8_t buffer[8];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(EFI_NOT_FOUND, ReadVariableData(nullptr, 4, nullptr, &size, buffer, &store));
  EXPECT_EQ(EFI_NOT_FOUND,
            ReadVariableData(At(builder.freeOffset()), 4, nullptr, &size, buffer, &store));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            ReadVariableData(At(first.record), 4, nullptr, nullptr, buffer, &store));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            ReadVariableData(At(first.record), 4, nullptr, &size, nullptr, &store));
  // Done last, since the earlier checks need the record to be valid. From here on it is reported
  // as not found, just like a null record.
  builder.Unsign(first.record);
  EXPECT_EQ(EFI_NOT_FOUND, ReadVariableData(At(first.record), 4, nullptr, &size, buffer, &store));
}

// A null buffer is refused only when there is something to copy. With empty data, a size of zero
// and no buffer, the read succeeds at once, so a caller that asks for the size first gets its
// final answer here.
TEST(ReadEmptyVariableTest, EmptyDataNeedsNoBuffer) {
  StoreImageBuilder b(0x100);
  const RecordOffsets r = b.AppendVariable(Var(u"Empty", {}));
  const StoreDescriptor store = b.Descriptor();
  UINTN size = 0;
  EXPECT_EQ(EFI_SUCCESS,
            ReadVariableData(b.RecordAt(r.record), 6, nullptr, &size, nullptr, &store));
  EXPECT_EQ(0u, size);
}

// ---------------------------------------------------------------------------------------------
// Walking the store

TEST_F(NvarRecordTest, WalkStepsOverDamageWithAPlausibleSize) {
  const RecordOffsets a = builder.AppendVariable(Var(u"A"));
  VariableContent unsigned_ = Var(u"Half");
  // Leaves the record complete except for its signature. Its Size is still right, and that is what
  // lets the walk get past it.
  unsigned_.options.sign = false;
  const RecordOffsets half = builder.AppendVariable(unsigned_);
  const RecordOffsets b = builder.AppendVariable(Var(u"B"));
  const StoreDescriptor store = builder.Descriptor();

  EXPECT_EQ(At(b.record), NextValidRecord(At(a.record), &store));
  // A walk may also start on a damaged record. This one begins at 17 and has a Size of 20, so the
  // next is tried at 37, where the last record lies.
  EXPECT_EQ(At(b.record), NextValidRecord(At(half.record), &store));
  EXPECT_EQ(nullptr, NextValidRecord(At(b.record), &store));
  EXPECT_EQ(At(b.record), NextVariable(At(a.record), &store));
}

struct StopCase {
  const char* label;
  // Too small or too large to step by. Zero would keep the walk on the same spot, and 0x300 would
  // carry it far past the records, which end at 17 + 20 + 17 = 54.
  uint16_t size;  // Size field of the damaged record
};

TEST_F(NvarRecordTest, WalkStopsAtAnImplausibleSize) {
  const StopCase cases[] = {
      {"Erased", 0xFFFF}, {"Zero", 0}, {"BelowMinimum", 10}, {"PastFreePointer", 0x300}};
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.label);
    StoreImageBuilder b(0x400);
    const RecordOffsets a = b.AppendVariable(Var(u"A"));
    // The record takes up 20 bytes whatever its Size field says afterwards, so a sound variable
    // really does lie behind the damage.
    std::vector<uint8_t> damaged = RawRecord(20, 0xFF);
    damaged[0] = 0;  // no signature
    damaged[4] = static_cast<uint8_t>(c.size);
    damaged[5] = static_cast<uint8_t>(c.size >> 8);
    b.AppendRaw(damaged);
    b.AppendVariable(Var(u"B"));
    const StoreDescriptor store = b.Descriptor();
    EXPECT_EQ(nullptr, NextValidRecord(b.RecordAt(a.record), &store));
    // The walk does not search for the next signature, so everything behind a size it cannot use
    // is out of reach, even an intact variable.
    EXPECT_EQ(nullptr, FindVariable(u"B", &kGuidA, &store, nullptr));
  }
}

TEST_F(NvarRecordTest, VariablesSkipRetiredAndContinuationRecords) {
  const RecordOffsets a = builder.AppendVariable(Var(u"A"));
  const RecordOffsets cont = builder.AppendContinuation(a.record, {1});
  const RecordOffsets retired = builder.AppendVariable(Var(u"Gone"));
  builder.Retire(retired.record);
  const RecordOffsets b = builder.AppendVariable(Var(u"B"));
  const StoreDescriptor store = builder.Descriptor();

  // NextValidRecord stops at each sound record, including continuations and retired ones.
  // NextVariable goes on until it meets a current record with a name, so it jumps from the first
  // record straight to the last.
  EXPECT_EQ(At(cont.record), NextValidRecord(At(a.record), &store));
  EXPECT_EQ(At(retired.record), NextValidRecord(At(cont.record), &store));
  EXPECT_EQ(At(b.record), NextVariable(At(a.record), &store));
  EXPECT_EQ(nullptr, NextVariable(At(b.record), &store));
  EXPECT_EQ(nullptr, NextValidRecord(nullptr, &store));
  EXPECT_EQ(nullptr, NextValidRecord(At(builder.freeOffset()), &store));
}

// A change to the first record, and whether the search should still return that record or the one
// after it.
struct FirstCase {
  const char* label;
  std::function<void(StoreImageBuilder&, size_t)> change;  // gets the first record's offset
  bool firstIsResult;
};

// The first variable is the first record when it is current; otherwise the walk goes on from it.
TEST(FirstVariableTest, StartsAtTheFirstRecordField) {
  const FirstCase cases[] = {
      {"Current", [](auto&, size_t) {}, true},
      {"Retired", [](auto& b, size_t at) { b.Retire(at); }, false},
      {"Unsigned", [](auto& b, size_t at) { b.Unsign(at); }, false},
  };
  for (const FirstCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The 0x40-byte store header puts the first record away from the start of the image, so the
    // search has to begin at FirstRecord and not at Image.
    StoreImageBuilder b(0x200, 0x40);
    const RecordOffsets first = b.AppendVariable(Var(u"First"));
    const RecordOffsets second = b.AppendVariable(Var(u"Second"));
    c.change(b, first.record);
    const StoreDescriptor store = b.Descriptor();
    EXPECT_EQ(b.RecordAt(c.firstIsResult ? first.record : second.record), FirstVariable(&store));
  }
  StoreImageBuilder empty(0x200);
  const StoreDescriptor store = empty.Descriptor(STORE_NON_VOLATILE, DescriptorMode::Unscanned);
  EXPECT_EQ(nullptr, FirstVariable(&store));
  EXPECT_EQ(nullptr, FirstVariable(nullptr));
}

// Both records are valid, so the walk steps through them and ends at the free pointer without
// finding one that has a name.
TEST(FirstVariableTest, StoreOfContinuationsOnlyHasNoVariable) {
  StoreImageBuilder b(0x200);
  b.AppendRaw(RawRecord(12, NVAR_VALID | NVAR_DATA_ONLY));
  b.AppendRaw(RawRecord(12, NVAR_VALID | NVAR_DATA_ONLY));
  const StoreDescriptor store = b.Descriptor();
  EXPECT_EQ(nullptr, FirstVariable(&store));
}

TEST(RecordNextTest, ReadsTwentyFourBitsLittleEndian) {
  // The bytes at offsets 6 to 8 are 0x56, 0x34 and 0x12. Flags follows directly at offset 9 and is
  // not zero, so reading four bytes as one number would bring it into the result.
  const std::vector<uint8_t> bytes = RawRecord(11, NVAR_VALID, 0x123456);
  EXPECT_EQ(0x123456u, RecordNext(reinterpret_cast<const NvarRecord*>(bytes.data())));
}

}  // namespace
