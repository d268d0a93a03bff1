// Retention policies as pure functions: each rule against a table of
// snapshots with chosen times, the wall-clock buckets across zones and the
// epoch, grouping and filters, and the --group-by text.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "backend/id.h"
#include "base/timeutil.h"
#include "kolvar/policy.h"

namespace kolvar {
namespace {

using namespace std::chrono_literals;

base::Time at(const char* rfc3339) {
  base::Result<base::Time> t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time{};
}

// Snapshots named by one letter; the ID is the hash of the name.
SnapshotRef snap(const std::string& name, const char* time, std::string host = "h", std::string dir = "/d") {
  return SnapshotRef{backend::Hash(name), at(time), std::move(host), std::move(dir)};
}

// name -> reasons joined by ","; removed snapshots map to "".
std::map<std::string, std::string> verdicts(const std::vector<SnapshotRef>& all, const Group& g) {
  std::map<backend::ID, std::string> names;
  for (const SnapshotRef& s : all) {
    for (char c = 'a'; c <= 'z'; c++) {
      if (backend::Hash(std::string(1, c)) == s.id) names[s.id] = std::string(1, c);
    }
  }
  std::map<std::string, std::string> out;
  for (const Decision& d : g.decisions) {
    std::string reasons;
    for (const std::string& r : d.reasons) reasons += (reasons.empty() ? "" : ",") + r;
    out[names[d.snapshot.id]] = reasons;
  }
  return out;
}

// Sunday 2024-03-10 back to 2022; see each case for what falls where.
const std::vector<SnapshotRef> kSet = {
    snap("a", "2024-03-10T10:00:00Z"),  // Sunday, newest
    snap("b", "2024-03-10T09:30:00Z"),
    snap("c", "2024-03-10T09:10:00Z"),  // same hour as b
    snap("d", "2024-03-09T23:59:59Z"),  // Saturday
    snap("e", "2024-03-04T08:00:00Z"),  // Monday of a's week
    snap("f", "2024-03-03T12:00:00Z"),  // Sunday of the week before
    snap("g", "2024-02-15T12:00:00Z"),
    snap("h", "2024-01-31T12:00:00Z"),
    snap("i", "2023-12-31T23:00:00Z"),
    snap("j", "2022-06-01T00:00:00Z"),
};

struct PolicyCase {
  const char* name;
  RetentionPolicy policy;
  // Kept snapshots with their rules; all others must be removed.
  std::map<std::string, std::string> kept;
};

TEST(Policy, RulesOnATableOfSnapshots) {
  const PolicyCase cases[] = {
      {"last 3", {.last = 3}, {{"a", "last"}, {"b", "last"}, {"c", "last"}}},
      {"last beyond the count", {.last = 20}, {{"a", "last"}, {"b", "last"}, {"c", "last"}, {"d", "last"},
                                                {"e", "last"}, {"f", "last"}, {"g", "last"}, {"h", "last"},
                                                {"i", "last"}, {"j", "last"}}},
      // c shares b's hour: the newer of the two counts for it.
      {"hourly 2", {.hourly = 2}, {{"a", "hourly"}, {"b", "hourly"}}},
      {"hourly 4", {.hourly = 4}, {{"a", "hourly"}, {"b", "hourly"}, {"d", "hourly"}, {"e", "hourly"}}},
      // Buckets are the days that hold a snapshot, not the days back from now.
      {"daily 3", {.daily = 3}, {{"a", "daily"}, {"d", "daily"}, {"e", "daily"}}},
      // Weeks run Monday to Sunday: e is in a's week, f in the one before.
      {"weekly 3", {.weekly = 3}, {{"a", "weekly"}, {"f", "weekly"}, {"g", "weekly"}}},
      {"monthly 5", {.monthly = 5},
       {{"a", "monthly"}, {"g", "monthly"}, {"h", "monthly"}, {"i", "monthly"}, {"j", "monthly"}}},
      {"yearly 5 of three years", {.yearly = 5}, {{"a", "yearly"}, {"i", "yearly"}, {"j", "yearly"}}},
      // d is 10h0m1s older than a: within is inclusive to the second.
      {"within 10h", {.within = 10h}, {{"a", "within"}, {"b", "within"}, {"c", "within"}}},
      {"within 10h1s", {.within = 10h + 1s}, {{"a", "within"}, {"b", "within"}, {"c", "within"}, {"d", "within"}}},
      {"within 0s keeps the newest", {.within = 0s}, {{"a", "within"}}},
      {"rules add up",
       {.last = 1, .daily = 2, .monthly = 3, .yearly = 1},
       {{"a", "last,daily,monthly,yearly"}, {"d", "daily"}, {"g", "monthly"}, {"h", "monthly"}}},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Group> groups = ApplyPolicy(kSet, c.policy, GroupBy{}, {}, {});
    ASSERT_EQ(1u, groups.size());
    std::map<std::string, std::string> want;
    for (const SnapshotRef& s : kSet) want[std::string(1, "abcdefghij"[&s - kSet.data()])] = "";
    for (const auto& [name, reasons] : c.kept) want[name] = reasons;
    EXPECT_EQ(want, verdicts(kSet, groups[0]));
    // Newest first.
    for (size_t i = 1; i < groups[0].decisions.size(); i++) {
      EXPECT_FALSE(groups[0].decisions[i - 1].snapshot.time.Before(groups[0].decisions[i].snapshot.time));
    }
  }
}

TEST(Policy, EmptyPolicy) {
  EXPECT_TRUE(RetentionPolicy{}.empty());
  EXPECT_TRUE((RetentionPolicy{.last = 0, .daily = 0}).empty());
  EXPECT_FALSE((RetentionPolicy{.yearly = 1}).empty());
  EXPECT_FALSE((RetentionPolicy{.within = 0s}).empty());
}

// Buckets are wall-clock ones in the zone each time carries: the same
// instant is on different days east and west of UTC.
TEST(Policy, BucketsFollowTheZoneAndCrossTheEpoch) {
  // 2024-03-10T01:30Z, but the 9th on the wall clock at -02:00.
  EXPECT_EQ(DayBucket(at("2024-03-09T00:00:00Z")), DayBucket(at("2024-03-09T23:30:00-02:00")));
  EXPECT_NE(DayBucket(at("2024-03-10T01:30:00Z")), DayBucket(at("2024-03-09T23:30:00-02:00")));
  EXPECT_EQ(HourBucket(at("2024-03-10T05:00:00+05:30")), HourBucket(at("2024-03-10T05:59:59+05:30")));
  EXPECT_EQ(YearBucket(at("2023-12-31T23:30:00-01:00")), 2023);
  EXPECT_EQ(YearBucket(at("2023-12-31T23:30:00-01:00")) + 1, YearBucket(at("2024-01-01T00:30:00Z")));
  EXPECT_EQ(MonthBucket(at("2024-02-29T23:59:59Z")) + 1, MonthBucket(at("2024-03-01T00:00:00Z")));
  EXPECT_EQ(MonthBucket(at("2023-12-01T00:00:00Z")) + 1, MonthBucket(at("2024-01-01T00:00:00Z")));
  // Monday to Sunday, also before 1970 (1969-12-29 was a Monday).
  EXPECT_EQ(WeekBucket(at("2024-03-04T00:00:00Z")), WeekBucket(at("2024-03-10T23:59:59Z")));
  EXPECT_EQ(WeekBucket(at("2024-03-03T23:59:59Z")) + 1, WeekBucket(at("2024-03-04T00:00:00Z")));
  EXPECT_EQ(WeekBucket(at("1969-12-29T00:00:00Z")), WeekBucket(at("1970-01-04T23:59:59Z")));
  EXPECT_EQ(WeekBucket(at("1969-12-28T23:59:59Z")) + 1, WeekBucket(at("1969-12-29T00:00:00Z")));
  EXPECT_EQ(DayBucket(at("1969-12-31T23:59:59Z")) + 1, DayBucket(at("1970-01-01T00:00:00Z")));
  EXPECT_EQ(YearBucket(at("1969-12-31T23:59:59Z")), 1969);
}

TEST(Policy, DailyUsesTheSnapshotsOwnZone) {
  // Two snapshots an hour apart in UTC, on two wall-clock days because the
  // older one was taken at -02:00.
  const std::vector<SnapshotRef> set = {snap("a", "2024-03-10T00:30:00Z"), snap("b", "2024-03-09T21:30:00-02:00")};
  std::vector<Group> g = ApplyPolicy(set, RetentionPolicy{.daily = 2}, GroupBy{}, {}, {});
  ASSERT_EQ(1u, g.size());
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "daily"}, {"b", "daily"}}), verdicts(set, g[0]));
}

