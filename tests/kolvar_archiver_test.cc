// Label: concurrent
// The archiver on real directories and a real local repository: what a
// backup stores, what a second backup reuses, how failures surface.
#include "kolvar/archiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "backend/wrapper.h"
#include "base/strings.h"
#include "chunker/chunker.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/restorer.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"
#include "tests/backup_listing.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace {

using backend::ID;
using kolvar::Archiver;
using testutil::diskListing;
using testutil::ListingDiff;
using testutil::Listing;
using testutil::RandomBytes;
using testutil::snapshotListing;
using testutil::WriteFile;

constexpr size_t kMiB = 1024 * 1024;

// Forwards to a real backend; records the order of stores and syncs and can
// fail or slow down stores, and fail one sync.
class FaultServer final : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;

  // Data stores from this (0-based) count on fail; -1: none.
  std::atomic<int> fail_data_from{-1};
  std::atomic<bool> fail_trees{false};
  // The next sync fails (logged as "sync failed"), later ones do not.
  std::atomic<bool> fail_next_sync{false};
  // The first data store waits this long first.
  std::chrono::milliseconds delay_first_data{0};

  base::Error Create(backend::Type t, std::string_view data, ID* id) override {
    if (t == backend::kData) {
      int n = data_creates_.fetch_add(1);
      int from = fail_data_from.load();
      if (from >= 0 && n >= from) return base::Error::New("injected store failure");
      if (n == 0 && delay_first_data.count() > 0) std::this_thread::sleep_for(delay_first_data);
    }
    if (t == backend::kTree && fail_trees.load()) return base::Error::New("injected tree failure");
    base::Error err = ServerWrapper::Create(t, data, id);
    log(std::string(t));
    return err;
  }
  base::Error Sync() override {
    if (fail_next_sync.exchange(false)) {
      log("sync failed");
      return base::Error::New("injected sync failure");
    }
    log("sync");
    return ServerWrapper::Sync();
  }

  int data_creates() const { return data_creates_.load(); }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  void log(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::atomic<int> data_creates_{0};
  std::mutex mu_;
  std::vector<std::string> events_;  // protected by mu_
};

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(tmp_ / "repo", 1, &local_, &key_));
    src_ = tmp_ / "src";
    testutil::MakeDirs(src_);
  }

  size_t count(backend::Type t) {
    auto ids = local_->List(t);
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? ids->size() : 0;
  }

  std::unique_ptr<Archiver> archiver(backend::Server& be) {
    auto arch = kolvar::NewArchiver(be, *key_);
    EXPECT_TRUE(arch.ok()) << arch.error().text();
    return arch.ok() ? std::move(arch).value() : nullptr;
  }

  // A whole backup of `target`; the ID of the new snapshot.
  ID backup(const std::string& target, const ID& parent = ID(), Archiver** keep = nullptr) {
    arch_ = archiver(*local_);
    if (!arch_) return ID();
    if (keep) *keep = arch_.get();
    auto tree = arch_->LoadTree(target, parent);
    EXPECT_TRUE(tree.ok()) << tree.error().text();
    if (!tree.ok()) return ID();
    auto saved = arch_->Snapshot(target, **tree, parent);
    EXPECT_TRUE(saved.ok()) << saved.error().text();
    return saved.ok() ? saved->id : ID();
  }

  testutil::TempDir tmp_;
  std::unique_ptr<backend::Local> local_;
  std::shared_ptr<kolvar::Key> key_;
  std::string src_;
  std::unique_ptr<Archiver> arch_;
};

