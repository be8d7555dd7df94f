// Variables of the PEI phase arriving in VarSmm.efi: a PEI variable store HOB in its plain and
// authenticated forms, and PEI record HOBs collected into "ZolPeiVarStr".
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

// Describes one variable to be placed in a synthetic store. PeiStore serialises it, and the
// parameterised test later uses the same entry as the expected result of the SMI read.
struct PeiVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
  // Defaults to the state of a current variable, so that only entries in another state need to
  // spell it out. 0x3C is 0x3F with the two lowest bits cleared, which marks a deleted variable.
  uint8_t state = 0x3F;
};

// Pads with 0xFF, the erased-flash value, and adds nothing when the size is already a multiple of
// 4.
void Align4(std::vector<uint8_t>& bytes) {
  while (bytes.size() % 4 != 0)
    bytes.push_back(0xFF);
}

// A PEI variable store: 28-byte header, then each variable (32-byte plain or 60-byte
// authenticated header, name, data) at a 4-byte boundary.
std::vector<uint8_t> PeiStore(const EFI_GUID& signature, bool authenticated,
                              const std::vector<PeiVariable>& variables) {
  std::vector<uint8_t> store(28, 0);
  PutGuid(store, 0, signature);
  store[20] = 0x5A;
  store[21] = 0xFE;
  for (const PeiVariable& variable : variables) {
    // Aligning before each variable, not after it, leaves the last one unpadded, so the size
    // stored at the end is the exact end of its data. The first variable needs no padding because
    // the header is 28 bytes.
    Align4(store);
    // Kept as an offset because the vector may reallocate as it grows.
    const size_t header = store.size();
    const std::vector<uint8_t> name = NameBytes(variable.name);
    store.resize(header + (authenticated ? 60 : 32), 0);
    store[header] = 0xAA;
    store[header + 1] = 0x55;
    store[header + 2] = variable.state;
    Put32(store, header + 4, variable.attributes);
    // The name size, data size and GUID keep the same order in both forms and only start later in
    // the authenticated one. For the first variable, at offset 28, they start at 36 (plain) or 64
    // (authenticated), and the name follows at 60 or 88.
    const size_t sizes = header + (authenticated ? 36 : 8);
    Put32(store, sizes, static_cast<uint32_t>(name.size()));
    Put32(store, sizes + 4, static_cast<uint32_t>(variable.data.size()));
    PutGuid(store, sizes + 8, variable.guid);
    if (authenticated) Put64(store, header + 8, 0x1122334455667788ULL);  // monotonic count
    store.insert(store.end(), name.begin(), name.end());
    store.insert(store.end(), variable.data.begin(), variable.data.end());
  }
  // The total size, header included, is known only once every variable has been appended.
  Put32(store, 16, static_cast<uint32_t>(store.size()));
  return store;
}

struct StoreForm {
  const char* label;
  bool authenticated;
};

class PeiStoreTest : public AcceptanceTest, public ::testing::WithParamInterface<StoreForm> {};

