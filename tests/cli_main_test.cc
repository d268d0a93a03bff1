// The pelmar binary's entry: options, the repository check, the built-in
// words, and every failure that main reports itself.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace {

using testutil::RunOptions;
using testutil::RunPelmar;
using testutil::RunResult;

const char kNoRepo[] = "no repository specified, use -r or KOLVAR_REPOSITORY variable\n";
const char kCommandList[] =
    "nothing to do, available commands: [backup|cat|dump|forget|fsck|init|key|list|ls|prune|restore|snapshots|unlock]\n";
const char kUsage[] =
    "Usage:\n"
    "  pelmar [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "Options:\n"
    "  -r, --repo=LOCATION  Repository directory to backup to/restore from\n"
    "  -h, --help           Show this help message\n"
    "\n"
    "Commands:\n"
    "  backup     save a directory or file as a new snapshot\n"
    "  cat        print an object of the repository\n"
    "  dump       write one file of a snapshot to standard output\n"
    "  forget     remove snapshots, by ID or by a retention policy\n"
    "  fsck       check that a snapshot, or all of them, can be read completely\n"
    "  help       print the usage and options of a command\n"
    "  init       create a new repository\n"
    "  key        list, add, remove or change the repository's password keys\n"
    "  list       print the IDs of all objects of one type\n"
    "  ls         print the file listing of a snapshot\n"
    "  prune      remove the data that no snapshot needs\n"
    "  restore    restore a snapshot into a directory\n"
    "  snapshots  print a table of all snapshots\n"
    "  unlock     remove stale locks, or every lock\n"
    "  version    print the program's version\n";

size_t countEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

// Runs that need no repository to exist: the location given (if any) is
// never touched.
TEST(CliMain, WithoutRepository) {
  testutil::TempDir tmp;
  const std::string missing = tmp / "missing";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"-h"}, {}, 0, "", kUsage},
      {{"version", "--help"}, {{"KOLVAR_REPOSITORY", missing}}, 0, "", kUsage},
      {{}, {}, 1, "", kNoRepo},
      {{"version"}, {}, 1, "", kNoRepo},
      {{"bogus"}, {}, 1, "", kNoRepo},
      {{"-r", ""}, {{"KOLVAR_REPOSITORY", missing}}, 1, "", kNoRepo},
      {{"-x"}, {}, 1, "", std::string("unknown option -x\n") + kNoRepo},
      {{"-r", missing}, {}, 0, kCommandList, ""},
      {{}, {{"KOLVAR_REPOSITORY", missing}}, 0, kCommandList, ""},
      {{"--repo=" + missing, "version"}, {}, 0, "compiled manually\n", ""},
      {{"version", "-r", missing, "extra"}, {}, 0, "compiled manually\n", ""},
      {{"-r", missing, "bogus"}, {}, 1, "", "unknown command: \"bogus\"\n"},
      {{"-r", missing, "ls\x01"}, {}, 1, "", "unknown command: \"ls\\x01\"\n"},
      {{"-r", missing, "-x", "ls"}, {}, 1, "", "unknown option -x\nunknown command: \"-x\"\n"},
      {{"-r", missing, "--", "-x"}, {}, 1, "", "unknown command: \"-x\"\n"},
      {{"-r", missing, "ls", "-r"},
       {},
       1,
       "",
       "option -r, --repo needs a value\nunknown command: \"-r\"\n"},
      {{"-r", "backup:2024", "ls"},
       {},
       1,
       "",
       "unable to open repo: location \"backup:2024\" has no host; for a local directory whose name "
       "contains a colon write ./backup:2024\n"},
      {{"-r", "sftp://host", "snapshots"},
       {},
       1,
       "",
       "unable to open repo: location \"sftp://host\" has no path\n"},
      {{"-r", tmp / "bad%zz", "init"},
       {{"KOLVAR_PASSWORD", "pw"}},
       1,
       "",
       "creating backend at " + tmp.path() + "/bad%zz failed: location \"" + tmp.path() +
           "/bad%zz\": invalid escape \"%zz\"\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    RunResult r = RunPelmar(c.args, {.env = c.env});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
  EXPECT_FALSE(testutil::Exists(missing));
}

