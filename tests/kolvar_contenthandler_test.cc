// Label: concurrent
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/id.h"
#include "backend/interface.h"
#include "backend/local.h"
#include "backend/wrapper.h"
#include "kolvar/bloblist.h"
#include "kolvar/codec.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/pools.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace kolvar {

// Readable failure output for records.
static void PrintTo(const Blob& b, std::ostream* os) {
  *os << "{id " << b.ID.String().substr(0, 12) << " size " << b.Size << " sid "
      << b.Storage.String().substr(0, 12) << " ssize " << b.StorageSize << "}";
}

namespace {

// Forwards to a real backend; Create can be replaced to inject failures.
class HookedBackend : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;
  std::function<base::Error(backend::Type, std::string_view, backend::ID*)> create;

  base::Error Create(backend::Type t, std::string_view data, backend::ID* id) override {
    if (create) return create(t, data, id);
    return ServerWrapper::Create(t, data, id);
  }
};

class ContentHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(dir_ / "repo", 1, &be_, &key_));
    ch_ = NewContentHandler(*be_, *key_);
  }

  size_t count(backend::Type t) {
    base::Result<backend::IDs> ids = be_->List(t);
    EXPECT_TRUE(ids.ok());
    return ids.ok() ? ids->size() : 0;
  }

  // A handler over the same repository that knows exactly `records`.
  std::unique_ptr<ContentHandler> handlerWith(const std::vector<Blob>& records) {
    auto ch = NewContentHandler(*be_, *key_);
    for (const Blob& b : records) ch->bl().Insert(b);
    return ch;
  }

  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> be_;
  std::shared_ptr<Key> key_;
  std::unique_ptr<ContentHandler> ch_;
};

TEST_F(ContentHandlerTest, SaveThenLoad) {
  const std::string data = testutil::RandomBytes(100000, 2);
  base::Result<Blob> b = ch_->Save(backend::kData, data);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(backend::Hash(data), b->ID);
  EXPECT_EQ(100000u, b->Size);
  EXPECT_EQ(100048u, b->StorageSize);
  // The stored object is named by the hash of its bytes.
  base::Result<std::string> stored = be_->Get(backend::kData, b->Storage, testutil::kAnySize);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(backend::Hash(*stored), b->Storage);
  EXPECT_EQ(*key_->Decrypt(*stored), data);

  base::Result<std::string> back = ch_->Load(backend::kData, b->ID);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(data, *back);
  EXPECT_EQ(*b, *ch_->bl().Find(*b));
}

TEST_F(ContentHandlerTest, SamePlaintextIsStoredOnce) {
  base::Result<Blob> a = ch_->Save(backend::kData, "same bytes");
  base::Result<Blob> b = ch_->Save(backend::kData, "same bytes");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(1u, count(backend::kData));

  base::Result<Blob> j1 = ch_->SaveJSONText(backend::kTree, "[{\"name\":\"x\"}]");
  base::Result<Blob> j2 = ch_->SaveJSONText(backend::kTree, "[{\"name\":\"x\"}]");
  ASSERT_TRUE(j1.ok() && j2.ok());
  EXPECT_EQ(*j1, *j2);
  EXPECT_EQ(1u, count(backend::kTree));
  EXPECT_EQ(backend::Hash(kolvar::Compress("[{\"name\":\"x\"}]")), j1->ID);
  EXPECT_EQ("[{\"name\":\"x\"}]", *ch_->LoadJSONText(backend::kTree, j1->ID));
}

TEST_F(ContentHandlerTest, SamePlaintextUnderAnotherTypeStaysLoadable) {
  // A data chunk whose bytes equal a stored tree's plaintext shares the
  // tree's record; it must still load as data.
  const std::string compressed = kolvar::Compress("[{\"name\":\"x\"}]");
  base::Result<Blob> tree = ch_->Save(backend::kTree, compressed);
  base::Result<Blob> data = ch_->Save(backend::kData, compressed);
  ASSERT_TRUE(tree.ok() && data.ok()) << data.error().text();
  EXPECT_EQ(*tree, *data);
  base::Result<std::string> back = ch_->Load(backend::kData, data->ID);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(compressed, *back);
  EXPECT_EQ(1u, count(backend::kData));
}

