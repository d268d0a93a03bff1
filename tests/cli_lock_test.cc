// Repository locks through the real binary: which commands a lock of
// another process stops and how they name it, --no-lock and --wait-lock,
// stale locks and unlock, hostile lock objects, cat lock and list locks, and
// reading a repository on a read-only mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "kolvar/lock.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One repository with one snapshot, made once; each test works on a copy.
class Locks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testutil::MakeDirs(*dir_ / "src/sub");
    testutil::WriteFile(*dir_ / "src/a", "a file\n");
    testutil::WriteFile(*dir_ / "src/sub/b", testutil::RandomBytes(3000, 1));
    e2e::InitRepo(*dir_ / "repo");
    snap_ = new std::string(e2e::Backup(*dir_ / "repo", *dir_ / "src").id);
    key_ = e2e::UnlockRepo(*dir_ / "repo");
  }
  static void TearDownTestSuite() {
    key_.reset();
    delete snap_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(snap_->empty());
    ASSERT_TRUE(key_);
    repo_ = tmp_ / "repo";
    e2e::CopyTree(*dir_ / "repo", repo_);
    auto be = backend::OpenLocal(repo_);
    ASSERT_TRUE(be.ok());
    be_ = std::move(be).value();
  }

  // Stores a lock as another process would: by default one of this test
  // process (which runs, on this host), made now. A process of this host
  // records this boot, this PID namespace and its start time; `identified`
  // false: as an older writer, without them.
  backend::ID Hold(bool exclusive, base::Time t = base::Now(), int64_t pid = ::getpid(),
                   std::string host = base::FS().HostName(), bool identified = true) {
    kolvar::LockRecord rec{t, std::move(host), "holder", pid, exclusive};
    if (identified) {
      rec.Process = kolvar::ProcessIdentity::Self();
      rec.Process.start_time = kolvar::ProbeProcess(pid).start_time;
    }
    auto id = kolvar::StoreLock(*be_, *key_, rec);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : backend::ID();
  }

  std::vector<std::string> LockFiles() { return e2e::ObjectFiles(repo_, "locks"); }

  // Every command that locks, against the copy, in parallel.
  std::vector<RunResult> RunLocking(const std::vector<std::string>& extra = {}) {
    std::vector<e2e::Invocation> runs;
    for (std::vector<std::string> args : Readers()) {
      args.insert(args.end(), extra.begin(), extra.end());
      runs.push_back({repo_, args});
    }
    return e2e::PelmarAll(runs);
  }
  std::vector<std::vector<std::string>> Readers() {
    return {{"fsck", "all"},
            {"ls", *snap_},
            {"cat", "snapshot", *snap_},
            {"snapshots"},
            {"restore", *snap_, tmp_ / "restored"}};
  }

  static TempDir* dir_;
  static std::string* snap_;
  static std::shared_ptr<kolvar::Key> key_;
  TempDir tmp_;
  std::string repo_;
  std::unique_ptr<backend::Local> be_;
};

TempDir* Locks::dir_;
std::string* Locks::snap_;
std::shared_ptr<kolvar::Key> Locks::key_;

