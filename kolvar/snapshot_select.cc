#include "kolvar/snapshot_select.h"

#include <algorithm>
#include <thread>

#include "base/pipeline.h"
#include "base/workerpool.h"

namespace kolvar {

namespace {

// Records read at once: each is one small object, so a few readers hide
// the latency of the backend (a remote one above all) without many threads.
constexpr unsigned kMaxRecordLoaders = 8;

}  // namespace

base::Result<std::vector<std::shared_ptr<Snapshot>>> LoadSnapshotRecords(ContentHandler& ch,
                                                                          const SkippedFunc& skipped) {
  ASSIGN_OR_RETURN(backend::IDs ids, ch.backend().List(backend::kSnapshot));
  std::vector<std::shared_ptr<Snapshot>> records;
  if (ids.empty()) return records;
  records.reserve(ids.size());

  unsigned loaders = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxRecordLoaders);
  loaders = std::min<unsigned>(loaders, static_cast<unsigned>(ids.size()));
  base::WorkerPool pool(static_cast<int>(loaders));
  TRY(base::ForEachOrdered(
      pool, ids.size(), 2 * loaders, [&](size_t i) { return LoadSnapshot(ch, ids[i]); },
      [&](size_t i, base::Result<std::shared_ptr<Snapshot>>&& sn) {
        if (sn.ok()) {
          records.push_back(std::move(sn).value());
        } else if (skipped) {
          skipped(ids[i], sn.error());
        }
        return base::Error();
      }));
  return records;
}

bool SnapshotMatch::Matches(const Snapshot& sn) const {
  if (hostname && sn.Hostname != *hostname) return false;
  if (dir && sn.Dir != *dir) return false;
  return true;
}

std::shared_ptr<Snapshot> Newest(const std::vector<std::shared_ptr<Snapshot>>& records,
                                 const SnapshotMatch& match) {
  std::shared_ptr<Snapshot> best;
  for (const std::shared_ptr<Snapshot>& sn : records) {
    if (!match.Matches(*sn)) continue;
    if (!best || best->Time.Before(sn->Time) ||
        (best->Time.SameInstant(sn->Time) && best->ID().Compare(sn->ID()) > 0)) {
      best = sn;
    }
  }
  return best;
}

}  // namespace kolvar
