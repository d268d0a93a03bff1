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
// Usage: hugefile_bench [--gib=N] [--runs=N] [--cpus=LIST] [--file=PATH] [--repo-dir=DIR] [--keep]
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

using bench::kMiB;

bool takeArg(const char* arg, const char* name, std::string* value) {
  const size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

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
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string v;
    if (takeArg(argv[i], "--gib", &v)) {
      gib = strtoull(v.c_str(), nullptr, 10);
    } else if (takeArg(argv[i], "--runs", &v)) {
      runs = std::max(1, atoi(v.c_str()));
    } else if (takeArg(argv[i], "--cpus", &v)) {
      cpus = v;
    } else if (takeArg(argv[i], "--repo-dir", &v)) {
      repo_dir = v;
    } else if (takeArg(argv[i], "--file", &v)) {
      file = v;
    } else if (strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      bench::die(std::string("unknown argument ") + argv[i]);
    }
  }

  const std::string dir = bench::makeTempDir("hugefile");
  if (file.empty()) {
    file = dir + "/huge.bin";
    printf("writing %llu GiB to %s\n", static_cast<unsigned long long>(gib), file.c_str());
    bench::Rng rng{0x9E3779B97F4A7C15ULL};
    bench::writeRandomFile(file, gib * 1024 * kMiB, rng);
  }
  const uint64_t bytes = std::filesystem::file_size(file);
  if (!cpus.empty()) pin(cpus);

  std::vector<bench::RunOutcome> done;
  for (int run = 0; run < runs; run++) {
    const std::string repo = (repo_dir.empty() ? dir : repo_dir) + "/pelmar-hugefile-repo";
    std::filesystem::remove_all(repo);
    bench::RunOutcome init = bench::runPelmar({"-r", repo, "init"}, {.quiet = true});
    if (init.status != 0) bench::die("init failed");
    bench::RunOutcome r = bench::runPelmar({"-r", repo, "backup", file}, {.quiet = true});
    if (r.status != 0) bench::die("backup failed:\n" + r.out);
    printf("run %d: %.2f s, %.0f MB/s, peak %.0f MiB (user %.1f s, sys %.1f s)\n", run + 1, r.wall,
           static_cast<double>(bytes) / r.wall / 1e6, static_cast<double>(r.maxrss_kib) / 1024, r.user,
           r.sys);
    fflush(stdout);
    done.push_back(r);
    std::filesystem::remove_all(repo);
  }
  std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.wall < b.wall; });
  long peak = 0;
  for (const auto& r : done) peak = std::max(peak, r.maxrss_kib);
  const double best = done.front().wall, median = done[done.size() / 2].wall;
  printf("%.1f GiB%s%s: best %.2f s (%.0f MB/s), median %.2f s (%.0f MB/s), peak %.0f MiB\n",
         static_cast<double>(bytes) / (1024.0 * kMiB), cpus.empty() ? "" : " on CPUs ", cpus.c_str(), best,
         static_cast<double>(bytes) / best / 1e6, median, static_cast<double>(bytes) / median / 1e6,
         static_cast<double>(peak) / 1024);
  printf("goals: >= 900 MB/s on 15 cores, peak < 400 MiB\n");
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
