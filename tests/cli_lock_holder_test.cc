// Label: concurrent
// Locks whose holder is stopped or runs in another PID namespace, through
// the real binary: a backup stopped (SIGSTOP) for longer than the stale
// time, while its lock is removed and prune runs, must not store a
// snapshot when it goes on; unlock keeps the lock of a process that still
// runs on this host; and a PID of another PID namespace never makes a lock
// stale.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "tests/background.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using e2e::Background;
using e2e::stop;
using e2e::waitFor;
using namespace std::chrono_literals;
using testutil::RunResult;
using testutil::TempDir;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A repository and a source whose backup takes a few seconds: a small
// file of random bytes, stored at once, and a sparse file of 2 GiB that
// keeps the chunker busy without filling the disk.
class LockHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_ / "repo";
    src_ = tmp_ / "src";
    testutil::MakeDirs(src_);
    testutil::WriteFile(src_ + "/a", testutil::RandomBytes(300000, 5));
    testutil::WriteFile(src_ + "/zeros", "");
    ASSERT_EQ(0, ::truncate((src_ + "/zeros").c_str(), off_t{2} << 30));
    e2e::InitRepo(repo_);
  }

  // Runs that take locks for stale after `stale` and refresh their own six
  // times as often.
  testutil::RunOptions env(std::chrono::seconds stale) {
    testutil::RunOptions o = e2e::RepoEnv(repo_);
    o.env["PELMAR_TEST_LOCK_STALE_SECONDS"] = std::to_string(stale.count());
    return o;
  }
  // Stored objects of a kind (temporary files in the fan-out directories
  // left out).
  size_t count(const std::string& kind) {
    size_t n = 0;
    for (const std::string& f : e2e::ObjectFiles(repo_, kind)) n += base::BaseName(f).size() == 64;
    return n;
  }

  // Starts a backup of the source and stops it once it holds its lock and
  // has stored data (the small file and the first chunk of zeros); null (with the test failed) when that does not happen.
  std::unique_ptr<Background> stoppedBackup(std::chrono::seconds stale) {
    auto b = std::make_unique<Background>(PELMAR_BINARY, std::vector<std::string>{"backup", src_}, env(stale), src_);
    const pid_t pid = b->pid();
    if (pid == 0) {
      ADD_FAILURE() << "the backup did not start";
      return nullptr;
    }
    if (!waitFor([&] { return count("locks") == 1 && count("data") >= 2; })) {
      ADD_FAILURE() << "the backup stored no data under its lock";
      return nullptr;
    }
    if (!stop(pid)) {
      ADD_FAILURE() << "the backup could not be stopped";
      return nullptr;
    }
    stopped_at_ = std::chrono::steady_clock::now();
    if (count("snapshots") != 0) {
      ADD_FAILURE() << "the backup ended before it could be stopped";
      return nullptr;
    }
    return b;
  }

  TempDir tmp_;
  std::string repo_, src_;
  std::chrono::steady_clock::time_point stopped_at_;  // of the last stoppedBackup
};

