// The variable SMI handler over real stores booted from an emulated flash part, the handler
// registered by the test: one table of hostile and malformed requests (sizes, names, alignment,
// validation, one-way flags), then the requests served end to end through the SMI client.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/StatusText.h"
#include "host/StoreBoot.h"
#include "host/VariableSmiClient.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/Flags.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/frame/DriverEntry.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/smi/VariableSmiHandler.h"
#include "varsmm/store/NameCache.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x10000;
constexpr uint32_t kBody = 72 + 24;  // volume header and file header before the first record
constexpr EFI_GUID kVendor = {
    0x3A1F5C2E, 0x7B4D, 0x4E60, {0x91, 0x82, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

constexpr UINT32 NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Function codes, written out as a caller outside SMM knows them.
constexpr uint64_t kGet = 0xC000000000000000ULL;
constexpr uint64_t kNextName = 0xC000000000000001ULL;
constexpr uint64_t kSet = 0xC000000000000002ULL;
constexpr uint64_t kQuery = 0xC000000000000003ULL;
constexpr uint64_t kLock = 0xC000000000000004ULL;
constexpr uint64_t kRuntime = 0xC000000000000005ULL;
constexpr uint64_t kRestrict = 0xC000000000000006ULL;
constexpr uint64_t kSetProperty = 0xC000000000000007ULL;
constexpr uint64_t kGetProperty = 0xC000000000000008ULL;

constexpr uint64_t kHuge = 0xFFFFFFFFFFFFFFFEULL;

// The seeded store: "Alpha" (runtime access) and "Beta" (boot services only) in kVendor.
const Bytes kAlphaData = {'a', 'l', 'p', 'h', 'a', '-', 'v', 'a', 'l', 'u', 'e', '!', 1, 2, 3, 4};
const Bytes kBetaData = {'b', 'e', 't', 'a'};

Bytes SeededCells() {
  test::StoreImageBuilder builder(kArea, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kArea;
  host::WriteFlashArea(builder.At(0), layout);
  builder.AppendVariable(test::Variable(u"Alpha", kVendor, kAlphaData, NVAR_RUNTIME));
  builder.AppendVariable(test::Variable(u"Beta", kVendor, kBetaData));
  Bytes cells = builder.image();
  cells.resize(2 * kArea, 0xFF);  // the spare area stays erased
  return cells;
}

// --- Request bytes, laid down by offset -------------------------------------------------------

void Put64(Bytes& bytes, size_t offset, uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
void Put32(Bytes& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
uint64_t Get64(const Bytes& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}
Bytes Cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
// UTF-16 units as stored, with no terminator added: a test writes the 0 itself (u"A\0"s).
Bytes Units(const std::u16string& text) {
  Bytes bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}
Bytes Name(const std::u16string& name) {
  return Units(name + u'\0');
}
Bytes Fill(size_t size, uint8_t value = 0x5A) {
  return Bytes(size, value);
}
Bytes Prefix(const Bytes& bytes, size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + size);
}

// A GetVariable or SetVariable request: the 48-byte header, then nameBytes and dataBytes as
// given. The size fields are written as given: a test lies in them on purpose.
Bytes VariableRequest(uint64_t code, const Bytes& nameBytes, uint64_t nameSize, size_t dataBytes,
                      uint64_t dataSize, uint32_t attributes = NV_BS_RT) {
  Bytes bytes(48, 0);
  Put64(bytes, 0, code);
  std::memcpy(bytes.data() + 8, &kVendor, sizeof(kVendor));
  Put32(bytes, 24, attributes);
  Put64(bytes, 32, nameSize);
  Put64(bytes, 40, dataSize);
  return Cat(Cat(bytes, nameBytes), Fill(dataBytes));
}
// With honest size fields.
Bytes VariableRequest(uint64_t code, const std::u16string& name, size_t dataBytes) {
  const Bytes nameBytes = Name(name);
  return VariableRequest(code, nameBytes, nameBytes.size(), dataBytes, dataBytes);
}

Bytes NextNameRequest(uint64_t areaSize, const Bytes& area) {
  Bytes bytes(32, 0);
  Put64(bytes, 0, kNextName);
  Put64(bytes, 8, areaSize);
  return Cat(bytes, area);
}

Bytes QueryRequest(size_t length, uint32_t attributes = NV_BS) {
  Bytes bytes(length, 0);
  Put64(bytes, 0, kQuery);
  Put32(bytes, 8, attributes);
  return bytes;
}

Bytes LockRequest(uint64_t nameSize, const Bytes& nameBytes) {
  Bytes bytes(32, 0);
  Put64(bytes, 0, kLock);
  Put64(bytes, 8, nameSize);
  std::memcpy(bytes.data() + 16, &kVendor, sizeof(kVendor));
  return Cat(bytes, nameBytes);
}

// A property record: revision, flags, attributes, minimum and maximum data size.
Bytes Property(uint16_t revision, uint16_t flags, uint32_t attributes, uint64_t minSize,
               uint64_t maxSize) {
  Bytes bytes(24, 0);
  std::memcpy(bytes.data(), &revision, 2);
  std::memcpy(bytes.data() + 2, &flags, 2);
  Put32(bytes, 4, attributes);
  Put64(bytes, 8, minSize);
  Put64(bytes, 16, maxSize);
  return bytes;
}
const Bytes kProperty = Property(1, 0, NV_BS_RT, 1, 64);

Bytes PropertyRequest(uint64_t code, uint64_t nameSize, const Bytes& nameBytes,
                      const Bytes& property = kProperty) {
  Bytes bytes(56, 0);
  Put64(bytes, 0, code);
  std::memcpy(bytes.data() + 8, &kVendor, sizeof(kVendor));
  Put64(bytes, 24, nameSize);
  std::memcpy(bytes.data() + 32, property.data(), property.size());
  return Cat(bytes, nameBytes);
}

// A function code alone, padded with a marker to length bytes.
Bytes CodeRequest(uint64_t code, size_t length = 8) {
  Bytes bytes(length, 0xA5);
  Put64(bytes, 0, code);
  return bytes;
}

// --- The fixture ------------------------------------------------------------------------------

class VariableSmiHandlerTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    Boot();
  }
  void TearDown() override {
    client_.reset();
    flash_.reset();
    MachineTest::TearDown();
  }

  // A fresh Machine made with config, the seeded stores booted on it, the handler registered.
  void Boot(const host::MachineConfig& config = {}) {
    client_.reset();
    flash_.reset();  // one part at a time
    if (booted_) RemakeMachine(config);
    booted_ = true;
    flash_ = std::make_unique<host::FlashChip>(kArea, true);
    flash_->Cells() = SeededCells();
    ASSERT_EQ(EFI_SUCCESS, host::BootNativeStores(machine(), *flash_));
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, machine().Smst()->SmiHandlerRegister(VariableSmiHandler,
                                                                &kNvramMailboxGuid, &handle));
    client_ = std::make_unique<host::VariableSmiClient>(machine());
  }

  host::VariableSmiClient& client() { return *client_; }

  // Fails when the request left SMRAM allocations behind (or freed someone else's).
  template <typename Request>
  auto NoLeak(const char* what, Request request) {
    const size_t before = machine().SmramAllocationCount();
    auto result = request();
    EXPECT_EQ(before, machine().SmramAllocationCount()) << what << ": SMRAM allocations";
    return result;
  }

  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VariableSmiClient> client_;
  bool booted_ = false;
};

// --- One table of malformed and hostile requests ----------------------------------------------

// What a row's platform looks like before its request.
enum Setup : unsigned {
  kPlain = 0,
  kReadyToLock = 1,    // the ready-to-lock point has passed
  kRuntimeSent = 2,    // a runtime request was served before
  kRestricted = 4,     // a write-restriction request was served before
  kPropertySet = 8,    // kProperty was set for "Prop" (before ready-to-lock)
  kNoValidation = 16,  // the platform has no buffer-validation protocol
  kInSmram = 32,       // the buffer lies in SMRAM, not in the communication area
  kPolicyTable = 64,   // a lock request was served before: the policy table exists
};

enum class Answer {
  Untouched,  // no byte of the buffer changes, not even the status
  Refused,    // the status lands at the aligned start; no other byte changes
  Served,     // the status lands at the aligned start; the service may write its outputs
};

struct Row {
  const char* what;
  unsigned setup;
  size_t offset;  // bytes into the communication area at which the buffer starts
  Bytes request;
  Answer answer;
  EFI_STATUS status = 0;  // for Refused and Served
};

std::vector<Row> Rows() {
  const Bytes alpha = Name(u"Alpha");  // 12 bytes
  const Bytes ab = Name(u"AB");        // 6 bytes
  const size_t alphaRoom = alpha.size() + kAlphaData.size();
  return {
      // Buffers the handler must not answer at all.
      {"a buffer in SMRAM, refused by validation", kInSmram, 0, QueryRequest(40),
       Answer::Untouched},
      {"no validation protocol", kNoValidation, 0, QueryRequest(40), Answer::Untouched},
      {"7 bytes", kPlain, 0, Prefix(CodeRequest(kRuntime), 7), Answer::Untouched},
      {"11 bytes 4 past a boundary: 7 after alignment", kPlain, 4,
       Cat(Fill(4), Prefix(CodeRequest(kRuntime), 7)), Answer::Untouched},

      // Alignment: the request is read from, and answered at, the next 8-byte boundary.
      {"12 bytes 4 past a boundary: a runtime request at the boundary", kPlain, 4,
       Cat(Fill(4), CodeRequest(kRuntime)), Answer::Served, EFI_SUCCESS},
      {"a query 4 past a boundary", kPlain, 4, Cat(Fill(4), QueryRequest(40)), Answer::Served,
       EFI_SUCCESS},
      {"a GetVariable 4 past a boundary, data up to the buffer's end", kPlain, 4,
       Cat(Fill(4), VariableRequest(kGet, u"Alpha", kAlphaData.size())), Answer::Served,
       EFI_SUCCESS},

      // Unknown function codes.
      {"code one past the last", kPlain, 0, CodeRequest(0xC000000000000009ULL, 64), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"code 0", kPlain, 0, CodeRequest(0, 64), Answer::Refused, EFI_INVALID_PARAMETER},
      {"code with the high bit only", kPlain, 0, CodeRequest(0x8000000000000000ULL, 64),
       Answer::Refused, EFI_INVALID_PARAMETER},

      // GetVariable sizes and names.
      {"GetVariable: header only", kPlain, 0, VariableRequest(kGet, {}, 0, 0, 0), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"GetVariable: name size 1", kPlain, 0, VariableRequest(kGet, ab, 1, 0, ab.size() - 1),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetVariable: odd name size", kPlain, 0, VariableRequest(kGet, ab, 5, 0, 1), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"GetVariable: name size 0", kPlain, 0, VariableRequest(kGet, ab, 0, 0, ab.size()),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetVariable: data size 1 more than follows", kPlain, 0,
       VariableRequest(kGet, alpha, alpha.size(), kAlphaData.size(), kAlphaData.size() + 1),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetVariable: data size 1 less than follows", kPlain, 0,
       VariableRequest(kGet, alpha, alpha.size(), kAlphaData.size(), kAlphaData.size() - 1),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetVariable: name without terminator", kPlain, 0,
       VariableRequest(kGet, Units(u"AB"), 4, 0, 0), Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetVariable: a 0 inside the name, but not its last character", kPlain, 0,
       VariableRequest(kGet, Units(std::u16string(u"A\0B", 3)), 6, 0, 0), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"GetVariable: name size past the end", kPlain, 0,
       VariableRequest(kGet, alpha, alphaRoom + 2, kAlphaData.size(), 0), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"GetVariable: huge name size, data size making the sum wrap to the room", kPlain, 0,
       VariableRequest(kGet, alpha, kHuge, kAlphaData.size(), alphaRoom - kHuge), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"GetVariable: name size 2 past the end, data size wrapping back", kPlain, 0,
       VariableRequest(kGet, alpha, alphaRoom + 2, kAlphaData.size(), 0 - uint64_t{2}),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetVariable: huge data size", kPlain, 0,
       VariableRequest(kGet, alpha, alpha.size(), kAlphaData.size(), kHuge), Answer::Refused,
       EFI_INVALID_PARAMETER},

      // SetVariable: the same checks guard the write; nothing reaches the flash.
      {"SetVariable: header only", kPlain, 0, VariableRequest(kSet, {}, 0, 0, 0), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"SetVariable: odd name size", kPlain, 0, VariableRequest(kSet, ab, 5, 4, 5), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"SetVariable: name without terminator", kPlain, 0,
       VariableRequest(kSet, Units(u"AB"), 4, 4, 4), Answer::Refused, EFI_INVALID_PARAMETER},
      {"SetVariable: data size 1 more than follows", kPlain, 0,
       VariableRequest(kSet, ab, ab.size(), 4, 5), Answer::Refused, EFI_INVALID_PARAMETER},
      {"SetVariable: data size 1 less than follows", kPlain, 0,
       VariableRequest(kSet, ab, ab.size(), 4, 3), Answer::Refused, EFI_INVALID_PARAMETER},
      {"SetVariable: huge name size, sum wrapping to the room", kPlain, 0,
       VariableRequest(kSet, ab, kHuge, 4, ab.size() + 4 - kHuge), Answer::Refused,
       EFI_INVALID_PARAMETER},

      // GetNextVariableName: the area size and the terminator inside the area.
      {"GetNextVariableName: header only", kPlain, 0, NextNameRequest(0, {}), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"GetNextVariableName: an area of 1 byte", kPlain, 0, NextNameRequest(1, {0}),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetNextVariableName: no 0 in the area", kPlain, 0, NextNameRequest(8, Units(u"ABCD")),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetNextVariableName: a 0 byte only in the odd last byte", kPlain, 0,
       NextNameRequest(3, {'A', 0, 0}), Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetNextVariableName: size 2 more than the area", kPlain, 0, NextNameRequest(10, Fill(8, 0)),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetNextVariableName: size 2 less than the area", kPlain, 0, NextNameRequest(6, Fill(8, 0)),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetNextVariableName: huge size", kPlain, 0, NextNameRequest(kHuge, Fill(8, 0)),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"GetNextVariableName: an odd area starts the walk", kPlain, 0,
       NextNameRequest(255, Fill(255, 0)), Answer::Served, EFI_SUCCESS},

      // QueryVariableInfo is exactly 40 bytes.
      {"QueryVariableInfo of 48 bytes", kPlain, 0, QueryRequest(48), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"QueryVariableInfo of 32 bytes", kPlain, 0, QueryRequest(32), Answer::Refused,
       EFI_INVALID_PARAMETER},

      // The control requests are exactly 8 bytes; runtime may repeat, write restriction not.
      {"runtime request of 16 bytes", kPlain, 0, CodeRequest(kRuntime, 16), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"a second runtime request", kRuntimeSent, 0, CodeRequest(kRuntime), Answer::Served,
       EFI_SUCCESS},
      {"write restriction of 9 bytes", kPlain, 0, CodeRequest(kRestrict, 9), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"a second write restriction", kRestricted, 0, CodeRequest(kRestrict), Answer::Refused,
       EFI_ALREADY_STARTED},

      // Lock.
      {"lock: name size not what follows the header", kPlain, 0, LockRequest(10, alpha),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"lock: odd name size", kPlain, 0, LockRequest(5, Fill(5, 0)), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"lock: name without terminator", kPlain, 0, LockRequest(4, Units(u"AB")), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"lock: huge name size", kPlain, 0, LockRequest(kHuge, alpha), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"lock after ready-to-lock", kReadyToLock, 0, LockRequest(alpha.size(), alpha),
       Answer::Refused, EFI_ACCESS_DENIED},
      {"lock before ready-to-lock", kPolicyTable, 0, LockRequest(alpha.size(), alpha),
       Answer::Served, EFI_SUCCESS},

      // Properties.
      {"property set after ready-to-lock", kReadyToLock, 0,
       PropertyRequest(kSetProperty, 10, Name(u"Prop")), Answer::Refused, EFI_ACCESS_DENIED},
      {"property set: header only", kPlain, 0, PropertyRequest(kSetProperty, 0, {}),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"property set: name size past the end", kPlain, 0,
       PropertyRequest(kSetProperty, 12, Name(u"Prop")), Answer::Refused, EFI_INVALID_PARAMETER},
      {"property set: huge name size", kPlain, 0,
       PropertyRequest(kSetProperty, kHuge, Name(u"Prop")), Answer::Refused, EFI_INVALID_PARAMETER},
      {"property set: odd name size", kPlain, 0, PropertyRequest(kSetProperty, 9, Name(u"Prop")),
       Answer::Refused, EFI_INVALID_PARAMETER},
      {"property set: name without terminator", kPlain, 0,
       PropertyRequest(kSetProperty, 8, Units(u"Prop")), Answer::Refused, EFI_INVALID_PARAMETER},
      {"property get after ready-to-lock still answers", kPropertySet | kReadyToLock, 0,
       PropertyRequest(kGetProperty, 10, Name(u"Prop"), Fill(24, 0)), Answer::Served, EFI_SUCCESS},
      {"property get: name size past the end", kPropertySet, 0,
       PropertyRequest(kGetProperty, 12, Name(u"Prop"), Fill(24, 0)), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"property get: odd name size", kPropertySet, 0,
       PropertyRequest(kGetProperty, 9, Name(u"Prop"), Fill(24, 0)), Answer::Refused,
       EFI_INVALID_PARAMETER},
      {"property get of a name without one writes no record", kPlain, 0,
       PropertyRequest(kGetProperty, 10, Name(u"Prop"), Fill(24, 0xEE)), Answer::Refused,
       EFI_NOT_FOUND},
  };
}

TEST_F(VariableSmiHandlerTest, EveryMalformedRequestIsRefusedWithoutTouchingMoreThanItsStatus) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    Boot(row.setup & kNoValidation ? host::MachineConfig{.installBufferValidation = false}
                                   : host::MachineConfig{});
    if (row.setup & kPropertySet) {
      ASSERT_EQ(EFI_SUCCESS, client().SetProperty(u"Prop", kVendor, kProperty));
    }
    if (row.setup & kRuntimeSent) {
      ASSERT_EQ(EFI_SUCCESS, client().RuntimeBegun());
    }
    if (row.setup & kRestricted) {
      ASSERT_EQ(EFI_SUCCESS, client().WriteRestriction());
    }
    if (row.setup & kPolicyTable) {
      ASSERT_EQ(EFI_SUCCESS, client().Lock(u"Other", kVendor));
    }
    if (row.setup & kReadyToLock) gVarSmmFlags.ReadyToLock = true;
    flash_->ResetCounters();

    // The buffer: in the communication area (its surroundings unaddressable), or SMRAM pool.
    void* smram = nullptr;
    if (row.setup & kInSmram) {
      ASSERT_EQ(EFI_SUCCESS, machine().Smst()->SmmAllocatePool(EfiRuntimeServicesData,
                                                               row.request.size(), &smram));
    }
    const size_t allocations = machine().SmramAllocationCount();
    Bytes answer;
    EFI_STATUS delivered = EFI_SUCCESS;
    uintptr_t start = 0;
    if (smram != nullptr) {
      std::memcpy(smram, row.request.data(), row.request.size());
      UINTN size = row.request.size();
      delivered = machine().TriggerSmiRaw(kNvramMailboxGuid, smram, &size);
      answer.assign(static_cast<uint8_t*>(smram), static_cast<uint8_t*>(smram) + size);
    } else {
      start = reinterpret_cast<uintptr_t>(machine().CommArea()) + row.offset;
      answer = client().Raw(row.request, row.offset, &delivered);
    }
    EXPECT_EQ(allocations, machine().SmramAllocationCount()) << "SMRAM allocations";
    if (smram != nullptr) machine().Smst()->SmmFreePool(smram);
    EXPECT_EQ(EFI_SUCCESS, delivered) << "the handler always answers the SMM core with success";
    ASSERT_EQ(row.request.size(), answer.size());

    if (row.answer == Answer::Untouched) {
      EXPECT_EQ(row.request, answer);
      continue;
    }
    const size_t skipped = (8 - start % 8) % 8;
    EXPECT_EQ(host::StatusName(row.status), host::StatusName(Get64(answer, skipped)));
    EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + skipped, row.request.begin()))
        << "bytes before the aligned start";
    if (row.answer == Answer::Refused) {
      EXPECT_TRUE(
          std::equal(answer.begin() + skipped + 8, answer.end(), row.request.begin() + skipped + 8))
          << "bytes after the status";
      EXPECT_EQ(0u, flash_->Operations()) << "a refused request changes no store";
    }
  }
}

