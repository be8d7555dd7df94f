// The SetVariable rules: one table of requests judged before and after the runtime flag and
// before and after the registries close, then the check level and the check-handler calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/StatusText.h"
#include "tests/support/MachineTest.h"
#include "varsmm/Flags.h"
#include "varsmm/checks/VariableCheck.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/SetVariableRules.h"

namespace {

// Judges SetVariable requests through CheckSetVariable and RunVariableChecks; no variable is
// written. Boot builds a state with empty registries, the test then registers properties and check
// handlers, and closing the registries puts them into effect. One large table is run under four
// combinations of runtime flag and registry state, and the remaining tests look at how strict the
// checks are and which handlers get called with what. The scripted handlers share the global
// gScript, which supplies their answers and collects their calls, so it has to be cleared between
// requests that are compared.
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID* const G = &kEfiGlobalVariableGuid;
const EFI_GUID* const ISD = &kImageSecurityDatabaseGuid;
const EFI_GUID* const HWE = &kHardwareErrorRecordGuid;
// No table of known names applies under this GUID. Bit 0x08 is still tied to the hardware-error
// GUID: "HwErrRec0001" is refused here with 0x0F but passes with 0x07.
const EFI_GUID* const V = &kVendor;

constexpr EFI_STATUS OK = EFI_SUCCESS;
constexpr EFI_STATUS INVALID = EFI_INVALID_PARAMETER;

// The four conditions every rule case is judged under.
enum Condition { BOOT_OPEN, BOOT_CLOSED, RUNTIME_OPEN, RUNTIME_CLOSED, CONDITION_COUNT };
// Indexed by Condition, so the order must match the enum.
const char* const kConditionNames[] = {
    "before runtime, registries open", "before runtime, registries closed",
    "at runtime, registries open", "at runtime, registries closed"};

// Indexed by Condition. The helpers below fill it by position, so a change to the order of the
// enum has to be made in them too.
struct Expect {
  EFI_STATUS status[CONDITION_COUNT];
};
constexpr Expect All(EFI_STATUS s) {
  return {{s, s, s, s}};
}
// For rules that depend on the runtime flag alone: the first two entries are before runtime, the
// last two at runtime.
constexpr Expect BootRuntime(EFI_STATUS boot, EFI_STATUS runtime) {
  return {{boot, boot, runtime, runtime}};
}
// For rules that take effect when the registries close: the values alternate, because open and
// closed alternate within each half.
constexpr Expect OpenClosed(EFI_STATUS open, EFI_STATUS closed) {
  return {{open, closed, open, closed}};
}
constexpr Expect Each(EFI_STATUS bootOpen, EFI_STATUS bootClosed, EFI_STATUS runtimeOpen,
                      EFI_STATUS runtimeClosed) {
  return {{bootOpen, bootClosed, runtimeOpen, runtimeClosed}};
}

// BYTES with size 0 still passes a non-null pointer, so a null pointer has to be asked for with
// NULL_DATA.
enum DataKind {
  BYTES,       // DataSize bytes, nothing beyond them
  NULL_DATA,   // Data is null
  TIME_BASED,  // DataSize bytes; when they hold it, the certificate length at offset 16
};

struct RuleCase {
  const char* label;
  const char16_t* name;  // null: a null name
  const EFI_GUID* guid;  // null: a null GUID
  UINT32 attributes;
  UINTN size;
  Expect expect;
  DataKind data = BYTES;
  // Used only with TIME_BASED. It counts from offset 16, so a length of 24 puts the payload at
  // offset 40.
  UINT32 certificateLength = 0;
  bool bypass = false;  // the runtime check switched off through SetRuntimeAccessBypass
};

// What the registries hold in every condition (they only take effect once closed):
//   vendor "Locked": read-only;  vendor "Sized": attributes 0x07, 2..4 bytes;
//   vendor "Timed": attributes 0x27, 2..4 bytes;  global "SysPrep####": attributes 0x07, 1..4;
//   a check handler that refuses the name "Refused" with EFI_ACCESS_DENIED.
const RuleCase kRuleCases[] = {
    // Arguments and attribute mask.
    {"null name", nullptr, V, 0x07, 4, All(INVALID)},
    {"empty name", u"", V, 0x07, 4, All(INVALID)},
    {"null GUID", u"Plain", nullptr, 0x07, 4, All(INVALID)},
    {"attribute above append", u"Plain", V, 0x87, 4, All(INVALID)},
    {"runtime without boot access", u"Plain", V, 0x05, 4, All(INVALID)},
    {"size without data", u"Plain", V, 0x07, 4, All(INVALID), NULL_DATA},
    {"deletion without data", u"Plain", V, 0x07, 0, All(OK), NULL_DATA},
    // The runtime rule.
    {"NV+BS+RT", u"Plain", V, 0x07, 4, All(OK)},
    {"no runtime access", u"Plain", V, 0x03, 4, BootRuntime(OK, INVALID)},
    {"no runtime access, bypassed", u"Plain", V, 0x03, 4, All(OK), BYTES, 0, true},
    {"volatile", u"Plain", V, 0x06, 4, BootRuntime(OK, INVALID)},
    {"volatile, bypassed", u"Plain", V, 0x06, 4, BootRuntime(OK, INVALID), BYTES, 0, true},
    {"deletion with attributes 0", u"Plain", V, 0x00, 0, All(OK)},
    {"attributes 0 with data", u"Plain", V, 0x00, 4, All(OK)},
    // Global variables: the table, append bit removed.
    {"BootOrder", u"BootOrder", G, 0x07, 2, All(OK)},
    {"BootOrder without RT", u"BootOrder", G, 0x03, 2, All(INVALID)},
    {"BootOrder append", u"BootOrder", G, 0x47, 2, All(OK)},
    {"BootOrder wrong case", u"bootorder", G, 0x07, 2, All(INVALID)},
    {"KEK", u"KEK", G, 0x27, 2, All(OK)},
    {"PK without time-based", u"PK", G, 0x07, 2, All(INVALID)},
    {"BootCurrent", u"BootCurrent", G, 0x06, 2, BootRuntime(OK, INVALID)},
    // Global variables: the patterns, hexadecimal digits of either case.
    {"Boot00aF", u"Boot00aF", G, 0x07, 2, All(OK)},
    {"Boot00G1", u"Boot00G1", G, 0x07, 2, All(INVALID)},
    {"Boot001", u"Boot001", G, 0x07, 2, All(INVALID)},
    {"Boot00001", u"Boot00001", G, 0x07, 2, All(INVALID)},
    {"Boot0001 volatile", u"Boot0001", G, 0x06, 2, All(INVALID)},
    {"Key1234", u"Key1234", G, 0x07, 2, All(OK)},
    {"PlatformRecovery0001 0x06", u"PlatformRecovery0001", G, 0x06, 2, BootRuntime(OK, INVALID)},
    {"PlatformRecovery0001 0x07", u"PlatformRecovery0001", G, 0x07, 2, All(INVALID)},
    {"short unknown name", u"Key", G, 0x07, 2, All(INVALID)},
    {"unknown name", u"NotAGlobal", G, 0x07, 2, All(INVALID)},
    // Name rules apply only to writes with boot-service access.
    {"delete unknown global", u"NotAGlobal", G, 0x07, 0, All(OK)},
    {"delete unknown global, attributes 0", u"NotAGlobal", G, 0x00, 0, All(OK)},
    {"append nothing to unknown global", u"NotAGlobal", G, 0x47, 0, All(INVALID)},
    {"unknown global without BS", u"NotAGlobal", G, 0x01, 2, BootRuntime(OK, INVALID)},
    // The image security database.
    {"dbx append", u"dbx", ISD, 0x67, 2, All(OK)},
    {"dbx not time-based", u"dbx", ISD, 0x07, 2, All(INVALID)},
    {"db", u"db", ISD, 0x27, 2, All(OK)},
    {"unknown database", u"dbz", ISD, 0x27, 2, All(INVALID)},
    // Hardware error records.
    {"HwErrRec0001", u"HwErrRec0001", HWE, 0x0F, 2, All(OK)},
    {"HwErrRec00aB", u"HwErrRec00aB", HWE, 0x0F, 2, All(OK)},
    {"HwErrRec001", u"HwErrRec001", HWE, 0x0F, 2, All(INVALID)},
    {"HwErrRec00001", u"HwErrRec00001", HWE, 0x0F, 2, All(INVALID)},
    {"HwErrRec000G", u"HwErrRec000G", HWE, 0x0F, 2, All(INVALID)},
    {"HwErrRex0001", u"HwErrRex0001", HWE, 0x0F, 2, All(INVALID)},
    {"HwErrRec0001 other GUID", u"HwErrRec0001", V, 0x0F, 2, All(INVALID)},
    {"HwErrRec0001 without the bit", u"HwErrRec0001", V, 0x07, 2, All(OK)},
    // Properties, from the moment the registries close (checks strict: ready-to-lock).
    {"read-only", u"Locked", V, 0x07, 2, OpenClosed(OK, EFI_WRITE_PROTECTED)},
    {"read-only, deletion", u"Locked", V, 0x00, 0, OpenClosed(OK, EFI_WRITE_PROTECTED)},
    {"sized, in range", u"Sized", V, 0x07, 4, All(OK)},
    {"sized, too large", u"Sized", V, 0x07, 5, OpenClosed(OK, INVALID)},
    {"sized, too small", u"Sized", V, 0x07, 1, OpenClosed(OK, INVALID)},
    {"sized, deletion", u"Sized", V, 0x07, 0, All(OK)},
    {"sized, append", u"Sized", V, 0x47, 3, All(OK)},
    {"sized, wrong attributes", u"Sized", V, 0x17, 3, OpenClosed(OK, INVALID)},
    {"sized, attributes 0", u"Sized", V, 0x00, 9, All(OK)},
    {"sized, empty append with wrong attributes", u"Sized", V, 0x43, 0,
     Each(OK, INVALID, INVALID, INVALID)},
    {"pattern row", u"SysPrep0001", G, 0x07, 5, OpenClosed(OK, INVALID)},
    {"pattern row, lower-case digits miss it", u"SysPrep00a1", G, 0x07, 5, All(OK)},
    {"check handler", u"Refused", V, 0x07, 2, OpenClosed(OK, EFI_ACCESS_DENIED)},
    // Time-based writes: the checks see the payload after the header, never beyond the data.
    {"payload of 3", u"Timed", V, 0x27, 16 + 24 + 3, All(OK), TIME_BASED, 24},
    {"payload of 1", u"Timed", V, 0x27, 16 + 24 + 1, OpenClosed(OK, INVALID), TIME_BASED, 24},
    {"payload of 6", u"Timed", V, 0x67, 16 + 24 + 6, OpenClosed(OK, INVALID), TIME_BASED, 24},
    {"header only", u"Timed", V, 0x27, 16 + 24, All(OK), TIME_BASED, 24},
    {"header cut before its length", u"Timed", V, 0x27, 19, All(OK), TIME_BASED},
    {"length past the end", u"Timed", V, 0x27, 20, All(OK), TIME_BASED, 5},
    {"length of 4 GiB", u"Timed", V, 0x27, 64, All(OK), TIME_BASED, 0xFFFFFFFF},
    {"empty time-based append", u"Timed", V, 0x67, 19, All(OK), TIME_BASED},
    {"time-based, wrong attributes", u"Timed", V, 0x37, 43, OpenClosed(OK, INVALID), TIME_BASED,
     24},
};

EFI_STATUS EFIAPI RefuseNamed(CHAR16* name, EFI_GUID*, UINT32, UINTN, VOID*) {
  // Building the string needs a non-null, terminated name. The rows with a null name expect a
  // refusal in each condition, so such a request must not get as far as this handler.
  return std::u16string(name) == u"Refused" ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

// Three check handlers that answer from a script and record their calls.
struct HandlerCall {
  int handler;
  CHAR16* name;
  EFI_GUID* guid;
  UINT32 attributes;
  UINTN size;
  VOID* payload;
};
// Global because a check handler is a plain function with no context argument. Assigning {} sets
// the three answers back to EFI_SUCCESS and drops the recorded calls.
struct HandlerScript {
  EFI_STATUS answers[3] = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};
  std::vector<HandlerCall> calls;
} gScript;

// Each N yields a separate function, so three handlers can be registered and told apart by the
// index they record.
template <int N>
EFI_STATUS EFIAPI ScriptedHandler(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size,
                                  VOID* payload) {
  // The call is recorded before the answer is given, so a handler that refuses also appears in the
  // list.
  gScript.calls.push_back({N, name, guid, attributes, size, payload});
  return gScript.answers[N];
}

class SetVariableRulesTest : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // gScript outlives a test, so answers and calls of the one before are dropped here.
    gScript = {};
  }
  void TearDown() override {
    MachineTest::TearDown();
    ResetVarSmmState();
  }

  // A fresh boot with empty registries (the rules are judged alone, without the handlers start-up
  // registers) and the runtime flag as given.
  void Boot(bool runtime) {
    ResetVarSmmState();
    VarSmmConstructors(nullptr, machine().SystemTable());
    // Has to follow the constructors: cleared before them, the registries would again hold the
    // start-up handlers, which would run beside those of the test.
    ResetVariableCheckState();
    gVarSmmFlags.Runtime = runtime;
  }
  // Ready-to-lock: the registries close and the checks turn strict.
  void Lock() {
    // Two separate switches: ReadyToLock makes the checks strict, and closing puts properties and
    // handlers into effect. Tests that need only one of them set it directly.
    gVarSmmFlags.ReadyToLock = true;
    CloseVariableCheckRegistration();
  }
  // Name and GUID are taken by value to get the writable copies the call expects. The tests call
  // this before closing the registries. A failed assertion here leaves only this helper; the test
  // itself goes on.
  void SetProperty(std::u16string name, EFI_GUID guid, UINT32 attributes, UINT64 minSize,
                   UINT64 maxSize, UINT16 flags = 0) {
    VariableProperty property = {VARIABLE_PROPERTY_REVISION, flags, attributes, minSize, maxSize};
    ASSERT_EQ(SetVariableProperty(name.data(), &guid, &property), EFI_SUCCESS);
  }
  void RegisterScriptedHandlers() {
    // The order of registration is the order of the calls that the tests expect.
    ASSERT_EQ(RegisterCheckHandler(ScriptedHandler<0>), EFI_SUCCESS);
    ASSERT_EQ(RegisterCheckHandler(ScriptedHandler<1>), EFI_SUCCESS);
    ASSERT_EQ(RegisterCheckHandler(ScriptedHandler<2>), EFI_SUCCESS);
  }
  std::vector<int> CalledHandlers() const {
    std::vector<int> called;
    for (const HandlerCall& call : gScript.calls)
      called.push_back(call.handler);
    return called;
  }

  // CheckSetVariable on exactly-sized copies of the case's name and data.
  static EFI_STATUS Judge(const RuleCase& c) {
    // The copies are needed because CheckSetVariable takes non-const pointers. A null in the row
    // is passed on as null below, and the placeholder made here is then unused.
    std::u16string name = c.name != nullptr ? c.name : u"";
    EFI_GUID guid = c.guid != nullptr ? *c.guid : EFI_GUID{};
    std::unique_ptr<uint8_t[]> data;
    if (c.data != NULL_DATA) {
      // Allocated to the exact size, so a read past the data leaves the allocation and a memory
      // checker can catch it. Size 0 still gives a non-null pointer.
      data = std::make_unique<uint8_t[]>(c.size);
      std::fill_n(data.get(), c.size, 0x5A);
      // The length field covers offsets 16 to 19, so it needs 20 bytes. The rows with 19 bytes
      // keep the filler and have no complete length.
      if (c.data == TIME_BASED && c.size >= 20) std::memcpy(&data[16], &c.certificateLength, 4);
    }
    if (c.bypass) SetRuntimeAccessBypass(TRUE);
    const EFI_STATUS status =
        CheckSetVariable(c.name != nullptr ? name.data() : nullptr,
                         c.guid != nullptr ? &guid : nullptr, c.attributes, c.size, data.get());
    // The bypass is global state and would otherwise carry over into the rows that follow.
    if (c.bypass) SetRuntimeAccessBypass(FALSE);
    return status;
  }
};