// A known blob whose object is missing or of another size than recorded is
// stored again from the plaintext at hand, and the record follows it.
TEST_F(ContentHandlerTest, SaveStoresDamagedObjectsAnew) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"removed", [](const std::string& p) { ASSERT_EQ(0, ::unlink(p.c_str())); }},
      {"emptied", [](const std::string& p) { testutil::WriteFile(p, ""); }},
      {"cut short",
       [](const std::string& p) { testutil::WriteFile(p, testutil::ReadFile(p).substr(0, 30)); }},
      {"grown", [](const std::string& p) { testutil::WriteFile(p, testutil::ReadFile(p) + "x"); }},
  };
  int seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = testutil::RandomBytes(5000, seed++);
    Blob old = *ch_->Save(backend::kData, data);
    ASSERT_TRUE(*ch_->Intact(backend::kData, old));
    c.damage(be_->filename(backend::kData, old.Storage));
    EXPECT_FALSE(*ch_->Intact(backend::kData, old));

    base::Result<Blob> fresh = ch_->Save(backend::kData, data);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    EXPECT_EQ(old.ID, fresh->ID);
    EXPECT_NE(old.Storage, fresh->Storage);
    EXPECT_TRUE(*ch_->Intact(backend::kData, *fresh));
    EXPECT_EQ(*fresh, *ch_->bl().Find(old));
    EXPECT_EQ(data, *ch_->Load(backend::kData, old.ID));
    // Healed once: the next save finds the new object in place.
    EXPECT_EQ(*fresh, *ch_->Save(backend::kData, data));
  }
}

// Damage that no size shows heals too. A record whose plaintext size is not
// that of the plaintext at hand, an object that a load found damaged (its
// bytes no longer its name, or its content another plaintext's) and one a
// caller marked damaged are not referred to again: the plaintext is stored
// anew and the record replaced, for data and trees alike.
TEST_F(ContentHandlerTest, RecordsThatDoNotCheckOutAreReplaced) {
  struct Case {
    const char* name;
    // The record the handler believes, made from the good one (and another
    // blob of the same size); may damage the repository.
    std::function<Blob(const Blob& good, const Blob& other)> believe;
    // How the handler learns of the damage before the save, if at all.
    enum { kNothing, kLoad, kMark } learn;
  };
  auto flip = [this](backend::Type t, const Blob& b) {
    const std::string path = be_->filename(t, b.Storage);
    std::string bytes = testutil::ReadFile(path);
    bytes[bytes.size() / 2] ^= 0x20;
    testutil::WriteFile(path, bytes);
  };
  backend::Type type = backend::kData;
  const Case cases[] = {
      {"plaintext size off by 7",
       [](const Blob& good, const Blob&) {
         Blob b = good;
         b.Size += 7;
         return b;
       },
       Case::kNothing},
      {"a byte flipped, found by a load",
       [&](const Blob& good, const Blob&) {
         flip(type, good);
         return good;
       },
       Case::kLoad},
      {"the object of another plaintext of the same size, found by a load",
       [](const Blob& good, const Blob& other) {
         return Blob{
             .ID = good.ID, .Size = good.Size, .Storage = other.Storage, .StorageSize = other.StorageSize};
       },
       Case::kLoad},
      {"marked damaged by the caller", [](const Blob& good, const Blob&) { return good; }, Case::kMark},
  };
  int seed = 40;
  for (backend::Type t : {backend::kData, backend::kTree}) {
    type = t;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t) + ": " + c.name);
      const std::string plain = testutil::RandomBytes(3000, seed++);
      const Blob good = *ch_->Save(t, plain);
      const Blob other = *ch_->Save(t, testutil::RandomBytes(3000, seed++));
      const Blob believed = c.believe(good, other);
      auto ch = handlerWith({believed});
      if (c.learn == Case::kLoad) {
        EXPECT_FALSE(ch->Load(t, good.ID).ok());
      } else if (c.learn == Case::kMark) {
        ch->MarkDamaged(believed.Storage);
      }
      EXPECT_EQ(c.learn == Case::kNothing, *ch->Intact(t, believed));

      base::Result<Blob> fresh = ch->Save(t, plain);
      ASSERT_TRUE(fresh.ok()) << fresh.error().text();
      EXPECT_EQ(good.ID, fresh->ID);
      EXPECT_EQ(plain.size(), fresh->Size);
      EXPECT_NE(believed.Storage, fresh->Storage);
      EXPECT_NE(good.Storage, fresh->Storage);
      EXPECT_EQ(*fresh, *ch->bl().Find(good));
      base::Result<std::string> back = ch->Load(t, good.ID);
      ASSERT_TRUE(back.ok()) << back.error().text();
      EXPECT_EQ(plain, *back);
      EXPECT_EQ(*fresh, *ch->Save(t, plain));
    }
  }
}

