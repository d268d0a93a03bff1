// Label: concurrent
//
// The Server contract, run against Local, the tests' MemoryServer and a
// ServerWrapper over it, so that unit tests on the memory backend see what a
// repository on disk would do, and the wrapper forwards every call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/interface.h"
#include "backend/layout.h"
#include "backend/local.h"
#include "backend/wrapper.h"
#include "tests/memory_server.h"
#include "tests/test_util.h"

namespace backend {
namespace {

// A backend under test and the ways a test reaches past it: damaging an
// object and planting a temporary file as a killed store leaves it.
struct Subject {
  std::unique_ptr<Server> owner;  // the backend below a wrapper, if any
  std::unique_ptr<Server> be;
  std::function<void(Type, const ID&, const std::string&)> damage;
  std::function<void(const std::string& name, const std::string& bytes)> plant;
  // The copies of an object set aside so far, oldest first.
  std::function<std::vector<std::string>(Type, const ID&)> setAside;
};

struct Kind {
  const char* name;
  std::function<Subject(const testutil::TempDir&)> make;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

Subject makeLocal(const testutil::TempDir& dir) {
  Subject s;
  auto local = CreateLocal(dir / "repo");
  EXPECT_TRUE(local.ok()) << local.error().text();
  Local* raw = local->get();
  s.be = std::move(local).value();
  s.damage = [raw](Type t, const ID& id, const std::string& bytes) {
    const std::string path = raw->filename(t, id);
    ::chmod(path.c_str(), 0600);
    testutil::WriteFile(path, bytes);
  };
  s.plant = [raw](const std::string& name, const std::string& bytes) {
    testutil::WriteFile(raw->Location() + "/tmp/" + name, bytes);
  };
  s.setAside = [raw](Type t, const ID& id) {
    std::vector<std::string> copies;
    for (int n = 0;; n++) {
      const std::string path = raw->Location() + "/" + SetAsidePath(t, id, n);
      if (!testutil::Exists(path)) return copies;
      copies.push_back(testutil::ReadFile(path));
    }
  };
  return s;
}

Subject makeMemory(const testutil::TempDir&) {
  Subject s;
  auto mem = std::make_unique<testutil::MemoryServer>();
  testutil::MemoryServer* raw = mem.get();
  s.be = std::move(mem);
  s.damage = [raw](Type t, const ID& id, const std::string& bytes) { raw->Put(t, id, bytes); };
  s.plant = [raw](const std::string& name, const std::string& bytes) {
    raw->AddTemporary(TemporaryFile{name, bytes.size(), 0});
  };
  s.setAside = [raw](Type t, const ID& id) { return raw->SetAsideBytes(t, id); };
  return s;
}

Subject makeWrapped(const testutil::TempDir& dir) {
  Subject s = makeMemory(dir);
  s.owner = std::move(s.be);
  s.be = std::make_unique<ServerWrapper>(*s.owner);
  return s;
}

class ServerContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { s_ = GetParam().make(dir_); }

  Server& be() { return *s_.be; }

  ID create(Type t, const std::string& data) {
    ID id;
    base::Error err = be().Create(t, data, &id);
    EXPECT_FALSE(err) << err.text();
    return id;
  }

