// Label: concurrent
// The read side: path lookups and listings of a snapshot (odd names,
// unsorted and repeated names, deep trees), a node's stat, content read by
// offset across chunk boundaries and ahead of the reader, and the comparer
// of two trees, whose skipping of equal subtrees shows in the trees it asks
// the backend for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "backend/wrapper.h"
#include "base/strings.h"
#include "base/workerpool.h"
#include "kolvar/contenthandler.h"
#include "kolvar/contentreader.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/snapshotview.h"
#include "kolvar/treecompare.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

// Counts the objects read by type, and the data reads in flight at once,
// each of which takes a moment when `slow` is set.
class CountingReads : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;
  // Data and tree reads are counted before they are passed on, so failed reads count too. Other
  // types, such as maps and snapshots, go through uncounted.
  base::Result<std::string> Get(backend::Type t, const backend::ID& id, uint64_t max_size) override {
    const bool data = t == backend::kData;
    if (data) {
      data_gets++;
      int now = ++inflight_;
      int seen = most_inflight.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so if this thread has 3
      // and another has just stored 4, the loop ends and the 4 stays.
      while (now > seen && !most_inflight.compare_exchange_weak(seen, now)) {
      }
      // The pause comes while the read is counted as in flight, which gives parallel reads time to
      // overlap and show up in most_inflight.
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    } else if (t == backend::kTree) {
      tree_gets++;
    }
    auto r = ServerWrapper::Get(t, id, max_size);
    if (data) --inflight_;
    return r;
  }
  // Leaves inflight_ alone, since a read still under way will decrement it later; zeroing it here
  // would drive it negative. The slow setting also survives.
  void Reset() {
    data_gets = 0;
    tree_gets = 0;
    most_inflight = 0;
  }

  std::atomic<bool> slow{false};
  std::atomic<int> data_gets{0};
  std::atomic<int> tree_gets{0};
  std::atomic<int> most_inflight{0};

 private:
  std::atomic<int> inflight_{0};
};

// Gives every node the same owner and times, so two nodes built alike differ only in what a test
// changes afterwards. A "dir" made here has no subtree yet.
NodePtr makeNode(const std::string& name, const std::string& type) {
  NodePtr n = GetNode();
  n->Name = name;
  n->Type = type;
  n->Mode = type == "dir" ? 0755 : 0644;
  n->ModTime = base::Time{1600000000, 5, 3600, ""};
  n->AccessTime = base::Time{1600000001, 0, 0, ""};
  n->ChangeTime = base::Time{1600000002, 7, 0, ""};
  n->UID = 1000;
  n->GID = 100;
  // Content is optional and must hold a list before File can append to it. An empty list is a file
  // without chunks.
  if (type == "file") n->Content = std::vector<backend::ID>{};
  return n;
}

