/*
 * Restores single nodes with Node::CreateAt into a scratch directory and checks the result with
 * lstat, which sees the entry itself and not what a link points to. File content is first saved
 * through the content handler, and the node then lists the returned IDs. The tests pin the order
 * of steps as well: an entry is created and filled, then gets its owner, then its mode, and a
 * failure at one step leaves the later ones undone. Expectations differ between root and other
 * users, because owners and device nodes need privilege.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/id.h"
#include "backend/local.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/tree.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

// A local repository with a content handler, and the target directory the
// nodes are created in.
class CreateAtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository and the output directory are made before the mask is tightened, so the mask
    // affects only what a test creates.
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(dir_ / "repo", 11, &be_, &key_));
    ch_ = std::make_unique<ContentHandler>(*be_, *key_);
    testutil::MakeDirs(dir_ / "out");
    // A strict mask shows that creation bits are replaced by the node's.
    old_mask_ = ::umask(077);
  }
  // The mask belongs to the whole process, so it must be put back for the tests that run after
  // this one.
  void TearDown() override { ::umask(old_mask_); }

  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }

  // Returns the ID of the plaintext, not the storage name, since that is what a node's content
  // lists. A failed save is recorded without stopping the test and yields a default ID, because a
  // fatal assertion cannot be used in a function that returns a value.
  backend::ID save(const std::string& data) {
    auto b = ch_->Save(backend::kData, data);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b.ok() ? b->ID : backend::ID();
  }

  // Members are destroyed in reverse order, so the handler goes before the key and backend it was
  // built from, and the directory goes last.
  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> be_;
  std::shared_ptr<Key> key_;
  std::unique_ptr<ContentHandler> ch_;
  mode_t old_mask_ = 0;
};

struct stat lstatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path << ": " << std::strerror(errno);
  return st;
}

Node node(std::string type, uint32_t mode) {
  Node n;
  n.Name = "x";
  n.Type = std::move(type);
  n.Mode = mode;
  // The two times differ in seconds and nanoseconds, so swapped or rounded values would show.
  // Their third fields differ too, yet the tests expect the seconds on disk to equal the first
  // field unchanged.
  n.ModTime = base::Time{1614830767, 123456789, 3600, ""};
  n.AccessTime = base::Time{1547737445, 987654321, -19800, ""};
  // Root restores the stored owner; anyone else can only give their own.
  n.UID = ::geteuid() == 0 ? 1234 : ::geteuid();
  n.GID = ::geteuid() == 0 ? 5678 : ::getegid();
  return n;
}

TEST_F(CreateAtTest, EveryNodeTypeWithOwnerModeAndTimes) {
  const backend::ID a = save("first blob, "), b = save("second blob");
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string type;
    uint32_t mode;
    std::function<void(Node&)> fill;
    // The file type bits that lstat must report for the new entry.
    mode_t kind;
    std::string content;  // for files
  };
  // Modes such as 0750 carry group and other bits that the 077 mask would strip to 0700, so they
  // appear only if the mode is set explicitly. Entries without write permission, 0555 and 0444,
  // must still be created and filled.
  std::vector<Case> cases = {
      {"dir", 0750, nullptr, S_IFDIR, ""},
      {"dir", 0555, nullptr, S_IFDIR, ""},
      {"file", 0640,
       [&](Node& n) {
         // A repeated ID is written again at each place it occurs, so a, b, a gives the first blob
         // at both ends.
         n.Content = std::vector<backend::ID>{a, b, a};
       },
       S_IFREG, "first blob, second blobfirst blob, "},
      {"file", 0444, [&](Node& n) { n.Content = std::vector<backend::ID>{b}; }, S_IFREG, "second blob"},
      {"file", 0604, [](Node& n) { n.Content = std::vector<backend::ID>{}; }, S_IFREG, ""},
      {"file", 0, nullptr, S_IFREG, ""},  // content not known: nothing written
      {"fifo", 0606, nullptr, S_IFIFO, ""},
  };
  if (root) {
    cases.push_back({"chardev", 0666, [](Node& n) { n.Device = makedev(1, 3); }, S_IFCHR, ""});
    cases.push_back({"dev", 0640, [](Node& n) { n.Device = makedev(7, 200); }, S_IFBLK, ""});
  }
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.mode));
    Node n = node(c.type, c.mode);
    if (c.fill) c.fill(n);
    // The running number gives each case a path of its own, such as dir0, dir1 and file2.
    const std::string path = out(c.type + std::to_string(i++));
    base::Error err = n.CreateAt(*ch_, path);
    if (err && c.kind != S_IFREG && c.kind != S_IFDIR && c.kind != S_IFIFO && base::ErrnoOf(err) == EPERM) {
      continue;  // a container that forbids device nodes
    }
    ASSERT_TRUE(err.ok()) << err.text();
    // The status is taken before the content is read, since reading may move the access time.
    struct stat st = lstatOf(path);
    EXPECT_EQ(c.kind, st.st_mode & S_IFMT);
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_EQ(n.UID, st.st_uid);
    EXPECT_EQ(n.GID, st.st_gid);
    EXPECT_EQ(1614830767, st.st_mtim.tv_sec);
    EXPECT_EQ(123456789, st.st_mtim.tv_nsec);
    EXPECT_EQ(1547737445, st.st_atim.tv_sec);
    EXPECT_EQ(987654321, st.st_atim.tv_nsec);
    // Without root, a file lacking the owner's read bit cannot be opened, so the content of the
    // mode 0 case is compared only when running as root.
    if (c.kind == S_IFREG && (root || (c.mode & 0400))) {
      EXPECT_EQ(c.content, testutil::ReadFile(path));
    }
    if (c.kind == S_IFCHR || c.kind == S_IFBLK) {
      EXPECT_EQ(n.Device, st.st_rdev);
    }
  }
}

TEST_F(CreateAtTest, SymlinkIsMadeAsStoredWithItsOwnerOnly) {
  Node n = node("symlink", 0777);
  // The target does not exist and holds a space and a byte that is not valid UTF-8; it must come
  // back byte for byte.
  n.LinkTarget = "../no such \xff target";
  const std::string path = out("l");
  base::Error err = n.CreateAt(*ch_, path);
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st = lstatOf(path);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(n.UID, st.st_uid);
  EXPECT_EQ(n.GID, st.st_gid);
  EXPECT_NE(1614830767, st.st_mtim.tv_sec);  // times are not restored on links
  char buf[256];
  ssize_t len = ::readlink(path.c_str(), buf, sizeof buf);
  ASSERT_GT(len, 0);
  // readlink adds no terminating zero, so the string is built from the returned length.
  EXPECT_EQ(n.LinkTarget, std::string(buf, static_cast<size_t>(len)));
}

TEST_F(CreateAtTest, FailuresNameTheirStep) {
  testutil::MakeDirs(out("dir"));
  testutil::WriteFile(out("file"), "old");
  ASSERT_EQ(0, ::mkfifo(out("fifo").c_str(), 0600));
  struct Case {
    std::string type;
    std::string name;
    std::string text;
  };
  // Each text starts with the step that failed. A socket is not created, so its first failure is
  // the mode change on a missing path. An unknown type is quoted with its newline escaped.
  const std::vector<Case> cases = {
      {"socket", "sock", "Chmod: chmod " + out("sock") + ": No such file or directory"},
      {"", "none", "filetype \"\" not implemented!\n"},
      {"weird\n", "none", "filetype \"weird\\n\" not implemented!\n"},
      {"dir", "dir", "Mkdir: mkdir " + out("dir") + ": File exists"},
      {"dir", "missing/dir", "Mkdir: mkdir " + out("missing/dir") + ": No such file or directory"},
      {"symlink", "file", "Symlink: symlink " + out("file") + ": File exists"},
      {"fifo", "file", "Mkfifo: mkfifo " + out("file") + ": File exists"},
      {"chardev", "file", "Mknod: mknod " + out("file") + ": File exists"},
      {"dev", "dir", "Mknod: mknod " + out("dir") + ": File exists"},
      {"file", "dir", "OpenFile: open " + out("dir") + ": Is a directory"},
      // A named pipe without a reader is refused at once, not waited on.
      {"file", "fifo", "OpenFile: open " + out("fifo") + ": No such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " at " + c.name);
    Node n = node(c.type, 0700);
    // Only the symlink case needs a target; the other types ignore it here.
    n.LinkTarget = "t";
    base::Error err = n.CreateAt(*ch_, out(c.name));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(c.text, err.text());
  }
  EXPECT_FALSE(testutil::Exists(out("sock")));
  EXPECT_FALSE(testutil::Exists(out("none")));
  EXPECT_EQ("old", testutil::ReadFile(out("file")));
}

TEST_F(CreateAtTest, FailedLoadKeepsTheBytesWrittenSoFar) {
  Node n = node("file", 0644);
  const backend::ID missing = backend::Hash("never saved");
  // The blobs are loaded in order, so the unknown ID in the middle stops the restore after "kept"
  // and before the third blob.
  n.Content = std::vector<backend::ID>{save("kept"), missing, save("never written")};
  base::Error err = n.CreateAt(*ch_, out("f"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ("Load: Storage ID " + missing.String() + " not found", err.text());
  EXPECT_EQ("kept", testutil::ReadFile(out("f")));
  EXPECT_EQ(0600u, lstatOf(out("f")).st_mode & 07777);  // metadata steps not reached
}

TEST_F(CreateAtTest, ExistingFileEndsWithExactlyTheRestoredContent) {
  // The old content is far longer than the new, so a file that was not truncated would keep a tail
  // of 4995 old bytes.
  testutil::WriteFile(out("f"), std::string(5000, 'o'));
  // Opening an existing file does not change its mode, so the 0640 found at the end must come from
  // an explicit mode change.
  ASSERT_EQ(0, ::chmod(out("f").c_str(), 0666));
  Node n = node("file", 0640);
  n.Content = std::vector<backend::ID>{save("short")};
  base::Error err = n.CreateAt(*ch_, out("f"));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ("short", testutil::ReadFile(out("f")));
  EXPECT_EQ(0640u, lstatOf(out("f")).st_mode & 07777);
}

TEST_F(CreateAtTest, SymbolicLinkAtThePathIsNeverFollowed) {
  const std::string elsewhere = dir_ / "elsewhere";
  testutil::WriteFile(elsewhere, "precious");
  ASSERT_EQ(0, ::chmod(elsewhere.c_str(), 0600));
  // Kept for comparison at the end: a write, an owner change or a time change that went through
  // either link would show here.
  struct stat before = lstatOf(elsewhere);
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), out("f").c_str()));
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), out("s").c_str()));

  // A file is not written through the link.
  Node f = node("file", 0777);
  f.Content = std::vector<backend::ID>{save("overwritten")};
  base::Error err = f.CreateAt(*ch_, out("f"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ("OpenFile: open " + out("f") + ": Too many levels of symbolic links", err.text());

  // A socket node touches nothing at its path, link or not.
  Node s = node("socket", 0777);
  // A link does exist at this path, yet the error is the same as for an empty path.
  err = s.CreateAt(*ch_, out("s"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ("Chmod: chmod " + out("s") + ": No such file or directory", err.text());

  struct stat after = lstatOf(elsewhere);
  EXPECT_EQ("precious", testutil::ReadFile(elsewhere));
  EXPECT_EQ(0600u, after.st_mode & 07777);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(S_ISLNK(lstatOf(out("f")).st_mode));
}

TEST_F(CreateAtTest, ForeignOwnerNeedsPrivilege) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give any owner";
  for (const char* type : {"dir", "file", "symlink"}) {
    SCOPED_TRACE(type);
    Node n = node(type, 0755);
    // Only the user is foreign; the group stays the caller's own, so the refusal comes from the
    // user ID.
    n.UID = 0;
    // An empty target would make symlink itself fail, and the case would never reach the owner
    // step.
    n.LinkTarget = "t";
    const std::string path = out(type);
    base::Error err = n.CreateAt(*ch_, path);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ("Lchown: lchown " + path + ": Operation not permitted", err.text());
    // Later steps are skipped: the entry keeps its creation bits.
    if (std::string(type) != "symlink") {
      // The node asks for 0755, so 0700 or 0600 shows that the mode step did not run.
      EXPECT_EQ(std::string(type) == "dir" ? 0700u : 0600u, lstatOf(path).st_mode & 07777);
    }
  }
}

}  // namespace
}  // namespace kolvar
