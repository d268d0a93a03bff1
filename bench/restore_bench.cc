// Whole-program benchmark of `pelmar restore`.
//
// Makes a data set of incompressible files in a temporary directory: files
// of 1 to 50 MiB adding up to PELMAR_BENCH_MB MiB (default 1024) and 3,000
// files of 1 to 64 KiB (fewer for a data set under 1024 MiB, in proportion,
// at least 100). Creates a local repository and backs the set up with the
// real binary, then times `pelmar restore` into an empty directory and
// checks that every byte arrived.
//
// Every restored byte is hashed with SHA-256 three times (the backend's
// check of the stored name, the authentication tag, the plaintext's check
// against its ID) and decrypted once with AES-256-CTR. The bench measures
// this machine's single-core rate of both and prints the restore's
// throughput as a fraction of 1 / (3/sha + 1/aes), the best one core can do
// on that work (goal >= 0.7; the restore itself uses several).
// The process's fixed start-up cost (password derivation, opening the
// repository) is measured with `pelmar fsck all` on an empty repository and
// reported apart.
//
// With --many=N the set is instead N files of 1 to 8 KiB in about N/1000
// nested directories (d<i>/e<j>, 1,000 files in each), the shape where the
// cost per file rules; the restore is then timed --runs=K times (default 1)
// and the one-core ceiling, which speaks of bytes, is left out.
// --work=DIR reuses (or makes, if absent) the data set and repository in
// DIR and keeps them, so that several binaries can be compared on one set.
//
// Usage: restore_bench [--keep] [--many=N] [--runs=K] [--work=DIR] [--pelmar=PATH]
//        (PELMAR_BENCH_MB=N for a smaller mixed set)
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_util.h"
#include "bench/harness.h"

