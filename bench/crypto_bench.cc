// Sealing and opening against the library's bare primitives on the same
// bytes, and the cost of one password derivation.
//
// Raw: one AES-256-CTR pass and one HMAC-SHA256 pass over 8 MiB, each with
// contexts made once. Combined raw rate = 1 / (1/aes + 1/hmac), the best a
// seal or an open (one pass of each) can do. Seal+open rate counts the bytes
// of one seal and one open of the same 8 MiB, so it compares directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "kolvar/key.h"
#include "kolvar/pools.h"

namespace {

constexpr size_t kBig = 8 * 1024 * 1024;

// Fixed keys: Sign holds 0 to 31 and Encrypt 255 down to 224.
kolvar::keys benchKeys() {
  kolvar::keys k;
  for (size_t i = 0; i < 32; i++) {
    k.Sign[i] = static_cast<uint8_t>(i);
    k.Encrypt[i] = static_cast<uint8_t>(255 - i);
  }
  return k;
}

// Keeps the low byte of each sum. The first term repeats every 256 bytes and the second adds one
// every 512, so s[0] is 0 and s[512] is 1; the whole pattern repeats after 131,072 bytes.
std::string filler(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

void BM_RawAESCTR(benchmark::State& state) {
  const kolvar::keys k = benchKeys();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string in = filler(n);
  std::string out(n, '\0');
  const uint8_t iv[16] = {1, 2, 3};
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Starting again with key and IV puts every pass at the same counter block and makes key setup
    // part of the measured time. The ciphertext is identical each time and is thrown away.
    EVP_EncryptInit_ex2(ctx, aes, k.Encrypt.data(), iv, nullptr);
    int len = 0;
    // OpenSSL takes the length as an int, so n has to stay below 2 GiB. CTR mode adds no padding,
    // so out needs just n bytes.
    EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len,
                      reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(aes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RawHMAC(benchmark::State& state) {
  const kolvar::keys k = benchKeys();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string in = filler(n);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  // The parameter keeps a pointer to digest, which therefore has to outlive the set_params call.
  // Length 0 tells OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(ctx, params);
  uint8_t tag[32];
  for (auto _ : state) {
    size_t outl = 0;
    // Restarts the MAC with the key for each pass; the digest chosen before the loop stays set in
    // the context.
    EVP_MAC_init(ctx, k.Sign.data(), 32, nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(in.data()), n);
    EVP_MAC_final(ctx, tag, &outl, sizeof(tag));
    benchmark::DoNotOptimize(tag);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SealOpen(benchmark::State& state) {
  const kolvar::keys k = benchKeys();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string plaintext = filler(n);
  // Held for the whole run, so each seal overwrites the previous one and getting the buffer is not
  // timed.
  kolvar::ScopedChunkBuf buf("ch.Save()");
  for (auto _ : state) {
    base::Result<size_t> sealed = kolvar::encrypt(k, buf.data(), kolvar::ChunkBuf::size(), plaintext);
    // Opens just the bytes the seal reported, not the whole buffer. The plaintext comes back in a
    // new string each time, a cost the raw passes, which reuse their output, do not have.
    base::Result<std::string> opened = kolvar::decrypt(k, std::string_view(buf.data(), *sealed));
    if (!opened.ok() || opened->size() != n) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}

// With these parameters standard scrypt works on 128 * N * r = 64 MiB of memory. main prints N, r
// and p as fixed text, so change them in both places.
void BM_Scrypt(benchmark::State& state) {
  kolvar::Key k;
  k.Salt = filler(64);
  k.N = 65536;
  k.R = 8;
  k.P = 1;
  for (auto _ : state) {
    base::Result<kolvar::keys> derived = k.scrypt("benchmark password");
    if (!derived.ok()) state.SkipWithError(derived.error().text().c_str());
    benchmark::DoNotOptimize(derived);
  }
}

BENCHMARK(BM_RawAESCTR)->Arg(kBig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawHMAC)->Arg(kBig)->Unit(benchmark::kMillisecond);
// The argument becomes part of the run name, as in BM_SealOpen/1024, which main searches for. At 1
// KiB the fixed cost of each call weighs far more than at 8 MiB.
BENCHMARK(BM_SealOpen)->Arg(kBig)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scrypt)->Iterations(5)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each run's rate and time for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // A run without a byte count, such as BM_Scrypt, gets rate 0.
      rate[r.benchmark_name()] = it == r.counters.end() ? 0 : it->second.value / 1e6;
      // The multiplier is the number of time units in a second, so dividing gives seconds: 40 us
      // becomes 40 / 1e6 * 1e3 = 0.04 ms.
      ms[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
    }
  }
  std::map<std::string, double> rate;  // MB/s
  std::map<std::string, double> ms;    // per iteration
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  static_assert(kBig == 8388608, "names below carry the size");
  // Matches by prefix because the library appends settings to some names, such as the fixed
  // iteration count of BM_Scrypt. A benchmark that was filtered out yields 0.
  auto find = [&](const std::string& prefix, std::map<std::string, double>& m) {
    for (const auto& [name, v] : m) {
      if (name.rfind(prefix, 0) == 0) return v;
    }
    return 0.0;
  };
  const double a = find("BM_RawAESCTR/8388608", reporter.rate);
  const double h = find("BM_RawHMAC/8388608", reporter.rate);
  const double so = find("BM_SealOpen/8388608", reporter.rate);
  const double so_small = find("BM_SealOpen/1024", reporter.rate);
  // Times per byte add up, not rates: 6000 and 2000 MB/s combine to 1500 MB/s. If either is
  // missing the result is 0, and the ratio below then prints 0 instead of dividing by it.
  const double combined = a > 0 && h > 0 ? 1 / (1 / a + 1 / h) : 0;
  std::printf("\n8 MiB buffers:\n");
  std::printf("  raw AES-256-CTR     %9.1f MB/s\n", a);
  std::printf("  raw HMAC-SHA256     %9.1f MB/s\n", h);
  std::printf("  combined raw rate   %9.1f MB/s\n", combined);
  std::printf("  seal+open rate      %9.1f MB/s\n", so);
  // The target is only printed; the exit status is 0 whatever the ratio.
  std::printf("  ratio seal+open/raw %9.3f (at least 0.85 wanted)\n", combined > 0 ? so / combined : 0);
  std::printf("1 KiB objects: seal+open %.1f MB/s\n", so_small);
  std::printf("scrypt N=65536 r=8 p=1: %.1f ms per derivation\n", find("BM_Scrypt", reporter.ms));
  return 0;
}
