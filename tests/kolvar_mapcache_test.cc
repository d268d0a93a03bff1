// The local map cache: the table behind a blob list, what LoadAllMaps reads
// with it (only maps not seen before), that what it finds equals the merge of
// every map, and that a damaged or foreign table is ignored and rebuilt.
// Also the map an unchanged re-backup names instead of storing its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "backend/id.h"
#include "backend/local.h"
#include "backend/wrapper.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/mapcache.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace kolvar {

static void PrintTo(const Blob& b, std::ostream* os) {
  *os << "{id " << b.ID.String().substr(0, 12) << " size " << b.Size << " sid "
      << b.Storage.String().substr(0, 12) << " ssize " << b.StorageSize << "}";
}

namespace {

// Counts the maps read.
class CountingBackend : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;
  std::atomic<int> map_reads{0};

  base::Result<std::string> Get(backend::Type t, const backend::ID& id, uint64_t max_size) override {
    if (t == backend::kMap) map_reads++;
    return ServerWrapper::Get(t, id, max_size);
  }
};

Blob record(const std::string& plain, uint64_t size, const std::string& stored) {
  return Blob{.ID = backend::Hash(plain), .Size = size, .Storage = backend::Hash(stored), .StorageSize = size + 48};
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

class MapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(dir_ / "repo", 1, &local_, &key_));
    be_ = std::make_unique<CountingBackend>(*local_);
    cache_ = std::make_unique<MapCache>(dir_ / "cache", *key_);
  }

  // Stores `count` maps, numbered from `first`, whose records overlap:
  // map m lists plaintexts m*10 .. m*10+29 with records of its own, so each
  // shares twenty IDs with the next two, and which one a merge keeps
  // depends on the order of the maps' IDs.
  void storeMaps(int first, int count) {
    auto ch = NewContentHandler(*local_, *key_);
    for (int m = first; m < first + count; m++) {
      BlobList bl;
      for (int i = 0; i < 30; i++) {
        bl.Insert(record("plain " + std::to_string(m * 10 + i), uint64_t(m + 1),
                         "stored " + std::to_string(m) + "/" + std::to_string(i)));
      }
      ASSERT_TRUE(ch->SaveJSON(backend::kMap, bl).ok());
    }
  }

  // What every map merged in listing order gives, without any cache.
  std::vector<Blob> mergedWithoutCache() {
    auto ch = NewContentHandler(*local_, *key_);
    EXPECT_FALSE(ch->LoadAllMaps());
    return ch->bl().Records();
  }

  // A handler that loaded the maps through the cache, and how many maps it
  // read.
  struct Loaded {
    std::unique_ptr<ContentHandler> ch;
    int reads = 0;
  };
  Loaded loadCached() {
    be_->map_reads = 0;
    Loaded l{NewContentHandler(*be_, *key_), 0};
    EXPECT_FALSE(l.ch->LoadAllMaps(cache_.get()));
    l.reads = be_->map_reads.load();
    return l;
  }

  size_t count(backend::Type t) {
    auto ids = local_->List(t);
    return ids.ok() ? ids->size() : 0;
  }

  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> local_;
  std::unique_ptr<CountingBackend> be_;
  std::shared_ptr<Key> key_;
  std::unique_ptr<MapCache> cache_;
};

