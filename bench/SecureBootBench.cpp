// Authenticated writes through the variable SMI handler on the whole platform, natively linked and
// as the PE32+ image, with the time spent in the platform's crypto services apart from the
// driver's own (counters crypto_us and driver_us per request):
// - a signed one-entry append to "db" (KEK-signed), each a new entry;
// - a KEK write in setup mode, where no signature is checked;
// - a revocation-list update at real scale: a KEK-signed append of 400 SHA-256 entries onto a
//   "dbx" of 600, all of them already present (the same request every iteration: it writes
//   nothing).
// Keys and signatures are made with libcrypto before the timing starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/Guids.h"
#include "host/CryptoServices.h"
#include "host/FlashChip.h"
#include "host/Machine.h"
#include "host/VarSmmPlatform.h"
#include "host/VariableSmiClient.h"
#include "tests/secureboot/AuthPayload.h"
#include "tests/support/TestPki.h"

namespace {

using Clock = std::chrono::steady_clock;
using sbtest::Bytes;

constexpr uint32_t kAuth = 0x27;
constexpr uint32_t kAppend = 0x40;
constexpr EFI_GUID kOwner = {0x77777777, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr size_t kFlashArea = 0x40000;
constexpr int kAppendsPerBoot = 40;

// The platform's crypto services, timed: every call is forwarded to the real ones and its time
// added up.
struct TimedCrypto {
  CryptoServices table;
  host::CryptoServicesDriver inner;
  Clock::duration spent{};
};
TimedCrypto* gTimed = nullptr;

class Timer {
 public:
  Timer() : start_(Clock::now()) {}
  ~Timer() { gTimed->spent += Clock::now() - start_; }

 private:
  Clock::time_point start_;
};

EFI_STATUS EFIAPI TimedVerifyRsa(CryptoServices*, const CRYPTO_BLOB_DESCRIPTOR* key,
                                 const CRYPTO_BLOB_DESCRIPTOR* hash, const UINT8* signature,
                                 UINT64 size, UINT32 flags) {
  Timer timer;
  CryptoServices* inner = gTimed->inner.Interface();
  return inner->VerifyRsaSignature(inner, key, hash, signature, size, flags);
}
EFI_STATUS EFIAPI TimedPkcs7(CryptoServices*, const UINT8* pkcs7, UINT64 pkcs7Size,
                             const UINT8* trusted, UINT64 trustedSize, VOID** data,
                             UINT64* dataSize, UINT8 operation, UINT32 flags) {
  Timer timer;
  CryptoServices* inner = gTimed->inner.Interface();
  return inner->RunPkcs7Operation(inner, pkcs7, pkcs7Size, trusted, trustedSize, data, dataSize,
                                  operation, flags);
}
EFI_STATUS EFIAPI TimedHash(CryptoServices*, const EFI_GUID* algorithm, UINT64 count,
                            const UINT8* const* pieces, const UINT64* lengths, UINT8* digest) {
  Timer timer;
  CryptoServices* inner = gTimed->inner.Interface();
  return inner->HashBuffers(inner, algorithm, count, pieces, lengths, digest);
}

struct Pki {
  test::Key pkKey = test::MakeRsaKey(2048);
  test::Key kekKey = test::MakeRsaKey(2048);
  test::Certificate pk = SelfSigned("Bench PK", pkKey);
  test::Certificate kek = SelfSigned("Bench KEK", kekKey);
  static test::Certificate SelfSigned(const char* name, const test::Key& key) {
    test::CertificateSpec spec;
    spec.commonName = name;
    return test::MakeCertificate(spec, key, nullptr, key);
  }
};
const Pki& Keys() {
  static const Pki pki;
  return pki;
}

Bytes Digest(unsigned index) {
  const std::string text = "revoked image " + std::to_string(index);
  return test::Digest("SHA256", Bytes(text.begin(), text.end()));
}

// A stamp `index` seconds into 2024.
sbtest::Stamp Second(unsigned index) {
  sbtest::Stamp stamp;
  stamp.day = static_cast<uint8_t>(1 + index / 86400);
  stamp.hour = static_cast<uint8_t>(index / 3600 % 24);
  stamp.minute = static_cast<uint8_t>(index / 60 % 60);
  stamp.second = static_cast<uint8_t>(index % 60);
  return stamp;
}

// One boot of the platform with its Secure Boot firmware and the timed crypto services.
class Boot {
 public:
  explicit Boot(bool native) {
    timed_.table = {TimedVerifyRsa, TimedPkcs7, TimedHash};
    gTimed = &timed_;
    flash_ = std::make_unique<host::FlashChip>(kFlashArea, true);
    host::PlatformConfig config;
    config.secureBoot.enabled = true;
    config.cryptoServices = false;
    platform_ = std::make_unique<host::VarSmmPlatform>(machine_, *flash_, config);
    (void)machine_.InstallSmmProtocol(kCryptoServicesProtocolGuid, &timed_.table);
    std::string error;
    driver_ = host::LoadVarSmm(native, "", &error);
    ok_ = driver_.Valid() && !EFI_ERROR(platform_->Start(driver_));
    client_ = std::make_unique<host::VariableSmiClient>(machine_);
  }
  ~Boot() { gTimed = nullptr; }

  bool Ok() const { return ok_; }
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 const Bytes& data) {
    return client_->Set(name, guid, attributes, data);
  }
  // PK and KEK enrolled (User mode), with dbx holding `dbx` entries when not 0.
  bool EnrolKeys(unsigned dbx) {
    const Pki& k = Keys();
    ok_ = ok_ && !EFI_ERROR(Set(
                     u"PK", kEfiGlobalVariableGuid, kAuth,
                     sbtest::SignedWrite(u"PK", kEfiGlobalVariableGuid, kAuth, Second(1),
                                         sbtest::CertificateList(k.pk, kOwner), k.pk, k.pkKey)));
    ok_ = ok_ && !EFI_ERROR(Set(
                     u"KEK", kEfiGlobalVariableGuid, kAuth,
                     sbtest::SignedWrite(u"KEK", kEfiGlobalVariableGuid, kAuth, Second(2),
                                         sbtest::CertificateList(k.kek, kOwner), k.pk, k.pkKey)));
    if (dbx != 0) {
      std::vector<Bytes> digests;
      for (unsigned i = 0; i < dbx; ++i)
        digests.push_back(Digest(i));
      ok_ = ok_ && !EFI_ERROR(Set(
                       u"dbx", kImageSecurityDatabaseGuid, kAuth,
                       sbtest::SignedWrite(u"dbx", kImageSecurityDatabaseGuid, kAuth, Second(3),
                                           sbtest::HashList(digests, kOwner), k.kek, k.kekKey)));
    }
    return ok_;
  }
  Clock::duration CryptoTime() const { return timed_.spent; }

 private:
  // Destroyed in reverse order: the driver's mapping outlives the Machine that points into it.
  host::DriverImage driver_;
  host::Machine machine_;
  TimedCrypto timed_;
  std::unique_ptr<host::FlashChip> flash_;
  std::unique_ptr<host::VarSmmPlatform> platform_;
  std::unique_ptr<host::VariableSmiClient> client_;
  bool ok_ = false;
};

double Microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Runs request() per iteration, timed by hand so that the crypto share can be taken out.
template <typename Prepare, typename Request>
void Measure(benchmark::State& state, Prepare prepare, Request request) {
  Clock::duration total{};
  Clock::duration crypto{};
  for (auto _ : state) {
    Boot* boot = prepare();
    if (boot == nullptr) {
      state.SkipWithError("the platform did not start or enrol its keys");
      return;
    }
    const Clock::duration cryptoBefore = boot->CryptoTime();
    const Clock::time_point start = Clock::now();
    const EFI_STATUS status = request(*boot);
    total += Clock::now() - start;
    crypto += boot->CryptoTime() - cryptoBefore;
    if (EFI_ERROR(status)) {
      state.SkipWithError("the request failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["request_us"] = Microseconds(total) / n;
  state.counters["crypto_us"] = Microseconds(crypto) / n;
  state.counters["driver_us"] = Microseconds(total - crypto) / n;
}

void BM_SignedDbAppend(benchmark::State& state) {
  const bool native = state.range(0) != 0;
  const Pki& k = Keys();
  // The appends of one boot, signed before the timing: each adds a new entry.
  std::vector<Bytes> appends;
  for (int i = 0; i < kAppendsPerBoot; ++i) {
    appends.push_back(
        sbtest::SignedWrite(u"db", kImageSecurityDatabaseGuid, kAuth | kAppend, Second(10 + i),
                            sbtest::HashList({Digest(1000 + i)}, kOwner), k.kek, k.kekKey));
  }
  std::unique_ptr<Boot> boot;
  int next = kAppendsPerBoot;
  auto prepare = [&]() -> Boot* {
    if (next == kAppendsPerBoot) {
      state.PauseTiming();
      boot.reset();
      boot = std::make_unique<Boot>(native);
      const bool ok = boot->EnrolKeys(0);
      next = 0;
      state.ResumeTiming();
      if (!ok) return nullptr;
    }
    return boot.get();
  };
  Measure(state, prepare, [&](Boot& b) {
    return b.Set(u"db", kImageSecurityDatabaseGuid, kAuth | kAppend, appends[next++]);
  });
}

void BM_KekWriteInSetupMode(benchmark::State& state) {
  const bool native = state.range(0) != 0;
  const Pki& k = Keys();
  // Setup mode checks no signature: one signed write serves for every stamp.
  const Bytes list = sbtest::CertificateList(k.kek, kOwner);
  std::vector<Bytes> writes;
  for (int i = 0; i < kAppendsPerBoot; ++i) {
    writes.push_back(sbtest::SignedWrite(u"KEK", kEfiGlobalVariableGuid, kAuth, Second(10 + i),
                                         list, k.pk, k.pkKey));
  }
  std::unique_ptr<Boot> boot;
  int next = kAppendsPerBoot;
  auto prepare = [&]() -> Boot* {
    if (next == kAppendsPerBoot) {
      state.PauseTiming();
      boot.reset();
      boot = std::make_unique<Boot>(native);
      next = 0;
      state.ResumeTiming();
      if (!boot->Ok()) return nullptr;
    }
    return boot.get();
  };
  Measure(state, prepare,
          [&](Boot& b) { return b.Set(u"KEK", kEfiGlobalVariableGuid, kAuth, writes[next++]); });
}

void BM_DbxAppend400DuplicatesOnto600(benchmark::State& state) {
  const bool native = state.range(0) != 0;
  const Pki& k = Keys();
  std::vector<Bytes> present;
  for (unsigned i = 0; i < 400; ++i)
    present.push_back(Digest(599 - i));
  const Bytes update =
      sbtest::SignedWrite(u"dbx", kImageSecurityDatabaseGuid, kAuth | kAppend, Second(3),
                          sbtest::HashList(present, kOwner), k.kek, k.kekKey);
  Boot boot(native);
  const bool ok = boot.EnrolKeys(600);
  Measure(
      state, [&]() -> Boot* { return ok ? &boot : nullptr; },
      [&](Boot& b) { return b.Set(u"dbx", kImageSecurityDatabaseGuid, kAuth | kAppend, update); });
}

void Forms(benchmark::internal::Benchmark* b) {
  b->ArgName("native")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_SignedDbAppend)->Apply(Forms);
BENCHMARK(BM_KekWriteInSetupMode)->Apply(Forms);
BENCHMARK(BM_DbxAppend400DuplicatesOnto600)->Apply(Forms);
BENCHMARK_MAIN();
