// The repository format: which version files this program reads, what a
// handler does on a repository of a format it does not know, and what
// format 1 stores, pinned byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/local.h"
#include "base/timeutil.h"
#include "kolvar/bloblist.h"
#include "kolvar/codec.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/repository_format.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

std::shared_ptr<Key> fixedKey() {
  keys k;
  for (size_t i = 0; i < 32; i++) {
    k.Sign[i] = static_cast<uint8_t>(3 * i + 1);
    k.Encrypt[i] = static_cast<uint8_t>(5 * i + 2);
  }
  return Key::WithMaster(k);
}

TEST(RepositoryFormat, VersionFiles) {
  struct Case {
    const char* what;
    std::string text;
    std::string err;  // empty: format 1
  } cases[] = {
      {"as init writes it locally", "1\n", ""},
      {"as init writes it over SFTP", "1", ""},
      {"blanks around", "\t 1 \r\n", ""},
      {"a later format", "2\n", "wrong version 2"},
      {"no number", "", "unable to convert version to integer: invalid decimal number \"\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<RepositoryFormat> f = RepositoryFormat::FromVersionFile(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(f.ok()) << f.error().text();
      EXPECT_EQ(1u, f->version());
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(c.err, f.error().text());
    }
  }
  EXPECT_EQ(RepositoryFormat::FromVersionFile(std::to_string(RepositoryFormat::ForNewRepository().version())).value(),
            RepositoryFormat::ForNewRepository());
}

// A repository of a format this program does not read, opened by the bare
// backend (which does not judge its version file): a handler over it
// refuses every store and load with the format's error instead of reading
// or writing objects it would misunderstand.
TEST(RepositoryFormat, HandlerRefusesAnUnknownFormat) {
  testutil::TempDir dir;
  auto made = backend::CreateLocal(dir / "repo");
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::shared_ptr<Key> key = fixedKey();
  Blob data, tree;
  {
    ContentHandler ch(**made, *key);
    data = *ch.Save(backend::kData, "some data");
    tree = *ch.SaveJSONText(backend::kTree, "[]");
  }
  testutil::WriteFile(dir / "repo/version", "2\n");
  auto be = backend::OpenLocal(dir / "repo");
  ASSERT_TRUE(be.ok()) << be.error().text();

  ContentHandler ch(**be, *key);
  ch.bl().Insert(data);
  ch.bl().Insert(tree);
  const std::string want = "wrong version 2";
  EXPECT_EQ(want, ch.Save(backend::kData, "more data").error().text());
  EXPECT_EQ(want, ch.SaveJSONText(backend::kSnapshot, "{}").error().text());
  EXPECT_EQ(want, ch.Load(backend::kData, data.ID).error().text());
  EXPECT_EQ(want, ch.LoadJSONText(backend::kTree, tree.ID).error().text());
  EXPECT_EQ(want, ch.LoadRaw(backend::kData, data.Storage).error().text());
  EXPECT_EQ(want, ch.LoadJSONRawText(backend::kTree, tree.Storage).error().text());
  EXPECT_EQ(0u, ch.Stored().objects);
  EXPECT_EQ(1u, (*be)->List(backend::kData)->size());
}