// A run reads the maps it has not seen; what the handler finds is what the
// merge of every map gives, record for record, also after maps are added
// (whose IDs sort among the ones seen) and removed.
TEST_F(MapCacheTest, ReadsOnlyNewMapsAndFindsWhatTheMergeOfAllGives) {
  storeMaps(0, 12);
  const std::vector<Blob> want12 = mergedWithoutCache();
  ASSERT_EQ(12u * 10 + 20, want12.size());

  Loaded cold = loadCached();
  EXPECT_EQ(12, cold.reads);
  EXPECT_EQ(want12, cold.ch->bl().Records());
  for (const Blob& b : want12) {
    base::Result<Blob> found = cold.ch->bl().Find(Blob{.ID = b.ID});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(b, *found);
  }
  EXPECT_TRUE(cold.ch->bl().Find(record("never stored", 1, "x")).error().Is(ErrBlobNotFound));

  Loaded warm = loadCached();
  EXPECT_EQ(0, warm.reads);
  EXPECT_EQ(want12, warm.ch->bl().Records());
  EXPECT_EQ(want12.size(), warm.ch->bl().Len());

  storeMaps(12, 5);
  const std::vector<Blob> want17 = mergedWithoutCache();
  Loaded added = loadCached();
  EXPECT_EQ(5, added.reads);
  EXPECT_EQ(want17, added.ch->bl().Records());
  EXPECT_EQ(0, loadCached().reads);

  // A table naming a map that is gone is not used: everything is read again.
  auto maps = local_->List(backend::kMap);
  ASSERT_TRUE(maps.ok());
  ASSERT_FALSE(local_->Remove(backend::kMap, (*maps)[3]));
  const std::vector<Blob> want16 = mergedWithoutCache();
  Loaded removed = loadCached();
  EXPECT_EQ(16, removed.reads);
  EXPECT_EQ(want16, removed.ch->bl().Records());
  EXPECT_EQ(0, loadCached().reads);
}

// A first run over maps of more records than are collected in memory at
// once writes the table on the way, and goes on merging into it.
TEST_F(MapCacheTest, LargeFirstRunWritesTheTableOnTheWay) {
  cache_->flush_records = 2500;
  auto ch = NewContentHandler(*local_, *key_);
  std::mt19937_64 rng(3);
  for (int m = 0; m < 13; m++) {
    BlobList bl;
    for (int i = 0; i < 1000; i++) {
      // A tenth of each map's IDs are the previous map's, with records of
      // its own.
      uint64_t n = (i < 100 && m > 0) ? uint64_t(m - 1) * 1000 + 500 + i : uint64_t(m) * 1000 + i;
      uint64_t w[4] = {n * 0x9e3779b97f4a7c15ULL, n, rng(), rng()};
      uint64_t v[4] = {rng(), rng(), rng(), rng()};
      bl.Insert(Blob{.ID = backend::ID::FromBytes(w), .Size = uint64_t(m + 1), .Storage = backend::ID::FromBytes(v),
                     .StorageSize = uint64_t(m + 49)});
    }
    ASSERT_TRUE(ch->SaveJSON(backend::kMap, bl).ok());
  }
  const std::vector<Blob> want = mergedWithoutCache();
  Loaded l = loadCached();
  EXPECT_EQ(13, l.reads);
  EXPECT_EQ(want, l.ch->bl().Records());
  Loaded again = loadCached();
  EXPECT_EQ(0, again.reads);
  EXPECT_EQ(want.size(), again.ch->bl().Len());
  // Every record is found through the table's blocks, and an ID between two
  // of them is not.
  for (const Blob& b : want) {
    base::Result<Blob> found = again.ch->bl().Find(Blob{.ID = b.ID});
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(b, *found);
    uint8_t next[backend::ID::kSize];
    std::memcpy(next, b.ID.data(), sizeof next);
    next[31] ^= 1;
    base::Result<Blob> near = again.ch->bl().Find(Blob{.ID = backend::ID::FromBytes(next)});
    EXPECT_FALSE(near.ok());
  }
}