// Once a damaged object was stored anew, maps disagree about its blob: the
// merge of all maps may keep the damaged record. The parent's records go
// first (Prefer); and a preferred record that does not check out gives way
// to the one stored in its place.
TEST_F(ContentHandlerTest, PreferredRecordsGoFirstUntilReplaced) {
  const std::string plain = testutil::RandomBytes(4000, 70);
  const Blob damaged = *ch_->Save(backend::kTree, plain);
  auto again = handlerWith({});
  ASSERT_FALSE(be_->Remove(backend::kTree, damaged.Storage));
  const Blob healed = *again->Save(backend::kTree, plain);  // stored anew
  ASSERT_NE(damaged.Storage, healed.Storage);
  // Put the first object back, damaged at the same size.
  std::string bytes = testutil::ReadFile(be_->filename(backend::kTree, healed.Storage));
  bytes[100] ^= 1;
  testutil::WriteFile(be_->filename(backend::kTree, damaged.Storage), bytes);

  auto parent = std::make_shared<BlobList>();
  parent->Insert(healed);
  auto ch = handlerWith({damaged});
  ch->Prefer(parent);
  EXPECT_EQ(healed, *ch->Find(healed.ID));
  EXPECT_EQ(plain, *ch->Load(backend::kTree, healed.ID));
  EXPECT_EQ(healed, *ch->Save(backend::kTree, plain));

  // The preferred record names a missing object: stored anew, and the new
  // record goes first from then on.
  ASSERT_FALSE(be_->Remove(backend::kTree, healed.Storage));
  const Blob third = *ch->Save(backend::kTree, plain);
  EXPECT_NE(healed.Storage, third.Storage);
  EXPECT_NE(damaged.Storage, third.Storage);
  EXPECT_EQ(third, *ch->Find(healed.ID));
  EXPECT_EQ(third, *ch->Save(backend::kTree, plain));
  EXPECT_EQ(plain, *ch->Load(backend::kTree, healed.ID));
}

// Saves of one blob from many threads at once store one object, and every
// caller gets its record: a slow store keeps the first save under way while
// the others arrive.
TEST_F(ContentHandlerTest, ConcurrentSavesOfOneBlobStoreItOnce) {
  HookedBackend slow(*be_);
  std::atomic<int> creates{0};
  slow.create = [&](backend::Type t, std::string_view data, backend::ID* id) {
    creates++;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return be_->Create(t, data, id);
  };
  auto ch = NewContentHandler(slow, *key_);
  const std::string chunk = testutil::RandomBytes(200000, 5);
  const std::string tree = testutil::RandomBytes(3000, 6);
  constexpr int kThreads = 16;
  std::vector<Blob> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      base::Result<Blob> b = i % 2 ? ch->Save(backend::kData, chunk) : ch->Save(backend::kTree, tree);
      if (b.ok()) got[i] = *b;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(2, creates.load());
  EXPECT_EQ(1u, count(backend::kData));
  EXPECT_EQ(1u, count(backend::kTree));
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(backend::Hash(i % 2 ? chunk : tree), got[i].ID) << i;
    EXPECT_EQ(got[i % 2], got[i]) << i;
  }
  EXPECT_EQ(chunk, *ch->Load(backend::kData, backend::Hash(chunk)));
  EXPECT_EQ(tree, *ch->Load(backend::kTree, backend::Hash(tree)));
}

