// Sources the kernel's path limits and file quirks make hard: trees deeper
// than PATH_MAX, and files under /proc that refuse large reads. The real
// binary backs them up and restores them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using testutil::TempDir;

// Makes `levels` nested directories of 200-byte names below `root`, each
// holding a file "f" with its depth as text, through descriptors (the whole
// path is too long for one call). Returns the total path length.
size_t makeDeepTree(const std::string& root, int levels) {
  const std::string name(200, 'd');
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  size_t len = root.size();
  for (int i = 0; i < levels; i++) {
    EXPECT_EQ(0, ::mkdirat(fd, name.c_str(), 0755));
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(sub, 0);
    ::close(fd);
    fd = sub;
    len += 1 + name.size();
    int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(f, 0);
    const std::string text = std::to_string(i);
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(f, text.data(), text.size()));
    ::close(f);
  }
  ::close(fd);
  return len;
}

// The depths found below `root` by following the chain of 200-byte names,
// reading each level's "f".
std::vector<std::string> readDeepTree(const std::string& root) {
  std::vector<std::string> found;
  const std::string name(200, 'd');
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return found;
  for (;;) {
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    if (sub < 0) break;
    fd = sub;
    int f = ::openat(fd, "f", O_RDONLY);
    char buf[32];
    ssize_t n = f >= 0 ? ::read(f, buf, sizeof buf) : -1;
    if (f >= 0) ::close(f);
    found.emplace_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?");
  }
  ::close(fd);
  return found;
}

TEST(LongPaths, TreeDeeperThanPathMaxIsBackedUpAndRestoredWhole) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string src = tmp / "src";
  testutil::MakeDirs(src);
  const int levels = 45;
  ASSERT_GT(makeDeepTree(src, levels), static_cast<size_t>(2 * PATH_MAX));
  // Sorted after the deep chain: must not be lost behind it.
  testutil::WriteFile(src + "/zz_after", "after\n");

  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  e2e::Saved saved = e2e::Backup(repo, src);
  ASSERT_FALSE(saved.id.empty());

  testutil::RunResult fsck = e2e::Pelmar(repo, {"fsck", "all"});
  EXPECT_EQ(0, fsck.status) << fsck.err;

  const std::string out = tmp / "out";
  testutil::RunResult r = e2e::Pelmar(repo, {"restore", saved.id, out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  std::vector<std::string> want;
  for (int i = 0; i < levels; i++) want.push_back(std::to_string(i));
  EXPECT_EQ(want, readDeepTree(out + "/src"));
  EXPECT_EQ("after\n", testutil::ReadFile(out + "/src/zz_after"));

  testutil::RunResult ls = e2e::Pelmar(repo, {"ls", saved.id});
  EXPECT_EQ(0, ls.status) << ls.err;
  EXPECT_NE(std::string::npos, ls.out.find("src/zz_after"));
}

// Files under /proc/sys answer a read of more than a few MiB with ENOMEM;
// their size shows as 0, so they are read as small files.
TEST(KernelFiles, ProcSysDirectoryIsBackedUp) {
  const std::string src = "/proc/sys/kernel/random";
  struct stat st;
  if (::stat((src + "/boot_id").c_str(), &st) != 0) GTEST_SKIP() << "no " << src << " here";
  TempDir tmp;
  const std::string repo = tmp / "repo";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  e2e::Saved saved = e2e::Backup(repo, src);
  ASSERT_FALSE(saved.id.empty());
  const std::string out = tmp / "out";
  ASSERT_EQ(0, e2e::Pelmar(repo, {"restore", saved.id, out}).status);
  EXPECT_EQ(testutil::ReadFile(src + "/boot_id"), testutil::ReadFile(out + "/random/boot_id"));
}

}  // namespace