TEST_F(ArchiverTest, StoresEveryEntryReadableAndRecordsTheSnapshot) {
  const std::string dup = RandomBytes(3 * kMiB, 7);
  WriteFile(src_ + "/empty", "");
  WriteFile(src_ + "/one", "x");
  WriteFile(src_ + "/below_limit", RandomBytes(kolvar::kSmallFileLimit - 1, 1));
  WriteFile(src_ + "/at_limit", RandomBytes(kolvar::kSmallFileLimit, 2));
  WriteFile(src_ + "/big", RandomBytes(5 * kMiB + 3, 3));
  WriteFile(src_ + "/dup1", dup);
  WriteFile(src_ + "/dup2", dup);
  testutil::MakeDirs(src_ + "/sub/deeper");
  WriteFile(src_ + "/sub/inner", RandomBytes(1000, 4));
  WriteFile(src_ + "/sub/deeper/x", "0123456789");
  ASSERT_EQ(0, symlink("below_limit", (src_ + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((src_ + "/pipe").c_str(), 0600));

  FaultServer be(*local_);
  auto arch = archiver(be);
  ASSERT_TRUE(arch);
  auto tree = arch->LoadTree(src_, ID());
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  const uint64_t bytes = 1 + (kolvar::kSmallFileLimit - 1) + kolvar::kSmallFileLimit + (5 * kMiB + 3) +
                         2 * dup.size() + 1000 + 10;
  EXPECT_EQ((kolvar::Stats{.Files = 9, .Directories = 3, .Other = 2, .Bytes = bytes}), arch->Stats);

  auto saved = arch->Snapshot(src_, **tree, ID());
  ASSERT_TRUE(saved.ok()) << saved.error().text();

  EXPECT_EQ("", ListingDiff(diskListing(src_, "src"), snapshotListing(*local_, *key_, saved->id)));

  // The scanned tree was completed in place.
  const kolvar::Node& top = *(*tree)->Nodes.at(0);
  ASSERT_TRUE(top.Tree);
  auto node = [&](const std::string& name) { return *top.Tree->Find(name); };
  EXPECT_EQ(std::vector<ID>{}, node("empty")->Content);
  EXPECT_EQ(std::vector<ID>{backend::Hash(testutil::ReadFile(src_ + "/below_limit"))}, node("below_limit")->Content);
  EXPECT_EQ(node("dup1")->Content, node("dup2")->Content);
  EXPECT_TRUE(node("sub")->Subtree.present());

  // The record names the top tree by plaintext and the map by storage name.
  auto sn = kolvar::LoadSnapshot(arch->ch(), saved->id);
  ASSERT_TRUE(sn.ok()) << sn.error().text();
  EXPECT_EQ(saved->snapshot->Content, (*sn)->Content);
  EXPECT_TRUE((*sn)->Parent.absent());
  EXPECT_EQ(base::CleanPath(src_), (*sn)->Dir);
  EXPECT_EQ(backend::IDs{saved->id}, *local_->List(backend::kSnapshot));
  EXPECT_EQ(backend::IDs{(*sn)->Map}, *local_->List(backend::kMap));

  // The map lists every blob of the snapshot: all data and all four trees,
  // but neither itself nor the snapshot.
  auto map = kolvar::LoadBlobList(arch->ch(), (*sn)->Map);
  ASSERT_TRUE(map.ok()) << map.error().text();
  std::set<ID> data_ids;
  for (const char* name : {"one", "below_limit", "at_limit", "big", "dup1"}) {
    for (const ID& id : *node(name)->Content) data_ids.insert(id);
  }
  for (const ID& id : *(*node("sub")->Tree->Find("inner"))->Content) data_ids.insert(id);
  for (const ID& id : *(*(*node("sub")->Tree->Find("deeper"))->Tree->Find("x"))->Content) data_ids.insert(id);
  EXPECT_EQ(data_ids.size() + 4, (*map)->Len());
  for (const ID& id : data_ids) {
    kolvar::Blob want;
    want.ID = id;
    EXPECT_TRUE((*map)->Find(want).ok()) << id.String();
  }
  kolvar::Blob top_tree;
  top_tree.ID = (*sn)->Content;
  EXPECT_TRUE((*map)->Find(top_tree).ok());

  // Everything the map and the snapshot refer to was made durable before
  // they were stored, and the snapshot itself before Snapshot returned:
  // after the last data or tree object come one or more syncs, then the
  // map, a sync, the snapshot and a sync.
  const std::vector<std::string> events = be.events();
  size_t last = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i] == "data" || events[i] == "tree") last = i;
  }
  std::vector<std::string> tail(events.begin() + static_cast<std::ptrdiff_t>(last) + 1, events.end());
  ASSERT_GE(tail.size(), 5u);
  EXPECT_EQ((std::vector<std::string>{"map", "sync", "snapshot", "sync"}),
            std::vector<std::string>(tail.end() - 4, tail.end()));
  for (size_t i = 0; i + 4 < tail.size(); i++) EXPECT_EQ("sync", tail[i]) << i;
}

TEST_F(ArchiverTest, ChunksAreListedInFileOrderWhateverOrderTheyFinishIn) {
  const std::string content = RandomBytes(12 * kMiB, 11);
  WriteFile(src_ + "/big", content);
  FaultServer be(*local_);
  be.delay_first_data = std::chrono::milliseconds(300);  // the first chunk is stored last
  auto arch = archiver(be);
  ASSERT_TRUE(arch);
  auto tree = arch->LoadTree(src_ + "/big", ID());
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  auto saved = arch->Snapshot(src_ + "/big", **tree, ID());
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_GT((*tree)->Nodes.at(0)->Content->size(), 2u);
  EXPECT_EQ("", ListingDiff((Listing{{"big", "file:" + content}}), snapshotListing(*local_, *key_, saved->id)));
}

// Files large enough to be read ahead of their chunker (and one more than
// may be read ahead at once, which is read inline) get the chunks the
// chunker cuts reading inline, in order, also while the first store is slow
// and the chunks lent from the read-ahead blocks pile up behind it.
TEST_F(ArchiverTest, LargeFilesReadAheadGetTheSameChunks) {
  std::vector<std::string> contents;
  Listing want{{"src", "dir"}};
  for (int i = 0; i < 3; i++) {
    contents.push_back(RandomBytes(34 * kMiB + static_cast<size_t>(i) * 3 * kMiB + 5, 40 + static_cast<uint64_t>(i)));
    WriteFile(src_ + "/big" + std::to_string(i), contents.back());
    want["src/big" + std::to_string(i)] = "file:" + contents.back();
  }
  FaultServer be(*local_);
  be.delay_first_data = std::chrono::milliseconds(300);
  auto arch = archiver(be);
  ASSERT_TRUE(arch);
  auto tree = arch->LoadTree(src_, ID());
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  auto saved = arch->Snapshot(src_, **tree, ID());
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ("", ListingDiff(want, snapshotListing(*local_, *key_, saved->id)));

  const kolvar::Tree& top = *(*tree)->Nodes.at(0)->Tree;
  ASSERT_EQ(top.Nodes.size(), contents.size());
  for (size_t i = 0; i < contents.size(); i++) {
    class StringReader final : public chunker::Reader {
     public:
      explicit StringReader(std::string_view s) : s_(s) {}
      base::Result<size_t> Read(char* buf, size_t n) override {
        n = std::min(n, s_.size());
        std::copy_n(s_.data(), n, buf);
        s_.remove_prefix(n);
        return n;
      }

     private:
      std::string_view s_;
    } rd(contents[i]);
    std::unique_ptr<chunker::Chunker> c = chunker::New(&rd);
    std::string dst(chunker::MaxSize, '\0');
    std::vector<ID> ids;
    for (auto r = c->Next(dst.data(), dst.size()); r.ok(); r = c->Next(dst.data(), dst.size())) {
      ids.push_back(backend::Hash(r->Data));
    }
    chunker::Free(std::move(c));
    ASSERT_TRUE(top.Nodes[i]->Content.has_value());
    EXPECT_EQ(*top.Nodes[i]->Content, ids) << top.Nodes[i]->Name;
  }
}