// The table lives in a directory named after the repository's master key:
// another repository's cache is another directory, and its table, put in
// place of ours, fails authentication like any damage.
TEST_F(MapCacheTest, DamagedOrForeignTableIsIgnoredAndRebuilt) {
  storeMaps(0, 6);
  const std::vector<Blob> want = mergedWithoutCache();
  ASSERT_EQ(6, loadCached().reads);
  const std::string path = cache_->TablePath();
  const std::string good = readFile(path);
  ASSERT_GT(good.size(), 200u);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(cache_->dir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // Another repository's table, under its own master key.
  auto other_key = Key::WithMaster(testutil::MasterKeys(2));
  MapCache other(dir_ / "cache", *other_key);
  EXPECT_NE(other.dir(), cache_->dir());
  {
    auto repo2 = backend::CreateLocal(dir_ / "repo2");
    ASSERT_TRUE(repo2.ok());
    auto ch = NewContentHandler(**repo2, *other_key);
    BlobList bl;
    bl.Insert(record("foreign", 1, "foreign"));
    ASSERT_TRUE(ch->SaveJSON(backend::kMap, bl).ok());
    ASSERT_FALSE(ch->LoadAllMaps(&other));
  }
  const std::string foreign = readFile(other.TablePath());
  ASSERT_FALSE(foreign.empty());

  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    const char* what;
    std::string contents;
  };
  const Case cases[] = {
      {"empty", ""},
      {"magic", flipped(0)},
      {"version", flipped(8)},
      {"a map ID", flipped(16 + 5)},
      {"a plaintext ID", flipped(16 + 6 * 32 + 88 * 3 + 7)},
      {"a size", flipped(16 + 6 * 32 + 88 * 2 + 64)},
      {"the counts", flipped(good.size() - 48)},
      {"the HMAC", flipped(good.size() - 1)},
      {"cut short", good.substr(0, good.size() - 88)},
      {"longer", good + std::string(88, '\0')},
      {"foreign", foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.contents);
    Loaded l = loadCached();
    EXPECT_EQ(6, l.reads);
    EXPECT_EQ(want, l.ch->bl().Records());
    // Rebuilt: the next run reads nothing.
    EXPECT_EQ(0, loadCached().reads);
  }
}

// A record found through the table is checked like any other before Save
// returns it: one whose object was cut short, and one whose plaintext size
// is off, are replaced by records of the plaintext stored anew, which then
// go before the table's.
TEST_F(MapCacheTest, RecordsFoundThroughTheTableAreCheckedLikeAnyOther) {
  auto writer = NewContentHandler(*local_, *key_);
  const std::string cut = testutil::RandomBytes(5000, 1), off = testutil::RandomBytes(6000, 2);
  const Blob cut_blob = *writer->Save(backend::kData, cut);
  Blob off_blob = *writer->Save(backend::kData, off);
  BlobList map;
  map.Insert(cut_blob);
  off_blob.Size += 7;
  map.Insert(off_blob);
  ASSERT_TRUE(writer->SaveJSON(backend::kMap, map).ok());
  ASSERT_EQ(1, loadCached().reads);
  const std::string path = local_->filename(backend::kData, cut_blob.Storage);
  writeFile(path, readFile(path).substr(0, 100));

  Loaded l = loadCached();
  ASSERT_EQ(0, l.reads);
  for (const std::string* plain : {&cut, &off}) {
    const backend::ID id = backend::Hash(*plain);
    base::Result<Blob> fresh = l.ch->Save(backend::kData, *plain);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    EXPECT_EQ(plain->size(), fresh->Size);
    EXPECT_NE(id == cut_blob.ID ? cut_blob.Storage : off_blob.Storage, fresh->Storage);
    EXPECT_EQ(*fresh, *l.ch->bl().Find(Blob{.ID = id}));
    EXPECT_EQ(*plain, *l.ch->Load(backend::kData, id));
  }
  EXPECT_EQ(4u, count(backend::kData));
}