// A backup is stopped while someone removes its lock (unlock --remove-all)
// and prune removes what it stored. Continued after more than a refresh
// interval, its next refresh finds its old lock object gone; continued
// after more than the stale time, the refresh comes too late. Either way it
// stores no map and no snapshot, and whatever the repository then holds is
// restorable.
TEST_F(LockHolder, StoppedBackupWhoseLockWasRemovedStoresNoSnapshot) {
  struct Case {
    const char* name;
    std::chrono::seconds stale;          // refreshes six times as often
    std::chrono::milliseconds stopped;  // at least
  };
  const Case cases[] = {
      {"stopped for more than a refresh interval", 8s, 2500ms},
      {"stopped for more than the stale time", 2s, 3500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      testutil::RemoveAll(repo_);
      e2e::InitRepo(repo_);
    }
    std::unique_ptr<Background> backup = stoppedBackup(c.stale);
    ASSERT_TRUE(backup);
    RunResult unlock = e2e::Pelmar(repo_, {"unlock", "--remove-all"});
    EXPECT_EQ(0, unlock.status) << unlock.err;
    EXPECT_TRUE(Contains(unlock.out, "1 lock removed, 0 kept\n")) << unlock.out;
    const size_t data_before = count("data");
    RunResult prune = e2e::Pelmar(repo_, {"prune"});
    EXPECT_EQ(0, prune.status) << prune.err;
    EXPECT_LT(count("data"), data_before) << prune.out;
    std::this_thread::sleep_until(stopped_at_ + c.stopped);

    RunResult r = backup->Wait();
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "the repository lock was lost; no snapshot stored: ")) << r.err;
    EXPECT_EQ(0u, count("snapshots"));
    EXPECT_EQ(0u, count("maps"));
    EXPECT_EQ(0u, count("locks"));
    RunResult fsck = e2e::Pelmar(repo_, {"fsck", "all"});
    EXPECT_EQ(0, fsck.status) << fsck.out << fsck.err;
  }
}

// unlock keeps the lock of a backup that is stopped, however old the lock
// is; the backup then finds that it went unrefreshed too long and stores no
// snapshot.
TEST_F(LockHolder, UnlockKeepsTheLockOfAStoppedBackup) {
  std::unique_ptr<Background> backup = stoppedBackup(2s);
  ASSERT_TRUE(backup);
  std::this_thread::sleep_until(stopped_at_ + 3s);
  RunResult unlock = testutil::RunPelmar({"unlock"}, env(2s));
  EXPECT_EQ(0, unlock.status) << unlock.err;
  EXPECT_TRUE(unlock.out.starts_with("kept shared lock ")) << unlock.out;
  EXPECT_TRUE(Contains(unlock.out, "; stale: not refreshed for over 2s; a process with that PID still runs on this "
                                   "host, --remove-all removes it\n0 locks removed, 1 kept\n"))
      << unlock.out;
  EXPECT_EQ(1u, count("locks"));

  RunResult r = backup->Wait();
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "the repository lock was lost; no snapshot stored: the repository lock could not be "
                              "refreshed for "))
      << r.err;
  EXPECT_EQ(0u, count("snapshots"));
  EXPECT_EQ(0u, count("locks"));
}

// Whether this machine lets us make PID namespaces; the reason otherwise.
std::string pidNamespacesRefused() {
  RunResult r = testutil::Run("unshare", {"--pid", "--fork", "--mount-proc", "true"});
  return r.status == 0 ? "" : "unshare --pid --fork --mount-proc is refused here: " + r.err;
}

