// GetNextVariableName over booted stores: the caller's buffer checks, the walk over the NvStore
// and the standard-defaults store, short buffers, the runtime filter and the enumeration hooks.
// This binary's enumeration hooks are two scripted test hooks that decline unless a test says.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/enumeration/StoreBoot.h"
#include "varsmm/Flags.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

using HookScript = std::function<EFI_STATUS(UINTN*, CHAR16*, EFI_GUID*)>;

struct HookCall {
  int hook;
  std::u16string nameOnEntry;
};

struct Hooks {
  HookScript script[2];
  std::vector<HookCall> calls;
} gHooks;

EFI_STATUS CallHook(int index, UINTN* size, CHAR16* name, EFI_GUID* guid) {
  gHooks.calls.push_back({index, name});
  if (!gHooks.script[index]) return EFI_UNSUPPORTED;
  return gHooks.script[index](size, name, guid);
}
EFI_STATUS EFIAPI FirstHook(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  return CallHook(0, size, name, guid);
}
EFI_STATUS EFIAPI SecondHook(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  return CallHook(1, size, name, guid);
}

}  // namespace

EFI_GET_NEXT_VARIABLE_NAME const GetNextVariableNameHooks[] = {FirstHook, SecondHook, nullptr};

namespace {

constexpr EFI_GUID kVendor = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kOther = {
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
constexpr EFI_GUID kHooked = {0xABABABAB, 0xCDCD, 0xEFEF, {1, 1, 2, 2, 3, 3, 4, 4}};

struct Step {
  std::u16string name;
  EFI_GUID guid;
  bool operator==(const Step& other) const {
    return name == other.name && std::memcmp(&guid, &other.guid, sizeof guid) == 0;
  }
};
void PrintTo(const Step& step, std::ostream* out) {
  *out << std::string(step.name.begin(), step.name.end()) << "/" << std::hex << step.guid.Data1;
}

// The NvStore of every test, in record order:
//   Timer (runtime), Lang, Gone (deleted), Both, Counter (kOther, runtime, updated twice),
//   StdDefaults, whose image holds Both (hidden by the NvStore's) and Default (runtime).
std::vector<uint8_t> Area() {
  test::StoreImageBuilder defaults(0x200);
  defaults.AppendVariable(test::Variable(u"Both", kVendor, {9}));
  defaults.AppendVariable(test::Variable(u"Default", kVendor, {7}, NVAR_RUNTIME));

  test::StoreImageBuilder area = test::AreaBuilder(0x10000);
  area.AppendVariable(test::Variable(u"Timer", kVendor, {5, 0}, NVAR_RUNTIME));
  area.AppendVariable(test::Variable(u"Lang", kVendor, {'e', 'n', 'g', 0}));
  test::VariableContent gone = test::Variable(u"Gone", kVendor, {1});
  gone.options.valid = false;
  area.AppendVariable(gone);
  area.AppendVariable(test::Variable(u"Both", kVendor, {1}));
  const size_t counter =
      area.AppendVariable(test::Variable(u"Counter", kOther, {1}, NVAR_RUNTIME)).record;
  area.AppendContinuation(counter, {2});
  area.AppendContinuation(counter, {3});
  area.AppendVariable(test::Variable(u"StdDefaults", kDefaultsGuid, defaults.image()));
  return area.image();
}

class GetNextVariableNameTest : public test::StoreBootTest {
 protected:
  void SetUp() override {
    StoreBootTest::SetUp();
    gHooks = Hooks{};
    ASSERT_EQ(EFI_SUCCESS, Boot(Area()));
    // The defaults store is arranged after the NvStore.
    ASSERT_EQ(2u + 1u, gStoreList.StoreCount);
  }

  // Calls the service from the empty name until it fails; returns the names met and the final
  // status in *last.
  static std::vector<Step> Walk(EFI_STATUS* last) {
    std::vector<Step> steps;
    CHAR16 name[64] = {0};
    EFI_GUID guid = {};
    for (int guard = 0; guard < 100; ++guard) {
      UINTN size = sizeof name;
      *last = GetNextVariableName(&size, name, &guid);
      if (*last != EFI_SUCCESS) break;
      EXPECT_EQ((std::char_traits<char16_t>::length(name) + 1) * sizeof(CHAR16), size);
      steps.push_back({name, guid});
    }
    return steps;
  }
  static EFI_STATUS Next(const std::u16string& previous, const EFI_GUID& previousGuid, Step* next) {
    CHAR16 name[64] = {0};
    std::memcpy(name, previous.c_str(), (previous.size() + 1) * sizeof(CHAR16));
    EFI_GUID guid = previousGuid;
    UINTN size = sizeof name;
    const EFI_STATUS status = GetNextVariableName(&size, name, &guid);
    *next = {name, guid};
    return status;
  }
};

const std::vector<Step> kEveryVariable = {
    {u"Timer", kVendor},
    {u"Lang", kVendor},
    {u"Both", kVendor},
    {u"Counter", kOther},
    {u"StdDefaults", kDefaultsGuid},
    {u"Default", kVendor},
};

TEST_F(GetNextVariableNameTest, ReturnsEveryVariableOnceAcrossTheStoresThenNotFound) {
  EFI_STATUS last = EFI_SUCCESS;
  EXPECT_EQ(kEveryVariable, Walk(&last));
  EXPECT_EQ(EFI_NOT_FOUND, last);
  // The walk can start over.
  EXPECT_EQ(kEveryVariable, Walk(&last));
  EXPECT_EQ(EFI_NOT_FOUND, last);
}

TEST_F(GetNextVariableNameTest, RefusesMissingArgumentsAndUnknownPreviousNames) {
  CHAR16 name[8] = {0};
  UINTN size = sizeof name;
  EFI_GUID guid = {};
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetNextVariableName(nullptr, name, &guid));
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetNextVariableName(&size, nullptr, &guid));
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetNextVariableName(&size, name, nullptr));
  EXPECT_TRUE(gHooks.calls.empty());

  Step next;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Next(u"Missing", kVendor, &next));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Next(u"Counter", kVendor, &next));  // wrong GUID
  EXPECT_EQ(EFI_INVALID_PARAMETER, Next(u"Gone", kVendor, &next));     // deleted
  EXPECT_EQ(u"Gone", next.name);  // the caller's name is left for a retry
}