TEST_F(ArchiverTest, UnchangedTreeIsNeitherReadNorStoredAgain) {
  WriteFile(src_ + "/small", RandomBytes(2000, 1));
  WriteFile(src_ + "/big", RandomBytes(3 * kMiB, 2));
  WriteFile(src_ + "/empty", "");
  testutil::MakeDirs(src_ + "/sub");
  WriteFile(src_ + "/sub/file", RandomBytes(100, 3));
  ASSERT_EQ(0, symlink("small", (src_ + "/link").c_str()));

  Archiver* arch = nullptr;
  const ID first = backup(src_, ID(), &arch);
  ASSERT_TRUE(first.present());
  EXPECT_EQ(4u, arch->FilesOpened());
  const size_t data = count(backend::kData);
  const size_t trees = count(backend::kTree);
  EXPECT_EQ(3u, trees);  // the top tree, src and sub

  const ID second = backup(src_, first, &arch);
  ASSERT_TRUE(second.present());
  EXPECT_EQ(0u, arch->FilesOpened());
  EXPECT_EQ((kolvar::Stats{.Files = 0, .Directories = 2, .Other = 1, .Bytes = 0}), arch->Stats);
  EXPECT_EQ(data, count(backend::kData));
  EXPECT_EQ(trees, count(backend::kTree));
  // The second map would list what the first lists: the snapshot names the
  // first one and no map is stored.
  EXPECT_EQ(1u, count(backend::kMap));
  EXPECT_EQ(2u, count(backend::kSnapshot));
  EXPECT_EQ("", ListingDiff(diskListing(src_, "src"), snapshotListing(*local_, *key_, second)));

  // The reused blobs are carried into the second map.
  kolvar::ContentHandler ch(*local_, *key_);
  auto sn1 = ch.LoadSnapshot(first);
  auto sn2 = ch.LoadSnapshot(second);
  ASSERT_TRUE(sn1.ok() && sn2.ok());
  EXPECT_EQ((*sn1)->Map, (*sn2)->Map);
  EXPECT_EQ((*sn1)->bl->Records(), (*sn2)->bl->Records());
  EXPECT_EQ((*sn1)->Content, (*sn2)->Content);
  EXPECT_EQ(first, (*sn2)->Parent);

  // A rewritten file is read again, and only that one.
  WriteFile(src_ + "/sub/file", RandomBytes(100, 4));
  const ID third = backup(src_, second, &arch);
  ASSERT_TRUE(third.present());
  EXPECT_EQ(1u, arch->FilesOpened());
  EXPECT_EQ((kolvar::Stats{.Files = 1, .Directories = 2, .Other = 1, .Bytes = 100}), arch->Stats);
  EXPECT_EQ("", ListingDiff(diskListing(src_, "src"), snapshotListing(*local_, *key_, third)));
}