// What format 1 stores for each kind of object, pinned: the plaintext ID
// and sizes of a known chunk, tree, map and snapshot record saved with a
// fixed key, and that the sealed plaintext of each stored object is exactly
// its content (the chunk itself, the zlib stream of the JSON), whose
// SHA-256 is the ID. The stored bytes themselves differ on every save (a
// fresh IV), so they are checked by opening them. A change to what this
// program stores in a format 1 repository fails here.
TEST(RepositoryFormat, Version1StoresWhatItAlwaysStored) {
  testutil::TempDir dir;
  auto be = backend::CreateLocal(dir / "repo");
  ASSERT_TRUE(be.ok()) << be.error().text();
  std::shared_ptr<Key> key = fixedKey();
  ContentHandler ch(**be, *key);
  ASSERT_EQ(1u, ch.format().version());

  const std::string chunk = testutil::RandomBytes(1 << 20, 19);

  Tree tree;
  {
    NodePtr file = GetNode();
    file->Name = "caf\xc3\xa9 <&> \xff";
    file->Type = "file";
    file->Mode = 0644;
    file->ModTime = *base::ParseRFC3339("2021-02-03T04:05:06.789+01:00");
    file->AccessTime = file->ModTime;
    file->ChangeTime = *base::ParseRFC3339("2021-02-03T04:05:07Z");
    file->UID = 1000;
    file->GID = 100;
    file->User = "alice";
    file->Group = "users";
    file->Inode = 4242;
    file->Size = chunk.size();
    file->Links = 1;
    file->Content = std::vector<backend::ID>{backend::Hash(chunk)};
    ASSERT_FALSE(tree.Insert(std::move(file)));
    NodePtr link = GetNode();
    link->Name = "link";
    link->Type = "symlink";
    link->Mode = 0777;
    link->ModTime = *base::ParseRFC3339("2020-01-01T00:00:00Z");
    link->AccessTime = link->ModTime;
    link->ChangeTime = link->ModTime;
    link->LinkTarget = "../elsewhere";
    link->Links = 1;
    ASSERT_FALSE(tree.Insert(std::move(link)));
  }

  BlobList map;
  map.Insert(Blob{.ID = backend::Hash("a"), .Size = 10, .Storage = backend::Hash("b"), .StorageSize = 58});
  map.Insert(Blob{.ID = backend::Hash("c"), .Storage = backend::Hash("d"), .StorageSize = 48});

  Snapshot sn;
  sn.Time = *base::ParseRFC3339("2022-06-07T08:09:10.5+02:00");
  sn.Content = backend::Hash("top tree");
  sn.Map = backend::Hash("map");
  sn.Dir = "/home/alice";
  sn.Hostname = "box";
  sn.Username = "alice";
  sn.UID = "1000";
  sn.GID = "100";

  struct Case {
    const char* what;
    backend::Type type;
    base::Result<Blob> saved;
    std::string id;  // hex of the plaintext ID
    uint64_t size;
  };
  Case cases[] = {
      {"chunk", backend::kData, ch.Save(backend::kData, chunk),
       "98529e1bfb7f6f4f392d304c476423098e35edb8d4c9e06e90e5133e19b6ea65", 1u << 20},
      {"empty chunk", backend::kData, ch.Save(backend::kData, ""),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
      {"tree", backend::kTree, ch.SaveJSON(backend::kTree, tree),
       "2035c8a35ba888f2b02abf284223e9dd0e92843cb967662dd73a9e2e83975508", 324},
      {"empty tree", backend::kTree, ch.SaveJSON(backend::kTree, Tree()),
       "c0e1fdbceef2169404b4b0d00dc0a74311d8445f417435b697e580eb2c6b0cd9", 10},
      {"map", backend::kMap, ch.SaveJSON(backend::kMap, map),
       "4cd45143ed97aa9b8f9d1224b43c86c2efa58f46950f10b6231246783efff78f", 208},
      {"snapshot", backend::kSnapshot, ch.SaveJSON(backend::kSnapshot, sn),
       "ee2b935a00ac1a25abc7cbaf6bf1b4fa86813f164ba3fbac5e9c8d1c9ea9f021", 196},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.saved.ok()) << c.saved.error().text();
    const Blob& b = c.saved.value();
    EXPECT_EQ(c.id, b.ID.String());
    EXPECT_EQ(c.size, b.Size);
    EXPECT_EQ(b.Size + CiphertextOverhead, b.StorageSize);

    base::Result<std::string> stored = (*be)->Get(c.type, b.Storage, testutil::kAnySize);
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    EXPECT_EQ(b.StorageSize, stored->size());
    base::Result<std::string> opened = key->Decrypt(*stored);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(b.ID, backend::Hash(*opened));
  }
  // The JSON records are their zlib streams, read back as the same text.
  EXPECT_EQ(tree.MarshalJSON(), *Uncompress(*key->Decrypt(*(*be)->Get(backend::kTree, cases[2].saved.value().Storage,
                                                                         testutil::kAnySize))));
  EXPECT_EQ(chunk, *ch.Load(backend::kData, cases[0].saved.value().ID));
  EXPECT_EQ(map.MarshalJSON(), *ch.LoadJSONRawText(backend::kMap, cases[4].saved.value().Storage));
  EXPECT_EQ(sn.MarshalJSON(), *ch.LoadJSONText(backend::kSnapshot, cases[5].saved.value().Storage));
}

}  // namespace
}  // namespace kolvar