// --- Requests served ---------------------------------------------------------------------------

TEST_F(VariableSmiHandlerTest, SetThenGetRoundTripsWithTheSizeProtocolOfGetVariable) {
  const Bytes value = Fill(100, 0x3C);
  EXPECT_EQ(EFI_SUCCESS,
            NoLeak("set", [&] { return client().Set(u"Gamma", kVendor, NV_BS_RT, value); }));

  const host::SmiVariable exact =
      NoLeak("get", [&] { return client().Get(u"Gamma", kVendor, 100); });
  EXPECT_EQ(EFI_SUCCESS, exact.status);
  EXPECT_EQ(value, exact.data);
  EXPECT_EQ(NV_BS_RT, exact.attributes);
  EXPECT_EQ(100u, exact.dataSize);

  // More room than needed: the size written back is the variable's.
  const host::SmiVariable roomy = client().Get(u"Gamma", kVendor, 300);
  EXPECT_EQ(EFI_SUCCESS, roomy.status);
  EXPECT_EQ(100u, roomy.dataSize);
  EXPECT_EQ(value, roomy.data);

  // No room or too little: EFI_BUFFER_TOO_SMALL with the size needed at offset 40.
  for (uint64_t room : {uint64_t{0}, uint64_t{99}}) {
    SCOPED_TRACE(room);
    const host::SmiVariable small =
        NoLeak("get too small", [&] { return client().Get(u"Gamma", kVendor, room); });
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, small.status);
    EXPECT_EQ(100u, small.dataSize);
  }
  // The same in raw bytes: the needed size lands at offset 40 of a request with data size 0.
  const Bytes request = VariableRequest(kGet, u"Alpha", 0);
  const Bytes answer = client().Raw(request);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Get64(answer, 0));
  EXPECT_EQ(kAlphaData.size(), Get64(answer, 40));

  // A volatile variable, and deletion by a write of no data.
  EXPECT_EQ(EFI_SUCCESS, client().Set(u"Volatile", kVendor, BS, Fill(8, 1)));
  EXPECT_EQ(Fill(8, 1), client().Get(u"Volatile", kVendor, 8).data);
  EXPECT_EQ(EFI_SUCCESS, NoLeak("delete", [&] { return client().Set(u"Gamma", kVendor, 0, {}); }));
  EXPECT_EQ(EFI_NOT_FOUND, client().Get(u"Gamma", kVendor, 100).status);
  // The seeded variable is read as it lies in the flash.
  EXPECT_EQ(kAlphaData, client().Get(u"Alpha", kVendor, kAlphaData.size()).data);
}