TEST_F(SetVariableRulesTest, RuleTableUnderEachCondition) {
  for (int condition = 0; condition < CONDITION_COUNT; ++condition) {
    SCOPED_TRACE(kConditionNames[condition]);
    // The first condition uses the machine that SetUp made; the later ones start from a new one,
    // so nothing registered or closed earlier remains.
    if (condition != 0) RemakeMachine(Config());
    Boot(condition == RUNTIME_OPEN || condition == RUNTIME_CLOSED);
    // The size range is unlimited, so only the read-only flag can cause a refusal.
    SetProperty(u"Locked", kVendor, 0, 0, ~0ull, VARIABLE_PROPERTY_READ_ONLY);
    SetProperty(u"Sized", kVendor, 0x07, 2, 4);
    SetProperty(u"Timed", kVendor, 0x27, 2, 4);
    SetProperty(u"SysPrep####", kEfiGlobalVariableGuid, 0x07, 1, 4);
    ASSERT_EQ(RegisterCheckHandler(RefuseNamed), EFI_SUCCESS);
    // Comes after the registrations, since closing ends them.
    if (condition == BOOT_CLOSED || condition == RUNTIME_CLOSED) Lock();

    for (const RuleCase& c : kRuleCases) {
      // Judge runs a second time only when the comparison fails, to put the actual status into the
      // message.
      EXPECT_EQ(Judge(c), c.expect.status[condition])
          << c.label << ": " << host::StatusName(Judge(c)) << ", expected "
          << host::StatusName(c.expect.status[condition]);
    }
  }
}