// A map read after a prune still holds records of blobs whose objects were
// removed. Saving such a plaintext again must store it anew and put the new
// record in the list (a map written from it then names an object that
// exists), not report the old object as missing or keep the dead record.
TEST_F(ContentHandlerTest, KnownRecordOfARemovedObjectIsStoredAnew) {
  for (backend::Type t : {backend::kData, backend::kTree}) {
    SCOPED_TRACE(std::string(t));
    const std::string plain = "pruned away, then back: " + std::string(t);
    Blob old = *ch_->Save(t, plain);
    ASSERT_TRUE(be_->Remove(t, old.Storage).ok());

    auto ch = handlerWith({old});  // as if merged from a stored map
    base::Result<Blob> again = ch->Save(t, plain);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(old.ID, again->ID);
    EXPECT_NE(old.Storage, again->Storage);  // sealed with a new IV
    EXPECT_EQ(*again, *ch->bl().Find(old));
    EXPECT_TRUE(*be_->Test(t, again->Storage));
    base::Result<std::string> back = ch->Load(t, old.ID);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(plain, *back);
    // The map made from the list carries the new record only.
    EXPECT_EQ(1u, ch->bl().Len());
    EXPECT_EQ(std::vector<Blob>{*again}, ch->bl().Records());
  }
}

TEST_F(ContentHandlerTest, EmptyPlaintext) {
  base::Result<Blob> b = ch_->Save(backend::kData, "");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(0u, b->Size);
  EXPECT_EQ(48u, b->StorageSize);
  EXPECT_EQ(48u, be_->Get(backend::kData, b->Storage, testutil::kAnySize)->size());
  base::Result<std::string> back = ch_->Load(backend::kData, b->ID);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ("", *back);
}

// Every check of Load, failing in its place.
TEST_F(ContentHandlerTest, LoadChecks) {
  Blob x = *ch_->Save(backend::kData, "plaintext x");
  Blob y = *ch_->Save(backend::kData, "plaintext y, longer");

  // Sealed with another master key, stored under its own name.
  auto other_key = Key::WithMaster(testutil::MasterKeys(9));
  std::string foreign(59, '\0');
  ASSERT_TRUE(other_key->Encrypt(foreign.data(), foreign.size(), "plaintext x").ok());
  backend::ID foreign_id;
  ASSERT_FALSE(be_->Create(backend::kData, foreign, &foreign_id));

  // Bytes of an object changed in place.
  Blob z = *ch_->Save(backend::kData, "plaintext z");
  std::string zfile = be_->filename(backend::kData, z.Storage);
  std::string altered = testutil::ReadFile(zfile);
  altered[20] ^= 1;
  testutil::WriteFile(zfile, altered);

  struct Case {
    std::string name;
    Blob record;  // what the handler believes
    std::string want;
    const base::Error* sentinel;
  };
  backend::ID missing = backend::Hash("never stored");
  const std::vector<Case> cases = {
      {"unknown ID", Blob{}, "Storage ID " + x.ID.String() + " not found", nullptr},
      {"no stored object", Blob{.ID = x.ID, .Size = x.Size, .Storage = missing, .StorageSize = x.StorageSize},
       "open " + be_->filename(backend::kData, missing) + ": No such file or directory", nullptr},
      {"altered object", z, "wrong data returned by backend, checksum does not match",
       &backend::ErrWrongData},
      {"wrong storage size",
       Blob{.ID = x.ID, .Size = x.Size, .Storage = x.Storage, .StorageSize = x.StorageSize + 1},
       "Invalid storage length", nullptr},
      // Larger than the record says: not even read.
      {"object above its storage size",
       Blob{.ID = x.ID, .Size = x.Size, .Storage = x.Storage, .StorageSize = x.StorageSize - 1},
       "data object " + x.Storage.String() + " has 59 bytes, more than the limit of 58", nullptr},
      {"foreign key", Blob{.ID = x.ID, .Size = x.Size, .Storage = foreign_id, .StorageSize = 59},
       "ciphertext verification failed", &ErrUnauthenticated},
      {"wrong size", Blob{.ID = x.ID, .Size = x.Size - 1, .Storage = x.Storage, .StorageSize = x.StorageSize},
       "Invalid length", nullptr},
      // Two faults at once: the earlier check reports.
      {"wrong storage size of a foreign object",
       Blob{.ID = x.ID, .Size = x.Size, .Storage = foreign_id, .StorageSize = 60}, "Invalid storage length",
       nullptr},
      {"wrong size for another plaintext",
       Blob{.ID = x.ID, .Size = x.Size, .Storage = y.Storage, .StorageSize = y.StorageSize}, "Invalid length",
       nullptr},
      // The record of x's ID pointing at y's stored object.
      {"content of another plaintext",
       Blob{.ID = x.ID, .Size = y.Size, .Storage = y.Storage, .StorageSize = y.StorageSize},
       "wrong data decrypt, checksum does not match", &ErrWrongData},
  };
  for (const Case& c : cases) {
    auto ch = handlerWith(c.record.ID.present() ? std::vector<Blob>{c.record} : std::vector<Blob>{});
    backend::ID asked = c.name == "altered object" ? z.ID : x.ID;
    base::Result<std::string> r = ch->Load(backend::kData, asked);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(c.want, r.error().text()) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(*c.sentinel)) << c.name;
    }
  }
  // A good record still loads through a handler that knows it.
  EXPECT_EQ("plaintext y, longer", *handlerWith({y})->Load(backend::kData, y.ID));
}