// A table cut short or written over in place under a run (a cleaner, a
// copy over it) costs no more than reading the maps: nothing ends the
// process, the table stops answering, and what it held is read from the
// maps once instead, so that known blobs are found and not stored again.
TEST_F(MapCacheTest, TableChangedUnderARunFallsBackToTheMaps) {
  auto writer = NewContentHandler(*local_, *key_);
  std::vector<Blob> stored;
  for (int i = 0; i < 300; i++) stored.push_back(*writer->Save(backend::kData, "blob " + std::to_string(i)));
  ASSERT_TRUE(writer->SaveJSON(backend::kMap, writer->bl()).ok());
  ASSERT_EQ(1, loadCached().reads);
  const std::string path = cache_->TablePath();
  const std::string good = readFile(path);
  ASSERT_GT(good.size(), 300u * 88);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"cut short", [&] { ASSERT_EQ(0, ::truncate(path.c_str(), 200)); }},
      {"emptied", [&] { ASSERT_EQ(0, ::truncate(path.c_str(), 0)); }},
      {"records written over",
       [&] {
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string zeros(good.size() - 16 - 32 - 48, '\0');
         ASSERT_EQ(ssize_t(zeros.size()), ::pwrite(fd, zeros.data(), zeros.size(), 16 + 32));
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, good);
    std::shared_ptr<const MapTable> table = cache_->Load();
    ASSERT_TRUE(table);
    Blob found;
    ASSERT_TRUE(table->Lookup(stored[7].ID, &found));
    Loaded l = loadCached();
    ASSERT_EQ(0, l.reads);
    c.change();

    EXPECT_FALSE(table->Lookup(stored[7].ID, &found));
    EXPECT_TRUE(table->Failed());
    size_t walked = 0;
    table->ForEach([&](const Blob&) { walked++; });
    EXPECT_LT(walked, stored.size());

    be_->map_reads = 0;
    for (const Blob& b : stored) {
      base::Result<Blob> again = l.ch->Save(backend::kData, "blob " + std::to_string(&b - stored.data()));
      ASSERT_TRUE(again.ok()) << again.error().text();
      EXPECT_EQ(b, *again);
    }
    EXPECT_EQ(stored.size(), count(backend::kData));
    EXPECT_EQ(1, be_->map_reads.load());
    EXPECT_EQ("blob 299", *l.ch->Load(backend::kData, stored.back().ID));
  }
}

// A map that a run stores after reading the maps through the cache is added
// to the table: the next run reads no map at all. A run that starts on an
// empty repository makes the table with its own map.
TEST_F(MapCacheTest, StoredMapJoinsTheTable) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Loaded l = loadCached();
    EXPECT_EQ(0, l.reads);
    BlobList run;
    for (int i = 0; i < 10; i++) run.Insert(record("run " + std::to_string(round * 5 + i), 7, "x" + std::to_string(i)));
    base::Result<Blob> map = l.ch->SaveMap(run, nullptr);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(mergedWithoutCache(), loadCached().ch->bl().Records());
  }
  EXPECT_EQ(3u, count(backend::kMap));
}

// The cache is only an aid: one that cannot be written leaves the handler
// to merge in memory, with the same result, and an unreadable map is never
// named by the table, so each run tries it again.
TEST_F(MapCacheTest, UnwritableCacheAndUnreadableMaps) {
  storeMaps(0, 4);
  backend::ID junk;
  ASSERT_FALSE(local_->Create(backend::kMap, "not sealed", &junk));
  const std::vector<Blob> want = mergedWithoutCache();

  Loaded first = loadCached();
  EXPECT_EQ(5, first.reads);
  EXPECT_EQ(want, first.ch->bl().Records());
  Loaded second = loadCached();
  EXPECT_EQ(1, second.reads);  // the unreadable one
  EXPECT_EQ(want, second.ch->bl().Records());

  writeFile(dir_ / "blocked", "a file where the cache's directory would go");
  cache_ = std::make_unique<MapCache>(dir_ / "blocked", *key_);
  Loaded blocked = loadCached();
  EXPECT_EQ(want, blocked.ch->bl().Records());
}

