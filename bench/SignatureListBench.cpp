// Signature lists: the payload check over 400 SHA-256 entries (a revocation list's size) and over
// ten lists of one RSA-2048 certificate each (each certificate parsed in the work heap), and the
// append filter of a 400-entry append against a 400-entry existing list, with none, half or all
// of the appended entries already present. The filter's figures include copying the 19 KiB
// append back before each run (it edits in place), which is small beside the comparisons.
#include <benchmark/benchmark.h>
#include <openssl/objects.h>

#include <cstring>
#include <vector>

#include "host/StatusText.h"
#include "tests/secureboot/SignatureListModel.h"
#include "tests/support/CertificateMaker.h"
#include "tests/support/TestWorkHeap.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/secureboot/SignatureLists.h"

namespace {

constexpr EFI_GUID kOwner = {0x0D0D0D0D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// SHA-256 entries first..first+count-1: each entry's data is its number, spread over 32 bytes.
test::SignatureListSpec Sha256Entries(uint32_t first, uint32_t count) {
  test::SignatureListSpec list{kCertSha256Guid, 16 + 32, {}};
  for (uint32_t i = first; i < first + count; ++i) {
    std::vector<uint8_t> data(32, 0x5A);
    std::memcpy(data.data(), &i, sizeof i);
    std::memcpy(data.data() + 28, &i, sizeof i);
    list.entries.push_back({kOwner, data});
  }
  return list;
}

void Report(benchmark::State& state, EFI_STATUS status) {
  if (EFI_ERROR(status)) state.SetLabel("status " + host::StatusName(status));
}

void RunCheck(benchmark::State& state, const std::vector<uint8_t>& payload) {
  EFI_STATUS status = EFI_SUCCESS;
  for (auto _ : state) {
    UINTN count = 0;
    status = CheckSignatureLists(payload.data(), payload.size(), &count);
    benchmark::DoNotOptimize(count);
  }
  Report(state, status);
}

void BM_CheckSha256Entries(benchmark::State& state) {
  RunCheck(state, test::Payload({Sha256Entries(0, 400)}));
}
BENCHMARK(BM_CheckSha256Entries);

void BM_CheckX509Payload(benchmark::State& state) {
  TestWorkHeap heap;
  std::vector<test::SignatureListSpec> lists;
  for (uint8_t i = 1; i <= 10; ++i) {
    certmaker::CertificateSpec spec;
    spec.Subject = {
        {NID_organizationName, V_ASN1_UTF8STRING, "VarSmm"},
        {NID_commonName, V_ASN1_UTF8STRING, "Benchmark Certificate " + std::to_string(i)}};
    spec.Serial = {0x40, i};
    spec.Extensions = {{"basicConstraints", "critical,CA:TRUE"}};
    const certmaker::Bytes der = certmaker::MakeCertificate(spec);
    lists.push_back({kCertX509Guid, static_cast<uint32_t>(16 + der.size()), {{kOwner, der}}});
  }
  RunCheck(state, test::Payload(lists));
}
BENCHMARK(BM_CheckX509Payload);

// Argument: how many of the 400 appended entries the existing list already holds.
void BM_DropDuplicates(benchmark::State& state) {
  const uint32_t present = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> existing = test::Payload({Sha256Entries(0, 400)});
  const std::vector<uint8_t> append = test::Payload({Sha256Entries(400 - present, 400)});
  std::vector<uint8_t> payload(append.size());
  EFI_STATUS status = EFI_SUCCESS;
  for (auto _ : state) {
    std::memcpy(payload.data(), append.data(), append.size());
    UINTN size = payload.size();
    status = DropDuplicateSignatures(payload.data(), &size, existing.data(), existing.size());
    benchmark::DoNotOptimize(size);
  }
  if (status != EFI_SUCCESS && status != EFI_ALREADY_STARTED) Report(state, status);
}
BENCHMARK(BM_DropDuplicates)->Arg(0)->Arg(200)->Arg(400);

}  // namespace

BENCHMARK_MAIN();