TEST_F(ContentHandlerTest, SnapshotsAndRawObjectsLoadByStoredName) {
  base::Result<Blob> s = ch_->SaveJSONText(backend::kSnapshot, "{\"dir\":\"/x\"}");
  ASSERT_TRUE(s.ok());
  base::Result<Blob> m = ch_->SaveJSONText(backend::kMap, "[]");
  ASSERT_TRUE(m.ok());

  auto fresh = NewContentHandler(*be_, *key_);
  base::Result<std::string> sn = fresh->Load(backend::kSnapshot, s->Storage);
  ASSERT_TRUE(sn.ok()) << sn.error().text();
  EXPECT_EQ("{\"dir\":\"/x\"}", *kolvar::Uncompress(*sn));
  EXPECT_EQ("{\"dir\":\"/x\"}", *fresh->LoadJSONText(backend::kSnapshot, s->Storage));
  EXPECT_EQ("[]", *fresh->LoadJSONRawText(backend::kMap, m->Storage));
  EXPECT_EQ(0u, fresh->bl().Len());

  // Through the blob list a stored name is no plaintext ID.
  EXPECT_EQ("Storage ID " + m->Storage.String() + " not found",
            fresh->LoadJSONText(backend::kMap, m->Storage).error().text());
  // A raw object that is no zlib stream.
  base::Result<Blob> d = ch_->Save(backend::kMap, "not compressed");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(fresh->LoadJSONRawText(backend::kMap, d->Storage).ok());
}

TEST_F(ContentHandlerTest, ObjectsLargerThanAChunkBuffer) {
  const size_t limit = kChunkBufSize - CiphertextOverhead;
  const std::string big = testutil::RandomBytes(limit + 1, 3);

  base::Result<Blob> data = ch_->Save(backend::kData, big);
  ASSERT_FALSE(data.ok());
  EXPECT_TRUE(data.error().Is(ErrBufferTooSmall));
  EXPECT_EQ(0u, count(backend::kData));
  EXPECT_EQ(0u, ch_->bl().Len());

  // The largest chunk still fits.
  base::Result<Blob> largest = ch_->Save(backend::kData, std::string_view(big).substr(0, limit));
  ASSERT_TRUE(largest.ok()) << largest.error().text();
  EXPECT_EQ(kChunkBufSize, largest->StorageSize);

  // JSON types get a buffer of their own size.
  for (backend::Type t : {backend::kMap, backend::kTree, backend::kSnapshot}) {
    auto ch = NewContentHandler(*be_, *key_);
    base::Result<Blob> b = ch->Save(t, big);
    ASSERT_TRUE(b.ok()) << t << ": " << b.error().text();
    EXPECT_EQ(limit + 1 + CiphertextOverhead, b->StorageSize) << t;
    EXPECT_EQ(1u, count(t)) << t;
    base::Result<std::string> back = ch->Load(t, t == backend::kSnapshot ? b->Storage : b->ID);
    ASSERT_TRUE(back.ok()) << t << ": " << back.error().text();
    EXPECT_TRUE(*back == big) << t;
  }
}