TEST_F(VariableSmiHandlerTest, AWalkFromTheEmptyNameVisitsEveryVariableOnce) {
  ASSERT_EQ(EFI_SUCCESS, client().Set(u"Volatile", kVendor, BS, Fill(8, 1)));

  // Too small an area for the first name: the size needed comes back, and then fits exactly.
  std::u16string name;
  EFI_GUID guid = {};
  uint64_t needed = 0;
  ASSERT_EQ(EFI_BUFFER_TOO_SMALL, client().GetNext(&name, &guid, 2, &needed));
  EXPECT_TRUE(name.empty());
  ASSERT_GT(needed, 2u);
  uint64_t returned = 0;
  ASSERT_EQ(EFI_SUCCESS, client().GetNext(&name, &guid, needed, &returned));
  EXPECT_EQ(needed, returned);
  EXPECT_EQ((name.size() + 1) * 2, returned);

  std::set<std::pair<std::u16string, uint32_t>> seen = {{name, guid.Data1}};
  for (int step = 0; step < 100; ++step) {
    const EFI_STATUS status =
        NoLeak("next", [&] { return client().GetNext(&name, &guid, 1023); });  // an odd area
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(EFI_SUCCESS, status);
    EXPECT_TRUE(seen.insert({name, guid.Data1}).second) << "twice";
  }
  const std::set<std::pair<std::u16string, uint32_t>> expected = {
      {u"Alpha", kVendor.Data1}, {u"Beta", kVendor.Data1}, {u"Volatile", kVendor.Data1}};
  EXPECT_EQ(expected, seen);
}

