// Label: concurrent
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "backend/local.h"
#include "backend/wrapper.h"
#include "base/fs.h"
#include "base/strings.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/restorer.h"
#include "kolvar/snapshot.h"
#include "cmd/pelmar/commands.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

// A repository with a hand-built snapshot whose trees are given as JSON
// text, to feed the restorer damaged and hostile input.
class RestorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(dir_ / "repo", 7, &be_, &key_));
    ch_ = std::make_unique<ContentHandler>(*be_, *key_);
  }

  backend::ID SaveData(const std::string& data) {
    auto b = ch_->Save(backend::kData, data);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b->ID;
  }

  backend::ID SaveTree(const std::string& json) {
    auto b = ch_->SaveJSONText(backend::kTree, json);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b->ID;
  }

  // A snapshot whose top tree is `top`, with the map of everything saved.
  backend::ID SaveSnapshot(const backend::ID& top) {
    Snapshot sn;
    sn.Time = base::Now();
    sn.Dir = "/src";
    sn.Content = top;
    auto map = ch_->SaveJSON(backend::kMap, ch_->bl());
    EXPECT_TRUE(map.ok()) << map.error().text();
    sn.Map = map->Storage;
    auto b = ch_->SaveJSON(backend::kSnapshot, sn);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b->Storage;
  }

  // Restores with a callback that records every failure and passes it over.
  base::Error Restore(const backend::ID& snapshot, const std::string& target) {
    auto r = NewRestorer(*be_, *key_, snapshot);
    if (!r.ok()) return r.error();
    (*r)->Error = [this](const std::string& path, const Node*, const base::Error& err) {
      errors_.push_back(path + ": " + err.text());
      return base::Error();
    };
    return (*r)->RestoreTo(target);
  }

  static std::string NodeJSON(const std::string& name, const std::string& type, const std::string& extra) {
    return "{\"name\":\"" + name + "\",\"type\":\"" + type +
           "\",\"mode\":420,\"mtime\":\"2020-01-01T00:00:00Z\",\"atime\":\"2020-01-01T00:00:00Z\","
           "\"ctime\":\"2020-01-01T00:00:00Z\",\"uid\":" +
           std::to_string(getuid()) + ",\"gid\":" + std::to_string(getgid()) + extra + "}";
  }
  static std::string File(const std::string& name, const backend::ID& blob) {
    return NodeJSON(name, "file", ",\"content\":[\"" + blob.String() + "\"]");
  }

  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> be_;
  std::shared_ptr<Key> key_;
  std::unique_ptr<ContentHandler> ch_;
  std::vector<std::string> errors_;
};

