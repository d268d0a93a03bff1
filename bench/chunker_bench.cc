// Cutting throughput against SHA-256 on one core, on the same 256 MiB of
// random bytes held in memory. Every chunk is hashed anyway to name it, so
// the chunker should not be the slower of the two. The chunker uses the
// AVX-512 scan where the CPU has it.
//
// The chunker run includes what a file's cut costs besides the scan: the
// copy from the source into the read buffer and the copy of each chunk into
// a destination of MaxSize + 48 bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "chunker/chunker.h"
#include "chunker/scan.h"

namespace {

constexpr size_t kData = 256 * 1024 * 1024;

const std::string& data() {
  static const std::string d = [] {
    std::string s(kData, '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < kData; i += 8) {
      const uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return d;
}

class MemReader : public chunker::Reader {
 public:
  explicit MemReader(const std::string& s) : s_(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  const std::string& s_;
  size_t off_ = 0;
};

size_t chunks_seen = 0;

void BM_Chunker(benchmark::State& state) {
  const std::string& d = data();
  std::string dst(chunker::MaxSize + 48, '\0');
  for (auto _ : state) {
    MemReader rd(d);
    std::unique_ptr<chunker::Chunker> c = chunker::New(&rd);
    size_t n = 0;
    for (auto r = c->Next(dst.data(), dst.size()); r.ok(); r = c->Next(dst.data(), dst.size())) {
      benchmark::DoNotOptimize(r->Cut);
      n++;
    }
    chunker::Free(std::move(c));
    chunks_seen = n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

void BM_SHA256(benchmark::State& state) {
  const std::string& d = data();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, d.data(), d.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

// The search for cuts alone, each scan over every byte (as if no chunk ever
// started), for a view of what the two scans cost.
void scanAll(benchmark::State& state, size_t (*find)(const uint8_t*, size_t)) {
  chunker::ensureTables();
  const std::string& d = data();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(d.data()) + chunker::WindowSize;
  const size_t n = d.size() - chunker::WindowSize;
  for (auto _ : state) {
    for (size_t pos = 0; pos < n;) {
      const size_t step = std::min<size_t>(n - pos, 5 * chunker::scan_block);
      const size_t hit = find(p + pos, step);
      pos += hit < step ? hit + 1 : step;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_ScanPortable(benchmark::State& state) { scanAll(state, chunker::findCutPortable); }
void BM_ScanWide(benchmark::State& state) { scanAll(state, chunker::findCutWide); }

// The machine may be busy with other work: each is measured several times
// and the summary takes the best run of each.
BENCHMARK(BM_Chunker)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7);
BENCHMARK(BM_SHA256)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7);
BENCHMARK(BM_ScanPortable)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_ScanWide)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);

// Prints as usual and keeps the best rate of each benchmark's runs.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double& best = rate[r.run_name.function_name];
      best = std::max(best, it->second.value / 1e6);
    }
  }
  std::map<std::string, double> rate;  // MB/s, by benchmark function
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  data();  // made before timing starts
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double cut = reporter.rate["BM_Chunker"];
  const double sha = reporter.rate["BM_SHA256"];
  std::printf("\n256 MiB of random bytes, one core, best of 7 runs each:\n");
  std::printf("  chunker             %9.1f MB/s (%zu chunks)\n", cut, chunks_seen);
  std::printf("  SHA-256             %9.1f MB/s\n", sha);
  std::printf("  ratio chunker/SHA   %9.3f (at least 1 wanted)\n", sha > 0 ? cut / sha : 0);
  std::printf("scan alone, every byte: portable %.1f MB/s, AVX-512 %.1f MB/s%s\n", reporter.rate["BM_ScanPortable"],
              reporter.rate["BM_ScanWide"], chunker::wideAvailable() ? "" : " (not available: portable)");
  return 0;
}
