// Content store at repository scale: blob-list inserts, merges, encoding and
// decoding of maps, loading every map of a repository, and the cost of
// saving a chunk relative to hashing it.
//
// Prints, after the table, the ratio of Save throughput to raw SHA-256
// throughput on one core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/id.h"
#include "backend/local.h"
#include "base/json.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/mapcache.h"

namespace {

using kolvar::Blob;
using kolvar::BlobList;

// Fills all 32 bytes from four draws. A braced list evaluates left to right, so a given generator
// state gives the same ID on each run.
backend::ID randomID(std::mt19937_64& rng) {
  uint64_t w[4] = {rng(), rng(), rng(), rng()};
  return backend::ID::FromBytes(w);
}

// Equal n and seed give an equal list, which lets separate benchmarks rebuild the same records
// without sharing them.
std::vector<Blob> randomBlobs(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Blob> v;
  v.reserve(n);
  for (size_t i = 0; i < n; i++) {
    // Sizes run from 524,288 bytes (512 KiB) to 7,864,319, one byte short of 7.5 MiB.
    uint64_t size = 512 * 1024 + rng() % (7 * 1024 * 1024);
    // The size is drawn first, then ID, then Storage, nine draws per blob in all. Reordering these
    // changes every list made from a given seed.
    v.push_back(Blob{.ID = randomID(rng), .Size = size, .Storage = randomID(rng), .StorageSize = size + 48});
  }
  return v;
}

// Inserts one by one in the order given; for lists from randomBlobs that means IDs arrive
// unsorted.
std::unique_ptr<BlobList> listOf(const std::vector<Blob>& blobs) {
  auto bl = std::make_unique<BlobList>();
  for (const Blob& b : blobs) bl->Insert(b);
  return bl;
}

// The first call builds both lists, whichever one is asked for, and later calls only pick one.
// Callers reach it before their loop or with the timer paused, so the building is not measured.
// The references stay valid until the program ends.
const std::vector<Blob>& million(int which) {
  static const std::vector<Blob> a = randomBlobs(1000000, 1), b = randomBlobs(1000000, 2);
  return which == 0 ? a : b;
}

std::string mapJSON(size_t n, uint64_t seed) { return listOf(randomBlobs(n, seed))->MarshalJSON(); }

// A temporary directory removed at exit.
std::string tempDir() {
  // An empty TMPDIR counts as unset and falls back to /tmp.
  const char* tmp = getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmar-bench-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and t then holds the real path.
  if (!mkdtemp(t.data())) {
    perror("mkdtemp");
    exit(1);
  }
  return t;
}

// A throwaway repository with its key. dir is declared first because the constructor body builds
// the repository path from it. The destructor body deletes the tree before the members be and key
// are destroyed, and anything else a benchmark puts under dir goes with it.
struct Repo {
  std::string dir = tempDir();
  std::unique_ptr<backend::Local> be;
  std::shared_ptr<kolvar::Key> key;
  Repo() {
    auto r = backend::CreateLocal(dir + "/repo");
    if (!r.ok()) {
      fprintf(stderr, "%s\n", r.error().text().c_str());
      exit(1);
    }
    be = std::move(r).value();
    kolvar::keys k;
    // A fixed seed gives the same key bytes in every run; each byte is the low eight bits of one
    // draw.
    std::mt19937_64 rng(3);
    for (auto& x : k.Sign) x = static_cast<uint8_t>(rng());
    for (auto& x : k.Encrypt) x = static_cast<uint8_t>(rng());
    key = kolvar::Key::WithMaster(k);
  }
  ~Repo() { std::filesystem::remove_all(dir); }
};

// Each iteration starts from an empty list. The list goes out of scope inside the loop body, so
// freeing it is part of the measured time along with the million inserts.
void BM_Insert1MRandom(benchmark::State& state) {
  const std::vector<Blob>& blobs = million(0);
  for (auto _ : state) {
    BlobList bl;
    for (const Blob& b : blobs) bl.Insert(b);
    benchmark::DoNotOptimize(bl.Len());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(blobs.size()));
}
BENCHMARK(BM_Insert1MRandom)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Find1M(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the million-record list from being rebuilt each time.
  static const std::unique_ptr<BlobList> bl = listOf(million(0));
  const std::vector<Blob>& blobs = million(0);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bl->Find(blobs[i]));
    // 7919 shares no factor with 1,000,000, so the index visits every record once before it
    // repeats (0, 7919, 15838, ...). The jumps keep lookups from walking neighbouring entries of
    // blobs.
    i = (i + 7919) % blobs.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Find1M)->UseRealTime();