TEST_F(VariableSmiHandlerTest, QueryAnswersWhatTheServiceMeasuresAndLeavesTheFieldsOnError) {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  ASSERT_EQ(EFI_SUCCESS, QueryVariableInfo(NV_BS, &maximum, &remaining, &largest));
  const host::SmiQueryInfo info = NoLeak("query", [&] { return client().Query(NV_BS); });
  EXPECT_EQ(EFI_SUCCESS, info.status);
  EXPECT_EQ(maximum, info.maximumStorageSize);
  EXPECT_EQ(remaining, info.remainingStorageSize);
  EXPECT_EQ(largest, info.maximumVariableSize);
  EXPECT_EQ(kArea, info.maximumStorageSize);

  Bytes request = QueryRequest(40, 0);  // attributes 0: the service refuses
  Put64(request, 16, 0x1111);
  Put64(request, 24, 0x2222);
  Put64(request, 32, 0x3333);
  const Bytes answer = client().Raw(request);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Get64(answer, 0));
  EXPECT_TRUE(std::equal(answer.begin() + 8, answer.end(), request.begin() + 8));
}

TEST_F(VariableSmiHandlerTest, PropertiesRoundTripAndAPatternRowAnswersForItsNames) {
  const Bytes readOnly = Property(1, VARIABLE_PROPERTY_READ_ONLY, NV_BS_RT, 4, 32);
  EXPECT_EQ(EFI_SUCCESS, client().SetProperty(u"Prop", kVendor, readOnly));
  Bytes got;
  EXPECT_EQ(EFI_SUCCESS,
            NoLeak("get property", [&] { return client().GetProperty(u"Prop", kVendor, &got); }));
  EXPECT_EQ(readOnly, got);

  // Set again: replaced in place.
  EXPECT_EQ(EFI_SUCCESS, client().SetProperty(u"Prop", kVendor, kProperty));
  EXPECT_EQ(EFI_SUCCESS, client().GetProperty(u"Prop", kVendor, &got));
  EXPECT_EQ(kProperty, got);

  // The pattern text gives the fixed row its property; the row then answers for Boot0001.
  EXPECT_EQ(EFI_NOT_FOUND, client().GetProperty(u"Boot0001", kEfiGlobalVariableGuid, &got));
  EXPECT_EQ(EFI_SUCCESS, client().SetProperty(u"Boot####", kEfiGlobalVariableGuid, readOnly));
  EXPECT_EQ(EFI_SUCCESS, client().GetProperty(u"Boot0001", kEfiGlobalVariableGuid, &got));
  EXPECT_EQ(readOnly, got);

  EXPECT_EQ(EFI_INVALID_PARAMETER,
            client().SetProperty(u"Other", kVendor, Property(2, 0, 0, 0, 0)));
}

