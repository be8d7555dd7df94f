// The store core without the name cache: GetVariable through the full search of a 256 KiB store
// holding 1000 variables, loading that store from flash (LoadArea + RefreshStore + ScanStore), and
// the enumeration step that passes over a shadowed store whose variables that store holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/FlashArea.h"
#include "host/FlashChip.h"
#include "tests/support/StoreImageBuilder.h"
#include "varsmm/backend/FlashStoreDevice.h"
#include "varsmm/backend/ScratchPool.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/store/Lookup.h"
#include "varsmm/store/StoreDescriptor.h"

namespace {

// Two benchmarks share one generated area image, built on first use and kept for the process. The
// lookup benchmark installs a private copy as the only store and calls GetVariable for one chosen
// name. The load benchmark puts the same bytes on an emulated flash chip and rebuilds a descriptor
// from them in each iteration. In both, the descriptor fields are set before RefreshStore, and
// ScanStore follows it.
constexpr size_t kStoreSize = 0x40000;
constexpr uint32_t kBody = 96;
constexpr int kVariables = 1000;
constexpr EFI_GUID kVendor = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Indexes 0 to 999 give "Variable1000" to "Variable1999": equal lengths and nine shared leading
// characters, so a comparison has to reach the last three digits to tell two names apart.
std::u16string NameOf(int i) {
  std::string text = "Variable" + std::to_string(1000 + i);
  return std::u16string(text.begin(), text.end());
}

// A headed area in use with 1000 variables of 200 bytes each (about 220 KiB of records).
const std::vector<uint8_t>& StoreArea() {
  static const std::vector<uint8_t> area = [] {
    test::StoreImageBuilder builder(kStoreSize, kBody);
    host::FlashAreaLayout layout;
    layout.areaSize = kStoreSize;
    host::WriteFlashArea(builder.At(0), layout);
    for (int i = 0; i < kVariables; ++i) {
      builder.AppendVariable(
          {NameOf(i), kVendor, std::vector<uint8_t>(200, static_cast<uint8_t>(i))});
    }
    return builder.image();
  }();
  return area;
}

// The area as the NvStore, the only store in the list.
void UseStore(std::vector<uint8_t>* image) {
  // The reset comes first because it would wipe the descriptor and list entries set below. The
  // descriptor keeps a pointer into image, so the vector must outlive every lookup.
  ResetVarSmmState();
  StoreDescriptor& nv = gStoreList.Slots[0];
  nv.Image = image->data();
  nv.Size = image->size();
  nv.BodyOffset = kBody;
  nv.Flags = STORE_NON_VOLATILE;
  RefreshStore(&nv);
  ScanStore(&nv);
  gStoreList.StoreCount = 1;
  gStoreList.NvStore = &nv;
}

void BM_GetVariable(benchmark::State& state) {
  std::vector<uint8_t> image = StoreArea();
  UseStore(&image);
  const int which = static_cast<int>(state.range(0));
  // A negative argument selects a name that StoreArea never writes; 0, 500 and 999 pick the first,
  // a middle and the last variable.
  std::u16string name = which < 0 ? u"Missing" : NameOf(which);
  EFI_GUID guid = kVendor;
  uint8_t data[256];
  for (auto _ : state) {
    // GetVariable takes the buffer size in and hands the data size back through the same variable,
    // so it is set again before each call.
    UINTN size = sizeof data;
    benchmark::DoNotOptimize(GetVariable(name.data(), &guid, nullptr, &size, data));
  }
}
BENCHMARK(BM_GetVariable)
    ->ArgName("variable")
    ->Arg(0)
    ->Arg(kVariables / 2)
    ->Arg(kVariables - 1)
    ->Arg(-1);  // missing: the whole store is searched

void BM_LoadAndScanStore(benchmark::State& state) {
  host::FlashChip part(kStoreSize, false);
  part.SetBytes(part.MainAddress(), StoreArea());
  std::vector<uint8_t> image(kStoreSize);
  for (auto _ : state) {
    // Global state and the device are put back to their starting values inside the timed loop, so
    // each load begins alike and this small cost is part of the result.
    ResetVarSmmState();
    gFlashStoreDevice = kFlashStoreDeviceTemplate;
    gFlashStoreDevice.Main = part.MainAddress();
    gFlashStoreDevice.Flash = part.Interface();
    UINT32 body = 0;
    StoreOps* ops = FlashStoreOps();
    benchmark::DoNotOptimize(ops->LoadArea(ops, image.data(), image.size(), TRUE, &body));
    StoreDescriptor nv = {};
    nv.Image = image.data();
    nv.Size = image.size();
    // LoadArea reports where the records begin, so the offset comes from the loaded area and not
    // from kBody.
    nv.BodyOffset = body;
    nv.Flags = STORE_NON_VOLATILE;
    nv.Operations = ops;
    RefreshStore(&nv);
    ScanStore(&nv);
    benchmark::DoNotOptimize(nv.FreePointer);
  }
}
BENCHMARK(BM_LoadAndScanStore)->Unit(benchmark::kMicrosecond);

// The step from the NvStore's last variable into a shadowed store of `held` variables that the
// NvStore holds too, followed by one of its own: the step passes over every held one. With a
// scratch pool the earlier store is indexed once; without one each is compared with all 1000.
void BM_EnumerateIntoShadowedStore(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  std::vector<uint8_t> image = StoreArea();
  UseStore(&image);
  test::StoreImageBuilder shadowed(0x10000, kBody);
  for (int i = 0; i < held; ++i)
    shadowed.AppendVariable({NameOf(i * (kVariables / held)), kVendor, {1}});
  shadowed.AppendVariable({u"OwnVariable", kVendor, {2}});
  gStoreList.Slots[1] = shadowed.Descriptor(STORE_NON_VOLATILE | STORE_SHADOWED);
  gStoreList.StoreCount = 2;
  std::vector<uint8_t> pool(3 * kStoreSize);
  if (state.range(1) != 0) SetUpScratchPool(pool.data(), static_cast<UINT32>(pool.size()));
  const std::u16string last = NameOf(kVariables - 1);
  CHAR16 name[64];
  for (auto _ : state) {
    std::copy(last.begin(), last.end() + 1, name);
    EFI_GUID guid = kVendor;
    UINTN size = sizeof name;
    UINT32 store = 0;
    benchmark::DoNotOptimize(EnumerateStores(&size, name, &guid, gStoreList.StoreCount,
                                             gStoreList.Slots, &store, false));
  }
  SetUpScratchPool(nullptr, 0);
}
BENCHMARK(BM_EnumerateIntoShadowedStore)
    ->ArgNames({"held", "indexed"})
    ->ArgsProduct({{4, 50, 200}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
