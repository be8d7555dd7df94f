// GetVariable and ReadVariable: argument checks, sizes and attributes, the runtime check and its
// bypass, and the read hooks. This binary supplies its own GetVariableHooks table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/StoreImageBuilder.h"
#include "varsmm/Flags.h"
#include "varsmm/services/GetVariable.h"

namespace {

using test::StoreImageBuilder;
using test::VariableContent;

constexpr EFI_GUID kVendor = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// No variable in the test stores has this GUID, so asking for "Five" under it shows that a
// matching name alone does not make a match.
constexpr EFI_GUID kOther = {
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// What the two test hooks do and what they saw.
struct HookCall {
  // The fields hold the raw pointers the hook received, not copies of what they point to. After
  // Call returns, its GUID copy, size, attributes and buffer are gone, so a test may follow these
  // pointers only while it owns the objects behind them.
  int hook;
  CHAR16* name;
  EFI_GUID* guid;
  UINT32* attributes;
  UINTN* size;
  VOID* data;
};
// The hooks are plain functions without a context argument, so their script and log live in this
// one global. By default both hooks decline with EFI_UNSUPPORTED, and requests then go on to the
// stores.
struct HookScript {
  EFI_STATUS answer[2] = {EFI_UNSUPPORTED, EFI_UNSUPPORTED};
  std::vector<HookCall> calls;
} gHooks;

// Logs the call before answering and writes through none of the pointers. A test can therefore
// tell a hook's answer from a store read, because size, attributes and buffer keep the caller's
// values.
EFI_STATUS Hook(int index, CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                VOID* data) {
  gHooks.calls.push_back({index, name, guid, attributes, size, data});
  return gHooks.answer[index];
}
EFI_STATUS EFIAPI FirstHook(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                            VOID* data) {
  return Hook(0, name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI SecondHook(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                             VOID* data) {
  return Hook(1, name, guid, attributes, size, data);
}

}  // namespace

// The table stands outside the unnamed namespace because the service under test has to link
// against it. Its order is the order in which the hooks are asked, and the null entry ends it.
EFI_GET_VARIABLE const GetVariableHooks[] = {FirstHook, SecondHook, nullptr};

namespace {

// Copies the string by its length, so no terminator becomes data: "12345" is stored as five bytes,
// and a string built with an explicit length may hold arbitrary bytes.
VariableContent Var(std::u16string name, const EFI_GUID& guid, const std::string& data,
                    uint8_t extraFlags = 0) {
  VariableContent spec;
  spec.name = std::move(name);
  spec.guid = guid;
  spec.data.assign(data.begin(), data.end());
  spec.options.extraFlags = extraFlags;
  return spec;
}

constexpr UINT32 NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// A StoreList of MfgDefaults, the NvStore (shadowed) and a volatile store:
//   MfgDefaults: Both = "mfg"
//   NvStore:     Five = "12345" (runtime), Both = "nvstore", Empty = "", Boot = "boot",
//                Broken (an extension that does not fit),
//                Chain = "old" then "newer" (runtime, authenticated, time-based)
//   volatile:    Vol = "v" (runtime)
class GetVariableTest : public ::testing::Test {
 protected:
  // The store list, the flags, the bypass and the hook script are globals shared by the tests in
  // this binary, so each is reset before the stores are built. The order of the Add calls matters:
  // lookups meet MfgDefaults first, which is why "Both" reads as "mfg" and not "nvstore".
  void SetUp() override {
    ResetStoreList();
    ResetVarSmmFlags();
    ResetGetVariableState();
    gHooks = HookScript{};

    Add(STORE_DEFAULTS,
        [](StoreImageBuilder& b) { b.AppendVariable(Var(u"Both", kVendor, "mfg")); });
    Add(STORE_NON_VOLATILE | STORE_SHADOWED, [](StoreImageBuilder& b) {
      b.AppendVariable(Var(u"Five", kVendor, "12345", NVAR_RUNTIME));
      b.AppendVariable(Var(u"Both", kVendor, "nvstore"));
      b.AppendVariable(Var(u"Empty", kVendor, ""));
      b.AppendVariable(Var(u"Boot", kVendor, "boot"));
      // Claims an extension whose size does not fit the record: its data cannot be located.
      b.AppendVariable(Var(u"Broken", kVendor, std::string("\x01\xFF\xFF", 3), NVAR_EXTENSION));
      VariableContent chain = Var(u"Chain", kVendor, "old", NVAR_RUNTIME);
      chain.options.auth = test::AuthExtension{};
      // The continuation is attached by the offset of the chain's first record, so that offset has
      // to be kept from the first append.
      const size_t first = b.AppendVariable(chain).record;
      // These options leave the runtime flag unset on purpose. "Chain" then shows that the data
      // comes from the newest record while runtime access comes from the first.
      test::RecordOptions next;
      next.auth = test::AuthExtension{};
      b.AppendContinuation(first, {'n', 'e', 'w', 'e', 'r'}, next);
    });
    Add(0, [](StoreImageBuilder& b) { b.AppendVariable(Var(u"Vol", kVendor, "v", NVAR_RUNTIME)); });
  }
  // Runs before the fixture's members are destroyed, so the global list is emptied while the
  // builders behind its descriptors still exist.
  void TearDown() override { ResetStoreList(); }

  // Builds one store and puts its descriptor in the next free slot, so call order becomes slot
  // order. The fill function must finish before Descriptor is called, since the descriptor is made
  // from the filled image.
  template <typename FillFn>
  void Add(uint8_t flags, FillFn fill) {
    builders_.push_back(std::make_unique<StoreImageBuilder>(0x800));
    fill(*builders_.back());
    const auto mode = (flags & STORE_READ_ONLY) != 0 ? test::DescriptorMode::Unscanned
                                                     : test::DescriptorMode::Scanned;
    gStoreList.Slots[gStoreList.StoreCount++] = builders_.back()->Descriptor(flags, mode);
  }

  // Holding the builders by pointer keeps each one at a fixed address while the vector grows.
  std::vector<std::unique_ptr<StoreImageBuilder>> builders_;
};

// The outcome of one read.
struct Read {
  // Together these fields show what the service changed. A size equal to the one passed in and
  // attributes of 0xCCCC mean that those outputs were left alone.
  EFI_STATUS status;
  UINTN size;
  UINT32 attributes;
  std::string data;  // the buffer after the call up to its untouched tail ("": nothing written)
};

// A call of Service on a fresh 16-byte buffer of 0xEE bytes.
Read Call(EFI_GET_VARIABLE service, const CHAR16* name, const EFI_GUID* guid, bool withAttributes,
          bool withSize, UINTN size, bool withBuffer) {
  char buffer[16];
  std::memset(buffer, 0xEE, sizeof buffer);
  UINT32 attributes = 0xCCCC;
  // The service takes a non-const GUID pointer, so it gets a copy and the shared constants cannot
  // be changed through it.
  EFI_GUID guidCopy = guid != nullptr ? *guid : EFI_GUID{};
  const EFI_STATUS status =
      service(const_cast<CHAR16*>(name), guid != nullptr ? &guidCopy : nullptr,
              withAttributes ? &attributes : nullptr, withSize ? &size : nullptr,
              withBuffer ? buffer : nullptr);
  Read read{status, size, attributes, ""};
  // Trims the fill bytes from the end to find what was written: "12345" leaves eleven bytes of
  // 0xEE, so the loop stops at 5. Data that itself ended in 0xEE would come back too short, so
  // test values must not end that way.
  size_t written = sizeof buffer;
  while (written > 0 && buffer[written - 1] == '\xEE')
    --written;
  read.data.assign(buffer, written);
  return read;
}

TEST_F(GetVariableTest, StatusesSizesAndAttributes) {
  // The rows fix which outputs each status may touch. Invalid, missing and unlocatable variables
  // leave size and attributes as they were, while EFI_BUFFER_TOO_SMALL still delivers both: a
  // 4-byte buffer for "Five" yields size 5 and its attributes, but no data. A null buffer is
  // accepted with size 0 as a size query, yet is invalid with size 5, where the data would have
  // fitted.
  struct Case {
    const char* label;
    const CHAR16* name;
    const EFI_GUID* guid;
    bool withSize;
    UINTN size;
    bool withBuffer;
    Read want;
  } cases[] = {
      {"null name", nullptr, &kVendor, true, 16, true, {EFI_INVALID_PARAMETER, 16, 0xCCCC, ""}},
      {"null GUID", u"Five", nullptr, true, 16, true, {EFI_INVALID_PARAMETER, 16, 0xCCCC, ""}},
      {"null size", u"Five", &kVendor, false, 16, true, {EFI_INVALID_PARAMETER, 16, 0xCCCC, ""}},
      {"null data with size",
       u"Five",
       &kVendor,
       true,
       5,
       false,
       {EFI_INVALID_PARAMETER, 5, 0xCCCC, ""}},
      {"not found", u"Six", &kVendor, true, 16, true, {EFI_NOT_FOUND, 16, 0xCCCC, ""}},
      {"other GUID", u"Five", &kOther, true, 16, true, {EFI_NOT_FOUND, 16, 0xCCCC, ""}},
      {"empty name", u"", &kVendor, true, 16, true, {EFI_NOT_FOUND, 16, 0xCCCC, ""}},
      {"size query", u"Five", &kVendor, true, 0, false, {EFI_BUFFER_TOO_SMALL, 5, NV_BS_RT, ""}},
      {"one byte short", u"Five", &kVendor, true, 4, true, {EFI_BUFFER_TOO_SMALL, 5, NV_BS_RT, ""}},
      {"exact", u"Five", &kVendor, true, 5, true, {EFI_SUCCESS, 5, NV_BS_RT, "12345"}},
      {"larger buffer", u"Five", &kVendor, true, 16, true, {EFI_SUCCESS, 5, NV_BS_RT, "12345"}},
      {"zero data, no buffer", u"Empty", &kVendor, true, 0, false, {EFI_SUCCESS, 0, NV_BS, ""}},
      {"zero data, buffer", u"Empty", &kVendor, true, 16, true, {EFI_SUCCESS, 0, NV_BS, ""}},
      {"defaults copy first", u"Both", &kVendor, true, 16, true, {EFI_SUCCESS, 3, NV_BS, "mfg"}},
      {"newest data, first record's attributes",
       u"Chain",
       &kVendor,
       true,
       16,
       true,
       {EFI_SUCCESS, 5, NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "newer"}},
      {"data cannot be located",
       u"Broken",
       &kVendor,
       true,
       16,
       true,
       {EFI_ABORTED, 16, 0xCCCC, ""}},
      {"volatile",
       u"Vol",
       &kVendor,
       true,
       16,
       true,
       {EFI_SUCCESS, 1, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, "v"}},
  };
  // With both hooks declining, GetVariable has to give the same results as ReadVariable, so one
  // table serves both.
  for (EFI_GET_VARIABLE service : {&GetVariable, &ReadVariable}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(service == &GetVariable ? "GetVariable: " : "ReadVariable: ") +
                   c.label);
      const Read got = Call(service, c.name, c.guid, true, c.withSize, c.size, c.withBuffer);
      EXPECT_EQ(c.want.status, got.status);
      EXPECT_EQ(c.want.size, got.size);
      EXPECT_EQ(c.want.attributes, got.attributes);
      EXPECT_EQ(c.want.data, got.data);
    }
  }
}

// Also passes null for the attributes, which the service accepts as an optional output.
TEST_F(GetVariableTest, ZeroDataLeavesTheBufferAlone) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  UINTN size = sizeof buffer;
  EFI_GUID guid = kVendor;
  EXPECT_EQ(EFI_SUCCESS, GetVariable(const_cast<CHAR16*>(u"Empty"), &guid, nullptr, &size, buffer));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(0, std::memcmp(buffer, "abcd", 4));
}

TEST_F(GetVariableTest, RuntimeCheckHidesVariablesWithoutRuntimeAccess) {
  struct Case {
    const char* label;
    bool runtime;
    // An int rather than a BOOLEAN, so that -1 can stand for a third state beside TRUE and FALSE.
    int bypass;  // -1: never called, else the argument of SetRuntimeAccessBypass
    bool active;
  } cases[] = {
      {"before the OS runs", false, -1, false},
      {"OS runs", true, -1, true},
      {"OS runs, bypassed", true, TRUE, false},
      {"OS runs, bypass undone", true, FALSE, true},
      {"bypassed before the OS runs", false, TRUE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both the runtime flag and the bypass would otherwise carry over from the previous case.
    ResetVarSmmFlags();
    ResetGetVariableState();
    gVarSmmFlags.Runtime = c.runtime;
    // Sets the bypass first, so that the FALSE below really undoes something instead of repeating
    // the state after a reset.
    if (c.bypass == FALSE) {
      ASSERT_EQ(EFI_SUCCESS, SetRuntimeAccessBypass(TRUE));
    }
    if (c.bypass >= 0) {
      ASSERT_EQ(EFI_SUCCESS, SetRuntimeAccessBypass(static_cast<BOOLEAN>(c.bypass)));
    }
    EXPECT_EQ(c.active, RuntimeCheckActive());
    for (EFI_GET_VARIABLE service : {&GetVariable, &ReadVariable}) {
      const Read boot = Call(service, u"Boot", &kVendor, true, true, 16, true);
      EXPECT_EQ(c.active ? EFI_NOT_FOUND : EFI_SUCCESS, boot.status);
      // A hidden variable must look exactly like a missing one: the size stays at the 16 passed in
      // and does not reveal the 4 bytes of "boot".
      EXPECT_EQ(c.active ? 16u : 4u, boot.size);
      // A runtime variable is readable whatever the check says; the runtime flag is the first
      // record's, as continuation records carry none.
      EXPECT_EQ(EFI_SUCCESS, Call(service, u"Five", &kVendor, false, true, 16, true).status);
      EXPECT_EQ(EFI_SUCCESS, Call(service, u"Chain", &kVendor, false, true, 16, true).status);
    }
  }
}

TEST_F(GetVariableTest, RuntimeCheckLooksAtTheVisibleCopy) {
  // "Both" has no runtime access in MfgDefaults, so at runtime it is hidden, even though a later
  // store's copy would be readable at boot.
  gVarSmmFlags.Runtime = true;
  EXPECT_EQ(EFI_NOT_FOUND, Call(GetVariable, u"Both", &kVendor, false, true, 16, true).status);
}

TEST_F(GetVariableTest, HookAnswerEndsTheRequest) {
  // An answer other than EFI_UNSUPPORTED ends the walk, whether it is a success or an error. The
  // calls field counts the hooks that ran, so 1 means the second was not asked.
  struct Case {
    const char* label;
    EFI_STATUS first;
    EFI_STATUS second;
    EFI_STATUS want;
    size_t calls;
  } cases[] = {
      {"first answers not found", EFI_NOT_FOUND, EFI_SUCCESS, EFI_NOT_FOUND, 1},
      {"second answers success", EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS, 2},
      {"second answers an error", EFI_UNSUPPORTED, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, 2},
      {"first answers too small", EFI_BUFFER_TOO_SMALL, EFI_UNSUPPORTED, EFI_BUFFER_TOO_SMALL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Replacing the whole script also empties the call log, so the counts below belong to this
    // case alone.
    gHooks = HookScript{{c.first, c.second}, {}};
    const Read got = Call(GetVariable, u"Five", &kVendor, true, true, 16, true);
    EXPECT_EQ(c.want, got.status);
    // "Five" is in the store with 5 bytes, so a read that went on to it would have changed this
    // 16.
    EXPECT_EQ(16u, got.size) << "the store was not read";
    EXPECT_EQ(0xCCCCu, got.attributes);
    EXPECT_EQ("", got.data);
    // An assertion rather than an expectation, because the loop below indexes the log up to this
    // count.
    ASSERT_EQ(c.calls, gHooks.calls.size());
    for (size_t i = 0; i < c.calls; ++i)
      EXPECT_EQ(static_cast<int>(i), gHooks.calls[i].hook);
  }
}

TEST_F(GetVariableTest, HooksReceiveTheCallersArgumentsUnchanged) {
  CHAR16 name[] = u"Five";
  EFI_GUID guid = kVendor;
  UINT32 attributes = 0;
  // Too small for the 5 bytes of "Five", so the status checked below comes from the store after
  // both hooks declined.
  UINTN size = 3;
  char buffer[3];
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, GetVariable(name, &guid, &attributes, &size, buffer));
  ASSERT_EQ(2u, gHooks.calls.size());
  for (const HookCall& call : gHooks.calls) {
    // Compares addresses, not contents: a service that handed the hooks equal copies would fail
    // here.
    EXPECT_EQ(name, call.name);
    EXPECT_EQ(&guid, call.guid);
    EXPECT_EQ(&attributes, call.attributes);
    EXPECT_EQ(&size, call.size);
    EXPECT_EQ(buffer, call.data);
  }
}

TEST_F(GetVariableTest, DecliningHooksGiveExactlyTheStoreRead) {
  struct Case {
    const CHAR16* name;
    bool runtime;
    UINTN size;
    bool withBuffer;
  } cases[] = {
      {u"Five", false, 16, true},  {u"Five", false, 2, true}, {u"Five", false, 0, false},
      {u"Boot", true, 16, true},   {u"Six", false, 16, true}, {u"Chain", true, 16, true},
      {u"Empty", false, 0, false},
  };
  for (const Case& c : cases) {
    // The trace shows the length of the name, not its text, so "Five" and "Boot" both appear as 4.
    SCOPED_TRACE(std::u16string(c.name).size());
    // Set on each pass, so that a case with runtime true does not affect the next one.
    gVarSmmFlags.Runtime = c.runtime;
    gHooks.calls.clear();
    const Read viaHooks = Call(GetVariable, c.name, &kVendor, true, true, c.size, c.withBuffer);
    // Counted before the direct read, so both calls can only come from GetVariable.
    EXPECT_EQ(2u, gHooks.calls.size());
    const Read direct = Call(ReadVariable, c.name, &kVendor, true, true, c.size, c.withBuffer);
    EXPECT_EQ(direct.status, viaHooks.status);
    EXPECT_EQ(direct.size, viaHooks.size);
    EXPECT_EQ(direct.attributes, viaHooks.attributes);
    EXPECT_EQ(direct.data, viaHooks.data);
  }
}

TEST_F(GetVariableTest, OnlyWellFormedRequestsReachTheHooks) {
  gHooks.answer[0] = EFI_SUCCESS;  // a hook that would answer anything it saw
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Call(GetVariable, nullptr, &kVendor, true, true, 16, true).status);
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Call(GetVariable, u"Five", nullptr, true, true, 16, true).status);
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Call(GetVariable, u"Five", &kVendor, true, true, 4, false).status);
  EXPECT_TRUE(gHooks.calls.empty());

  // An empty name is a name: it reaches every hook, then the stores, which do not hold it.
  gHooks.answer[0] = EFI_UNSUPPORTED;
  EXPECT_EQ(EFI_NOT_FOUND, Call(GetVariable, u"", &kVendor, true, true, 16, true).status);
  // The three refused requests logged nothing, so these two entries both come from the empty name
  // and the log needs no clearing first.
  ASSERT_EQ(2u, gHooks.calls.size());
  // Following the recorded pointer is valid here because the name is a string literal, which
  // outlives the call.
  EXPECT_EQ(0, gHooks.calls[0].name[0]);
}

}  // namespace
