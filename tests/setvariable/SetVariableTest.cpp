// The SetVariable service flow over real stores booted from an emulated flash part: the entry's
// watchdog bracket and hook walks, deletion, append, variables held only by the standard defaults,
// the move between non-volatile and volatile refused, reclaim of a full store (one or two
// compactions), the defaults-image check, failed writes and power loss. This binary links its own
// hook tables, with programmable fake hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/StoreBoot.h"
#include "tests/support/MachineTest.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/Flags.h"
#include "varsmm/backend/MemoryStoreOps.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/BoardWatchdog.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/RecordWriter.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/StoreStartup.h"

namespace {

// What the fake hooks answer and what they saw.
struct HookScript {
  EFI_STATUS setAnswer[2] = {EFI_UNSUPPORTED, EFI_UNSUPPORTED};
  EFI_STATUS postAnswer[2] = {EFI_UNSUPPORTED, EFI_UNSUPPORTED};
  std::vector<int> setCalls;
  struct PostCall {
    int hook;
    EFI_STATUS status;
    size_t portAccesses;  // port accesses made before the hook ran
  };
  std::vector<PostCall> postCalls;
  const test::RecordingPort* port = nullptr;
};
HookScript gScript;

EFI_STATUS EFIAPI FirstSetHook(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  gScript.setCalls.push_back(0);
  return gScript.setAnswer[0];
}
EFI_STATUS EFIAPI SecondSetHook(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  gScript.setCalls.push_back(1);
  return gScript.setAnswer[1];
}
EFI_STATUS PostHook(int index, EFI_STATUS status) {
  const size_t accesses = gScript.port != nullptr ? gScript.port->Accesses().size() : 0;
  gScript.postCalls.push_back({index, status, accesses});
  return gScript.postAnswer[index];
}
EFI_STATUS EFIAPI FirstPostHook(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*, EFI_STATUS status) {
  return PostHook(0, status);
}
EFI_STATUS EFIAPI SecondPostHook(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*, EFI_STATUS status) {
  return PostHook(1, status);
}

}  // namespace

EFI_SET_VARIABLE const SetVariableHooks[] = {FirstSetHook, SecondSetHook, nullptr};
SET_VARIABLE_POST_HOOK const SetVariablePostHooks[] = {FirstPostHook, SecondPostHook, nullptr};
EFI_GET_VARIABLE const GetVariableHooks[] = {nullptr};
EFI_GET_NEXT_VARIABLE_NAME const GetNextVariableNameHooks[] = {nullptr};

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x10000;
constexpr uint32_t kBody = 72 + 24;  // area header and file header, as flash tools lay them down
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Every variable of this GUID is kept by a filtered compaction and earns the second one.
constexpr EFI_GUID kPeiGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + i);
  return bytes;
}

// A standard-defaults image: "FromStd" = "std" and "PlatformLang" = "en-US".
test::StoreImageBuilder StdDefaultsImage(size_t size = 0x100) {
  test::StoreImageBuilder image(size);
  image.AppendVariable(test::Variable(u"FromStd", kVendor, Text("std")));
  image.AppendVariable(test::Variable(u"PlatformLang", kEfiGlobalVariableGuid,
                                      Text(std::string("en-US", 6)), NVAR_RUNTIME));
  return image;
}

// A main flash area, headed and in use, into which records are laid down.
class Area {
 public:
  Area() {
    host::FlashAreaLayout layout;
    layout.areaSize = kArea;
    host::WriteFlashArea(builder_.At(0), layout);
  }
  test::StoreImageBuilder& builder() { return builder_; }
  test::RecordOffsets Add(const test::VariableContent& content) {
    return builder_.AppendVariable(content);
  }
  // Appends filler variables of kVendor until exactly `leave` bytes remain for records under the
  // free space rule (the next GUID slot free and 10 bytes more), counting the GUIDs stored.
  void FillLeaving(size_t leave) {
    builder_.AddGuid(kVendor);
    const size_t limit = kArea - 16 * builder_.guidCount() - 26;
    const size_t overhead = 10 + 1 + 7;  // header, GUID index, "FillNN" and its 0 byte
    for (int i = 0;; ++i) {
      const std::u16string name =
          u"Fill" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10);
      const size_t remaining = limit - builder_.freeOffset() - leave;
      if (remaining < 2 * (1000 + overhead)) {
        Add(test::Variable(name, kVendor, Pattern(remaining - overhead, static_cast<uint8_t>(i))));
        fillers_.push_back(name);
        return;
      }
      Add(test::Variable(name, kVendor, Pattern(1000, static_cast<uint8_t>(i))));
      fillers_.push_back(name);
    }
  }
  const std::vector<std::u16string>& fillers() const { return fillers_; }
  Bytes Cells() const {
    Bytes cells = builder_.image();
    cells.resize(2 * kArea, 0xFF);  // the spare area stays erased
    return cells;
  }

 private:
  test::StoreImageBuilder builder_{kArea, kBody};
  std::vector<std::u16string> fillers_;
};

