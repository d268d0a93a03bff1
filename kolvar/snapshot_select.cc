#include "kolvar/snapshot_select.h"

namespace kolvar {

base::Result<std::vector<std::shared_ptr<Snapshot>>> LoadSnapshotRecords(ContentHandler& ch,
                                                                          const SkippedFunc& skipped) {
  ASSIGN_OR_RETURN(backend::IDs ids, ch.backend().List(backend::kSnapshot));
  std::vector<std::shared_ptr<Snapshot>> records;
  records.reserve(ids.size());
  // One after the other: a record is one small object, read in some tens of
  // microseconds from a local repository, where handing each to a pool
  // thread cost several times as much as reading it (measured with 200
  // records: 4 ms in turn, over 20 ms on 8 threads).
  for (const backend::ID& id : ids) {
    base::Result<std::shared_ptr<Snapshot>> sn = LoadSnapshot(ch, id);
    if (sn.ok()) {
      records.push_back(std::move(sn).value());
    } else if (skipped) {
      skipped(id, sn.error());
    }
  }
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
