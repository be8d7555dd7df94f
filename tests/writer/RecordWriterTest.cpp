// The record writers over memory stores: the bytes they lay down compared with images built
// independently by the test image builder, the free space rule and the record size limit, updates
// and their refusals, retirement, the authentication state, and the write-position bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/StoreImageBuilder.h"
#include "varsmm/backend/MemoryStoreOps.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/services/RecordWriter.h"

namespace {

using test::AuthExtension;
using test::NameForm;
using test::RecordOptions;
using test::StoreImageBuilder;
using test::VariableContent;
using Bytes = std::vector<uint8_t>;

// Runs the record writers on stores held in memory and compares the result byte for byte with what
// StoreImageBuilder lays down. Most writing tests seed two builders alike, let the driver write
// into one and the builder append to the other, then compare the whole images, so a stray byte
// anywhere shows. Records grow up from the start of the image and 16-byte GUID slots grow down
// from its end, and the descriptor's free pointer, GUID count and last record size must keep step
// with both. Refusal tests snapshot the image first and expect it unchanged. The last tests cover
// the repair after a failed write and the check whether the store may be written at all.
constexpr size_t kSize = 0x1000;
constexpr EFI_GUID kVendor = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0xA0A0A0A0, 0xB1B1, 0xC2C2, {9, 9, 9, 9, 9, 9, 9, 9}};
// UEFI variable attributes: 0x01 non-volatile, 0x02 boot services, 0x04 runtime, 0x08 hardware
// error, 0x10 and 0x20 the two kinds of authentication, 0x40 append.
constexpr UINT32 NV_BS = 0x03;
constexpr UINT32 NV_BS_RT = 0x07;
constexpr UINT32 TIME_AUTH = 0x20;
constexpr UINT32 APPEND = 0x40;
// All eight bytes differ, so a swapped or dropped byte shows in the comparison.
constexpr uint64_t kTimestamp = 0x1122334455667788ull;

// The bytes run from 0xC0 to 0xDF without a repeat, so a shifted or cut digest can't compare
// equal.
Bytes Digest() {
  Bytes d(32);
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<uint8_t>(0xC0 + i);
  return d;
}

// 0x21 is time-based authentication (0x20) in a non-volatile store (0x01). The writers take the
// kind from their attributes argument and not from this field: WrittenStateReadsBack passes 0x10
// along with this 0x21 and reads back 0x11.
AuthInfo MakeAuth(uint64_t timestamp) {
  AuthInfo info{};
  info.Attributes = 0x21;
  info.Timestamp = timestamp;
  const Bytes digest = Digest();
  std::memcpy(info.KeyDigest, digest.data(), digest.size());
  return info;
}

EFI_GUID NumberedGuid(uint32_t n) {
  return EFI_GUID{n, 0x1234, 0x5678, {0xAB, 0xCD, 0, 0, 0, 0, 0, 1}};
}

// A memory store over the builder's image, as after a scan.
StoreDescriptor MemoryStore(StoreImageBuilder& image, uint8_t flags = STORE_NON_VOLATILE) {
  StoreDescriptor store = image.Descriptor(flags);
  // The builder's own descriptor has no operations, and the writers refuse such a store with
  // EFI_UNSUPPORTED. The descriptor points into the builder's buffer, so writes through it change
  // image.image() directly.
  store.Operations = &MemoryStoreOps;
  return store;
}

// Pointers are compared as addresses, so both descriptors must be of the same buffer: a copy taken
// before the call and the one used in it.
void ExpectSameDescriptor(const StoreDescriptor& a, const StoreDescriptor& b) {
  EXPECT_EQ(a.Image, b.Image);
  EXPECT_EQ(a.Size, b.Size);
  EXPECT_EQ(a.GuidStoreTop, b.GuidStoreTop);
  EXPECT_EQ(a.FreePointer, b.FreePointer);
  EXPECT_EQ(a.FirstRecord, b.FirstRecord);
  EXPECT_EQ(a.GuidCount, b.GuidCount);
  EXPECT_EQ(a.LastRecordSize, b.LastRecordSize);
  EXPECT_EQ(a.Flags, b.Flags);
}

const NvarRecord* Record(StoreImageBuilder& image, size_t offset) {
  return image.RecordAt(offset);
}

EFI_STATUS WriteFull(StoreDescriptor* store, const std::u16string& name, const EFI_GUID& guid,
                     UINT32 attributes, const Bytes& data,
                     const NvarRecord* templateRecord = nullptr, const AuthInfo* auth = nullptr,
                     const Bytes& prefix = {}) {
  // An empty prefix goes in as a null pointer with size 0, the form of a caller that has none.
  return WriteFullRecord(name.c_str(), &guid, attributes, data.size(), data.data(), store,
                         templateRecord, auth, prefix.empty() ? nullptr : prefix.data(),
                         prefix.size());
}

// --- WriteFullRecord: the bytes of a first record ---

struct FullCase {
  const char* name;
  std::u16string variable;
  UINT32 attributes;
  Bytes prefix;
  // Without a value the writer gets a null template, which is not the same as a template whose
  // flags are 0.
  std::optional<uint8_t> templateFlags;  // a template record with these flags
  bool guidAlreadyStored;                // another variable of the same GUID comes first
  // What the record must look like.
  NameForm form;
  // Expected GUID form: the full 16 bytes in the record when true, else a one-byte index into the
  // GuidStore.
  bool guidInline;
  // Flags expected on top of those that follow from the name form, the GUID form and the
  // authentication.
  uint8_t extraFlags;
};

class FullRecordTest : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullRecordTest, MatchesIndependentlyBuiltImage) {
  const FullCase& c = GetParam();
  const Bytes data = {0xD0, 0xD1, 0xD2};
  const AuthInfo auth = MakeAuth(kTimestamp);
  // 0x30 covers both kinds of authentication, 0x10 and 0x20.
  const bool authenticated = (c.attributes & 0x30) != 0;