TEST_F(SetVariableRulesTest, ChecksAreStrictOnlyAfterReadyToLockOutsideProtocolCalls) {
  struct Case {
    bool readyToLock;
    bool protocolCall;
    EFI_STATUS readOnly;          // a write of a read-only variable
    EFI_STATUS handlerProtected;  // a write a handler answers EFI_WRITE_PROTECTED
  };
  // Strict needs ready-to-lock and no protocol call in progress, which is true only of the last
  // row. In the other three, EFI_WRITE_PROTECTED from a property or a handler is turned into
  // success.
  const Case cases[] = {
      {false, false, EFI_SUCCESS, EFI_SUCCESS},
      {false, true, EFI_SUCCESS, EFI_SUCCESS},
      {true, true, EFI_SUCCESS, EFI_SUCCESS},
      {true, false, EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED},
  };
  std::u16string name = u"Locked";
  EFI_GUID guid = kVendor;
  UINT8 data[2] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "ready-to-lock " << c.readyToLock << ", protocol call " << c.protocolCall);
    gScript = {};
    RemakeMachine(Config());
    Boot(false);
    SetProperty(name, kVendor, 0, 0, ~0ull, VARIABLE_PROPERTY_READ_ONLY);
    RegisterScriptedHandlers();
    // Closed in each case, so properties and handlers are in effect throughout and only the check
    // level differs.
    CloseVariableCheckRegistration();
    gVarSmmFlags.ReadyToLock = c.readyToLock;
    SetProtocolCallInProgress(c.protocolCall);

    // The handlers still answer EFI_SUCCESS here, so a refusal can only come from the read-only
    // property.
    EXPECT_EQ(CheckSetVariable(name.data(), &guid, 0x07, sizeof(data), data), c.readOnly);
    // No property is registered for this name, so the next refusal can only come from the middle
    // handler.
    name = u"Other";
    gScript.answers[1] = EFI_WRITE_PROTECTED;
    EXPECT_EQ(CheckSetVariable(name.data(), &guid, 0x07, sizeof(data), data), c.handlerProtected);
    // The next case registers its property under this variable's value, so the name has to be put
    // back.
    name = u"Locked";
  }
}