// The terminator of the previous name must lie inside the bytes the caller declared. Each buffer
// is allocated with exactly that many bytes, so a read beyond them is caught by the sanitizer.
TEST_F(GetNextVariableNameTest, ThePreviousNameMustEndInsideTheDeclaredSize) {
  struct Case {
    const char* label;
    std::u16string content;  // the units in the buffer (no terminator unless written)
    UINTN size;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"two characters in 4 bytes", u"La", 4, EFI_INVALID_PARAMETER},
      {"Lang without its terminator", u"Lang", 8, EFI_INVALID_PARAMETER},
      {"terminator half inside", std::u16string(u"Lang\0", 5), 9, EFI_INVALID_PARAMETER},
      {"terminator inside", std::u16string(u"Lang\0", 5), 10, EFI_SUCCESS},
      {"no bytes", u"", 0, EFI_INVALID_PARAMETER},
      {"one byte", u"", 1, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    gHooks.calls.clear();
    auto buffer = std::make_unique<uint8_t[]>(c.size);
    std::memcpy(buffer.get(), c.content.data(), std::min(c.size, c.content.size() * 2));
    UINTN size = c.size;
    EFI_GUID guid = kVendor;
    EXPECT_EQ(c.status, GetNextVariableName(&size, reinterpret_cast<CHAR16*>(buffer.get()), &guid));
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(0, std::memcmp(buffer.get(), u"Both", 10));
    } else {
      EXPECT_TRUE(gHooks.calls.empty()) << "a hook saw an unterminated name";
    }
  }
}

TEST_F(GetNextVariableNameTest, AShortBufferGetsTheSizeNeededAndKeepsThePlace) {
  CHAR16 name[6] = {0};
  UINTN size = 2;  // room for the empty name only; "Timer" needs 12 bytes
  EFI_GUID guid = kOther;
  ASSERT_EQ(EFI_BUFFER_TOO_SMALL, GetNextVariableName(&size, name, &guid));
  EXPECT_EQ(12u, size);
  EXPECT_EQ(0, name[0]);
  EXPECT_EQ(0, std::memcmp(&guid, &kOther, sizeof guid));

  ASSERT_EQ(EFI_SUCCESS, GetNextVariableName(&size, name, &guid));
  EXPECT_EQ(12u, size);
  EXPECT_EQ(std::u16string(u"Timer"), name);
  EXPECT_EQ(0, std::memcmp(&guid, &kVendor, sizeof guid));
}