TEST(Policy, EqualTimesAreOrderedByID) {
  std::vector<SnapshotRef> set = {snap("a", "2024-03-10T10:00:00Z"), snap("b", "2024-03-10T10:00:00Z")};
  const bool a_first = std::string(backend::Hash("a").String()) < backend::Hash("b").String();
  for (int round = 0; round < 2; round++) {
    std::vector<Group> g = ApplyPolicy(set, RetentionPolicy{.last = 1}, GroupBy{}, {}, {});
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ((std::map<std::string, std::string>{{"a", a_first ? "last" : ""}, {"b", a_first ? "" : "last"}}),
              verdicts(set, g[0]));
    std::swap(set[0], set[1]);  // the input order does not matter
  }
}

TEST(Policy, GroupsAndFilters) {
  const std::vector<SnapshotRef> set = {
      snap("a", "2024-03-10T10:00:00Z", "h1", "/x"), snap("b", "2024-03-09T10:00:00Z", "h1", "/x"),
      snap("c", "2024-03-10T09:00:00Z", "h1", "/y"), snap("d", "2024-03-08T09:00:00Z", "h2", "/x"),
      snap("e", "2024-03-07T09:00:00Z", "h2", "/x"),
  };
  const RetentionPolicy last1{.last = 1};
  struct Case {
    const char* name;
    GroupBy by;
    std::vector<std::string> hosts, dirs;
    // One entry per group in order: host, dir and the verdicts.
    std::vector<std::tuple<std::string, std::string, std::map<std::string, std::string>>> groups;
  };
  const Case cases[] = {
      {"host and dir",
       {},
       {},
       {},
       {{"h1", "/x", {{"a", "last"}, {"b", ""}}}, {"h1", "/y", {{"c", "last"}}}, {"h2", "/x", {{"d", "last"}, {"e", ""}}}}},
      {"host", {.host = true, .dir = false}, {}, {}, {{"h1", "", {{"a", "last"}, {"b", ""}, {"c", ""}}},
                                                      {"h2", "", {{"d", "last"}, {"e", ""}}}}},
      {"dir", {.host = false, .dir = true}, {}, {}, {{"", "/x", {{"a", "last"}, {"b", ""}, {"d", ""}, {"e", ""}}},
                                                     {"", "/y", {{"c", "last"}}}}},
      {"one group", {.host = false, .dir = false}, {}, {},
       {{"", "", {{"a", "last"}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}}}}},
      {"host filter", {}, {"h2"}, {}, {{"h2", "/x", {{"d", "last"}, {"e", ""}}}}},
      {"dir filter", {}, {}, {"/y", "/z"}, {{"h1", "/y", {{"c", "last"}}}}},
      {"both filters", {}, {"h1", "h2"}, {"/x"}, {{"h1", "/x", {{"a", "last"}, {"b", ""}}}, {"h2", "/x", {{"d", "last"}, {"e", ""}}}}},
      {"filter matching nothing", {}, {"h3"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Group> groups = ApplyPolicy(set, last1, c.by, c.hosts, c.dirs);
    ASSERT_EQ(c.groups.size(), groups.size());
    for (size_t i = 0; i < groups.size(); i++) {
      EXPECT_EQ(std::get<0>(c.groups[i]), groups[i].hostname);
      EXPECT_EQ(std::get<1>(c.groups[i]), groups[i].dir);
      EXPECT_EQ(std::get<2>(c.groups[i]), verdicts(set, groups[i]));
    }
  }
}

TEST(Policy, ParseGroupBy) {
  struct Case {
    const char* text;
    bool ok, host, dir;
  };
  const Case cases[] = {
      {"host,dir", true, true, true}, {"dir,host", true, true, true}, {"host", true, true, false},
      {"dir", true, false, true},     {"", true, false, false},        {"hosts", false, false, false},
      {"host,", false, false, false}, {",dir", false, false, false},   {"host,host", false, false, false},
      {"HOST", false, false, false},  {"host dir", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<GroupBy> g = ParseGroupBy(c.text);
    ASSERT_EQ(c.ok, g.ok());
    if (!c.ok) continue;
    EXPECT_EQ(c.host, g->host);
    EXPECT_EQ(c.dir, g->dir);
  }
}

}  // namespace
}  // namespace kolvar