TEST_F(Locks, AnExclusiveLockStopsEveryCommandThatLocks) {
  const backend::ID held = Hold(true);
  const std::string holder = "exclusive lock " + held.String().substr(0, 8) + " of PID " + std::to_string(getpid()) +
                             " (user \"holder\", host " + base::Quote(base::FS().HostName()) + "), made ";
  std::vector<std::vector<std::string>> cmds = Readers();
  cmds.push_back({"backup", *dir_ / "src"});
  std::vector<e2e::Invocation> runs;
  for (const auto& c : cmds) runs.push_back({repo_, c});
  std::vector<RunResult> got = e2e::PelmarAll(runs);
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(cmds[i][0]);
    EXPECT_EQ(1, got[i].status);
    EXPECT_TRUE(Contains(got[i].err, "\": repository is locked by another process: " + holder)) << got[i].err;
    EXPECT_FALSE(Contains(got[i].err, "stale")) << got[i].err;
  }
  // Nothing changed: one snapshot, no restored files, only the lock held.
  EXPECT_EQ(1u, e2e::ObjectFiles(repo_, "snapshots").size());
  EXPECT_FALSE(testutil::Exists(tmp_ / "restored"));
  EXPECT_EQ(std::vector<std::string>{be_->filename(backend::kLock, held)}, LockFiles());

  // list takes no lock and lists it; cat lock prints it.
  RunResult list = e2e::Pelmar(repo_, {"list", "locks"});
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_EQ(held.String() + "\n", list.out);

  // --no-lock: the readers go on (it is theirs to know the risk).
  got = RunLocking({"--no-lock"});
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(Readers()[i][0]);
    EXPECT_EQ(0, got[i].status) << got[i].err;
    EXPECT_EQ("", got[i].err);
  }
  // backup has no such option.
  RunResult backup = e2e::Pelmar(repo_, {"backup", "--no-lock", *dir_ / "src"});
  EXPECT_EQ(1, backup.status);
  EXPECT_TRUE(Contains(backup.err, "unknown option --no-lock")) << backup.err;
}

