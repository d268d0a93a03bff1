// Whole-program benchmark of `pelmar backup` of one huge file.
//
// Writes one file of --gib=N GiB (default 8) of incompressible data into a
// temporary directory (or uses --file=PATH as it is), then runs --runs=N
// (default 3) new backups of it, each into a fresh local repository, and
// prints each run's time, throughput and the backup process's peak resident
// memory, then the best and the median run. Goals on the 15-core machine:
// at least 900 MB/s (one new backup of 8 GiB in under ~9.5 s) and a peak
// under 400 MiB. With --cpus=LIST (e.g. 0,1) the backups run pinned to
// those CPUs. --repo-dir=DIR puts the repositories there instead (a tmpfs
// takes the disk out of the measurement).
//
// The file is read from the page cache when memory allows: the first run
// after writing it may find it there, later runs do as well, so all runs
// measure the same thing.
//
// Usage: hugefile_bench [--gib=N] [--runs=N] [--cpus=LIST] [--file=PATH] [--repo-dir=DIR]
//                       [--pelmar=PATH] [--keep]
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/harness.h"

namespace {

using bench::kMiB;

// Pins this process, and so the backups it starts, to the CPUs in `list`
// ("0,1" or "0-3").
void pin(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    const size_t dash = part.find('-');
    const int lo = atoi(part.substr(0, dash).c_str());
    const int hi = dash == std::string::npos ? lo : atoi(part.substr(dash + 1).c_str());
    for (int c = lo; c <= hi; c++) CPU_SET(c, &set);
    at = end + 1;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    bench::die("sched_setaffinity " + list + ": " + strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t gib = 8;
  int runs = 3;
  std::string cpus, file, repo_dir;
  bench::Harness h("hugefile_bench");
  h.options()
      .Add("--gib", &gib, "GiB of the file to write (default 8)")
      .Add("--runs", &runs, "backups to time (default 3)")
      .Add("--cpus", &cpus, "pin the backups to these CPUs (0,1 or 0-3)", "LIST")
      .Add("--file", &file, "back up this file instead of writing one", "PATH")
      .Add("--repo-dir", &repo_dir, "put the repositories there (a tmpfs, say)", "DIR");
  h.Start(argc, argv);
  runs = std::max(1, runs);

  const std::string dir = h.work().path();
  if (file.empty()) {
    file = dir + "/huge.bin";
    printf("writing %llu GiB to %s\n", static_cast<unsigned long long>(gib), file.c_str());
    bench::Rng rng{0x9E3779B97F4A7C15ULL};
    bench::writeRandomFile(file, gib * 1024 * kMiB, rng);
  }
  const uint64_t bytes = std::filesystem::file_size(file);
  if (!cpus.empty()) pin(cpus);

  const bench::Pelmar::RunOptions quiet{.err = testsupport::ProgramOptions::Err::kDiscard};
  std::vector<testsupport::ProgramResult> done;
  for (int run = 0; run < runs; run++) {
    const std::string repo = (repo_dir.empty() ? dir : repo_dir) + "/pelmar-hugefile-repo";
    std::filesystem::remove_all(repo);
    if (h.pelmar().Run({"-r", repo, "init"}, quiet).status != 0) bench::die("init failed");
    testsupport::ProgramResult r = h.pelmar().Run({"-r", repo, "backup", file}, quiet);
    if (r.status != 0) bench::die("backup failed:\n" + r.out);
    printf("run %d: %.2f s, %.0f MB/s, peak %.0f MiB (user %.1f s, sys %.1f s)\n", run + 1, r.wall,
           static_cast<double>(bytes) / r.wall / 1e6, static_cast<double>(r.peak_rss_kib) / 1024, r.user,
           r.sys);
    fflush(stdout);
    done.push_back(r);
    std::filesystem::remove_all(repo);
  }
  std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.wall < b.wall; });
  uint64_t peak = 0;
  for (const auto& r : done) peak = std::max(peak, r.peak_rss_kib);
  const double best = done.front().wall, median = done[done.size() / 2].wall;
  printf("%.1f GiB%s%s: best %.2f s (%.0f MB/s), median %.2f s (%.0f MB/s), peak %.0f MiB\n",
         static_cast<double>(bytes) / (1024.0 * kMiB), cpus.empty() ? "" : " on CPUs ", cpus.c_str(), best,
         static_cast<double>(bytes) / best / 1e6, median, static_cast<double>(bytes) / median / 1e6,
         static_cast<double>(peak) / 1024);
  printf("goals: >= 900 MB/s on 15 cores, peak < 400 MiB\n");
  h.report().Figure("backup of one huge file, median", static_cast<double>(bytes) / median / 1e6, "MB/s",
                    bench::AtLeast(900), 0);
  h.report().Figure("backup of one huge file, peak RSS", static_cast<double>(peak) / 1024, "MiB", bench::Below(400),
                    0);
  return h.Finish();
}
