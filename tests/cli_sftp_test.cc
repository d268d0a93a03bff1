// sftp:// repositories through the real binary: end to end through a real
// sshd on 127.0.0.1 reached by the real ssh client (sshd_harness.h), the
// same repositories opened locally and the other way round, and the
// transport's start-up failures, where a stand-in `ssh` first in PATH is
// enough.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/sshd_harness.h"
#include "tests/test_util.h"

namespace {

using testutil::RunResult;
using sshharness::Sshd;
using testutil::TempDir;

const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)");

struct Saved {
  std::string id;
  std::string out;
};

std::string SnapshotID(const std::string& out) {
  static const std::regex saved("\nsnapshot ([0-9a-f]{64}) saved: ");
  std::smatch m;
  if (!std::regex_search(out, m, saved)) {
    ADD_FAILURE() << "no snapshot line in:\n" << out;
    return "";
  }
  return m[1];
}

class SftpCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = new std::string(Sshd::Missing());
    if (!missing_->empty()) return;
    std::string tmpl = std::string(getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                       "/pelmar-sshd-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    sshd_dir_ = new std::string(tmpl);
    start_error_ = new std::string;
    sshd_ = Sshd::Start(*sshd_dir_, start_error_).release();
  }

  static void TearDownTestSuite() {
    delete sshd_;  // stops the daemon
    sshd_ = nullptr;
    if (sshd_dir_) testutil::RemoveAll(*sshd_dir_);
    delete sshd_dir_;
    delete start_error_;
    delete missing_;
    sshd_dir_ = start_error_ = missing_ = nullptr;
  }

  void SetUp() override {
    if (!missing_->empty()) GTEST_SKIP() << *missing_;
    ASSERT_TRUE(sshd_) << *start_error_;
  }

  // Runs pelmar on `repo` with the ssh wrapper first in PATH.
  RunResult Run(const std::string& repo, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) const {
    testutil::RunOptions o = e2e::RepoEnv(repo);
    o.env["PATH"] = sshd_->Path();
    o.env["TZ"] = "UTC";
    for (const auto& [k, v] : env) o.env[k] = v;
    return testutil::RunPelmar(args, o);
  }

  // A backup that must succeed; its snapshot ID.
  std::string Backup(const std::string& repo, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"backup"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = Run(repo, all);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.err);
    return SnapshotID(r.out);
  }

  struct Cmd {
    std::string repo;
    std::vector<std::string> args;
    std::map<std::string, std::string> env = {};
  };
  // Runs commands that must succeed quietly, all at once (each spends most
  // of its time deriving the key and setting up its connection); their
  // standard outputs in order.
  std::vector<std::string> MustAll(const std::vector<Cmd>& cmds) {
    std::vector<RunResult> results(cmds.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cmds.size(); i++) {
      threads.emplace_back([&, i] { results[i] = Run(cmds[i].repo, cmds[i].args, cmds[i].env); });
    }
    for (std::thread& t : threads) t.join();
    std::vector<std::string> outs;
    for (size_t i = 0; i < cmds.size(); i++) {
      EXPECT_EQ(0, results[i].status) << cmds[i].args[0] << ": " << results[i].out << results[i].err;
      EXPECT_EQ("", results[i].err) << cmds[i].args[0];
      outs.push_back(results[i].out);
    }
    return outs;
  }

  // Runs a command that must succeed quietly; its standard output.
  std::string Must(const std::string& repo, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
    RunResult r = Run(repo, args, env);
    EXPECT_EQ(0, r.status) << args[0] << ": " << r.out << r.err;
    EXPECT_EQ("", r.err) << args[0];
    return r.out;
  }

  static std::string* missing_;
  static std::string* sshd_dir_;
  static std::string* start_error_;
  static Sshd* sshd_;
  TempDir tmp_;
};

std::string* SftpCli::missing_ = nullptr;
std::string* SftpCli::sshd_dir_ = nullptr;
std::string* SftpCli::start_error_ = nullptr;
Sshd* SftpCli::sshd_ = nullptr;

