// The PEI phase's variables carried into the stores: the PEI variable store in both header forms
// (valid, erased, damaged, hostile) and the PEI record HOBs collected into "ZolPeiVarStr"
// (duplicates, the size limit, malformed records), over real stores booted from an emulated flash
// part.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashChip.h"
#include "host/PeiHobs.h"
#include "host/StoreBoot.h"
#include "tests/support/MachineTest.h"
#include "varsmm/frame/PeiImport.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/store/StoreStartup.h"

namespace {

using Bytes = std::vector<uint8_t>;
using host::PeiStoreForm;
using host::PeiVariable;

constexpr size_t kArea = 0x40000;
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor = {0x5A1E0F3B, 0x1C2D, 0x4E5F, {0x90, 0x81, 0x72, 0x63, 1, 2, 3, 4}};
constexpr EFI_GUID kOther = {0x7B3D1F5A, 0x2E4C, 0x6A8B, {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8}};

// Result of one GetVariable call. The data is filled in on EFI_SUCCESS alone and stays empty for
// another status, so check the status before the bytes.
struct ReadBack {
  EFI_STATUS status = EFI_NOT_FOUND;
  uint32_t attributes = 0;
  Bytes data;
};

// Tests built on this fixture follow one order: put the HOBs into the machine, Boot the stores
// over flash_, call ImportPeiVariables, then look at the outcome through Read. The import works on
// what start-up found, so a HOB belongs before Boot.
class PeiImportTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // False asks for a flash part without a spare area, so the stores have just the main area to
    // load.
    flash_ = std::make_unique<host::FlashChip>(kArea, false);
  }
  void TearDown() override {
    // The flash part is released before the machine, the reverse of SetUp. Remake keeps to the
    // same order.
    flash_.reset();
    MachineTest::TearDown();
  }

  // A fresh Machine and flash part, for the next case of a table.
  void Remake() {
    flash_.reset();
    RemakeMachine({});
    flash_ = std::make_unique<host::FlashChip>(kArea, false);
  }

  // Boots the stores; the HOBs added before are in the list the driver reads.
  void Boot() { ASSERT_FALSE(EFI_ERROR(host::BootNativeStores(machine(), *flash_))); }

  // GetVariable takes non-const pointers, so the name and GUID are copied into locals first. The
  // call goes through the booted stores, so it needs a Boot before it.
  ReadBack Read(const std::u16string& name, const EFI_GUID& guid) {
    ReadBack result;
    std::u16string n = name;
    EFI_GUID g = guid;
    // 64 KiB has to hold the largest value a test reads back, including a "ZolPeiVarStr" of
    // ZOL_PEI_VAR_STR_MAX bytes. A larger value would end in an error status and leave the data
    // empty.
    Bytes data(0x10000);
    UINTN size = data.size();
    result.status = GetVariable(reinterpret_cast<CHAR16*>(n.data()), &g, &result.attributes, &size,
                                data.data());
    if (result.status == EFI_SUCCESS) result.data.assign(data.begin(), data.begin() + size);
    return result;
  }

  // Compares the stored variable with the description that built the PEI store. The ASSERT leaves
  // this helper alone, so the calling test goes on to its next check. Narrowing the name for the
  // trace is fine for ASCII names.
  void ExpectImported(const PeiVariable& v) {
    SCOPED_TRACE(std::string(v.name.begin(), v.name.end()));
    const ReadBack r = Read(v.name, v.guid);
    ASSERT_EQ(EFI_SUCCESS, r.status);
    EXPECT_EQ(v.attributes, r.attributes);
    EXPECT_EQ(v.data, r.data);
  }
  // Asks for EFI_NOT_FOUND exactly, so that a read failing for another reason does not pass as an
  // absent variable.
  void ExpectAbsent(const std::u16string& name, const EFI_GUID& guid = kVendor) {
    EXPECT_EQ(EFI_NOT_FOUND, Read(name, guid).status)
        << std::string(name.begin(), name.end()) << " was imported";
  }

  std::unique_ptr<host::FlashChip> flash_;
};

// The default state 0x3F marks a complete, live variable. State bits are cleared as a variable
// moves on: 0x7F has just the header-valid bit cleared, 0x3F also the added bit, and 0x3C the two
// deletion bits as well.
PeiVariable Var(const std::u16string& name, uint32_t attributes, const Bytes& data,
                uint8_t state = 0x3F, const EFI_GUID& guid = kVendor) {
  PeiVariable v;
  v.name = name;
  v.guid = guid;
  v.attributes = attributes;
  v.data = data;
  v.state = state;
  return v;
}