// A backup in a PID namespace of its own holds its lock under a PID that no
// process has out here: prune and unlock out here must not take it for
// gone.
TEST_F(LockHolder, ALockOfAnotherPIDNamespaceIsHeld) {
  if (std::string why = pidNamespacesRefused(); !why.empty()) GTEST_SKIP() << why;
  // A backup in a PID namespace of its own, started with a PID that no
  // process has out here (the namespace's next PID is set before it starts).
  int64_t free_pid = 300000;
  while (::kill(static_cast<pid_t>(free_pid), 0) == 0 || errno != ESRCH) free_pid++;
  const std::string start_at = "echo " + std::to_string(free_pid - 1) +
                               " > /proc/sys/kernel/ns_last_pid && \"$0\" \"$@\"; exit $?";
  auto inner = std::make_unique<Background>(
      "unshare", std::vector<std::string>{"--pid", "--fork", "--mount-proc", "sh", "-c", start_at, PELMAR_BINARY,
                                          "backup", src_},
      e2e::RepoEnv(repo_), src_);
  const pid_t pid = inner->pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&] { return count("locks") == 1 && count("data") >= 2; }));
  ASSERT_TRUE(stop(pid));
  ASSERT_EQ(0u, count("snapshots"));
  const std::string lock = base::BaseName(e2e::ObjectFiles(repo_, "locks")[0]).substr(0, 8);

  // Out here that PID is free, but it is of another namespace: prune
  // stays away, unlock keeps the lock.
  const size_t data = count("data");
  RunResult prune = e2e::Pelmar(repo_, {"prune"});
  EXPECT_EQ(1, prune.status) << prune.out;
  EXPECT_TRUE(Contains(prune.err, "repository is locked by another process: shared lock " + lock + " of PID " +
                                      std::to_string(free_pid) + " (user "))
      << prune.err;
  EXPECT_FALSE(Contains(prune.err, "passed over")) << prune.err;
  EXPECT_EQ(data, count("data"));
  RunResult unlock = e2e::Pelmar(repo_, {"unlock"});
  EXPECT_EQ(0, unlock.status) << unlock.err;
  EXPECT_EQ("0 locks removed, 1 kept\n", unlock.out);

  // Continued, the backup stores a snapshot that restores.
  RunResult r = inner->Wait();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1u, count("snapshots"));
  RunResult fsck = e2e::Pelmar(repo_, {"fsck", "all"});
  EXPECT_EQ(0, fsck.status) << fsck.err;
}

// The other way round: a backup out here holds the lock, and prune and
// unlock run in a PID namespace of their own, with a /proc of their own or
// the one of this namespace. Neither may take the holder for gone.
TEST_F(LockHolder, APIDNamespaceDoesNotTakeAnOuterLockForStale) {
  if (std::string why = pidNamespacesRefused(); !why.empty()) GTEST_SKIP() << why;
  std::unique_ptr<Background> backup = stoppedBackup(1800s);
  ASSERT_TRUE(backup);
  const size_t data = count("data");
  for (bool own_proc : {true, false}) {
    SCOPED_TRACE(own_proc ? "with a /proc of its own" : "with this namespace's /proc");
    auto inside = [&](const std::vector<std::string>& args) {
      std::vector<std::string> all = {"--pid", "--fork"};
      if (own_proc) all.push_back("--mount-proc");
      all.push_back(PELMAR_BINARY);
      all.insert(all.end(), args.begin(), args.end());
      return testutil::Run("unshare", all, e2e::RepoEnv(repo_));
    };
    RunResult prune = inside({"prune"});
    EXPECT_EQ(1, prune.status) << prune.out;
    EXPECT_TRUE(Contains(prune.err, "repository is locked by another process: shared lock ")) << prune.err;
    EXPECT_FALSE(Contains(prune.err, "passed over")) << prune.err;
    EXPECT_EQ(data, count("data"));
    RunResult unlock = inside({"unlock"});
    EXPECT_EQ(0, unlock.status) << unlock.err;
    EXPECT_EQ("0 locks removed, 1 kept\n", unlock.out);
  }
  RunResult r = backup->Wait();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1u, count("snapshots"));
  RunResult fsck = e2e::Pelmar(repo_, {"fsck", "all"});
  EXPECT_EQ(0, fsck.status) << fsck.err;
}

