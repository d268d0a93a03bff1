// Setting damaged objects aside: each one named is moved out of reach, one
// already gone counts as done, one that cannot be moved is reported while
// the others still are, and the moves are made durable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/wrapper.h"
#include "kolvar/repair.h"
#include "tests/memory_server.h"

namespace kolvar {
namespace {

// Refuses to set aside one object.
class Refusing : public backend::ServerWrapper {
 public:
  Refusing(backend::Server& be, backend::ID refused) : ServerWrapper(be), refused_(refused) {}
  base::Error SetAside(backend::Type t, const backend::ID& id) override {
    if (id == refused_) return base::Error::New("permission denied");
    return ServerWrapper::SetAside(t, id);
  }

 private:
  backend::ID refused_;
};

TEST(SetAsideDamaged, MovesEachOneAndReportsWhatItCouldNot) {
  testutil::MemoryServer mem;
  backend::IDs ids;
  for (const char* data : {"first", "second", "third"}) {
    backend::ID id;
    ASSERT_FALSE(mem.Create(backend::kData, data, &id));
    ids.push_back(id);
  }
  const backend::ID gone = backend::Hash("never stored");
  Refusing be(mem, ids[1]);
  const int syncs = mem.Syncs();

  base::Result<std::vector<SetAsideFailure>> failed =
      SetAsideDamaged(be, backend::kData, {ids[0], gone, ids[1], ids[2]});
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  ASSERT_EQ(1u, failed->size());
  EXPECT_EQ(ids[1], (*failed)[0].id);
  EXPECT_EQ("permission denied", (*failed)[0].err.text());
  EXPECT_EQ(backend::IDs{ids[1]}, *mem.List(backend::kData));
  EXPECT_EQ(std::vector<std::string>{"first"}, mem.SetAsideBytes(backend::kData, ids[0]));
  EXPECT_EQ(std::vector<std::string>{"third"}, mem.SetAsideBytes(backend::kData, ids[2]));
  EXPECT_EQ(syncs + 1, mem.Syncs());

  // Nothing to move: nothing to sync either.
  failed = SetAsideDamaged(be, backend::kData, {gone});
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->empty());
  EXPECT_EQ(syncs + 1, mem.Syncs());
}

}  // namespace
}  // namespace kolvar