// A re-backup takes over the parent's trees of unchanged directories: the
// trees are those a backup without parent makes of the same files, a
// changed directory and those above it get new trees, and a taken-over
// tree whose object went missing is stored again.
TEST_F(ArchiverTest, TreesTakenOverFromTheParentAreTheTreesOfTheFiles) {
  for (const char* d : {"/sub1", "/sub2/deep", "/sub3"}) testutil::MakeDirs(src_ + d);
  WriteFile(src_ + "/sub1/f", RandomBytes(300, 1));
  WriteFile(src_ + "/sub2/g", RandomBytes(300, 2));
  WriteFile(src_ + "/sub2/deep/h", RandomBytes(300, 3));
  WriteFile(src_ + "/sub3/i", RandomBytes(300, 4));
  const ID first = backup(src_);
  ASSERT_TRUE(first.present());

  kolvar::ContentHandler ch(*local_, *key_);
  auto subtree = [&](const ID& snap, const std::vector<std::string>& path) {
    auto sn = ch.LoadSnapshot(snap);
    EXPECT_TRUE(sn.ok());
    if (!sn.ok()) return ID();
    ID id = (*sn)->Content;
    for (const std::string& name : path) {
      auto t = kolvar::LoadTree(ch, id);
      EXPECT_TRUE(t.ok()) << name;
      if (!t.ok()) return ID();
      auto n = (*t)->Find(name);
      EXPECT_TRUE(n.ok()) << name;
      if (!n.ok()) return ID();
      id = (*n)->Subtree;
    }
    return id;
  };
  // deep's directory changes.
  ASSERT_EQ(0, chmod((src_ + "/sub2/deep/h").c_str(), 0640));
  const ID second = backup(src_, first);
  ASSERT_TRUE(second.present());
  const ID sub1 = subtree(first, {"src", "sub1"});
  EXPECT_EQ(sub1, subtree(second, {"src", "sub1"}));
  EXPECT_EQ(subtree(first, {"src", "sub3"}), subtree(second, {"src", "sub3"}));
  EXPECT_NE(subtree(first, {"src", "sub2", "deep"}), subtree(second, {"src", "sub2", "deep"}));
  EXPECT_NE(subtree(first, {"src", "sub2"}), subtree(second, {"src", "sub2"}));

  // Every file read and every tree made afresh gives the same trees.
  const ID fresh = backup(src_);
  ASSERT_TRUE(fresh.present());
  EXPECT_EQ(subtree(second, {}), subtree(fresh, {}));

  // sub1's tree object is lost after the scan: it is stored again.
  auto arch = archiver(*local_);
  auto tree = arch->LoadTree(src_, second);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  auto rec = arch->ch().bl().Find(kolvar::Blob{.ID = sub1});
  ASSERT_TRUE(rec.ok());
  ASSERT_FALSE(local_->Remove(backend::kTree, rec->Storage));
  auto saved = arch->Snapshot(src_, **tree, second);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const ID third = saved->id;
  EXPECT_EQ(subtree(second, {}), subtree(third, {}));
  auto sn2 = ch.LoadSnapshot(second);
  auto sn3 = ch.LoadSnapshot(third);
  ASSERT_TRUE(sn2.ok() && sn3.ok());
  auto rec3 = (*sn3)->bl->Find(kolvar::Blob{.ID = sub1});
  ASSERT_TRUE(rec3.ok());
  auto again = local_->Test(backend::kTree, rec3->Storage);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  // Each map lists the blobs its snapshot uses, trees taken over included.
  auto ids = [](const kolvar::BlobList& bl) {
    std::set<ID> out;
    for (const kolvar::Blob& b : bl.Records()) out.insert(b.ID);
    return out;
  };
  EXPECT_EQ(ids(*(*sn2)->bl), ids(*(*sn3)->bl));
  // (Reading the files last: it changes their access times.)
  EXPECT_EQ("", ListingDiff(diskListing(src_, "src"), snapshotListing(*local_, *key_, third)));
}

// The save keeps as many stores in flight as the backend asks for, within
// bounds that keep memory in check: a local disk gets the defaults, a
// remote store more files and chunks at once.
TEST_F(ArchiverTest, TokenCountsFollowTheBackendsRequestsInFlight) {
  class Wants final : public backend::ServerWrapper {
   public:
    Wants(backend::Server& be, int n) : ServerWrapper(be), n_(n) {}
    int InFlight() const override { return n_; }

   private:
    int n_;
  };
  struct Case {
    int in_flight, files, blobs;
  } cases[] = {{1, kolvar::kFileTokens, kolvar::kBlobTokens},
               {8, 8, 8},
               {12, 12, 12},
               {32, 32, kolvar::kMaxBlobTokens},
               {1000, kolvar::kMaxFileTokens, kolvar::kMaxBlobTokens}};
  for (const Case& c : cases) {
    Wants be(*local_, c.in_flight);
    std::unique_ptr<Archiver> arch = archiver(be);
    ASSERT_TRUE(arch);
    EXPECT_EQ(c.files, arch->fileTokens()) << c.in_flight;
    EXPECT_EQ(c.blobs, arch->blobTokens()) << c.in_flight;
  }
}

TEST_F(ArchiverTest, TopNodeIsNamedAfterTheAbsolutePath) {
  testutil::MakeDirs(src_ + "/a/b");
  WriteFile(src_ + "/a/b/f", "f");
  char saved_cwd[4096];
  ASSERT_TRUE(getcwd(saved_cwd, sizeof saved_cwd));
  struct Case {
    std::string cwd;
    std::string target;
    std::string name;
  };
  const Case cases[] = {
      {src_ + "/a/b", ".", "b"},      {src_ + "/a/b", "./", "b"},       {src_ + "/a/b", "..", "a"},
      {src_ + "/a", "b/", "b"},       {src_ + "/a", "b/.", "b"},        {src_ + "/a", "./b//", "b"},
      {src_, "a/b/../b/", "b"},       {src_, src_ + "/a/b/", "b"},      {src_, src_ + "/a/b/f", "f"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, chdir(c.cwd.c_str()));
    auto arch = archiver(*local_);
    std::vector<std::string> filtered;
    arch->Filter = [&](int, const std::string&, const std::string& path, const struct stat&) {
      filtered.push_back(path);
      return true;
    };
    auto tree = arch->LoadTree(c.target, ID());
    ASSERT_TRUE(tree.ok()) << c.target << ": " << tree.error().text();
    EXPECT_EQ(c.name, (*tree)->Nodes.at(0)->Name) << c.target;
    for (const std::string& p : filtered) EXPECT_NE(base::CleanPath(c.target), base::CleanPath(p)) << c.target;
  }
  ASSERT_EQ(0, chdir(saved_cwd));

  // The root directory, with every entry below it left out.
  auto arch = archiver(*local_);
  arch->Filter = [](int, const std::string&, const std::string&, const struct stat&) { return false; };
  auto tree = arch->LoadTree("/", ID());
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ("root", (*tree)->Nodes.at(0)->Name);
  EXPECT_TRUE((*tree)->Nodes.at(0)->Tree->Nodes.empty());
}

