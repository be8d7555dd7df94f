// FieldMapSmm on the emulator: loading and starting the PE32+ image, and GetFieldMap calls.
#include <benchmark/benchmark.h>

#include <string>

#include "fieldmap/FieldMap.h"
#include "host/Machine.h"

namespace {

const std::string kImage = std::string(VARSMM_EFI_DIR) + "/FieldMapSmm.efi";
UINT64 gPrerequisite = 0;

// Loads the image and starts it on the Machine with the protocol it waits for. Returns false
// (with the benchmark marked failed) when the image cannot be loaded.
bool Boot(benchmark::State& state, host::Machine& machine, host::DriverImage* image) {
  std::string error;
  *image = host::DriverImage::LoadPe(kImage, &error);
  if (!image->Valid()) {
    state.SkipWithError(error.c_str());
    return false;
  }
  machine.InstallSmmProtocol(kFieldMapPrerequisiteGuid, &gPrerequisite);
  benchmark::DoNotOptimize(machine.Start(*image));
  return true;
}

void BM_LoadAndStartImage(benchmark::State& state) {
  for (auto _ : state) {
    host::DriverImage image;
    host::Machine machine;
    if (!Boot(state, machine, &image)) return;
  }
}
BENCHMARK(BM_LoadAndStartImage)->Unit(benchmark::kMicrosecond);

void BM_GetFieldMap(benchmark::State& state) {
  host::DriverImage image;
  host::Machine machine;
  if (!Boot(state, machine, &image)) return;
  auto* protocol = static_cast<FIELD_MAP_PROTOCOL*>(machine.FindSmmProtocol(kFieldMapProtocolGuid));
  if (protocol == nullptr) {
    state.SkipWithError("no field map protocol");
    return;
  }
  UINTN code = 0;
  for (auto _ : state) {
    UINT16 count = 0;
    const FIELD_MAP_ENTRY* table = nullptr;
    benchmark::DoNotOptimize(protocol->GetFieldMap(code++ % 6, &count, &table));
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_GetFieldMap);

}  // namespace

BENCHMARK_MAIN();