// A repository, a handler through which hand-made trees and snapshots are
// stored, and the views of those snapshots, read through a backend that
// counts what is read.
class ReadSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto be = backend::CreateLocal(dir_ / "repo");
    ASSERT_TRUE(be.ok()) << be.error().text();
    be_ = std::move(*be);
    keys k;
    // One 64-byte string supplies both halves of the master key: bytes 0 to 31 sign, bytes 32 to
    // 63 encrypt.
    std::string r = testutil::RandomBytes(64, 23);
    std::copy(r.begin(), r.begin() + 32, k.Sign.begin());
    std::copy(r.begin() + 32, r.end(), k.Encrypt.begin());
    key_ = Key::WithMaster(k);
    // This handler works on the plain backend, so what the tests store through it never shows in
    // the counters. Views go through counting_ instead.
    ch_ = std::make_unique<ContentHandler>(*be_, *key_);
    counting_ = std::make_unique<CountingReads>(*be_);
  }

  // Returns the plain ID, the one a file's content list holds. Turning it into a storage ID takes
  // the handler's records or a snapshot's map.
  backend::ID Data(const std::string& bytes) {
    auto b = ch_->Save(backend::kData, bytes);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b->ID;
  }
  backend::ID Save(const Tree& t) {
    auto b = ch_->SaveJSON(backend::kTree, t);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b->ID;
  }
  // Stores the text as given instead of building a Tree, so a test can choose an order, repeat a
  // name or use a name the decoder refuses.
  backend::ID SaveText(const std::string& json) {
    auto b = ch_->SaveJSONText(backend::kTree, json);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b->ID;
  }
  // A file node whose content is the given chunks.
  NodePtr File(const std::string& name, const std::vector<std::string>& chunks) {
    NodePtr n = makeNode(name, "file");
    for (const std::string& c : chunks) {
      // Size grows with each chunk, so the node's size agrees with the sum of its content.
      n->Content->push_back(Data(c));
      n->Size += c.size();
    }
    return n;
  }
  static NodePtr Dir(const std::string& name, const backend::ID& subtree) {
    NodePtr n = makeNode(name, "dir");
    n->Subtree = subtree;
    return n;
  }
  // Nodes may be passed in any order: bad, odd, f comes back from a listing as bad, f, odd. A node
  // that Insert refuses fails the test but does not stop it.
  static Tree Of(std::vector<NodePtr> nodes) {
    Tree t;
    for (NodePtr& n : nodes) EXPECT_FALSE(t.Insert(std::move(n)));
    return t;
  }
  // Lets a test write the nodes inline. They are pushed one by one because an initializer list
  // would have to copy them rather than move them.
  template <typename... Nodes>
  static Tree Of(NodePtr first, Nodes... rest) {
    std::vector<NodePtr> nodes;
    nodes.push_back(std::move(first));
    (nodes.push_back(std::move(rest)), ...);
    return Of(std::move(nodes));
  }

  // A snapshot of the top tree `top`, its map naming everything saved.
  backend::ID Snap(const backend::ID& top) {
    // The map is written from the handler's records at this moment, so every tree and chunk the
    // snapshot needs must be saved before this call. The result is the snapshot's storage ID,
    // which is what Open takes.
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
  std::shared_ptr<SnapshotView> Open(const backend::ID& snapshot) {
    auto v = SnapshotView::Open(*counting_, *key_, snapshot);
    EXPECT_TRUE(v.ok()) << v.error().text();
    // Reads made while opening are wiped, so a test's counts start with its own first lookup.
    // Every view shares this one counter.
    counting_->Reset();
    return v.ok() ? *v : nullptr;
  }

  // Members are destroyed in reverse order: the wrapper and the handler go before the key and
  // backend they were built on, and the directory goes last.
  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> be_;
  std::shared_ptr<Key> key_;
  std::unique_ptr<ContentHandler> ch_;
  std::unique_ptr<CountingReads> counting_;
};

// Joins the names in the tree's own order without sorting, so the result shows the order of a
// listing.
std::string namesOf(const Tree& t) {
  std::string out;
  for (const NodePtr& n : t.Nodes) out += (out.empty() ? "" : ",") + n->Name;
  return out;
}

