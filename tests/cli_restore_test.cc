// Label: concurrent
// The restore command through the real binary: a tree holding every kind of
// entry is backed up, checked and restored, and the restored tree is
// compared with the source entry by entry (type, content, permission bits,
// link targets, owner, device numbers, nanosecond times); plus the
// command's argument errors, its reports on a damaged repository, and a
// restore over an existing file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using e2e::Damage;
using e2e::Pelmar;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// ---------------------------------------------------------------------------
// Building and describing a tree.

void Mkdir(const std::string& path, mode_t mode) {
  ASSERT_EQ(0, mkdir(path.c_str(), mode)) << path << ": " << strerror(errno);
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path << ": " << strerror(errno);
}

void File(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path << ": " << strerror(errno);
}

void Symlink(const std::string& target, const std::string& path) {
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path << ": " << strerror(errno);
}

// Every entry below `root` (root itself as ""), parents before children, in
// byte order of names.
void Walk(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  out->push_back(rel);
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st)) << path << ": " << strerror(errno);
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : e2e::ListDir(path)) Walk(root, rel.empty() ? name : rel + "/" + name, out);
}

std::vector<std::string> Entries(const std::string& root) {
  std::vector<std::string> out;
  Walk(root, "", &out);
  return out;
}

std::string At(const std::string& root, const std::string& rel) { return rel.empty() ? root : root + "/" + rel; }

// lstat of every entry, without reading any directory or file.
std::map<std::string, struct stat> StatAll(const std::string& root, const std::vector<std::string>& entries) {
  std::map<std::string, struct stat> out;
  for (const std::string& rel : entries) {
    struct stat st;
    if (lstat(At(root, rel).c_str(), &st) != 0) {
      ADD_FAILURE() << At(root, rel) << ": " << strerror(errno);
      continue;
    }
    out[rel] = st;
  }
  return out;
}

