// The write path over an emulated flash part: SetVariable creating, updating, appending to and
// deleting variables in a 256 KiB store, a reclaim of that store at 50 % live data with and
// without a spare area, and QueryVariableInfo. Besides time, each benchmark reports per operation
// the bytes programmed and blocks erased (from the flash part's log), the least the record format
// allows, and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/NvStoreHob.h"
#include "host/StoreBoot.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/services/SetVariable.h"
#include "varsmm/services/VariableServices.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"

namespace {

constexpr size_t kStoreSize = 0x40000;
constexpr uint32_t kBody = 72 + 24;
constexpr size_t kDataSize = 200;
constexpr EFI_GUID kVendor = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// The attributes of every variable here (those of the builder's records in the non-volatile store).
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// What a record costs besides its name and data: the header and a GUID index.
constexpr size_t kFirstRecordOverhead = 10 + 1;
constexpr size_t kContinuationOverhead = 10;
// Programmed after a record itself: its signature, and for a continuation the link before it.
constexpr size_t kSignatureBytes = 4;
constexpr size_t kLinkBytes = 3;

std::u16string NameOf(const char* prefix, int i) {
  const std::string text = prefix + std::to_string(10000 + i);
  return {text.begin(), text.end()};
}

// A headed area in use holding Live variables of 200 bytes ("Variable1xxxx") and, after each of
// the first Dead ones, a deleted variable of the same size.
std::vector<uint8_t> Area(int live, int dead) {
  test::StoreImageBuilder builder(kStoreSize, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kStoreSize;
  host::WriteFlashArea(builder.At(0), layout);
  for (int i = 0; i < live; ++i) {
    builder.AppendVariable(
        {NameOf("Variable", i), kVendor, std::vector<uint8_t>(kDataSize, static_cast<uint8_t>(i))});
    if (i < dead) {
      test::VariableContent gone{NameOf("Deleted_", i), kVendor,
                                 std::vector<uint8_t>(kDataSize, 0)};
      gone.options.valid = false;
      builder.AppendVariable(gone);
    }
  }
  return builder.image();
}

// A 256 KiB store with 500 live variables (about 110 KiB), room for the writes.
const std::vector<uint8_t>& WorkingArea() {
  static const std::vector<uint8_t> area = Area(500, 0);
  return area;
}

// The store full to 99 %: 580 live variables and as many deleted ones of the same size.
const std::vector<uint8_t>& HalfLiveArea() {
  static const std::vector<uint8_t> area = Area(580, 580);
  return area;
}

// One boot of the driver's stores over a fresh Machine and flash part holding an area.
class Rig {
 public:
  void Boot(const std::vector<uint8_t>& area, bool withSpare) {
    Collect();
    flash_.reset();  // one part and one Machine at a time
    machine_.reset();
    host::MachineConfig config;
    config.smramSize = 8u << 20;
    machine_ = std::make_unique<host::Machine>(config);
    flash_ = std::make_unique<host::FlashChip>(kStoreSize, withSpare);
    flash_->SetBytes(flash_->MainAddress(), area);
    ok_ =
        host::BootNativeStores(*machine_, *flash_) == EFI_SUCCESS && gStoreList.NvStore != nullptr;
    flash_->ResetCounters();
  }
  bool ok() const { return ok_; }
  host::FlashChip& flash() { return *flash_; }

  // Adds what the part's log holds to the totals and clears it.
  void Collect() {
    if (!flash_) return;
    for (const host::FlashLogEntry& entry : flash_->Log()) {
      if (entry.call == host::FlashCall::Write) programmed_ += entry.size;
      if (entry.call == host::FlashCall::Erase) {
        const uint64_t first = entry.address / host::FlashChip::kBlockSize;
        const uint64_t last = (entry.address + entry.size - 1) / host::FlashChip::kBlockSize;
        erased_ += entry.size == 0 ? 0 : last - first + 1;
      }
    }
    flash_->ResetCounters();
  }
  // Publishes the totals and the format's minimum per iteration.
  void Report(benchmark::State& state, double minimumProgrammed, double minimumErased) {
    Collect();
    using benchmark::Counter;
    state.counters["programmed_B"] =
        Counter(static_cast<double>(programmed_), Counter::kAvgIterations);
    state.counters["min_programmed_B"] = Counter(minimumProgrammed, Counter::kAvgIterations);
    state.counters["program_ratio"] =
        minimumProgrammed > 0 ? static_cast<double>(programmed_) / minimumProgrammed : 0;
    state.counters["erased_blocks"] =
        Counter(static_cast<double>(erased_), Counter::kAvgIterations);
    state.counters["min_erased_blocks"] = Counter(minimumErased, Counter::kAvgIterations);
    state.counters["erase_ratio"] =
        minimumErased > 0 ? static_cast<double>(erased_) / minimumErased : 0;
  }

 private:
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<host::FlashChip> flash_;
  bool ok_ = false;
  uint64_t programmed_ = 0;
  uint64_t erased_ = 0;
};

EFI_STATUS Set(const std::u16string& name, UINT32 attributes, std::vector<uint8_t>* data) {
  EFI_GUID guid = kVendor;
  return SetVariableEntry(const_cast<CHAR16*>(name.c_str()), &guid, attributes, data->size(),
                          data->empty() ? nullptr : data->data());
}

// Writes that never need a reclaim: the store is booted afresh (untimed) every Batch operations.
template <typename Operation>
void RunWrites(benchmark::State& state, int batch, Operation operation) {
  Rig rig;
  double minimum = 0;
  int done = batch;
  for (auto _ : state) {
    if (done == batch) {
      state.PauseTiming();
      rig.Boot(WorkingArea(), true);
      done = 0;
      state.ResumeTiming();
      if (!rig.ok()) {
        state.SkipWithError("start-up failed");
        return;
      }
    }
    size_t least = 0;
    if (EFI_ERROR(operation(done, &least))) {
      state.SkipWithError("the write failed");
      return;
    }
    minimum += static_cast<double>(least);
    ++done;
  }
  rig.Report(state, minimum, 0);
}

void BM_SetVariableCreate(benchmark::State& state) {
  RunWrites(state, 400, [](int i, size_t* least) {
    const std::u16string name = NameOf("Created_", i);
    std::vector<uint8_t> data(kDataSize, 0x33);
    *least = kFirstRecordOverhead + name.size() + 1 + data.size() + kSignatureBytes;
    return Set(name, NV_BS, &data);
  });
}
BENCHMARK(BM_SetVariableCreate)->Unit(benchmark::kMicrosecond);

void BM_SetVariableUpdate(benchmark::State& state) {
  RunWrites(state, 400, [](int i, size_t* least) {
    // A new value of the same size each time, so nothing is skipped as unchanged.
    std::vector<uint8_t> data(kDataSize, static_cast<uint8_t>(0x80 + i % 64));
    *least = kContinuationOverhead + data.size() + kSignatureBytes + kLinkBytes;
    return Set(NameOf("Variable", 250), NV_BS, &data);
  });
}
BENCHMARK(BM_SetVariableUpdate)->Unit(benchmark::kMicrosecond);

void BM_SetVariableAppend(benchmark::State& state) {
  // 16 bytes appended each time: the new record repeats the current data before them.
  RunWrites(state, 100, [](int i, size_t* least) {
    std::vector<uint8_t> data(16, static_cast<uint8_t>(i));
    *least = kContinuationOverhead + kDataSize + 16u * (static_cast<size_t>(i) + 1) +
             kSignatureBytes + kLinkBytes;
    return Set(NameOf("Variable", 250), NV_BS | EFI_VARIABLE_APPEND_WRITE, &data);
  });
}
BENCHMARK(BM_SetVariableAppend)->Unit(benchmark::kMicrosecond);

void BM_SetVariableDelete(benchmark::State& state) {
  RunWrites(state, 500, [](int i, size_t* least) {
    std::vector<uint8_t> none;
    *least = 1;  // the Flags byte that loses NVAR_VALID
    return Set(NameOf("Variable", i), 0, &none);
  });
}
BENCHMARK(BM_SetVariableDelete)->Unit(benchmark::kMicrosecond);

// Bytes of the area that hold something other than the erased value: the least any rewrite of
// the area has to program.
size_t ContentBytes(host::FlashChip& flash, uint64_t address) {
  const std::vector<uint8_t> area = flash.Bytes(address, kStoreSize);
  return static_cast<size_t>(
      std::count_if(area.begin(), area.end(), [](uint8_t b) { return b != 0xFF; }));
}

// One reclaim of the NvStore: the compacted image built and committed. Marks the benchmark as
// failed and returns false when either step fails.
bool ReclaimNvStore(benchmark::State& state) {
  StoreDescriptor* nv = gStoreList.NvStore;
  StoreDescriptor image = {};
  EFI_STATUS status = BuildCompactImage(nv, nullptr, nullptr, &image, nullptr);
  if (!EFI_ERROR(status)) status = CommitImage(nv, &image);
  ReleaseCompactImage(&image);
  if (EFI_ERROR(status)) state.SkipWithError("the reclaim failed");
  return !EFI_ERROR(status);
}

// Both halves of a reclaim of the half-live store: the compacted image built in a scratch slot,
// then committed to flash (into the spare area when there is one, else in place).
void BM_Reclaim(benchmark::State& state) {
  const bool withSpare = state.range(0) != 0;
  Rig rig;
  double minimumProgrammed = 0, minimumErased = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Boot(HalfLiveArea(), withSpare);
    state.ResumeTiming();
    if (!rig.ok()) {
      state.SkipWithError("start-up failed");
      return;
    }
    if (!ReclaimNvStore(state)) return;
    state.PauseTiming();
    minimumErased += static_cast<double>(kStoreSize / host::FlashChip::kBlockSize);
    // The area that received the image is the main area now.
    minimumProgrammed += static_cast<double>(ContentBytes(rig.flash(), gFlashStoreDevice.Main));
    state.ResumeTiming();
  }
  rig.Report(state, minimumProgrammed, minimumErased);
}
BENCHMARK(BM_Reclaim)->ArgName("spare")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A headed area in use holding count live variables of 16 bytes ("Variable1xxxx"), each followed
// by an update: half the records are stale.
const std::vector<uint8_t>& UpdatedArea(int count) {
  static std::map<int, std::vector<uint8_t>> areas;
  auto found = areas.find(count);
  if (found != areas.end()) return found->second;
  test::StoreImageBuilder builder(kStoreSize, kBody);
  host::FlashAreaLayout layout;
  layout.areaSize = kStoreSize;
  host::WriteFlashArea(builder.At(0), layout);
  for (int i = 0; i < count; ++i) {
    const size_t first = builder
                             .AppendVariable({NameOf("Variable", i), kVendor,
                                              std::vector<uint8_t>(16, static_cast<uint8_t>(i))})
                             .record;
    builder.AppendContinuation(first, std::vector<uint8_t>(16, static_cast<uint8_t>(~i)));
  }
  return areas.emplace(count, builder.image()).first->second;
}

// A reclaim (compaction and commit into the spare area) of a store of 100, 1000 or 3000
// variables.
void BM_ReclaimVariables(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Rig rig;
  double minimumErased = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Boot(UpdatedArea(count), true);
    state.ResumeTiming();
    if (!rig.ok()) {
      state.SkipWithError("start-up failed");
      return;
    }
    if (!ReclaimNvStore(state)) return;
    minimumErased += static_cast<double>(kStoreSize / host::FlashChip::kBlockSize);
  }
  rig.Report(state, 0, minimumErased);
}
BENCHMARK(BM_ReclaimVariables)
    ->ArgName("variables")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond);

void BM_QueryVariableInfo(benchmark::State& state) {
  Rig rig;
  rig.Boot(HalfLiveArea(), true);
  if (!rig.ok()) {
    state.SkipWithError("start-up failed");
    return;
  }
  UINT64 maximumStorage = 0, remaining = 0, maximumVariable = 0;
  for (auto _ : state) {
    const EFI_STATUS status =
        QueryVariableInfo(NV_BS, &maximumStorage, &remaining, &maximumVariable);
    if (EFI_ERROR(status)) {
      state.SkipWithError("QueryVariableInfo failed");
      return;
    }
    benchmark::DoNotOptimize(remaining);
  }
  state.counters["remaining_B"] = static_cast<double>(remaining);
  rig.Report(state, 0, 0);
}
BENCHMARK(BM_QueryVariableInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