TEST_F(SftpCli, EveryCommandOverSshdThenLocally) {
  const std::string dir = tmp_ / "remote/repo";
  const std::string loc = sshd_->Location(dir);
  const std::string src = tmp_ / "src";
  e2e::MakeSampleTree(src);

  RunResult init = Run(loc, {"init"});
  ASSERT_EQ(0, init.status) << init.out << init.err;
  EXPECT_EQ("created kolvar backend at " + dir + "\n", init.out);
  EXPECT_EQ("", init.err);
  EXPECT_EQ("1", testutil::ReadFile(dir + "/version"));

  const std::string first = Backup(loc, {src});
  testutil::WriteFile(src + "/sub/f3", "changed");
  testutil::WriteFile(src + "/added", "new file");
  const std::string second = Backup(loc, {src, first.substr(0, 8)});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  std::vector<std::string> outs = MustAll({
      {loc, {"snapshots"}},
      {loc, {"ls", second}},
      {loc, {"fsck", "all"}},
      {loc, {"restore", second, tmp_ / "restored"}},
      {loc, {"key", "add"}, {{"KOLVAR_NEWPASSWORD", "second password"}}},
      {loc, {"list", "snapshots"}},
      {loc, {"cat", "snapshot", second}},
  });
  const std::string snapshots = outs[0];
  EXPECT_NE(std::string::npos, snapshots.find(first.substr(0, 8))) << snapshots;
  EXPECT_NE(std::string::npos, snapshots.find(second.substr(0, 8))) << snapshots;
  EXPECT_NE(std::string::npos, outs[1].find(" src/added\n")) << outs[1];
  EXPECT_NE(std::string::npos, outs[1].find(" src/sub/deeper/empty\n")) << outs[1];
  e2e::ExpectSameTree(src, tmp_ / "restored/src");
  EXPECT_TRUE(outs[4].starts_with("saved new key as ")) << outs[4];
  EXPECT_NE(std::string::npos, outs[5].find(first + "\n")) << outs[5];
  EXPECT_NE(std::string::npos, outs[5].find(second + "\n")) << outs[5];
  EXPECT_NE(std::string::npos, outs[6].find("\"parent\": \"" + first + "\"")) << outs[6];

  // The new key opens it; so does the same repository as a local directory.
  outs = MustAll({
      {loc, {"snapshots"}, {{"KOLVAR_PASSWORD", "second password"}}},
      {dir, {"snapshots"}},
      {dir, {"fsck", "all"}},
      {dir, {"restore", first, tmp_ / "restored-locally"}},
  });
  EXPECT_EQ(snapshots, outs[0]);
  EXPECT_EQ(snapshots, outs[1]);
  EXPECT_EQ(testutil::ReadFile(src + "/big"), testutil::ReadFile(tmp_ / "restored-locally/src/big"));
  // No store left a temporary file behind.
  EXPECT_TRUE(e2e::ListDir(dir + "/tmp").empty());

  // Forget and prune over sshd, with removals in flight at once: what the
  // second snapshot needs stays, the rest of the first goes.
  auto objects = [&] { return e2e::ObjectFiles(dir, "trees").size() + e2e::ObjectFiles(dir, "maps").size(); };
  const size_t objects_before = objects();
  outs = MustAll({{loc, {"forget", first}}});
  outs = MustAll({{loc, {"prune"}}});
  outs = MustAll({
      {dir, {"fsck", "all"}},
      {loc, {"restore", second, tmp_ / "restored-after-prune"}},
  });
  e2e::ExpectSameTree(src, tmp_ / "restored-after-prune/src");
  EXPECT_GT(objects_before, objects());
}

TEST_F(SftpCli, LocalRepositoryOverSshdWithUserName) {
  const std::string dir = tmp_ / "repo";
  const std::string src = tmp_ / "src";
  e2e::MakeSampleTree(src);
  e2e::InitRepo(dir);
  EXPECT_EQ("1\n", testutil::ReadFile(dir + "/version"));
  const std::string first = Backup(dir, {src});

  const passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(pw);
  const std::string loc = sshd_->Location(dir, pw->pw_name);
  std::vector<std::string> outs = MustAll({{dir, {"snapshots"}}, {loc, {"snapshots"}}});
  EXPECT_EQ(outs[0], outs[1]);
  testutil::WriteFile(src + "/sub/f7", "changed over sftp");
  const std::string second = Backup(loc, {src, first});
  MustAll({
      {loc, {"fsck", "all"}},
      {loc, {"restore", second, tmp_ / "restored"}},
      {dir, {"fsck", "all"}},
  });
  e2e::ExpectSameTree(src, tmp_ / "restored/src");
}

TEST_F(SftpCli, UnreachableServerEndsWithLogLine) {
  const std::string loc = std::string("sftp://") + sshharness::kSshdRefusedHost + "/" + (tmp_ / "repo");
  for (const char* cmd : {"init", "snapshots"}) {
    SCOPED_TRACE(cmd);
    RunResult r = Run(loc, {cmd});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(std::regex_match(r.out, kLogLine)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" sftp: connection closed before the server's version\n")) << r.out;
    // ssh says why on the shared standard error.
    EXPECT_NE(std::string::npos, r.err.find("Connection refused")) << r.err;
  }
}

// ---- Start-up failures and the ssh command line, with a stand-in ssh.

class SftpTransport : public ::testing::Test {
 protected:
  // Makes bin/ssh run `script` (a shell text; its arguments are "$@").
  void StandIn(const std::string& script) {
    testutil::MakeDirs(tmp_ / "bin");
    testutil::WriteFile(tmp_ / "bin/ssh", "#!/bin/sh\n" + script + "\n");
    ASSERT_EQ(0, chmod((tmp_ / "bin/ssh").c_str(), 0755));
  }

