// Whole-program benchmark of `pelmar backup`.
//
// Makes a data set of incompressible files (files of 1 to 50 MiB adding up
// to PELMAR_BENCH_MIB MiB, default 1024, plus PELMAR_BENCH_SMALL files of 1
// to 64 KiB, default 3000) in a temporary directory, creates a fresh local
// repository with the real binary and times a first backup and a second one
// with the first as parent. Prints:
//   - this machine's single-core SHA-256, AES-256-CTR and HMAC-SHA256 rates,
//     and from them the rate min(cores, 8) cores could reach on the work no
//     backup can avoid (every byte hashed three times: plaintext ID, stored
//     name, tag; and encrypted once);
//   - the first backup's throughput as a fraction of that (goal >= 0.6);
//   - the second backup's time as a fraction of the first (goal < 0.05);
//   - the backup process's peak resident memory (goal < 400 MiB);
//   - the scan and save with each durability scheme, run in this process:
//     Sync (in the background while saving, before the map and after the
//     snapshot), or a flush of every object as it is stored.
//
// Usage: backup_bench [--mib=N] [--small=N] [--pelmar=PATH] [--keep]
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "bench/bench_util.h"
#include "bench/harness.h"
#include "kolvar/archiver.h"
#include "kolvar/key.h"

namespace {

using bench::Clock;
using bench::CryptoRates;
using bench::kMiB;
using bench::seconds;
using testsupport::ProgramResult;

std::string lineWith(const std::string& out, const std::string& prefix) {
  size_t p = out.find(prefix);
  if (p == std::string::npos) return "";
  return out.substr(p, out.find('\n', p) - p);
}

// The save phase of one backup of `data` into a fresh repository at `repo`,
// in this process: seconds, or a negative value on failure.
double inProcessBackup(const std::string& repo, const std::string& data, bool flush_each) {
  auto local = backend::CreateLocal(repo);
  if (!local.ok()) {
    fprintf(stderr, "create %s: %s\n", repo.c_str(), local.error().text().c_str());
    return -1;
  }
  (*local)->SetFlushEachObject(flush_each);
  kolvar::keys master;
  for (size_t i = 0; i < 32; i++) {
    master.Sign[i] = static_cast<uint8_t>(i * 7);
    master.Encrypt[i] = static_cast<uint8_t>(i * 13);
  }
  std::shared_ptr<kolvar::Key> key = kolvar::Key::WithMaster(master);
  auto arch = kolvar::NewArchiver(**local, *key);
  if (!arch.ok()) return -1;
  const auto start = Clock::now();
  auto tree = (*arch)->LoadTree(data, backend::ID());
  if (!tree.ok()) return -1;
  auto saved = (*arch)->Snapshot(data, **tree, backend::ID());
  if (!saved.ok()) {
    fprintf(stderr, "in-process backup: %s\n", saved.error().text().c_str());
    return -1;
  }
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Harness h("backup_bench");
  const bench::DatasetArgs& set = h.DatasetOptions();
  h.Start(argc, argv);
  const uint64_t mib = set.mib;
  const int small = set.small;
  const std::string root = h.work().path();
  const std::string data = root + "/data";
  const bench::Pelmar& pelmar = h.pelmar();

  printf("data set: %llu MiB in files of 1-50 MiB, %d files of 1-64 KiB, in %s\n",
         static_cast<unsigned long long>(mib), small, data.c_str());
  const uint64_t total = bench::makeDataset(data, mib * kMiB, small, 0x9E3779B97F4A7C15ULL).bytes;
  sync();  // the data set's own dirty pages must not be charged to the backup's syncs
  printf("data set: %.1f MiB\n", static_cast<double>(total) / kMiB);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const CryptoRates cr = bench::measureCrypto(/*with_hmac=*/true);
  const double per_byte = 2.0 / cr.sha + 1.0 / cr.hmac + 1.0 / cr.aes;
  const double core_rate = 1.0 / per_byte;
  const unsigned used = std::min(cores, 8u);
  const double ideal = core_rate * used;
  printf("single core: SHA-256 %.0f MiB/s, AES-256-CTR %.0f MiB/s, HMAC-SHA256 %.0f MiB/s\n", cr.sha / kMiB,
         cr.aes / kMiB, cr.hmac / kMiB);
  printf("unavoidable work: %.0f MiB/s per core, %.0f MiB/s on %u of %u cores\n", core_rate / kMiB, ideal / kMiB,
         used, cores);

  const std::string repo = root + "/repo";
  pelmar.Must({"-r", repo, "init"});

  // Start-up alone: opening the repository and deriving the key from the
  // password (scrypt), then the command refuses its missing arguments.
  const double startup = pelmar.Run({"-r", repo, "backup"}, {.err = testsupport::ProgramOptions::Err::kDiscard}).wall;
  printf("start-up (open repository, derive key): %.3f s\n", startup);

  const ProgramResult first = pelmar.Must({"-r", repo, "backup", data});
  const double tput = static_cast<double>(total) / first.wall;
  const double tput_run = static_cast<double>(total) / (first.wall - startup);
  const double first_rss = static_cast<double>(first.peak_rss_kib) / 1024;
  printf("first backup: %.2f s wall (%s), peak RSS %.0f MiB\n", first.wall, lineWith(first.out, "duration:").c_str(),
         first_rss);
  printf("  throughput: %.0f MiB/s, %.2f of the unavoidable-work rate (goal >= 0.60)\n", tput / kMiB,
         tput / ideal);
  printf("  without start-up: %.0f MiB/s, %.2f of the unavoidable-work rate\n", tput_run / kMiB, tput_run / ideal);
  printf("  peak RSS: %.0f MiB (goal < 400 MiB)\n", first_rss);

  const std::string parent = bench::snapshotID(first.out);
  const ProgramResult second = pelmar.Must({"-r", repo, "backup", data, parent});
  printf("second backup (parent %.8s): %.3f s wall, peak RSS %.0f MiB\n", parent.c_str(), second.wall,
         static_cast<double>(second.peak_rss_kib) / 1024);
  printf("  second / first: %.3f (goal < 0.05); without start-up: %.3f\n", second.wall / first.wall,
         (second.wall - startup) / (first.wall - startup));

  // Durability schemes, in this process over the same data.
  for (bool flush_each : {false, true}) {
    const std::string r = root + (flush_each ? "/repo-flush" : "/repo-sync");
    sync();
    double t = inProcessBackup(r, data, flush_each);
    printf("in-process backup, %s: %.2f s, %.0f MiB/s\n",
           flush_each ? "flush of every object" : "Sync in the background, before the map, after the snapshot", t,
           static_cast<double>(total) / t / kMiB);
    std::filesystem::remove_all(r);
  }

  bench::Report& report = h.report();
  report.Figure("first backup, of the unavoidable-work rate", tput / ideal, "", bench::AtLeast(0.6));
  report.Figure("first backup, throughput", tput / kMiB, "MiB/s", {}, 0);
  report.Figure("first backup, peak RSS", first_rss, "MiB", bench::Below(400), 0);
  report.Figure("second backup / first", second.wall / first.wall, "", bench::Below(0.05), 3);
  return h.Finish();
}