TEST(CliMain, OpenFailsForMissingRepository) {
  testutil::TempDir tmp;
  RunResult r = RunPelmar({"-r", tmp / "missing", "snapshots"}, {.env = {{"KOLVAR_PASSWORD", "pw"}}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(r.err.starts_with("unable to open repo: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_FALSE(testutil::Exists(tmp / "missing"));
}

// A repository whose version file names a format this program does not
// read (a later one) is refused as it is opened, by every command, before a
// key is tried or a lock taken, and init leaves it as it is.
TEST(CliMain, RepositoryOfAnotherFormatIsRefused) {
  testutil::TempDir tmp;
  const std::string repo = tmp / "repo";
  const RunOptions o{.env = {{"KOLVAR_PASSWORD", "pw"}, {"KOLVAR_REPOSITORY", repo}}};
  RunResult init = RunPelmar({"init"}, o);
  ASSERT_EQ(0, init.status) << init.err;
  testutil::WriteFile(repo + "/version", "2\n");
  testutil::MakeDirs(tmp / "src");
  const std::vector<std::string> commands[] = {
      {"snapshots"}, {"backup", tmp / "src"}, {"fsck", "all"}, {"prune"}, {"unlock"}, {"key", "list"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    RunResult r = RunPelmar(args, o);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("unable to open repo: wrong version 2\n", r.err);
  }
  EXPECT_EQ(0u, countEntries(repo + "/locks"));
  EXPECT_EQ(0u, countEntries(repo + "/snapshots"));
  RunResult again = RunPelmar({"init"}, o);
  EXPECT_EQ(1, again.status);
  EXPECT_EQ("creating backend at " + repo + " failed: version file already exists\n", again.err);
  EXPECT_EQ("2\n", testutil::ReadFile(repo + "/version"));
}

// One repository for the tests that need to open one; made by "init" with the
// option after the command word and a decoy in KOLVAR_REPOSITORY, so that it
// also shows that -r wins.
class CliRepo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testutil::TempDir;
    repo_ = new std::string(*tmp_ / "repo");
    init_ = new RunResult(
        RunPelmar({"init", "-r", *repo_},
                  {.env = {{"KOLVAR_PASSWORD", "geheim"}, {"KOLVAR_REPOSITORY", *tmp_ / "decoy"}}}));
  }
  static void TearDownTestSuite() {
    delete init_;
    delete repo_;
    delete tmp_;
  }
  static const std::string& repo() { return *repo_; }

  static testutil::TempDir* tmp_;
  static std::string* repo_;
  static RunResult* init_;
};
testutil::TempDir* CliRepo::tmp_;
std::string* CliRepo::repo_;
RunResult* CliRepo::init_;

TEST_F(CliRepo, InitCreatesRepositoryWithOneKey) {
  EXPECT_EQ(0, init_->status);
  EXPECT_EQ("created kolvar backend at " + repo() + "\n", init_->out);
  EXPECT_EQ("", init_->err);
  EXPECT_TRUE(testutil::Exists(repo() + "/version"));
  EXPECT_EQ(1u, countEntries(repo() + "/keys"));
  EXPECT_FALSE(testutil::Exists(tmp_->path() + "/decoy"));
}

TEST_F(CliRepo, InitOnExistingRepositoryFails) {
  RunResult r = RunPelmar({"-r", repo(), "init"}, {.env = {{"KOLVAR_PASSWORD", "other"}}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(r.err.starts_with("creating backend at " + repo() + " failed: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_EQ(1u, countEntries(repo() + "/keys"));
}

TEST_F(CliRepo, PasswordFailures) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out, err;
  };
  const std::string unreadable = "unable to read password: standard input is not a terminal\n";
  const Case cases[] = {
      {{"-r", repo(), "snapshots"},
       {{"KOLVAR_PASSWORD", "wrong"}},
       "",
       "unable to open repo: no key could be found\n"},
      // The repository location may come after the command word too.
      {{"fsck", "all", "-r", repo()},
       {{"KOLVAR_PASSWORD", "wrong"}},
       "",
       "unable to open repo: no key could be found\n"},
      // No password and standard input is no terminal (an empty variable
      // counts as unset).
      {{"-r", repo(), "snapshots"}, {}, "Enter Password for Repository: ", unreadable},
      {{"-r", repo(), "snapshots"}, {{"KOLVAR_PASSWORD", ""}}, "Enter Password for Repository: ", unreadable},
      {{"-r", tmp_->path() + "/new", "init"}, {}, "enter password for new backend: ", unreadable},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    RunResult r = RunPelmar(c.args, {.env = c.env, .stdin_data = "geheim\n"});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
  EXPECT_FALSE(testutil::Exists(tmp_->path() + "/new"));
}

TEST_F(CliRepo, CommandErrorIsReported) {
  RunResult r = RunPelmar({"-r", repo(), "snapshots", "extra"}, {.env = {{"KOLVAR_PASSWORD", "geheim"}}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  // The command's own text depends on the command; main's frame does not.
  EXPECT_TRUE(r.err == "error executing command \"snapshots\": usage: snapshots\n" ||
              r.err == "error executing command \"snapshots\": not implemented yet\n")
      << r.err;
}

// ---- init's order: the key is derived before anything is made, and its file
// is stored before the version file marks the directory as a repository.

// Resident memory of a process in KiB, or -1 when it is gone.
long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Stopped while it derives the key (the derivation's 64 MiB are in use),
// init has made nothing yet; killed there, it leaves nothing, and the next
// init succeeds.
TEST(InitOrder, KilledWhileDerivingTheKeyLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep and show memory differently: the moment
  // of the derivation cannot be told from the resident size.
  GTEST_SKIP() << "resident size does not show the derivation under a sanitizer";
#endif
  testutil::TempDir tmp;
  const std::string repo = tmp / "repo";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    setenv("KOLVAR_PASSWORD", "geheim", 1);
    execl(PELMAR_BINARY, PELMAR_BINARY, "-r", repo.c_str(), "init", static_cast<char*>(nullptr));
    _exit(127);
  }
  constexpr long kDerivingKiB = 64 * 1024;
  bool stopped = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;) {
    long rss = residentKiB(pid);
    if (rss < 0) break;
    if (rss >= kDerivingKiB) {
      ASSERT_EQ(0, kill(pid, SIGSTOP));
      int st;
      ASSERT_EQ(pid, waitpid(pid, &st, WUNTRACED));
      // Still deriving once stopped: the memory is given back before the
      // derivation returns.
      stopped = WIFSTOPPED(st) && residentKiB(pid) >= kDerivingKiB;
      if (!stopped) kill(pid, SIGCONT);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_TRUE(stopped) << "init not seen deriving its key";
  EXPECT_FALSE(testutil::Exists(repo)) << "made before the key was derived";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(testutil::Exists(repo));

  RunResult r = RunPelmar({"-r", repo, "init"}, {.env = {{"KOLVAR_PASSWORD", "geheim"}}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("created kolvar backend at " + repo + "\n", r.out);
}

// The system calls of one init, in order: the key file is renamed into
// keys/ before the version file is created.
TEST(InitOrder, KeyFileComesBeforeTheVersionFile) {
  testutil::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string log = tmp / "calls";
  RunResult r = testutil::Run("strace",
                              {"-f", "-qq", "-e", "trace=rename,renameat,renameat2,openat", "-o", log,
                               PELMAR_BINARY, "-r", repo, "init"},
                              // LeakSanitizer cannot run under ptrace.
                              {.env = {{"KOLVAR_PASSWORD", "geheim"}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  if (r.status != 0 && !testutil::Exists(repo)) GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> calls;
  std::istringstream in(testutil::ReadFile(log));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  size_t key_at = calls.size(), version_at = calls.size();
  for (size_t i = 0; i < calls.size(); i++) {
    const std::string& c = calls[i];
    if (key_at == calls.size() && c.find("rename") != std::string::npos &&
        c.find("\"" + repo + "/keys/") != std::string::npos && c.ends_with("= 0")) {
      key_at = i;
    }
    if (version_at == calls.size() && c.find("\"" + repo + "/version\"") != std::string::npos &&
        c.find("O_CREAT") != std::string::npos) {
      version_at = i;
    }
  }
  ASSERT_LT(key_at, calls.size()) << "no key file stored";
  ASSERT_LT(version_at, calls.size()) << "no version file made";
  EXPECT_LT(key_at, version_at);
}

// A repository without key files (an init stopped by an older version of
// the program, or every key file removed by hand) is not a wrong password.
TEST_F(CliRepo, NoKeyFilesIsSaidPlainly) {
  testutil::TempDir tmp;
  const std::string copy = tmp / "repo";
  ASSERT_EQ(0, testutil::Run("cp", {"-a", repo(), copy}).status);
  testutil::RemoveAll(copy + "/keys");
  testutil::MakeDirs(copy + "/keys");
  RunResult r = RunPelmar({"-r", copy, "snapshots"}, {.env = {{"KOLVAR_PASSWORD", "geheim"}}});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("unable to open repo: repository has no key files; was init interrupted?\n", r.err);
}

}  // namespace