TEST_F(ContentHandlerTest, CreateOutcomes) {
  HookedBackend hooked(*be_);
  ContentHandler ch(hooked, *key_);

  hooked.create = [](backend::Type, std::string_view, backend::ID*) { return base::Error::New("disk full"); };
  base::Result<Blob> failed = ch.Save(backend::kData, "abc");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ("disk full", failed.error().text());
  EXPECT_EQ(0u, ch.bl().Len());

  // An object already in place counts as stored under the name returned.
  backend::ID present = backend::Hash("present");
  hooked.create = [&](backend::Type, std::string_view, backend::ID* id) {
    *id = present;
    return backend::ErrAlreadyPresent;
  };
  base::Result<Blob> b = ch.Save(backend::kData, "abc");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(present, b->Storage);
  EXPECT_EQ(51u, b->StorageSize);
  EXPECT_EQ(*b, *ch.bl().Find(*b));
}

// Stored counts what the handler added to the repository, by type: a new
// object, a copy made under another type and an object stored anew in place
// of a damaged one; not what it found in place, nor what the backend had
// already.
TEST_F(ContentHandlerTest, StoredCountsWhatWasAdded) {
  HookedBackend hooked(*be_);
  ContentHandler ch(hooked, *key_);
  auto expect = [&](backend::Type t, uint64_t objects, uint64_t plaintext) {
    StoreTotals got = ch.Stored(t);
    EXPECT_EQ(objects, got.objects) << t;
    EXPECT_EQ(plaintext, got.plaintext_bytes) << t;
    EXPECT_EQ(plaintext + objects * CiphertextOverhead, got.stored_bytes) << t;
  };

  Blob data = *ch.Save(backend::kData, "twelve bytes");
  (void)*ch.Save(backend::kData, "twelve bytes");  // found in place
  Blob tree = *ch.SaveJSONText(backend::kTree, "[]");
  expect(backend::kData, 1, 12);
  expect(backend::kTree, 1, tree.Size);

  // The backend had it already: nothing added.
  hooked.create = [](backend::Type, std::string_view d, backend::ID* id) {
    *id = backend::Hash(d);
    return backend::ErrAlreadyPresent;
  };
  ASSERT_TRUE(ch.Save(backend::kData, "present already").ok());
  hooked.create = nullptr;
  expect(backend::kData, 1, 12);

  // The data's record met as a tree: its object is copied over.
  ASSERT_TRUE(ch.Save(backend::kTree, "twelve bytes").ok());
  expect(backend::kTree, 2, tree.Size + 12);

  // A damaged object is stored anew.
  ASSERT_EQ(0, ::unlink(be_->filename(backend::kData, data.Storage).c_str()));
  ASSERT_EQ(0, ::unlink(be_->filename(backend::kTree, data.Storage).c_str()));
  ASSERT_TRUE(ch.Save(backend::kData, "twelve bytes").ok());
  expect(backend::kData, 2, 24);

  StoreTotals all = ch.Stored();
  EXPECT_EQ(4u, all.objects);
  EXPECT_EQ(24 + tree.Size + 12, all.plaintext_bytes);
  EXPECT_EQ(all.plaintext_bytes + 4 * CiphertextOverhead, all.stored_bytes);
}

