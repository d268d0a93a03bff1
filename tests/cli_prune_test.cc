// forget and prune through the real binary: policies against a table of
// expected survivors, prune removing exactly the objects no snapshot needs
// (and the remaining snapshots restoring byte for byte), a damaged snapshot
// stopping prune, a SIGKILL at every deletion boundary, lock conflicts
// between two real processes, and bad input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "base/strings.h"
#include "kolvar/contenthandler.h"
#include "kolvar/lock.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"
#include "tests/backup_listing.h"
#include "tests/e2e_util.h"
#include "tests/json_dom.h"
#include "tests/test_util.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Everything snapshot `id` of `repo` holds, every blob loaded and verified.
testutil::Listing ReadSnapshot(const std::string& repo, const kolvar::Key& key, const std::string& id) {
  auto be = backend::OpenLocal(repo);
  EXPECT_TRUE(be.ok());
  return testutil::snapshotListing(**be, key, *backend::ParseID(id));
}

// The snapshot IDs of a repository, sorted.
std::vector<std::string> SnapshotIDs(const std::string& repo) {
  std::vector<std::string> ids;
  for (const std::string& f : e2e::ObjectFiles(repo, "snapshots")) ids.push_back(f.substr(f.rfind('/') + 1));
  return ids;
}

// Every object file of the repository (maps, trees, data, snapshots).
std::set<std::string> AllObjects(const std::string& repo) {
  std::set<std::string> out;
  for (const char* kind : {"maps", "trees", "data", "snapshots"}) {
    for (const std::string& f : e2e::ObjectFiles(repo, kind)) out.insert(f);
  }
  return out;
}

// The object files that snapshot `id` needs, found the way its readers find
// them: its record, its map, and for each tree and data blob reachable from
// it the object its map names.
std::set<std::string> NeededBy(const std::string& repo, const kolvar::Key& key, const std::string& id) {
  std::set<std::string> out;
  auto be = backend::OpenLocal(repo);
  kolvar::ContentHandler ch(**be, key);
  auto sn = ch.LoadSnapshot(*backend::ParseID(id));
  if (!sn.ok()) {
    ADD_FAILURE() << sn.error().text();
    return out;
  }
  out.insert((*be)->filename(backend::kSnapshot, (*sn)->ID()));
  out.insert((*be)->filename(backend::kMap, (*sn)->Map));
  std::vector<backend::ID> todo = {(*sn)->Content};
  while (!todo.empty()) {
    backend::ID t = todo.back();
    todo.pop_back();
    out.insert((*be)->filename(backend::kTree, ch.bl().Find(kolvar::Blob{.ID = t})->Storage));
    auto tree = kolvar::LoadTree(ch, t);
    EXPECT_TRUE(tree.ok());
    if (!tree.ok()) continue;
    for (const kolvar::NodePtr& n : (*tree)->Nodes) {
      if (n->Type == "dir") todo.push_back(n->Subtree);
      if (n->Type != "file" || !n->Content) continue;
      for (const backend::ID& d : *n->Content) {
        out.insert((*be)->filename(backend::kData, ch.bl().Find(kolvar::Blob{.ID = d})->Storage));
      }
    }
  }
  return out;
}

// The paths of `files` relative to `root`.
std::set<std::string> Below(const std::string& root, const std::set<std::string>& files) {
  std::set<std::string> out;
  for (const std::string& f : files) out.insert(f.starts_with(root) ? f.substr(root.size()) : f);
  return out;
}

