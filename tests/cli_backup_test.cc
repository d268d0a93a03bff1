// Label: concurrent
// The backup command through the real binary: arguments, the exact output
// with and without a terminal, reuse of a parent, error reports, and a
// backup killed at random moments.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "base/strings.h"
#include "cmd/pelmar/progress.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "tests/backup_listing.h"
#include "tests/test_util.h"

namespace {

using testutil::RandomBytes;
using testutil::RunPelmar;
using testutil::RunResult;
using testutil::WriteFile;

constexpr const char* kPassword = "geheim";

TEST(BackupFormat, Bytes) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0B"},
      {1024, "1024B"},
      {1025, "1.001 KiB"},
      {1048576, "1024.000 KiB"},
      {1048577, "1.000 MiB"},
      {1073741824, "1024.000 MiB"},
      {1073741825, "1.000 GiB"},
      {uint64_t{1} << 40, "1024.000 GiB"},
      {(uint64_t{1} << 40) + (uint64_t{1} << 39), "1.500 TiB"},
      {UINT64_MAX, "16777216.000 TiB"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, pelmar::format_bytes(in)) << in;
}

TEST(BackupFormat, Duration) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0:00"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {25 * 3600 + 61, "25:01:01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, pelmar::format_duration(in)) << in;
}

TEST(BackupFormat, SaveStatusLine) {
  pelmar::SaveProgress p(10 * 1048576);
  EXPECT_EQ("\033[2K\r[0:00] 0.00%  0B/s  0B / 10.000 MiB  ETA 0:00", p.Tick(0));
  EXPECT_EQ("\033[2K\r[0:01] 20.00%  0B/s  2.000 MiB / 10.000 MiB  ETA 0:00",
            p.Record(kolvar::Stats{.Files = 1, .Bytes = 2 * 1048576}, 1));
  EXPECT_EQ("\033[2K\r[0:02] 20.00%  1024.000 KiB/s  2.000 MiB / 10.000 MiB  ETA 0:08", p.Tick(2));
  // More saved than scanned (files that grew): nothing is left.
  p.Record(kolvar::Stats{.Bytes = 10 * 1048576}, 3);
  EXPECT_EQ("\033[2K\r[0:04] 120.00%  3.000 MiB/s  12.000 MiB / 10.000 MiB  ETA 0:00", p.Tick(4));
  EXPECT_EQ((kolvar::Stats{.Files = 1, .Bytes = 12 * 1048576}), p.stats());
  // Nothing to save at all reads as done.
  pelmar::SaveProgress empty(0);
  EXPECT_EQ("\033[2K\r[0:01] 100.00%  0B/s  0B / 0B  ETA 0:00", empty.Tick(1));
}

TEST(BackupFormat, DisplayTasksPrintEveryRecordUntilClosed) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  ASSERT_TRUE(mem);
  {
    pelmar::Console console(mem, mem);
    kolvar::StatsQueue scan(20);
    scan.Put(kolvar::Stats{.Files = 2, .Directories = 1, .Bytes = 2048});
    scan.Put(kolvar::Stats{.Files = 123456, .Directories = 1234567, .Bytes = 5 * 1048576});
    scan.Close();
    pelmar::scanDisplay(scan, console);

    kolvar::StatsQueue save(20);
    save.Put(kolvar::Stats{.Bytes = 1024});
    save.Put(kolvar::Stats{.Files = 1, .Bytes = 1024});
    save.Close();
    // No tick comes within the test.
    pelmar::saveDisplay(save, console, 4096, std::chrono::steady_clock::now(), std::chrono::hours(1));
  }
  fclose(mem);
  EXPECT_EQ(std::string("\r     1 directories,      2 files,      2.000 KiB"
                        "\r1234567 directories, 123456 files,      5.000 MiB"
                        "\033[2K\r[0:00] 25.00%  0B/s  1024B / 4.000 KiB  ETA 0:00"
                        "\033[2K\r[0:00] 50.00%  0B/s  2.000 KiB / 4.000 KiB  ETA 0:00"),
            std::string(buf, len));
  free(buf);
}

// A repository with a key for kPassword, made through the binary.
class BackupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_ / "repo";
    src_ = tmp_ / "src";
    testutil::MakeDirs(src_);
    RunResult r = run({"init"});
    ASSERT_EQ(0, r.status) << r.err;
  }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-r", repo_});
    testutil::RunOptions opts;
    opts.env["KOLVAR_PASSWORD"] = kPassword;
    return RunPelmar(args, opts);
  }

  size_t count(backend::Type t) {
    auto be = backend::OpenLocal(repo_);
    EXPECT_TRUE(be.ok()) << be.error().text();
    auto ids = (*be)->List(t);
    return ids.ok() ? ids->size() : 0;
  }

  // The snapshot ID of a successful run's output.
  static std::string savedID(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\nsnapshot ([0-9a-f]{64}) saved: "))) return "";
    return m[1].str();
  }

  testutil::TempDir tmp_;
  std::string repo_;
  std::string src_;
};