TEST_F(VariableSmiHandlerTest, RuntimeAndWriteRestrictionRequestsSetTheirOneWayFlags) {
  EXPECT_EQ(kBetaData, client().Get(u"Beta", kVendor, kBetaData.size()).data);
  EXPECT_EQ(EFI_SUCCESS, NoLeak("runtime", [&] { return client().RuntimeBegun(); }));
  EXPECT_TRUE(gVarSmmFlags.Runtime);
  EXPECT_FALSE(CacheEnabled());
  // Now a variable without runtime access is hidden; one with it is still read.
  EXPECT_EQ(EFI_NOT_FOUND, client().Get(u"Beta", kVendor, kBetaData.size()).status);
  EXPECT_EQ(kAlphaData, client().Get(u"Alpha", kVendor, kAlphaData.size()).data);
  EXPECT_EQ(EFI_SUCCESS, client().RuntimeBegun());
  EXPECT_TRUE(gVarSmmFlags.Runtime);

  EXPECT_FALSE(gVarSmmFlags.WriteRestricted);
  EXPECT_EQ(EFI_SUCCESS, client().WriteRestriction());
  EXPECT_TRUE(gVarSmmFlags.WriteRestricted);
  EXPECT_EQ(EFI_ALREADY_STARTED, client().WriteRestriction());
  EXPECT_TRUE(gVarSmmFlags.WriteRestricted);
}

