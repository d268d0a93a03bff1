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
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "bench";
constexpr uint64_t kMiB = 1024 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "restore_bench: %s\n", what.c_str());
  exit(1);
}

// xorshift64*: fast incompressible bytes.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  uint64_t range(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

void writeRandomFile(const std::string& path, uint64_t size, Rng& rng) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path + ": " + strerror(errno));
  std::vector<uint64_t> buf(kMiB / 8);
  while (size > 0) {
    for (uint64_t& w : buf) w = rng.next();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, kMiB));
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("write " + path + ": " + strerror(errno));
    size -= n;
  }
  close(fd);
}

struct Dataset {
  uint64_t bytes = 0;
  uint64_t files = 0;
};

Dataset makeDataset(const std::string& dir, uint64_t big_bytes, int small_files) {
  Rng rng{0x243F6A8885A308D3ULL};
  Dataset d;
  std::filesystem::create_directories(dir + "/big");
  for (int i = 0; d.bytes < big_bytes; i++) {
    uint64_t size = std::min(rng.range(1 * kMiB, 50 * kMiB), big_bytes - d.bytes);
    writeRandomFile(dir + "/big/file" + std::to_string(i), size, rng);
    d.bytes += size;
    d.files++;
  }
  for (int i = 0; i < small_files; i++) {
    std::string sub = dir + "/small/d" + std::to_string(i / 100);
    std::filesystem::create_directories(sub);
    uint64_t size = rng.range(1024, 64 * 1024);
    writeRandomFile(sub + "/f" + std::to_string(i), size, rng);
    d.bytes += size;
    d.files++;
  }
  return d;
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

struct RunOutcome {
  int status = -1;
  double wall = 0;
  double user = 0, sys = 0;
  long maxrss_kib = 0;
  std::string out;
};

// Runs the pelmar binary against `repo`, standard output captured.
RunOutcome runPelmar(const std::string& repo, const std::vector<std::string>& args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) die("pipe");
  std::vector<std::string> argv_s = {PELMAR_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    setenv("KOLVAR_PASSWORD", kPassword, 1);
    setenv("KOLVAR_REPOSITORY", repo.c_str(), 1);
    execv(PELMAR_BINARY, argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  RunOutcome r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.wall = seconds(Clock::now() - start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  r.sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  r.maxrss_kib = ru.ru_maxrss;
  return r;
}

void mustSucceed(const RunOutcome& r, const std::string& what) {
  if (r.status != 0) die(what + " failed with status " + std::to_string(r.status) + ":\n" + r.out);
}

std::string snapshotID(const std::string& out) {
  const std::string tag = "\nsnapshot ";
  size_t p = out.find(tag);
  if (p == std::string::npos) return "";
  return out.substr(p + tag.size(), 64);
}

// Bytes per second of `f` over a buffer of `len` bytes, run for ~0.5 s.
template <typename F>
double rate(size_t len, F f) {
  size_t done = 0;
  const auto start = Clock::now();
  while (seconds(Clock::now() - start) < 0.5) {
    f();
    done += len;
  }
  return static_cast<double>(done) / seconds(Clock::now() - start);
}

struct CryptoRates {
  double sha = 0, aes = 0;
};

CryptoRates measureCrypto() {
  const size_t len = 4 * kMiB;
  std::vector<unsigned char> in(len, 0x5a), out(len + 64);
  unsigned char key[32] = {1}, iv[16] = {2}, md[32];
  unsigned int mdlen = 0;
  CryptoRates r;
  r.sha = rate(len, [&] { EVP_Digest(in.data(), len, md, &mdlen, EVP_sha256(), nullptr); });
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
  r.aes = rate(len, [&] {
    int outl = 0;
    EVP_DecryptUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(len));
  });
  EVP_CIPHER_CTX_free(ctx);
  return r;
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
  const Dataset set = makeDataset(data, mb * kMiB, small_files);
  printf("generated %llu files, %.1f MiB\n", static_cast<unsigned long long>(set.files),
         static_cast<double>(set.bytes) / kMiB);

  mustSucceed(runPelmar(repo, {"init"}), "init");
  RunOutcome backup = runPelmar(repo, {"backup", data});
  mustSucceed(backup, "backup");
  const std::string id = snapshotID(backup.out);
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

  const CryptoRates c = measureCrypto();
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
