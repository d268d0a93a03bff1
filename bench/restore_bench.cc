// Whole-program benchmark of `pelmar restore`.
//
// Makes a data set of incompressible files in a temporary directory: files
// of 1 to 50 MiB adding up to PELMAR_BENCH_MB MiB (default 1024) and 3,000
// files of 1 to 64 KiB (fewer for a data set under 1024 MiB, in proportion,
// at least 100). Creates a local repository and backs the set up with the
// real binary, then times `pelmar restore` into an empty directory and
// checks that every byte arrived.
//
// A restore is single-threaded, and every restored byte is hashed with
// SHA-256 three times (the backend's check of the stored name, the
// authentication tag, the plaintext's check against its ID) and decrypted
// once with AES-256-CTR. The bench measures this machine's single-core rate
// of both and prints the restore's throughput as a fraction of
// 1 / (3/sha + 1/aes), the best one core can do on that work (goal >= 0.7).
// The process's fixed start-up cost (password derivation, opening the
// repository) is measured with `pelmar fsck all` on an empty repository and
// reported apart.
//
// Usage: restore_bench [--keep]   (PELMAR_BENCH_MB=N for a smaller set)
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

namespace {

using bench::CryptoRates;
using bench::Dataset;
using bench::die;
using bench::kMiB;
using bench::RunOutcome;

// Runs the pelmar binary against `repo`, standard output captured.
RunOutcome runPelmar(const std::string& repo, const std::vector<std::string>& args) {
  return bench::runPelmar(args, {.repo = repo});
}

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

void mustSucceed(const RunOutcome& r, const std::string& what) {
  if (r.status != 0) die(what + " failed with status " + std::to_string(r.status) + ":\n" + r.out);
}

double mibs(double bytes_per_s) { return bytes_per_s / static_cast<double>(kMiB); }

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--keep") {
      keep = true;
    } else {
      die(std::string("unknown argument ") + argv[i] + " (usage: restore_bench [--keep])");
    }
  }
  uint64_t mb = 1024;
  if (const char* v = getenv("PELMAR_BENCH_MB"); v && *v) mb = std::max<uint64_t>(1, strtoull(v, nullptr, 10));
  const int small_files = static_cast<int>(std::max<uint64_t>(100, std::min<uint64_t>(3000, 3000 * mb / 1024)));

  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmar-restore-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp: " + std::string(strerror(errno)));
  const std::string work = tmpl;
  const std::string data = work + "/data", repo = work + "/repo", target = work + "/restored";

  printf("data set: %llu MiB in files of 1-50 MiB, %d files of 1-64 KiB, in %s\n",
         static_cast<unsigned long long>(mb), small_files, work.c_str());
  fflush(stdout);
  const Dataset set = bench::makeDataset(data, mb * kMiB, small_files, 0x243F6A8885A308D3ULL);
  printf("generated %llu files, %.1f MiB\n", static_cast<unsigned long long>(set.files),
         static_cast<double>(set.bytes) / kMiB);

  mustSucceed(runPelmar(repo, {"init"}), "init");
  RunOutcome backup = runPelmar(repo, {"backup", data});
  mustSucceed(backup, "backup");
  const std::string id = bench::snapshotID(backup.out);
  if (id.empty()) die("no snapshot ID in the backup's output:\n" + backup.out);
  printf("backup: %.2f s, %.1f MiB/s\n", backup.wall, mibs(static_cast<double>(set.bytes) / backup.wall));

  // Fixed cost of any command: start, open, derive the password's key.
  const std::string empty = work + "/empty-repo";
  mustSucceed(runPelmar(empty, {"init"}), "init");
  RunOutcome startup = runPelmar(empty, {"fsck", "all"});
  mustSucceed(startup, "fsck all");

  RunOutcome restore = runPelmar(repo, {"restore", id, target});
  mustSucceed(restore, "restore");
  Dataset got;
  countFiles(target, &got);
  if (got.files != set.files || got.bytes != set.bytes) {
    die("restored " + std::to_string(got.files) + " files of " + std::to_string(got.bytes) + " bytes, want " +
        std::to_string(set.files) + " of " + std::to_string(set.bytes));
  }

  const CryptoRates c = bench::measureCrypto(/*with_hmac=*/false);
  const double ceiling = 1.0 / (3.0 / c.sha + 1.0 / c.aes);
  const double whole = static_cast<double>(set.bytes) / restore.wall;
  const double net_time = std::max(1e-9, restore.wall - startup.wall);
  const double net = static_cast<double>(set.bytes) / net_time;

  printf("\nsingle core: SHA-256 %.1f MiB/s, AES-256-CTR %.1f MiB/s\n", mibs(c.sha), mibs(c.aes));
  printf("one-core ceiling 1/(3/sha + 1/aes): %.1f MiB/s\n", mibs(ceiling));
  printf("start-up (fsck of an empty repository): %.3f s\n", startup.wall);
  printf("restore: %.2f s wall (user %.2f s, sys %.2f s), peak RSS %.1f MiB\n", restore.wall, restore.user,
         restore.sys, static_cast<double>(restore.maxrss_kib) / 1024);
  printf("restore throughput: %.1f MiB/s, fraction of ceiling %.3f\n", mibs(whole), whole / ceiling);
  printf("without start-up:   %.1f MiB/s, fraction of ceiling %.3f (goal >= 0.7)\n", mibs(net), net / ceiling);

  if (keep) {
    printf("kept %s\n", work.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  return 0;
}