std::set<std::string> Union(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// The environment for pelmar run under strace: a sanitizer build's leak
// check cannot work under ptrace and would fail the run at its exit.
testutil::RunOptions TracedEnv(const std::string& repo) {
  testutil::RunOptions o = e2e::RepoEnv(repo);
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  return o;
}

// Backs up `src` with the snapshot time set; returns the ID.
std::string BackupAt(const std::string& repo, const std::string& src, const std::string& time) {
  testutil::RunOptions o = e2e::RepoEnv(repo);
  o.env["PELMAR_TEST_SNAPSHOT_TIME"] = time;
  RunResult r = testutil::RunPelmar({"backup", src}, o);
  EXPECT_EQ(0, r.status) << r.err;
  const size_t at = r.out.find("\nsnapshot ");
  if (at == std::string::npos) return "";
  return r.out.substr(at + 10, 64);
}

// ---------------------------------------------------------------------------
// Policies.

// Snapshots at chosen times (UTC) of two directories; named by letters.
class Policies : public ::testing::Test {
 protected:
  struct Made {
    const char* name;
    const char* dir;
    const char* time;
  };
  static constexpr Made kMade[] = {
      {"a", "x", "2024-03-10T10:00:00Z"}, {"b", "x", "2024-03-10T09:00:00Z"}, {"c", "x", "2024-03-09T12:00:00Z"},
      {"d", "x", "2024-03-03T12:00:00Z"}, {"e", "x", "2024-02-20T12:00:00Z"}, {"f", "x", "2023-07-01T12:00:00Z"},
      {"g", "y", "2024-03-10T08:00:00Z"}, {"h", "y", "2024-03-01T08:00:00Z"},
  };

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    names_ = new std::map<std::string, std::string>();
    for (const char* d : {"x", "y"}) testutil::WriteFile(*dir_ / d, std::string("content of ") + d + "\n");
    e2e::InitRepo(repo());
    // All at once: backups take shared locks, and each spends its time on
    // the key.
    std::vector<std::string> ids(std::size(kMade));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(kMade); i++) {
      threads.emplace_back([i, &ids] { ids[i] = BackupAt(repo(), *dir_ / kMade[i].dir, kMade[i].time); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < ids.size(); i++) (*names_)[ids[i]] = kMade[i].name;
  }
  static void TearDownTestSuite() {
    delete names_;
    delete dir_;
  }

  static std::string repo() { return *dir_ / "repo"; }
  // The letters of the snapshots left in `repo`.
  static std::string Left(const std::string& repo) {
    std::string out;
    for (const std::string& id : SnapshotIDs(repo)) out += (*names_)[id];
    std::sort(out.begin(), out.end());
    return out;
  }
  static TempDir* dir_;
  static std::map<std::string, std::string>* names_;
};
TempDir* Policies::dir_;
std::map<std::string, std::string>* Policies::names_;

TEST_F(Policies, KeepWhatEachRuleSays) {
  ASSERT_EQ(std::size(kMade), names_->size());
  struct Case {
    std::vector<std::string> args;
    std::string left;  // letters of the snapshots that stay
  };
  // x: a b (10th) c (9th) d (3rd, the week before) e (February) f (2023)
  // y: g (10th) h (1st)
  const Case cases[] = {
      {{"--keep-last", "2"}, "abgh"},
      {{"--keep-last", "1", "--group-by", ""}, "a"},
      {{"--keep-last", "1", "--group-by", "dir"}, "ag"},
      {{"--keep-hourly", "2"}, "abgh"},
      {{"--keep-daily", "2"}, "acgh"},
      {{"--keep-weekly", "2"}, "adgh"},
      {{"--keep-monthly", "2"}, "aeg"},  // h is in g's month
      {{"--keep-yearly", "2"}, "afg"},
      {{"--keep-within", "1d"}, "abcg"},
      {{"--keep-within", "2w"}, "abcdgh"},
      {{"--keep-daily", "1", "--keep-monthly", "3"}, "aefg"},
      {{"--keep-last", "1", "--dir", "x"}, "agh"},  // relative to the working directory
      {{"--keep-last", "1", "--host", "no such host"}, "abcdefgh"},
      {{"--keep-last", "1", "--dry-run"}, "abcdefgh"},
  };
  std::vector<std::thread> threads;
  std::vector<RunResult> got(std::size(cases));
  TempDir tmp;
  for (size_t i = 0; i < std::size(cases); i++) {
    const std::string copy = tmp / std::to_string(i);
    e2e::CopyTree(repo(), copy);
    threads.emplace_back([&, i, copy] {
      std::vector<std::string> args = {"forget"};
      args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
      testutil::RunOptions o = e2e::RepoEnv(copy);
      o.cwd = dir_->path();
      got[i] = testutil::RunPelmar(args, o);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string trace;
    for (const std::string& a : cases[i].args) trace += a + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(0, got[i].status) << got[i].err;
    EXPECT_EQ("", got[i].err);
    EXPECT_EQ(cases[i].left, Left(tmp / std::to_string(i))) << got[i].out;
  }
  // The listing names each snapshot's rules.
  const std::string& combined = got[10].out;
  EXPECT_TRUE(Contains(combined, "snapshots of host ")) << combined;
  EXPECT_TRUE(Contains(combined, ", directory " + base::Quote(*dir_ / "x") + ": keep 3, remove 3\n")) << combined;
  EXPECT_TRUE(Contains(combined, "  2024-03-10 10:00:00  daily, monthly\n")) << combined;
  EXPECT_TRUE(Contains(combined, "  2024-03-10 09:00:00\n")) << combined;
  EXPECT_TRUE(Contains(combined, "removed 4 snapshots\n")) << combined;
  EXPECT_TRUE(Contains(got[13].out, "would remove 6 snapshots (dry run)\n")) << got[13].out;
}

// --json: one document of the groups, each snapshot with its verdict and
// rules, and the IDs removed; nothing else on standard output.
TEST_F(Policies, JsonListsEveryVerdict) {
  TempDir tmp;
  const std::string copy = tmp / "repo";
  e2e::CopyTree(repo(), copy);
  RunResult r = e2e::Pelmar(copy, {"forget", "--keep-daily", "1", "--keep-monthly", "3", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  const testutil::Json doc = testutil::ParseJson(r.out);
  EXPECT_FALSE(doc["dry_run"].boolean);
  ASSERT_EQ(2u, doc["groups"].items.size());
  std::string kept, removed;
  for (const testutil::Json& g : doc["groups"].items) {
    EXPECT_TRUE(g.has("hostname") && g.has("dir"));
    for (const testutil::Json& sn : g["snapshots"].items) {
      const std::string name = (*names_)[sn["id"].text];
      (sn["keep"].boolean ? kept : removed) += name;
      EXPECT_EQ(sn["keep"].boolean, !sn["reasons"].items.empty()) << name;
      if (name == "a") {
        ASSERT_EQ(2u, sn["reasons"].items.size());
        EXPECT_EQ("daily", sn["reasons"][0].text);
        EXPECT_EQ("2024-03-10T10:00:00Z", sn["time"].text);
      }
    }
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ("aefg", kept);
  EXPECT_EQ(4u, doc["remove"].items.size());
  EXPECT_EQ("aefg", Left(copy));

  RunResult both = e2e::Pelmar(copy, {"forget", "--keep-last", "1", "--json", "--prune"});
  EXPECT_EQ(1, both.status);
  EXPECT_TRUE(Contains(both.err, "--json does not go with --prune")) << both.err;
  EXPECT_EQ("aefg", Left(copy));
}

TEST_F(Policies, BadInputRemovesNothing) {
  const std::string some = SnapshotIDs(repo())[0];
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"forget"}, "nothing to forget: name snapshots by ID or give a policy"},
      {{"forget", "--keep-daily", "0"}, "nothing to forget"},
      {{"forget", "--keep-daily", "-1"}, "invalid value \"-1\" for --keep-daily: not a whole number of 0 or more"},
      {{"forget", "--keep-last", "x"}, "invalid value \"x\" for --keep-last: "},
      {{"forget", "--keep-within", "3x"}, "invalid value \"3x\" for --keep-within: not a duration"},
      {{"forget", "--keep-within", "30"}, "invalid value \"30\" for --keep-within: not a duration"},
      {{"forget", "--keep-last", "1", "--group-by", "hosts"}, "invalid value \"hosts\" for --group-by: unknown grouping"},
      {{"forget", "abcdef01"}, "invalid id \"abcdef01\": no ID found"},
      {{"forget", std::string(64, 'a')}, "invalid id \"" + std::string(64, 'a') + "\": no ID found"},
      {{"forget", "abc"}, "invalid id \"abc\": "},
      {{"forget", ""}, "invalid id \"\": multiple IDs with prefix found"},
      {{"forget", some, "--keep-last", "1"}, "give snapshot IDs or a policy, not both"},
      // A good ID does not carry a bad one with it.
      {{"forget", some, "abcdef01"}, "invalid id \"abcdef01\": no ID found"},
      {{"prune", "extra"}, "usage: prune [--dry-run]"},
  };
  // Each on a copy of its own: forget takes an exclusive lock.
  TempDir tmp;
  std::vector<e2e::Invocation> runs;
  for (size_t i = 0; i < std::size(cases); i++) {
    e2e::CopyTree(repo(), tmp / std::to_string(i));
    runs.push_back({tmp / std::to_string(i), cases[i].args});
  }
  std::vector<RunResult> got = e2e::PelmarAll(runs);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].args.size() > 1 ? cases[i].args[1] : cases[i].args[0]);
    EXPECT_EQ(1, got[i].status);
    EXPECT_TRUE(Contains(got[i].err, cases[i].err)) << got[i].err;
    EXPECT_EQ(SnapshotIDs(repo()), SnapshotIDs(runs[i].repo));
    EXPECT_TRUE(e2e::ObjectFiles(runs[i].repo, "locks").empty());
  }
}