TEST_F(ReadSideTest, LookupFollowsPathsAsLsPrintsThem) {
  // me/{a b, -x, ünï, "\xff\xfe", "x\ny", *?[, ..., file, nosub (a dir
  // without its tree), sub/{deep}}
  std::vector<NodePtr> me;
  for (const char* name : {"a b", "-x", "\xc3\xbcn\xc3\xaf", "\xff\xfe", "x\ny", "*?[", "...", "file"}) {
    me.push_back(File(name, {std::string("content of ") + name}));
  }
  me.push_back(makeNode("nosub", "dir"));
  me.push_back(Dir("sub", Save(Of(File("deep", {"deep"})))));
  // The nested calls save from the bottom up, as a directory node needs its subtree's ID before
  // its parent can be stored.
  const backend::ID snapshot = Snap(Save(Of(Dir("me", Save(Of(std::move(me)))))));
  std::shared_ptr<SnapshotView> view = Open(snapshot);
  ASSERT_TRUE(view);

  // want_path is the cleaned form: no leading, doubled or trailing slashes and no "." parts. Other
  // bytes, including invalid UTF-8 and newlines, pass through unchanged, and "*?[" is matched
  // literally.
  struct Found {
    std::string path, want_path, want_name;
  } found[] = {
      {"me/a b", "me/a b", "a b"},
      {"/me//-x", "me/-x", "-x"},
      {"./me/./\xc3\xbcn\xc3\xaf/", "me/\xc3\xbcn\xc3\xaf", "\xc3\xbcn\xc3\xaf"},
      {"me/\xff\xfe", "me/\xff\xfe", "\xff\xfe"},
      {"me/x\ny", "me/x\ny", "x\ny"},
      {"me/*?[", "me/*?[", "*?["},
      {"me/...", "me/...", "..."},
      {"me/sub/deep", "me/sub/deep", "deep"},
      {"me", "me", "me"},
  };
  for (const Found& f : found) {
    SCOPED_TRACE(f.path);
    auto e = view->Lookup(f.path);
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(f.want_path, e->path);
    ASSERT_FALSE(e->top());
    EXPECT_EQ(f.want_name, e->node->Name);
  }

  // The error names the path only as far as the walk got, so "nope/a b" is reported as "nope". An
  // empty text marks a lookup that must succeed, and a null kind means only the text is compared.
  struct Refused {
    std::string path, text;
    const base::Error* kind;
  } refused[] = {
      {"me/nope", "\"me/nope\" is not in the snapshot", &ErrPathNotFound},
      {"nope/a b", "\"nope\" is not in the snapshot", &ErrPathNotFound},
      {"me/sub/deep/x", "\"me/sub/deep\" is not a directory", &ErrNotDirectory},
      {"me/file/", "", nullptr},  // a trailing slash names the file itself
      {"me/nosub/x", "\"me/nosub\" has no tree in the snapshot", nullptr},
      {"me/a", "\"me/a\" is not in the snapshot", &ErrPathNotFound},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path);
    auto e = view->Lookup(r.path);
    if (r.text.empty()) {
      EXPECT_TRUE(e.ok());
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(r.text, e.error().text());
    if (r.kind) {
      EXPECT_TRUE(e.error().Is(*r.kind));
    }
  }

  // The top reads no tree at all; lookups below read each tree once.
  counting_->Reset();
  for (const char* top : {"", "/", ".", "//./"}) {
    auto e = view->Lookup(top);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->top());
    EXPECT_EQ("", e->path);
  }
  EXPECT_EQ(0, counting_->tree_gets.load());
}

TEST_F(ReadSideTest, ListingsAndTreesWrittenByAnotherProgram) {
  // A tree in no sorted order, with a name repeated: a lookup finds the
  // first node of the name in stored order, a listing keeps the stored
  // order.
  auto node = [](const std::string& name, int inode) {
    return "{\"name\":\"" + name + "\",\"type\":\"file\",\"mtime\":\"2020-01-01T00:00:00Z\",\"atime\":" +
           "\"2020-01-01T00:00:00Z\",\"ctime\":\"2020-01-01T00:00:00Z\",\"uid\":0,\"gid\":0,\"inode\":" +
           std::to_string(inode) + ",\"content\":[]}";
  };
  const backend::ID odd = SaveText("[" + node("b", 1) + "," + node("a", 2) + "," + node("a", 3) + "]");
  // And one the decoder refuses: a lookup through it fails with that
  // refusal, not as a path that is not there.
  const backend::ID bad = SaveText("[" + node("..", 4) + "]");
  const backend::ID snapshot = Snap(Save(Of(Dir("bad", bad), Dir("odd", odd), File("f", {"x"}))));
  std::shared_ptr<SnapshotView> view = Open(snapshot);
  ASSERT_TRUE(view);
  // The ".." part is not folded away as text: if it were, this path would name the top and the
  // lookup would succeed.
  auto refused = view->Lookup("bad/..");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().Is(ErrPathNotFound)) << refused.error().text();

  auto a = view->Lookup("odd/a");
  ASSERT_TRUE(a.ok()) << a.error().text();
  // Inode 2 is the first "a" in stored order; 3 would mean the lookup had landed on the repeat.
  EXPECT_EQ(2u, a->node->Inode);

  auto top = view->Lookup("");
  ASSERT_TRUE(top.ok());
  auto listed = view->List(*top);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ("bad,f,odd", namesOf(**listed));
  auto dir = view->Lookup("odd");
  ASSERT_TRUE(dir.ok());
  listed = view->List(*dir);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // Both nodes called "a" are listed, and "b" stays in front of them.
  EXPECT_EQ("b,a,a", namesOf(**listed));

  auto file = view->Lookup("f");
  ASSERT_TRUE(file.ok());
  listed = view->List(*file);
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(listed.error().Is(ErrNotDirectory));
  EXPECT_EQ("\"f\" is not a directory", listed.error().text());
  auto reader = view->OpenFile(*dir, SnapshotView::kStream);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ("\"odd\" is not a file", reader.error().text());

  // Trees already read come from the view's cache.
  counting_->Reset();
  // "odd/b" was never looked up before, but the top and odd trees it passes through were, so no
  // backend read is needed.
  ASSERT_TRUE(view->Lookup("odd/b").ok());
  ASSERT_TRUE(view->List(*dir).ok());
  EXPECT_EQ(0, counting_->tree_gets.load());
}

