// The MOR filter and its lock on the booted driver, natively linked and as the PE32+ image: what
// each lock state answers to writes of the two variables, what the ready-to-lock point stores,
// and that the key never leaves SMRAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/StatusText.h"
#include "host/VariableSmiClient.h"
#include "tests/frame/BootedDriver.h"
#include "varsmm/policy/MorLock.h"

namespace {

using test::BootedDriverTest;
using test::kBootVendor;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS = NV | BS;
constexpr uint32_t NV_BS_RT = NV | BS | RT;

const std::u16string kLockName = u"MemoryOverwriteRequestControlLock";
const std::u16string kMorName = u"MemoryOverwriteRequestControl";
const Bytes kKey = {0xC3, 0x5E, 0x91, 0x27, 0xA8, 0x4D, 0x6B, 0xF0};
const Bytes kWrongKey = {0xC3, 0x5E, 0x91, 0x27, 0xA8, 0x4D, 0x6B, 0xF1};  // the last byte differs
const Bytes kZeroKey(MOR_LOCK_KEY_SIZE, 0);

// A SetVariable request. With noData the size is data.size() but no buffer is passed.
struct Request {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Bytes data;
  bool noData = false;
};

Request Lock(const Bytes& data, uint32_t attributes = NV_BS_RT) {
  return {kLockName, kMorControlLockGuid, attributes, data};
}
Request Mor(const Bytes& data, uint32_t attributes = NV_BS_RT) {
  return {kMorName, kMorControlGuid, attributes, data};
}

// The filter's states, each entered from a fresh boot by the requests that lead to it.
enum class MorState {
  Inactive,       // booted, before ready-to-lock
  Unlocked,       // after ready-to-lock
  LockedNoKey,    // value 1 written
  LockedWithKey,  // kKey written
  LockedZeroKey,  // an all-zero key written
};

const char* StateName(MorState state) {
  switch (state) {
    case MorState::Inactive:
      return "inactive";
    case MorState::Unlocked:
      return "unlocked";
    case MorState::LockedNoKey:
      return "locked without key";
    case MorState::LockedWithKey:
      return "locked with key";
    case MorState::LockedZeroKey:
      return "locked with the zero key";
  }
  return "?";
}

uint64_t KeyValue(const Bytes& key) {
  uint64_t value = 0;
  std::memcpy(&value, key.data(), sizeof value);
  return value;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class MorLockTest : public BootedDriverTest {
 protected:
  void Boot() {
    Platform();
    const EFI_STATUS started = Start();
    ASSERT_EQ(EFI_SUCCESS, started) << host::StatusName(started);
  }

  // A fresh boot brought to state.
  void Enter(MorState state) {
    Boot();
    if (state == MorState::Inactive) return;
    platform().SignalReadyToLock();
    Bytes value;
    if (state == MorState::LockedNoKey) value = {MOR_LOCK_WITHOUT_KEY};
    if (state == MorState::LockedWithKey) value = kKey;
    if (state == MorState::LockedZeroKey) value = kZeroKey;
    if (!value.empty()) {
      ASSERT_EQ(EFI_SUCCESS, Set(Lock(value)));
    }
  }

  // Sends request through the service table's SetVariable. The name and the data lie in buffers
  // of exactly their size, so that a read past either shows under the sanitizers.
  EFI_STATUS Set(const Request& request, EFI_SET_VARIABLE set = nullptr) {
    if (set == nullptr) set = platform().ServiceTable()->SetVariable;
    std::vector<CHAR16> name(request.name.begin(), request.name.end());
    name.push_back(0);
    EFI_GUID guid = request.guid;
    Bytes data = request.data;
    return set(name.data(), &guid, request.attributes, data.size(),
               request.noData || data.empty() ? nullptr : data.data());
  }

  // The stored one-byte value of name/guid (nullopt when absent), as the driver serves it; the
  // DXE NV shadow must tell the same.
  std::optional<uint8_t> Stored(const std::u16string& name, const EFI_GUID& guid) {
    const test::ReadBack served = Read(*SmmVariable(), name, guid);
    const test::ReadBack shadow = ReadBuffer(dxe().NvBuffer(), dxe().NvBodyOffset(), name, guid);
    EXPECT_EQ(served.status, shadow.status) << "the DXE NV shadow is out of step";
    EXPECT_EQ(served.data, shadow.data) << "the DXE NV shadow is out of step";
    if (served.status == EFI_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(EFI_SUCCESS, served.status) << host::StatusName(served.status);
    EXPECT_EQ(NV_BS_RT, served.attributes);
    EXPECT_EQ(1u, served.data.size());
    if (served.data.size() != 1) return std::nullopt;
    return served.data[0];
  }
  std::optional<uint8_t> StoredLock() { return Stored(kLockName, kMorControlLockGuid); }
  std::optional<uint8_t> StoredMor() { return Stored(kMorName, kMorControlGuid); }

  // Checks that the driver is in state after, by the answers to the requests that tell the states
  // apart (the last of them may change the state).
  void ExpectState(MorState after) {
    SCOPED_TRACE(std::string("state after: ") + StateName(after));
    const bool locked = after == MorState::LockedNoKey || after == MorState::LockedWithKey;
    if (Native()) {
      const MorLockState state = CurrentMorLockState();
      EXPECT_EQ(after != MorState::Inactive, state.FilterActive);
      EXPECT_EQ(locked, state.Locked);
      EXPECT_EQ(after == MorState::LockedWithKey ? KeyValue(kKey) : 0u, state.Key);
    }
    switch (after) {
      case MorState::Inactive:
        EXPECT_EQ(EFI_SUCCESS, Set(Mor({MOR_DISABLE_AUTO_DETECT})));
        break;
      case MorState::Unlocked:
        EXPECT_EQ(EFI_INVALID_PARAMETER, Set(Mor({MOR_DISABLE_AUTO_DETECT})));
        EXPECT_EQ(EFI_SUCCESS, Set(Mor({MOR_CLEAR_MEMORY})));
        EXPECT_EQ(MOR_CLEAR_MEMORY, StoredMor());
        break;
      case MorState::LockedNoKey:
        EXPECT_EQ(EFI_ACCESS_DENIED, Set(Mor({MOR_CLEAR_MEMORY})));
        EXPECT_EQ(EFI_ACCESS_DENIED, Set(Lock(kKey)));
        EXPECT_EQ(EFI_ACCESS_DENIED, Set(Mor({MOR_CLEAR_MEMORY})));
        break;
      case MorState::LockedWithKey:
        EXPECT_EQ(EFI_ACCESS_DENIED, Set(Mor({MOR_CLEAR_MEMORY})));
        EXPECT_EQ(EFI_SUCCESS, Set(Lock(kKey)));
        EXPECT_EQ(MOR_LOCK_UNLOCKED, StoredLock());
        EXPECT_EQ(EFI_SUCCESS, Set(Mor({MOR_CLEAR_MEMORY})));
        break;
      case MorState::LockedZeroKey:
        ADD_FAILURE() << "not a state after a request";
        break;
    }
  }

  // Neither the key nor a wrong guess at it is in the flash part or in the DXE-side buffers.
  void ExpectNoKeyBytes() {
    for (const Bytes* key : {&kKey, &kWrongKey}) {
      EXPECT_FALSE(Contains(flash().Cells(), *key)) << "key bytes in the flash part";
      EXPECT_FALSE(Contains(dxe().NvBuffer(), *key)) << "key bytes in the DXE NV buffer";
      EXPECT_FALSE(Contains(dxe().VolatileBuffer(), *key))
          << "key bytes in the DXE volatile buffer";
    }
  }
};

TEST_P(MorLockTest, EachLockStateAnswersWritesOfBothVariables) {
  const Bytes wrongSize = {MOR_LOCK_WITHOUT_KEY, 0};
  struct Case {
    const char* what;
    MorState state;
    Request request;
    EFI_STATUS status;
    MorState after;
    std::optional<uint8_t> lock;  // the stored lock value after the request
    std::optional<uint8_t> mor;   // the stored MOR value after the request
  };
  using enum MorState;
  const Case cases[] = {
      // Before ready-to-lock every request passes, even ones the filter would refuse.
      {"MOR 0x10 before ready-to-lock", Inactive, Mor({0x10}), EFI_SUCCESS, Inactive, {}, 0x10},
      {"lock value 5 before ready-to-lock", Inactive, Lock({5}), EFI_SUCCESS, Inactive, 5, {}},

      // The lock variable while unlocked.
      {"lock 0", Unlocked, Lock({0}), EFI_SUCCESS, Unlocked, 0, 0},
      {"lock 1", Unlocked, Lock({1}), EFI_SUCCESS, LockedNoKey, 1, 0},
      {"lock 2 in one byte", Unlocked, Lock({2}), EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"lock with a key", Unlocked, Lock(kKey), EFI_SUCCESS, LockedWithKey, 2, 0},
      {"lock with the all-zero key", Unlocked, Lock(kZeroKey), EFI_SUCCESS, LockedNoKey, 2, 0},
      {"lock with attributes 3", Unlocked, Lock({1}, NV_BS), EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"lock with the append bit", Unlocked, Lock({1}, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE),
       EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"lock of two bytes", Unlocked, Lock(wrongSize), EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"delete the lock", Unlocked, Lock({}, 0), EFI_WRITE_PROTECTED, Unlocked, 0, 0},
      {"delete the lock by size 0", Unlocked, Lock({}), EFI_WRITE_PROTECTED, Unlocked, 0, 0},
      {"lock of one byte without data",
       Unlocked,
       {kLockName, kMorControlLockGuid, NV_BS_RT, {1}, true},
       EFI_INVALID_PARAMETER,
       Unlocked,
       0,
       0},

      // The lock variable while locked.
      {"lock 0 while locked", LockedNoKey, Lock({0}), EFI_ACCESS_DENIED, LockedNoKey, 1, 0},
      {"lock 1 while locked", LockedNoKey, Lock({1}), EFI_ACCESS_DENIED, LockedNoKey, 1, 0},
      {"a key while locked without one", LockedNoKey, Lock(kKey), EFI_ACCESS_DENIED, LockedNoKey, 1,
       0},
      {"delete the lock while locked", LockedNoKey, Lock({}, 0), EFI_WRITE_PROTECTED, LockedNoKey,
       1, 0},
      {"lock 0 while locked with a key keeps the key", LockedWithKey, Lock({0}), EFI_ACCESS_DENIED,
       LockedWithKey, 2, 0},
      {"the right key unlocks", LockedWithKey, Lock(kKey), EFI_SUCCESS, Unlocked, 0, 0},
      {"a wrong key burns the held key", LockedWithKey, Lock(kWrongKey), EFI_ACCESS_DENIED,
       LockedNoKey, 2, 0},
      {"a refused key request keeps the key", LockedWithKey, Lock(kKey, NV_BS),
       EFI_INVALID_PARAMETER, LockedWithKey, 2, 0},
      {"delete the lock while locked with a key", LockedWithKey, Lock({}, 0), EFI_WRITE_PROTECTED,
       LockedWithKey, 2, 0},
      {"no key opens the all-zero lock", LockedZeroKey, Lock(kZeroKey), EFI_ACCESS_DENIED,
       LockedNoKey, 2, 0},

      // MOR itself.
      {"MOR 0x11", Unlocked, Mor({0x11}), EFI_SUCCESS, Unlocked, 0, 0x11},
      {"MOR 0x10 alone", Unlocked, Mor({0x10}), EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"MOR with a reserved bit", Unlocked, Mor({0x21}), EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"MOR with attributes 3", Unlocked, Mor({1}, NV_BS), EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"MOR of two bytes", Unlocked, Mor(wrongSize), EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"delete MOR", Unlocked, Mor({}, 0), EFI_INVALID_PARAMETER, Unlocked, 0, 0},
      {"MOR 0 while locked", LockedNoKey, Mor({0}), EFI_ACCESS_DENIED, LockedNoKey, 1, 0},
      {"MOR 0x10 while locked is refused as invalid", LockedNoKey, Mor({0x10}),
       EFI_INVALID_PARAMETER, LockedNoKey, 1, 0},
      {"MOR while locked with a key", LockedWithKey, Mor({1}), EFI_ACCESS_DENIED, LockedWithKey, 2,
       0},

      // Other variables pass, whatever they hold.
      {"another name under the MOR GUID",
       LockedNoKey,
       {u"MorCompanion", kMorControlGuid, NV_BS, {0x10, 0x20}},
       EFI_SUCCESS,
       LockedNoKey,
       1,
       0},
      {"MOR's name in other case",
       LockedNoKey,
       {u"memoryoverwriterequestcontrol", kMorControlGuid, NV_BS, {0x10}},
       EFI_SUCCESS,
       LockedNoKey,
       1,
       0},
      {"MOR's name under another GUID",
       LockedNoKey,
       {kMorName, kBootVendor, NV_BS, {0x10}},
       EFI_SUCCESS,
       LockedNoKey,
       1,
       0},
      {"the lock's name under the MOR GUID",
       LockedNoKey,
       {kLockName, kMorControlGuid, NV_BS, {5}},
       EFI_SUCCESS,
       LockedNoKey,
       1,
       0},
      {"a prefix of the lock's name",
       LockedWithKey,
       {u"MemoryOverwriteRequestControlLoc", kMorControlLockGuid, NV_BS, {5}},
       EFI_SUCCESS,
       LockedWithKey,
       2,
       0},
      {"a short name under the lock GUID",
       Unlocked,
       {u"M", kMorControlLockGuid, NV_BS, {5}},
       EFI_SUCCESS,
       Unlocked,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + StateName(c.state) + ")");
    NewMachine();
    Enter(c.state);
    if (HasFatalFailure()) return;
    const EFI_STATUS status = Set(c.request);
    EXPECT_EQ(c.status, status) << host::StatusName(status);
    EXPECT_EQ(c.lock, StoredLock());
    EXPECT_EQ(c.mor, StoredMor());
    ExpectState(c.after);
    ExpectNoKeyBytes();
  }
}

TEST_P(MorLockTest, ReadyToLockResetsTheLockAndCreatesMorOnlyWhenAbsent) {
  // A first boot on an empty store: neither variable exists until the ready-to-lock point.
  Boot();
  EXPECT_EQ(std::nullopt, StoredLock());
  EXPECT_EQ(std::nullopt, StoredMor());
  if (Native()) {
    EXPECT_FALSE(CurrentMorLockState().FilterActive);
  }
  platform().SignalReadyToLock();
  EXPECT_EQ(MOR_LOCK_UNLOCKED, StoredLock());
  EXPECT_EQ(0, StoredMor());
  ASSERT_EQ(EFI_SUCCESS, Set(Lock({MOR_LOCK_WITHOUT_KEY})));
  EXPECT_EQ(MOR_LOCK_WITHOUT_KEY, StoredLock());

  // The next boot finds the 1 on flash; the lock is not in force and the filter is off until the
  // ready-to-lock point, which stores 0 again and keeps the MOR value it finds.
  Reboot();
  ASSERT_EQ(EFI_SUCCESS, Start());
  EXPECT_EQ(MOR_LOCK_WITHOUT_KEY, StoredLock());
  ASSERT_EQ(EFI_SUCCESS, Set(Mor({0x11})));
  EXPECT_EQ(EFI_SUCCESS, Set(Mor({0x10})));
  ASSERT_EQ(EFI_SUCCESS, Set(Mor({0x11})));
  platform().SignalReadyToLock();
  EXPECT_EQ(MOR_LOCK_UNLOCKED, StoredLock());
  EXPECT_EQ(0x11, StoredMor());
  ExpectState(MorState::Unlocked);
}

TEST_P(MorLockTest, EveryEntryPassesTheFilter) {
  Enter(MorState::Unlocked);
  host::VariableSmiClient client(machine());
  ASSERT_EQ(EFI_SUCCESS, client.Set(kLockName, kMorControlLockGuid, NV_BS_RT, {1}));
  EXPECT_EQ(MOR_LOCK_WITHOUT_KEY, StoredLock());
  EXPECT_EQ(EFI_ACCESS_DENIED, client.Set(kMorName, kMorControlGuid, NV_BS_RT, {1}));
  EXPECT_EQ(EFI_ACCESS_DENIED, Set(Mor({1}), SmmVariable()->SetVariable));
  EXPECT_EQ(EFI_ACCESS_DENIED,
            Set(Mor({1}), Protocol<VariableServicesTable>(kNvramMailboxGuid)->SetVariable));
  EXPECT_EQ(EFI_ACCESS_DENIED, Set(Mor({1})));
  EXPECT_EQ(0, StoredMor());
}

TEST_P(MorLockTest, AFailedLockWriteLeavesTheNewState) {
  // Locking with a key: the state changes first, then the value 2 is stored.
  Enter(MorState::Unlocked);
  flash().FailOperation(flash().Operations() + 1);
  EXPECT_TRUE(EFI_ERROR(Set(Lock(kKey))));
  flash().ClearFaults();
  EXPECT_EQ(MOR_LOCK_UNLOCKED, StoredLock());
  ExpectState(MorState::LockedWithKey);

  // Value 1: locked even when it cannot be stored.
  NewMachine();
  Enter(MorState::Unlocked);
  flash().FailOperation(flash().Operations() + 1);
  EXPECT_TRUE(EFI_ERROR(Set(Lock({MOR_LOCK_WITHOUT_KEY}))));
  flash().ClearFaults();
  EXPECT_EQ(MOR_LOCK_UNLOCKED, StoredLock());
  ExpectState(MorState::LockedNoKey);

  // Unlocking with the key: unlocked even when the 0 cannot be stored.
  NewMachine();
  Enter(MorState::LockedWithKey);
  flash().FailOperation(flash().Operations() + 1);
  EXPECT_TRUE(EFI_ERROR(Set(Lock(kKey))));
  flash().ClearFaults();
  EXPECT_EQ(MOR_LOCK_WITH_KEY, StoredLock());
  ExpectState(MorState::Unlocked);
}

INSTANTIATE_TEST_SUITE_P(Forms, MorLockTest, testing::ValuesIn(test::BuiltDriverForms()),
                         test::DriverFormTestName);

}  // namespace
