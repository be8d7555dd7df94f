// The certificate parser: ParseCertificate of an RSA-2048 v3 certificate made by OpenSSL (a
// certificate authority's shape: six name attributes, basicConstraints, keyUsage, key
// identifiers), each parse from a freshly reset work heap, and the reset on its own.
#include <benchmark/benchmark.h>
#include <openssl/objects.h>

#include "tests/support/CertificateMaker.h"
#include "tests/support/TestWorkHeap.h"
#include "varsmm/cert/BlockHeap.h"
#include "varsmm/cert/Certificate.h"

namespace {

const certmaker::Bytes& Rsa2048Certificate() {
  static const certmaker::Bytes der = [] {
    certmaker::CertificateSpec spec;
    spec.Key = certmaker::KeyKind::Rsa2048;
    spec.Serial = certmaker::Bytes(16, 0x5C);
    spec.Subject = {{NID_countryName, V_ASN1_PRINTABLESTRING, "DE"},
                    {NID_stateOrProvinceName, V_ASN1_UTF8STRING, "Bavaria"},
                    {NID_localityName, V_ASN1_UTF8STRING, "Munich"},
                    {NID_organizationName, V_ASN1_UTF8STRING, "Example Firmware GmbH"},
                    {NID_organizationalUnitName, V_ASN1_UTF8STRING, "Platform Keys"},
                    {NID_commonName, V_ASN1_UTF8STRING, "Example KEK CA 2027"}};
    spec.Extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:1"},
                       {"keyUsage", "critical,digitalSignature,keyCertSign,cRLSign"},
                       {"subjectKeyIdentifier", "hash"},
                       {"authorityKeyIdentifier", "keyid"}};
    return certmaker::MakeCertificate(spec);
  }();
  return der;
}

void BM_ParseCertificateRsa2048(benchmark::State& state) {
  TestWorkHeap heap;
  const certmaker::Bytes& der = Rsa2048Certificate();
  for (auto _ : state) {
    BlockReset();
    const CertificateRecord* record = ParseCertificate(der.data(), der.size());
    if (record == nullptr) state.SkipWithError("the certificate did not parse");
    benchmark::DoNotOptimize(record);
  }
  state.counters["bytes"] = static_cast<double>(der.size());
}
BENCHMARK(BM_ParseCertificateRsa2048);

// The reset that comes before each parse (it zeroes the whole 64 KiB heap).
void BM_BlockReset(benchmark::State& state) {
  TestWorkHeap heap;
  for (auto _ : state) {
    BlockReset();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlockReset);

}  // namespace

BENCHMARK_MAIN();