TEST_F(ArchiverTest, ScanFailuresNameTheirStep) {
  WriteFile(src_ + "/f", "content");
  testutil::MakeDirs(src_ + "/sub");
  WriteFile(src_ + "/sub/g", "more");
  const ID good = backup(src_);
  ASSERT_TRUE(good.present());

  kolvar::ContentHandler ch(*local_, *key_);
  auto sn = ch.LoadSnapshot(good);
  ASSERT_TRUE(sn.ok());
  auto top = kolvar::LoadTree(ch, (*sn)->Content);
  ASSERT_TRUE(top.ok());
  const ID src_tree = (*top)->Nodes.at(0)->Subtree;
  auto src_nodes = kolvar::LoadTree(ch, src_tree);
  ASSERT_TRUE(src_nodes.ok());
  const ID sub_tree = (*(*src_nodes)->Find("sub"))->Subtree;
  auto storage = [&](const ID& id) {
    kolvar::Blob want;
    want.ID = id;
    return ch.bl().Find(want)->Storage;
  };

  // A snapshot without a top tree, and one whose map lacks the data blobs.
  kolvar::Snapshot no_tree;
  no_tree.Map = (*sn)->Map;
  auto no_tree_blob = ch.SaveJSON(backend::kSnapshot, no_tree);
  ASSERT_TRUE(no_tree_blob.ok());
  auto no_data_map = kolvar::NewBlobList();
  for (const kolvar::Blob& b : (*sn)->bl->Records()) {
    if (b.ID == (*sn)->Content || b.ID == src_tree || b.ID == sub_tree) no_data_map->Insert(b);
  }
  auto no_data_map_blob = ch.SaveJSON(backend::kMap, *no_data_map);
  ASSERT_TRUE(no_data_map_blob.ok());
  kolvar::Snapshot no_data = **sn;
  no_data.Map = no_data_map_blob->Storage;
  auto no_data_blob = ch.SaveJSON(backend::kSnapshot, no_data);
  ASSERT_TRUE(no_data_blob.ok());

  // The scan's outcome, its warnings one a line, and the files it found to
  // read.
  std::string warnings;
  int64_t files = 0;
  auto scan = [&](const std::string& target, const ID& parent) {
    auto arch = archiver(*local_);
    warnings.clear();
    arch->Warn = [&](const base::Error& w) { warnings += w.text() + "\n"; };
    auto tree = arch->LoadTree(target, parent);
    files = arch->Stats.Files;
    return tree.ok() ? std::string("ok") : tree.error().text();
  };
  EXPECT_EQ("snapshot without tree!", scan(src_, no_tree_blob->Storage));
  EXPECT_EQ("Lstat(\"" + src_ + "/missing\"): lstat " + src_ + "/missing: No such file or directory",
            scan(src_ + "/missing", ID()));
  const std::string unknown = scan(src_, backend::Hash("no such snapshot"));
  EXPECT_TRUE(unknown.starts_with("load old snapshot")) << unknown;
  EXPECT_EQ(0, scan(src_, good) == "ok" ? files : -1);

  // A parent that lacks what the scan needs is not built on where it lacks
  // it: one warning names the object, and the files are read again.
  EXPECT_EQ("ok", scan(src_, no_data_blob->Storage));
  // The scan is depth first: sub/g comes before f.
  EXPECT_EQ("the parent snapshot's map " + no_data_map_blob->Storage.String() + " lacks the record of blob " +
                backend::Hash("more").String() + " (of " + src_ +
                "/sub/g); files without their records are read again\n",
            warnings);
  EXPECT_EQ(2, files);

  // Trees of the parent that cannot be read any more.
  ASSERT_FALSE(local_->Remove(backend::kTree, storage(sub_tree)));
  EXPECT_EQ("ok", scan(src_, good));
  EXPECT_TRUE(warnings.starts_with("the parent snapshot's tree " + sub_tree.String() + " of \"" + src_ +
                                   "/sub\" cannot be used: open "))
      << warnings;
  EXPECT_EQ(1, files);
  ASSERT_FALSE(local_->Remove(backend::kTree, storage((*sn)->Content)));
  EXPECT_EQ("ok", scan(src_, good));
  EXPECT_TRUE(warnings.starts_with("the parent snapshot's tree " + (*sn)->Content.String() + " of \"" + src_ +
                                   "\" cannot be used: open "))
      << warnings;
  EXPECT_EQ(2, files);
}

