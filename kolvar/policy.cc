#include "kolvar/policy.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "base/strings.h"

namespace kolvar {

namespace {

// Floor division, for times before the epoch.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Seconds since the epoch on the wall clock of the zone `t` carries.
int64_t wallSeconds(const base::Time& t) { return t.sec + t.offset; }

int64_t wallDays(const base::Time& t) { return floorDiv(wallSeconds(t), 86400); }

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The proleptic Gregorian date of a day number (days since 1970-01-01).
CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// One keeping rule: a count of buckets and the bucket of a snapshot.
struct Rule {
  const char* name;
  int64_t count;
  int64_t (*bucket)(const base::Time&);
};

bool newerFirst(const SnapshotRef& a, const SnapshotRef& b) {
  if (!a.time.SameInstant(b.time)) return b.time.Before(a.time);
  return std::memcmp(a.id.data(), b.id.data(), backend::ID::kSize) < 0;
}

// newest - sn <= d. Times come from the repository, so the difference is
// taken without overflow: one too large to compute is not within.
bool within(const SnapshotRef& newest, const SnapshotRef& sn, std::chrono::seconds d) {
  int64_t dsec;
  if (__builtin_sub_overflow(newest.time.sec, sn.time.sec, &dsec)) return false;
  int64_t dns = int64_t{newest.time.nsec} - sn.time.nsec;
  if (dns < 0) {
    dsec--;
    dns += 1000000000;
  }
  return dsec < d.count() || (dsec == d.count() && dns == 0);
}

std::vector<Decision> decide(std::vector<SnapshotRef> group, const RetentionPolicy& p) {
  std::sort(group.begin(), group.end(), newerFirst);
  std::vector<Decision> out;
  out.reserve(group.size());
  for (SnapshotRef& sn : group) out.push_back(Decision{std::move(sn), {}});

  // keep-last counts snapshots, so every snapshot is a bucket of its own.
  const Rule rules[] = {
      {"last", p.last, nullptr},          {"hourly", p.hourly, HourBucket},
      {"daily", p.daily, DayBucket},      {"weekly", p.weekly, WeekBucket},
      {"monthly", p.monthly, MonthBucket}, {"yearly", p.yearly, YearBucket},
  };
  for (const Rule& r : rules) {
    int64_t left = r.count;
    std::optional<int64_t> prev;
    for (Decision& d : out) {
      if (left <= 0) break;
      if (r.bucket) {
        // The first (newest) snapshot met in a bucket is the one it keeps.
        const int64_t b = r.bucket(d.snapshot.time);
        if (prev && *prev == b) continue;
        prev = b;
      }
      d.reasons.emplace_back(r.name);
      left--;
    }
  }
  if (p.within && !out.empty()) {
    const SnapshotRef& newest = out.front().snapshot;
    for (Decision& d : out) {
      if (within(newest, d.snapshot, *p.within)) d.reasons.emplace_back("within");
    }
  }
  return out;
}

}  // namespace

bool RetentionPolicy::empty() const {
  return last == 0 && hourly == 0 && daily == 0 && weekly == 0 && monthly == 0 && yearly == 0 && !within;
}

base::Result<GroupBy> ParseGroupBy(std::string_view text) {
  GroupBy g{.host = false, .dir = false};
  if (text.empty()) return g;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view word = text.substr(start, comma - start);
    bool* field = word == "host" ? &g.host : word == "dir" ? &g.dir : nullptr;
    if (!field) {
      return base::Errorf("unknown grouping %s (host, dir, or both separated by a comma)",
                          base::Quote(word).c_str());
    }
    if (*field) return base::Errorf("%s given twice", base::Quote(word).c_str());
    *field = true;
    start = comma + 1;
  }
  return g;
}

std::vector<Group> ApplyPolicy(const std::vector<SnapshotRef>& snapshots, const RetentionPolicy& policy,
                               GroupBy by, const std::vector<std::string>& hosts,
                               const std::vector<std::string>& dirs) {
  auto listed = [](const std::vector<std::string>& list, const std::string& v) {
    return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
  };
  std::map<std::pair<std::string, std::string>, std::vector<SnapshotRef>> groups;
  for (const SnapshotRef& sn : snapshots) {
    if (!listed(hosts, sn.hostname) || !listed(dirs, sn.dir)) continue;
    groups[{by.host ? sn.hostname : "", by.dir ? sn.dir : ""}].push_back(sn);
  }
  std::vector<Group> out;
  for (auto& [key, members] : groups) {
    out.push_back(Group{key.first, key.second, decide(std::move(members), policy)});
  }
  return out;
}

int64_t HourBucket(const base::Time& t) { return floorDiv(wallSeconds(t), 3600); }

int64_t DayBucket(const base::Time& t) { return wallDays(t); }

int64_t WeekBucket(const base::Time& t) {
  // Weeks run from Monday to Sunday (ISO 8601). Day 0, 1970-01-01, was a
  // Thursday, so day -3 was a Monday and every 7 days from it start a week.
  return floorDiv(wallDays(t) + 3, 7);
}

int64_t MonthBucket(const base::Time& t) {
  const CivilDate c = civilFromDays(wallDays(t));
  return c.year * 12 + (c.month - 1);
}

int64_t YearBucket(const base::Time& t) { return civilFromDays(wallDays(t)).year; }

}  // namespace kolvar