TEST_P(PeiStoreTest, CurrentPeiVariablesBecomeVariables) {
  const bool authenticated = GetParam().authenticated;
  const std::vector<PeiVariable> variables = {
      {u"PeiFirst", kTestGuid, kNv | kBs | kRt, Bytes("first")},
      {u"PeiDeleted", kTestGuid, kNv | kBs | kRt, Bytes("gone"), 0x3C},
      {u"PeiOdd", kOtherGuid, kNv | kBs, Bytes("odd-sized")},
      {u"PeiVolatile", kTestGuid, kBs | kRt, Bytes("vol")},
  };
  const std::vector<uint8_t> store =
      PeiStore(authenticated ? kPeiAuthStoreGuid : kPeiStoreGuid, authenticated, variables);
  Board& board = MakeBoard();
  // The HOB carries the same GUID as the store's own signature, and it has to be in the list
  // before Boot runs.
  machine().Hobs().AddGuidHob(authenticated ? kPeiAuthStoreGuid : kPeiStoreGuid, store.data(),
                              store.size());
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  for (const PeiVariable& variable : variables) {
    SCOPED_TRACE(Text(variable.name));
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    // A deleted entry must not be imported at all, so there is nothing further to compare for it.
    if (variable.state != 0x3F) {
      EXPECT_EQ(board.SmiGet(variable.name, variable.guid, &attributes, &data), EFI_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(board.SmiGet(variable.name, variable.guid, &attributes, &data), EFI_SUCCESS);
    EXPECT_EQ(attributes, variable.attributes);
    EXPECT_EQ(data, variable.data);
  }
  // The import ran before the shadows were refreshed: both shadows show it.
  EXPECT_TRUE(board.DxeNv() == board.AreaInUse());
  // Starts false so that a variable missing from the volatile shadow fails the test, just as wrong
  // data does.
  bool volatileShown = false;
  for (const ImageVariable& variable :
       ParseStore(board.DxeVolatile().data(), board.DxeVolatile().size(), 0, false)) {
    if (variable.name == u"PeiVolatile") volatileShown = variable.data == Bytes("vol");
  }
  EXPECT_TRUE(volatileShown);
}

INSTANTIATE_TEST_SUITE_P(Forms, PeiStoreTest,
                         ::testing::Values(StoreForm{"Plain", false},
                                           StoreForm{"Authenticated", true}),
                         [](const ::testing::TestParamInfo<StoreForm>& info) {
                           // The label becomes part of the test name, so it must stay alphanumeric
                           // and unique among the forms.
                           return std::string(info.param.label);
                         });

using PeiImportTest = AcceptanceTest;

// Stores the driver must not import from: an erased header, or one that is not a store.
TEST_F(PeiImportTest, AnUnusablePeiStoreImportsNothing) {
  std::vector<uint8_t> erased =
      PeiStore(kPeiStoreGuid, false, {{u"NotImported", kTestGuid, kNv | kBs, Bytes("x")}});
  // Only the 28 header bytes are erased. The variable behind them stays well formed, so importing
  // it would show that the header had been ignored.
  std::fill(erased.begin(), erased.begin() + 28, 0xFF);
  std::vector<uint8_t> badFormat =
      PeiStore(kPeiStoreGuid, false, {{u"NotImported", kTestGuid, kNv | kBs, Bytes("x")}});
  // Changes just the format byte from 0x5A, leaving signature, size and variable intact.
  badFormat[20] = 0x5B;
  bool first = true;
  for (const std::vector<uint8_t>* store : {&erased, &badFormat}) {
    // The second store gets a fresh machine, so the first store's HOB and variables cannot affect
    // its result.
    if (!first) RemakeMachine({});
    first = false;
    Board& board = MakeBoard();
    machine().Hobs().AddGuidHob(kPeiStoreGuid, store->data(), store->size());
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    EXPECT_EQ(board.SmiGet(u"NotImported", kTestGuid, nullptr, nullptr), EFI_NOT_FOUND);
    // A rejected store must not stop the boot from completing.
    EXPECT_EQ(board.CompletionCalls(), 1);
  }
}

// One PEI record HOB's data: u16 length L, vendor GUID, L bytes starting with the name.
std::vector<uint8_t> PeiRecord(const std::u16string& name, const EFI_GUID& guid,
                               const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> body = NameBytes(name);
  body.insert(body.end(), tail.begin(), tail.end());
  std::vector<uint8_t> record(18, 0);
  // The length is little-endian and excludes the 18 bytes of length field and GUID. A body of
  // 0x4000 bytes gives 0x00, 0x40; one above 0xFFFF would not fit.
  record[0] = static_cast<uint8_t>(body.size());
  record[1] = static_cast<uint8_t>(body.size() >> 8);
  PutGuid(record, 2, guid);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

TEST_F(PeiImportTest, PeiRecordsAreCollectedOnceEachIntoZolPeiVarStr) {
  const std::vector<uint8_t> first = PeiRecord(u"Alpha", kTestGuid, {1, 2, 3});
  const std::vector<uint8_t> second = PeiRecord(u"Beta", kOtherGuid, {9});
  const std::vector<uint8_t> sameNameOtherGuid = PeiRecord(u"Alpha", kOtherGuid, {4, 4});
  // Repeats both name and GUID of the first record but has a different tail, so the comparison
  // reveals which of the two was kept.
  const std::vector<uint8_t> duplicate = PeiRecord(u"Alpha", kTestGuid, {7, 7, 7, 7});
  Board& board = MakeBoard();
  for (const std::vector<uint8_t>* record : {&first, &second, &sameNameOtherGuid, &duplicate}) {
    machine().Hobs().AddGuidHob(kPeiRecordHobGuid, record->data(), record->size());
  }
  // Sampled after the HOBs are added, so the later comparison covers only what Boot itself
  // allocates and does not free.
  const size_t bootPool = machine().BootPoolAllocationCount();
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  EXPECT_EQ(machine().BootPoolAllocationCount(), bootPool) << "the collection buffer was kept";

  // The variable starts with a little-endian 16-bit record count, followed by the whole records,
  // length and GUID included, in HOB order. The count is 3 because the duplicate is dropped, while
  // the same name under another GUID counts separately.
  std::vector<uint8_t> expected = {3, 0};
  for (const std::vector<uint8_t>* record : {&first, &second, &sameNameOtherGuid}) {
    expected.insert(expected.end(), record->begin(), record->end());
  }
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(board.SmiGet(u"ZolPeiVarStr", kPeiRecordVariableGuid, &attributes, &data, 512),
            EFI_SUCCESS);
  EXPECT_EQ(attributes, kNv | kBs);
  EXPECT_EQ(data, expected);
}

TEST_F(PeiImportTest, PeiRecordsBeyondTheCollectionLimitAreNotWritten) {
  // Three records of 0x4000 + 18 bytes each need more than 0xC000 - 2 bytes.
  Board& board = MakeBoard();
  for (const char16_t* name : {u"Big1", u"Big2", u"Big3"}) {
    // The tail shrinks by the size of the name so that each body is exactly 0x4000 bytes.
    const std::vector<uint8_t> record =
        PeiRecord(name, kTestGuid, std::vector<uint8_t>(0x4000 - NameBytes(name).size(), 0x42));
    ASSERT_EQ(record.size(), 0x4000u + 18);
    machine().Hobs().AddGuidHob(kPeiRecordHobGuid, record.data(), record.size());
  }
  const size_t bootPool = machine().BootPoolAllocationCount();
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  // Three records take 3 * 0x4012 = 0xC036 bytes against a limit of 0xBFFE. Two would fit in
  // 0x8024, yet the variable must be absent altogether, not written with a partial collection.
  EXPECT_EQ(board.SmiGet(u"ZolPeiVarStr", kPeiRecordVariableGuid, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(machine().BootPoolAllocationCount(), bootPool) << "the collection buffer was kept";
}

}  // namespace
}  // namespace acceptance