  testutil::TempDir dir_;
  Subject s_;
};

TEST_P(ServerContract, CreateNamesByHashAndNeverReplaces) {
  const ID id = create(kData, "first");
  EXPECT_EQ(Hash("first"), id);

  ID again;
  base::Error err = be().Create(kData, "first", &again);
  EXPECT_TRUE(err.Is(ErrAlreadyPresent)) << err.text();
  EXPECT_EQ(id, again);
  // The same bytes as another type are another object.
  EXPECT_EQ(id, create(kTree, "first"));

  // A present object is left as it is, damaged or not.
  s_.damage(kData, id, "other bytes");
  EXPECT_TRUE(be().Create(kData, "first", &again).Is(ErrAlreadyPresent));
  EXPECT_EQ(std::optional<uint64_t>(11), *be().Size(kData, id));
}

TEST_P(ServerContract, GetChecksTheNameTheSizeBoundAndPresence) {
  const std::string data(100, 'x');
  const ID id = create(kSnapshot, data);
  EXPECT_EQ(data, *be().Get(kSnapshot, id, 100));

  auto over = be().Get(kSnapshot, id, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ("snapshot object " + id.String() + " has 100 bytes, more than the limit of 99", over.error().text());

  auto nil = be().Get(kSnapshot, ID(), 100);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ("unable to load nil ID", nil.error().text());

  auto missing = be().Get(kSnapshot, Hash("never stored"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().text();
  // Stored as another type is not there either.
  EXPECT_FALSE(be().Get(kMap, id, 100).ok());

  s_.damage(kSnapshot, id, std::string(100, 'y'));
  auto wrong = be().Get(kSnapshot, id, 100);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(ErrWrongData)) << wrong.error().text();
}

TEST_P(ServerContract, SizeTestAndRemove) {
  const ID id = create(kKey, "twelve bytes");
  EXPECT_EQ(std::optional<uint64_t>(12), *be().Size(kKey, id));
  EXPECT_TRUE(*be().Test(kKey, id));
  // "Not there" is a value, for the absent ID too.
  EXPECT_EQ(std::nullopt, *be().Size(kKey, Hash("other")));
  EXPECT_EQ(std::nullopt, *be().Size(kKey, ID()));
  EXPECT_FALSE(*be().Test(kKey, Hash("other")));
  EXPECT_FALSE(*be().Test(kKey, ID()));

  EXPECT_FALSE(be().Remove(kKey, id));
  EXPECT_FALSE(*be().Test(kKey, id));
  base::Error gone = be().Remove(kKey, id);
  EXPECT_TRUE(IsNotFound(gone)) << gone.text();
  EXPECT_EQ("unable to remove nil ID", be().Remove(kKey, ID()).text());
}

TEST_P(ServerContract, ListsInAscendingOrderWithSizes) {
  std::vector<std::pair<ID, uint64_t>> want;
  for (int i = 0; i < 40; i++) {
    const std::string data(static_cast<size_t>(i + 1), static_cast<char>('a' + i % 26));
    want.emplace_back(create(kData, data), data.size());
  }
  create(kTree, "a tree, not listed with the data");
  std::sort(want.begin(), want.end());

  auto ids = be().List(kData);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  ASSERT_EQ(want.size(), ids->size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(want[i].first, (*ids)[i]) << i;
  auto sized = be().ListWithSizes(kData);
  ASSERT_TRUE(sized.ok()) << sized.error().text();
  EXPECT_EQ(want, *sized);
  EXPECT_TRUE(be().List(kLock)->empty());
}

TEST_P(ServerContract, TemporaryFilesAreListedAndRemovedByName) {
  s_.plant("temp-1", "abc");
  s_.plant("temp-22", "");
  auto listed = be().ListTemporary();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(2u, listed->size());
  EXPECT_EQ("temp-1", (*listed)[0].name);
  EXPECT_EQ(3u, (*listed)[0].size);
  EXPECT_EQ("temp-22", (*listed)[1].name);

  EXPECT_FALSE(be().RemoveTemporary("temp-1"));
  EXPECT_EQ(1u, be().ListTemporary()->size());
  EXPECT_TRUE(IsNotFound(be().RemoveTemporary("temp-1")));
  EXPECT_EQ("\"version\" is not the name of a temporary file", be().RemoveTemporary("version").text());
  EXPECT_FALSE(be().Sync());
}

// An object set aside is out of reach of every listing and look-up, its
// bytes kept as they were; its name is free for a store again, and a
// second copy set aside joins the first instead of replacing it.
TEST_P(ServerContract, SetAsideKeepsTheBytesOutOfReach) {
  const ID id = create(kData, "found damaged");
  const ID other = create(kData, "sound");
  s_.damage(kData, id, "found dAmaged");
  EXPECT_FALSE(be().SetAside(kData, id));
  EXPECT_FALSE(*be().Test(kData, id));
  EXPECT_EQ(std::nullopt, *be().Size(kData, id));
  EXPECT_TRUE(IsNotFound(be().Get(kData, id, 100).error()));
  EXPECT_EQ(IDs{other}, *be().List(kData));
  EXPECT_EQ(1u, be().ListWithSizes(kData)->size());
  EXPECT_TRUE(be().ListTemporary()->empty());
  EXPECT_EQ(std::vector<std::string>{"found dAmaged"}, s_.setAside(kData, id));

  EXPECT_EQ(id, create(kData, "found damaged"));
  EXPECT_EQ("found damaged", *be().Get(kData, id, 100));
  EXPECT_FALSE(be().SetAside(kData, id));
  EXPECT_EQ((std::vector<std::string>{"found dAmaged", "found damaged"}), s_.setAside(kData, id));

  base::Error gone = be().SetAside(kData, id);
  EXPECT_TRUE(IsNotFound(gone)) << gone.text();
  EXPECT_EQ("unable to set aside nil ID", be().SetAside(kData, ID()).text());
  // Another type's object of the same name is another object.
  const ID tree = create(kTree, "sound");
  EXPECT_FALSE(be().SetAside(kTree, tree));
  EXPECT_EQ("sound", *be().Get(kData, other, 100));
  EXPECT_EQ(std::vector<std::string>{"sound"}, s_.setAside(kTree, tree));
  EXPECT_FALSE(be().Sync());
}

TEST_P(ServerContract, ConcurrentCreatesStoreEachObjectOnce) {
  // Eight threads store the same 50 objects: each object is stored by
  // exactly one of them, the others are told it is present.
  constexpr int kThreads = 8, kObjects = 50;
  std::atomic<int> stored{0}, present{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kObjects; i++) {
        ID id;
        base::Error err = be().Create(kData, "object " + std::to_string(i), &id);
        if (!err) {
          stored++;
        } else if (err.Is(ErrAlreadyPresent)) {
          present++;
        } else {
          failed++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kObjects, stored.load());
  EXPECT_EQ((kThreads - 1) * kObjects, present.load());
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(static_cast<size_t>(kObjects), be().List(kData)->size());
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerContract,
                         ::testing::Values(Kind{"Local", makeLocal}, Kind{"Memory", makeMemory},
                                           Kind{"Wrapped", makeWrapped}),
                         [](const ::testing::TestParamInfo<Kind>& p) { return std::string(p.param.name); });

// What the contract leaves to each backend passes through a wrapper as the
// wrapped backend says it.
TEST(ServerWrapper, ForwardsTheBackendsOwnAnswers) {
  class Remote : public testutil::MemoryServer {
   public:
    bool ListsSizesCheaply() const override { return true; }
    int InFlight() const override { return 48; }
  };
  Remote remote;
  ServerWrapper wrapped(remote);
  EXPECT_TRUE(wrapped.ListsSizesCheaply());
  EXPECT_EQ(48, wrapped.InFlight());
  EXPECT_EQ("memory", wrapped.Location());
  EXPECT_EQ("1\n", wrapped.VersionFile());
  EXPECT_FALSE(wrapped.Sync());
  EXPECT_EQ(1, remote.Syncs());
}

}  // namespace
}  // namespace backend
