// Requests to VarSmm.efi's variable SMI handler, laid out byte by byte: every function code with
// sound and broken sizes, the answer in the first 8 bytes, refused buffers left as they were, and
// no SMRAM pool left allocated by a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/acceptance/AcceptanceFixture.h"

namespace acceptance {
namespace {

using SmiRequestTest = AcceptanceTest;

// Seven bytes, which makes a room of 7 an exact fit and a room of 6 one byte short in
// GetVariableAnswersInPlace.
const std::vector<uint8_t> kSample = Bytes("sample!");

// Boots and writes the variable the requests name: "Sample", non-volatile, runtime, 7 bytes.
Board& WithSample(Board& board) {
  // EXPECT is needed here because the ASSERT macros return without a value and do not compile in a
  // function that returns a reference.
  EXPECT_EQ(board.SmiSet(u"Sample", kTestGuid, kNv | kBs | kRt, kSample), EFI_SUCCESS);
  return board;
}

// Replaces the terminator of the name at offset (nameBytes long) by 'X'.
void Unterminate(std::vector<uint8_t>& request, size_t offset, size_t nameBytes) {
  // The last character of the name becomes 0x0058 in little-endian order while all sizes stay
  // right, so the missing terminator is the one thing wrong. With offset 48 and 14 name bytes,
  // bytes 60 and 61 change.
  request[offset + nameBytes - 2] = 'X';
  request[offset + nameBytes - 1] = 0;
}

// A malformed request and the label that names it in a failure. The builder runs when the test
// reaches the row, so the test gets a fresh request to send.
struct RefusedCase {
  const char* label;
  std::function<std::vector<uint8_t>()> build;
};

// Six characters and the terminator at two bytes each; name sizes in requests include the
// terminator.
const size_t kSampleName = NameBytes(u"Sample").size();  // 14

// Offsets used below: GetVariable and SetVariable keep the name size at 32, the data size at 40
// and the name from 48. GetNextVariableName has its size at 8 and the name from 32, and a lock
// request uses the same two offsets. Property requests have the name size at 24, a 24-byte record
// at 32 and the name from 56. Where a row changes one size, it often adjusts another so that the
// total still adds up and a single rule is broken.
const RefusedCase kRefused[] = {
    {"GetVariable of the header alone",
     [] {
       // The name size field still says 14, but no byte follows the 48-byte header.
       auto r = GetVariableRequest(u"Sample", kTestGuid, 0);
       r.resize(48);
       return r;
     }},
    {"GetVariable whose data size exceeds the bytes after the name",
     [] {
       // The request is 48 + 14 + 8 = 70 bytes long, while its sizes now claim 48 + 14 + 16 = 78.
       auto r = GetVariableRequest(u"Sample", kTestGuid, 8);
       Put64(r, 40, 16);
       return r;
     }},
    {"GetVariable whose data size is below the bytes after the name",
     [] {
       // Claiming less than is there is refused too: the name and data sizes must account for the
       // request exactly.
       auto r = GetVariableRequest(u"Sample", kTestGuid, 8);
       Put64(r, 40, 4);
       return r;
     }},
    {"GetVariable with name size 1",
     [] {
       // The data size becomes 70 - 48 - 1 = 21, so the sizes still add up and the one-byte name,
       // too short for a terminator, is what remains wrong.
       auto r = GetVariableRequest(u"Sample", kTestGuid, 8);
       Put64(r, 32, 1);
       Put64(r, 40, r.size() - 48 - 1);
       return r;
     }},
    {"GetVariable with an odd name size",
     [] {
       // A name of 13 bytes and data of 9 still fill the 22 bytes after the header, which leaves
       // the odd size as the fault.
       auto r = GetVariableRequest(u"Sample", kTestGuid, 8);
       Put64(r, 32, kSampleName - 1);
       Put64(r, 40, r.size() - 48 - (kSampleName - 1));
       return r;
     }},
    {"GetVariable whose name reaches past the request",
     [] {
       // The name size says 16 where 14 bytes follow the header.
       auto r = GetVariableRequest(u"Sample", kTestGuid, 0);
       Put64(r, 32, kSampleName + 2);
       return r;
     }},
    {"GetVariable whose name is not terminated",
     [] {
       auto r = GetVariableRequest(u"Sample", kTestGuid, 8);
       Unterminate(r, 48, kSampleName);
       return r;
     }},
    {"GetNextVariableName of the header alone",
     [] {
       auto r = GetNextRequest(u"", kTestGuid, 2);
       r.resize(32);
       return r;
     }},
    {"GetNextVariableName whose buffer size is not the name area",
     [] {
       // The size field says 8 while 16 bytes follow the 32-byte header.
       auto r = GetNextRequest(u"", kTestGuid, 16);
       Put64(r, 8, 8);
       return r;
     }},
    {"GetNextVariableName whose name area holds no zero character",
     [] {
       // The four bytes are the characters A and B, which fill the area and leave no place for a
       // terminator.
       auto r = GetNextRequest(u"", kTestGuid, 4);
       PutBytes(r, 32, {'A', 0, 'B', 0});
       return r;
     }},
    {"GetNextVariableName with a one-byte name area",
     [] { return GetNextRequest(u"", kTestGuid, 1); }},
    {"SetVariable of the header alone",
     [] {
       auto r = SetVariableRequest(u"Sample", kTestGuid, kNv | kBs, Bytes("new"));
       r.resize(48);
       return r;
     }},
    {"SetVariable whose data size is not the bytes after the name",
     [] {
       // Three data bytes follow the name, but the size field says 2.
       auto r = SetVariableRequest(u"Sample", kTestGuid, kNv | kBs | kRt, Bytes("new"));
       Put64(r, 40, 2);
       return r;
     }},
    {"SetVariable whose name is not terminated",
     [] {
       auto r = SetVariableRequest(u"Sample", kTestGuid, kNv | kBs | kRt, Bytes("new"));
       Unterminate(r, 48, kSampleName);
       return r;
     }},
    {"SetVariable with an odd name size",
     [] {
       // Sizes of 15 and 2 add up to the 14 + 3 bytes present, so the odd name size is the fault.
       auto r = SetVariableRequest(u"Sample", kTestGuid, kNv | kBs | kRt, Bytes("new"));
       Put64(r, 32, kSampleName + 1);
       Put64(r, 40, 2);
       return r;
     }},
    {"QueryVariableInfo of 48 bytes",
     [] {
       // A request that is too long is refused like one that is too short; the size has to match
       // exactly.
       auto r = QueryRequest(kNv | kBs);
       r.resize(48, 0xCC);
       return r;
     }},
    {"QueryVariableInfo of 32 bytes",
     [] {
       auto r = QueryRequest(kNv | kBs);
       r.resize(32);
       return r;
     }},
    {"lock whose name size is not the rest of the request",
     [] {
       // The name size says 12 where 14 bytes remain after the header.
       auto r = LockRequest(u"Sample", kTestGuid);
       Put64(r, 8, kSampleName - 2);
       return r;
     }},
    {"lock with an odd name size",
     [] {
       // The extra byte makes the rest of the request 15 bytes long, in step with the name size,
       // so the odd size alone is wrong.
       auto r = LockRequest(u"Sample", kTestGuid);
       r.push_back(0);
       Put64(r, 8, kSampleName + 1);
       return r;
     }},
    {"lock whose name is not terminated",
     [] {
       auto r = LockRequest(u"Sample", kTestGuid);
       Unterminate(r, 32, kSampleName);
       return r;
     }},
    {"runtime request of 16 bytes",
     [] {
       // The code is valid, but this request must be 8 bytes long. If it were taken, the BootOnly
       // read at the end of the test would fail.
       std::vector<uint8_t> r(16, 0);
       Put64(r, 0, kFnRuntime);
       return r;
     }},
    {"write restriction of 16 bytes",
     [] {
       std::vector<uint8_t> r(16, 0);
       Put64(r, 0, kFnWriteRestriction);
       return r;
     }},
    {"set property whose name reaches past the request",
     [] {
       // The record itself is acceptable, so the refusal comes from the name size: 16 claimed, 14
       // present.
       auto r =
           PropertyRequest(kFnSetProperty, u"Sample", kTestGuid, PropertyRecord(1, 0, 0, 0, 16));
       Put64(r, 24, kSampleName + 2);
       return r;
     }},
    {"set property with name size 1",
     [] {
       auto r =
           PropertyRequest(kFnSetProperty, u"Sample", kTestGuid, PropertyRecord(1, 0, 0, 0, 16));
       Put64(r, 24, 1);
       return r;
     }},
    {"get property of the header alone",
     [] {
       // Cut where the name would start, right after the property record.
       auto r =
           PropertyRequest(kFnGetProperty, u"Sample", kTestGuid, PropertyRecord(0, 0, 0, 0, 0));
       r.resize(56);
       return r;
     }},
    {"get property whose name is not terminated",
     [] {
       auto r =
           PropertyRequest(kFnGetProperty, u"Sample", kTestGuid, PropertyRecord(0, 0, 0, 0, 0));
       Unterminate(r, 56, kSampleName);
       return r;
     }},
    {"unknown function code 9",
     [] {
       // The 0x11 filler after the function code would show a handler that writes an answer for a
       // code it does not know.
       std::vector<uint8_t> r(48, 0x11);
       Put64(r, 0, 0xC000000000000009ULL);
       return r;
     }},
    {"function code 0",
     [] {
       std::vector<uint8_t> r(48, 0x11);
       Put64(r, 0, 0);
       return r;
     }},
};

TEST_F(SmiRequestTest, MalformedRequestsAreRefusedWithOnlyTheStatusWritten) {
  Board& board = WithSample(BootBoard());
  // A probe for the runtime rows: this variable has no runtime access and would vanish if one of
  // them were taken.
  ASSERT_EQ(board.SmiSet(u"BootOnly", kTestGuid, kBs, Bytes("bs")), EFI_SUCCESS);
  for (const RefusedCase& row : kRefused) {
    SCOPED_TRACE(row.label);
    std::vector<uint8_t> request = row.build();
    const std::vector<uint8_t> sent = request;
    // Both counters are read anew for each row, so a leak is reported under the label of the
    // request that caused it.
    const size_t allocations = machine().SmramAllocationCount();
    const size_t bytes = machine().SmramBytesInUse();
    EXPECT_EQ(board.Send(request), EFI_INVALID_PARAMETER);
    // The comparison starts at byte 8 because the status replaces the function code in the first 8
    // bytes.
    EXPECT_TRUE(std::equal(sent.begin() + 8, sent.end(), request.begin() + 8))
        << "a refused request changed more than its status";
    EXPECT_EQ(machine().SmramAllocationCount(), allocations);
    EXPECT_EQ(machine().SmramBytesInUse(), bytes);
  }
  // None of them took effect: the value is unchanged and the runtime phase has not begun.
  std::vector<uint8_t> data;
  EXPECT_EQ(board.SmiGet(u"Sample", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, kSample);
  EXPECT_EQ(board.SmiGet(u"BootOnly", kTestGuid, nullptr, &data), EFI_SUCCESS);
}

TEST_F(SmiRequestTest, GetVariableAnswersInPlace) {
  Board& board = WithSample(BootBoard());
  const size_t allocations = machine().SmramAllocationCount();
  struct Row {
    uint64_t room;
    EFI_STATUS status;
  };
  // The value has 7 bytes: 7 is an exact fit, 32 leaves spare room, 6 is one byte short and 0 only
  // asks for the size.
  for (const Row& row : {Row{7, EFI_SUCCESS}, Row{32, EFI_SUCCESS}, Row{0, EFI_BUFFER_TOO_SMALL},
                         Row{6, EFI_BUFFER_TOO_SMALL}}) {
    SCOPED_TRACE(row.room);
    std::vector<uint8_t> request = GetVariableRequest(u"Sample", kTestGuid, row.room);
    EXPECT_EQ(board.Send(request), row.status);
    // Attributes and the real data size are filled in even when the room is too small, so a caller
    // can learn the size and ask again.
    EXPECT_EQ(Get32(request, 24), kNv | kBs | kRt);
    EXPECT_EQ(Get64(request, 40), kSample.size());
    const size_t data = 48 + kSampleName;
    if (row.status == EFI_SUCCESS) {
      EXPECT_TRUE(std::equal(kSample.begin(), kSample.end(), request.begin() + data));
      // Bytes past the value must keep the filler. With a room of 32 the data starts at 62, so
      // bytes 69 to 93 are checked.
      for (size_t i = data + kSample.size(); i < request.size(); ++i) {
        EXPECT_EQ(request[i], 0xCC) << "byte " << i << " past the data";
      }
    } else {
      // With a room of 6 this proves that no part of the value was copied; with a room of 0 there
      // is nothing to check.
      for (size_t i = data; i < request.size(); ++i)
        EXPECT_EQ(request[i], 0xCC);
    }
  }
  std::vector<uint8_t> missing = GetVariableRequest(u"Missing", kTestGuid, 4);
  EXPECT_EQ(board.Send(missing), EFI_NOT_FOUND);
  // The name exists, but under another GUID; a variable is found by both together.
  std::vector<uint8_t> otherGuid = GetVariableRequest(u"Sample", kOtherGuid, 8);
  EXPECT_EQ(board.Send(otherGuid), EFI_NOT_FOUND);
  EXPECT_EQ(machine().SmramAllocationCount(), allocations);
}

TEST_F(SmiRequestTest, GetNextVariableNameWalksWithTheCallersBufferSize) {
  Board& board = WithSample(BootBoard());
  const size_t allocations = machine().SmramAllocationCount();
  // An odd area is accepted; the answer carries the name, its size and its GUID.
  std::vector<uint8_t> first = GetNextRequest(u"", kTestGuid, 33);
  ASSERT_EQ(board.Send(first), EFI_SUCCESS);
  // The size field goes in as the length of the name area and comes back as the length of the name
  // found, terminator included.
  const uint64_t firstSize = Get64(first, 8);
  // Four bytes is the shortest real name, one character and its terminator; 33 is the area given.
  ASSERT_GE(firstSize, 4u);
  ASSERT_LE(firstSize, 33u);
  EXPECT_EQ(first[32 + firstSize - 2], 0);
  EXPECT_EQ(first[32 + firstSize - 1], 0);
  const std::vector<ServedVariable> all = board.SmiEnumerate();
  ASSERT_FALSE(all.empty());
  // An empty previous name starts the walk, so this answer has to be the first entry of a full
  // enumeration.
  EXPECT_EQ(NameBytes(all[0].name).size(), firstSize);
  EXPECT_TRUE(SameGuid(GetGuid(first, 16), all[0].guid));

  // A two-byte area learns the size it needs, and nothing else changes.
  std::vector<uint8_t> small = GetNextRequest(u"", kTestGuid, 2);
  // Two bytes hold just the terminator of the empty name. The size field then reports what the
  // first name needs, the same number the successful call returned.
  EXPECT_EQ(board.Send(small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Get64(small, 8), firstSize);
  EXPECT_TRUE(SameGuid(GetGuid(small, 16), kTestGuid));

  // A previous name that no store holds.
  std::vector<uint8_t> unknown = GetNextRequest(u"NoSuchName", kTestGuid, 64);
  EXPECT_EQ(board.Send(unknown), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine().SmramAllocationCount(), allocations);

  // The walk must neither skip the variable nor serve it twice.
  size_t samples = 0;
  for (const ServedVariable& variable : all) {
    if (variable.name == u"Sample" && SameGuid(variable.guid, kTestGuid)) ++samples;
  }
  EXPECT_EQ(samples, 1u);
}

TEST_F(SmiRequestTest, SetVariableWritesDeletesAndRefusesThroughTheRules) {
  Board& board = BootBoard();
  const size_t allocations = machine().SmramAllocationCount();
  struct Row {
    const char* label;
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status;
    EFI_STATUS readBack;
  };
  // The rows run in order on one variable, each building on the state the previous one left: the
  // refused writes need the value from the update, and the second delete needs the first.
  const Row rows[] = {
      {"write", kNv | kBs | kRt, Bytes("one"), EFI_SUCCESS, EFI_SUCCESS},
      {"update", kNv | kBs | kRt, Bytes("two!"), EFI_SUCCESS, EFI_SUCCESS},
      {"runtime without boot-service access", kNv | kRt, Bytes("bad"), EFI_INVALID_PARAMETER,
       EFI_SUCCESS},
      {"an attribute bit above 0x40", kNv | kBs | 0x80, Bytes("bad"), EFI_INVALID_PARAMETER,
       EFI_SUCCESS},
      {"delete", 0, {}, EFI_SUCCESS, EFI_NOT_FOUND},
      {"delete again", 0, {}, EFI_NOT_FOUND, EFI_NOT_FOUND},
  };
  std::vector<uint8_t> expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(board.SmiSet(u"Written", kTestGuid, row.attributes, row.data), row.status);
    // Refused writes and deletes leave this alone, so after the two bad writes the value read back
    // must still be "two!".
    if (row.status == EFI_SUCCESS && !row.data.empty()) expected = row.data;
    std::vector<uint8_t> data;
    EXPECT_EQ(board.SmiGet(u"Written", kTestGuid, nullptr, &data), row.readBack);
    if (row.readBack == EFI_SUCCESS) {
      EXPECT_EQ(data, expected);
    }
  }
  EXPECT_EQ(machine().SmramAllocationCount(), allocations);
}

TEST_F(SmiRequestTest, QueryVariableInfoReportsOnTheStoreTheAttributesName) {
  Board& board = BootBoard();
  const size_t allocations = machine().SmramAllocationCount();
  // The append bit does not stop the query from being answered.
  for (uint32_t attributes : {kNv | kBs, kBs | kRt, kNv | kBs | kRt | kAppend}) {
    SCOPED_TRACE(attributes);
    std::vector<uint8_t> request = QueryRequest(attributes);
    ASSERT_EQ(board.Send(request), EFI_SUCCESS);
    const uint64_t maximum = Get64(request, 16);
    const uint64_t remaining = Get64(request, 24);
    const uint64_t largest = Get64(request, 32);
    EXPECT_EQ(maximum, 0x10000u);
    // Some space is already taken after boot, so the remaining size lies strictly between zero and
    // the maximum.
    EXPECT_GT(remaining, 0u);
    EXPECT_LT(remaining, maximum);
    EXPECT_EQ(largest, remaining - 26);
  }
  // None of these masks has boot-service access, and the refusal must leave the three result
  // fields untouched.
  for (uint32_t attributes : {0u, kNv, kNv | kRt}) {
    SCOPED_TRACE(attributes);
    std::vector<uint8_t> request = QueryRequest(attributes);
    const std::vector<uint8_t> sent = request;
    EXPECT_EQ(board.Send(request), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(std::equal(sent.begin() + 8, sent.end(), request.begin() + 8));
  }
  EXPECT_EQ(machine().SmramAllocationCount(), allocations);
}

TEST_F(SmiRequestTest, WriteRestrictionIsTakenOnce) {
  Board& board = BootBoard();
  std::vector<uint8_t> request(8, 0);
  Put64(request, 0, kFnWriteRestriction);
  // Sending overwrites the function code with the status, so each attempt needs its own copy of
  // the request.
  std::vector<uint8_t> first = request;
  EXPECT_EQ(board.Send(first), EFI_SUCCESS);
  std::vector<uint8_t> second = request;
  EXPECT_EQ(board.Send(second), EFI_ALREADY_STARTED);
}

TEST_F(SmiRequestTest, PropertiesAreSetAndReadBack) {
  Board& board = WithSample(BootBoard());
  const std::vector<uint8_t> property = PropertyRecord(1, 0, kNv | kBs | kRt, 1, 64);
  const std::vector<uint8_t> blank = PropertyRecord(0, 0, 0, 0, 0);
  std::vector<uint8_t> unset = PropertyRequest(kFnGetProperty, u"Sample", kTestGuid, blank);
  EXPECT_EQ(board.Send(unset), EFI_NOT_FOUND);
  // When no property is set, the record in the request stays as it was sent.
  EXPECT_TRUE(std::equal(blank.begin(), blank.end(), unset.begin() + 32));
  // The first field of the record must be 1; a 2 is refused although the rest could be stored.
  std::vector<uint8_t> revision2 =
      PropertyRequest(kFnSetProperty, u"Sample", kTestGuid, PropertyRecord(2, 0, 0, 0, 64));
  EXPECT_EQ(board.Send(revision2), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> set = PropertyRequest(kFnSetProperty, u"Sample", kTestGuid, property);
  EXPECT_EQ(board.Send(set), EFI_SUCCESS);
  std::vector<uint8_t> get = PropertyRequest(kFnGetProperty, u"Sample", kTestGuid, blank);
  EXPECT_EQ(board.Send(get), EFI_SUCCESS);
  // The record comes back at offset 32, over the blank one that was sent, and must match byte for
  // byte what was set.
  EXPECT_TRUE(std::equal(property.begin(), property.end(), get.begin() + 32));
  std::vector<uint8_t> otherGuid = PropertyRequest(kFnGetProperty, u"Sample", kOtherGuid, blank);
  EXPECT_EQ(board.Send(otherGuid), EFI_NOT_FOUND);
}

// A lock request before ready-to-lock is taken (twice is no error) and holds from ready-to-lock
// on, for writes and deletes alike; until then the variable may still change.
TEST_F(SmiRequestTest, LockRequestIsTakenBeforeReadyToLock) {
  Board& board = WithSample(BootBoard());
  EXPECT_EQ(board.SmiLock(u"Sample", kTestGuid), EFI_SUCCESS);
  EXPECT_EQ(board.SmiLock(u"Sample", kTestGuid), EFI_SUCCESS);
  // A lock is kept by name and GUID, so the variable does not have to exist yet. After
  // ready-to-lock it stops the creation of this one.
  EXPECT_EQ(board.SmiLock(u"NotYetThere", kTestGuid), EFI_SUCCESS);
  EXPECT_EQ(board.SmiSet(u"Sample", kTestGuid, kNv | kBs | kRt, Bytes("changed")), EFI_SUCCESS);

  board.SignalReadyToLock();
  EXPECT_EQ(board.SmiSet(u"Sample", kTestGuid, kNv | kBs | kRt, kSample), EFI_WRITE_PROTECTED);
  EXPECT_EQ(board.SmiSet(u"Sample", kTestGuid, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(board.SmiSet(u"NotYetThere", kTestGuid, kNv | kBs, kSample), EFI_WRITE_PROTECTED);
  std::vector<uint8_t> data;
  // The lock stops changes, not reads, and the value is the one written between the lock request
  // and ready-to-lock.
  EXPECT_EQ(board.SmiGet(u"Sample", kTestGuid, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes("changed"));
  // Ready-to-lock does not close the store: a variable without a lock can still be created.
  EXPECT_EQ(board.SmiSet(u"Unlocked", kTestGuid, kNv | kBs, kSample), EFI_SUCCESS);
}

// SMM ready-to-lock: locks and new properties are refused, properties already set still read, and
// the refusals leave no SMRAM allocation behind.
TEST_F(SmiRequestTest, AfterReadyToLockLocksAndNewPropertiesAreRefused) {
  Board& board = WithSample(BootBoard());
  const std::vector<uint8_t> property = PropertyRecord(1, 0, 0, 0, 64);
  const std::vector<uint8_t> blank = PropertyRecord(0, 0, 0, 0, 0);
  std::vector<uint8_t> set = PropertyRequest(kFnSetProperty, u"Sample", kTestGuid, property);
  ASSERT_EQ(board.Send(set), EFI_SUCCESS);

  // Static storage keeps the installed interface pointer valid after the test body has returned.
  static uint8_t readyToLock = 0;
  ASSERT_EQ(machine().InstallSmmProtocol(kReadyToLockGuid, &readyToLock), EFI_SUCCESS);
  // Counted after the protocol is installed, so allocations made or freed in response to
  // ready-to-lock do not enter the comparison.
  const size_t allocations = machine().SmramAllocationCount();
  std::vector<uint8_t> lateLock = LockRequest(u"Late", kTestGuid);
  EXPECT_EQ(board.Send(lateLock), EFI_ACCESS_DENIED);
  std::vector<uint8_t> lateSet =
      PropertyRequest(kFnSetProperty, u"Other", kTestGuid, PropertyRecord(1, 0, 0, 0, 8));
  EXPECT_EQ(board.Send(lateSet), EFI_ACCESS_DENIED);
  std::vector<uint8_t> lateGet = PropertyRequest(kFnGetProperty, u"Sample", kTestGuid, blank);
  EXPECT_EQ(board.Send(lateGet), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(property.begin(), property.end(), lateGet.begin() + 32));
  EXPECT_EQ(machine().SmramAllocationCount(), allocations);
}

// The request starts at the first 8-byte boundary inside the buffer; buffers that cannot hold a
// function code there, or that lie in SMRAM, get no answer at all.
TEST_F(SmiRequestTest, BufferPlacementDecidesWhetherARequestIsAnswered) {
  Board& board = BootBoard();
  uint8_t* comm = machine().CommArea();
  // The offsets below assume an aligned area: comm + 4 is misaligned by design and comm + 8 is the
  // next boundary.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(comm) % 8, 0u);
  const std::vector<uint8_t> request =
      GetVariableRequest(u"HwErrRecSupport", kGlobalVariableGuid, 2);

  std::fill(comm, comm + 8, 0x5A);
  std::copy(request.begin(), request.end(), comm + 8);
  // The length counts the 4 bytes skipped before the boundary as well as the request itself.
  UINTN size = 4 + request.size();
  EXPECT_EQ(machine().TriggerSmiRaw(kMailboxGuid, comm + 4, &size), EFI_SUCCESS);
  // The SMI call returns EFI_SUCCESS even when a buffer goes unanswered, so the real result has to
  // be read from the buffer. Starting from all ones keeps the variable from looking like a success
  // beforehand.
  uint64_t status = ~0ULL;
  std::memcpy(&status, comm + 8, 8);
  EXPECT_EQ(status, EFI_SUCCESS);
  // The value follows the 8 skipped bytes, the 48-byte header and the 32-byte name, at byte 88.
  EXPECT_EQ(comm[8 + 48 + NameBytes(u"HwErrRecSupport").size()], 0x01);
  for (int i = 4; i < 8; ++i)
    EXPECT_EQ(comm[i], 0x5A) << "byte before the aligned start";

  struct Row {
    const char* label;
    size_t skip;    // bytes from the area start to the buffer
    size_t length;  // the buffer length given
  };
  // The first buffer has 4 bytes at its aligned start and the third has 7. The second starts at
  // offset 4, so moving up to offset 8 uses half of its 8 bytes and leaves 4. None can hold the
  // 8-byte function code.
  for (const Row& row :
       {Row{"4 bytes long", 0, 4}, Row{"8 bytes from offset 4", 4, 8}, Row{"7 bytes", 0, 7}}) {
    SCOPED_TRACE(row.label);
    std::vector<uint8_t> runtime(16, 0);
    Put64(runtime, 0, kFnRuntime);
    std::fill(comm, comm + 32, 0x5A);
    // A valid runtime request lies at offset 8, where the row starting at offset 4 is aligned to.
    // A handler that ignored the length would take it and begin the runtime phase.
    std::copy(runtime.begin(), runtime.end(), comm + 8);
    const std::vector<uint8_t> before(comm, comm + 32);
    UINTN length = row.length;
    EXPECT_EQ(machine().TriggerSmiRaw(kMailboxGuid, comm + row.skip, &length), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(comm, comm + 32), before);
  }

  // A buffer inside SMRAM is never trusted.
  void* smram = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = machine().Smst();
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, request.size(), &smram), EFI_SUCCESS);
  // Without this the unchanged buffer below would prove nothing about SMRAM.
  ASSERT_TRUE(machine().InSmram(smram, request.size()));
  std::memcpy(smram, request.data(), request.size());
  UINTN smramSize = request.size();
  EXPECT_EQ(machine().TriggerSmiRaw(kMailboxGuid, smram, &smramSize), EFI_SUCCESS);
  // An answer would at least have replaced the function code with a status, so equal bytes mean
  // the request was not served.
  EXPECT_EQ(std::memcmp(smram, request.data(), request.size()), 0);
  EXPECT_EQ(smst->SmmFreePool(smram), EFI_SUCCESS);

  // The runtime requests above were not taken: a boot-service variable is still readable.
  ASSERT_EQ(board.SmiSet(u"BootOnly", kTestGuid, kBs, Bytes("bs")), EFI_SUCCESS);
  EXPECT_EQ(board.SmiGet(u"BootOnly", kTestGuid, nullptr, nullptr, 2), EFI_SUCCESS);
}

TEST_F(SmiRequestTest, WithoutTheValidationServiceNoRequestIsAnswered) {
  host::MachineConfig config;
  config.installBufferValidation = false;
  // The machine is made again before the board boots, so the driver starts without the service.
  RemakeMachine(config);
  Board& board = BootBoard();
  std::vector<uint8_t> request = GetVariableRequest(u"HwErrRecSupport", kGlobalVariableGuid, 2);
  const std::vector<uint8_t> sent = request;
  // Send reports the first 8 bytes of the buffer. With no answer written, they still hold the
  // function code that was sent.
  EXPECT_EQ(board.Send(request), kFnGetVariable);
  EXPECT_EQ(request, sent);
}

}  // namespace
}  // namespace acceptance