// Behind a list's own records: found when the list misses, never shadowed
// by Insert, shadowed by Replace; counted, listed and encoded as one set.
TEST_F(MapCacheTest, TableBehindABlobList) {
  storeMaps(0, 3);
  Loaded l = loadCached();
  BlobList& bl = l.ch->bl();
  const std::vector<Blob> table = bl.Records();
  ASSERT_EQ(50u, table.size());
  BlobList plain;
  for (const Blob& b : table) plain.Insert(b);
  EXPECT_TRUE(bl.SameRecords(plain));

  const Blob known = table[7];
  Blob other = known;
  other.Size++;
  bl.Insert(other);
  EXPECT_EQ(known, *bl.Find(known));
  EXPECT_EQ(50u, bl.Len());

  const Blob fresh = record("fresh", 5, "fresh");
  bl.Insert(fresh);
  plain.Insert(fresh);
  EXPECT_EQ(51u, bl.Len());
  EXPECT_EQ(fresh, *bl.Find(fresh));

  bl.Replace(other);
  plain.Replace(other);
  EXPECT_EQ(other, *bl.Find(known));
  EXPECT_EQ(51u, bl.Len());
  EXPECT_EQ(plain.Records(), bl.Records());
  EXPECT_EQ(plain.MarshalJSON(), bl.MarshalJSON());
  EXPECT_TRUE(bl.SameRecords(plain));
  EXPECT_TRUE(plain.SameRecords(bl));

  BlobList merged;
  merged.Merge(bl);
  EXPECT_EQ(plain.Records(), merged.Records());
}

// SaveMap names the parent's map exactly when the new one would list the
// same records in the same text, and that map is still stored.
TEST_F(MapCacheTest, SaveMapNamesTheParentsMapOnlyWhenCertain) {
  auto ch = NewContentHandler(*local_, *key_);
  BlobList run;
  for (int i = 0; i < 20; i++) run.Insert(record("r" + std::to_string(i), uint64_t(i + 1), "s" + std::to_string(i)));
  base::Result<Blob> stored = ch->SaveJSON(backend::kMap, run);
  ASSERT_TRUE(stored.ok());
  auto parent = LoadBlobList(*ch, stored->Storage);
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(stored->Storage, (*parent)->Origin());
  EXPECT_TRUE((*parent)->Canonical());
  // Each as a run of its own would: a handler that has not stored the map.
  auto saveMap = [&](const BlobList& list, const BlobList* from) {
    return NewContentHandler(*local_, *key_)->SaveMap(list, from);
  };

  base::Result<Blob> same = saveMap(run, parent->get());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(stored->Storage, same->Storage);
  EXPECT_EQ(1u, count(backend::kMap));

  // Without a parent, or with one record of other sizes: a map of its own.
  base::Result<Blob> none = saveMap(run, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_NE(stored->Storage, none->Storage);
  EXPECT_EQ(2u, count(backend::kMap));
  BlobList changed;
  changed.Merge(run);
  changed.Replace(record("r3", 99, "s3"));
  base::Result<Blob> differs = saveMap(changed, parent->get());
  ASSERT_TRUE(differs.ok());
  EXPECT_NE(stored->Storage, differs->Storage);
  auto back = LoadBlobList(*ch, differs->Storage);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(changed.Records(), (*back)->Records());

  // A parent map read from text of another form (same records) is not
  // reused: the new map's text would differ.
  std::string spaced = run.MarshalJSON();
  spaced.insert(1, " ");
  base::Result<Blob> other_form = ch->SaveJSONText(backend::kMap, spaced);
  ASSERT_TRUE(other_form.ok());
  auto loose = LoadBlobList(*ch, other_form->Storage);
  ASSERT_TRUE(loose.ok());
  EXPECT_TRUE((*loose)->SameRecords(run));
  EXPECT_FALSE((*loose)->Canonical());
  base::Result<Blob> from_loose = saveMap(run, loose->get());
  ASSERT_TRUE(from_loose.ok());
  EXPECT_NE(other_form->Storage, from_loose->Storage);

  // The parent's map gone from the repository: stored anew.
  ASSERT_FALSE(local_->Remove(backend::kMap, stored->Storage));
  base::Result<Blob> gone = saveMap(run, parent->get());
  ASSERT_TRUE(gone.ok());
  EXPECT_NE(stored->Storage, gone->Storage);
  EXPECT_TRUE(local_->Size(backend::kMap, gone->Storage)->has_value());
}

}  // namespace
}  // namespace kolvar