namespace {

using bench::CryptoRates;
using bench::Dataset;
using bench::die;
using bench::kMiB;
using testsupport::ProgramResult;

// Regular files and their bytes below `dir`.
void countFiles(const std::string& dir, Dataset* d) {
  DIR* dp = opendir(dir.c_str());
  if (!dp) die("opendir " + dir + ": " + strerror(errno));
  while (struct dirent* e = readdir(dp)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) die("lstat " + path + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      countFiles(path, d);
    } else if (S_ISREG(st.st_mode)) {
      d->files++;
      d->bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  closedir(dp);
}

double mibs(double bytes_per_s) { return bytes_per_s / static_cast<double>(kMiB); }

// `files` files of 1 to 8 KiB below `dir`, 1,000 to a directory, in
// directories d<i>/e<j> with at most 20 e<j> in each d<i>.
Dataset makeManySmall(const std::string& dir, int files, uint64_t seed) {
  bench::Rng rng{seed};
  Dataset d;
  for (int i = 0; i < files; i++) {
    const int leaf = i / 1000;
    const std::string sub = dir + "/d" + std::to_string(leaf / 20) + "/e" + std::to_string(leaf % 20);
    if (i % 1000 == 0) std::filesystem::create_directories(sub);
    const uint64_t size = rng.range(1024, 8 * 1024);
    bench::writeRandomFile(sub + "/f" + std::to_string(i), size, rng);
    d.bytes += size;
    d.files++;
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int many = 0, runs = 1;
  bench::Harness h("restore_bench");
  h.options()
      .Add("--many", &many, "N files of 1-8 KiB instead of the mixed set")
      .Add("--runs", &runs, "restores to time (default 1)");
  h.WorkOption("--work", /*keep=*/true, "reuse (or make) the data set and repository in DIR, and keep them");
  h.Start(argc, argv);
  runs = std::max(1, runs);
  uint64_t mb = 1024;
  if (const char* v = getenv("PELMAR_BENCH_MB"); v && *v) mb = std::max<uint64_t>(1, strtoull(v, nullptr, 10));
  const int small_files = static_cast<int>(std::max<uint64_t>(100, std::min<uint64_t>(3000, 3000 * mb / 1024)));

  const std::string work = h.work().path();
  auto pelmar = [&](const std::string& repo, const std::vector<std::string>& args) {
    return h.pelmar().Must(args, {.repo = repo});
  };
  const std::string data = work + "/data", repo = work + "/repo", target = work + "/restored";
  const std::string id_file = work + "/snapshot-id";

  // A kept work directory holds the set's description and the snapshot ID.
  Dataset set;
  std::string id;
  if (FILE* f = fopen(id_file.c_str(), "r")) {
    char buf[65] = {};
    unsigned long long files = 0, bytes = 0;
    if (fscanf(f, "%64s %llu %llu", buf, &files, &bytes) == 3) {
      id = buf;
      set.files = files;
      set.bytes = bytes;
    }
    fclose(f);
  }
  if (id.empty()) {
    if (many > 0) {
      printf("data set: %d files of 1-8 KiB in about %d directories, in %s\n", many, (many + 999) / 1000,
             work.c_str());
      fflush(stdout);
      set = makeManySmall(data, many, 0x243F6A8885A308D3ULL);
    } else {
      printf("data set: %llu MiB in files of 1-50 MiB, %d files of 1-64 KiB, in %s\n",
             static_cast<unsigned long long>(mb), small_files, work.c_str());
      fflush(stdout);
      set = bench::makeDataset(data, mb * kMiB, small_files, 0x243F6A8885A308D3ULL);
    }
    printf("generated %llu files, %.1f MiB\n", static_cast<unsigned long long>(set.files),
           static_cast<double>(set.bytes) / kMiB);
    pelmar(repo, {"init"});
    const ProgramResult backup = pelmar(repo, {"backup", data});
    id = bench::snapshotID(backup.out);
    if (id.empty()) die("no snapshot ID in the backup's output:\n" + backup.out);
    printf("backup: %.2f s, %.1f MiB/s\n", backup.wall, mibs(static_cast<double>(set.bytes) / backup.wall));
    if (FILE* f = fopen(id_file.c_str(), "w")) {
      fprintf(f, "%s %llu %llu\n", id.c_str(), static_cast<unsigned long long>(set.files),
              static_cast<unsigned long long>(set.bytes));
      fclose(f);
    }
  } else {
    printf("reusing %s: %llu files, %.1f MiB\n", work.c_str(), static_cast<unsigned long long>(set.files),
           static_cast<double>(set.bytes) / kMiB);
  }

  // Fixed cost of any command: start, open, derive the password's key.
  const std::string empty = work + "/empty-repo";
  std::error_code ec;
  std::filesystem::remove_all(empty, ec);
  pelmar(empty, {"init"});
  const ProgramResult startup = pelmar(empty, {"fsck", "all"});
  printf("start-up (fsck of an empty repository): %.3f s\n", startup.wall);

  ProgramResult restore;
  for (int run = 0; run < runs; run++) {
    std::filesystem::remove_all(target, ec);
    restore = pelmar(repo, {"restore", id, target});
    Dataset got;
    countFiles(target, &got);
    if (got.files != set.files || got.bytes != set.bytes) {
      die("restored " + std::to_string(got.files) + " files of " + std::to_string(got.bytes) + " bytes, want " +
          std::to_string(set.files) + " of " + std::to_string(set.bytes));
    }
    printf("restore: %.2f s wall (user %.2f s, sys %.2f s), peak RSS %.1f MiB, %.0f files/s\n", restore.wall,
           restore.user, restore.sys, static_cast<double>(restore.peak_rss_kib) / 1024,
           static_cast<double>(set.files) / restore.wall);
    fflush(stdout);
  }
  std::filesystem::remove_all(target, ec);

  bench::Report& report = h.report();
  report.Figure("restore, files per second", static_cast<double>(set.files) / restore.wall, "files/s", {}, 0);
  report.Figure("restore, peak RSS", static_cast<double>(restore.peak_rss_kib) / 1024, "MiB", {}, 0);
  if (many == 0) {
    const CryptoRates c = bench::measureCrypto(/*with_hmac=*/false);
    const double ceiling = 1.0 / (3.0 / c.sha + 1.0 / c.aes);
    const double whole = static_cast<double>(set.bytes) / restore.wall;
    const double net_time = std::max(1e-9, restore.wall - startup.wall);
    const double net = static_cast<double>(set.bytes) / net_time;
    printf("\nsingle core: SHA-256 %.1f MiB/s, AES-256-CTR %.1f MiB/s\n", mibs(c.sha), mibs(c.aes));
    printf("one-core ceiling 1/(3/sha + 1/aes): %.1f MiB/s\n", mibs(ceiling));
    printf("restore throughput: %.1f MiB/s, fraction of ceiling %.3f\n", mibs(whole), whole / ceiling);
    printf("without start-up:   %.1f MiB/s, fraction of ceiling %.3f (goal >= 0.7)\n", mibs(net), net / ceiling);
    report.Figure("restore, throughput", mibs(whole), "MiB/s", {}, 1);
    report.Figure("restore without start-up, of the one-core ceiling", net / ceiling, "", bench::AtLeast(0.7), 3);
  }
  return h.Finish();
}
