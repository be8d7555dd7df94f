// Requests as the OS sends them at runtime: laid into the communication buffer and delivered
// through the variable SMI handler of a started driver (natively linked and the PE32+ image),
// after the runtime request, over a 256 KiB flash store holding 100, 1000 or 3000 variables with
// runtime access. GetVariable of the last variable, QueryVariableInfo of the non-volatile store,
// SetVariable updating one variable (with the shadow copy that follows every write), and the
// driver's CopyMem over a whole store image for comparison.
//
// With VARSMM_SMI_COUNT=N set the program instead sends N GetVariable requests for the last of
// VARSMM_SMI_VARIABLES variables (default 1000) in the form VARSMM_SMI_FORM (native or pe), all
// inside SmiBenchMeasuredRequests, for an instruction counter to collect there alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Memory.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/VarSmmPlatform.h"
#include "host/VariableSmiClient.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/frame/DriverEntry.h"

namespace {

constexpr size_t kStoreSize = 0x40000;
constexpr uint32_t kBody = 72 + 24;
constexpr size_t kDataSize = 16;
constexpr uint64_t kGetVariable = 0xC000000000000000ULL;
constexpr uint64_t kGetNextVariableName = 0xC000000000000001ULL;
constexpr uint64_t kSetVariable = 0xC000000000000002ULL;
constexpr uint64_t kQueryVariableInfo = 0xC000000000000003ULL;
constexpr size_t kVariableHeader = 48;
constexpr size_t kQueryRequest = 40;
constexpr size_t kNextNameHeader = 32;
constexpr uint64_t kNameRoom = 64;
constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Names that share their first letters, as vendor variables often do.
std::u16string NameOf(int i) {
  const std::string text = "Variable" + std::to_string(10000 + i);
  return {text.begin(), text.end()};
}

// A headed area in use holding count variables of 16 bytes with runtime access.
const std::vector<uint8_t>& Area(int count) {
  static std::map<int, std::vector<uint8_t>> areas;
  auto found = areas.find(count);
  if (found != areas.end()) return found->second;
  test::StoreImageBuilder builder(kStoreSize, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kStoreSize;
  host::WriteFlashArea(builder.At(0), layout);
  for (int i = 0; i < count; ++i) {
    builder.AppendVariable(test::Variable(NameOf(i), kVendor,
                                          std::vector<uint8_t>(kDataSize, static_cast<uint8_t>(i)),
                                          NVAR_RUNTIME));
  }
  return areas.emplace(count, builder.image()).first->second;
}

// A started driver on a platform whose flash holds Area(count), brought to runtime.
class RuntimeRig {
 public:
  RuntimeRig(int count, bool native) : flash_(kStoreSize, true) {
    flash_.SetBytes(flash_.MainAddress(), Area(count));
    platform_ = std::make_unique<host::VarSmmPlatform>(machine_, flash_);
    std::string error;
    driver_ = host::LoadVarSmm(native, "", &error);
    if (!driver_.Valid()) {
      error_ = error;
      return;
    }
    if (EFI_ERROR(platform_->Start(driver_))) {
      error_ = "start-up failed";
      return;
    }
    if (EFI_ERROR(platform_->EnterPhase(host::Phase::Runtime)))
      error_ = "the runtime request failed";
  }
  const std::string& error() const { return error_; }

  // Lays a GetVariable request for name with room for the data into the communication area.
  void LayGet(const std::u16string& name) { Lay(kGetVariable, name, kDataSize, nullptr, 0); }
  // Lays a SetVariable request with the data.
  void LaySet(const std::u16string& name, const uint8_t* data, size_t size) {
    Lay(kSetVariable, name, size, data, kNvBsRt);
  }
  void LayQuery() {
    uint8_t* comm = machine_.CommArea();
    std::memset(comm, 0, kQueryRequest);
    std::memcpy(comm, &kQueryVariableInfo, sizeof(uint64_t));
    const uint32_t attributes = kNvBsRt;
    std::memcpy(comm + 8, &attributes, sizeof(attributes));
    size_ = kQueryRequest;
  }
  // Lays a GetNextVariableName request that continues from name.
  void LayNext(const std::u16string& name) {
    uint8_t* comm = machine_.CommArea();
    std::memset(comm, 0, kNextNameHeader + kNameRoom);
    std::memcpy(comm, &kGetNextVariableName, sizeof(uint64_t));
    std::memcpy(comm + 8, &kNameRoom, sizeof(kNameRoom));
    std::memcpy(comm + 16, &kVendor, sizeof(kVendor));
    std::memcpy(comm + kNextNameHeader, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    size_ = kNextNameHeader + kNameRoom;
  }
  // Delivers the request laid last; the status the handler wrote.
  EFI_STATUS Send() {
    UINTN size = size_;
    const EFI_STATUS delivered =
        machine_.TriggerSmiRaw(kNvramMailboxGuid, machine_.CommArea(), &size);
    if (EFI_ERROR(delivered)) return delivered;
    EFI_STATUS status = 0;
    std::memcpy(&status, machine_.CommArea(), sizeof(status));
    return status;
  }

 private:
  void Lay(uint64_t function, const std::u16string& name, size_t dataSize, const uint8_t* data,
           uint32_t attributes) {
    uint8_t* comm = machine_.CommArea();
    const uint64_t nameSize = (name.size() + 1) * sizeof(char16_t);
    const uint64_t size = dataSize;
    std::memset(comm, 0, kVariableHeader);
    std::memcpy(comm, &function, sizeof(function));
    std::memcpy(comm + 8, &kVendor, sizeof(kVendor));
    std::memcpy(comm + 24, &attributes, sizeof(attributes));
    std::memcpy(comm + 32, &nameSize, sizeof(nameSize));
    std::memcpy(comm + 40, &size, sizeof(size));
    std::memcpy(comm + kVariableHeader, name.c_str(), nameSize);
    if (data != nullptr) std::memcpy(comm + kVariableHeader + nameSize, data, dataSize);
    size_ = kVariableHeader + nameSize + dataSize;
  }

  host::Machine machine_;
  host::FlashChip flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  host::DriverImage driver_;
  std::string error_;
  size_t size_ = 0;
};

void BM_SmiGetLast(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RuntimeRig rig(count, state.range(1) != 0);
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  const std::u16string name = NameOf(count - 1);
  for (auto _ : state) {
    rig.LayGet(name);
    if (rig.Send() != EFI_SUCCESS) {
      state.SkipWithError("GetVariable failed");
      return;
    }
  }
}

// The enumeration step that reports the last variable. The store's hint names the variable
// reported last, not the one given, so each step searches for the given name and then checks the
// variable it found against those before it.
void BM_SmiGetNextToLast(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RuntimeRig rig(count, state.range(1) != 0);
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  const std::u16string name = NameOf(count - 2);
  for (auto _ : state) {
    rig.LayNext(name);
    if (rig.Send() != EFI_SUCCESS) {
      state.SkipWithError("GetNextVariableName failed");
      return;
    }
  }
}

void BM_SmiQueryVariableInfo(benchmark::State& state) {
  RuntimeRig rig(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  for (auto _ : state) {
    rig.LayQuery();
    if (rig.Send() != EFI_SUCCESS) {
      state.SkipWithError("QueryVariableInfo failed");
      return;
    }
  }
}

// Each iteration appends one continuation record; the iteration count is fixed so that the store
// never fills up and no reclaim is timed.
void BM_SmiSetUpdate(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RuntimeRig rig(count, state.range(1) != 0);
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  const std::u16string name = NameOf(count / 2);
  uint8_t data[kDataSize];
  uint8_t round = 0;
  for (auto _ : state) {
    std::memset(data, ++round, sizeof data);  // a new value each time: nothing is skipped
    rig.LaySet(name, data, sizeof data);
    if (rig.Send() != EFI_SUCCESS) {
      state.SkipWithError("SetVariable failed");
      return;
    }
  }
}

// What the shadow copy after each write costs at least: the driver's CopyMem over a store image.
void BM_StoreImageCopy(benchmark::State& state) {
  std::vector<uint8_t> from(kStoreSize, 0x5A);
  std::vector<uint8_t> to(kStoreSize);
  for (auto _ : state) {
    CopyMem(to.data(), from.data(), kStoreSize);
    benchmark::DoNotOptimize(to.data());
  }
}

void Forms(benchmark::internal::Benchmark* b) {
  b->ArgNames({"variables", "native"});
  for (int count : {100, 1000, 3000})
    for (int native : {0, 1})
      b->Args({count, native});
}

BENCHMARK(BM_SmiGetLast)->Apply(Forms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmiGetNextToLast)->Apply(Forms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmiQueryVariableInfo)->Apply(Forms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmiSetUpdate)->Apply(Forms)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreImageCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

// The counted requests, apart so that an instruction counter can collect inside them alone.
__attribute__((noinline)) void SmiBenchMeasuredRequests(RuntimeRig& rig, const std::u16string& name,
                                                        int count) {
  for (int i = 0; i < count; ++i) {
    rig.LayGet(name);
    benchmark::DoNotOptimize(rig.Send());
  }
}

int main(int argc, char** argv) {
  if (const char* counted = std::getenv("VARSMM_SMI_COUNT")) {
    const char* variables = std::getenv("VARSMM_SMI_VARIABLES");
    const char* form = std::getenv("VARSMM_SMI_FORM");
    const int count = variables != nullptr ? std::atoi(variables) : 1000;
    RuntimeRig rig(count, form == nullptr || std::strcmp(form, "pe") != 0);
    if (!rig.error().empty()) {
      std::fprintf(stderr, "SmiBench: %s\n", rig.error().c_str());
      return 1;
    }
    const std::u16string name = NameOf(count - 1);
    rig.LayGet(name);
    if (rig.Send() != EFI_SUCCESS) {
      std::fprintf(stderr, "SmiBench: GetVariable failed\n");
      return 1;
    }
    SmiBenchMeasuredRequests(rig, name, std::atoi(counted));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
