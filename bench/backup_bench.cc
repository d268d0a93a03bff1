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
// Usage: backup_bench [--mib=N] [--small=N] [--keep]
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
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
#include <thread>
#include <vector>

#include "backend/local.h"
#include "kolvar/archiver.h"
#include "kolvar/key.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "bench";
constexpr uint64_t kMiB = 1024 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  if (fd < 0) {
    perror(path.c_str());
    exit(1);
  }
  std::vector<uint64_t> buf(kMiB / 8);
  while (size > 0) {
    for (uint64_t& w : buf) w = rng.next();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, kMiB));
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      perror("write");
      exit(1);
    }
    size -= n;
  }
  close(fd);
}

// Returns the total bytes written.
uint64_t makeDataset(const std::string& dir, uint64_t big_bytes, int small_files) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  uint64_t total = 0;
  std::filesystem::create_directories(dir + "/big");
  for (int i = 0; total < big_bytes; i++) {
    uint64_t size = std::min(rng.range(1 * kMiB, 50 * kMiB), big_bytes - total);
    writeRandomFile(dir + "/big/file" + std::to_string(i), size, rng);
    total += size;
  }
  for (int i = 0; i < small_files; i++) {
    std::string sub = dir + "/small/d" + std::to_string(i / 100);
    std::filesystem::create_directories(sub);
    uint64_t size = rng.range(1024, 64 * 1024);
    writeRandomFile(sub + "/f" + std::to_string(i), size, rng);
    total += size;
  }
  return total;
}

struct RunOutcome {
  int status = -1;
  double wall = 0;
  long maxrss_kib = 0;
  std::string out;
};

// Runs the pelmar binary, standard output captured; standard error goes
// to ours unless `quiet`.
RunOutcome runPelmar(const std::vector<std::string>& args, bool quiet = false) {
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    perror("pipe");
    exit(1);
  }
  std::vector<std::string> argv_s = {PELMAR_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
    }
    close(pipefd[0]);
    close(pipefd[1]);
    setenv("KOLVAR_PASSWORD", kPassword, 1);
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
  r.maxrss_kib = ru.ru_maxrss;
  return r;
}

std::string snapshotID(const std::string& out) {
  const std::string tag = "\nsnapshot ";
  size_t p = out.find(tag);
  if (p == std::string::npos) return "";
  return out.substr(p + tag.size(), 64);
}

std::string lineWith(const std::string& out, const std::string& prefix) {
  size_t p = out.find(prefix);
  if (p == std::string::npos) return "";
  return out.substr(p, out.find('\n', p) - p);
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
  double sha, aes, hmac;
};

CryptoRates measureCrypto() {
  const size_t len = 4 * kMiB;
  std::vector<unsigned char> in(len, 0x5a), out(len + 64);
  unsigned char key[32] = {1}, iv[16] = {2}, md[32];
  unsigned int mdlen = 0;
  CryptoRates r{};
  r.sha = rate(len, [&] { EVP_Digest(in.data(), len, md, &mdlen, EVP_sha256(), nullptr); });
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
  r.aes = rate(len, [&] {
    int outl = 0;
    EVP_EncryptUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(len));
  });
  EVP_CIPHER_CTX_free(ctx);
  r.hmac = rate(len, [&] { HMAC(EVP_sha256(), key, 32, in.data(), len, md, &mdlen); });
  return r;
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
  uint64_t mib = 1024;
  int small = 3000;
  bool keep = false;
  if (const char* e = getenv("PELMAR_BENCH_MIB")) mib = strtoull(e, nullptr, 10);
  if (const char* e = getenv("PELMAR_BENCH_SMALL")) small = atoi(e);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.starts_with("--mib=")) mib = strtoull(a.c_str() + 6, nullptr, 10);
    if (a.starts_with("--small=")) small = atoi(a.c_str() + 8);
    if (a == "--keep") keep = true;
  }

  const char* tmpenv = getenv("TMPDIR");
  std::string tmpl = std::string(tmpenv && *tmpenv ? tmpenv : "/tmp") + "/pelmar-backup-bench-XXXXXX";
  std::vector<char> tbuf(tmpl.begin(), tmpl.end());
  tbuf.push_back('\0');
  if (!mkdtemp(tbuf.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string root = tbuf.data();
  const std::string data = root + "/data";

  printf("data set: %llu MiB in files of 1-50 MiB, %d files of 1-64 KiB, in %s\n",
         static_cast<unsigned long long>(mib), small, data.c_str());
  const uint64_t total = makeDataset(data, mib * kMiB, small);
  sync();  // the data set's own dirty pages must not be charged to the backup's syncs
  printf("data set: %.1f MiB\n", static_cast<double>(total) / kMiB);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const CryptoRates cr = measureCrypto();
  const double per_byte = 2.0 / cr.sha + 1.0 / cr.hmac + 1.0 / cr.aes;
  const double core_rate = 1.0 / per_byte;
  const unsigned used = std::min(cores, 8u);
  const double ideal = core_rate * used;
  printf("single core: SHA-256 %.0f MiB/s, AES-256-CTR %.0f MiB/s, HMAC-SHA256 %.0f MiB/s\n", cr.sha / kMiB,
         cr.aes / kMiB, cr.hmac / kMiB);
  printf("unavoidable work: %.0f MiB/s per core, %.0f MiB/s on %u of %u cores\n", core_rate / kMiB, ideal / kMiB,
         used, cores);

  const std::string repo = root + "/repo";
  RunOutcome init = runPelmar({"-r", repo, "init"});
  if (init.status != 0) {
    fprintf(stderr, "init failed (%d)\n", init.status);
    return 1;
  }

  // Start-up alone: opening the repository and deriving the key from the
  // password (scrypt), then the command refuses its missing arguments.
  const double startup = runPelmar({"-r", repo, "backup"}, true).wall;
  printf("start-up (open repository, derive key): %.3f s\n", startup);

  RunOutcome first = runPelmar({"-r", repo, "backup", data});
  if (first.status != 0) {
    fprintf(stderr, "backup failed (%d)\n%s", first.status, first.out.c_str());
    return 1;
  }
  const double tput = static_cast<double>(total) / first.wall;
  const double tput_run = static_cast<double>(total) / (first.wall - startup);
  printf("first backup: %.2f s wall (%s), peak RSS %.0f MiB\n", first.wall,
         lineWith(first.out, "duration:").c_str(), static_cast<double>(first.maxrss_kib) / 1024);
  printf("  throughput: %.0f MiB/s, %.2f of the unavoidable-work rate (goal >= 0.60)\n", tput / kMiB,
         tput / ideal);
  printf("  without start-up: %.0f MiB/s, %.2f of the unavoidable-work rate\n", tput_run / kMiB, tput_run / ideal);
  printf("  peak RSS: %.0f MiB (goal < 400 MiB)\n", static_cast<double>(first.maxrss_kib) / 1024);

  const std::string parent = snapshotID(first.out);
  RunOutcome second = runPelmar({"-r", repo, "backup", data, parent});
  if (second.status != 0) {
    fprintf(stderr, "second backup failed (%d)\n%s", second.status, second.out.c_str());
    return 1;
  }
  printf("second backup (parent %.8s): %.3f s wall, peak RSS %.0f MiB\n", parent.c_str(), second.wall,
         static_cast<double>(second.maxrss_kib) / 1024);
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

  if (!keep) {
    std::filesystem::remove_all(root);
  } else {
    printf("kept %s\n", root.c_str());
  }
  return 0;
}