struct ReadResult {
  EFI_STATUS status;
  Bytes data;
  UINT32 attributes;
};

class SetVariableTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    gScript = HookScript{};
    AttachPorts();
  }
  void TearDown() override {
    flash_.reset();
    gScript.port = nullptr;
    MachineTest::TearDown();
  }

  // The watchdog's Super I/O ports and the delay port, recorded.
  void AttachPorts() {
    port_ = std::make_unique<test::RecordingPort>();
    for (uint16_t port : {SUPER_IO_INDEX_PORT, SUPER_IO_DATA_PORT, DELAY_PORT})
      machine().AttachPort(port, port_.get());
    gScript.port = port_.get();
  }

  // Boots the stores on a fresh Machine over a flash part holding cells (main area, then spare).
  void Boot(const Bytes& cells, uint32_t mode = 0) {
    mode_ = mode;
    flash_.reset();
    RemakeMachine({});
    AttachPorts();
    flash_ = std::make_unique<host::FlashChip>(kArea, true);
    flash_->Cells() = cells;
    ASSERT_EQ(EFI_SUCCESS, host::BootNativeStores(machine(), *flash_, mode));
    flash_->ResetCounters();
  }
  void Boot(Area& area, uint32_t mode = 0) { Boot(area.Cells(), mode); }
  // A reset: power back, a fresh Machine, the stores booted again from what the flash holds.
  void Reboot() {
    const Bytes cells = flash_->Cells();
    Boot(cells, mode_);
  }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const Bytes& data) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    Bytes dataCopy = data;
    return SetVariableEntry(nameCopy.data(), &guidCopy, attributes, dataCopy.size(),
                            dataCopy.empty() ? nullptr : dataCopy.data());
  }
  ReadResult Get(const std::u16string& name, const EFI_GUID& guid = kVendor) {
    std::u16string nameCopy = name;
    EFI_GUID guidCopy = guid;
    ReadResult result{EFI_SUCCESS, Bytes(0x10000), 0};
    UINTN size = result.data.size();
    result.status =
        GetVariable(nameCopy.data(), &guidCopy, &result.attributes, &size, result.data.data());
    result.data.resize(EFI_ERROR(result.status) ? 0 : size);
    return result;
  }
  // The variable's data in one store alone, or empty when the store lacks it.
  Bytes ReadIn(StoreDescriptor* store, const std::u16string& name, const EFI_GUID& guid) {
    Bytes data(0x10000);
    UINTN size = data.size();
    if (EFI_ERROR(
            ReadFromStore(name.c_str(), &guid, nullptr, &size, data.data(), store, nullptr))) {
      return {};
    }
    data.resize(size);
    return data;
  }
  void ExpectValue(const std::u16string& name, const EFI_GUID& guid, const Bytes& expected) {
    const ReadResult read = Get(name, guid);
    EXPECT_EQ(EFI_SUCCESS, read.status);
    EXPECT_EQ(expected, read.data);
  }
  void ExpectAbsent(const std::u16string& name, const EFI_GUID& guid = kVendor) {
    EXPECT_EQ(EFI_NOT_FOUND, Get(name, guid).status);
  }

  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<test::RecordingPort> port_;
  uint32_t mode_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The entry: watchdog bracket and hook walks.