TEST_F(SetVariableRulesTest, HandlersRunInOrderUntilOneAnswers) {
  // The first and last handlers always answer EFI_SUCCESS. Whether handler 2 appears in the list
  // therefore shows whether the answer of handler 1 ended the calls.
  struct Case {
    const char* label;
    EFI_STATUS second;  // the middle handler's answer
    UINT32 level;
    EFI_STATUS expected;  // of RunVariableChecks
    std::vector<int> called;
  };
  // EFI_WRITE_PROTECTED is the only answer here whose effect depends on the level: strict returns
  // it after handlers 0 and 1, lenient skips it and goes on to 2. EFI_NOT_READY and
  // EFI_ACCESS_DENIED stop the calls, the former at both levels. A warning is not an error code,
  // so the calls continue and the result is plain EFI_SUCCESS.
  const Case cases[] = {
      {"all pass", EFI_SUCCESS, VARIABLE_CHECK_STRICT, EFI_SUCCESS, {0, 1, 2}},
      {"a warning passes", EFI_WARN_STALE_DATA, VARIABLE_CHECK_STRICT, EFI_SUCCESS, {0, 1, 2}},
      {"not ready ends the calls", EFI_NOT_READY, VARIABLE_CHECK_STRICT, EFI_NOT_READY, {0, 1}},
      {"not ready, lenient", EFI_NOT_READY, VARIABLE_CHECK_LENIENT, EFI_NOT_READY, {0, 1}},
      {"write-protected, strict",
       EFI_WRITE_PROTECTED,
       VARIABLE_CHECK_STRICT,
       EFI_WRITE_PROTECTED,
       {0, 1}},
      {"write-protected, lenient",
       EFI_WRITE_PROTECTED,
       VARIABLE_CHECK_LENIENT,
       EFI_SUCCESS,
       {0, 1, 2}},
      {"an error, lenient", EFI_ACCESS_DENIED, VARIABLE_CHECK_LENIENT, EFI_ACCESS_DENIED, {0, 1}},
  };
  std::u16string name = u"Any";
  EFI_GUID guid = kVendor;
  UINT8 data[3] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    gScript = {};
    RemakeMachine(Config());
    Boot(false);
    RegisterScriptedHandlers();

    // While the registries are open no handler is called.
    EXPECT_EQ(RunVariableChecks(name.data(), &guid, 0x07, 3, data, c.level), EFI_SUCCESS);
    EXPECT_TRUE(gScript.calls.empty());

    // The same request is now repeated with the handlers in effect.
    CloseVariableCheckRegistration();
    gScript = {};
    gScript.answers[1] = c.second;
    EXPECT_EQ(RunVariableChecks(name.data(), &guid, 0x07, 3, data, c.level), c.expected);
    EXPECT_EQ(CalledHandlers(), c.called);

    // The request as a whole: EFI_NOT_READY lets it pass.
    gScript = {};
    // The script was cleared first; otherwise the calls of the direct run would still be in the
    // list and be counted twice.
    gScript.answers[1] = c.second;
    // RunVariableChecks was given the level as an argument, but CheckSetVariable works it out from
    // this flag, so the flag has to match the row.
    gVarSmmFlags.ReadyToLock = c.level == VARIABLE_CHECK_STRICT;
    const EFI_STATUS overall = c.expected == EFI_NOT_READY ? EFI_SUCCESS : c.expected;
    EXPECT_EQ(CheckSetVariable(name.data(), &guid, 0x07, sizeof(data), data), overall);
    // The same handlers must have run as before: EFI_NOT_READY still ends the calls, even though
    // the request then passes.
    EXPECT_EQ(CalledHandlers(), c.called);
  }
}