TEST_F(BackupCommand, WrongArgumentsAreRefusedBeforeAnythingIsDone) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"backup"}, "error executing command \"backup\": usage: backup [dir|file] [snapshot-id]\n"},
      {{"backup", "a", "b", "c"}, "error executing command \"backup\": usage: backup [dir|file] [snapshot-id]\n"},
      {{"backup", src_, "abcd"}, "error executing command \"backup\": invalid id \"abcd\": no ID found\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(1, r.status) << c.args.size();
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
  }
  EXPECT_EQ(0u, count(backend::kSnapshot));
  EXPECT_EQ(0u, count(backend::kData));
}

TEST_F(BackupCommand, RedirectedOutputHasOnlyTheSummaryLines) {
  WriteFile(src_ + "/a", RandomBytes(1500, 1));
  WriteFile(src_ + "/b", RandomBytes(10, 2));
  testutil::MakeDirs(src_ + "/sub");
  WriteFile(src_ + "/sub/c", RandomBytes(500, 3));

  RunResult first = run({"backup", src_});
  ASSERT_EQ(0, first.status) << first.err;
  EXPECT_EQ("", first.err);
  const std::string lines =
      "scanning " + src_ + "\ndone\n\r     2 directories,      3 files,      1.963 KiB\n"
      "\nsnapshot [0-9a-f]{64} saved: <Snapshot \"" + src_ + "\" at [^>\n]+>\n"
      "duration: [0-9.]+(ns|µs|ms|s), [0-9]+\\.[0-9]{2}MiB/s\n";
  EXPECT_TRUE(std::regex_match(first.out, std::regex(lines))) << first.out;
  const std::string id = savedID(first.out);
  ASSERT_FALSE(id.empty());
  const size_t data = count(backend::kData);
  const size_t trees = count(backend::kTree);

  // With the first as parent, given by a prefix: nothing to read, and only
  // a snapshot is stored (it names the first one's map, which lists the
  // same).
  RunResult second = run({"backup", src_, id.substr(0, 8)});
  ASSERT_EQ(0, second.status) << second.err;
  EXPECT_TRUE(second.out.starts_with("found parent snapshot " + id + "\nscanning " + src_ +
                                     "\ndone\n\r     2 directories,      0 files,             0B\n"))
      << second.out;
  EXPECT_EQ(std::string::npos, first.out.find('\033'));
  EXPECT_EQ(std::string::npos, second.out.find('\033'));
  EXPECT_EQ(data, count(backend::kData));
  EXPECT_EQ(trees, count(backend::kTree));
  EXPECT_EQ(1u, count(backend::kMap));
  EXPECT_EQ(2u, count(backend::kSnapshot));
}