TEST_F(ArchiverTest, EntriesThatVanishDuringTheScanArePassedOver) {
  WriteFile(src_ + "/kept", "kept");
  WriteFile(src_ + "/gone", "gone");
  ASSERT_EQ(0, symlink("kept", (src_ + "/link").c_str()));
  testutil::MakeDirs(src_ + "/sub");
  WriteFile(src_ + "/sub/inside", "inside");

  struct Report {
    std::string path;
    bool with_info;
    std::string err;
  };
  auto prepare = [&](Archiver& arch, std::vector<Report>* reports, bool give_up) {
    arch.OnListed = [this](const std::string& dir) {
      if (dir == src_) unlink((src_ + "/gone").c_str());
    };
    // Removes the link and the directory just before each is looked at.
    arch.Filter = [this](int, const std::string&, const std::string& path, const struct stat&) {
      if (path == src_ + "/link") unlink(path.c_str());
      if (path == src_ + "/sub") std::filesystem::remove_all(path);
      return true;
    };
    arch.Error = [reports, give_up](const std::string& path, const struct stat* fi, const base::Error& err) {
      reports->push_back({path, fi != nullptr, err.text()});
      return give_up ? err : base::Error();
    };
  };

  auto arch = archiver(*local_);
  std::vector<Report> reports;
  prepare(*arch, &reports, false);
  auto tree = arch->LoadTree(src_, ID());
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_EQ(3u, reports.size());
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.path < b.path; });
  EXPECT_EQ(src_ + "/gone", reports[0].path);
  EXPECT_FALSE(reports[0].with_info);
  EXPECT_EQ("lstat " + src_ + "/gone: No such file or directory", reports[0].err);
  EXPECT_EQ(src_ + "/link", reports[1].path);
  EXPECT_TRUE(reports[1].with_info);
  EXPECT_EQ(src_ + "/sub", reports[2].path);
  EXPECT_FALSE(reports[2].with_info);
  EXPECT_EQ("open " + src_ + "/sub: No such file or directory", reports[2].err);
  // The directory that could not be opened is still counted and stored,
  // as an empty one.
  EXPECT_EQ((kolvar::Stats{.Files = 1, .Directories = 2, .Other = 0, .Bytes = 4}), arch->Stats);

  auto saved = arch->Snapshot(src_, **tree, ID());
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ("", ListingDiff(Listing{{"src", "dir"}, {"src/kept", "file:kept"}, {"src/sub", "dir"}},
                            snapshotListing(*local_, *key_, saved->id)));

  // An Error callback that gives up ends the scan with its error.
  WriteFile(src_ + "/gone", "gone");
  auto strict = archiver(*local_);
  std::vector<Report> strict_reports;
  prepare(*strict, &strict_reports, true);
  auto failed = strict->LoadTree(src_, ID());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ("loadTree(): lstat " + src_ + "/gone: No such file or directory", failed.error().text());
}

// Directories replaced or removed between the scan of their entry and their
// opening are reported, never descended through a link or into another
// directory, and stored empty: the snapshot restores whole.
TEST_F(ArchiverTest, DirectoriesChangedDuringTheScanAreStoredEmpty) {
  const std::string outside = tmp_ / "outside";
  testutil::MakeDirs(outside + "/moved");
  WriteFile(outside + "/secret", "secret");
  WriteFile(outside + "/moved/secret", "secret");
  for (const char* d : {"a_link", "b_moved", "c_gone"}) {
    testutil::MakeDirs(src_ + "/" + d);
    WriteFile(src_ + "/" + d + "/inside", "inside");
  }
  testutil::MakeDirs(src_ + "/d");
  WriteFile(src_ + "/d/x", "x");
  WriteFile(src_ + "/e", "e");

  auto arch = archiver(*local_);
  arch->Filter = [&](int, const std::string&, const std::string& path, const struct stat&) {
    if (path == src_ + "/a_link") {
      std::filesystem::remove_all(path);
      EXPECT_EQ(0, symlink(outside.c_str(), path.c_str()));
    } else if (path == src_ + "/b_moved") {
      std::filesystem::remove_all(path);
      EXPECT_EQ(0, rename((outside + "/moved").c_str(), path.c_str()));
    } else if (path == src_ + "/c_gone") {
      std::filesystem::remove_all(path);
    }
    return true;
  };
  std::map<std::string, std::string> reports;
  arch->Error = [&](const std::string& path, const struct stat* fi, const base::Error& err) {
    EXPECT_EQ(nullptr, fi) << path;
    reports[path] = err.text();
    return base::Error();
  };
  auto tree = arch->LoadTree(src_, ID());
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ((std::map<std::string, std::string>{
                {src_ + "/a_link", "open " + src_ + "/a_link: Not a directory"},
                {src_ + "/b_moved", src_ + "/b_moved changed since the scan (not the same directory)"},
                {src_ + "/c_gone", "open " + src_ + "/c_gone: No such file or directory"},
            }),
            reports);

  auto saved = arch->Snapshot(src_, **tree, ID());
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const Listing want{{"src", "dir"},     {"src/a_link", "dir"}, {"src/b_moved", "dir"}, {"src/c_gone", "dir"},
                     {"src/d", "dir"},   {"src/d/x", "file:x"}, {"src/e", "file:e"}};
  EXPECT_EQ("", ListingDiff(want, snapshotListing(*local_, *key_, saved->id)));

  // A restore that gives up at the first failure restores all of it.
  auto r = kolvar::NewRestorer(*local_, *key_, saved->id);
  ASSERT_TRUE(r.ok()) << r.error().text();
  (*r)->Error = [](const std::string& path, const kolvar::Node*, const base::Error& err) {
    return base::Annotate(err, path);
  };
  const std::string to = tmp_ / "restored";
  ASSERT_FALSE((*r)->RestoreTo(to));
  EXPECT_EQ("", ListingDiff(want, diskListing(to + "/src", "src")));
}