std::string Time(const struct timespec& ts) {
  return base::Sprintf("%lld.%09ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  if (n < 0) {
    ADD_FAILURE() << "readlink " << path << ": " << strerror(errno);
    return "";
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Sets distinct nanosecond times on every entry but the symbolic links: an
// access time within the last hour and a modification time years before
// it, so that reading an entry (under relatime) leaves its access time
// alone.
void SetTimes(const std::string& root) {
  const time_t now = ::time(nullptr);
  long i = 0;
  for (const std::string& rel : Entries(root)) {
    i++;
    struct stat st;
    ASSERT_EQ(0, lstat(At(root, rel).c_str(), &st));
    if (S_ISLNK(st.st_mode)) continue;
    struct timespec ts[2];
    ts[0].tv_sec = now - 3600 + i;
    ts[0].tv_nsec = (i * 7919 + 13) % 1000000000;
    ts[1].tv_sec = 1500000000 + i * 86400;
    ts[1].tv_nsec = (i * 104729 + 1) % 1000000000;
    ASSERT_EQ(0, utimensat(AT_FDCWD, At(root, rel).c_str(), ts, AT_SYMLINK_NOFOLLOW))
        << At(root, rel) << ": " << strerror(errno);
  }
}

// What the round trip covers beyond the plain entries.
struct Extras {
  bool owners = false;   // entries owned by 1234:5678
  bool devices = false;  // a character and a block device
};

// The source tree: nested and empty directories, files of several modes, an
// empty, a chunked and oddly named files, links of every sort and a named
// pipe; as root also foreign owners and device nodes.
Extras MakeSourceTree(const std::string& src) {
  Extras extras;
  Mkdir(src, 0755);
  File(src + "/mode-0644", "plain file\n", 0644);
  File(src + "/mode-0600", "private\n", 0600);
  File(src + "/mode-0755", "#!/bin/sh\necho hi\n", 0755);
  File(src + "/mode-0444", "read only\n", 0444);
  File(src + "/empty-file", "", 0644);
  // Cut into four chunks.
  File(src + "/big", testutil::RandomBytes(3 << 20, 1), 0644);
  File(src + "/name with  spaces ", "spaces\n", 0644);
  File(src + "/gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac", "utf-8\n", 0644);
  File(src + "/bad-\xff\xfe-name", "not utf-8\n", 0640);
  Mkdir(src + "/empty-dir", 0755);
  Mkdir(src + "/nested", 0750);
  Mkdir(src + "/nested/deeper", 0755);
  Mkdir(src + "/nested/deeper/deepest", 0700);
  File(src + "/nested/deeper/deepest/leaf", "leaf\n", 0644);
  Mkdir(src + "/nested/\xfe\xff", 0755);
  File(src + "/nested/\xfe\xff/inner", "inner\n", 0600);
  Symlink("mode-0644", src + "/link-relative");
  Symlink(src + "/nested/deeper", src + "/link-absolute");
  Symlink("no/such/entry", src + "/link-dangling");
  Symlink("bad-\xff\xfe-name", src + "/link-raw");
  EXPECT_EQ(0, mkfifo((src + "/fifo").c_str(), 0640)) << strerror(errno);
  EXPECT_EQ(0, chmod((src + "/fifo").c_str(), 0640));

  if (geteuid() == 0) {
    Mkdir(src + "/owned-dir", 0750);
    File(src + "/owned-dir/owned-file", "someone else's\n", 0640);
    Symlink("owned-file", src + "/owned-dir/owned-link");
    extras.owners = true;
    for (const char* name : {"owned-dir", "owned-dir/owned-file", "owned-dir/owned-link"}) {
      if (lchown((src + "/" + name).c_str(), 1234, 5678) != 0) extras.owners = false;
    }
    extras.devices = mknod((src + "/char-dev").c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0 &&
                     mknod((src + "/block-dev").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
    if (!extras.devices) {
      unlink((src + "/char-dev").c_str());
      unlink((src + "/block-dev").c_str());
    }
  }
  SetTimes(src);
  return extras;
}

// Compares one restored entry with the source's metadata taken before the
// backup.
void ExpectSameEntry(const std::string& rel, const struct stat& want, const struct stat& got, bool has_entries) {
  SCOPED_TRACE("entry \"" + rel + "\"");
  EXPECT_EQ(want.st_mode & S_IFMT, got.st_mode & S_IFMT);
  EXPECT_EQ(base::Sprintf("%04o", want.st_mode & 07777), base::Sprintf("%04o", got.st_mode & 07777));
  EXPECT_EQ(want.st_uid, got.st_uid);
  EXPECT_EQ(want.st_gid, got.st_gid);
  if (S_ISCHR(want.st_mode) || S_ISBLK(want.st_mode)) {
    EXPECT_EQ(major(want.st_rdev), major(got.st_rdev));
    EXPECT_EQ(minor(want.st_rdev), minor(got.st_rdev));
  }
  if (S_ISLNK(want.st_mode)) return;  // a link's own times are not restored
  EXPECT_EQ(Time(want.st_atim), Time(got.st_atim));
  // A directory's times are set after its entries are restored, so a
  // directory with entries keeps its modification time too.
  EXPECT_EQ(Time(want.st_mtim), Time(got.st_mtim)) << (has_entries ? "a directory with entries" : "");
}

// ---------------------------------------------------------------------------
// The round trip.

TEST(RestoreRoundTrip, EveryEntryComesBackAsItWas) {
  TempDir tmp;
  const std::string src = tmp / "src";
  const std::string repo = tmp / "repo";
  const std::string out = tmp / "out";
  const Extras extras = MakeSourceTree(src);
  ASSERT_FALSE(HasFailure());
  if (geteuid() == 0) {
    EXPECT_TRUE(extras.owners) << "cannot give entries to 1234:5678";
    EXPECT_TRUE(extras.devices) << "cannot make device nodes";
  }

  const std::vector<std::string> entries = Entries(src);
  const std::map<std::string, struct stat> want = StatAll(src, entries);

  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  const e2e::Saved saved = e2e::Backup(repo, src);
  ASSERT_FALSE(saved.id.empty());
  // The times recorded are those seen before the backup read anything; the
  // test relies on reading not moving access times (a link's does move, but
  // links are not timed).
  for (const auto& [rel, st] : StatAll(src, entries)) {
    if (S_ISLNK(st.st_mode)) continue;
    ASSERT_EQ(Time(want.at(rel).st_atim), Time(st.st_atim)) << "backup moved the access time of \"" << rel << "\"";
  }

  RunResult fsck = Pelmar(repo, {"fsck", saved.id});
  EXPECT_EQ(0, fsck.status);
  EXPECT_EQ("", fsck.out);
  EXPECT_EQ("", fsck.err);

  RunResult r = Pelmar(repo, {"restore", saved.id.substr(0, 10), out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("restoring " + saved.text + " to " + out + "\n", r.out);
  EXPECT_EQ("", r.err);

  // The target holds the source directory under its own name, and that
  // exactly the source's entries. Metadata is taken before anything restored
  // is read.
  const std::string top = out + "/src";
  EXPECT_EQ(std::vector<std::string>{"src"}, e2e::ListDir(out));
  const std::map<std::string, struct stat> got = StatAll(top, entries);
  ASSERT_EQ(want.size(), got.size());
  EXPECT_EQ(entries, Entries(top));

  for (const std::string& rel : entries) {
    const struct stat& w = want.at(rel);
    const struct stat& g = got.at(rel);
    const bool has_entries = S_ISDIR(w.st_mode) && !e2e::ListDir(At(src, rel)).empty();
    ExpectSameEntry(rel, w, g, has_entries);
    if (S_ISREG(w.st_mode)) {
      EXPECT_EQ(testutil::ReadFile(At(src, rel)), testutil::ReadFile(At(top, rel))) << rel;
    } else if (S_ISLNK(w.st_mode)) {
      EXPECT_EQ(ReadLink(At(src, rel)), ReadLink(At(top, rel))) << rel;
    }
  }

  // The kinds of entry the comparison went through.
  std::set<std::string> kinds;
  for (const auto& [rel, st] : want) {
    if (S_ISDIR(st.st_mode)) kinds.insert("dir");
    if (S_ISREG(st.st_mode)) kinds.insert("file");
    if (S_ISLNK(st.st_mode)) kinds.insert("symlink");
    if (S_ISFIFO(st.st_mode)) kinds.insert("fifo");
    if (S_ISCHR(st.st_mode)) kinds.insert("chardev");
    if (S_ISBLK(st.st_mode)) kinds.insert("dev");
  }
  std::set<std::string> want_kinds = {"dir", "file", "symlink", "fifo"};
  if (extras.devices) want_kinds.insert({"chardev", "dev"});
  EXPECT_EQ(want_kinds, kinds);
}

// ---------------------------------------------------------------------------
// Argument errors and failures, against one repository made once: snapshot
// "tree" of src/sub/file and snapshot "single" of one file.

class RestoreCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string src = *dir_ / "src";
    testutil::MakeDirs(src + "/sub");
    WriteFile(src + "/sub/file", "restored content\n");
    WriteFile(*dir_ / "single", "short\n");
    e2e::InitRepo(repo());
    tree_ = new e2e::Saved(e2e::Backup(repo(), src));
    single_ = new e2e::Saved(e2e::Backup(repo(), *dir_ / "single"));
    key_ = e2e::UnlockRepo(repo());
  }
  static void TearDownTestSuite() {
    key_.reset();
    delete tree_;
    delete single_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(tree_->id.empty());
    ASSERT_FALSE(single_->id.empty());
    ASSERT_TRUE(key_);
  }

  static std::string repo() { return *dir_ / "repo"; }

  static TempDir* dir_;
  static e2e::Saved* tree_;
  static e2e::Saved* single_;
  static std::shared_ptr<kolvar::Key> key_;
};

TempDir* RestoreCommand::dir_;
e2e::Saved* RestoreCommand::tree_;
e2e::Saved* RestoreCommand::single_;
std::shared_ptr<kolvar::Key> RestoreCommand::key_;

TEST_F(RestoreCommand, WrongNumberOfArguments) {
  TempDir tmp;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {tree_->id},
      {tree_->id, tmp / "a", tmp / "b"},
  };
  std::vector<e2e::Invocation> runs;
  for (const auto& args : cases) {
    std::vector<std::string> argv = {"restore"};
    argv.insert(argv.end(), args.begin(), args.end());
    runs.push_back({repo(), argv});
  }
  const std::vector<RunResult> results = e2e::PelmarAll(runs);
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(1, results[i].status) << cases[i].size() << " arguments";
    EXPECT_EQ("", results[i].out);
    EXPECT_EQ("error executing command \"restore\": usage: restore ID dir\n", results[i].err);
  }
  EXPECT_EQ(std::vector<std::string>{}, e2e::ListDir(tmp.path()));
}

TEST_F(RestoreCommand, UnknownSnapshotID) {
  TempDir tmp;
  // A prefix that neither snapshot has.
  std::string prefix;
  for (char c : std::string("0123456789abcdef")) {
    if (tree_->id[0] != c && single_->id[0] != c) {
      prefix = std::string(1, c) + "0";
      break;
    }
  }
  RunResult r = Pelmar(repo(), {"restore", prefix, tmp / "out"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("invalid id \"" + prefix + "\": no ID found\n", r.err);
  EXPECT_FALSE(testutil::Exists(tmp / "out"));
}

TEST_F(RestoreCommand, ExistingLongerFileIsReplaced) {
  TempDir tmp;
  const std::string out = tmp / "out";
  testutil::MakeDirs(out);
  WriteFile(out + "/single", "a much longer text that was there before the restore\n");
  WriteFile(out + "/other", "untouched\n");

  RunResult r = Pelmar(repo(), {"restore", single_->id, out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("restoring " + single_->text + " to " + out + "\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("short\n", testutil::ReadFile(out + "/single"));
  EXPECT_EQ("untouched\n", testutil::ReadFile(out + "/other"));
  EXPECT_EQ((std::vector<std::string>{"other", "single"}), e2e::ListDir(out));
}

// A damaged data or tree object: the failure is reported at the entry and
// again at every directory on the way up, and the restore fails.
TEST_F(RestoreCommand, DamagedRepository) {
  struct Case {
    std::string object;  // what is damaged, as a path in the snapshot
    std::vector<std::string> reported;  // paths below the target, innermost first
    std::string step;    // the first annotations at the innermost report
  };
  const Case cases[] = {
      {"src/sub/file", {"src/sub/file", "src/sub", "src"}, "create node, Load"},
      {"src/sub", {"src/sub", "src/sub", "src"}, "LoadJSON"},
  };
  struct Run {
    const Case* c;
    std::string out;
    std::string want_err;
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Run> expected;
  std::vector<e2e::Invocation> runs;
  for (const Case& c : cases) {
    for (Damage d : {Damage::kFlipByte, Damage::kTruncate, Damage::kDelete}) {
      SCOPED_TRACE(c.object + " " + e2e::DamageName(d));
      const TempDir& tmp = *dirs.emplace_back(std::make_unique<TempDir>());
      const std::string copy = tmp / "repo";
      const std::string out = tmp / "out";
      ASSERT_NO_FATAL_FAILURE(e2e::CopyTree(repo(), copy));
      const std::string victim = e2e::ObjectFileOf(copy, *key_, tree_->id, c.object);
      ASSERT_FALSE(victim.empty());
      ASSERT_NO_FATAL_FAILURE(e2e::DamageFile(victim, d));

      const std::string cause = d == Damage::kDelete ? "open " + victim + ": No such file or directory"
                                                     : "wrong data returned by backend, checksum does not match";
      // Each level up adds its annotation; the outermost report's error is
      // the one the command ends with.
      std::string want;
      std::string annotations;
      for (const std::string& rel : c.reported) {
        annotations = annotations.empty() ? c.step : "restore subtree, " + annotations;
        want += "error for " + out + "/" + rel + ": " + annotations + ": " + cause + "\n";
      }
      want += "error executing command \"restore\": " + annotations + ": " + cause + "\n";
      expected.push_back({&c, out, want});
      runs.push_back({copy, {"restore", tree_->id, out}});
    }
  }

  const std::vector<RunResult> results = e2e::PelmarAll(runs);
  for (size_t i = 0; i < runs.size(); i++) {
    const Run& e = expected[i];
    const RunResult& r = results[i];
    SCOPED_TRACE(e.c->object + " case " + std::to_string(i % 3));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("restoring " + tree_->text + " to " + e.out + "\n", r.out);
    EXPECT_EQ(e.want_err, r.err);
    // Everything up to the failure is in place.
    EXPECT_TRUE(testutil::Exists(e.out + "/src/sub"));
    if (e.c->object == "src/sub/file") {
      EXPECT_EQ("", testutil::ReadFile(e.out + "/src/sub/file"));
    }
  }
}

}  // namespace

namespace {

// Binds a unix socket at `path` and closes it, leaving the socket file.
void MakeSocket(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
  close(s);
}

// A unix socket cannot be recreated; it is reported and the restore goes on
// with the entries after it, but the restore then fails, so that a script
// does not take it for a complete one.
TEST(RestoreSocket, IsReportedAndPassedOverAndTheRestoreFails) {
  struct Case {
    std::vector<std::string> sockets;
    std::string summary;
  };
  const Case cases[] = {
      {{"a.sock"}, "1 entry was not restored"},
      {{"a.sock", "c.sock"}, "2 entries were not restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    testutil::TempDir dir;
    const std::string src = dir / "src";
    testutil::MakeDirs(src);
    for (const std::string& name : c.sockets) ASSERT_NO_FATAL_FAILURE(MakeSocket(src + "/" + name));
    testutil::WriteFile(src + "/b.txt", "after the socket");
    testutil::WriteFile(src + "/d.txt", "after both");

    const std::string repo = dir / "repo";
    ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
    const e2e::Saved saved = e2e::Backup(repo, src);
    const std::string out = dir / "out";
    RunResult r = Pelmar(repo, {"restore", saved.id, out});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("restoring " + saved.text + " to " + out + "\n", r.out);
    std::string want;
    for (const std::string& name : c.sockets) {
      const std::string p = out + "/src/" + name;
      want += "error for " + p + ": create node, Chmod: chmod " + p + ": No such file or directory\n";
    }
    want += "error executing command \"restore\": " + c.summary + "\n";
    EXPECT_EQ(want, r.err);
    EXPECT_EQ("after the socket", testutil::ReadFile(out + "/src/b.txt"));
    EXPECT_EQ("after both", testutil::ReadFile(out + "/src/d.txt"));
  }
}

}  // namespace
