// Helpers shared by the whole-program benchmarks (backup_bench, restore_bench):
// a generator of incompressible data sets, a runner for the real pelmar
// binary that reports its wall time and resource use, and this machine's
// single-core rates of the cryptographic work every stored byte costs.
//
// Each benchmark is a single-threaded executable of its own; nothing here is
// meant to be called from more than one thread. Failures to set up (a file
// that cannot be written, a pipe that cannot be made) end the process with a
// message, since a benchmark cannot go on without its fixture.
//
// REQUIRES: PELMAR_BINARY is defined as the path of the pelmar executable.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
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

namespace bench {

using Clock = std::chrono::steady_clock;
inline constexpr const char* kPassword = "bench";
inline constexpr uint64_t kMiB = 1024 * 1024;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Prints "<program>: <what>" to standard error and exits with status 1.
[[noreturn]] inline void die(const std::string& what) {
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  exit(1);
}

// A new directory "<TMPDIR or /tmp>/pelmar-<name>-XXXXXX"; ends the process
// when it cannot be made.
inline std::string makeTempDir(const std::string& name) {
  const char* tmpenv = getenv("TMPDIR");
  std::string tmpl = std::string(tmpenv && *tmpenv ? tmpenv : "/tmp") + "/pelmar-" + name + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp " + tmpl + ": " + strerror(errno));
  return tmpl;
}

// The data-set size options every whole-program benchmark takes:
// PELMAR_BENCH_MIB and PELMAR_BENCH_SMALL, overridden by --mib=N and
// --small=N. Other arguments are left to `extra`, which returns whether it
// took one.
struct DatasetArgs {
  uint64_t mib = 1024;
  int small = 3000;
  bool keep = false;
};
template <typename Extra>
DatasetArgs parseDatasetArgs(int argc, char** argv, Extra extra) {
  DatasetArgs d;
  if (const char* e = getenv("PELMAR_BENCH_MIB")) d.mib = strtoull(e, nullptr, 10);
  if (const char* e = getenv("PELMAR_BENCH_SMALL")) d.small = atoi(e);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.starts_with("--mib=")) {
      d.mib = strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.starts_with("--small=")) {
      d.small = atoi(a.c_str() + 8);
    } else if (a == "--keep") {
      d.keep = true;
    } else {
      (void)extra(a);
    }
  }
  return d;
}

// xorshift64*: fast incompressible bytes. `s` must not be zero.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  // Uniform enough in [lo, hi] for sizing files.
  uint64_t range(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

// Writes `size` bytes from `rng` to a new (or truncated) file at `path`.
inline void writeRandomFile(const std::string& path, uint64_t size, Rng& rng) {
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

// Fills `dir` with "big/file<i>", files of 1 to 50 MiB adding up to
// `big_bytes` (the last one cut short), then `small_files` files of 1 to
// 64 KiB as "small/d<i/100>/f<i>". The same `seed` gives the same set.
inline Dataset makeDataset(const std::string& dir, uint64_t big_bytes, int small_files, uint64_t seed) {
  Rng rng{seed};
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

struct RunOutcome {
  int status = -1;  // exit status, or 128 + signal number
  double wall = 0;  // seconds from fork to reaping
  double user = 0, sys = 0;  // CPU seconds of the child
  long maxrss_kib = 0;
  std::string out;  // everything written to standard output
};

struct RunOptions {
  // If not empty, given to the child as KOLVAR_REPOSITORY.
  std::string repo;
  // Sends the child's standard error to /dev/null instead of ours.
  bool quiet = false;
  // The program to run; empty: this build's pelmar.
  std::string binary;
  // If not empty, the child's standard error goes to this file (made or
  // truncated) instead.
  std::string errfile;
};

// Runs the pelmar binary with `args` and KOLVAR_PASSWORD set to kPassword,
// its standard output captured, and waits for it to end.
inline RunOutcome runPelmar(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  int pipefd[2];
  if (pipe(pipefd) != 0) die(std::string("pipe: ") + strerror(errno));
  const std::string binary = opts.binary.empty() ? std::string(PELMAR_BINARY) : opts.binary;
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) die(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    dup2(pipefd[1], 1);
    if (opts.quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
    } else if (!opts.errfile.empty()) {
      int errfd = open(opts.errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (errfd >= 0) dup2(errfd, 2);
    }
    close(pipefd[0]);
    close(pipefd[1]);
    setenv("KOLVAR_PASSWORD", kPassword, 1);
    if (!opts.repo.empty()) setenv("KOLVAR_REPOSITORY", opts.repo.c_str(), 1);
    execv(binary.c_str(), argv.data());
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

// The 64-hex-digit ID from the "snapshot <id> saved" line of a backup's
// output, or "" if there is none.
inline std::string snapshotID(const std::string& out) {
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

// Bytes per second on one core, over 4 MiB buffers. AES-256-CTR encryption
// and decryption are the same operation, so `aes` stands for either.
struct CryptoRates {
  double sha = 0, aes = 0;
  double hmac = 0;  // HMAC-SHA256; left 0 unless asked for
};

// Measures SHA-256 and AES-256-CTR, and HMAC-SHA256 if `with_hmac`; each
// takes about half a second.
inline CryptoRates measureCrypto(bool with_hmac) {
  const size_t len = 4 * kMiB;
  std::vector<unsigned char> in(len, 0x5a), out(len + 64);
  unsigned char key[32] = {1}, iv[16] = {2}, md[32];
  unsigned int mdlen = 0;
  CryptoRates r;
  r.sha = rate(len, [&] { EVP_Digest(in.data(), len, md, &mdlen, EVP_sha256(), nullptr); });
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
  r.aes = rate(len, [&] {
    int outl = 0;
    EVP_EncryptUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(len));
  });
  EVP_CIPHER_CTX_free(ctx);
  if (with_hmac) r.hmac = rate(len, [&] { HMAC(EVP_sha256(), key, 32, in.data(), len, md, &mdlen); });
  return r;
}

}  // namespace bench