// The repository's type directories are links to another file system: the
// backup syncs that one too, not only the one holding the repository
// directory (syncfs is traced, with the paths of its descriptors).
TEST_F(BackupCommand, SyncsEveryFileSystemOfTheRepository) {
  testutil::TempDir other("/dev/shm");
  const uint64_t dev = testutil::DeviceOf(other.path());
  if (dev == 0 || dev == testutil::DeviceOf(repo_)) GTEST_SKIP() << "no second file system at /dev/shm";
  for (const char* d : {"data", "snapshots", "trees", "maps", "locks", "keys", "tmp"}) {
    ASSERT_EQ(0, testutil::Run("mv", {repo_ + "/" + d, other / d}).status) << d;
    ASSERT_EQ(0, symlink((other / d).c_str(), (repo_ + "/" + d).c_str())) << d;
  }
  WriteFile(src_ + "/file", "some data\n");

  const std::string log = tmp_ / "calls";
  RunResult r = testutil::Run(
      "strace",
      {"-f", "-qq", "-y", "-e", "trace=syncfs", "-o", log, PELMAR_BINARY, "-r", repo_, "backup", src_},
      // LeakSanitizer cannot run under ptrace.
      {.env = {{"KOLVAR_PASSWORD", kPassword}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  if (r.status != 0 && !testutil::Exists(log)) GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(0, r.status) << r.err;
  const std::string calls = testutil::ReadFile(log);
  char* real = realpath(repo_.c_str(), nullptr);
  ASSERT_TRUE(real);
  const std::string repo_real = real;
  free(real);
  EXPECT_NE(std::string::npos, calls.find("<" + repo_real + ">)")) << calls;
  EXPECT_NE(std::string::npos, calls.find("<" + other.path() + "/")) << calls;
  EXPECT_EQ(1u, count(backend::kSnapshot));
}

TEST_F(BackupCommand, UnreadableSubdirectoryIsReportedAndLeftOut) {
  // Permission bits do not stop root: run everything as an unprivileged
  // user then, in a fresh repository of its own.
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", PELMAR_BINARY};
    ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0777));
    ASSERT_EQ(0, chmod(src_.c_str(), 0777));
  }
  auto pelmar = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-r", tmp_ / "own"});
    testutil::RunOptions opts;
    opts.env["KOLVAR_PASSWORD"] = kPassword;
    if (prefix.empty()) return RunPelmar(args, opts);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return testutil::Run("setpriv", args, opts);
  };
  RunResult init = pelmar({"init"});
  ASSERT_EQ(0, init.status) << init.err;

  WriteFile(src_ + "/readable", "x");
  testutil::MakeDirs(src_ + "/locked");
  WriteFile(src_ + "/locked/secret", "y");
  ASSERT_EQ(0, chmod((src_ + "/locked").c_str(), 0));

  RunResult r = pelmar({"backup", src_});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("\nerror for " + src_ + "/locked: open " + src_ + "/locked: Permission denied\n<nil>\n", r.err);
  EXPECT_NE(std::string::npos, r.out.find("\r     2 directories,      1 files,             1B\n")) << r.out;
  EXPECT_FALSE(savedID(r.out).empty()) << r.out;
}

TEST_F(BackupCommand, TerminalShowsScanCountAndStatusLine) {
  WriteFile(src_ + "/a", RandomBytes(1500, 1));
  WriteFile(src_ + "/b", RandomBytes(3 * 1024 * 1024, 2));

  // A raw terminal, so that the bytes read are the bytes written.
  struct termios raw {};
  cfmakeraw(&raw);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("KOLVAR_PASSWORD", kPassword, 1);
    execl(PELMAR_BINARY, PELMAR_BINARY, "-r", repo_.c_str(), "backup", src_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed its side
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;

  const std::string total = "3.001 MiB";
  EXPECT_TRUE(out.starts_with("scanning " + src_ + "\ndone\n")) << out;
  // The scan display's running count, then the command's own count line.
  EXPECT_NE(std::string::npos,
            out.find("\r     1 directories,      2 files,      " + total + "\r     1 directories,      2 files,      " +
                     total + "\n"))
      << out;
  // Status lines while saving; the last one, just before the summary,
  // accounts for every byte.
  const std::regex status_line("\033\\[2K\r\\[[0-9]+:[0-9]{2}\\] [0-9]+\\.[0-9]{2}%  [^ ]+( [KMGT]iB)?/s  [^/]+ / " +
                               total + "  ETA [0-9]+:[0-9]{2}");
  EXPECT_TRUE(std::regex_search(out, status_line)) << out;
  const std::regex last_line("\033\\[2K\r\\[[0-9]+:[0-9]{2}\\] 100\\.00%  [^ ]+( [KMGT]iB)?/s  " + total + " / " +
                             total + "  ETA [0-9]+:[0-9]{2}\nsnapshot [0-9a-f]{64} saved: ");
  EXPECT_TRUE(std::regex_search(out, last_line)) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nduration: [^\n]+MiB/s\n$"))) << out;
}

// Regular files anywhere below dir.
size_t countFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) n++;
  }
  return n;
}