  StoreImageBuilder actual(kSize);
  StoreImageBuilder expected(kSize);
  for (StoreImageBuilder* image : {&actual, &expected}) {
    // This GUID takes index 0, so kVendor gets index 1 whether it is new or already stored. A
    // writer that left the index at 0 would be caught.
    image->AppendVariable({.name = u"First", .guid = kOther, .data = {1}});
    if (c.guidAlreadyStored)
      image->AppendVariable({.name = u"Second", .guid = kVendor, .data = {2}});
  }
  StoreDescriptor store = MemoryStore(actual);
  // Of the template only the flags vary between the cases: NVAR_GUID_INLINE makes the new record
  // carry its GUID inline, even when the GuidStore already holds it.
  NvarRecord templateRecord{NVAR_SIGNATURE, 11, {0xFF, 0xFF, 0xFF}, c.templateFlags.value_or(0)};
  ASSERT_EQ(WriteFull(&store, c.variable, kVendor, c.attributes, data,
                      c.templateFlags ? &templateRecord : nullptr, authenticated ? &auth : nullptr,
                      c.prefix),
            EFI_SUCCESS);

  // The prefix and the data are stored back to back as one value, with no mark between them.
  Bytes content = c.prefix;
  content.insert(content.end(), data.begin(), data.end());
  RecordOptions options{.extraFlags = c.extraFlags};
  if (authenticated) {
    // A first record's extension takes 43 bytes: one for the flags, 8 for the timestamp, 32 for
    // the digest and 2 for its own size.
    options.auth = AuthExtension{static_cast<uint8_t>(c.attributes & 0x30), kTimestamp, Digest()};
  }
  const auto at = expected.AppendVariable({.name = c.variable,
                                           .guid = kVendor,
                                           .data = content,
                                           .nameForm = c.form,
                                           .guidInline = c.guidInline,
                                           .options = options});
  EXPECT_EQ(actual.image(), expected.image());
  // The offset comes from the expected builder, since the actual one does not know about the
  // driver's write.
  EXPECT_EQ(store.FreePointer, actual.At(expected.freeOffset()));
  EXPECT_EQ(store.LastRecordSize, at.size);
  EXPECT_EQ(store.GuidCount, expected.guidCount());

  // The driver's own reader finds what was written.
  UINTN nameLength = 0;
  // FindVariable also returns the stored name length, which RecordData needs to find where the
  // data begins.
  const NvarRecord* found = FindVariable(c.variable.c_str(), &kVendor, &store, &nameLength);
  ASSERT_EQ(found, Record(actual, at.record));
  UINTN size = 0;
  const UINT8* stored = RecordData(found, nameLength, &store, &size);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Bytes(stored, stored + size), content);
}

// Traced for "Lang": 10 header bytes, 1 index byte, 5 name bytes and 3 data bytes make a 19-byte
// record. The character 0xE9 still fits 8 bits, but a single 0x100 turns the whole name into
// UTF-16. Attributes 0x0F contain 0x04 and 0x08, hence both the runtime and the hardware error
// flag.
INSTANTIATE_TEST_SUITE_P(
    Forms, FullRecordTest,
    ::testing::Values(
        // "Lang" is stored as 4 bytes and one 0 byte.
        FullCase{"Lang", u"Lang", NV_BS_RT, {}, {}, false, NameForm::Ascii, false, NVAR_RUNTIME},
        FullCase{"Latin1Name", u"Caf\u00e9", NV_BS, {}, {}, false, NameForm::Ascii, false, 0},
        FullCase{"Utf16Name", u"Ab\u0100", NV_BS, {}, {}, false, NameForm::Utf16, false, 0},
        FullCase{"HardwareError",
                 u"HwErrRec0001",
                 0x0F,
                 {},
                 {},
                 false,
                 NameForm::Ascii,
                 false,
                 NVAR_RUNTIME | NVAR_HW_ERROR},
        FullCase{"KnownGuidReusesIndex", u"Var", NV_BS, {}, {}, true, NameForm::Ascii, false, 0},
        FullCase{
            "InlineTemplate", u"Var", NV_BS, {}, NVAR_GUID_INLINE, false, NameForm::Ascii, true, 0},
        FullCase{"InlineTemplateKnownGuid",
                 u"Var",
                 NV_BS,
                 {},
                 NVAR_GUID_INLINE,
                 true,
                 NameForm::Ascii,
                 true,
                 0},
        FullCase{
            "IndexTemplate", u"Var", NV_BS, {}, NVAR_ASCII_NAME, false, NameForm::Ascii, false, 0},
        FullCase{
            "PrefixBeforeData", u"Var", NV_BS, {0xE0, 0xE1}, {}, false, NameForm::Ascii, false, 0},
        FullCase{"TimeAuthenticated",
                 u"db",
                 NV_BS_RT | TIME_AUTH,
                 {},
                 {},
                 false,
                 NameForm::Ascii,
                 false,
                 NVAR_RUNTIME}),
    [](const auto& info) { return std::string(info.param.name); });

// --- WriteFullRecord: the free space rule ---

struct FitCase {
  const char* name;
  bool guidStored;
  bool templateInline;
};

class FreeSpaceRuleTest : public ::testing::TestWithParam<FitCase> {};