TEST_F(SetVariableTest, ARefusedRequestIsStillBracketedByTheWatchdogAndShownToThePostHooks) {
  Area area;
  Boot(area);
  // An attribute bit that does not exist: the rules refuse before any hook or write.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"Refused", kVendor, NV_BS | 0x80, Text("x")));
  EXPECT_TRUE(gScript.setCalls.empty());
  ASSERT_EQ(2u, gScript.postCalls.size());
  EXPECT_EQ(EFI_INVALID_PARAMETER, gScript.postCalls[0].status);
  ExpectAbsent(u"Refused");
  EXPECT_EQ(0u, flash_->Operations());

  // Armed before the post hooks ran (configuration mode entered), delayed and stopped after.
  const auto& accesses = port_->Accesses();
  const size_t before = gScript.postCalls[0].portAccesses;
  ASSERT_GE(before, 2u);
  std::vector<uint8_t> firstIndexWrites;
  for (size_t i = 0; i < before; ++i) {
    EXPECT_NE(DELAY_PORT, accesses[i].port) << "delay before the post hooks, access " << i;
    if (accesses[i].write && accesses[i].port == SUPER_IO_INDEX_PORT)
      firstIndexWrites.push_back(accesses[i].value);
  }
  EXPECT_NE(0u, std::count(firstIndexWrites.begin(), firstIndexWrites.end(), 0x87));
  std::vector<uint8_t> delay;
  size_t lastDelay = 0;
  for (size_t i = before; i < accesses.size(); ++i) {
    if (accesses[i].port != DELAY_PORT) continue;
    EXPECT_TRUE(accesses[i].write);
    delay.push_back(accesses[i].value);
    lastDelay = i;
  }
  Bytes expectedDelay;
  for (int i = 0; i < 5; ++i)
    expectedDelay.insert(expectedDelay.end(), {0x55, 0xAA, 0x55, 0xAA});
  EXPECT_EQ(expectedDelay, delay);
  // The stop follows the delay; the chip read 0xFF, so it leaves configuration mode last.
  ASSERT_LT(lastDelay + 1, accesses.size());
  EXPECT_EQ(SUPER_IO_INDEX_PORT, accesses.back().port);
  EXPECT_TRUE(accesses.back().write);
  EXPECT_EQ(0xAA, accesses.back().value);
}

struct HookCase {
  const char* what;
  EFI_STATUS setAnswer[2];
  EFI_STATUS postAnswer0;
  EFI_STATUS status;
  std::vector<int> setCalls;
  size_t postCalls;
  bool written;
};

TEST_F(SetVariableTest, TheHooksAreWalkedWhileTheyDecline) {
  const HookCase cases[] = {
      {"all decline: written",
       {EFI_UNSUPPORTED, EFI_UNSUPPORTED},
       EFI_UNSUPPORTED,
       EFI_SUCCESS,
       {0, 1},
       2,
       true},
      {"second takes it",
       {EFI_UNSUPPORTED, EFI_SUCCESS},
       EFI_SUCCESS,
       EFI_SUCCESS,
       {0, 1},
       1,
       false},
      {"first refuses",
       {EFI_ACCESS_DENIED, EFI_SUCCESS},
       EFI_UNSUPPORTED,
       EFI_ACCESS_DENIED,
       {0},
       2,
       false},
      {"nothing more to do",
       {EFI_ALREADY_STARTED, EFI_SUCCESS},
       EFI_ACCESS_DENIED,
       EFI_SUCCESS,
       {0},
       1,
       false},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    Boot(area);
    gScript.setAnswer[0] = c.setAnswer[0];
    gScript.setAnswer[1] = c.setAnswer[1];
    gScript.postAnswer[0] = c.postAnswer0;
    gScript.setCalls.clear();
    gScript.postCalls.clear();
    EXPECT_EQ(c.status, Set(u"Hooked", kVendor, NV_BS, Text("value")));
    EXPECT_EQ(c.setCalls, gScript.setCalls);
    ASSERT_EQ(c.postCalls, gScript.postCalls.size());
    for (const auto& call : gScript.postCalls)
      EXPECT_EQ(c.status, call.status);  // the post hooks see the answer the caller gets
    if (c.written) {
      ExpectValue(u"Hooked", kVendor, Text("value"));
    } else {
      ExpectAbsent(u"Hooked");
      EXPECT_EQ(0u, flash_->Operations());
    }
    flash_.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Create, update, append, delete.

TEST_F(SetVariableTest, CreateUpdateAndAppendReachTheFlash) {
  Area area;
  Boot(area);
  ASSERT_EQ(EFI_SUCCESS, Set(u"Value", kVendor, NV_BS_RT, Text("abc")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Value", kVendor, NV_BS_RT, Text("xyz1")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Value", kVendor, NV_BS_RT | APPEND, Text("23")));
  const uint64_t programs = flash_->Programs();
  // An append of nothing writes a record that repeats the current data.
  ASSERT_EQ(EFI_SUCCESS, Set(u"Value", kVendor, NV_BS_RT | APPEND, {}));
  EXPECT_LT(programs, flash_->Programs());
  // Equal data without the append bit writes nothing.
  const uint64_t operations = flash_->Operations();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Value", kVendor, NV_BS_RT, Text("xyz123")));
  EXPECT_EQ(operations, flash_->Operations());

  Reboot();
  const ReadResult read = Get(u"Value");
  EXPECT_EQ(EFI_SUCCESS, read.status);
  EXPECT_EQ(Text("xyz123"), read.data);
  EXPECT_EQ(NV_BS_RT, read.attributes);
  // The chain holds four records: the first and three continuations, the last repeating.
  const StoreDescriptor* nv = gStoreList.NvStore;
  const NvarRecord* first = FindVariable(u"Value", &kVendor, nv, nullptr);
  ASSERT_NE(nullptr, first);
  const NvarRecord* newest = LastInChain(first, nv);
  ASSERT_NE(nullptr, newest);
  EXPECT_EQ(10u + 6u, newest->Size);
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const uint8_t*>(newest) + 10, "xyz123", 6));
}

