/*
 * Checks a snapshot record in memory and in a repository. The plain tests pin its JSON text byte
 * for byte, what the decoder accepts, and what a fresh record is filled with. The fixture tests
 * then save a record through a content handler and load it two ways: the free function decodes the
 * record alone, while the handler's method also fetches the map the record names. Writing and
 * reading in the round trip use separate handlers, so the reader starts with no blob records of
 * its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend/id.h"
#include "backend/interface.h"
#include "backend/local.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace kolvar {

// Readable failure output for records.
static void PrintTo(const Blob& b, std::ostream* os) {
  *os << "{id " << b.ID.String().substr(0, 12) << " size " << b.Size << " sid "
      << b.Storage.String().substr(0, 12) << " ssize " << b.StorageSize << "}";
}

namespace {

// 2019-01-17 15:04:05.5 at +01:00.
base::Time referenceTime() {
  base::Time t;
  // The seconds count is UTC: 1547733845 is 14:04:05Z, and the offset of 3600 seconds makes it
  // 15:04:05 local time.
  t.sec = 1547733845;
  t.nsec = 500000000;
  t.offset = 3600;
  t.zone = "CET";
  return t;
}

backend::ID idOf(uint8_t b) {
  uint8_t bytes[32];
  std::fill(bytes, bytes + 32, b);
  return backend::ID::FromBytes(bytes);
}

TEST(Snapshot, JSONForm) {
  Snapshot full;
  full.Time = referenceTime();
  full.Parent = idOf(0x01);
  full.Content = idOf(0x02);
  full.Map = idOf(0x03);
  full.Dir = "/home/a \"b\" <c>";
  full.Hostname = "host";
  full.Username = "user";
  full.UID = "1000";
  full.GID = "100";
  const std::string full_json = "{\"time\":\"2019-01-17T15:04:05.5+01:00\",\"parent\":\"" + idOf(1).String() +
                                "\",\"content\":\"" + idOf(2).String() + "\",\"map\":\"" + idOf(3).String() +
                                "\",\"dir\":\"/home/a \\\"b\\\" \\u003cc\\u003e\",\"hostname\":\"host\","
                                "\"username\":\"user\",\"uid\":\"1000\",\"gid\":\"100\"}";
  EXPECT_EQ(full_json, full.MarshalJSON());

  // Empty optional fields are left out; content and map are always there.
  Snapshot bare;
  // With no offset set, the time prints with a Z. Parent is dropped when absent, whereas absent
  // content and map are written as empty strings.
  bare.Time.sec = 0;
  bare.Dir = "/";
  EXPECT_EQ("{\"time\":\"1970-01-01T00:00:00Z\",\"content\":\"\",\"map\":\"\",\"dir\":\"/\"}",
            bare.MarshalJSON());

  // Comparing the re-encoded text covers every field at once. The bare form also proves that the
  // empty content and map strings it writes are accepted on the way back.
  for (const std::string& json : {full_json, bare.MarshalJSON()}) {
    Snapshot back;
    ASSERT_FALSE(back.UnmarshalJSON(json)) << json;
    EXPECT_EQ(json, back.MarshalJSON());
  }
  Snapshot back;
  ASSERT_FALSE(back.UnmarshalJSON(full_json));
  // The JSON carries the offset but not the zone name "CET", so the times are compared as
  // instants.
  EXPECT_TRUE(back.Time.SameInstant(full.Time));
  EXPECT_EQ(full.Parent, back.Parent);
  EXPECT_EQ(full.Content, back.Content);
  EXPECT_EQ(full.Map, back.Map);
  EXPECT_EQ(full.Dir, back.Dir);
  EXPECT_EQ("1000", back.UID);
}

TEST(Snapshot, UnmarshalTable) {
  struct Case {
    std::string json;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"{\"dir\":\"/x\",\"other\":{\"a\":[1,2]},\"parent\":null}", true},  // unknown keys ignored
      {" { \"dir\" : \"/x\" } ", true},
      {"[]", false},
      {"{\"dir\":1}", false},
      {"{\"time\":\"yesterday\"}", false},
      {"{\"map\":\"abc\"}", false},
      {"{\"content\":7}", false},
      {"{\"dir\":\"/x\"} tail", false},
      {"{\"dir\":\"/x\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Snapshot sn;
    // A failed decode must leave the record as it was. The case with a tail shows why this
    // matters: "/x" has been parsed by the time the error is found, yet Dir must still be
    // "/before".
    sn.Dir = "/before";
    base::Error err = sn.UnmarshalJSON(c.json);
    EXPECT_EQ(c.ok, !err) << c.json << ": " << err.text();
    EXPECT_EQ(c.ok ? "/x" : "/before", sn.Dir) << c.json;
  }
}

TEST(Snapshot, NewSnapshotFillsPathHostAndUser) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  struct Case {
    std::string arg, dir;
  };
  // Paths are made absolute against the working directory and cleaned as text: "x/../y/" becomes y
  // below it although no x needs to exist.
  for (const Case& c : std::vector<Case>{{".", cwd},
                                         {"/tmp/../etc/", "/etc"},
                                         {"//a/./b//", "/a/b"},
                                         {"x/../y/", base::JoinPath(cwd, "y")}}) {
    EXPECT_EQ(c.dir, NewSnapshot(c.arg)->Dir) << c.arg;
  }

  std::shared_ptr<Snapshot> sn = NewSnapshot("/");
  // The zeroed buffer and the length one short of it keep the name terminated even if gethostname
  // fills all the space it is given.
  char host[256] = {};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  EXPECT_EQ(host, sn->Hostname);
  EXPECT_EQ(std::to_string(getuid()), sn->UID);
  EXPECT_FALSE(sn->Username.empty());
  EXPECT_FALSE(sn->GID.empty());
  EXPECT_TRUE(sn->ID().absent());
  EXPECT_TRUE(sn->Parent.absent() && sn->Content.absent() && sn->Map.absent());
  EXPECT_FALSE(sn->bl);
  // The reference instant of 2019 serves as a lower bound, enough to tell a time read from the
  // clock from one left at zero.
  EXPECT_GT(sn->Time.sec, 1547733845);
}

TEST(Snapshot, String) {
  Snapshot sn;
  sn.Time = referenceTime();
  sn.Dir = "/a\"b";
  EXPECT_EQ("<Snapshot \"/a\\\"b\" at " + base::FormatLong(sn.Time) + ">", sn.String());
}

class SnapshotRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper makes fatal assertions of its own. The wrapper stops SetUp when one fails, and
    // gtest then skips the test body.
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(dir_ / "repo", 5, &be_, &key_));
  }

  // Declared first and so destroyed last, after the backend that works inside it.
  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> be_;
  std::shared_ptr<Key> key_;
};

TEST_F(SnapshotRepoTest, RoundTripThroughRepository) {
  // What a backup leaves: a data blob, its map, the snapshot naming both.
  auto writer = NewContentHandler(*be_, *key_);
  base::Result<Blob> data = writer->Save(backend::kData, "file content");
  ASSERT_TRUE(data.ok());
  // Copied before the map is saved, so this is the list the stored map has to give back.
  const std::vector<Blob> mapped = writer->bl().Records();
  base::Result<Blob> map = writer->SaveJSON(backend::kMap, writer->bl());
  ASSERT_TRUE(map.ok());
  std::shared_ptr<Snapshot> sn = NewSnapshot("/srv/data");
  // Content holds the plain ID, which is resolved through the map. The map itself is named by its
  // storage ID, because it must be fetched before there is a map to look in.
  sn->Content = data->ID;
  sn->Map = map->Storage;
  sn->Parent = idOf(0x42);
  base::Result<Blob> saved = writer->SaveJSON(backend::kSnapshot, *sn);
  ASSERT_TRUE(saved.ok());

  auto reader = NewContentHandler(*be_, *key_);
  // The free function leaves bl null and adds nothing to the handler's records.
  base::Result<std::shared_ptr<Snapshot>> plain = LoadSnapshot(*reader, saved->Storage);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(saved->Storage, (*plain)->ID());
  EXPECT_EQ(sn->MarshalJSON(), (*plain)->MarshalJSON());
  EXPECT_FALSE((*plain)->bl);
  EXPECT_EQ(0u, reader->bl().Len());

  base::Result<std::shared_ptr<Snapshot>> loaded = reader->LoadSnapshot(saved->Storage);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const Snapshot& got = **loaded;
  EXPECT_EQ(saved->Storage, got.ID());
  EXPECT_EQ("/srv/data", got.Dir);
  EXPECT_EQ(idOf(0x42), got.Parent);
  EXPECT_TRUE(got.Time.SameInstant(sn->Time));
  ASSERT_TRUE(got.bl);
  EXPECT_EQ(mapped, got.bl->Records());
  // The map is merged into the handler, so the content loads through it.
  base::Result<std::string> content = reader->Load(backend::kData, got.Content);
  ASSERT_TRUE(content.ok()) << content.error().text();
  EXPECT_EQ("file content", *content);
}

TEST_F(SnapshotRepoTest, LoadFailures) {
  auto ch = NewContentHandler(*be_, *key_);
  base::Result<Blob> data = ch->Save(backend::kData, "not a snapshot");
  ASSERT_TRUE(data.ok());

  // A data object's name is no snapshot.
  base::Result<std::shared_ptr<Snapshot>> r = ch->LoadSnapshot(data->Storage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("open " + be_->filename(backend::kSnapshot, data->Storage) + ": No such file or directory",
            r.error().text());

  // A snapshot object that is no compressed JSON.
  base::Result<Blob> junk = ch->Save(backend::kSnapshot, "junk");
  ASSERT_TRUE(junk.ok());
  EXPECT_FALSE(LoadSnapshot(*ch, junk->Storage).ok());

  // A readable record whose map is missing: no record comes back.
  Snapshot sn;
  sn.Dir = "/x";
  sn.Map = idOf(0x99);
  base::Result<Blob> saved = ch->SaveJSON(backend::kSnapshot, sn);
  ASSERT_TRUE(saved.ok());
  // The same record loads through the free function, which does not follow Map. Only the handler's
  // method runs into the missing object.
  EXPECT_TRUE(LoadSnapshot(*ch, saved->Storage).ok());
  r = ch->LoadSnapshot(saved->Storage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("open " + be_->filename(backend::kMap, idOf(0x99)) + ": No such file or directory",
            r.error().text());
}

}  // namespace
}  // namespace kolvar