// A new GUID costs its 16-byte slot even when the record carries the GUID inline; the record
// must end 10 bytes below the next free GUID slot.
TEST_P(FreeSpaceRuleTest, FitsExactlyAndNotOneByteLess) {
  const FitCase& c = GetParam();
  const Bytes data = {1, 2, 3, 4};
  // 10 header bytes, the GUID, "Lang" with its 0 byte and 4 data bytes: 20 with an index and 35
  // with an inline GUID.
  const size_t recordSize = 10 + (c.templateInline ? 16 : 1) + 5 + data.size();  // "Lang"
  const NvarRecord templateRecord{NVAR_SIGNATURE, 11, {0xFF, 0xFF, 0xFF}, NVAR_GUID_INLINE};
  for (const size_t shortBy : {0, 1}) {
    SCOPED_TRACE(shortBy);
    // Only measures the seed record, whose size is needed before the real image can be given its
    // exact size.
    StoreImageBuilder probe(kSize);
    const auto seed = probe.AppendVariable({.name = u"S", .guid = c.guidStored ? kVendor : kOther});
    // The last 16 is the slot of the seed's GUID, and 26 is the next free slot plus the 10 bytes
    // that must stay below it. For NewGuidIndex, 58 bytes follow the record: two used slots (32),
    // one free slot (16) and the 10 spare bytes. One byte less must be refused.
    const size_t imageSize = seed.size + recordSize + (c.guidStored ? 0 : 16) + 16 + 26 - shortBy;

    StoreImageBuilder image(imageSize);
    image.AppendVariable({.name = u"S", .guid = c.guidStored ? kVendor : kOther});
    StoreDescriptor store = MemoryStore(image);
    const Bytes before = image.image();
    const EFI_STATUS status = WriteFull(&store, u"Lang", kVendor, NV_BS, data,
                                        c.templateInline ? &templateRecord : nullptr);
    if (shortBy == 0) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(store.LastRecordSize, recordSize);
    } else {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(image.image(), before);
      EXPECT_EQ(store.FreePointer, image.At(seed.size));
      // The new GUID must not be registered before the space check, or a refused write would still
      // use up a slot.
      EXPECT_EQ(store.GuidCount, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Guids, FreeSpaceRuleTest,
                         ::testing::Values(FitCase{"NewGuidIndex", false, false},
                                           FitCase{"NewGuidInline", false, true},
                                           FitCase{"KnownGuidIndex", true, false},
                                           FitCase{"KnownGuidInline", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- WriteFullRecord: GUID numbers ---

// GUID numbers 0..255 fit the one-byte index: the 256th distinct GUID still gets a GuidStore
// entry, later ones are carried inline, and a stored GUID keeps its index.
TEST(GuidStoreTest, TheGuidAfterTheTwoHundredFiftySixthIsInline) {
  // 256 slots take 0x1000 bytes from the top, which leaves the lower 0x1000 for the three records.
  StoreImageBuilder actual(0x2000);
  StoreImageBuilder expected(0x2000);
  // Fills numbers 0 to 254, so the next new GUID gets 255, the last number one byte can hold.
  for (uint32_t i = 0; i < 255; ++i) {
    actual.AddGuid(NumberedGuid(i));
    expected.AddGuid(NumberedGuid(i));
  }
  StoreDescriptor store = MemoryStore(actual);
  ASSERT_EQ(WriteFull(&store, u"A", NumberedGuid(255), NV_BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(WriteFull(&store, u"B", NumberedGuid(256), NV_BS, {2}), EFI_SUCCESS);
  ASSERT_EQ(WriteFull(&store, u"C", NumberedGuid(7), NV_BS, {3}), EFI_SUCCESS);

  const auto a = expected.AppendVariable({.name = u"A", .guid = NumberedGuid(255), .data = {1}});
  expected.AppendVariable(
      {.name = u"B", .guid = NumberedGuid(256), .data = {2}, .guidInline = true});
  const auto c = expected.AppendVariable({.name = u"C", .guid = NumberedGuid(7), .data = {3}});
  EXPECT_EQ(a.guidIndex, 255);
  EXPECT_EQ(c.guidIndex, 7);
  EXPECT_EQ(actual.image(), expected.image());
  // Only "A" added a slot: "B" went inline and "C" was found at number 7.
  EXPECT_EQ(store.GuidCount, 256);
}

// A GuidStore whose count claims more than 256 entries (a store the driver did not write): a GUID
// found beyond number 255 cannot be named by a one-byte index, so it goes inline.
TEST(GuidStoreTest, GuidFoundBeyondIndexRangeIsInline) {
  StoreImageBuilder image(0x4000);
  const EFI_GUID far = NumberedGuid(300);
  // GUID number n lies 16 * (n + 1) bytes below the end of the image, so number 300 starts at
  // 0x4000 - 16 * 301. The slots before it stay erased, and the search has to pass them.
  image.SetBytes(0x4000 - 16 * 301, Bytes(reinterpret_cast<const uint8_t*>(&far),
                                          reinterpret_cast<const uint8_t*>(&far) + 16));
  StoreDescriptor store = MemoryStore(image);
  store.GuidCount = 301;
  ASSERT_EQ(WriteFull(&store, u"Far", far, NV_BS, {5}), EFI_SUCCESS);
  const auto* record = Record(image, 0);
  EXPECT_EQ(record->Flags & NVAR_GUID_INLINE, NVAR_GUID_INLINE);
  // The GUID was found, so going inline must not add a second entry for it.
  EXPECT_EQ(store.GuidCount, 301);
  EXPECT_TRUE(MatchRecord(record, u"Far", &far, &store, nullptr));
}

// --- WriteFullRecord: refusals that leave the store untouched ---

TEST(FullRecordLimitsTest, LargestRecordIsWrittenAndOneByteMoreIsRefused) {
  // "A" as an 8-bit name: 10 + 1 + 2 bytes before the data.
  const size_t largestData = NVAR_MAX_SIZE - 13;
  // The image is larger than a 16-bit record size can reach, so space can't be the reason for the
  // refusal; only the record limit can.
  for (const size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    StoreImageBuilder image(0x12000);
    StoreDescriptor store = MemoryStore(image);
    const Bytes data(largestData + extra, 0x5A);
    const EFI_STATUS status = WriteFull(&store, u"A", kVendor, NV_BS, data);
    if (extra == 0) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(store.LastRecordSize, NVAR_MAX_SIZE);
      EXPECT_TRUE(ValidateRecord(Record(image, 0), &store));
    } else {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      // The whole image is still erased, so no GUID slot was programmed ahead of the size check.
      EXPECT_EQ(image.image(), Bytes(0x12000, 0xFF));
    }
  }
}

// Both pointers lead to a single byte, so the sizes must be refused before the data is touched.
// The largest value minus 5, plus 10, wraps round to 4 and would look tiny, while 0x8000 + 0x8000
// is 0x10000, which becomes 0 when cut to 16 bits.
TEST(FullRecordLimitsTest, SizesThatOverflowAreRefused) {
  struct Case {
    UINTN dataSize;
    UINTN prefixSize;
  };
  const uint8_t byte = 0;
  for (const Case c :
       {Case{~UINTN{0}, 0}, Case{0, ~UINTN{0}}, Case{~UINTN{0} - 5, 10}, Case{0x8000, 0x8000}}) {
    StoreImageBuilder image(kSize);
    StoreDescriptor store = MemoryStore(image);
    EXPECT_EQ(WriteFullRecord(u"V", &kVendor, NV_BS, c.dataSize, &byte, &store, nullptr, nullptr,
                              &byte, c.prefixSize),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(image.image(), Bytes(kSize, 0xFF));
    EXPECT_EQ(store.FreePointer, image.At(0));
  }
}

TEST(FullRecordLimitsTest, StoreWithoutOperationsIsUnsupported) {
  StoreImageBuilder image(kSize);
  // Taken straight from the builder and not through MemoryStore, so Operations is not set.
  StoreDescriptor store = image.Descriptor();
  EXPECT_EQ(WriteFull(&store, u"V", kVendor, NV_BS, {1}), EFI_UNSUPPORTED);
  EXPECT_EQ(image.image(), Bytes(kSize, 0xFF));
}

// Descriptors whose fields do not describe their image are refused before any arithmetic on
// them, and non-erased bytes where the record would go are never written over.
TEST(FullRecordLimitsTest, InconsistentOrDirtyStoreIsRefused) {
  struct Case {
    const char* name;
    void (*damage)(StoreImageBuilder&, StoreDescriptor&);
  };
  // 0xFFFF GUIDs would need almost 1 MB in a 4 KB image. The record for "V" takes 15 bytes, so
  // offset 12 falls inside it. The seed's GUID holds the top slot, so kVendor would go into the
  // second one, where byte 9 is already programmed.
  const Case cases[] = {
      {"FreePointerPastImage", [](auto& i, auto& s) { s.FreePointer = i.At(0) + kSize + 16; }},
      {"FreePointerBeforeImage", [](auto& i, auto& s) { s.FreePointer = i.At(0) - 1; }},
      {"GuidCountReachesRecords", [](auto&, auto& s) { s.GuidCount = 0xFFFF; }},
      {"GuidTopMisplaced", [](auto& i, auto& s) { s.GuidStoreTop = i.At(kSize - 8); }},
      {"SizeWraps", [](auto&, auto& s) { s.Size = ~UINT64{0}; }},
      {"ByteInsideRecordSpace",
       [](auto& i, auto& s) { i.SetByte(s.FreePointer - i.At(0) + 12, 0); }},
      {"NewGuidSlotDirty", [](auto& i, auto&) { i.SetByte(kSize - 16 * 2 + 9, 0x00); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreImageBuilder image(kSize);
    image.AppendVariable({.name = u"Old", .guid = kOther, .data = {1}});
    StoreDescriptor store = MemoryStore(image);
    c.damage(image, store);
    const Bytes before = image.image();
    // Copied after the damage: a refusal must leave even a wrong descriptor as it found it.
    const StoreDescriptor descriptorBefore = store;
    EXPECT_EQ(WriteFull(&store, u"V", kVendor, NV_BS, {1, 2}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(image.image(), before);
    ExpectSameDescriptor(store, descriptorBefore);
  }
}

// --- WriteUpdateRecord ---

struct UpdateCase {
  const char* name;
  bool withContinuation;  // the chain already holds {4, 5} after the first record's {1, 2, 3}
  UINT32 attributes;
  Bytes data;
  // No value stands for a call that succeeds without writing, which differs from writing an empty
  // value.
  std::optional<Bytes> written;  // the new continuation's data, or none when nothing is written
};

class UpdateRecordTest : public ::testing::TestWithParam<UpdateCase> {};

// Updates never change old data. A continuation holding the complete new value goes to the free
// pointer and the newest record is linked to it, so RecordData on the first record then returns
// the new value.
TEST_P(UpdateRecordTest, AppendsAndLinksContinuation) {
  const UpdateCase& c = GetParam();
  StoreImageBuilder actual(kSize);
  StoreImageBuilder expected(kSize);
  size_t first = 0;
  size_t newest = 0;
  for (StoreImageBuilder* image : {&actual, &expected}) {
    first = image->AppendVariable({.name = u"Var", .guid = kVendor, .data = {1, 2, 3}}).record;
    // Both builders get the same seed and so give the same offsets; those kept from the last pass
    // hold for either image.
    newest = first;
    // Puts another variable after the first record, so that the continuation can't simply follow
    // the record it belongs to.
    image->AppendVariable({.name = u"Other", .guid = kOther, .data = {9}});
    if (c.withContinuation) newest = image->AppendContinuation(first, {4, 5}).record;
  }
  StoreDescriptor store = MemoryStore(actual);
  const StoreDescriptor before = store;
  // 4 is the stored length of "Var" with its 0 byte; with the header and the index byte in front,
  // the data begins at offset 15.
  ASSERT_EQ(WriteUpdateRecord(Record(actual, first), 4, c.attributes, c.data.size(), c.data.data(),
                              Record(actual, newest), nullptr, &store, &MemoryStoreOps),
            EFI_SUCCESS);

  if (!c.written) {
    EXPECT_EQ(actual.image(), expected.image());
    // The call still succeeds, but the write position must not move.
    ExpectSameDescriptor(store, before);
    return;
  }
  const auto at = expected.AppendContinuation(first, *c.written);
  EXPECT_EQ(actual.image(), expected.image());
  EXPECT_EQ(store.FreePointer, actual.At(expected.freeOffset()));
  EXPECT_EQ(store.LastRecordSize, at.size);
  EXPECT_EQ(LastInChain(Record(actual, first), &store), Record(actual, at.record));
  UINTN size = 0;
  const UINT8* data = RecordData(Record(actual, first), 4, &store, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + size), *c.written);
}

// A plain update is skipped only when it equals the newest value: after {4, 5}, writing {1, 2, 3}
// again makes a new record although the first one holds the same bytes. An append is judged by its
// result: adding {6} to {4, 5} stores {4, 5, 6}, and adding {1, 2, 3} to itself stores six bytes.
INSTANTIATE_TEST_SUITE_P(
    Data, UpdateRecordTest,
    ::testing::Values(
        UpdateCase{"IdenticalWritesNothing", false, NV_BS, {1, 2, 3}, std::nullopt},
        UpdateCase{"IdenticalToContinuationWritesNothing", true, NV_BS, {4, 5}, std::nullopt},
        UpdateCase{"NewData", false, NV_BS, {7, 7, 7, 7}, Bytes{7, 7, 7, 7}},
        UpdateCase{"OldDataOfFirstRecord", true, NV_BS, {1, 2, 3}, Bytes{1, 2, 3}},
        UpdateCase{"LinksFromNewest", true, NV_BS, {6}, Bytes{6}},
        UpdateCase{"AppendNothingRepeatsData", false, NV_BS | APPEND, {}, Bytes{1, 2, 3}},
        UpdateCase{"AppendIdenticalStillWrites",
                   false,
                   NV_BS | APPEND,
                   {1, 2, 3},
                   Bytes{1, 2, 3, 1, 2, 3}},
        UpdateCase{"AppendAfterContinuation", true, NV_BS | APPEND, {6}, Bytes{4, 5, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateRecordAuthTest, ContinuationCarriesTimestampAndDigestStaysFirst) {
  StoreImageBuilder actual(kSize);
  StoreImageBuilder expected(kSize);
  const RecordOptions firstOptions{.auth = AuthExtension{EXT_AUTH_TIME_BASED, 100, Digest()}};
  for (StoreImageBuilder* image : {&actual, &expected}) {
    image->AppendVariable({.name = u"db", .guid = kVendor, .data = {1}, .options = firstOptions});
  }
  StoreDescriptor store = MemoryStore(actual);
  const AuthInfo auth = MakeAuth(kTimestamp);
  ASSERT_EQ(WriteUpdateRecord(Record(actual, 0), 3, NV_BS | TIME_AUTH, 2, "\x08\x09",
                              Record(actual, 0), &auth, &store, &MemoryStoreOps),
            EFI_SUCCESS);
  // A continuation's extension has no kind and no digest. It takes 11 bytes (flags, 8-byte
  // timestamp, size), which with the header and 2 data bytes gives 23.
  const auto at = expected.AppendContinuation(0, {8, 9}, {.auth = AuthExtension{0, kTimestamp}});
  EXPECT_EQ(at.size, 10u + 2 + 11);
  EXPECT_EQ(actual.image(), expected.image());
  EXPECT_EQ(Record(actual, at.record)->Flags, 0xD8);

  // The state is put together from two records: kind and digest come from the first, the timestamp
  // from the newest.
  AuthInfo read{};
  ReadAuthInfo(Record(actual, 0), &store, &read);
  EXPECT_EQ(read.Attributes, 0x21);
  EXPECT_EQ(read.Timestamp, kTimestamp);
  EXPECT_EQ(Bytes(read.KeyDigest, read.KeyDigest + 32), Digest());
}

struct RefusalCase {
  const char* name;
  uint8_t firstFlags;  // NVAR_RUNTIME / NVAR_HW_ERROR of the stored variable
  bool authenticated;  // the stored variable is authenticated
  uint8_t storeFlags;
  UINT32 attributes;
};

class UpdateRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The new byte 2 differs from the stored 1, so the shortcut for identical data can't hide a
// missing check.
TEST_P(UpdateRefusalTest, DisagreeingRequestChangesNothing) {
  const RefusalCase& c = GetParam();
  StoreImageBuilder image(kSize);
  RecordOptions options{.extraFlags = c.firstFlags};
  if (c.authenticated) options.auth = AuthExtension{};
  image.AppendVariable({.name = u"Var", .guid = kVendor, .data = {1}, .options = options});
  StoreDescriptor store = MemoryStore(image, c.storeFlags);
  const Bytes before = image.image();
  EXPECT_EQ(WriteUpdateRecord(Record(image, 0), 4, c.attributes, 1, "\x02", Record(image, 0),
                              nullptr, &store, &MemoryStoreOps),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(image.image(), before);
  EXPECT_EQ(store.FreePointer, image.At(image.freeOffset()));
}

// The request has to agree with the stored variable on runtime access, hardware error and
// authentication, and with the store on volatility. Attributes 0x02 lack the non-volatile bit and
// so don't suit a non-volatile store.
INSTANTIATE_TEST_SUITE_P(
    Forms, UpdateRefusalTest,
    ::testing::Values(
        RefusalCase{"RuntimeRequestForBootOnlyVariable", 0, false, STORE_NON_VOLATILE, NV_BS_RT},
        RefusalCase{"BootOnlyRequestForRuntimeVariable", NVAR_RUNTIME, false, STORE_NON_VOLATILE,
                    NV_BS},
        RefusalCase{"NonVolatileRequestInVolatileStore", 0, false, 0, NV_BS},
        RefusalCase{"VolatileRequestInNonVolatileStore", 0, false, STORE_NON_VOLATILE, 0x02},
        RefusalCase{"HardwareErrorMismatch", 0, false, STORE_NON_VOLATILE, NV_BS | 0x08},
        RefusalCase{"AuthenticatedRequestForPlainVariable", 0, false, STORE_NON_VOLATILE,
                    NV_BS | TIME_AUTH},
        RefusalCase{"PlainRequestForAuthenticatedVariable", 0, true, STORE_NON_VOLATILE, NV_BS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateRecordErrorsTest, RefusalsLeaveStoreUntouched) {
  struct Case {
    const char* name;
    UINTN nameSize;
    UINTN dataSize;
    bool staleNewest;     // the newest record passed is not the chain's last one
    bool linkProgrammed;  // the newest record's Next was partly programmed by an earlier write
    bool noOperations;
    size_t imageSize;
    EFI_STATUS status;
  };
  // The first record is 10 + 1 + 4 + 3 = 18 bytes, so a name of 200 can't lie inside it. In the
  // 128-byte image a continuation of 70 bytes would end at 88, only 8 below the next free GUID
  // slot at 96, where 10 must remain.
  const Case cases[] = {
      {"NameLongerThanRecord", 200, 1, false, false, false, kSize, EFI_ABORTED},
      {"StaleNewestRecord", 4, 1, true, false, false, kSize, EFI_INVALID_PARAMETER},
      {"NextAlreadyProgrammed", 4, 1, false, true, false, kSize, EFI_OUT_OF_RESOURCES},
      {"DoesNotFit", 4, 60, false, false, false, 128, EFI_OUT_OF_RESOURCES},
      // An empty continuation would be a 10-byte record, which no walk accepts.
      {"EmptyDataAsContinuation", 4, 0, false, false, false, kSize, EFI_OUT_OF_RESOURCES},
      {"NoOperations", 4, 1, false, false, true, kSize, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreImageBuilder image(c.imageSize);
    image.AppendVariable({.name = u"Var", .guid = kVendor, .data = {1, 2, 3}});
    size_t newest = 0;
    // The chain now ends at this continuation while newest still names the first record. Linking
    // from there would need a Next field that is already in use.
    if (c.staleNewest) image.AppendContinuation(0, {4});
    // Next points at a continuation that never got its signature.
    if (c.linkProgrammed) image.AppendContinuation(0, {4}, {.sign = false});
    StoreDescriptor store = MemoryStore(image);
    if (c.linkProgrammed) {
      // The chain walk does not follow a link to an unsigned record, so the first record still
      // counts as the newest. Its Next is no longer erased, though, and can't be programmed a
      // second time.
      ASSERT_EQ(LastInChain(Record(image, 0), &store), Record(image, 0));
    }
    const Bytes before = image.image();
    const Bytes data(c.dataSize, 0x77);
    // The operations are a separate argument here: NoOperations passes null although the store has
    // its own.
    EXPECT_EQ(WriteUpdateRecord(Record(image, 0), c.nameSize, NV_BS, data.size(), data.data(),
                                Record(image, newest), nullptr, &store,
                                c.noOperations ? nullptr : &MemoryStoreOps),
              c.status);
    EXPECT_EQ(image.image(), before);
    EXPECT_EQ(store.FreePointer, image.At(image.freeOffset()));
  }
}

// The result equals the stored empty value, so success is reported without a record. Writing one
// would take the 10-byte record that EmptyDataAsContinuation above shows being refused.
TEST(UpdateRecordErrorsTest, AppendingNothingToEmptyDataChangesNothing) {
  StoreImageBuilder image(kSize);
  image.AppendVariable({.name = u"Var", .guid = kVendor, .data = {}});
  StoreDescriptor store = MemoryStore(image);
  const Bytes before = image.image();
  EXPECT_EQ(WriteUpdateRecord(Record(image, 0), 4, NV_BS | APPEND, 0, nullptr, Record(image, 0),
                              nullptr, &store, &MemoryStoreOps),
            EFI_SUCCESS);
  EXPECT_EQ(image.image(), before);
}

// --- MarkDeleted ---

TEST(MarkDeletedTest, ClearsOnlyTheValidBit) {
  StoreImageBuilder actual(kSize);
  StoreImageBuilder expected(kSize);
  size_t second = 0;
  for (StoreImageBuilder* image : {&actual, &expected}) {
    image->AppendVariable({.name = u"A", .guid = kVendor, .data = {1}});
    // The extra flags are there to show that retirement leaves the other bits of the flags byte
    // alone.
    second = image
                 ->AppendVariable({.name = u"B",
                                   .guid = kOther,
                                   .data = {2},
                                   .options = {.extraFlags = NVAR_RUNTIME | NVAR_HW_ERROR}})
                 .record;
    // The continuation keeps its own valid bit. Retiring the first record is enough to hide the
    // variable, since a lookup starts from there.
    image->AppendContinuation(second, {3});
  }
  StoreDescriptor store = MemoryStore(actual);
  const StoreDescriptor before = store;
  ASSERT_EQ(MarkDeleted(Record(actual, second), &store), EFI_SUCCESS);
  expected.Retire(second);
  EXPECT_EQ(actual.image(), expected.image());
  // Retirement gives no space back: the free pointer and the last record size stay as they were.
  ExpectSameDescriptor(store, before);
  EXPECT_EQ(FindVariable(u"B", &kOther, &store, nullptr), nullptr);
  EXPECT_NE(FindVariable(u"A", &kVendor, &store, nullptr), nullptr);

  StoreDescriptor readOnly = store;
  readOnly.Operations = nullptr;
  EXPECT_EQ(MarkDeleted(Record(actual, 0), &readOnly), EFI_UNSUPPORTED);
}

// --- ReadAuthInfo ---

TEST(ReadAuthInfoTest, PlainVariableCarriesOnlyTheStoreKind) {
  for (const uint8_t flags : {STORE_NON_VOLATILE, uint8_t{0}}) {
    StoreImageBuilder image(kSize);
    image.AppendVariable({.name = u"Var", .guid = kVendor, .data = {1}});
    StoreDescriptor store = MemoryStore(image, flags);
    // Filled with old values on purpose, so the zeros expected below prove that ReadAuthInfo
    // clears what it does not find.
    AuthInfo info = MakeAuth(5);
    ReadAuthInfo(Record(image, 0), &store, &info);
    EXPECT_EQ(info.Attributes, flags & STORE_NON_VOLATILE);
    EXPECT_EQ(info.Timestamp, 0u);
    EXPECT_EQ(Bytes(info.KeyDigest, info.KeyDigest + 32), Bytes(32, 0));
  }
}

TEST(ReadAuthInfoTest, WrittenStateReadsBack) {
  StoreImageBuilder image(kSize);
  StoreDescriptor store = MemoryStore(image);
  const AuthInfo first = MakeAuth(1000);
  // 0x10 is the other kind of authentication, and together with the non-volatile bit 0x01 it reads
  // back as 0x11.
  ASSERT_EQ(WriteFull(&store, u"KEK", kVendor, NV_BS_RT | 0x10, {1, 2}, nullptr, &first),
            EFI_SUCCESS);
  AuthInfo later = MakeAuth(2000);
  later.KeyDigest[0] = 0;  // a continuation keeps no digest
  ASSERT_EQ(WriteUpdateRecord(Record(image, 0), 4, NV_BS_RT | 0x10, 1, "\x03", Record(image, 0),
                              &later, &store, &MemoryStoreOps),
            EFI_SUCCESS);
  AuthInfo read{};
  ReadAuthInfo(Record(image, 0), &store, &read);
  EXPECT_EQ(read.Attributes, 0x11);
  EXPECT_EQ(read.Timestamp, 2000u);
  EXPECT_EQ(Bytes(read.KeyDigest, read.KeyDigest + 32), Digest());
}

// The extension size is outside bytes: each field is read only from an extension that holds it.
TEST(ReadAuthInfoTest, ShortOrImplausibleExtensionsReadNothingBeyondThem) {
  struct Case {
    uint16_t extensionSize;  // written over the first record's E
    uint8_t attributes;
    bool digest;
    bool timestamp;
  };
  // The thresholds follow from the layout. 43 bytes hold everything, 11 only flags, timestamp and
  // size, and 3 only flags and size. A size of 2 leaves no room for the flags and 0xFFFF exceeds
  // the record, so just the store's 0x01 remains, as it does for 0.
  for (const Case c : {Case{43, 0x21, true, true}, Case{11, 0x21, false, true},
                       Case{3, 0x21, false, false}, Case{2, 0x01, false, false},
                       Case{0xFFFF, 0x01, false, false}, Case{0, 0x01, false, false}}) {
    SCOPED_TRACE(c.extensionSize);
    StoreImageBuilder image(kSize);
    const auto at = image.AppendVariable(
        {.name = u"db",
         .guid = kVendor,
         .data = {1},
         .options = {.auth = AuthExtension{EXT_AUTH_TIME_BASED, kTimestamp, Digest()}}});
    // The extension size is the last two bytes of the record, low byte first.
    image.SetBytes(at.record + at.size - 2, {static_cast<uint8_t>(c.extensionSize),
                                             static_cast<uint8_t>(c.extensionSize >> 8)});
    // The flags byte sits where the claimed extension begins.
    if (c.extensionSize >= 3 && c.extensionSize <= at.size - 10) {
      // A smaller claimed size moves the start of the extension. The record has 58 bytes, so a
      // claim of 11 begins at offset 47, and the kind must be there to be found.
      image.SetByte(at.record + at.size - c.extensionSize, EXT_AUTH_TIME_BASED);
    }
    StoreDescriptor store = MemoryStore(image);
    AuthInfo info{};
    ReadAuthInfo(Record(image, 0), &store, &info);
    EXPECT_EQ(info.Attributes, c.attributes);
    // With a claim of 11 the timestamp is taken from other bytes than the builder's, so only its
    // being non-zero can be checked.
    EXPECT_EQ(info.Timestamp != 0, c.timestamp);
    EXPECT_EQ(Bytes(info.KeyDigest, info.KeyDigest + 32) == Digest(), c.digest);
  }
}

// --- RepairWritePosition and IsStoreClean ---

struct RepairCase {
  const char* name;
  // Lays down what the failed write left at the free pointer; returns the reached offset.
  size_t (*leave)(StoreImageBuilder& image, size_t recordSize);
  // Picks the last argument of RepairWritePosition: the variable's first record at offset 0, or
  // the place at the old free pointer where a new first record was going.
  bool anchorIsFirst;  // else the record at the free pointer
  bool moved;          // the free pointer moves past the record
  // Non-zero only for stray bytes that form no record; the free pointer then stops at the first of
  // them.
  size_t strayOffset;  // else, non-zero: the free pointer moves to this offset from the old one
  bool lastSizeKept;   // last record size becomes the record size (else 0 when moved)
  bool clean;
};

// The cases size their data to reach this: 5 data bytes after the 15 of "New" with its header and
// index, or 10 after a continuation's bare header.
constexpr size_t kRecordSize = 20;

class RepairTest : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTest, FreePointerAndCleanliness) {
  const RepairCase& c = GetParam();
  StoreImageBuilder image(kSize);
  image.AppendVariable({.name = u"Var", .guid = kVendor, .data = {1}});
  const size_t freeOffset = image.freeOffset();
  // Taken before leave runs, so the descriptor still has the old free pointer, as it does when a
  // write breaks off.
  StoreDescriptor store = MemoryStore(image);
  const UINT16 lastSize = store.LastRecordSize;
  const size_t reached = c.leave(image, kRecordSize);
  // The reached offset limits what the failed write may have programmed, and the anchor lets the
  // repair tell whether the record became part of its variable.
  RepairWritePosition(&store, image.At(reached), kRecordSize,
                      Record(image, c.anchorIsFirst ? 0 : freeOffset));

  size_t expectedFree = freeOffset;
  if (c.moved) expectedFree += kRecordSize;
  if (c.strayOffset != 0) expectedFree += c.strayOffset;
  EXPECT_EQ(store.FreePointer, image.At(expectedFree));
  if (c.lastSizeKept) {
    EXPECT_EQ(store.LastRecordSize, kRecordSize);
  } else {
    EXPECT_EQ(store.LastRecordSize, c.moved ? 0 : lastSize);
  }
  EXPECT_EQ(IsStoreClean(&store), c.clean);
}

// Bytes that are still erased leave the position alone. A header with a readable size can be
// stepped over, and so can a complete first record. A signed continuation that nothing links to
// keeps the free pointer in front of it, which makes the store unclean until it is rewritten.
INSTANTIATE_TEST_SUITE_P(
    Leftovers, RepairTest,
    ::testing::Values(
        RepairCase{"NothingPlaced", [](auto& i, size_t) { return i.freeOffset(); }, true, false, 0,
                   false, true},
        RepairCase{"ErasedUpToReached", [](auto& i, size_t size) { return i.freeOffset() + size; },
                   true, false, 0, false, true},
        RepairCase{"UnsignedHeaderSteppedOver",
                   [](auto& i, size_t size) {
                     // Signature still erased, size 20 with its low byte first, Next erased, then
                     // the flags: a header whose signature was never programmed.
                     i.AppendRaw({0xFF, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(size), 0, 0xFF, 0xFF,
                                  0xFF, 0x88});
                     // AppendRaw has already moved the offset by the 10 header bytes, so they are
                     // taken off again to count from the start of the record.
                     return i.freeOffset() - 10 + size;
                   },
                   true, true, 0, false, true},
        RepairCase{"CompleteFirstRecordCounts",
                   [](auto& i, size_t) {
                     const auto at = i.AppendVariable(
                         {.name = u"New", .guid = kVendor, .data = Bytes(kRecordSize - 15, 7)});
                     return at.record + at.size;
                   },
                   false, true, 0, false, true},
        RepairCase{"UnlinkedContinuationStays",
                   [](auto& i, size_t) {
                     const auto at =
                         i.AppendContinuation(0, Bytes(kRecordSize - 10, 7), {}, /*link=*/false);
                     return at.record + at.size;
                   },
                   true, false, 0, true, false},
        RepairCase{"StrayByteMovesFreePointer",
                   [](auto& i, size_t size) {
                     const size_t at = i.freeOffset();
                     // Byte 7 belongs to Next, while the signature and size before it are still
                     // erased. No size can be read, so there is nothing to step over.
                     i.SetByte(at + 7, 0x12);
                     return at + size;
                   },
                   true, false, 7, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsStoreCleanTest, TellsWhetherTheFreePointerMayBeWritten) {
  struct Case {
    const char* name;
    void (*make)(StoreImageBuilder& image, StoreDescriptor& store);
    bool clean;
  };
  // A clean store needs a signed last record, if it has one, and erased bytes both at the free
  // pointer and in the next GUID slot. With no GUID stored that slot is the top 16 bytes, and its
  // first and last byte are tested apart. A free pointer 2 bytes before the end leaves no room for
  // a header, and 256 GUIDs would fill the whole image.
  const Case cases[] = {
      {"Empty", [](auto&, auto&) {}, true},
      {"AfterSignedRecord",
       [](auto& i, auto& s) {
         i.AppendVariable({.name = u"A", .guid = kVendor, .data = {1}});
         // The builder has moved on since the descriptor was made, so it is taken again to point
         // after the new record.
         s = MemoryStore(i);
       },
       true},
      {"LastRecordUnsigned",
       [](auto& i, auto& s) {
         i.AppendVariable({.name = u"A", .guid = kVendor, .data = {1}});
         i.AppendVariable({.name = u"B", .guid = kVendor, .data = {1}, .options = {.sign = false}});
         s = MemoryStore(i);
       },
       false},
      // A scan of an image whose only record is half-written leaves the free pointer on it.
      {"OnlyRecordHalfWrittenAfterScan",
       [](auto& i, auto& s) {
         i.AppendVariable({.name = u"A", .guid = kVendor, .data = {1}, .options = {.sign = false}});
         // Here the driver's own scan has to find the free pointer, instead of the builder
         // supplying it, since the result of that scan is what the case is about.
         s = i.Descriptor(STORE_NON_VOLATILE, test::DescriptorMode::Refreshed);
         s.Operations = &MemoryStoreOps;
         ScanStore(&s);
       },
       false},
      {"GuidSlotStartWritten", [](auto& i, auto&) { i.SetByte(kSize - 16, 0x00); }, false},
      {"GuidSlotTailWritten", [](auto& i, auto&) { i.SetByte(kSize - 1, 0x7F); }, false},
      {"SizeByteAtFreePointer", [](auto& i, auto& s) { i.SetByte(s.FreePointer - i.At(0) + 5, 0); },
       false},
      {"FreePointerPastImage", [](auto& i, auto& s) { s.FreePointer = i.At(0) + kSize + 1; },
       false},
      {"FreePointerAtImageEnd", [](auto& i, auto& s) { s.FreePointer = i.At(0) + kSize - 2; },
       false},
      {"GuidStoreBelowFreePointer", [](auto&, auto& s) { s.GuidCount = kSize / 16; }, false},
      {"LastRecordSizeBeyondImageStart", [](auto&, auto& s) { s.LastRecordSize = 100; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreImageBuilder image(kSize);
    StoreDescriptor store = MemoryStore(image);
    // Runs after the descriptor is made, so a case can damage the image, the descriptor or both,
    // or replace the descriptor.
    c.make(image, store);
    EXPECT_EQ(IsStoreClean(&store), c.clean);
  }
}

}  // namespace
