// GetVariable through the name cache against the full search of the stores (the cache switched
// off) and against an unordered_map of the same keys, on NvStores of 100, 1000 and 3000 variables
// whose names share their first letters: every variable read in turn, every way in the same run,
// with the ratios reported as counters. The map's lookup hashes the name and GUID and finds the
// record, as the cache's does; the cache's answer is also timed alone (CacheLookup).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/StoreImageBuilder.h"
#include "varsmm/frame/Constructors.h"
#include "varsmm/services/GetVariable.h"
#include "varsmm/services/Reclaim.h"
#include "varsmm/store/NameCache.h"
#include "varsmm/store/StoreDescriptor.h"
#include "varsmm/store/StoreStartup.h"

namespace {

constexpr size_t kStoreSize = 0x40000;
constexpr uint32_t kBody = 96;
constexpr EFI_GUID kVendor = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Names that share their first eight characters, as vendor variables often do.
std::u16string NameOf(int i) {
  std::string text = "Variable" + std::to_string(10000 + i);
  return std::u16string(text.begin(), text.end());
}

// A store of count variables of 16 bytes each.
const std::vector<uint8_t>& StoreImage(int count) {
  static std::map<int, std::vector<uint8_t>> images;
  auto found = images.find(count);
  if (found != images.end()) return found->second;
  test::StoreImageBuilder builder(kStoreSize, kBody);
  for (int i = 0; i < count; ++i)
    builder.AppendVariable({NameOf(i), kVendor, std::vector<uint8_t>(16, static_cast<uint8_t>(i))});
  return images.emplace(count, builder.image()).first->second;
}

// The image as the only store, indexed by the cache over its own pool.
void UseStore(std::vector<uint8_t>* image, std::vector<uint64_t>* pool) {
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
  CacheEnable(pool->data(), pool->size() * sizeof(uint64_t));
  CacheRebuild();
}

// Seconds for one GetVariable of every name.
double ReadAll(std::vector<std::u16string>& names) {
  EFI_GUID guid = kVendor;
  uint8_t data[64];
  const auto start = std::chrono::steady_clock::now();
  for (auto& name : names) {
    UINTN size = sizeof data;
    benchmark::DoNotOptimize(GetVariable(name.data(), &guid, nullptr, &size, data));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A name and GUID as the map's key.
struct MapKey {
  std::u16string name;
  EFI_GUID guid;
  bool operator==(const MapKey& other) const {
    return name == other.name && std::memcmp(&guid, &other.guid, sizeof(guid)) == 0;
  }
};
struct MapKeyHash {
  size_t operator()(const MapKey& key) const {
    uint64_t guid[2];
    std::memcpy(guid, &key.guid, sizeof(guid));
    return std::hash<std::u16string>()(key.name) ^ (guid[0] * 31 + guid[1]);
  }
};

// Seconds for one map lookup of every name (the name and GUID given as GetVariable gets them).
double FindAll(const std::unordered_map<MapKey, const NvarRecord*, MapKeyHash>& map,
               std::vector<std::u16string>& names) {
  const auto start = std::chrono::steady_clock::now();
  for (auto& name : names) {
    MapKey key{name, kVendor};
    benchmark::DoNotOptimize(map.find(key));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for one CacheLookup of every name.
double LookUpAll(std::vector<std::u16string>& names) {
  EFI_GUID guid = kVendor;
  const auto start = std::chrono::steady_clock::now();
  for (auto& name : names) {
    UINTN length = 0;
    StoreDescriptor* store = nullptr;
    const NvarRecord* record = nullptr;
    const NvarRecord* newest = nullptr;
    bool fallBack = false;
    benchmark::DoNotOptimize(
        CacheLookup(name.data(), &guid, &length, &store, &record, &newest, &fallBack));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration reads every variable once through the cache and once with it switched off.
void BM_CachedAgainstFullSearch(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<uint8_t> image = StoreImage(count);
  std::vector<uint64_t> pool(NAME_CACHE_POOL_SIZE / sizeof(uint64_t));
  UseStore(&image, &pool);
  std::vector<std::u16string> names;
  for (int i = 0; i < count; ++i)
    names.push_back(NameOf(i));

  std::unordered_map<MapKey, const NvarRecord*, MapKeyHash> map;
  for (int i = 0; i < count; ++i) {
    const NvarRecord* record = nullptr;
    CacheLookup(names[i].data(), &kVendor, nullptr, nullptr, &record, nullptr, nullptr);
    map.emplace(MapKey{names[i], kVendor}, record);
  }

  double cached = 0;
  double full = 0;
  double mapped = 0;
  double lookedUp = 0;
  for (auto _ : state) {
    cached += ReadAll(names);
    lookedUp += LookUpAll(names);
    mapped += FindAll(map, names);
    SuspendNameCache(true);
    full += ReadAll(names);
    SuspendNameCache(false);
  }
  const double reads = static_cast<double>(state.iterations()) * count;
  state.counters["cached_ns"] = cached / reads * 1e9;
  state.counters["lookup_ns"] = lookedUp / reads * 1e9;
  state.counters["map_ns"] = mapped / reads * 1e9;
  state.counters["full_ns"] = full / reads * 1e9;
  state.counters["speedup"] = cached > 0 ? full / cached : 0;
  state.counters["cached_per_map"] = mapped > 0 ? cached / mapped : 0;
  state.counters["lookup_per_map"] = mapped > 0 ? lookedUp / mapped : 0;
}
BENCHMARK(BM_CachedAgainstFullSearch)
    ->ArgName("variables")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