class PeiStoreFormTest : public PeiImportTest,
                         public ::testing::WithParamInterface<PeiStoreForm> {};

// One store mixes live, deleted, unfinished and volatile variables. The two to be skipped lie
// between live ones, so finding "Volatile" afterwards shows that the walk steps over them by their
// sizes instead of ending there.
TEST_P(PeiStoreFormTest, ImportsTheAddedVariablesOnly) {
  // Odd name and data sizes put every following header on a rounded-up boundary.
  const std::vector<PeiVariable> variables = {
      Var(u"Alpha", kNvBs, {1, 2, 3}),
      Var(u"Beta", kNvBsRt, {4, 5, 6, 7, 8}, 0x3F, kOther),
      Var(u"Gone", kNvBs, {9}, 0x3C),     // deleted in the PEI phase
      Var(u"Half", kNvBs, {9, 9}, 0x7F),  // header only, never completed
      Var(u"Volatile", EFI_VARIABLE_BOOTSERVICE_ACCESS, {0xAB}),
  };
  host::AddPeiStore(machine(), GetParam(), variables);
  Boot();
  EXPECT_EQ(EFI_SUCCESS, ImportPeiVariables());
  ExpectImported(variables[0]);
  ExpectImported(variables[1]);
  ExpectAbsent(u"Gone");
  ExpectAbsent(u"Half");
  ExpectImported(variables[4]);
  EXPECT_EQ(nullptr, gStoreStartup.PeiStore);  // forgotten once imported
}

// Runtime access without boot service access is not a valid attribute set, so the store refuses
// the middle variable. The import keeps that error for its return value and still carries "Last"
// over.
TEST_P(PeiStoreFormTest, ARefusedVariableIsSkippedAndReported) {
  const std::vector<PeiVariable> variables = {
      Var(u"First", kNvBs, {1}),
      Var(u"RuntimeOnly", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, {2}),
      Var(u"Last", kNvBs, {3}),
  };
  host::AddPeiStore(machine(), GetParam(), variables);
  Boot();
  EXPECT_EQ(EFI_INVALID_PARAMETER, ImportPeiVariables());
  ExpectImported(variables[0]);
  ExpectAbsent(u"RuntimeOnly");
  ExpectImported(variables[2]);
}

INSTANTIATE_TEST_SUITE_P(Forms, PeiStoreFormTest,
                         ::testing::Values(PeiStoreForm::Plain, PeiStoreForm::Authenticated),
                         [](const ::testing::TestParamInfo<PeiStoreForm>& info) {
                           return info.param == PeiStoreForm::Plain ? "Plain" : "Authenticated";
                         });

TEST_F(PeiImportTest, AuthenticatedFormTakesSizesFromItsOwnFields) {
  const std::vector<PeiVariable> variables = {Var(u"Counted", kNvBs, {1, 2, 3, 4, 5, 6}),
                                              Var(u"Next", kNvBs, {7})};
  Bytes store = host::BuildPeiStore(PeiStoreForm::Authenticated, variables);
  // The monotonic count lies where the plain form keeps its sizes: make it look like sizes.
  const size_t at = host::PeiVariableOffset(PeiStoreForm::Authenticated, variables, 0);
  // Read as plain-form sizes these say a 4-byte name and 2 bytes of data. A walk using them would
  // step 32 + 4 + 2 = 38 bytes and land inside "Counted", whose name alone takes 16 bytes, so
  // "Next" would be lost too.
  const uint32_t fakeSizes[2] = {4, 2};
  std::memcpy(store.data() + at + 8, fakeSizes, sizeof fakeSizes);
  host::AddPeiStoreHob(machine(), PeiStoreForm::Authenticated, store);
  Boot();
  EXPECT_EQ(EFI_SUCCESS, ImportPeiVariables());
  ExpectImported(variables[0]);
  ExpectImported(variables[1]);
}