// ---------------------------------------------------------------------------
// Prune.

// Three snapshots of a directory that changes: "one" of {keep, only1,
// sub/shared}, "two" of {keep, only2, sub/shared}, "three" of {keep, big}.
class Prune : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string src = *dir_ / "src";
    testutil::MakeDirs(src + "/sub");
    testutil::WriteFile(src + "/keep", testutil::RandomBytes(5000, 1));
    testutil::WriteFile(src + "/sub/shared", testutil::RandomBytes(4000, 2));
    testutil::WriteFile(src + "/only1", testutil::RandomBytes(700000, 3));  // chunked
    e2e::InitRepo(repo());
    ids_ = new std::vector<std::string>();
    ids_->push_back(e2e::Backup(repo(), src).id);
    unlink((src + "/only1").c_str());
    testutil::WriteFile(src + "/only2", testutil::RandomBytes(3000, 4));
    ids_->push_back(e2e::Backup(repo(), src).id);
    testutil::RemoveAll(src + "/sub");
    unlink((src + "/only2").c_str());
    testutil::WriteFile(src + "/big", testutil::RandomBytes(1200000, 5));
    ids_->push_back(e2e::Backup(repo(), src).id);
    key_ = e2e::UnlockRepo(repo());
  }
  static void TearDownTestSuite() {
    key_.reset();
    delete ids_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_EQ(3u, ids_->size());
    for (const std::string& id : *ids_) ASSERT_EQ(64u, id.size());
    ASSERT_TRUE(key_);
  }
  static std::string repo() { return *dir_ / "repo"; }
  static TempDir* dir_;
  static std::vector<std::string>* ids_;
  static std::shared_ptr<kolvar::Key> key_;
};
TempDir* Prune::dir_;
std::vector<std::string>* Prune::ids_;
std::shared_ptr<kolvar::Key> Prune::key_;

