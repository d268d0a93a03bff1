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
#include "base/strings.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/restorer.h"
#include "kolvar/snapshot.h"
#include "cmd/pelmar/commands.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

// A repository with a hand-built snapshot whose trees are given as JSON
// text, to feed the restorer damaged and hostile input.
class RestorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto be = backend::CreateLocal(dir_ / "repo");
    ASSERT_TRUE(be.ok()) << be.error().text();
    be_ = std::move(*be);
    keys k;
    std::string r = testutil::RandomBytes(64, 7);
    std::copy(r.begin(), r.begin() + 32, k.Sign.begin());
    std::copy(r.begin() + 32, r.end(), k.Encrypt.begin());
    key_ = Key::WithMaster(k);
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
