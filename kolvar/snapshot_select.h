// Choosing snapshots by what their records say rather than by their IDs:
// every snapshot record of a repository, and the newest of them, of one host
// and directory or of the whole repository. For "latest" as a snapshot
// argument, and for commands that list or group snapshots.
//
// Only the records are read (one small object each); their maps are not, so
// choosing among many snapshots costs far less than loading any one of them
// for a restore or a backup.
//
// Thread safety: LoadSnapshotRecords reads through the handler on the
// calling thread; Newest is a pure function.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/id.h"
#include "base/error.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"

namespace kolvar {

// Called, in listing order, for a snapshot whose
// record cannot be read; the snapshot is then left out.
using SkippedFunc = std::function<void(const backend::ID& id, const base::Error& err)>;

// The record of every snapshot of the repository in the backend's listing
// order, each with its ID set and without its map. Unreadable records are
// handed to `skipped` (may be null) and left out. Only a failed listing is
// an error.
base::Result<std::vector<std::shared_ptr<Snapshot>>> LoadSnapshotRecords(ContentHandler& ch,
                                                                          const SkippedFunc& skipped);

// Which snapshots count: those whose Hostname and Dir equal the given texts;
// a field left unset matches every snapshot.
struct SnapshotMatch {
  std::optional<std::string> hostname;
  std::optional<std::string> dir;

  bool Matches(const Snapshot& sn) const;
};

// The matching record with the latest Time (compared as instants, whatever
// zone each carries); of records with equal times, the one whose ID sorts
// last, so the choice does not depend on the listing order. Null when none
// matches.
std::shared_ptr<Snapshot> Newest(const std::vector<std::shared_ptr<Snapshot>>& records,
                                 const SnapshotMatch& match);

}  // namespace kolvar