// A backup whose lock is removed while it runs (unlock --remove-all by
// someone else) stores neither map nor snapshot: a prune may have removed
// what it stored meanwhile. strace holds every syncfs for a second, the
// first of which comes before the map, so the lock goes while the backup
// still runs.
TEST_F(Locks, BackupWhoseLockIsRemovedStoresNoSnapshot) {
  if (testutil::Run("strace", {"-qq", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const size_t snapshots_before = e2e::ObjectFiles(repo_, "snapshots").size();
  const size_t maps_before = e2e::ObjectFiles(repo_, "maps").size();
  testutil::RunOptions o = e2e::RepoEnv(repo_);
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  RunResult backup;
  std::thread run([&] {
    backup = testutil::Run("strace", {"-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs", "-e",
                                      "inject=syncfs:delay_enter=1000000", PELMAR_BINARY, "backup", *dir_ / "src"},
                           o);
  });
  bool removed = false;
  for (int i = 0; i < 500 && !removed; i++) {
    for (const std::string& f : LockFiles()) removed = ::unlink(f.c_str()) == 0 || removed;
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.join();
  ASSERT_TRUE(removed);
  EXPECT_EQ(1, backup.status) << backup.out << backup.err;
  EXPECT_TRUE(Contains(backup.err, "has been removed by another process")) << backup.err;
  EXPECT_EQ(snapshots_before, e2e::ObjectFiles(repo_, "snapshots").size());
  EXPECT_EQ(maps_before, e2e::ObjectFiles(repo_, "maps").size());
}

TEST_F(Locks, SharedLocksGoTogether) {
  const backend::ID held = Hold(false);
  std::vector<RunResult> got = RunLocking();
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(Readers()[i][0]);
    EXPECT_EQ(0, got[i].status) << got[i].err;
    EXPECT_EQ("", got[i].err);
  }
  RunResult backup = e2e::Pelmar(repo_, {"backup", *dir_ / "src"});
  EXPECT_EQ(0, backup.status) << backup.err;
  // Each removed its own lock.
  EXPECT_EQ(std::vector<std::string>{be_->filename(backend::kLock, held)}, LockFiles());
}

TEST_F(Locks, WaitLock) {
  const backend::ID held = Hold(true);
  auto start = std::chrono::steady_clock::now();
  RunResult r = e2e::Pelmar(repo_, {"backup", "--wait-lock", "1s", *dir_ / "src"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "repository is locked by another process")) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(be_->Remove(backend::kLock, held));
  });
  r = e2e::Pelmar(repo_, {"backup", *dir_ / "src", "--wait-lock=1m"});
  release.join();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(2u, e2e::ObjectFiles(repo_, "snapshots").size());

  for (const char* bad : {"3x", "-1s", "10", ""}) {
    SCOPED_TRACE(bad);
    r = e2e::Pelmar(repo_, {"fsck", "all", "--wait-lock", bad});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.err, "invalid value " + base::Quote(bad) + " for --wait-lock: ")) << r.err;
  }
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(Locks, StaleLocksAndUnlock) {
  // This host, a process that has ended: passed over, with a note.
  const backend::ID gone = Hold(true, base::Now(), 999999999);
  RunResult r = e2e::Pelmar(repo_, {"backup", *dir_ / "src"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.err, "note: exclusive lock " + gone.String().substr(0, 8) + " of PID 999999999")) << r.err;
  EXPECT_TRUE(Contains(r.err, "stale: its process no longer runs on this host; passed over\n")) << r.err;

  // Another host, not refreshed for 31 minutes: it may still run there, so
  // it is in the way, and the message says so and what to do.
  base::Time old = base::Now();
  old.sec -= 31 * 60;
  const backend::ID stale = Hold(true, old, 4242, "elsewhere");
  const backend::ID live = Hold(false);
  r = e2e::Pelmar(repo_, {"backup", *dir_ / "src"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "exclusive lock " + stale.String().substr(0, 8) +
                                  " of PID 4242 (user \"holder\", host \"elsewhere\"), made 31m")) << r.err;
  EXPECT_TRUE(Contains(r.err, "stale: not refreshed for over 30m0s (if that process has ended, \"pelmar unlock\" "
                              "removes stale locks)")) << r.err;

  RunResult unlock = e2e::Pelmar(repo_, {"unlock"});
  EXPECT_EQ(0, unlock.status) << unlock.err;
  EXPECT_TRUE(Contains(unlock.out, "removed exclusive lock " + gone.String().substr(0, 8))) << unlock.out;
  EXPECT_TRUE(Contains(unlock.out, "removed exclusive lock " + stale.String().substr(0, 8))) << unlock.out;
  EXPECT_TRUE(Contains(unlock.out, "2 locks removed, 1 kept\n")) << unlock.out;
  EXPECT_EQ(std::vector<std::string>{be_->filename(backend::kLock, live)}, LockFiles());
  r = e2e::Pelmar(repo_, {"backup", *dir_ / "src"});
  EXPECT_EQ(0, r.status) << r.err;

  unlock = e2e::Pelmar(repo_, {"unlock", "--remove-all"});
  EXPECT_EQ(0, unlock.status) << unlock.err;
  EXPECT_EQ("removed shared lock " + live.String().substr(0, 8) + " of PID " + std::to_string(getpid()) +
                " (user \"holder\", host " + base::Quote(base::FS().HostName()) + "), made ",
            unlock.out.substr(0, unlock.out.find("made ") + 5));
  EXPECT_TRUE(Contains(unlock.out, "1 lock removed, 0 kept\n")) << unlock.out;
  EXPECT_TRUE(LockFiles().empty());
  unlock = e2e::Pelmar(repo_, {"unlock", "extra"});
  EXPECT_EQ(1, unlock.status);
  EXPECT_TRUE(Contains(unlock.err, "usage: unlock [--remove-all]")) << unlock.err;
}