TEST_F(ReadSideTest, DeepTreesAreLookedUpWithoutRecursion) {
  // 5,000 levels, far deeper than a path a system call takes.
  backend::ID t = Save(Of(File("leaf", {"at the bottom"})));
  std::string path;
  for (int level = 0; level < 5000; level++) {
    // Each round wraps the tree so far in a new parent, so t ends up naming the top. The path
    // grows to 10,000 bytes plus the leaf, well over Linux's PATH_MAX of 4096.
    t = Save(Of(Dir("d", t)));
    path += "d/";
  }
  std::shared_ptr<SnapshotView> view = Open(Snap(t));
  ASSERT_TRUE(view);
  auto e = view->Lookup(path + "leaf");
  ASSERT_TRUE(e.ok()) << e.error().text();
  auto reader = view->OpenFile(*e, SnapshotView::kStream);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  // The buffer is larger than the 13 bytes stored, so the read returns a short count and only that
  // much is compared.
  std::string got(64, '\0');
  auto n = (*reader)->ReadAt(0, got.data(), got.size());
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ("at the bottom", got.substr(0, *n));
}

TEST(NodeStat, AsAMountShowsIt) {
  struct Case {
    std::string type;
    mode_t kind;
  } cases[] = {{"file", S_IFREG},    {"dir", S_IFDIR},  {"symlink", S_IFLNK}, {"dev", S_IFBLK},
               {"chardev", S_IFCHR}, {"fifo", S_IFIFO}, {"socket", S_IFSOCK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    NodePtr n = makeNode("x", c.type);
    n->Mode = 0751;
    n->Inode = 77;
    // Only the file gets a size and a link count. The other types keep 0 links, which must show as
    // 1, and the symlink's size has to come from its target.
    n->Size = c.type == "file" ? 1025 : 0;
    n->Links = c.type == "file" ? 3 : 0;
    n->LinkTarget = c.type == "symlink" ? "../target" : "";
    n->Device = c.type == "dev" || c.type == "chardev" ? makedev(8, 1) : 0;
    const struct stat st = NodeStat(*n);
    EXPECT_EQ(c.kind | 0751, st.st_mode);
    EXPECT_EQ(1000u, st.st_uid);
    EXPECT_EQ(100u, st.st_gid);
    EXPECT_EQ(77u, st.st_ino);
    EXPECT_EQ(c.type == "file" ? 3u : 1u, st.st_nlink);
    // "../target" is 9 bytes long, so that is the symlink's size.
    const off_t size = c.type == "file" ? 1025 : c.type == "symlink" ? 9 : 0;
    EXPECT_EQ(size, st.st_size);
    // Blocks are 512 bytes, rounded up: 1025 bytes take 3, the symlink's 9 take 1, and size 0
    // takes none.
    EXPECT_EQ((size + 511) / 512, st.st_blocks);
    EXPECT_EQ(n->Device, st.st_rdev);
    EXPECT_EQ(1600000000, st.st_mtim.tv_sec);
    EXPECT_EQ(5, st.st_mtim.tv_nsec);
    EXPECT_EQ(1600000001, st.st_atim.tv_sec);
    EXPECT_EQ(1600000002, st.st_ctim.tv_sec);
    EXPECT_EQ(7, st.st_ctim.tv_nsec);
  }
  // A size no file can have (a hostile tree) shows as the largest.
  NodePtr huge = makeNode("h", "file");
  // Converted straight to the signed off_t, this value would come out as -1.
  huge->Size = ~uint64_t{0};
  EXPECT_GT(NodeStat(*huge).st_size, 0);
}

TEST_F(ReadSideTest, ContentReadsAcrossChunkBoundariesAndAtTheEnd) {
  // The lengths 5, 0, 7, 3 and 3001 put the chunks at offsets 0, 5, 5, 12 and 15, for 3016 bytes
  // in all. The empty chunk shares its offset with the one after it.
  const std::vector<std::string> chunks = {"hello", "", "1234567", "abc", std::string(3000, 'z') + "!"};
  std::string whole;
  for (const std::string& c : chunks) whole += c;
  NodePtr f = File("f", chunks);
  base::WorkerPool pool(3);
  ChunkCache cache(1 << 20);
  // The same reads run without loaders, with loading ahead, and with a cache as well; the bytes
  // returned must not depend on the mode.
  struct Mode {
    const char* what;
    ContentReader::Options opts;
  } modes[] = {
      {"inline", {}},
      {"ahead", {.loaders = &pool, .ahead = 2}},
      {"ahead and cached", {.loaders = &pool, .ahead = 8, .cache = &cache}},
  };
  // Chosen around the chunk edges: 3+4 gives "lo12" across the empty chunk, 11+2 gives "7a",
  // 3015+9 gives only the final "!", and 3016 and 99999 lie at and past the end, where a read
  // succeeds with 0 bytes.
  struct Read {
    uint64_t offset;
    size_t n;
  } reads[] = {{0, 5},  {3, 4},     {4, 100},  {5, 7},     {11, 2},    {12, 3},
               {14, 1}, {15, 2999}, {3015, 9}, {3016, 10}, {99999, 5}, {0, 99999}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.what);
    ContentReader reader(*ch_, *f->Content, m.opts);
    auto size = reader.Size();
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(whole.size(), *size);
    for (const Read& r : reads) {
      SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.n));
      std::string buf(r.n, '\0');
      auto got = reader.ReadAt(r.offset, buf.data(), r.n);
      ASSERT_TRUE(got.ok()) << got.error().text();
      // The test on the offset is needed because substr throws when it starts beyond the string's
      // end.
      const std::string want = r.offset < whole.size() ? whole.substr(r.offset, r.n) : "";
      EXPECT_EQ(want, buf.substr(0, *got));
    }
    // In order, each chunk with its offset.
    ContentReader in_order(*ch_, *f->Content, m.opts);
    uint64_t offset = 0;
    for (size_t i = 0; i < chunks.size(); i++) {
      auto c = in_order.Next();
      ASSERT_TRUE(c.ok()) << c.error().text();
      ASSERT_TRUE(c->has_value());
      // The empty chunk is delivered like the others, with its own index, so indexes match
      // positions in the content list.
      EXPECT_EQ(i, (*c)->index);
      EXPECT_EQ(offset, (*c)->offset);
      EXPECT_EQ(chunks[i], *(*c)->data);
      offset += chunks[i].size();
    }
    auto end = in_order.Next();
    ASSERT_TRUE(end.ok());
    // The end is a successful result without a chunk, which keeps it apart from a load error.
    EXPECT_FALSE(end->has_value());
  }
}