TEST_F(PeiImportTest, AuthenticatedStoreIsTakenBeforeThePlainOne) {
  // The plain store is added first, so the preference for the authenticated form cannot come from
  // the order of these calls. The stores are not merged: "FromPlain" stays out.
  host::AddPeiStore(machine(), PeiStoreForm::Plain, {Var(u"FromPlain", kNvBs, {1})});
  host::AddPeiStore(machine(), PeiStoreForm::Authenticated, {Var(u"FromAuth", kNvBs, {2})});
  Boot();
  EXPECT_EQ(EFI_SUCCESS, ImportPeiVariables());
  ExpectImported(Var(u"FromAuth", kNvBs, {2}));
  ExpectAbsent(u"FromPlain");
}

TEST_F(PeiImportTest, WithoutAStoreNothingIsImported) {
  Boot();
  // A missing store gives EFI_NOT_FOUND, which a caller can tell from the EFI_INVALID_PARAMETER of
  // a store that is there but refused.
  EXPECT_EQ(EFI_NOT_FOUND, ImportPeiVariables());
}

// A store header that must be refused, and how to damage a sound store to get it.
struct BadHeaderCase {
  const char* what;
  void (*damage)(Bytes& store);
};

// The offsets are those of the 28-byte store header: signature GUID at 0, size at 16, format at
// 20, state at 21. Size 27 is one byte below the header. Setting byte 17 to 0x10 makes the size at
// least 0x1000, more than this small store's HOB holds. Cutting to 20 bytes keeps the size field
// but loses the format and state.
TEST_F(PeiImportTest, BadStoreHeadersImportNothing) {
  const BadHeaderCase cases[] = {
      {"erased", [](Bytes& s) { std::memset(s.data(), 0xFF, 28); }},
      {"format", [](Bytes& s) { s[20] = 0x00; }},
      {"state", [](Bytes& s) { s[21] = 0xFC; }},
      {"signature", [](Bytes& s) { s[0] ^= 1; }},
      {"size below the header", [](Bytes& s) { s[16] = 27, s[17] = s[18] = s[19] = 0; }},
      {"size beyond the HOB", [](Bytes& s) { s[17] = 0x10; }},
      {"HOB shorter than a header", [](Bytes& s) { s.resize(20); }},
  };
  for (const BadHeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // HOBs stay with their machine, so without a new one the store of an earlier case would still
    // be in the list.
    Remake();
    Bytes store = host::BuildPeiStore(PeiStoreForm::Plain, {Var(u"Inside", kNvBs, {1})});
    c.damage(store);
    host::AddPeiStoreHob(machine(), PeiStoreForm::Plain, store);
    Boot();
    EXPECT_EQ(EFI_INVALID_PARAMETER, ImportPeiVariables());
    ExpectAbsent(u"Inside");
    // The pointer is dropped after a refused store as well as after a successful import.
    EXPECT_EQ(nullptr, gStoreStartup.PeiStore);
  }
}

// Same refusals as above, here with the ready-made bad stores of the host helpers, one in each
// header form.
TEST_F(PeiImportTest, TheBuiltErasedAndDamagedStoresAreRefused) {
  host::AddErasedPeiStore(machine(), PeiStoreForm::Authenticated);
  Boot();
  EXPECT_EQ(EFI_INVALID_PARAMETER, ImportPeiVariables());
  Remake();
  host::AddBadPeiStore(machine(), PeiStoreForm::Plain);
  Boot();
  EXPECT_EQ(EFI_INVALID_PARAMETER, ImportPeiVariables());
}

// A store whose last variable lies about its sizes; the walk must stop there without reading
// past the store, keep what came before, and (where the damage is only to one name) go on.
struct HostileCase {
  const char* what;
  void (*damage)(Bytes& store, size_t last);  // last: offset of the damaged variable's header
  EFI_STATUS status;
  bool nextImported;  // the variable after the damaged one
};

// Copies bytewise because the offset need not be aligned for a 32-bit write. The caller keeps at +
// 4 within the store.
void PutU32(Bytes& s, size_t at, uint32_t value) {
  std::memcpy(s.data() + at, &value, sizeof value);
}