TEST_F(SetVariableRulesTest, HandlersSeeTheRequestAndThePayloadAfterTheTimeBasedHeader) {
  Boot(false);
  RegisterScriptedHandlers();
  Lock();
  std::u16string name = u"Timed";
  EFI_GUID guid = kVendor;
  // 51 bytes: 16 before the length field, a certificate part of 30 that starts with that field,
  // and a payload of 5.
  std::vector<uint8_t> data(16 + 30 + 5, 0);
  const UINT32 certificateLength = 30;
  std::memcpy(&data[16], &certificateLength, 4);

  ASSERT_EQ(CheckSetVariable(name.data(), &guid, 0x67, data.size(), data.data()), EFI_SUCCESS);
  // Stops the test if a call is missing; otherwise the loop below could pass without checking
  // anything.
  ASSERT_EQ(gScript.calls.size(), 3u);
  for (const HandlerCall& call : gScript.calls) {
    // Compares addresses, not text: the handlers get the caller's own name and GUID.
    EXPECT_EQ(call.name, name.data());
    EXPECT_EQ(call.guid, &guid);
    EXPECT_EQ(call.attributes, 0x67u);  // the append bit included
    EXPECT_EQ(call.size, 5u);
    // 16 + 30 = 46 is the first byte after the header, inside the caller's buffer and not in a
    // copy.
    EXPECT_EQ(call.payload, data.data() + 46);
  }

  // A plain write hands over the whole data.
  gScript = {};
  // The bytes are the same, but 0x07 lacks the time-based bit 0x20, so the length at offset 16 is
  // not read as a header and the size stays 51.
  ASSERT_EQ(CheckSetVariable(name.data(), &guid, 0x07, data.size(), data.data()), EFI_SUCCESS);
  ASSERT_EQ(gScript.calls.size(), 3u);
  EXPECT_EQ(gScript.calls[0].size, data.size());
  EXPECT_EQ(gScript.calls[0].payload, data.data());
}

}  // namespace
