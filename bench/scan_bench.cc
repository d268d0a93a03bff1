// Benchmark of the archiver's scan of one large directory.
//
// Makes PELMAR_BENCH_FILES empty files (default 400,000) in one directory,
// created in an order unrelated to their names, and times Archiver::LoadTree
// over it in this process against a fresh local repository. The scan must
// grow linearly with the number of entries: it prints the time for the
// whole directory and for a quarter of it, and their ratio (about 4 when
// linear, 16 when quadratic). Goal: 400,000 entries in under 5 s.
//
// Usage: scan_bench [--keep]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "backend/local.h"
#include "bench/bench_util.h"
#include "kolvar/archiver.h"
#include "kolvar/key.h"

namespace {

// `n` empty files in a new directory `dir`, named f000000.. and created in a
// scattered order.
void makeFiles(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0) bench::die("open " + dir);
  for (int i = 0; i < n; i++) {
    char name[32];
    snprintf(name, sizeof name, "f%07d", static_cast<int>((static_cast<int64_t>(i) * 7919) % n));
    int fd = ::openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) bench::die(std::string("create ") + name);
    ::close(fd);
  }
  ::close(dfd);
}

double scan(const std::string& repo, const std::string& dir) {
  auto be = backend::CreateLocal(repo);
  if (!be.ok()) bench::die(be.error().text());
  kolvar::keys k;
  for (size_t i = 0; i < k.Sign.size(); i++) k.Sign[i] = static_cast<uint8_t>(i), k.Encrypt[i] = 1;
  auto key = kolvar::Key::WithMaster(k);
  auto arch = kolvar::NewArchiver(**be, *key);
  if (!arch.ok()) bench::die(arch.error().text());
  const auto start = bench::Clock::now();
  auto tree = (*arch)->LoadTree(dir, backend::ID());
  const double took = bench::seconds(bench::Clock::now() - start);
  if (!tree.ok()) bench::die(tree.error().text());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc > 1 && std::strcmp(argv[1], "--keep") == 0;
  const char* env = std::getenv("PELMAR_BENCH_FILES");
  const int n = env ? std::atoi(env) : 400000;
  char tmpl[] = "/tmp/pelmar-scan-bench-XXXXXX";
  if (!mkdtemp(tmpl)) bench::die("mkdtemp");
  const std::string root = tmpl;

  makeFiles(root + "/all", n);
  makeFiles(root + "/quarter", n / 4);
  const double quarter = scan(root + "/repo-quarter", root + "/quarter");
  const double all = scan(root + "/repo-all", root + "/all");
  printf("scan of %d entries in one directory: %.2f s (goal < 5 s)\n", n, all);
  printf("scan of %d entries: %.2f s; ratio %.1f (4 when linear, 16 when quadratic)\n", n / 4, quarter,
         all / quarter);
  if (!keep) std::filesystem::remove_all(root);
  return 0;
}
