// Choosing the newest snapshot record: by instant whatever the zone, ties
// broken by ID, restricted by host and directory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kolvar/snapshot_select.h"

namespace kolvar {
namespace {

std::shared_ptr<Snapshot> record(int id_byte, int64_t sec, int32_t offset, std::string host, std::string dir) {
  auto sn = std::make_shared<Snapshot>();
  uint8_t bytes[32] = {};
  bytes[0] = static_cast<uint8_t>(id_byte);
  sn->set_id(backend::ID::FromBytes(bytes));
  sn->Time = base::Time{.sec = sec, .nsec = 0, .offset = offset, .zone = ""};
  sn->Hostname = std::move(host);
  sn->Dir = std::move(dir);
  return sn;
}

TEST(SnapshotSelect, Newest) {
  const std::vector<std::shared_ptr<Snapshot>> records = {
      record(1, 1000, 0, "h1", "/a"),
      // Later as an instant, though its wall clock in +10:00 reads earlier
      // than record 1's would in a zone further west.
      record(2, 2000, 36000, "h1", "/a"),
      record(3, 1500, -36000, "h1", "/a"),
      record(4, 3000, 0, "h2", "/a"),
      // Equal instants: the higher ID wins, in either listing order.
      record(6, 4000, 0, "h1", "/b"),
      record(5, 4000, 3600, "h1", "/b"),
      record(7, 100, 0, "h1", "/a/b"),
  };
  struct Case {
    SnapshotMatch match;
    int want;  // first ID byte, 0 for none
  };
  const Case cases[] = {
      {{}, 6},
      {{.hostname = "h1", .dir = "/a"}, 2},
      {{.hostname = "h2", .dir = "/a"}, 4},
      {{.hostname = "h1"}, 6},
      {{.dir = "/a"}, 4},
      {{.hostname = "h1", .dir = "/b"}, 6},
      {{.hostname = "h1", .dir = "/a/b"}, 7},
      {{.hostname = "h3"}, 0},
      {{.hostname = "", .dir = "/a"}, 0},
      {{.dir = "/a/"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.match.hostname.value_or("*") + ":" + c.match.dir.value_or("*"));
    std::shared_ptr<Snapshot> got = Newest(records, c.match);
    EXPECT_EQ(c.want, got ? got->ID().data()[0] : 0);
    std::vector<std::shared_ptr<Snapshot>> reversed(records.rbegin(), records.rend());
    got = Newest(reversed, c.match);
    EXPECT_EQ(c.want, got ? got->ID().data()[0] : 0);
  }
  EXPECT_EQ(nullptr, Newest({}, {}));
}

}  // namespace
}  // namespace kolvar