// In the plain variable header the name size is at 8, the data size at 12 and the name at 32. The
// wrapping pair adds up to 0xFFFFFFF0 + 0x20 = 0x10 in 32 bits, so a check on the sum alone would
// accept it. "Evil" takes 10 bytes with its terminator: with size 9 the variable ends at 32 + 9 +
// 4 = 45 instead of 46, and both round up to 48, which is why "After" is still found.
TEST_F(PeiImportTest, HostileVariablesStopTheWalkSafely) {
  const HostileCase cases[] = {
      {"data past the store", [](Bytes& s, size_t at) { PutU32(s, at + 12, 0x200); }, EFI_SUCCESS,
       false},
      {"name past the store", [](Bytes& s, size_t at) { PutU32(s, at + 8, 0x200); }, EFI_SUCCESS,
       false},
      {"sizes that wrap",
       [](Bytes& s, size_t at) {
         PutU32(s, at + 8, 0xFFFFFFF0);
         PutU32(s, at + 12, 0x20);
       },
       EFI_SUCCESS, false},
      {"no start mark", [](Bytes& s, size_t at) { s[at] = 0; }, EFI_SUCCESS, false},
      {"store ends inside the header",
       [](Bytes& s, size_t at) { PutU32(s, 16, static_cast<uint32_t>(at + 20)); }, EFI_SUCCESS,
       false},
      {"name without terminator", [](Bytes& s, size_t at) { s[at + 32 + 2 * 4] = 'x'; },
       EFI_INVALID_PARAMETER, true},
      // The terminator's first byte falls outside the name; the next header still lines up.
      {"odd name size", [](Bytes& s, size_t at) { PutU32(s, at + 8, 9); }, EFI_INVALID_PARAMETER,
       true},
  };
  const std::vector<PeiVariable> variables = {
      Var(u"Before", kNvBs, {1, 2}), Var(u"Evil", kNvBs, {3, 4, 5, 6}), Var(u"After", kNvBs, {7})};
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    Remake();
    Bytes store = host::BuildPeiStore(PeiStoreForm::Plain, variables);
    // Index 1 is "Evil", so there is a sound variable on either side of the damage.
    c.damage(store, host::PeiVariableOffset(PeiStoreForm::Plain, variables, 1));
    host::AddPeiStoreHob(machine(), PeiStoreForm::Plain, store);
    Boot();
    EXPECT_EQ(c.status, ImportPeiVariables());
    ExpectImported(variables[0]);
    ExpectAbsent(u"Evil");
    // Overwriting the terminator turns the stored characters into "Evilx", so that name must not
    // turn up either.
    ExpectAbsent(u"Evilx");
    if (c.nextImported) {
      ExpectImported(variables[2]);
    } else {
      ExpectAbsent(u"After");
    }
  }
}

// --- PEI records ---

Bytes Record(const std::u16string& name, const EFI_GUID& guid, const Bytes& trailer = {}) {
  return host::BuildPeiRecord(name, guid, trailer);
}

