// The policy check every SetVariable meets after ready-to-lock, against tables of 10, 100 and 1000
// policies: a name matched exactly by the last entry, one matched only by a '#' pattern (the
// whole table is walked for a better match), and one no entry names (a whole-namespace entry at
// the end answers it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/Machine.h"
#include "varsmm/checks/VariablePolicy.h"
#include "varsmm/frame/Constructors.h"

namespace {

constexpr EFI_GUID kVendor = {0x3C1E7A10, 0x55AA, 0x4B2D, {1, 2, 3, 4, 5, 6, 7, 8}};

// A lock-type-0 entry with a size limit for name (none: the whole namespace).
std::vector<uint8_t> Entry(const std::u16string* name) {
  const size_t nameBytes = name == nullptr ? 0 : 2 * (name->size() + 1);
  std::vector<uint8_t> bytes(sizeof(VariablePolicyEntry) + nameBytes, 0);
  VariablePolicyEntry header = {};
  header.Version = VARIABLE_POLICY_ENTRY_REVISION;
  header.Size = static_cast<UINT16>(bytes.size());
  header.NameOffset = sizeof(VariablePolicyEntry);
  header.Namespace = kVendor;
  header.MaxSize = 0x1000;
  header.LockPolicyType = VARIABLE_POLICY_TYPE_NO_LOCK;
  std::memcpy(bytes.data(), &header, sizeof header);
  if (name != nullptr) std::memcpy(bytes.data() + sizeof header, name->c_str(), nameBytes);
  return bytes;
}

std::u16string Name(const char* prefix, int i) {
  const std::string text = prefix + std::to_string(100000 + i);
  return std::u16string(text.begin(), text.end());
}

// count - 1 exact names "Setting1000NN", a pattern "Pattern######" and a whole-namespace entry.
void FillTable(int count) {
  for (int i = 0; i + 2 < count; ++i) {
    const std::u16string name = Name("Setting", i);
    if (RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(Entry(&name).data())) !=
        EFI_SUCCESS)
      std::abort();
  }
  const std::u16string pattern = u"Pattern######";
  if (RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(Entry(&pattern).data())) !=
          EFI_SUCCESS ||
      RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(Entry(nullptr).data())) !=
          EFI_SUCCESS)
    std::abort();
}

void CheckOne(benchmark::State& state, const std::u16string& probe) {
  host::Machine machine;
  ResetVarSmmState();
  VarSmmConstructors(nullptr, machine.SystemTable());
  const int count = static_cast<int>(state.range(0));
  FillTable(count);
  std::u16string name = probe == u"exact" ? Name("Setting", count - 3) : probe;
  EFI_GUID guid = kVendor;
  uint8_t data[8] = {};
  for (auto _ : state) {
    const EFI_STATUS status = PolicyCheck(name.data(), &guid, 7, sizeof data, data);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
  ResetVarSmmState();
}

void BM_PolicyCheckExactName(benchmark::State& state) {
  CheckOne(state, u"exact");
}
void BM_PolicyCheckPattern(benchmark::State& state) {
  CheckOne(state, u"Pattern123abc");
}
void BM_PolicyCheckNamespace(benchmark::State& state) {
  CheckOne(state, u"Unnamed");
}

BENCHMARK(BM_PolicyCheckExactName)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PolicyCheckPattern)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PolicyCheckNamespace)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