TEST_F(SetVariableTest, DeletionRetiresTheVariableInFlash) {
  struct Case {
    const char* what;
    UINT32 attributes;
    Bytes data;
  };
  const Case cases[] = {
      {"data size 0", NV_BS, {}},
      {"attributes 0", 0, Text("ignored")},
      {"no access bits", NV, Text("ignored")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    area.Add(test::Variable(u"Doomed", kVendor, Text("old")));
    area.Add(test::Variable(u"Kept", kVendor, Text("kept")));
    Boot(area);
    EXPECT_EQ(EFI_SUCCESS, Set(u"Doomed", kVendor, c.attributes, c.data));
    ExpectAbsent(u"Doomed");
    EXPECT_EQ(EFI_NOT_FOUND, Set(u"Doomed", kVendor, c.attributes, c.data));
    Reboot();
    ExpectAbsent(u"Doomed");
    ExpectValue(u"Kept", kVendor, Text("kept"));
    flash_.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Requests refused without touching any store.

TEST_F(SetVariableTest, RefusedRequestsChangeNothing) {
  struct Case {
    const char* what;
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS status;
    bool runtime;
  };
  const Case cases[] = {
      {"non-volatile to volatile", u"NvVar", kVendor, BS_RT, Text("x"), EFI_INVALID_PARAMETER,
       false},
      {"volatile to non-volatile", u"VolVar", kVendor, NV_BS_RT, Text("x"), EFI_INVALID_PARAMETER,
       false},
      {"defaults-only variable as volatile", u"FromStd", kVendor, BS_RT, Text("x"),
       EFI_INVALID_PARAMETER, false},
      {"data above 0xFFFF bytes", u"NvVar", kVendor, NV_BS, Bytes(0x10000, 1), EFI_OUT_OF_RESOURCES,
       false},
      {"delete a missing variable", u"Missing", kVendor, NV_BS, {}, EFI_NOT_FOUND, false},
      {"delete one only the defaults hold", u"FromStd", kVendor, NV_BS, {}, EFI_NOT_FOUND, false},
      {"delete StdDefaults", u"StdDefaults", kDefaultsGuid, NV_BS, {}, EFI_WRITE_PROTECTED, false},
      {"delete a volatile variable at runtime",
       u"VolVar",
       kVendor,
       0,
       {},
       EFI_INVALID_PARAMETER,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    const Bytes defaults = StdDefaultsImage().image();
    area.Add(test::Variable(u"StdDefaults", kDefaultsGuid, defaults));
    area.Add(test::Variable(u"NvVar", kVendor, Text("nv")));
    Boot(area);
    ASSERT_EQ(EFI_SUCCESS, Set(u"VolVar", kVendor, BS_RT, Text("vol")));
    flash_->ResetCounters();

    gVarSmmFlags.Runtime = c.runtime;
    EXPECT_EQ(c.status, Set(c.name, c.guid, c.attributes, c.data));
    gVarSmmFlags.Runtime = false;
    EXPECT_EQ(0u, flash_->Operations());
    ExpectValue(u"NvVar", kVendor, Text("nv"));
    ExpectValue(u"VolVar", kVendor, Text("vol"));
    ExpectValue(u"FromStd", kVendor, Text("std"));
    ExpectValue(u"StdDefaults", kDefaultsGuid, defaults);
    flash_.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Variables held by the standard defaults.

TEST_F(SetVariableTest, ADefaultsOnlyVariableIsCopiedIntoTheNvStoreOnlyWhenItChanges) {
  Area area;
  area.Add(test::Variable(u"StdDefaults", kDefaultsGuid, StdDefaultsImage().image()));
  Boot(area);
  StoreDescriptor* nv = gStoreList.NvStore;

  EXPECT_EQ(EFI_SUCCESS, Set(u"FromStd", kVendor, NV_BS, Text("std")));
  EXPECT_EQ(0u, flash_->Operations());
  EXPECT_EQ(nullptr, FindVariable(u"FromStd", &kVendor, nv, nullptr));

  EXPECT_EQ(EFI_SUCCESS, Set(u"FromStd", kVendor, NV_BS, Text("mine")));
  EXPECT_EQ(Text("mine"), ReadIn(nv, u"FromStd", kVendor));
  const NvarRecord* copy = FindVariable(u"FromStd", &kVendor, nv, nullptr);
  ASSERT_NE(nullptr, copy);
  // From then on the copy in the NvStore takes the updates: a continuation, not a new record.
  EXPECT_EQ(EFI_SUCCESS, Set(u"FromStd", kVendor, NV_BS, Text("mine2")));
  EXPECT_EQ(copy, FindVariable(u"FromStd", &kVendor, nv, nullptr));
  EXPECT_NE(copy, LastInChain(copy, nv));

  Reboot();
  ExpectValue(u"FromStd", kVendor, Text("mine2"));
  // Deleting the copy makes the defaults value visible again.
  EXPECT_EQ(EFI_SUCCESS, Set(u"FromStd", kVendor, NV_BS, {}));
  ExpectValue(u"FromStd", kVendor, Text("std"));
}

TEST_F(SetVariableTest, AnUpdateMeasuresTheWritableCopysOwnName) {
  // With the defaults first, the visible copy stores the name in UTF-16 and the writable copy in
  // the NvStore in 8 bits: the update and the append must use the NvStore copy's layout.
  test::StoreImageBuilder defaults(0x100);
  test::VariableContent wide = test::Variable(u"Shared", kVendor, Text("std"));
  wide.nameForm = test::NameForm::Utf16;
  defaults.AppendVariable(wide);
  Area area;
  area.Add(test::Variable(u"StdDefaults", kDefaultsGuid, defaults.image()));
  area.Add(test::Variable(u"Shared", kVendor, Text("nv1")));
  Boot(area, MODE_DEFAULTS_FIRST);
  StoreDescriptor* nv = gStoreList.NvStore;

  // The first record is the newest: its data lies behind the name.
  EXPECT_EQ(EFI_SUCCESS, Set(u"Shared", kVendor, NV_BS | APPEND, Text("+")));
  EXPECT_EQ(Text("nv1+"), ReadIn(nv, u"Shared", kVendor));
  EXPECT_EQ(EFI_SUCCESS, Set(u"Shared", kVendor, NV_BS, Text("nv2")));
  EXPECT_EQ(Text("nv2"), ReadIn(nv, u"Shared", kVendor));
  ExpectValue(u"Shared", kVendor, Text("std"));  // the defaults copy stays the visible one
}

TEST_F(SetVariableTest, AnAppendToADefaultsCopyCarriesItsDataOnlyThroughAReclaim) {
  struct Case {
    const char* what;
    bool fill;
    Bytes expected;
  };
  const Case cases[] = {
      {"room in the store: no reclaim", false, Text("new")},
      {"full store: reclaim", true, Text("stdnew")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    area.Add(test::Variable(u"StdDefaults", kDefaultsGuid, StdDefaultsImage().image()));
    if (c.fill) area.FillLeaving(8);
    Boot(area);
    EXPECT_EQ(EFI_SUCCESS, Set(u"FromStd", kVendor, NV_BS | APPEND, Text("new")));
    ExpectValue(u"FromStd", kVendor, c.expected);
    Reboot();
    ExpectValue(u"FromStd", kVendor, c.expected);
    ExpectValue(u"PlatformLang", kEfiGlobalVariableGuid, Text(std::string("en-US", 6)));
    flash_.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Reclaim of a full store.

TEST_F(SetVariableTest, AFullStoreIsCompactedOnceOrTwice) {
  struct Case {
    const char* what;
    EFI_GUID guid;
    size_t oldSize;
    size_t growth;
    size_t garbage;  // bytes of a retired variable the first compaction frees
    EFI_STATUS status;
    bool fillersKept;
    bool append = false;
  };
  const Case cases[] = {
      {"small growth: second, filtered compaction", kVendor, 100, 20, 0, EFI_SUCCESS, false},
      {"large variable, large growth: one compaction only", kVendor, 4000, 600, 0,
       EFI_OUT_OF_RESOURCES, true},
      {"listed variable: second compaction", kPeiGuid, 4000, 600, 0, EFI_SUCCESS, false},
      {"first compaction frees enough", kVendor, 4000, 600, 1000, EFI_SUCCESS, true},
      // The compacted record carries the old data first, then the appended bytes.
      {"append: second compaction", kVendor, 100, 20, 0, EFI_SUCCESS, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    const Bytes oldValue = Pattern(c.oldSize, 1);
    const Bytes request = Pattern(c.append ? c.growth : c.oldSize + c.growth, 7);
    Bytes newValue = c.append ? oldValue : Bytes();
    newValue.insert(newValue.end(), request.begin(), request.end());
    area.Add(test::Variable(u"Grow", c.guid, oldValue));
    if (c.garbage != 0) {
      area.builder().Retire(area.Add(test::Variable(u"Gone", kVendor, Bytes(c.garbage, 0))).record);
    }
    area.FillLeaving(8);
    Boot(area);
    const Bytes before = flash_->Cells();

    EXPECT_EQ(c.status, Set(u"Grow", c.guid, c.append ? NV_BS | APPEND : NV_BS, request));
    ExpectValue(u"Grow", c.guid, EFI_ERROR(c.status) ? oldValue : newValue);
    if (EFI_ERROR(c.status)) {
      EXPECT_EQ(before, flash_->Cells());
    }
    Reboot();
    ExpectValue(u"Grow", c.guid, EFI_ERROR(c.status) ? oldValue : newValue);
    for (const auto& filler : area.fillers()) {
      SCOPED_TRACE(std::string(filler.begin(), filler.end()));
      EXPECT_EQ(c.fillersKept ? EFI_SUCCESS : EFI_NOT_FOUND, Get(filler).status);
    }
    flash_.reset();
  }
}

TEST_F(SetVariableTest, TheFilteredCompactionCarriesTheBootOrderAndEvictsNothingOnceTheOsRuns) {
  const EFI_GUID& global = kEfiGlobalVariableGuid;
  // A boot order of three entries, one of which names no option, and an option it does not name.
  const Bytes bootOrder = {0x01, 0x00, 0x03, 0x00, 0x0A, 0x00};
  const Bytes option = Text("option");
  struct Case {
    const char* what;
    bool runtime;
    EFI_GUID guid;
    bool exists;  // an update of "Grow" (100 bytes, growing by 20), else its creation
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"before runtime, a small update: filtered compaction", false, kVendor, true, EFI_SUCCESS},
      {"before runtime, a new small variable: filtered compaction", false, kVendor, false,
       EFI_SUCCESS},
      {"at runtime, a small update: refused", true, kVendor, true, EFI_OUT_OF_RESOURCES},
      {"at runtime, a new small variable: refused", true, kVendor, false, EFI_OUT_OF_RESOURCES},
      {"at runtime, a preferred variable: filtered compaction", true, kPeiGuid, true, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    if (c.exists) area.Add(test::Variable(u"Grow", c.guid, Pattern(100, 1), NVAR_RUNTIME));
    area.Add(test::Variable(u"BootOrder", global, bootOrder, NVAR_RUNTIME));
    for (const std::u16string name : {u"Boot0001", u"Boot000A", u"Boot0002"})
      area.Add(test::Variable(name, global, option, NVAR_RUNTIME));
    area.FillLeaving(8);
    Boot(area);
    gVarSmmFlags.Runtime = c.runtime;
    const Bytes before = flash_->Cells();

    EXPECT_EQ(c.status, Set(u"Grow", c.guid, NV_BS_RT, Pattern(120, 7)));
    if (EFI_ERROR(c.status)) {
      EXPECT_EQ(before, flash_->Cells());
    }
    Reboot();
    if (!EFI_ERROR(c.status)) {
      ExpectValue(u"Grow", c.guid, Pattern(120, 7));
    } else if (c.exists) {
      ExpectValue(u"Grow", c.guid, Pattern(100, 1));
    } else {
      ExpectAbsent(u"Grow", c.guid);
    }
    // The boot order and the options it names survive either way; what else survives is the
    // keep rules' to say, and a refused write keeps everything.
    ExpectValue(u"BootOrder", global, bootOrder);
    ExpectValue(u"Boot0001", global, option);
    ExpectValue(u"Boot000A", global, option);
    EXPECT_EQ(EFI_ERROR(c.status) ? EFI_SUCCESS : EFI_NOT_FOUND, Get(u"Boot0002", global).status);
    for (const auto& filler : area.fillers()) {
      SCOPED_TRACE(std::string(filler.begin(), filler.end()));
      EXPECT_EQ(EFI_ERROR(c.status) ? EFI_SUCCESS : EFI_NOT_FOUND, Get(filler).status);
    }
    flash_.reset();
  }
}

TEST_F(SetVariableTest, AStoreThatIsNotCleanIsReclaimedBeforeTheWrite) {
  // A GUID was programmed for a record that never followed: the next GUID slot is not erased, so
  // the store cannot be written as it stands and the write goes through a reclaim.
  constexpr EFI_GUID kOrphanGuid = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 1, 2, 2, 3, 3, 4, 4}};
  Area area;
  area.Add(test::Variable(u"Before", kVendor, Text("b")));
  area.Add(test::Variable(u"Target", kVendor, Text("old")));
  area.builder().AddGuid(kOrphanGuid);
  Boot(area);
  ASSERT_FALSE(IsStoreClean(gStoreList.NvStore));
  EXPECT_EQ(EFI_SUCCESS, Set(u"Target", kVendor, NV_BS, Text("new")));
  EXPECT_TRUE(IsStoreClean(gStoreList.NvStore));
  EXPECT_LT(0u, flash_->Erases());
  Reboot();
  ExpectValue(u"Target", kVendor, Text("new"));
  ExpectValue(u"Before", kVendor, Text("b"));
}

// ---------------------------------------------------------------------------------------------
// The defaults images.

TEST_F(SetVariableTest, ANewStdDefaultsImageMayChangeValuesButNotTheirSet) {
  struct Case {
    const char* what;
    size_t size;
    std::vector<test::VariableContent> variables;
    EFI_STATUS status;
  };
  const Bytes lang = Text(std::string("en-US", 6));
  const Bytes longerLang = Text(std::string("en-US;fr", 9) + '\0');  // 4 bytes longer
  const auto fromStd = [](const Bytes& data, uint8_t flags = 0) {
    return test::Variable(u"FromStd", kVendor, data, flags);
  };
  const auto platformLang = [](const Bytes& data) {
    return test::Variable(u"PlatformLang", kEfiGlobalVariableGuid, data, NVAR_RUNTIME);
  };
  const Case cases[] = {
      {"a value changes", 0x100, {fromStd(Text("new")), platformLang(lang)}, EFI_SUCCESS},
      {"PlatformLang grows with the image",
       0x104,
       {fromStd(Text("std")), platformLang(longerLang)},
       EFI_SUCCESS},
      {"PlatformLang grows, the image does not",
       0x100,
       {fromStd(Text("std")), platformLang(longerLang)},
       EFI_ACCESS_DENIED},
      {"another variable changes size",
       0x104,
       {fromStd(Text("std+")), platformLang(lang)},
       EFI_ACCESS_DENIED},
      {"an attribute changes",
       0x100,
       {fromStd(Text("std"), NVAR_RUNTIME), platformLang(lang)},
       EFI_ACCESS_DENIED},
      {"a variable is added",
       0x100,
       {fromStd(Text("std")), platformLang(lang), test::Variable(u"Extra", kVendor, Text("e"))},
       EFI_ACCESS_DENIED},
      {"a variable is missing", 0x100, {fromStd(Text("std"))}, EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    const Bytes current = StdDefaultsImage().image();
    area.Add(test::Variable(u"StdDefaults", kDefaultsGuid, current));
    Boot(area);
    test::StoreImageBuilder image(c.size);
    for (const auto& v : c.variables)
      image.AppendVariable(v);

    EXPECT_EQ(c.status, Set(u"StdDefaults", kDefaultsGuid, NV_BS, image.image()));
    const bool accepted = !EFI_ERROR(c.status);
    if (!accepted) {
      EXPECT_EQ(0u, flash_->Operations());
    }
    ExpectValue(u"StdDefaults", kDefaultsGuid, accepted ? image.image() : current);
    // The defaults store follows its variable at once.
    ExpectValue(u"FromStd", kVendor, accepted ? c.variables[0].data : Text("std"));
    if (accepted) {
      Reboot();
      ExpectValue(u"PlatformLang", kEfiGlobalVariableGuid, c.variables[1].data);
    }
    flash_.reset();
  }
}

TEST_F(SetVariableTest, TheDefaultsVariablesAreNamedExactly) {
  EXPECT_TRUE(IsDefaultsVariable(u"StdDefaults", &kDefaultsGuid));
  EXPECT_TRUE(IsDefaultsVariable(u"MfgDefaults", &kDefaultsGuid));
  EXPECT_FALSE(IsDefaultsVariable(u"StdDefaults", &kVendor));
  EXPECT_FALSE(IsDefaultsVariable(u"StdDefault", &kDefaultsGuid));
  EXPECT_FALSE(IsDefaultsVariable(u"StdDefaultsX", &kDefaultsGuid));
  EXPECT_FALSE(IsDefaultsVariable(u"stdDefaults", &kDefaultsGuid));
}

// ---------------------------------------------------------------------------------------------
// Failed writes and power loss.

TEST_F(SetVariableTest, APowerLossBeforeTheLinkLeavesThePreviousValue) {
  // Count the flash operations of one update, then cut the power after each of them in turn.
  Area area;
  area.Add(test::Variable(u"Survivor", kVendor, Text("old")));
  const Bytes cells = area.Cells();
  Boot(cells);
  ASSERT_EQ(EFI_SUCCESS, Set(u"Survivor", kVendor, NV_BS, Text("new")));
  const uint64_t operations = flash_->Operations();
  ASSERT_GE(operations, 3u);  // record, signature, link
  flash_.reset();

  for (uint64_t cut = 1; cut <= operations; ++cut) {
    SCOPED_TRACE(testing::Message() << "power cut after operation " << cut);
    Boot(cells);
    flash_->CutPowerAfter(cut);
    (void)Set(u"Survivor", kVendor, NV_BS, Text("new"));
    flash_->RestorePower();
    Reboot();
    ExpectValue(u"Survivor", kVendor, cut < operations ? Text("old") : Text("new"));
    flash_.reset();
  }
}

TEST_F(SetVariableTest, AFailedWriteIsReportedOrReclaimedByWhatItLeft) {
  struct Case {
    const char* what;
    uint64_t failedOperation;
    EFI_STATUS status;
    Bytes value;
  };
  const Case cases[] = {
      // Nothing reached the flash: the store stays writable and the failure is the answer.
      {"record not programmed", 1, EFI_DEVICE_ERROR, Text("old")},
      {"signature not programmed", 2, EFI_DEVICE_ERROR, Text("old")},
      // A complete record that no chain reaches: the store is reclaimed in the same request.
      {"link not programmed", 3, EFI_SUCCESS, Text("new")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area;
    area.Add(test::Variable(u"Target", kVendor, Text("old")));
    Boot(area);
    flash_->FailOperation(c.failedOperation);
    EXPECT_EQ(c.status, Set(u"Target", kVendor, NV_BS, Text("new")));
    ExpectValue(u"Target", kVendor, c.value);
    EXPECT_TRUE(IsStoreClean(gStoreList.NvStore));
    // The next request writes normally.
    EXPECT_EQ(EFI_SUCCESS, Set(u"Target", kVendor, NV_BS, Text("next")));
    Reboot();
    ExpectValue(u"Target", kVendor, Text("next"));
    flash_.reset();
  }
}

// A volatile store whose image never matches its medium: every check rebuilds it.
EFI_STATUS VerifyNever(StoreOps*, UINT8*) {
  return EFI_DEVICE_ERROR;
}
EFI_STATUS LoadAsIs(StoreOps*, UINT8*, UINTN, BOOLEAN, UINT32*) {
  return EFI_SUCCESS;
}

TEST_F(SetVariableTest, AStoreRebuiltOnBothPassesIsADeviceError) {
  Area area;
  Boot(area);
  ASSERT_EQ(EFI_SUCCESS, Set(u"Vol", kVendor, BS_RT, Text("vol")));
  StoreOps unstable = MemoryStoreOps;
  unstable.VerifyArea = VerifyNever;
  unstable.LoadArea = LoadAsIs;
  StoreOps* original = gStoreList.VolatileStore->Operations;
  gStoreList.VolatileStore->Operations = &unstable;
  EXPECT_EQ(EFI_DEVICE_ERROR, Set(u"Vol", kVendor, BS_RT, Text("new")));
  gStoreList.VolatileStore->Operations = original;
  ExpectValue(u"Vol", kVendor, Text("vol"));
}

}  // namespace
