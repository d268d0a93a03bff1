// The local map cache through the real binary: where it lives, that backups
// with it and with --no-cache store and list the same, and that a damaged
// cache is rebuilt without the backup noticing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/id.h"
#include "backend/local.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"
#include "tests/background.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using testutil::RunResult;

class CacheCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::InitRepo(repo_);
    testutil::MakeDirs(src_);
    for (int i = 0; i < 20; i++) {
      testutil::WriteFile(src_ + "/f" + std::to_string(i), testutil::RandomBytes(1000 + 50 * i, 10 + i));
    }
    key_ = e2e::UnlockRepo(repo_);
    ASSERT_TRUE(key_);
  }

  // pelmar with XDG_CACHE_HOME set to `cache_home`.
  RunResult run(const std::vector<std::string>& args, const std::string& cache_home) {
    testutil::RunOptions o = e2e::RepoEnv(repo_);
    o.env["XDG_CACHE_HOME"] = cache_home;
    return testutil::RunPelmar(args, o);
  }

  std::string backup(const std::vector<std::string>& extra, const std::string& cache_home) {
    std::vector<std::string> args = {"backup", src_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run(args, cache_home);
    EXPECT_EQ(0, r.status) << r.err;
    return e2e::SavedID(r);
  }

  // The records of snapshot `id`'s map.
  std::vector<kolvar::Blob> mapOf(const std::string& id) {
    auto be = backend::OpenLocal(repo_);
    EXPECT_TRUE(be.ok());
    kolvar::ContentHandler ch(**be, *key_);
    auto sn = ch.LoadSnapshot(*backend::ParseID(id));
    EXPECT_TRUE(sn.ok()) << sn.error().text();
    return sn.ok() ? (*sn)->bl->Records() : std::vector<kolvar::Blob>{};
  }

  // The one table below `cache_home`, or "".
  std::string tableIn(const std::string& cache_home) {
    const std::string root = cache_home + "/pelmar";
    std::vector<std::string> dirs = e2e::ListDir(root);
    if (dirs.size() != 1) return "";
    EXPECT_EQ(32u, dirs[0].size()) << dirs[0];
    return root + "/" + dirs[0] + "/maps.table";
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  size_t count(const std::string& kind) { return e2e::ObjectFiles(repo_, kind).size(); }

  testutil::TempDir dir_;
  const std::string repo_ = dir_ / "repo";
  const std::string src_ = dir_ / "src";
  const std::string cache_ = dir_ / "cache";
  std::shared_ptr<kolvar::Key> key_;
};

// A file's content that only an older snapshot than the parent holds is
// found with and without the cache, and the two runs' maps list the same.
TEST_F(CacheCommand, BackupsWithAndWithoutTheCacheStoreAndListTheSame) {
  const std::string first = backup({}, cache_);
  ASSERT_FALSE(first.empty());
  const std::string kept = testutil::ReadFile(src_ + "/f3");
  ASSERT_EQ(0, unlink((src_ + "/f3").c_str()));
  const std::string second = backup({first}, cache_);
  ASSERT_FALSE(second.empty());
  testutil::WriteFile(src_ + "/again", kept);
  const size_t data = count("data");

  const std::string uncached = backup({second, "--no-cache"}, dir_ / "unused");
  EXPECT_EQ(data, count("data"));
  EXPECT_FALSE(exists(dir_ / "unused"));
  const size_t trees = count("trees");
  const std::string cached = backup({second}, cache_);
  EXPECT_EQ(data, count("data"));
  EXPECT_EQ(trees, count("trees"));
  const std::vector<kolvar::Blob> a = mapOf(uncached), b = mapOf(cached);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b);

  // cat finds blobs through the cache, or without it.
  const std::string table = tableIn(cache_);
  ASSERT_FALSE(table.empty());
  // The file's own blob: a tree of the same size may be listed as well.
  const backend::ID kept_id = backend::Hash(kept);
  bool found = false;
  for (const kolvar::Blob& blob : a) {
    if (blob.ID != kept_id) continue;
    found = true;
    RunResult cat = run({"cat", "blob", blob.ID.String()}, cache_);
    RunResult plain = run({"cat", "--no-cache", "blob", blob.ID.String()}, dir_ / "unused");
    EXPECT_EQ(0, cat.status) << cat.err;
    EXPECT_EQ(cat.out, plain.out);
    EXPECT_EQ(kept, cat.out);
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(exists(dir_ / "unused"));
}

// The cache is in $XDG_CACHE_HOME/pelmar, else $HOME/.cache/pelmar, in a
// directory private to the user; a damaged table is replaced by a good one
// and the backup goes on as if nothing happened.
TEST_F(CacheCommand, CacheLocationAndDamage) {
  const std::string first = backup({}, cache_);
  ASSERT_FALSE(first.empty());
  const std::string table = tableIn(cache_);
  ASSERT_FALSE(table.empty());
  const std::string good = testutil::ReadFile(table);
  EXPECT_EQ(0, good.compare(0, 7, "PELMAPC"));
  struct stat st;
  ASSERT_EQ(0, stat(table.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Without XDG_CACHE_HOME: below HOME.
  testutil::RunOptions o = e2e::RepoEnv(repo_);
  o.env["XDG_CACHE_HOME"] = "";
  o.env["HOME"] = dir_ / "home";
  RunResult home = testutil::RunPelmar({"backup", src_, first}, o);
  ASSERT_EQ(0, home.status) << home.err;
  EXPECT_FALSE(tableIn(dir_ / "home/.cache").empty());

  for (const std::string& damage : {std::string("garbage"), good.substr(0, good.size() / 2), std::string()}) {
    testutil::WriteFile(table, damage);
    testutil::WriteFile(src_ + "/new", damage + "new");
    const std::string id = backup({first}, cache_);
    ASSERT_FALSE(id.empty());
    const std::string rebuilt = testutil::ReadFile(table);
    EXPECT_EQ(0, rebuilt.compare(0, 7, "PELMAPC"));
    EXPECT_GT(rebuilt.size(), good.size());
  }
}

// The cache's table cut short in place (a cleaner, a copy over it) while a
// backup has it open and looks blobs up in it: the backup does not die of
// SIGBUS or fail, finds every known blob through the maps instead, stores
// none of them again, and saves a snapshot that checks and restores.
TEST_F(CacheCommand, TableCutShortDuringABackup) {
  // Enough known data to keep the save looking blobs up for a while after
  // the table is opened: many small files, and a sparse file whose chunks
  // of zeros are looked up one after the other.
  testutil::MakeDirs(src_ + "/many");
  for (int i = 0; i < 2000; i++) {
    testutil::WriteFile(src_ + "/many/m" + std::to_string(i), "many " + std::to_string(i));
  }
  testutil::WriteFile(src_ + "/sparse", "");
  ASSERT_EQ(0, ::truncate((src_ + "/sparse").c_str(), off_t{1} << 29));
  ASSERT_FALSE(backup({}, cache_).empty());
  const std::string table = tableIn(cache_);
  ASSERT_FALSE(table.empty());
  const size_t data = count("data"), trees = count("trees");

  // Without a parent, every file is read again and each blob looked up.
  testutil::RunOptions o = e2e::RepoEnv(repo_);
  o.env["XDG_CACHE_HOME"] = cache_;
  // Dumpable, so that its open files can be seen without privileges.
  o.env["PELMAR_CORE_DUMPS"] = "1";
  e2e::Background running(PELMAR_BINARY, {"backup", src_}, o, src_);
  const pid_t pid = running.pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(e2e::waitFor([&] {
    const std::vector<std::string> open = e2e::OpenFiles(pid);
    return std::find(open.begin(), open.end(), table) != open.end();
  }));
  // Past the check of the table as it is opened, into the look-ups.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(e2e::stop(pid));
  ASSERT_EQ(0, ::truncate(table.c_str(), 100));
  RunResult r = running.Wait();
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(data, count("data"));
  EXPECT_EQ(trees, count("trees"));
  const std::string id = e2e::SavedID(r);
  RunResult fsck = run({"fsck", id}, cache_);
  EXPECT_EQ(0, fsck.status) << fsck.err;
}

}  // namespace