TEST_F(VariableSmiHandlerTest, TheFirstSetVariableAfterReadyToLockClosesRegistration) {
  // A read-only property does nothing while registration is open, SetVariable requests included.
  ASSERT_EQ(EFI_SUCCESS, client().SetProperty(u"Guarded", kVendor,
                                              Property(1, VARIABLE_PROPERTY_READ_ONLY, 0, 0, 0)));
  EXPECT_EQ(EFI_SUCCESS, client().Set(u"Guarded", kVendor, NV_BS_RT, Fill(4, 1)));
  EXPECT_FALSE(VariableCheckRegistrationClosed());

  // After ready-to-lock even a refused SetVariable request closes it; from then on it holds.
  gVarSmmFlags.ReadyToLock = true;
  EXPECT_FALSE(VariableCheckRegistrationClosed());
  EXPECT_EQ(EFI_INVALID_PARAMETER, Get64(client().Raw(VariableRequest(kSet, {}, 0, 0, 0)), 0));
  EXPECT_TRUE(VariableCheckRegistrationClosed());
  EXPECT_EQ(EFI_WRITE_PROTECTED, client().Set(u"Guarded", kVendor, NV_BS_RT, Fill(4, 2)));
  EXPECT_EQ(Fill(4, 1), client().Get(u"Guarded", kVendor, 4).data);
}