  RunResult Run(const std::string& repo, const std::vector<std::string>& args, const std::string& path) const {
    testutil::RunOptions o = e2e::RepoEnv(repo);
    o.env["PATH"] = path;
    return testutil::RunPelmar(args, o);
  }

  std::string Path() const {
    const char* path = getenv("PATH");
    return (tmp_ / "bin") + ":" + (path ? path : "/usr/bin:/bin");
  }

  TempDir tmp_;
};

TEST_F(SftpTransport, MissingProgramEndsBeforeAnyRepositoryCheck) {
  testutil::MakeDirs(tmp_ / "empty");
  for (const char* cmd : {"init", "snapshots", "backup"}) {
    SCOPED_TRACE(cmd);
    RunResult r = Run("sftp://host/nowhere", {cmd}, tmp_ / "empty");
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(std::regex_match(r.out, kLogLine)) << r.out;
    EXPECT_TRUE(r.out.ends_with(" start ssh: No such file or directory\n")) << r.out;
    EXPECT_EQ("", r.err);
  }
}

TEST_F(SftpTransport, StartsSshWithHostUserAndSubsystem) {
  testutil::MakeDirs(tmp_ / "repo");
  StandIn("printf '%s\\n' \"$@\" >> '" + (tmp_ / "args") + "'\nexec /usr/lib/openssh/sftp-server");
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP() << "openssh-sftp-server is not installed";
  RunResult r = Run("sftp://us%65r:secret@backup.example:2222/" + (tmp_ / "repo"), {"init"}, Path());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("created kolvar backend at " + (tmp_ / "repo") + "\n", r.out);
  // init starts two connections: one to make the repository, one to use it.
  const std::string once = "backup.example:2222\n-l\nuser\n-s\nsftp\n";
  EXPECT_EQ(once + once, testutil::ReadFile(tmp_ / "args"));
}

TEST_F(SftpTransport, OptionLikeHostOrUserStartsNothing) {
  StandIn("touch '" + (tmp_ / "started") + "'");
  const std::pair<std::string, std::string> cases[] = {
      {"sftp://-oProxyCommand=touch@h/repo", "user"},
      {"sftp://-oProxyCommand=touch/repo", "host"},
  };
  for (const auto& [loc, what] : cases) {
    SCOPED_TRACE(loc);
    RunResult r = Run(loc, {"snapshots"}, Path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("unable to open repo: location \"" + loc + "\": " + what + " must not begin with \"-\"\n", r.err);
    EXPECT_FALSE(testutil::Exists(tmp_ / "started"));
  }
}

TEST_F(SftpTransport, ServerWithoutFsyncIsReportedOnce) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP() << "openssh-sftp-server is not installed";
  StandIn(std::string("exec '") + SFTP_FAKE_SERVER +
          "' --backing=/usr/lib/openssh/sftp-server --strip=fsync@openssh.com");
  const std::string dir = tmp_ / "repo";
  const std::string loc = "sftp://h/" + dir;
  const std::string note =
      "note: the sftp server does not offer fsync@openssh.com; stored objects are not flushed to its disk "
      "explicitly\n";
  RunResult init = Run(loc, {"init"}, Path());
  ASSERT_EQ(0, init.status) << init.err;
  EXPECT_EQ(note, init.err);
  testutil::MakeDirs(tmp_ / "src");
  testutil::WriteFile(tmp_ / "src/file", "content");
  RunResult backup = Run(loc, {"backup", tmp_ / "src"}, Path());
  EXPECT_EQ(0, backup.status) << backup.err;
  EXPECT_EQ(note, backup.err);
  RunResult fsck = Run(dir, {"fsck", "all"}, Path());
  EXPECT_EQ(0, fsck.status) << fsck.err;
}

// A repository of a format this program does not read is refused as soon as
// its version file is read: nothing else is said about the repository, not
// even the note about the server.
TEST_F(SftpTransport, RepositoryOfAnotherFormatIsRefusedFirst) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP() << "openssh-sftp-server is not installed";
  StandIn(std::string("exec '") + SFTP_FAKE_SERVER +
          "' --backing=/usr/lib/openssh/sftp-server --strip=fsync@openssh.com");
  const std::string dir = tmp_ / "repo";
  const std::string loc = "sftp://h/" + dir;
  RunResult init = Run(loc, {"init"}, Path());
  ASSERT_EQ(0, init.status) << init.err;
  testutil::WriteFile(dir + "/version", "2");
  RunResult r = Run(loc, {"snapshots"}, Path());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("unable to open repo: wrong version 2\n", r.err);
}

}  // namespace