// unlock never removes the lock of a process that still runs on this host,
// however old: it may be stopped, or its machine suspended, and go on. A
// lock whose PID is now another process's (another start time) has
// provably ended; one of another PID namespace cannot be checked here and
// is stale by its age alone. --remove-all removes them all.
TEST_F(Locks, UnlockKeepsLocksOfRunningProcesses) {
  base::Time old = base::Now();
  old.sec -= 2 * 3600;
  const std::string host = base::FS().HostName();
  auto store = [&](bool exclusive, int64_t pid, kolvar::ProcessIdentity process) {
    kolvar::LockRecord rec{old, host, "holder", pid, exclusive, std::move(process)};
    auto id = kolvar::StoreLock(*be_, *key_, rec);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? id->String().substr(0, 8) : "";
  };
  const kolvar::ProcessIdentity self = kolvar::ProcessIdentity::Self();
  kolvar::ProcessIdentity init = self;
  init.start_time = kolvar::ProbeProcess(1).start_time;
  if (self.boot_id.empty() || !self.pid_namespace || !init.start_time) {
    GTEST_SKIP() << "/proc does not tell boot, PID namespace and start times here";
  }
  kolvar::ProcessIdentity reused = init;
  *reused.start_time += 1;
  kolvar::ProcessIdentity elsewhere = init;
  *elsewhere.pid_namespace += 1;

  const std::string older_writer = store(true, 1, {});  // PID 1 runs here, whichever it was
  const std::string paused = Hold(false, old).String().substr(0, 8);  // this process, as a paused backup
  const std::string running = store(true, 1, init);
  const std::string gone = store(true, 1, reused);
  const std::string other_namespace = store(false, 1, elsewhere);

  RunResult unlock = e2e::Pelmar(repo_, {"unlock"});
  EXPECT_EQ(0, unlock.status) << unlock.err;
  const std::string kept = "; stale: not refreshed for over 30m0s; a process with that PID still runs on this host, "
                           "--remove-all removes it\n";
  for (const std::string& id : {older_writer, paused, running}) {
    const size_t at = unlock.out.find(" lock " + id + " of PID ");
    ASSERT_NE(std::string::npos, at) << id << "\n" << unlock.out;
    const std::string line = unlock.out.substr(unlock.out.rfind('\n', at) + 1,
                                               unlock.out.find('\n', at) - unlock.out.rfind('\n', at));
    EXPECT_TRUE(line.starts_with("kept ")) << line;
    EXPECT_TRUE(line.ends_with(kept)) << line;
  }
  EXPECT_TRUE(Contains(unlock.out, "removed exclusive lock " + gone + " of PID 1 (user \"holder\", host " +
                                       base::Quote(host) + "), made 2h")) << unlock.out;
  EXPECT_TRUE(Contains(unlock.out, "; stale: its process no longer runs on this host\n")) << unlock.out;
  EXPECT_TRUE(Contains(unlock.out, "removed shared lock " + other_namespace + " of PID 1 ")) << unlock.out;
  EXPECT_TRUE(unlock.out.ends_with("2 locks removed, 3 kept\n")) << unlock.out;
  EXPECT_EQ(3u, LockFiles().size());

  unlock = e2e::Pelmar(repo_, {"unlock", "--remove-all"});
  EXPECT_EQ(0, unlock.status) << unlock.err;
  EXPECT_TRUE(unlock.out.ends_with("3 locks removed, 0 kept\n")) << unlock.out;
  EXPECT_TRUE(LockFiles().empty());
}