// What the check handler saw of the request it was shown.
struct Seen {
  host::Machine* machine = nullptr;
  size_t requestSize = 0;  // bytes of the request at the start of the communication area
  bool called = false;
  bool nameInSmram = false;
  bool dataInSmram = false;
};
Seen gSeen;

// Checks where the name and data lie, then scribbles over the whole request in the communication
// area, as a caller on another processor could while the SMI runs.
EFI_STATUS EFIAPI ScribblingCheck(CHAR16* name, EFI_GUID*, UINT32, UINTN size, VOID* data) {
  if (std::u16string(name) != u"Copied") return EFI_SUCCESS;
  gSeen.called = true;
  gSeen.nameInSmram = gSeen.machine->InSmram(name, 14);
  gSeen.dataInSmram = gSeen.machine->InSmram(data, size);
  std::memset(gSeen.machine->CommArea(), 0xEE, gSeen.requestSize);
  return EFI_SUCCESS;
}

TEST_F(VariableSmiHandlerTest, TheWriteUsesTheSmramCopiesEvenWhenTheBufferChangesUnderIt) {
  gSeen = Seen{};
  gSeen.machine = &machine();
  gSeen.requestSize = 48 + 14 + 40;
  ASSERT_EQ(EFI_SUCCESS, RegisterCheckHandler(ScribblingCheck));
  gVarSmmFlags.ReadyToLock = true;  // the next SetVariable closes registration: checks run

  EXPECT_EQ(EFI_SUCCESS, client().Set(u"Copied", kVendor, NV_BS_RT, Fill(40, 0x42)));
  ASSERT_TRUE(gSeen.called);
  EXPECT_TRUE(gSeen.nameInSmram);
  EXPECT_TRUE(gSeen.dataInSmram);
  const host::SmiVariable stored = client().Get(u"Copied", kVendor, 40);
  EXPECT_EQ(EFI_SUCCESS, stored.status);
  EXPECT_EQ(Fill(40, 0x42), stored.data);
}

}  // namespace
