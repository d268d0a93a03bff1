// Restorer: writes the contents of one snapshot into a directory, walking
// its trees from the top in name order. Directories are made as the walk
// meets them (parents before their children) with permission bits 0700;
// every other node is made, filled and given its metadata by a pool of
// workers, several at once; a directory's owner, permission bits and times
// are set once everything below it is done, so that they are the recorded
// ones. Each RestoreTo is one RestoreRun (restore_run.h), whose stages are
// described there.
//
// Failures reach the Error callback on the calling thread, in walk order,
// exactly as a restore of one node at a time would report them: a failure
// the callback turns into an error ends the directory holding the node
// (reported once more at every directory above, annotated "restore
// subtree"), and what was below it in walk order is neither reported nor
// given metadata. Nodes after the failing one that were already handed to
// the workers may have been made by then.
//
// The repository is outside input: a damaged or hostile snapshot must never
// make a restore write outside its target directory. Node names that are
// empty, ".", "..", or hold "/" or a NUL byte, and a second node of a name
// already seen in the same directory, are refused through the Error callback
// (annotated "create node"); a directory is descended into only when what
// stands at its path is a real directory, never a symbolic link.
//
// Thread safety: a Restorer is used by one thread at a time. Error and Filter
// are called on that thread only; the workers share the content handler of
// the restorer's snapshot view.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/snapshotview.h"
#include "kolvar/tree.h"

namespace kolvar {

// Nodes other than directories are made by a pool of workers, in walk
// order and several at once: at least kRestoreMinWorkers, about one per CPU
// up to kRestoreMaxWorkers, and at least as many as the backend wants loads
// in flight (Server::InFlight, capped at kRestoreMaxWorkers), since each
// worker loads the blobs of the file it writes. kRestoreAhead times as many
// nodes are handed out ahead of the oldest one not yet done, so that a slow
// node does not leave the workers waiting for the walk.
inline constexpr int kRestoreMinWorkers = 4;
inline constexpr int kRestoreMaxWorkers = 64;
inline constexpr size_t kRestoreAhead = 256;
// Directories the walk has left whose nodes are not all taken up yet: each
// keeps its descriptor open, so the walk waits beyond this many.
inline constexpr size_t kRestoreLeftDirs = 256;
// Files of several blobs hold a few loaded chunks each: at most this many
// are written at once, which bounds the restore's memory.
inline constexpr int kRestoreLargeFiles = 4;

// How often a restore syncs its target in the background.
inline constexpr std::chrono::milliseconds kRestoreSyncInterval{100};

// The kind of the errors with which the restorer refuses a node before
// making anything for it (an unsafe or repeated name): Is(ErrNodeRefused)
// tells them from failures to make a node. Text "node refused".
extern const base::Error ErrNodeRefused;

class Restorer {
 public:
  // Called for every failure the restore can pass over: returning success
  // skips the failed node and goes on, an error ends the restore with it.
  // `node` is null for a tree that could not be loaded.
  using ErrorFunc = std::function<base::Error(const std::string& path, const Node* node, const base::Error& err)>;
  // Returning false skips the node and, for a directory, everything below it.
  using FilterFunc = std::function<bool(const std::string& path, const Node& node)>;

  ErrorFunc Error;
  FilterFunc Filter;

  // Creates `dir` (with missing parents, mode 0700) and restores the
  // snapshot into it. The target's file system is synced every
  // kRestoreSyncInterval while files are written and once more when the
  // walk succeeds; a failure of any sync ("sync DIR: ...") fails the restore.
  base::Error RestoreTo(const std::string& dir);

  const std::shared_ptr<kolvar::Snapshot>& Snapshot() const { return view_->snapshot(); }

 private:
  friend std::unique_ptr<Restorer> NewRestorer(std::shared_ptr<SnapshotView> view);
  explicit Restorer(std::shared_ptr<SnapshotView> view) : view_(std::move(view)) {}

  std::shared_ptr<SnapshotView> view_;
};

// A restorer for the snapshot stored under `snapshot_id`, with callbacks that
// restore everything and pass every failure over silently. Opening the
// snapshot fails annotated "load snapshot for restorer".
base::Result<std::unique_ptr<Restorer>> NewRestorer(backend::Server& be, const Key& key,
                                                    const backend::ID& snapshot_id);
// The same for a snapshot opened already, whose view (and with it the
// content handler) the restorer shares.
std::unique_ptr<Restorer> NewRestorer(std::shared_ptr<SnapshotView> view);

}  // namespace kolvar
