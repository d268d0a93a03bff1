// Retention policy: which snapshots `forget` keeps. Snapshots are grouped
// (by default by host name and directory), and within each group a snapshot
// stays when any rule keeps it:
//
//   last N      the N newest snapshots;
//   hourly N    the newest snapshot of each of the N most recent hours that
//   daily N     hold a snapshot (days, ISO weeks, months, years likewise),
//   weekly N    counted back from the group's newest snapshot, not from now;
//   monthly N   an hour or day is the one on the wall clock of the zone the
//   yearly N    snapshot's time carries;
//   within D    every snapshot at most D older than the group's newest.
//
// Everything here is pure: the caller lists the snapshots and acts on the
// decisions.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/id.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace kolvar {

// What a policy looks at of one snapshot.
struct SnapshotRef {
  backend::ID id;
  base::Time time;
  std::string hostname;
  std::string dir;
};

struct RetentionPolicy {
  int64_t last = 0;
  int64_t hourly = 0;
  int64_t daily = 0;
  int64_t weekly = 0;
  int64_t monthly = 0;
  int64_t yearly = 0;
  std::optional<std::chrono::seconds> within;

  // No rule that keeps anything: every count 0 and no `within`. Such a
  // policy would remove every snapshot, so forget refuses it.
  bool empty() const;
};

// Which fields make a group: "host,dir" (the default), "host", "dir", or ""
// (all snapshots in one group).
struct GroupBy {
  bool host = true;
  bool dir = true;
};

// Parses a comma-separated list of "host" and "dir" (each at most once), or
// the empty text.
base::Result<GroupBy> ParseGroupBy(std::string_view text);

// The verdict on one snapshot: the rules that keep it ("last", "hourly",
// "daily", "weekly", "monthly", "yearly", "within", in that order), none
// when it is removed.
struct Decision {
  SnapshotRef snapshot;
  std::vector<std::string> reasons;
  bool keep() const { return !reasons.empty(); }
};

struct Group {
  // The values the group shares; only those the grouping uses are set.
  std::string hostname;
  std::string dir;
  std::vector<Decision> decisions;  // newest first (equal times: by ID)
};

// Applies `policy` to every group of the snapshots that pass the filters:
// with `hosts` non-empty only snapshots of those host names are considered,
// with `dirs` non-empty only those of those directories (compared as
// written); snapshots not considered appear in no group and are kept.
// Groups come in ascending order of host name, then directory.
std::vector<Group> ApplyPolicy(const std::vector<SnapshotRef>& snapshots, const RetentionPolicy& policy,
                               GroupBy by, const std::vector<std::string>& hosts,
                               const std::vector<std::string>& dirs);

// The bucket keys of the rules, exposed for tests: the wall-clock hour,
// day, ISO week, month and year of `t` in the zone it carries, each as one
// number that differs exactly when the bucket differs.
int64_t HourBucket(const base::Time& t);
int64_t DayBucket(const base::Time& t);
int64_t WeekBucket(const base::Time& t);
int64_t MonthBucket(const base::Time& t);
int64_t YearBucket(const base::Time& t);

}  // namespace kolvar