TEST_F(RestorerTest, HostileNamesNeverLeaveTheTarget) {
  const backend::ID blob = SaveData("payload");
  const std::string target = dir_ / "out/target";
  struct Case {
    const char* what;
    std::string tree;
  } cases[] = {
      {"dot-dot", "[" + File("..", blob) + "]"},
      {"slash", "[" + File("../escaped", blob) + "]"},
      {"absolute", "[" + File("/tmp/escaped", blob) + "]"},
      {"empty", "[" + File("", blob) + "]"},
      {"dot", "[" + File(".", blob) + "]"},
      {"nul", "[" + File("a\\u0000b", blob) + "]"},
      {"duplicate", "[" + NodeJSON("x", "symlink", ",\"linktarget\":\"" + dir_.path() + "/out\",\"content\":null") +
                        "," + File("x", blob) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::RemoveAll(dir_ / "out");
    errors_.clear();
    base::Error err = Restore(SaveSnapshot(SaveTree(c.tree)), target);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(errors_.empty()) << "the hostile node was not reported";
    EXPECT_FALSE(testutil::Exists(dir_ / "out/escaped"));
    EXPECT_FALSE(testutil::Exists("/tmp/escaped"));
    struct stat st;
    ASSERT_EQ(0, lstat((dir_ / "out").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST_F(RestorerTest, UnsafeNameIsReportedAsCreateNode) {
  // Whether the tree decoder or the restorer refuses the name, the failure
  // reaches the callback and nothing of the node is made.
  const backend::ID blob = SaveData("payload");
  base::Error err = Restore(SaveSnapshot(SaveTree("[" + File("..", blob) + "]")), dir_ / "t");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(1u, errors_.size());
  EXPECT_TRUE(errors_[0].find("create node") != std::string::npos || errors_[0].find("LoadJSON") != std::string::npos)
      << errors_[0];
}

TEST_F(RestorerTest, DoesNotDescendThroughAPlantedLink) {
  // The target already holds "d" as a link to a directory outside; the
  // snapshot has a directory "d" with a file in it. Mkdir fails (passed
  // over); the restore must not write through the link.
  const backend::ID blob = SaveData("payload");
  const backend::ID sub = SaveTree("[" + File("f", blob) + "]");
  const backend::ID top = SaveTree("[" + NodeJSON("d", "dir", ",\"content\":null,\"subtree\":\"" + sub.String() + "\"") + "]");
  testutil::MakeDirs(dir_ / "target");
  testutil::MakeDirs(dir_ / "outside");
  ASSERT_EQ(0, symlink((dir_ / "outside").c_str(), (dir_ / "target/d").c_str()));
  base::Error err = Restore(SaveSnapshot(top), dir_ / "target");
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(testutil::Exists(dir_ / "outside/f"));
  EXPECT_GE(errors_.size(), 2u);
}

TEST_F(RestorerTest, ExistingFileIsReplacedWithoutTail) {
  const backend::ID blob = SaveData("new");
  testutil::MakeDirs(dir_ / "target");
  testutil::WriteFile(dir_ / "target/f", "old content that is longer");
  base::Error err = Restore(SaveSnapshot(SaveTree("[" + File("f", blob) + "]")), dir_ / "target");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ("new", testutil::ReadFile(dir_ / "target/f"));
}

TEST_F(RestorerTest, NeverWritesThroughAHardLinkInTheTarget) {
  // The target holds hard links to files outside it; restoring a file and a
  // socket of those names must leave the outside files as they were.
  const backend::ID blob = SaveData("pwned");
  testutil::MakeDirs(dir_ / "target");
  testutil::MakeDirs(dir_ / "outside");
  testutil::WriteFile(dir_ / "outside/secret", "secret");
  testutil::WriteFile(dir_ / "outside/other", "other");
  ASSERT_EQ(0, chmod((dir_ / "outside/other").c_str(), 0600));
  ASSERT_EQ(0, link((dir_ / "outside/secret").c_str(), (dir_ / "target/h").c_str()));
  ASSERT_EQ(0, link((dir_ / "outside/other").c_str(), (dir_ / "target/s").c_str()));
  const backend::ID top = SaveTree("[" + File("h", blob) + "," + NodeJSON("s", "socket", ",\"content\":null") + "]");
  base::Error err = Restore(SaveSnapshot(top), dir_ / "target");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ("pwned", testutil::ReadFile(dir_ / "target/h"));
  EXPECT_EQ("secret", testutil::ReadFile(dir_ / "outside/secret"));
  struct stat st;
  ASSERT_EQ(0, stat((dir_ / "outside/other").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(1u, errors_.size());
  EXPECT_EQ(dir_ / "target/s" + ": create node, Chmod: chmod " + dir_ / "target/s" + ": No such file or directory",
            errors_[0]);
}

TEST_F(RestorerTest, DirWithoutSubtreeEndsTheRestore) {
  const backend::ID blob = SaveData("a");
  const backend::ID top = SaveTree("[" + File("a", blob) + "," + NodeJSON("b", "dir", ",\"content\":null") + "," +
                                   File("c", blob) + "]");
  base::Error err = Restore(SaveSnapshot(top), dir_ / "t");
  EXPECT_EQ("Dir without subtree in tree " + top.String(), err.text());
  EXPECT_TRUE(testutil::Exists(dir_ / "t/a"));
  EXPECT_FALSE(testutil::Exists(dir_ / "t/c"));
}

TEST_F(RestorerTest, MissingBlobIsReportedAndSkipped) {
  // A blob the map does not know: the file fails at "Load", the rest is
  // restored with the default callbacks.
  backend::ID unknown = backend::Hash("never saved");
  const backend::ID blob = SaveData("ok");
  const backend::ID top = SaveTree("[" + File("a", unknown) + "," + File("b", blob) + "]");
  base::Error err = Restore(SaveSnapshot(top), dir_ / "t");
  EXPECT_FALSE(err);
  ASSERT_EQ(1u, errors_.size());
  EXPECT_NE(std::string::npos, errors_[0].find("create node, Load: Storage ID " + unknown.String() + " not found"))
      << errors_[0];
  EXPECT_EQ("ok", testutil::ReadFile(dir_ / "t/b"));
}

// Counts the object reads in flight at once, each taking a moment, as over
// a network.
class SlowReads : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;
  base::Result<std::string> Get(backend::Type t, const backend::ID& id, uint64_t max_size) override {
    int now = ++inflight_;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto r = ServerWrapper::Get(t, id, max_size);
    --inflight_;
    return r;
  }
  std::atomic<int> most{0};

 private:
  std::atomic<int> inflight_{0};
};

// The blobs of small files load ahead of the writer; each file still gets
// its own content and its own failure, also around skipped files and a
// subdirectory in between.
TEST_F(RestorerTest, SmallFilesLoadAheadAndKeepTheirOwnContentAndFailures) {
  const backend::ID unknown = backend::Hash("in no map");
  auto name = [](int i) { return base::Sprintf("f%02d", i); };
  std::string sub = "[";
  for (int i = 0; i < 5; i++) sub += (i ? "," : "") + File(name(i), SaveData("sub " + name(i)));
  const backend::ID sub_id = SaveTree(sub + "]");
  std::string top = "[";
  for (int i = 0; i < 60; i++) {
    if (i == 30) top += "," + NodeJSON("f29x", "dir", ",\"content\":null,\"subtree\":\"" + sub_id.String() + "\"");
    top += (i ? "," : "") + File(name(i), i == 17 ? unknown : SaveData("top " + name(i)));
  }
  const backend::ID snapshot = SaveSnapshot(SaveTree(top + "]"));

  SlowReads slow(*be_);
  auto r = NewRestorer(slow, *key_, snapshot);
  ASSERT_TRUE(r.ok()) << r.error().text();
  (*r)->Error = [this](const std::string& path, const Node*, const base::Error& err) {
    errors_.push_back(path + ": " + err.text());
    return base::Error();
  };
  (*r)->Filter = [](const std::string& path, const Node&) { return path.back() != '3'; };
  const std::string out = dir_ / "t";
  ASSERT_FALSE((*r)->RestoreTo(out));

  EXPECT_EQ(std::vector<std::string>{out + "/f17: create node, Load: Storage ID " + unknown.String() + " not found"},
            errors_);
  for (int i = 0; i < 60; i++) {
    SCOPED_TRACE(name(i));
    if (i % 10 == 3 || i == 17) {
      EXPECT_EQ(i % 10 == 3, !testutil::Exists(out + "/" + name(i)));
      continue;
    }
    EXPECT_EQ("top " + name(i), testutil::ReadFile(out + "/" + name(i)));
  }
  for (int i = 0; i < 5; i++) {
    if (i == 3) continue;
    EXPECT_EQ("sub " + name(i), testutil::ReadFile(out + "/f29x/" + name(i)));
  }
  EXPECT_GT(slow.most.load(), 1);
}

// Slows down and counts the writes of restored files in flight at once.
class SlowWrites : public base::FileSystemWrapper {
 public:
  SlowWrites() : FileSystemWrapper(&base::PosixFS()) {}
  ssize_t Write(int fd, const char* buf, size_t n) override {
    int now = ++inflight_;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    ssize_t r = FileSystemWrapper::Write(fd, buf, n);
    --inflight_;
    return r;
  }
  std::atomic<int> most{0};

 private:
  std::atomic<int> inflight_{0};
};

// Reads that take between 0 and 3 ms, by object, so that nodes finish in an
// order other than the walk's.
class UnevenReads : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;
  base::Result<std::string> Get(backend::Type t, const backend::ID& id, uint64_t max_size) override {
    if (t == backend::kData) std::this_thread::sleep_for(std::chrono::microseconds(id.String()[0] % 4 * 1000));
    return ServerWrapper::Get(t, id, max_size);
  }
};

// Files restored by several workers at once: failures still reach the
// callback in walk order, each file has its own content, and a failure the
// callback turns into an error is reported once more at every directory
// above it and ends the restore, with nothing reported after it.
TEST_F(RestorerTest, ParallelWorkersReportFailuresInWalkOrder) {
  const backend::ID unknown = backend::Hash("in no map");
  auto name = [](int i) { return base::Sprintf("f%02d", i); };
  auto dirNode = [](const std::string& n, const backend::ID& sub) {
    return NodeJSON(n, "dir", ",\"content\":null,\"subtree\":\"" + sub.String() + "\"");
  };
  // a/{f00..f39}, a/b/{f00..f39}, c/{f00..f39}: every seventh file of each
  // directory has a blob no map knows.
  auto files = [&](const std::string& dir) {
    std::string t;
    for (int i = 0; i < 40; i++) {
      t += (i ? "," : "") + File(name(i), i % 7 == 3 ? unknown : SaveData(dir + "/" + name(i)));
    }
    return t;
  };
  const backend::ID b = SaveTree("[" + files("a/b") + "]");
  // "b" sorts before the "f" files.
  const backend::ID a = SaveTree("[" + dirNode("b", b) + "," + files("a") + "]");
  const backend::ID c = SaveTree("[" + files("c") + "]");
  const backend::ID snapshot = SaveSnapshot(SaveTree("[" + dirNode("a", a) + "," + dirNode("c", c) + "]"));
  const std::string out = dir_ / "t";

  std::vector<std::string> want;
  for (const char* d : {"a/b", "a", "c"}) {
    for (int i = 3; i < 40; i += 7) {
      want.push_back(out + "/" + d + "/" + name(i) + ": create node, Load: Storage ID " + unknown.String() +
                     " not found");
    }
  }

  UnevenReads uneven(*be_);
  SlowWrites writes;
  {
    base::ScopedFileSystem use(&writes);
    auto r = NewRestorer(uneven, *key_, snapshot);
    ASSERT_TRUE(r.ok()) << r.error().text();
    (*r)->Error = [this](const std::string& path, const Node*, const base::Error& err) {
      errors_.push_back(path + ": " + err.text());
      return base::Error();
    };
    ASSERT_FALSE((*r)->RestoreTo(out));
  }
  EXPECT_EQ(want, errors_);
  EXPECT_GT(writes.most.load(), 1) << "files were not written in parallel";
  for (const char* d : {"a/b", "a", "c"}) {
    for (int i = 0; i < 40; i++) {
      if (i % 7 == 3) continue;
      EXPECT_EQ(std::string(d) + "/" + name(i), testutil::ReadFile(out + "/" + d + "/" + name(i)));
    }
  }

  // Ending at the first failure: that file, then its directories up to the
  // top, and nothing of what the workers did after it.
  errors_.clear();
  const std::string out2 = dir_ / "t2";
  auto r = NewRestorer(uneven, *key_, snapshot);
  ASSERT_TRUE(r.ok()) << r.error().text();
  (*r)->Error = [this](const std::string& path, const Node*, const base::Error& err) {
    errors_.push_back(path + ": " + err.text());
    return err;
  };
  const std::string cause = "create node, Load: Storage ID " + unknown.String() + " not found";
  base::Error err = (*r)->RestoreTo(out2);
  EXPECT_EQ("restore subtree, restore subtree, " + cause, err.text());
  EXPECT_EQ((std::vector<std::string>{out2 + "/a/b/f03: " + cause, out2 + "/a/b: restore subtree, " + cause,
                                      out2 + "/a: restore subtree, restore subtree, " + cause}),
            errors_);
  EXPECT_EQ("a/b/f02", testutil::ReadFile(out2 + "/a/b/f02"));
}

// A directory's owner, permission bits and times are set once its entries
// are restored: a directory with entries keeps its recorded modification
// time, and one without write permission for its owner still gets them.
TEST_F(RestorerTest, DirectoriesGetTheirMetadataAfterTheirEntries) {
  auto dirNode = [](const std::string& n, const backend::ID& sub, int mode, const std::string& mtime) {
    return "{\"name\":\"" + n + "\",\"type\":\"dir\",\"mode\":" + std::to_string(mode) + ",\"mtime\":\"" + mtime +
           "\",\"atime\":\"2021-02-03T04:05:06.5Z\",\"ctime\":\"2020-01-01T00:00:00Z\",\"uid\":" +
           std::to_string(getuid()) + ",\"gid\":" + std::to_string(getgid()) +
           ",\"content\":null,\"subtree\":\"" + sub.String() + "\"}";
  };
  const backend::ID blob = SaveData("inside");
  const backend::ID inner = SaveTree("[" + File("f", blob) + "," + File("g", blob) + "]");
  const backend::ID outer = SaveTree("[" + dirNode("e", inner, 0500, "2019-05-06T07:08:09.123456789Z") + "," +
                                     File("f", blob) + "]");
  const backend::ID top = SaveTree("[" + dirNode("d", outer, 0555, "2018-01-02T03:04:05.987654321Z") + "]");
  const std::string out = dir_ / "t";
  ASSERT_FALSE(Restore(SaveSnapshot(top), out));
  EXPECT_EQ(std::vector<std::string>{}, errors_);

  struct Want {
    std::string path;
    mode_t mode;
    time_t sec;
    long nsec;
  } wants[] = {
      {out + "/d", 0555, 1514862245, 987654321},
      {out + "/d/e", 0500, 1557126489, 123456789},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    struct stat st;
    ASSERT_EQ(0, lstat(w.path.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(w.mode, st.st_mode & 07777);
    EXPECT_EQ(w.sec, st.st_mtim.tv_sec);
    EXPECT_EQ(w.nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(1612325106, st.st_atim.tv_sec);
    EXPECT_EQ(500000000, st.st_atim.tv_nsec);
  }
  EXPECT_EQ("inside", testutil::ReadFile(out + "/d/e/g"));
  EXPECT_EQ("inside", testutil::ReadFile(out + "/d/f"));
}

// More directories than the restore keeps open behind a slow file: the
// walk waits for them to be taken up, and each still gets its metadata.
TEST_F(RestorerTest, ManyDirectoriesBehindASlowFile) {
  const backend::ID empty = SaveTree("[]");
  std::string top = "[" + File("a", SaveData("slow"));
  const int dirs = static_cast<int>(kRestoreLeftDirs) + 50;
  for (int i = 0; i < dirs; i++) {
    top += "," + NodeJSON(base::Sprintf("d%04d", i), "dir", ",\"content\":null,\"subtree\":\"" + empty.String() + "\"");
  }
  const backend::ID snapshot = SaveSnapshot(SaveTree(top + "]"));
  SlowReads slow(*be_);
  auto r = NewRestorer(slow, *key_, snapshot);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string out = dir_ / "t";
  ASSERT_FALSE((*r)->RestoreTo(out));
  EXPECT_EQ("slow", testutil::ReadFile(out + "/a"));
  for (int i = 0; i < dirs; i++) {
    struct stat st;
    const std::string path = out + base::Sprintf("/d%04d", i);
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_EQ(0644u, st.st_mode & 07777) << path;
    EXPECT_EQ(1577836800, st.st_mtim.tv_sec) << path;
  }
}

TEST_F(RestorerTest, FilterSkipsSubtrees) {
  const backend::ID blob = SaveData("x");
  const backend::ID sub = SaveTree("[" + File("f", blob) + "]");
  const backend::ID top = SaveTree("[" + NodeJSON("d", "dir", ",\"content\":null,\"subtree\":\"" + sub.String() + "\"") +
                                   "," + File("g", blob) + "]");
  auto r = NewRestorer(*be_, *key_, SaveSnapshot(top));
  ASSERT_TRUE(r.ok()) << r.error().text();
  (*r)->Filter = [](const std::string&, const kolvar::Node& n) { return n.Name != "d"; };
  ASSERT_FALSE((*r)->RestoreTo(dir_ / "t"));
  EXPECT_FALSE(testutil::Exists(dir_ / "t/d"));
  EXPECT_TRUE(testutil::Exists(dir_ / "t/g"));
}

// fsck over hand-built trees that share subtrees, nested deeper than any
// recursive walk could go and with exponentially many paths: every tree and
// blob is checked once, in a flat walk.
using FsckHostileTest = RestorerTest;

TEST_F(FsckHostileTest, SharedAndDeepTreesAreCheckedOnce) {
  const backend::ID blob = SaveData("leaf");
  backend::ID t = SaveTree("[" + File("f", blob) + "]");
  for (int level = 0; level < 3000; level++) {
    const std::string sub = ",\"content\":null,\"subtree\":\"" + t.String() + "\"";
    t = SaveTree("[" + NodeJSON("a", "dir", sub) + "," + NodeJSON("b", "dir", sub) + "]");
  }
  const backend::ID sn = SaveSnapshot(t);
  EXPECT_FALSE(pelmar::commandFsck(*be_, *key_, {sn.String()}));

  // Damage at the bottom is still found through every path.
  const backend::ID missing = backend::Hash("not in the map");
  backend::ID bad = SaveTree("[" + File("f", missing) + "]");
  for (int level = 0; level < 30; level++) {
    const std::string sub = ",\"content\":null,\"subtree\":\"" + bad.String() + "\"";
    bad = SaveTree("[" + NodeJSON("a", "dir", sub) + "," + NodeJSON("b", "dir", sub) + "]");
  }
  std::string path;
  for (int level = 0; level < 30; level++) path += "a/";
  EXPECT_EQ("file \"" + path + "f\": Storage ID " + missing.String() + " not found",
            pelmar::commandFsck(*be_, *key_, {SaveSnapshot(bad).String()}).text());
}

}  // namespace
}  // namespace kolvar