TEST_F(GetNextVariableNameTest, WhileTheRuntimeCheckIsActiveOnlyRuntimeVariablesExist) {
  gVarSmmFlags.Runtime = true;
  EFI_STATUS last = EFI_SUCCESS;
  const std::vector<Step> runtime = {
      {u"Timer", kVendor}, {u"Counter", kOther}, {u"Default", kVendor}};
  EXPECT_EQ(runtime, Walk(&last));
  EXPECT_EQ(EFI_NOT_FOUND, last);
  Step next;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Next(u"Lang", kVendor, &next));
  EXPECT_EQ(EFI_SUCCESS, Next(u"Timer", kVendor, &next));
  EXPECT_EQ(u"Counter", next.name);

  // Switched off through the bypass, the check hides nothing.
  ASSERT_EQ(EFI_SUCCESS, SetRuntimeAccessBypass(TRUE));
  EXPECT_EQ(kEveryVariable, Walk(&last));
  EXPECT_EQ(EFI_SUCCESS, Next(u"Lang", kVendor, &next));
  EXPECT_EQ(u"Both", next.name);
  ASSERT_EQ(EFI_SUCCESS, SetRuntimeAccessBypass(FALSE));
  EXPECT_EQ(runtime, Walk(&last));
}

// What a scripted hook does.
enum class Act {
  Decline,   // EFI_UNSUPPORTED
  Answer,    // writes "Hooked"/kHooked, EFI_SUCCESS
  NoMore,    // EFI_NOT_FOUND: no further names of its own
  Scribble,  // overwrites the name's first unit, then fails with EFI_DEVICE_ERROR
};

HookScript Script(Act act) {
  switch (act) {
    case Act::Decline:
      return nullptr;
    case Act::Answer:
      return [](UINTN* size, CHAR16* name, EFI_GUID* guid) {
        std::memcpy(name, u"Hooked", 14);
        *size = 14;
        *guid = kHooked;
        return EFI_SUCCESS;
      };
    case Act::NoMore:
      return [](UINTN*, CHAR16*, EFI_GUID*) { return EFI_NOT_FOUND; };
    case Act::Scribble:
      return [](UINTN*, CHAR16* name, EFI_GUID*) {
        name[0] = u'#';
        return EFI_DEVICE_ERROR;
      };
  }
  return nullptr;
}

TEST_F(GetNextVariableNameTest, HooksAnswerFirstAndOneWithoutFurtherNamesRestartsTheWalk) {
  struct Case {
    const char* label;
    Act first, second;
    EFI_STATUS status;
    std::u16string name;       // the caller's name afterwards
    size_t calls;              // hooks called
    std::u16string secondSaw;  // the name the second hook was given
  };
  // The caller asks for the variable after Lang: the stores alone answer Both.
  const Case cases[] = {
      {"both decline: the stores answer", Act::Decline, Act::Decline, EFI_SUCCESS, u"Both", 2,
       u"Lang"},
      {"the first answers alone", Act::Answer, Act::Decline, EFI_SUCCESS, u"Hooked", 1, u""},
      {"the second answers", Act::Decline, Act::Answer, EFI_SUCCESS, u"Hooked", 2, u"Lang"},
      {"no more names: the next hook starts afresh", Act::NoMore, Act::Answer, EFI_SUCCESS,
       u"Hooked", 2, u""},
      {"no more names: the stores start afresh", Act::NoMore, Act::Decline, EFI_SUCCESS, u"Timer",
       2, u""},
      {"every hook done: the stores start afresh", Act::NoMore, Act::NoMore, EFI_SUCCESS, u"Timer",
       2, u""},
      {"an error restores the first unit", Act::Scribble, Act::Decline, EFI_DEVICE_ERROR, u"Lang",
       1, u""},
      {"an error after a restart restores it too", Act::NoMore, Act::Scribble, EFI_DEVICE_ERROR,
       u"Lang", 2, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    gHooks = Hooks{};
    gHooks.script[0] = Script(c.first);
    gHooks.script[1] = Script(c.second);
    Step next;
    EXPECT_EQ(c.status, Next(u"Lang", kVendor, &next));
    EXPECT_EQ(c.name, next.name);
    ASSERT_EQ(c.calls, gHooks.calls.size());
    EXPECT_EQ(u"Lang", gHooks.calls[0].nameOnEntry);
    if (c.calls == 2) {
      EXPECT_EQ(c.secondSaw, gHooks.calls[1].nameOnEntry);
    }
  }
}

}  // namespace