TEST_F(ReadSideTest, AChunkThatCannotBeLoadedFailsWhereItIsReached) {
  const backend::ID missing = backend::Hash("in no map");
  NodePtr f = File("f", {"first", "third"});
  // Placed between two good chunks, so the tests below can tell reaching the bad one from merely
  // having it in the list.
  f->Content->insert(f->Content->begin() + 1, missing);
  const std::string text = "Storage ID " + missing.String() + " not found";

  ContentReader in_order(*ch_, *f->Content);
  auto c = in_order.Next();
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ("first", *(*c)->data);
  c = in_order.Next();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(text, c.error().text());

  ContentReader at(*ch_, *f->Content);
  std::string buf(100, '\0');
  // A read that already has bytes returns them as a short count of 5. The error comes from the
  // next read, which starts at the bad chunk.
  auto n = at.ReadAt(0, buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ("first", buf.substr(0, *n));  // up to the chunk that fails
  n = at.ReadAt(5, buf.data(), buf.size());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(text, n.error().text());
  // The total needs every chunk's size, so one unknown ID fails it even though the first chunk is
  // readable.
  auto size = at.Size();
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(text, size.error().text());

  // Recorded sizes that overflow an offset (a hostile map) are refused, not
  // wrapped around.
  const backend::ID a = backend::Hash("a"), b = backend::Hash("b");
  // Two sizes of 2^63 add up to 2^64, which wraps to 0 in 64 bits. The records are inserted by
  // hand, and no data is stored behind them.
  ch_->bl().Insert(Blob{.ID = a, .Size = uint64_t{1} << 63, .Storage = a, .StorageSize = 48});
  ch_->bl().Insert(Blob{.ID = b, .Size = uint64_t{1} << 63, .Storage = b, .StorageSize = 48});
  const std::vector<backend::ID> hostile = {a, b};
  ContentReader overflowing(*ch_, hostile);
  EXPECT_FALSE(overflowing.Size().ok());
  // 2^63 is where the second chunk would start and the first would end, the last offset that still
  // fits before the sum overflows.
  EXPECT_FALSE(overflowing.ReadAt(uint64_t{1} << 63, buf.data(), buf.size()).ok());
  EXPECT_FALSE(overflowing.ReadAt(0, buf.data(), buf.size()).ok());
}

TEST_F(ReadSideTest, ChunksLoadAheadOnlyWhileReadingGoesForward) {
  std::vector<std::string> chunks;
  // Every chunk is 9 bytes long, so chunk i starts at offset 9 * i.
  for (int i = 0; i < 20; i++) chunks.push_back(base::Sprintf("chunk %02d;", i));
  NodePtr f = File("f", chunks);
  // A second handler over the counting backend makes the data reads visible. It saved nothing
  // itself, so it needs the first handler's records merged in to find the chunks.
  ContentHandler ch(*counting_, *key_);
  ch.bl().Merge(ch_->bl());
  base::WorkerPool pool(4);
  const ContentReader::Options ahead{.loaders = &pool, .ahead = 6};
  counting_->slow = true;

  // Reading in order keeps several loads in flight...
  {
    ContentReader reader(ch, *f->Content, ahead);
    for (size_t i = 0; i < chunks.size(); i++) {
      auto c = reader.Next();
      ASSERT_TRUE(c.ok() && c->has_value());
      EXPECT_EQ(chunks[i], *(*c)->data);
    }
    EXPECT_GT(counting_->most_inflight.load(), 1);
    // Loading ahead must not fetch a chunk twice: 20 chunks, 20 reads.
    EXPECT_EQ(20, counting_->data_gets.load());
  }
  // ...but never more than the window beyond what was read.
  counting_->Reset();
  {
    ContentReader reader(ch, *f->Content, ahead);
    ASSERT_TRUE(reader.Next().ok());
  }
  // One chunk was asked for and the window is 6, so at most 7 loads may have started.
  EXPECT_LE(counting_->data_gets.load(), 1 + 6);

  // Reads here and there load what they read and nothing more.
  counting_->Reset();
  {
    ContentReader reader(ch, *f->Content, ahead);
    std::string buf(4, '\0');
    // No read begins where the one before it ended, so none of them looks like reading forward,
    // even the jump from 3 to 15.
    for (int chunk : {10, 3, 15, 7}) {
      auto n = reader.ReadAt(static_cast<uint64_t>(chunk) * 9, buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(chunks[static_cast<size_t>(chunk)].substr(0, 4), buf);
    }
  }
  EXPECT_EQ(4, counting_->data_gets.load());

  // A shared cache serves a chunk read before to another reader.
  counting_->Reset();
  ChunkCache cache(1 << 20);
  for (int round = 0; round < 2; round++) {
    // Each round has a new reader and only the cache is shared. Offset 18 is the start of chunk 2,
    // which the second round must get without a backend read.
    ContentReader reader(ch, *f->Content, {.cache = &cache});
    std::string buf(9, '\0');
    ASSERT_TRUE(reader.ReadAt(18, buf.data(), buf.size()).ok());
    EXPECT_EQ(chunks[2], buf);
  }
  EXPECT_EQ(1, counting_->data_gets.load());
}

TEST_F(ReadSideTest, ManyThreadsReadOneView) {
  std::vector<std::string> chunks;
  std::string whole;
  for (int i = 0; i < 12; i++) {
    // Lengths run from 1000 to 1407 bytes, so the 700-byte reads below regularly straddle chunk
    // edges.
    chunks.push_back(testutil::RandomBytes(1000 + static_cast<size_t>(i) * 37, static_cast<uint64_t>(i)));
    whole += chunks.back();
  }
  std::vector<NodePtr> files;
  for (int i = 0; i < 4; i++) files.push_back(File("f" + std::to_string(i), chunks));
  std::shared_ptr<SnapshotView> view = Open(Snap(Save(Of(Dir("d", Save(Of(std::move(files))))))));
  ASSERT_TRUE(view);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // Eight threads share four files, two on each. Failures are only counted here and are judged
    // on the main thread after the join.
    threads.emplace_back([&, t] {
      auto e = view->Lookup("d/f" + std::to_string(t % 4));
      if (!e.ok()) return void(failures++);
      auto reader = view->OpenFile(*e, SnapshotView::kShared);
      if (!reader.ok()) return void(failures++);
      std::string got;
      std::string buf(700, '\0');
      // Some threads read in order, the others from the end backwards.
      for (uint64_t i = 0; i * 700 < whole.size(); i++) {
        // Odd threads go forward, even ones backward. The content is 14442 bytes, so i runs from 0
        // to 20 and the backward offsets from 14000 down to 0, without the unsigned subtraction
        // wrapping.
        const uint64_t at = t % 2 ? i * 700 : (whole.size() - 1) / 700 * 700 - i * 700;
        auto n = (*reader)->ReadAt(at, buf.data(), buf.size());
        if (!n.ok()) return void(failures++);
        if (buf.substr(0, *n) != whole.substr(at, 700)) failures++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

// Comparing two trees: what it reports, in order, and which trees it reads.
class CompareTest : public ReadSideTest {
 protected:
  // "+path", "-path", "M path" for each change.
  std::vector<std::string> Diff(const backend::ID& a, const backend::ID& b, bool descend = true) {
    std::shared_ptr<SnapshotView> va = Open(a), vb = Open(b);
    std::vector<std::string> out;
    TreeComparer cmp;
    // The returned value tells the comparer whether to go below the entry just reported, so
    // descend = false limits the result to the top level.
    cmp.Visit = [&](const TreeComparer::Change& c) -> base::Result<bool> {
      const char* mark = c.kind == TreeComparer::Kind::kAdded     ? "+"
                         : c.kind == TreeComparer::Kind::kRemoved ? "-"
                                                                  : "M";
      out.push_back(std::string(mark) + base::JoinPath(c.dir, c.name()));
      return descend;
    };
    // The counters now cover the comparison alone, summed over both sides, and keep their values
    // after Diff returns for the tests to check.
    counting_->Reset();
    base::Error err = cmp.Compare(*va, *vb);
    EXPECT_FALSE(err) << err.text();
    return out;
  }
};

TEST_F(CompareTest, EqualSubtreesAreSkippedWithoutLoadingThem) {
  // Ten directories of ten files each, three levels deep on one path:
  // top/d0..d9/{f0..f9}, and d3/x/y/f.
  auto tenFiles = [&](const std::string& prefix) {
    std::vector<NodePtr> files;
    // The prefix gives each directory its own contents, so no two of the ten subtrees are equal by
    // accident.
    for (int i = 0; i < 10; i++) files.push_back(File("f" + std::to_string(i), {prefix + std::to_string(i)}));
    return files;
  };
  // Later, the file at the bottom changes, and d5 is touched: its own
  // times change, not what it holds.
  auto snapshot = [&](const std::string& deep_content, bool touch) {
    const backend::ID y = Save(Of(File("f", {deep_content})));
    const backend::ID x = Save(Of(Dir("y", y)));
    std::vector<NodePtr> top;
    for (int d = 0; d < 10; d++) {
      std::vector<NodePtr> entries = tenFiles("d" + std::to_string(d));
      if (d == 3) entries.push_back(Dir("x", x));
      top.push_back(Dir("d" + std::to_string(d), Save(Of(std::move(entries)))));
      // The time changes on d5's node in the top tree. Its subtree ID stays the same, which is why
      // d5 is reported but not entered.
      if (d == 5 && touch) top.back()->ModTime.sec += 60;
    }
    return Snap(Save(Of(std::move(top))));
  };
  const backend::ID before = snapshot("old", false), after = snapshot("new", true);

  // d3, x and y keep their times but are reported because their subtree IDs changed, each
  // directory before what it holds.
  EXPECT_EQ((std::vector<std::string>{"Md3", "Md3/x", "Md3/x/y", "Md3/x/y/f", "Md5"}), Diff(before, after));
  // The top, d3, x and y on each side: nothing else.
  EXPECT_EQ(8, counting_->tree_gets.load());
  // Changes are found from the trees alone; no file content is read.
  EXPECT_EQ(0, counting_->data_gets.load());

  // The same snapshot twice reads no tree.
  EXPECT_EQ(std::vector<std::string>{}, Diff(before, before));
  EXPECT_EQ(0, counting_->tree_gets.load());

  // Not descending reads only the top trees.
  EXPECT_EQ((std::vector<std::string>{"Md3", "Md5"}), Diff(before, after, false));
  EXPECT_EQ(2, counting_->tree_gets.load());
}

TEST_F(CompareTest, AddedRemovedChangedAndTypeChanges) {
  auto big = [&]() {
    std::vector<NodePtr> entries;
    for (int i = 0; i < 3; i++) entries.push_back(File("e" + std::to_string(i), {"e"}));
    return Save(Of(std::move(entries)));
  };
  NodePtr touched = File("touched", {"same"});
  // Same content, one second later: a difference in the node's times alone is enough for an "M".
  touched->ModTime.sec++;
  std::vector<NodePtr> a, b;
  a.push_back(File("changed", {"old"}));
  a.push_back(Dir("gone", big()));
  a.push_back(File("kept", {"same"}));
  a.push_back(File("nowdir", {"file"}));
  a.push_back(File("touched", {"same"}));
  b.push_back(File("added", {"new"}));
  b.push_back(File("changed", {"new"}));
  b.push_back(File("kept", {"same"}));
  b.push_back(Dir("nowdir", Save(Of(File("inside", {"x"})))));
  b.push_back(std::move(touched));
  const backend::ID sa = Snap(Save(Of(std::move(a)))), sb = Snap(Save(Of(std::move(b))));

  // Everything below a removed directory is listed as removed. A file that became a directory is
  // one "M", followed by its new entries as added.
  EXPECT_EQ((std::vector<std::string>{"+added", "Mchanged", "-gone", "-gone/e0", "-gone/e1", "-gone/e2",
                                      "Mnowdir", "+nowdir/inside", "Mtouched"}),
            Diff(sa, sb));
  // Swapping the sides turns each plus into a minus and back, while the order stays by name.
  EXPECT_EQ((std::vector<std::string>{"-added", "Mchanged", "+gone", "+gone/e0", "+gone/e1", "+gone/e2",
                                      "Mnowdir", "-nowdir/inside", "Mtouched"}),
            Diff(sb, sa));
}

TEST_F(CompareTest, UnsortedTreesAreComparedByName) {
  auto node = [](const std::string& name, const std::string& content_id) {
    return "{\"name\":\"" + name + "\",\"type\":\"file\",\"mtime\":\"2020-01-01T00:00:00Z\",\"atime\":" +
           "\"2020-01-01T00:00:00Z\",\"ctime\":\"2020-01-01T00:00:00Z\",\"uid\":0,\"gid\":0,\"content\":[\"" +
           content_id + "\"]}";
  };
  const std::string x = Data("x").String(), y = Data("y").String();
  const backend::ID a = SaveText("[" + node("c", x) + "," + node("a", x) + "," + node("b", x) + "]");
  const backend::ID b = SaveText("[" + node("b", y) + "," + node("a", x) + "," + node("d", x) + "]");
  // The stored orders are c, a, b and b, a, d. Matched by name, "a" is equal and goes unreported,
  // "b" has other content, "c" is gone and "d" is new; pairing by position would set "c" against
  // "b".
  EXPECT_EQ((std::vector<std::string>{"Mb", "-c", "+d"}), Diff(Snap(a), Snap(b)));
}

TEST_F(CompareTest, DeepTreesAreComparedWithoutRecursion) {
  auto chain = [&](const std::string& leaf) {
    backend::ID t = Save(Of(File("leaf", {leaf})));
    // The unchanged side file gives the comparer an entry to come back to at every level after the
    // descent into d. It is equal on both sides and never reported.
    for (int level = 0; level < 3000; level++) t = Save(Of(Dir("d", t), File("side", {"side"})));
    return Snap(t);
  };
  std::vector<std::string> got = Diff(chain("old"), chain("new"));
  // 3000 directories and the leaf, each reported once.
  ASSERT_EQ(3001u, got.size());
  EXPECT_EQ("Md", got.front());
  std::string deepest;
  for (int level = 0; level < 3000; level++) deepest += "d/";
  EXPECT_EQ("M" + deepest + "leaf", got.back());
  // Each side has 3000 directory trees plus the one holding the leaf, and since all of them
  // differ, each is read once.
  EXPECT_EQ(2 * 3001, counting_->tree_gets.load());
}

}  // namespace
}  // namespace kolvar