// Lock objects are outside input. Garbage, another key's lock, a huge file
// and one dated in the future all count as held: a clear refusal, never a
// crash, and unlock leaves them to --remove-all.
TEST_F(Locks, HostileLockObjects) {
  backend::ID garbage;
  ASSERT_FALSE(be_->Create(backend::kLock, "{\"time\": garbage", &garbage));
  const backend::ID huge = backend::Hash("huge");
  const std::string huge_path = be_->filename(backend::kLock, huge);
  testutil::WriteFile(huge_path, "");
  ASSERT_EQ(0, truncate(huge_path.c_str(), off_t{16} << 30));  // sparse
  base::Time later = base::Now();
  later.sec += 3 * 86400;
  const backend::ID future = Hold(true, later, 4242, "elsewhere");

  RunResult r = e2e::Pelmar(repo_, {"backup", *dir_ / "src"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "lock " + garbage.String().substr(0, 8) + " cannot be read (")) << r.err;
  EXPECT_TRUE(Contains(r.err, "lock " + huge.String().substr(0, 8) + " cannot be read (lock object " +
                                  huge.String() + " has 17179869184 bytes, more than the limit of 65536)")) << r.err;
  EXPECT_TRUE(Contains(r.err, "exclusive lock " + future.String().substr(0, 8) + " of PID 4242 (user \"holder\", "
                              "host \"elsewhere\"), dated " + base::FormatDateTime(later) + ", in the future"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "\"pelmar unlock --remove-all\" removes it")) << r.err;
  EXPECT_EQ(1u, e2e::ObjectFiles(repo_, "snapshots").size());

  r = e2e::Pelmar(repo_, {"cat", "lock", garbage.String(), "--no-lock"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "error executing command \"cat\": ")) << r.err;
  r = e2e::Pelmar(repo_, {"cat", "lock", huge.String(), "--no-lock"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "more than the limit of 65536")) << r.err;
  r = e2e::Pelmar(repo_, {"cat", "lock", future.String(), "--no-lock"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "\"time\": \"" + base::FormatRFC3339(later) + "\"")) << r.out;
  r = e2e::Pelmar(repo_, {"list", "locks"});
  EXPECT_EQ(0, r.status) << r.err;
  // The huge one is named on standard error, as list does for every object
  // it cannot read.
  EXPECT_EQ(2u, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
  EXPECT_TRUE(Contains(r.err, "error loading lock " + huge.String() + ": ")) << r.err;

  RunResult unlock = e2e::Pelmar(repo_, {"unlock"});
  EXPECT_EQ(0, unlock.status) << unlock.err;
  EXPECT_TRUE(Contains(unlock.out, "0 locks removed, 3 kept\n")) << unlock.out;
  EXPECT_EQ(3u, LockFiles().size());
  unlock = e2e::Pelmar(repo_, {"unlock", "--remove-all"});
  EXPECT_EQ(0, unlock.status) << unlock.err;
  EXPECT_TRUE(LockFiles().empty());
}

// On a read-only mount the readers go on without a lock and say so; a
// backup cannot. The mount is made in a mount namespace of the run's own.
TEST_F(Locks, ReadOnlyRepository) {
  const std::string mnt = tmp_ / "ro";
  testutil::MakeDirs(mnt);
  RunResult probe = testutil::Run("unshare", {"-m", "sh", "-c",
                                              "mount --bind '" + repo_ + "' '" + mnt + "' && mount -o remount,bind,ro '" +
                                                  mnt + "' && ! touch '" + mnt + "/x' 2>/dev/null"});
  if (probe.status != 0) GTEST_SKIP() << "no read-only bind mount here: " << probe.err;

  auto inMount = [&](const std::string& args) {
    testutil::RunOptions o = e2e::RepoEnv(mnt);
    return testutil::Run("unshare", {"-m", "sh", "-c",
                                     "mount --bind '" + repo_ + "' '" + mnt + "' && mount -o remount,bind,ro '" + mnt +
                                         "' && exec '" PELMAR_BINARY "' " + args},
                         o);
  };
  for (const std::string& args : {std::string("fsck all"), "ls " + *snap_, std::string("snapshots"),
                                  "cat snapshot " + *snap_, "restore " + *snap_ + " '" + tmp_ / "out"}) {
    SCOPED_TRACE(args);
    const bool restore = args.starts_with("restore");
    RunResult r = inMount(args + (restore ? "1'" : ""));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.err.starts_with("note: the repository cannot be written here (store lock: open " + mnt + "/tmp/temp-"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "Read-only file system): reading without a lock\n")) << r.err;
    // --no-lock: nothing to say.
    r = inMount(args + (restore ? "2'" : "") + " --no-lock");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
  }
  RunResult r = inMount("backup '" + *dir_ / "src" + "'");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "error executing command \"backup\": store lock: open " + mnt + "/tmp/temp-")) << r.err;

  // An exclusive lock is still honoured when reading without one.
  Hold(true);
  r = inMount("fsck all");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "repository is locked by another process")) << r.err;
}

}  // namespace