void BM_Merge1MInto1M(benchmark::State& state) {
  static const std::unique_ptr<BlobList> a = listOf(million(0)), b = listOf(million(1));
  for (auto _ : state) {
    // Merging a into an empty list makes the million-record destination with the timer stopped.
    // Only the merge of b is timed, which is why the item count below is one million per
    // iteration, not two.
    state.PauseTiming();
    auto dst = std::make_unique<BlobList>();
    dst->Merge(*a);
    state.ResumeTiming();
    dst->Merge(*b);
    benchmark::DoNotOptimize(dst->Len());
    state.PauseTiming();
    // Freed explicitly while the timer is paused; left to the end of the scope, it would run after
    // timing resumes.
    dst.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_Merge1MInto1M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Encoding after random inserts includes sorting the whole list.
void BM_Marshal1M(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Rebuilt for each iteration so that every encode starts from a list no earlier MarshalJSON
    // has touched.
    auto bl = listOf(million(0));
    state.ResumeTiming();
    bytes = bl->MarshalJSON().size();
    state.PauseTiming();
    bl.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}
BENCHMARK(BM_Marshal1M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Uses the same size and seed as the indented variant, so both decode identical records and differ
// only in the text. Each byte rate counts its own text length, so compare time per iteration
// rather than MB/s.
void BM_DecodeMap20k(benchmark::State& state) {
  static const std::string json = mapJSON(20000, 4);
  for (auto _ : state) {
    BlobList bl;
    if (base::Error err = bl.UnmarshalJSON(json)) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(bl.Len());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(json.size()));
}
BENCHMARK(BM_DecodeMap20k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A map in display form (blanks, line breaks) takes the general decoder.
void BM_DecodeMap20kIndented(benchmark::State& state) {
  static const std::string json = base::IndentJSON(mapJSON(20000, 4));
  for (auto _ : state) {
    BlobList bl;
    if (base::Error err = bl.UnmarshalJSON(json)) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(bl.Len());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(json.size()));
}
BENCHMARK(BM_DecodeMap20kIndented)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadAllMaps50x20k(benchmark::State& state) {
  Repo repo;
  {
    // This handler lives only in the inner block. The timed loop makes its own, so nothing it
    // holds in memory carries over from the saving.
    kolvar::ContentHandler ch(*repo.be, *repo.key);
    for (int m = 0; m < 50; m++) {
      auto bl = listOf(randomBlobs(20000, 100 + m));
      base::Result<Blob> saved = ch.SaveJSON(backend::kMap, *bl);
      if (!saved.ok()) {
        state.SkipWithError(saved.error().text().c_str());
        return;
      }
    }
  }
  for (auto _ : state) {
    kolvar::ContentHandler ch(*repo.be, *repo.key);
    if (base::Error err = ch.LoadAllMaps()) state.SkipWithError(err.text().c_str());
    // Seeds 100 to 149 give 50 separate lists, so a full load has to end with 50 * 20,000 =
    // 1,000,000 records.
    if (ch.bl().Len() != 50 * 20000) state.SkipWithError("records missing");
  }
  state.SetItemsProcessed(state.iterations() * 50 * 20000);
}
BENCHMARK(BM_LoadAllMaps50x20k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A history: maps of 20,000 records each, every one sharing all but 100
// records with the one before (a snapshot of 20,000 files, 0.5% changed
// each time), then loading every map with the cache warm (range(1) = 1) or
// without it (0), and looking up every record of the newest map. With the
// cache the time stays flat as the history grows; without it, it grows
// with the number of maps.
void BM_LoadAllMapsHistory(benchmark::State& state) {
  const int maps = static_cast<int>(state.range(0));
  const bool cached = state.range(1) == 1;
  Repo repo;
  std::vector<Blob> current = randomBlobs(20000, 7);
  {
    kolvar::ContentHandler ch(*repo.be, *repo.key);
    std::mt19937_64 rng(8);
    for (int m = 0; m < maps; m++) {
      if (m > 0) {
        std::vector<Blob> fresh = randomBlobs(100, 1000 + m);
        // Slots are drawn with repetition, so two fresh records can land on the same one and a map
        // may differ from its predecessor in slightly fewer than 100. Even so, 100 maps list
        // 2,000,000 records of which at most 20,000 + 99 * 100 = 29,900 are distinct.
        for (size_t i = 0; i < fresh.size(); i++) current[rng() % current.size()] = fresh[i];
      }
      base::Result<Blob> saved = ch.SaveJSON(backend::kMap, *listOf(current));
      if (!saved.ok()) {
        state.SkipWithError(saved.error().text().c_str());
        return;
      }
    }
  }
  // The cache sits beside the repository under repo.dir and is declared after repo, so it is
  // destroyed before the directory is removed.
  kolvar::MapCache cache(repo.dir + "/cache", *repo.key);
  if (cached) {
    // A separate handler does the warming outside the timed loop; the measured handlers share only
    // the cache with it.
    kolvar::ContentHandler warm(*repo.be, *repo.key);
    if (base::Error err = warm.LoadAllMaps(&cache)) state.SkipWithError(err.text().c_str());
  }
  for (auto _ : state) {
    kolvar::ContentHandler ch(*repo.be, *repo.key);
    if (base::Error err = ch.LoadAllMaps(cached ? &cache : nullptr)) state.SkipWithError(err.text().c_str());
    // After the setup loop, current equals the last map saved, so each of its records has to be
    // found.
    for (const Blob& b : current) {
      if (!ch.bl().Find(b).ok()) state.SkipWithError("record missing");
    }
  }
  // Items are the lookups, 20,000 per iteration however many maps were loaded, so a slower load
  // shows as a lower item rate.
  state.SetItemsProcessed(state.iterations() * int64_t(current.size()));
}
BENCHMARK(BM_LoadAllMapsHistory)
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

constexpr size_t kChunk = 8 << 20;

// One buffer shared by the chunk benchmarks. It is returned as mutable because the create and save
// benchmarks overwrite its first eight bytes; the length and the remaining bytes stay as they are.
std::string& chunkBytes() {
  static std::string s = [] {
    std::string c(kChunk, '\0');
    std::mt19937_64 rng(5);
    for (size_t i = 0; i + 8 <= c.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(c.data() + i, &v, 8);
    }
    return c;
  }();
  return s;
}

// The baseline for the closing ratio. main looks it up by this function name, so renaming it makes
// the ratio line disappear.
void BM_SHA256_8MiB(benchmark::State& state) {
  const std::string& c = chunkBytes();
  for (auto _ : state) benchmark::DoNotOptimize(backend::Hash(c));
  state.SetBytesProcessed(state.iterations() * int64_t(kChunk));
}
BENCHMARK(BM_SHA256_8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two steps of a save after the hash, for comparison.
void BM_Encrypt8MiB(benchmark::State& state) {
  Repo repo;
  const std::string& c = chunkBytes();
  // Allocated once with room for the overhead, so the loop does not measure allocating the output.
  std::string out(kChunk + kolvar::CiphertextOverhead, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(repo.key->Encrypt(out.data(), out.size(), c));
  state.SetBytesProcessed(state.iterations() * int64_t(kChunk));
}
BENCHMARK(BM_Encrypt8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalCreate8MiB(benchmark::State& state) {
  Repo repo;
  std::string& c = chunkBytes();
  // Counts from 1,048,577 up, so each call stores different bytes, and none that the save
  // benchmark's 1 to 64 would produce.
  uint64_t n = 1 << 20;
  for (auto _ : state) {
    n++;
    std::memcpy(c.data(), &n, sizeof n);
    backend::ID id;
    if (base::Error err = repo.be->Create(backend::kData, c, &id)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kChunk));
}
// The fixed count bounds the disk space used: 64 chunks of 8 MiB are 512 MiB.
BENCHMARK(BM_LocalCreate8MiB)->Unit(benchmark::kMillisecond)->Iterations(64)->UseRealTime();

// Each iteration saves a new plaintext (a counter in its first bytes).
void BM_Save8MiB(benchmark::State& state) {
  Repo repo;
  // A single handler serves all iterations, so it sees each earlier chunk; the counter keeps a
  // chunk from repeating.
  kolvar::ContentHandler ch(*repo.be, *repo.key);
  std::string& c = chunkBytes();
  uint64_t n = 0;
  for (auto _ : state) {
    n++;
    std::memcpy(c.data(), &n, sizeof n);
    base::Result<Blob> b = ch.Save(backend::kData, c);
    if (!b.ok()) {
      state.SkipWithError(b.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kChunk));
}
BENCHMARK(BM_Save8MiB)->Unit(benchmark::kMillisecond)->Iterations(64)->UseRealTime();

// Console output plus the throughput of each run, for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytes_per_second;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Keyed by the bare function name, without suffixes such as the iteration count, so main can
      // use plain names. A later run of the same function replaces the earlier value.
      if (it != r.counters.end()) bytes_per_second[r.run_name.function_name] = it->second.value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto save = reporter.bytes_per_second.find("BM_Save8MiB");
  auto sha = reporter.bytes_per_second.find("BM_SHA256_8MiB");
  // A command-line filter can leave out either benchmark, and then no ratio is printed. Rates are
  // in units of 10^6 bytes: 500 MB/s against 1000 MB/s prints 0.50.
  if (save != reporter.bytes_per_second.end() && sha != reporter.bytes_per_second.end() && sha->second > 0) {
    printf("Save 8 MiB chunk: %.0f MB/s, SHA-256: %.0f MB/s, ratio Save/SHA-256: %.2f\n", save->second / 1e6,
           sha->second / 1e6, save->second / sha->second);
  }
  benchmark::Shutdown();
  return 0;
}