TEST_F(ContentHandlerTest, LoadAllMapsSkipsBrokenMaps) {
  // Forty maps whose IDs overlap with other storage names, so the one merged
  // first decides; plus maps that cannot be read in three ways.
  std::vector<std::shared_ptr<BlobList>> maps;
  for (int m = 0; m < 40; m++) {
    auto bl = NewBlobList();
    for (int i = 0; i < 50; i++) {
      backend::ID id = backend::Hash("plain " + std::to_string(m * 10 + i));
      backend::ID sid = backend::Hash("stored " + std::to_string(m) + " " + std::to_string(i));
      bl->Insert(Blob{.ID = id, .Size = uint64_t(m), .Storage = sid, .StorageSize = 48 + uint64_t(m)});
    }
    ASSERT_TRUE(ch_->SaveJSON(backend::kMap, *bl).ok());
    maps.push_back(bl);
  }
  backend::ID id;
  ASSERT_FALSE(be_->Create(backend::kMap, "not sealed", &id));
  ASSERT_TRUE(ch_->SaveJSONText(backend::kMap, "[{\"id\":1}]").ok());
  ASSERT_TRUE(ch_->Save(backend::kMap, "sealed but not compressed").ok());

  // The same maps merged one by one in listing order.
  BlobList want;
  auto reader = NewContentHandler(*be_, *key_);
  base::Result<backend::IDs> listed = be_->List(backend::kMap);
  ASSERT_TRUE(listed.ok());
  for (const backend::ID& mid : *listed) {
    base::Result<std::shared_ptr<BlobList>> bl = LoadBlobList(*reader, mid);
    if (bl.ok()) want.Merge(**bl);
  }
  ASSERT_EQ(40u * 50 - 39u * 40, want.Len());  // each map shares 40 IDs with the next

  auto ch = NewContentHandler(*be_, *key_);
  ASSERT_FALSE(ch->LoadAllMaps());
  EXPECT_EQ(want.Records(), ch->bl().Records());
}

TEST_F(ContentHandlerTest, ConcurrentSaveAndLoad) {
  std::vector<std::string> plaintexts;
  for (int i = 0; i < 24; i++) plaintexts.push_back(testutil::RandomBytes(1000 + 37 * i, 100 + i));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < plaintexts.size(); i++) {
          const std::string& p = plaintexts[(i + t) % plaintexts.size()];
          base::Result<Blob> b = ch_->Save(backend::kData, p);
          if (!b.ok() || b->ID != backend::Hash(p) || b->Size != p.size()) failures++;
          base::Result<std::string> back = ch_->Load(backend::kData, backend::Hash(p));
          if (!back.ok() || *back != p) failures++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(plaintexts.size(), ch_->bl().Len());
  // Racing first saves may each store an object; every later save finds one.
  EXPECT_LE(plaintexts.size(), count(backend::kData));
  EXPECT_GE(plaintexts.size() * 16, count(backend::kData));
}

}  // namespace
}  // namespace kolvar

namespace kolvar {
namespace {

// A backend that lists sizes cheaply, as a remote one does, and counts how
// the handler asks for presence.
class CountingRemote : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;
  bool ListsSizesCheaply() const override { return true; }
  base::Result<std::optional<uint64_t>> Size(backend::Type t, const backend::ID& id) override {
    sizes++;
    return ServerWrapper::Size(t, id);
  }
  base::Result<std::vector<std::pair<backend::ID, uint64_t>>> ListWithSizes(backend::Type t) override {
    listings++;
    return ServerWrapper::ListWithSizes(t);
  }
  std::atomic<int> sizes{0};
  std::atomic<int> listings{0};
};

// Known blobs are checked against one listing instead of a round trip each
// once a run has checked a few; an object missing from it is still found
// missing and stored again.
TEST_F(ContentHandlerTest, PresenceOfKnownBlobsComesFromOneListing) {
  std::vector<Blob> records;
  for (int i = 0; i < 200; i++) {
    auto b = ch_->Save(backend::kData, "blob " + std::to_string(i));
    ASSERT_TRUE(b.ok()) << b.error().text();
    records.push_back(*b);
  }
  ASSERT_FALSE(be_->Remove(backend::kData, records[150].Storage));

  CountingRemote remote(*be_);
  auto ch = NewContentHandler(remote, *key_);
  for (const Blob& b : records) ch->bl().Insert(b);
  for (int i = 0; i < 200; i++) {
    auto b = ch->Save(backend::kData, "blob " + std::to_string(i));
    ASSERT_TRUE(b.ok()) << b.error().text();
  }
  EXPECT_EQ(1, remote.listings.load());
  // The checks before the listing and the one object it did not have.
  EXPECT_EQ(32 + 1, remote.sizes.load());
  auto again = ch->Load(backend::kData, records[150].ID);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ("blob 150", *again);
}

}  // namespace
}  // namespace kolvar
