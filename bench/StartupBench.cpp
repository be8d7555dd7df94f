// VarSmm's cold start-up on the whole platform, natively linked and as the PE32+ image: from the
// constructors to the installed services (VarSmmPlatform::Start), over a 256 KiB flash store that
// holds what a booted platform keeps (defaults, setup variables, boot options, device paths,
// memory-training data, stale records of updated variables) and PEI-phase variables to import,
// and over stores of 100, 1000 and 3000 variables.
// With VARSMM_STARTUP_ONCE set every benchmark runs one iteration (for an instruction count).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/PeiHobs.h"
#include "host/VarSmmPlatform.h"
#include "tests/support/StoreImageBuilder.h"

// The measured step, apart so that an instruction counter can collect inside it alone.
__attribute__((noinline)) EFI_STATUS StartupBenchMeasuredStart(host::VarSmmPlatform& platform,
                                                               host::DriverImage& driver) {
  return platform.Start(driver);
}

namespace {

constexpr size_t kStoreSize = 0x40000;
constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr EFI_GUID kOemGuid = {0x6B1F3C2A, 0x7D4E, 0x4A5B, {0x9C, 0x8D, 0x1E, 0x2F, 3, 4, 5, 6}};
constexpr EFI_GUID kPlatformGuid = {
    0x2E8A4C6B, 0x1F3D, 0x4B7A, {0x8E, 0x9F, 0xA0, 0xB1, 7, 8, 9, 1}};

std::u16string U16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

void Set(host::VarSmmPlatform& platform, const std::string& name, const EFI_GUID& guid,
         uint32_t attributes, const std::vector<uint8_t>& data) {
  std::u16string n = U16(name);
  EFI_GUID g = guid;
  const EFI_STATUS status =
      platform.ServiceTable()->SetVariable(reinterpret_cast<CHAR16*>(n.data()), &g, attributes,
                                           data.size(), const_cast<uint8_t*>(data.data()));
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "StartupBench: writing %s failed (0x%llx)\n", name.c_str(),
                 static_cast<unsigned long long>(status));
    std::abort();
  }
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// The flash range after a first boot on erased flash (firmware defaults taken in) and a platform's
// worth of writes.
const std::vector<uint8_t>& BootedFlash() {
  static const std::vector<uint8_t> cells = [] {
    host::Machine machine;
    host::FlashChip flash(kStoreSize, true);
    host::VarSmmPlatform platform(machine, flash);
    std::string error;
    host::DriverImage driver = host::LoadVarSmm(true, "", &error);
    if (EFI_ERROR(platform.Start(driver))) {
      std::fprintf(stderr, "StartupBench: the first boot failed\n");
      std::abort();
    }
    for (int i = 0; i < 8; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "Boot%04X", i);
      Set(platform, name, kEfiGlobalVariableGuid, kNvBsRt, Pattern(90 + 12 * i, 0x10));
    }
    for (int round = 0; round < 4; ++round) {  // reordered a few times: stale records stay
      Set(platform, "BootOrder", kEfiGlobalVariableGuid, kNvBsRt, Pattern(16, round));
      Set(platform, "Timeout", kEfiGlobalVariableGuid, kNvBsRt, {static_cast<uint8_t>(round), 0});
    }
    Set(platform, "PlatformLang", kEfiGlobalVariableGuid, kNvBsRt, {'e', 'n', '-', 'U', 'S', 0});
    Set(platform, "Lang", kEfiGlobalVariableGuid, kNvBsRt, {'e', 'n', 'g', 0});
    for (const char* path : {"ConIn", "ConOut", "ErrOut"}) {
      Set(platform, path, kEfiGlobalVariableGuid, kNvBsRt, Pattern(72, 0x40));
    }
    Set(platform, "MemoryConfig", kPlatformGuid, kNvBs, Pattern(0x2000, 0x55));
    for (int i = 0; i < 40; ++i) {
      Set(platform, "OemVariable" + std::to_string(i), kOemGuid, kNvBsRt,
          Pattern(16 + (i * 37) % 480, static_cast<uint8_t>(i)));
    }
    return flash.Cells();
  }();
  return cells;
}

// One start-up of the driver in the given form on a fresh platform holding the booted flash.
void StartUp(benchmark::State& state, const std::vector<uint8_t>& cells, bool native) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      host::Machine machine;
      host::FlashChip flash(kStoreSize, true);
      flash.Cells() = cells;
      host::PeiVariable early;
      early.name = u"PeiMemoryMap";
      early.guid = kPlatformGuid;
      early.attributes = kNvBs;
      early.data = Pattern(256, 0x33);
      host::AddPeiStore(machine, host::PeiStoreForm::Authenticated, {early});
      host::AddPeiRecord(machine, u"PeiRecord", kPlatformGuid, Pattern(32, 0x77));
      host::VarSmmPlatform platform(machine, flash);
      std::string error;
      host::DriverImage driver = host::LoadVarSmm(native, "", &error);
      if (!driver.Valid()) {
        state.SkipWithError(error.c_str());
        break;
      }
      state.ResumeTiming();
      const EFI_STATUS status = StartupBenchMeasuredStart(platform, driver);
      state.PauseTiming();
      if (EFI_ERROR(status)) {
        state.SkipWithError("start-up failed");
        break;
      }
    }
    state.ResumeTiming();
  }
}

void BM_StartupNative(benchmark::State& state) {
  StartUp(state, BootedFlash(), true);
}
void BM_StartupPe(benchmark::State& state) {
  StartUp(state, BootedFlash(), false);
}

// The flash range holding a headed area of count variables of 16 bytes and an erased spare.
const std::vector<uint8_t>& FlashOfVariables(int count) {
  static std::map<int, std::vector<uint8_t>> cells;
  auto found = cells.find(count);
  if (found != cells.end()) return found->second;
  host::FlashChip flash(kStoreSize, true);
  test::StoreImageBuilder builder(kStoreSize, 72 + 24);
  host::FlashAreaLayout layout;
  layout.areaSize = kStoreSize;
  host::WriteFlashArea(builder.At(0), layout);
  for (int i = 0; i < count; ++i) {
    builder.AppendVariable(test::Variable(U16("Variable" + std::to_string(10000 + i)), kOemGuid,
                                          Pattern(16, static_cast<uint8_t>(i)), NVAR_RUNTIME));
  }
  flash.SetBytes(flash.MainAddress(), builder.image());
  return cells.emplace(count, flash.Cells()).first->second;
}

// A cold start-up over a store of state.range(0) variables, in the form state.range(1) names.
void BM_StartupVariables(benchmark::State& state) {
  StartUp(state, FlashOfVariables(static_cast<int>(state.range(0))), state.range(1) != 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool once = std::getenv("VARSMM_STARTUP_ONCE") != nullptr;
  for (auto [name, fn] : {std::pair{"BM_StartupNative", &BM_StartupNative},
                          std::pair{"BM_StartupPe", &BM_StartupPe}}) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, fn);
    b->Unit(benchmark::kMicrosecond);
    if (once) b->Iterations(1);
  }
  benchmark::internal::Benchmark* variables =
      benchmark::RegisterBenchmark("BM_StartupVariables", BM_StartupVariables);
  variables->ArgNames({"variables", "native"})->Unit(benchmark::kMicrosecond);
  for (int count : {100, 1000, 3000})
    for (int native : {0, 1})
      variables->Args({count, native});
  if (once) variables->Iterations(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