TEST_F(Prune, RemovesExactlyWhatNoSnapshotNeeds) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  e2e::CopyTree(Prune::repo(), repo);
  const std::string one = (*ids_)[0], two = (*ids_)[1], three = (*ids_)[2];
  // What each remaining snapshot holds, read back whole before.
  auto before_two = ReadSnapshot(repo, *key_, two);
  auto before_three = ReadSnapshot(repo, *key_, three);

  // A map without a snapshot, as a killed backup leaves it, and two
  // temporary files, one of them two days old.
  auto be = backend::OpenLocal(repo);
  kolvar::ContentHandler ch(**be, *key_);
  ASSERT_TRUE(ch.SaveJSON(backend::kMap, *kolvar::NewBlobList()).ok());
  testutil::WriteFile(repo + "/tmp/temp-1", "old");
  testutil::WriteFile(repo + "/tmp/temp-2", "new");
  struct timespec old[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (repo + "/tmp/temp-1").c_str(), old, 0));

  const std::set<std::string> all = AllObjects(repo);
  const std::set<std::string> needed = Union(NeededBy(repo, *key_, two), NeededBy(repo, *key_, three));
  std::set<std::string> dead;
  std::set_difference(all.begin(), all.end(), needed.begin(), needed.end(), std::inserter(dead, dead.end()));
  dead.erase((*be)->filename(backend::kSnapshot, *backend::ParseID(one)));
  ASSERT_GE(dead.size(), 5u);  // only1's chunks, one's map and trees, the orphan map

  // A dry run changes nothing and says what would go.
  RunResult r = e2e::Pelmar(repo, {"forget", one, "--dry-run", "--prune"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "would remove snapshot " + one + "\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "would remove ")) << r.out;
  EXPECT_EQ(Union(all, {}), AllObjects(repo));

  r = e2e::Pelmar(repo, {"forget", one.substr(0, 10), "--prune"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(Contains(r.out, "remove snapshot " + one + "\nremoved 1 snapshots\n2 snapshots, ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "tmp files:  keep 1 (3B), remove 1 (3B)\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "removed " + std::to_string(dead.size()) + " objects and 1 temporary files, ")) << r.out;
  EXPECT_EQ(needed, AllObjects(repo));
  EXPECT_FALSE(testutil::Exists(repo + "/tmp/temp-1"));
  EXPECT_TRUE(testutil::Exists(repo + "/tmp/temp-2"));

  r = e2e::Pelmar(repo, {"fsck", "all"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(before_two, ReadSnapshot(repo, *key_, two));
  EXPECT_EQ(before_three, ReadSnapshot(repo, *key_, three));
  r = e2e::Pelmar(repo, {"restore", three, tmp / "restored"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(testutil::ReadFile(*dir_ / "src/big"), testutil::ReadFile(tmp / "restored/src/big"));

  // A second prune finds nothing to do.
  r = e2e::Pelmar(repo, {"prune"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "removed 0 objects and 0 temporary files, 0 bytes (0B)\n")) << r.out;

  // The remaining maps still list only1's chunks, whose objects are gone. A
  // backup of that file again must store it anew, not trip over them.
  testutil::MakeDirs(tmp / "again");
  testutil::WriteFile(tmp / "again/only1", testutil::RandomBytes(700000, 3));
  const std::string again = e2e::Backup(repo, tmp / "again").id;
  r = e2e::Pelmar(repo, {"fsck", "all"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("file:" + testutil::RandomBytes(700000, 3), ReadSnapshot(repo, *key_, again)["again/only1"]);
}

TEST_F(Prune, DamageStopsItBeforeAnythingGoes) {
  const std::string two = (*ids_)[1];
  struct Case {
    const char* name;
    std::string what;  // path in snapshot two, as e2e::ObjectFileOf takes it
    std::string err;
  };
  const Case cases[] = {
      {"tree", "src/sub", "tree of \"src/sub\": "},
      {"top tree", "", "top tree: "},
      {"data", "src/sub/shared", "file \"src/sub/shared\": data object "},
      {"map", "map", "its map "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string repo = tmp / "repo";
    e2e::CopyTree(Prune::repo(), repo);
    ASSERT_EQ(0, e2e::Pelmar(repo, {"forget", (*ids_)[0]}).status);
    const std::string victim = e2e::ObjectFileOf(repo, *key_, two, c.what);
    ASSERT_FALSE(victim.empty());
    e2e::DamageFile(victim, e2e::Damage::kDelete);
    const std::set<std::string> before = AllObjects(repo);
    RunResult r = e2e::Pelmar(repo, {"prune"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.err, "error executing command \"prune\": snapshot " + two + " cannot be read completely: " +
                                    c.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, "; nothing was removed\n")) << r.err;
    EXPECT_EQ(before, AllObjects(repo));
  }
}

// strace's fault injection kills prune as it enters its k-th unlink: at
// every boundary between two removals (and before the first, and at the
// lock's own removal). Each time every remaining snapshot must stay
// complete, and a second prune must finish the job.
TEST_F(Prune, KillAtEveryDeletionBoundary) {
  if (testutil::Run("strace", {"-qq", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  TempDir tmp;
  const std::string base = tmp / "base";
  e2e::CopyTree(repo(), base);
  ASSERT_EQ(0, e2e::Pelmar(base, {"forget", (*ids_)[0], (*ids_)[1]}).status);
  testutil::WriteFile(base + "/tmp/temp-9", "left over");
  struct timespec old[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (base + "/tmp/temp-9").c_str(), old, 0));
  const std::set<std::string> needed = Below(base, NeededBy(base, *key_, (*ids_)[2]));
  const size_t removals = AllObjects(base).size() - needed.size() + 1;  // and the temporary file
  ASSERT_GE(removals, 8u);

  // Prune's unlinks: every removal, then its lock's. Runs go in parallel.
  std::vector<std::thread> threads;
  std::vector<std::string> failures(removals + 1);
  for (size_t k = 1; k <= removals + 1; k++) {
    threads.emplace_back([&, k] {
      const std::string repo = tmp / ("k" + std::to_string(k));
      e2e::CopyTree(base, repo);
      RunResult killed = testutil::Run(
          "strace", {"-qq", "-o", "/dev/null", "-e", "trace=unlink", "-e",
                     "inject=unlink:signal=KILL:when=" + std::to_string(k), PELMAR_BINARY, "prune"},
          TracedEnv(repo));
      std::string& f = failures[k - 1];
      if (killed.status != 128 + SIGKILL) f += "prune was not killed: " + std::to_string(killed.status) + killed.err;
      RunResult fsck = e2e::Pelmar(repo, {"fsck", "all"});
      if (fsck.status != 0) f += "fsck after the kill: " + fsck.err;
      RunResult again = e2e::Pelmar(repo, {"prune"});
      if (again.status != 0) f += "second prune: " + again.err;
      // The killed run's lock is passed over as its process is gone.
      if (!Contains(again.err, "stale: its process no longer runs on this host; passed over")) {
        f += "second prune did not pass over the lock: " + again.err;
      }
      if (Below(repo, AllObjects(repo)) != needed) f += "second prune left other objects than the needed ones";
      if (testutil::Exists(repo + "/tmp/temp-9")) f += "temporary file left";
      fsck = e2e::Pelmar(repo, {"fsck", "all"});
      if (fsck.status != 0) f += "fsck at the end: " + fsck.err;
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t k = 1; k <= removals + 1; k++) EXPECT_EQ("", failures[k - 1]) << "killed at unlink " << k;
}

// Two real processes: a prune that holds its lock (held up by strace at its
// first removal) and a backup that starts meanwhile; then a backup that
// holds its lock (held up at its first syncfs) and a prune that starts.
TEST_F(Prune, LockConflictsBetweenTwoProcesses) {
  if (testutil::Run("strace", {"-qq", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  TempDir tmp;
  const std::string repo = tmp / "repo";
  e2e::CopyTree(Prune::repo(), repo);
  ASSERT_EQ(0, e2e::Pelmar(repo, {"forget", (*ids_)[0]}).status);
  auto be = backend::OpenLocal(repo);

  // The one lock in locks/ once it is there, and its record.
  auto waitForLock = [&]() -> std::optional<kolvar::LockRecord> {
    for (int i = 0; i < 500; i++) {
      auto locks = (*be)->List(backend::kLock);
      if (locks.ok() && locks->size() == 1) {
        auto rec = kolvar::LoadLock(**be, *key_, (*locks)[0]);
        if (rec.ok()) return *rec;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  };
  auto held = [&](const std::vector<std::string>& strace_args, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-qq", "-o", "/dev/null"};
    all.insert(all.end(), strace_args.begin(), strace_args.end());
    all.push_back(PELMAR_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };

  {
    RunResult prune;
    std::thread t([&] {
      prune = testutil::Run("strace", held({"-e", "trace=unlink", "-e", "inject=unlink:delay_enter=4s:when=1"}, {"prune"}),
                            TracedEnv(repo));
    });
    std::optional<kolvar::LockRecord> lock = waitForLock();
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->Exclusive);
    RunResult refused = e2e::Pelmar(repo, {"backup", *dir_ / "src"});
    EXPECT_EQ(1, refused.status);
    EXPECT_TRUE(Contains(refused.err, "repository is locked by another process: exclusive lock ")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, " of PID " + std::to_string(lock->PID) + " (user ")) << refused.err;
    const auto start = std::chrono::steady_clock::now();
    RunResult waited = e2e::Pelmar(repo, {"backup", "--wait-lock", "1m", *dir_ / "src"});
    EXPECT_EQ(0, waited.status) << waited.err;
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    t.join();
    EXPECT_EQ(0, prune.status) << prune.err;
  }
  {
    RunResult backup;
    std::thread t([&] {
      backup = testutil::Run("strace", held({"-f", "-e", "trace=syncfs", "-e", "inject=syncfs:delay_enter=4s:when=1"},
                                            {"backup", *dir_ / "src"}),
                             TracedEnv(repo));
    });
    std::optional<kolvar::LockRecord> lock = waitForLock();
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->Exclusive);
    RunResult refused = e2e::Pelmar(repo, {"prune"});
    EXPECT_EQ(1, refused.status);
    EXPECT_TRUE(Contains(refused.err, "repository is locked by another process: shared lock ")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, " of PID " + std::to_string(lock->PID) + " (user ")) << refused.err;
    // Readers go with it.
    EXPECT_EQ(0, e2e::Pelmar(repo, {"snapshots"}).status);
    t.join();
    EXPECT_EQ(0, backup.status) << backup.err;
  }
  EXPECT_EQ(4u, SnapshotIDs(repo).size());
  RunResult fsck = e2e::Pelmar(repo, {"fsck", "all"});
  EXPECT_EQ(0, fsck.status) << fsck.err;
  EXPECT_TRUE(e2e::ObjectFiles(repo, "locks").empty());
}

}  // namespace