// forget and prune whose lock is removed while they are held up (strace
// delays one of their system calls; their lock keeps being refreshed
// meanwhile, and the refresh after the removal finds its old object gone)
// stop at their next check, with their own message, and remove nothing
// more: forget before it removes a record, prune before its first removal
// or between its steps.
TEST(LockLoss, ForgetAndPruneStopAtTheirNextCheck) {
  if (testutil::Run("strace", {"-qq", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  TempDir tmp;
  const std::string base = tmp / "base";
  e2e::InitRepo(base);
  // Two snapshots of one directory; only the second holds the file as it
  // is now, so forget --keep-last 1 removes the first.
  testutil::MakeDirs(tmp / "src");
  std::vector<std::string> ids;
  for (uint64_t seed : {1, 2}) {
    testutil::WriteFile(tmp / "src/f", testutil::RandomBytes(700000, seed));
    ids.push_back(e2e::Backup(base, tmp / "src").id);
  }
  ASSERT_EQ(2u, ids.size());
  const std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(base);
  ASSERT_TRUE(key);

  struct Case {
    const char* name;
    bool forget_first;  // forget one snapshot (without prune) beforehand
    std::vector<std::string> args;
    // strace's options that hold the run up, given the copy's path
    std::function<std::vector<std::string>(const std::string& repo)> hold;
    std::string message;
    bool maps_removed;  // prune went as far as removing the orphan map
  };
  const std::string top_tree_of_two = e2e::ObjectFileOf(base, *key, ids[1], "").substr(base.size());
  const Case cases[] = {
      {"forget, held up while it reads the records",
       false,
       {"forget", "--keep-last", "1"},
       [&](const std::string& repo) {
         return std::vector<std::string>{"-P", repo + "/snapshots/" + ids[0], "-e", "trace=openat", "-e",
                                         "inject=openat:delay_enter=4s"};
       },
       "error executing command \"forget\": the repository lock was lost; no snapshot removed: the repository lock ",
       false},
      {"prune, held up while it walks the trees",
       true,
       {"prune"},
       [&](const std::string& repo) {
         return std::vector<std::string>{"-P", repo + top_tree_of_two, "-e", "trace=openat", "-e",
                                         "inject=openat:delay_enter=4s"};
       },
       "error executing command \"prune\": the repository lock was lost; prune stopped: the repository lock ",
       false},
      {"prune, held up between its steps",
       true,
       {"prune"},
       [](const std::string&) {
         return std::vector<std::string>{"-e", "trace=syncfs", "-e", "inject=syncfs:delay_enter=4s:when=1"};
       },
       "error executing command \"prune\": the repository lock was lost; prune stopped: the repository lock ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = tmp / (std::string("run-") + std::to_string(&c - cases));
    e2e::CopyTree(base, repo);
    if (c.forget_first) {
      ASSERT_EQ(0, e2e::Pelmar(repo, {"forget", ids[0]}).status);
    }
    const size_t maps = e2e::ObjectFiles(repo, "maps").size();
    const size_t data = e2e::ObjectFiles(repo, "data").size();
    const size_t snapshots = e2e::ObjectFiles(repo, "snapshots").size();

    testutil::RunOptions o = e2e::RepoEnv(repo);
    o.env["PELMAR_TEST_LOCK_STALE_SECONDS"] = "6";
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";  // no leak check under ptrace
    std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
    for (const std::string& a : c.hold(repo)) args.push_back(a);
    args.push_back(PELMAR_BINARY);
    args.insert(args.end(), c.args.begin(), c.args.end());
    Background run("strace", args, o, "");
    ASSERT_TRUE(waitFor([&] { return !e2e::ObjectFiles(repo, "locks").empty(); }));
    RunResult unlock = e2e::Pelmar(repo, {"unlock", "--remove-all"});
    EXPECT_EQ(0, unlock.status) << unlock.err;
    RunResult r = run.Wait();

    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(Contains(r.err, " has been removed by another process\n")) << r.err;
    EXPECT_EQ(snapshots, e2e::ObjectFiles(repo, "snapshots").size());
    EXPECT_EQ(c.maps_removed ? maps - 1 : maps, e2e::ObjectFiles(repo, "maps").size());
    EXPECT_EQ(data, e2e::ObjectFiles(repo, "data").size());
    EXPECT_TRUE(e2e::ObjectFiles(repo, "locks").empty());
    RunResult fsck = e2e::Pelmar(repo, {"fsck", "all"});
    EXPECT_EQ(0, fsck.status) << fsck.err;
    // The next run does the job.
    RunResult again = e2e::Pelmar(repo, c.args);
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(1u, e2e::ObjectFiles(repo, "snapshots").size());
  }
}

}  // namespace
