// Helpers shared by the benchmarks: a generator of incompressible data sets,
// the snapshot ID a backup printed, and this machine's single-core rates of
// the cryptographic work every stored byte costs. The whole-program
// benchmarks run pelmar through harness.h.
//
// Each benchmark is a single-threaded executable of its own; nothing here is
// meant to be called from more than one thread. Failures to set up (a file
// that cannot be written) end the process with a message, since a benchmark
// cannot go on without its fixture.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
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

// The data-set options every whole-program benchmark of a mixed set takes
// (harness.h: --mib, --small, and --keep).
struct DatasetArgs {
  uint64_t mib = 1024;
  int small = 3000;
  bool keep = false;
};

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