// Starts a backup in the background, its output discarded.
pid_t startBackup(const std::string& repo, const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("KOLVAR_PASSWORD", kPassword, 1);
    execl(PELMAR_BINARY, PELMAR_BINARY, "-r", repo.c_str(), "backup", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Files of equal content saved by many workers at once store each blob
// once: the repository holds exactly one object for each record of the
// snapshot's map, none stored twice by two workers that met it together.
TEST_F(BackupCommand, EqualChunksSavedAtOnceAreStoredOnce) {
  // Copies next to each other in the walk, so that the workers get them at
  // the same time: small files, and files of several chunks.
  for (int c = 0; c < 40; c++) {
    const std::string small = RandomBytes(20000 + c, 300 + c);
    for (int i = 0; i < 12; i++) WriteFile(src_ + base::Sprintf("/s%02d_%02d", c, i), small);
  }
  for (int c = 0; c < 4; c++) {
    const std::string large = RandomBytes(3 << 20, 400 + c);
    for (int i = 0; i < 8; i++) WriteFile(src_ + base::Sprintf("/l%02d_%02d", c, i), large);
  }
  RunResult r = run({"backup", src_});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string id = savedID(r.out);
  ASSERT_FALSE(id.empty());
  auto be = backend::OpenLocal(repo_);
  ASSERT_TRUE(be.ok());
  auto key = kolvar::SearchKey(**be, kPassword);
  ASSERT_TRUE(key.ok());
  kolvar::ContentHandler ch(**be, **key);
  auto sn = ch.LoadSnapshot(*backend::ParseID(id));
  ASSERT_TRUE(sn.ok()) << sn.error().text();
  // The map lists every data blob and tree once.
  EXPECT_EQ((*sn)->bl->Len(), count(backend::kData) + count(backend::kTree));
  EXPECT_LT(count(backend::kData), 40u + 4 * 8);
}

TEST_F(BackupCommand, KilledBackupLeavesEarlierSnapshotsIntact) {
  const std::string base_dir = tmp_ / "base";
  testutil::MakeDirs(base_dir + "/sub");
  WriteFile(base_dir + "/a", RandomBytes(700 * 1024, 1));
  WriteFile(base_dir + "/sub/b", RandomBytes(100, 2));
  RunResult first = run({"backup", base_dir});
  ASSERT_EQ(0, first.status) << first.err;
  const std::string first_id = savedID(first.out);
  ASSERT_FALSE(first_id.empty());

  // 64 MiB in files of 4 MiB and a few small ones.
  for (int i = 0; i < 16; i++) WriteFile(src_ + base::Sprintf("/big%02d", i), RandomBytes(4 << 20, 100 + i));
  for (int i = 0; i < 50; i++) WriteFile(src_ + base::Sprintf("/small%02d", i), RandomBytes(1000 * i, 200 + i));

  auto be = backend::OpenLocal(repo_);
  ASSERT_TRUE(be.ok()) << be.error().text();
  auto key = kolvar::SearchKey(**be, kPassword);
  ASSERT_TRUE(key.ok()) << key.error().text();
  const testutil::Listing base_listing = testutil::diskListing(base_dir, "base");
  const testutil::Listing src_listing = testutil::diskListing(src_, "src");

  // Kill points found by watching the repository: the first new data
  // object, a third and two thirds of the way through the data, the
  // appearance of the map; last (a finished run would leave no new data for
  // the others to watch) a random moment.
  struct KillPoint {
    std::string name;
    std::string dir;   // objects counted below repo_ + "/" + dir
    size_t new_objects;  // 0: a random delay instead
  };
  std::mt19937 rng(std::random_device{}());
  const KillPoint points[] = {
      {"at the first data object", "data", 1},
      {"a third through", "data", 30},
      {"two thirds through", "data", 60},
      {"when the map appears", "maps", 1},
      {"at random", "", 0},
  };
  for (const KillPoint& point : points) {
    const size_t before = countFiles(repo_ + "/" + point.dir);
    const int delay_ms = static_cast<int>(rng() % 400);
    SCOPED_TRACE("killed " + point.name + (point.new_objects ? "" : " after " + std::to_string(delay_ms) + " ms"));
    pid_t pid = startBackup(repo_, src_);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool exited = false;
    if (point.new_objects == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    } else {
      while (!(exited = waitpid(pid, &status, WNOHANG) == pid) &&
             countFiles(repo_ + "/" + point.dir) < before + point.new_objects) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    if (!exited) {
      kill(pid, SIGKILL);
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
    }

    // Every snapshot there is reads back completely: the first one as it
    // was, any that a run finished before it was killed as the source is.
    auto ids = (*be)->List(backend::kSnapshot);
    ASSERT_TRUE(ids.ok()) << ids.error().text();
    for (const backend::ID& id : *ids) {
      const testutil::Listing got = testutil::snapshotListing(**be, **key, id);
      EXPECT_EQ("", testutil::ListingDiff(id.String() == first_id ? base_listing : src_listing, got)) << id.String();
    }
  }

  // The next backup works, with or without a parent.
  RunResult again = run({"backup", src_, first_id});
  ASSERT_EQ(0, again.status) << again.err;
  auto id = backend::ParseID(savedID(again.out));
  ASSERT_TRUE(id.ok()) << again.out;
  EXPECT_EQ("", testutil::ListingDiff(src_listing, testutil::snapshotListing(**be, **key, *id)));
  EXPECT_EQ("", testutil::ListingDiff(base_listing, testutil::snapshotListing(**be, **key, *backend::ParseID(first_id))));
}

}  // namespace