// Builds the expected "ZolPeiVarStr" value: a 16-bit count, then the records end to end without
// padding.
Bytes Concat(uint16_t count, const std::vector<Bytes>& records) {
  Bytes out(2);
  std::memcpy(out.data(), &count, 2);
  for (const Bytes& r : records)
    out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST_F(PeiImportTest, RecordsAreCollectedOncePerNameAndGuid) {
  const Bytes first = Record(u"Boot", kVendor, {0xA1, 0xA2});
  const Bytes otherGuid = Record(u"Boot", kOther, {0xB1});
  const Bytes otherName = Record(u"Boot2", kVendor);
  // "Boo", its terminator and two zero bytes fill 10 bytes, as many as "Boot" with its terminator.
  // A comparison that ignored where the name ends could mix up the two.
  const Bytes prefixName = Record(u"Boo", kVendor, {0x00, 0x00});
  host::AddPeiRecordHob(machine(), first);
  host::AddPeiRecordHob(machine(), otherGuid);
  host::AddPeiRecordHob(machine(), Record(u"Boot", kVendor, {0xC1, 0xC2, 0xC3}));  // duplicate
  host::AddPeiRecordHob(machine(), otherName);
  host::AddPeiRecordHob(machine(), prefixName);
  // Counted before Boot and again at the end: equal numbers show that the buffers used to collect
  // the records were freed.
  const size_t poolBlocks = machine().BootPoolAllocationCount();
  Boot();
  EXPECT_EQ(EFI_NOT_FOUND, ImportPeiVariables());  // no PEI store
  const ReadBack r = Read(u"ZolPeiVarStr", kZolPeiVarStrGuid);
  ASSERT_EQ(EFI_SUCCESS, r.status);
  EXPECT_EQ(kNvBs, r.attributes);
  // The first of the duplicates stays, with its trailing bytes carried unchanged.
  EXPECT_EQ(Concat(4, {first, otherGuid, otherName, prefixName}), r.data);
  EXPECT_EQ(poolBlocks, machine().BootPoolAllocationCount());
}

TEST_F(PeiImportTest, MalformedRecordHobsAreLeftOut) {
  // The first bytes of a record give its length after an 18-byte header. "Long" needs 10 there, so
  // 0xFF claims 255 bytes that the HOB does not have.
  Bytes tooLong = Record(u"Long", kVendor);
  tooLong[0] = 0xFF;  // L runs past the HOB
  Bytes unterminated = Record(u"Open", kVendor);
  unterminated.resize(unterminated.size() - 2);
  // The length is corrected to 26 - 18 = 8, just the four characters, so the missing terminator is
  // the one thing wrong with this record.
  unterminated[0] = static_cast<uint8_t>(unterminated.size() - 18);
  const Bytes good = Record(u"Good", kVendor, {0x55});
  host::AddPeiRecordHob(machine(), Bytes(10, 0x01));  // shorter than a record header
  host::AddPeiRecordHob(machine(), tooLong);
  host::AddPeiRecordHob(machine(), unterminated);
  // The sound record comes last, so it is collected only if the three bad ones do not stop the
  // search.
  host::AddPeiRecordHob(machine(), good);
  Boot();
  (void)ImportPeiVariables();
  const ReadBack r = Read(u"ZolPeiVarStr", kZolPeiVarStrGuid);
  ASSERT_EQ(EFI_SUCCESS, r.status);
  EXPECT_EQ(Concat(1, {good}), r.data);
}

// Two records whose sizes add up to total bytes (the two-byte count excluded).
void AddRecordsTotalling(host::Machine& machine, size_t total) {
  const size_t firstSize = 0x6000;
  const size_t nameBytes = 6;  // u"R1" / u"R2" with terminator
  host::AddPeiRecordHob(machine, Record(u"R1", kVendor, Bytes(firstSize - 18 - nameBytes, 0x11)));
  host::AddPeiRecordHob(machine,
                        Record(u"R2", kVendor, Bytes(total - firstSize - 18 - nameBytes, 0x22)));
}

TEST_F(PeiImportTest, RecordsUpToTheLimitAreWritten) {
  // With the two-byte count the value is exactly ZOL_PEI_VAR_STR_MAX bytes, the largest size still
  // written.
  AddRecordsTotalling(machine(), ZOL_PEI_VAR_STR_MAX - 2);
  Boot();
  (void)ImportPeiVariables();
  const ReadBack r = Read(u"ZolPeiVarStr", kZolPeiVarStrGuid);
  ASSERT_EQ(EFI_SUCCESS, r.status);
  EXPECT_EQ(ZOL_PEI_VAR_STR_MAX, r.data.size());
  EXPECT_EQ(2, r.data[0]);
}

TEST_F(PeiImportTest, RecordsBeyondTheLimitAreNotWrittenThisBoot) {
  // One byte more than the test above, so count and records come to ZOL_PEI_VAR_STR_MAX + 1.
  // "Small" follows to show that the whole variable is given up, not just the record that does not
  // fit.
  AddRecordsTotalling(machine(), ZOL_PEI_VAR_STR_MAX - 1);
  host::AddPeiRecordHob(machine(), Record(u"Small", kVendor));
  host::AddPeiStore(machine(), PeiStoreForm::Plain, {Var(u"StillImported", kNvBs, {1})});
  const size_t poolBlocks = machine().BootPoolAllocationCount();
  Boot();
  // Exceeding the record limit changes neither the returned status nor the import of the PEI
  // store.
  EXPECT_EQ(EFI_SUCCESS, ImportPeiVariables());
  EXPECT_EQ(EFI_NOT_FOUND, Read(u"ZolPeiVarStr", kZolPeiVarStrGuid).status);
  ExpectImported(Var(u"StillImported", kNvBs, {1}));
  // The path that gives up must free its buffers too.
  EXPECT_EQ(poolBlocks, machine().BootPoolAllocationCount());
}

// Without records the variable is left out altogether instead of being written with a count of
// zero.
TEST_F(PeiImportTest, WithoutRecordsNothingIsWritten) {
  host::AddPeiStore(machine(), PeiStoreForm::Plain, {Var(u"Alone", kNvBs, {1})});
  Boot();
  EXPECT_EQ(EFI_SUCCESS, ImportPeiVariables());
  EXPECT_EQ(EFI_NOT_FOUND, Read(u"ZolPeiVarStr", kZolPeiVarStrGuid).status);
}

}  // namespace