TEST_F(ArchiverTest, FailedSavesFailTheBackupAndStoreNoSnapshot) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;
    std::function<void(FaultServer&, const std::string& dir)> break_it;  // after the scan
    std::string want;  // regular expression over the error text
    // Checked after the save (null: nothing more).
    std::function<void(FaultServer&, size_t data_stored)> check = nullptr;
  };
  const std::string secret = tmp_ / "secret";
  WriteFile(secret, "secret");
  // Nothing of the file at the path after the scan was read and stored.
  auto none_stored = [](FaultServer&, size_t data_stored) { EXPECT_EQ(0u, data_stored); };
  auto replace = [](const std::string& path, const std::function<int()>& make) {
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, make());
  };
  const std::vector<Case> cases = {
      {"chunk store fails",
       [](const std::string& d) { WriteFile(d + "/big", RandomBytes(6 * kMiB, 1)); },
       [](FaultServer& be, const std::string&) { be.fail_data_from = 1; },
       "node big has empty content, chunker returned ([0-9]+) chunks, but only ([0-9]+) blobs saved: "
       "injected store failure"},
      {"chunk store of a file read ahead fails",
       [](const std::string& d) { WriteFile(d + "/huge", RandomBytes(40 * kMiB, 2)); },
       [](FaultServer& be, const std::string&) { be.fail_data_from = 3; },
       "node huge has empty content, chunker returned ([0-9]+) chunks, but only ([0-9]+) blobs saved: "
       "injected store failure"},
      {"small file store fails",
       [](const std::string& d) { WriteFile(d + "/small", "data"); },
       [](FaultServer& be, const std::string&) { be.fail_data_from = 0; },
       "node small has empty content, SaveFile\\(\\) save chunk: injected store failure"},
      {"many files fail, the first error wins",
       [](const std::string& d) {
         for (int i = 0; i < 40; i++) WriteFile(d + base::Sprintf("/f%02d", i), RandomBytes(100 + i, i));
         WriteFile(d + "/zbig", RandomBytes(3 * kMiB, 9));
       },
       [](FaultServer& be, const std::string&) { be.fail_data_from = 5; },
       "node (f[0-9]{2}|zbig) has empty content, .*injected store failure"},
      {"file removed after the scan",
       [](const std::string& d) {
         WriteFile(d + "/a", "a");
         WriteFile(d + "/gone", "gone");
       },
       [](FaultServer&, const std::string& d) { unlink((d + "/gone").c_str()); },
       "node gone has empty content, SaveFile\\(\\): open .*/gone: No such file or directory"},
      {"tree store fails",
       [](const std::string& d) { WriteFile(d + "/a", "a"); },
       [](FaultServer& be, const std::string&) { be.fail_trees = true; },
       "injected tree failure"},
      {"tree store fails while a large file is read",
       [](const std::string& d) {
         WriteFile(d + "/big", RandomBytes(32 * kMiB, 5));
         testutil::MakeDirs(d + "/sub");
       },
       [](FaultServer& be, const std::string&) {
         be.fail_trees = true;
         be.delay_first_data = std::chrono::milliseconds(200);
       },
       "injected tree failure",
       // The reading of big stopped with the failure: at most the chunks
       // already under way were stored, not all of its dozens.
       [](FaultServer& be, size_t) { EXPECT_LE(be.data_creates(), kolvar::kBlobTokens + 1); }},
      {"file swapped for a link",
       [](const std::string& d) { WriteFile(d + "/f", "file"); },
       [&](FaultServer&, const std::string& d) {
         replace(d + "/f", [&] { return symlink(secret.c_str(), (d + "/f").c_str()); });
       },
       "node f has empty content, SaveFile\\(\\): open .*/f: Too many levels of symbolic links", none_stored},
      {"large file swapped for a link to an endless device",
       [](const std::string& d) { WriteFile(d + "/f", RandomBytes(kolvar::kSmallFileLimit, 3)); },
       [&](FaultServer&, const std::string& d) {
         replace(d + "/f", [&] { return symlink("/dev/zero", (d + "/f").c_str()); });
       },
       "node f has empty content, SaveFile\\(\\): open .*/f: Too many levels of symbolic links", none_stored},
      {"file swapped for a FIFO",
       [](const std::string& d) { WriteFile(d + "/f", "file"); },
       [&](FaultServer&, const std::string& d) {
         replace(d + "/f", [&] { return mkfifo((d + "/f").c_str(), 0600); });
       },
       "node f has empty content, SaveFile\\(\\): .*/f changed since the scan \\(not the same regular file\\)",
       none_stored},
      {"file swapped for another file",
       [](const std::string& d) { WriteFile(d + "/f", "file"); },
       [&](FaultServer&, const std::string& d) {
         const std::string other = d + "/../other";
         WriteFile(other, "other");
         replace(d + "/f", [&] { return rename(other.c_str(), (d + "/f").c_str()); });
       },
       "node f has empty content, SaveFile\\(\\): .*/f changed since the scan \\(not the same regular file\\)",
       none_stored},
      // The file's directory is reopened relative to its parent and checked:
      // a path through a directory swapped since the scan is not followed,
      // even to a hard link of the very file scanned.
      {"directory swapped for a link to a directory holding the same file",
       [](const std::string& d) {
         testutil::MakeDirs(d + "/sub");
         WriteFile(d + "/sub/f", "file");
       },
       [](FaultServer&, const std::string& d) {
         const std::string outside = d + "-outside";
         testutil::MakeDirs(outside);
         ASSERT_EQ(0, link((d + "/sub/f").c_str(), (outside + "/f").c_str()));
         std::filesystem::remove_all(d + "/sub");
         ASSERT_EQ(0, symlink(outside.c_str(), (d + "/sub").c_str()));
       },
       "node f has empty content, SaveFile\\(\\): open .*/sub: Not a directory", none_stored},
      {"directory swapped for another directory holding the same file",
       [](const std::string& d) {
         testutil::MakeDirs(d + "/sub");
         WriteFile(d + "/sub/f", "file");
       },
       [](FaultServer&, const std::string& d) {
         testutil::MakeDirs(d + "/other");
         ASSERT_EQ(0, link((d + "/sub/f").c_str(), (d + "/other/f").c_str()));
         std::filesystem::remove_all(d + "/sub");
         ASSERT_EQ(0, rename((d + "/other").c_str(), (d + "/sub").c_str()));
       },
       "node f has empty content, SaveFile\\(\\): .*/sub changed since the scan \\(not the same directory\\)",
       none_stored},
      {"background sync fails once",
       [](const std::string& d) { WriteFile(d + "/f", "file"); },
       [](FaultServer& be, const std::string&) {
         be.fail_next_sync = true;
         be.delay_first_data = std::chrono::milliseconds(1000);
       },
       "Sync\\(\\): injected sync failure",
       // It was the sync in the background, while the file was saved.
       [](FaultServer& be, size_t) {
         const std::vector<std::string> events = be.events();
         auto failed = std::find(events.begin(), events.end(), "sync failed");
         EXPECT_NE(events.end(), std::find(failed, events.end(), "data"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ / ("case" + std::to_string(&c - cases.data()));
    testutil::MakeDirs(dir);
    c.make(dir);
    FaultServer be(*local_);
    auto arch = archiver(be);
    ASSERT_TRUE(arch);
    auto tree = arch->LoadTree(dir, ID());
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    c.break_it(be, dir);
    const size_t data_before = count(backend::kData);
    auto saved = arch->Snapshot(dir, **tree, ID());
    ASSERT_FALSE(saved.ok());
    std::smatch m;
    const std::string text = saved.error().text();
    EXPECT_TRUE(std::regex_match(text, m, std::regex(c.want))) << text;
    if (m.size() == 3) {
      EXPECT_NE(m[1].str(), m[2].str());
    }
    EXPECT_EQ(0u, count(backend::kMap));
    EXPECT_EQ(0u, count(backend::kSnapshot));
    if (c.check) c.check(be, count(backend::kData) - data_before);
  }
}

TEST_F(ArchiverTest, FilesChangedBetweenScanAndSaveAreSavedAsRead) {
  struct Case {
    size_t scanned;
    size_t saved;
    size_t blobs;  // 0: more than one
  };
  const Case cases[] = {
      {100, 9 * kMiB + 5, 0},  // grew past one chunk buffer: chunked, not cut short
      {100, 600 * 1024, 1},    // grew, still fits one blob
      {2 * kMiB, 100, 1},      // shrank below the limit
      {1000, 0, 0},            // emptied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scanned) + " -> " + std::to_string(c.saved));
    const std::string file = tmp_ / "changing";
    WriteFile(file, RandomBytes(c.scanned, 1));
    auto arch = archiver(*local_);
    auto tree = arch->LoadTree(file, ID());
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    const std::string content = RandomBytes(c.saved, 2);
    WriteFile(file, content);
    auto saved = arch->Snapshot(file, **tree, ID());
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    const size_t blobs = (*tree)->Nodes.at(0)->Content->size();
    if (c.saved == 0) {
      EXPECT_EQ(0u, blobs);
    } else if (c.blobs == 0) {
      EXPECT_GT(blobs, 1u);
    } else {
      EXPECT_EQ(c.blobs, blobs);
    }
    EXPECT_EQ("", ListingDiff((Listing{{"changing", "file:" + content}}), snapshotListing(*local_, *key_, saved->id)));
  }
}

TEST_F(ArchiverTest, ProgressReachesTheQueuesWithoutLosingIncrements) {
  uint64_t bytes = 0;
  for (int i = 0; i < 12; i++) {
    WriteFile(src_ + base::Sprintf("/f%02d", i), RandomBytes(1000 * i, i));
    bytes += 1000 * i;
  }
  testutil::MakeDirs(src_ + "/sub");
  WriteFile(src_ + "/sub/big", RandomBytes(4 * kMiB, 99));
  bytes += 4 * kMiB;
  ASSERT_EQ(0, symlink("f01", (src_ + "/link").c_str()));

  auto arch = archiver(*local_);
  kolvar::StatsQueue scan_q(20);
  std::vector<kolvar::Stats> scan_msgs;
  std::thread scan_reader([&] {
    while (auto s = scan_q.Get()) scan_msgs.push_back(*s);
  });
  arch->ScannerStats = &scan_q;
  auto tree = arch->LoadTree(src_, ID());
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  scan_q.Close();
  scan_reader.join();
  const kolvar::Stats want_scan{.Files = 13, .Directories = 2, .Other = 1, .Bytes = bytes};
  EXPECT_EQ(want_scan, arch->Stats);
  // Running totals: one per directory once it is complete (sub, then the
  // target), and the final totals once more.
  ASSERT_EQ(3u, scan_msgs.size());
  EXPECT_EQ((kolvar::Stats{.Files = 1, .Directories = 1, .Other = 0, .Bytes = 4 * kMiB}), scan_msgs[0]);
  EXPECT_EQ(want_scan, scan_msgs[1]);
  EXPECT_EQ(want_scan, scan_msgs[2]);

  // A slow reader of a tiny queue: most deliveries find no room in time and
  // travel with later ones.
  kolvar::StatsQueue save_q(1);
  kolvar::Stats sum;
  size_t received = 0;
  std::thread save_reader([&] {
    while (auto s = save_q.Get()) {
      sum.Add(*s);
      received++;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  arch->SaveStats = &save_q;
  auto saved = arch->Snapshot(src_, **tree, ID());
  save_q.Close();
  save_reader.join();
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // Files saved, subtrees saved (the target and sub), the link passed over.
  EXPECT_EQ((kolvar::Stats{.Files = 13, .Directories = 2, .Other = 1, .Bytes = bytes}), sum);
  EXPECT_GT(received, 0u);
}

}  // namespace
