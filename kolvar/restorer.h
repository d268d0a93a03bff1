// Restorer: writes the contents of one snapshot into a directory, walking
// its trees from the top in name order and recreating every node with
// Node::CreateAt, parents before their children.
//
// The repository is outside input: a damaged or hostile snapshot must never
// make a restore write outside its target directory. Node names that are
// empty, ".", "..", or hold "/" or a NUL byte, and a second node of a name
// already seen in the same directory, are refused through the Error callback
// (annotated "create node"); a directory is descended into only when what
// stands at its path is a real directory, never a symbolic link.
//
// Thread safety: one restore runs in the calling thread; a Restorer is used
// by one thread at a time.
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
#include "kolvar/tree.h"

namespace kolvar {

// Blobs of small files (under kSmallAheadSize bytes) loaded ahead of the
// one being written.
inline constexpr size_t kSmallAhead = 16;
inline constexpr uint64_t kSmallAheadSize = 512 * 1024;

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

  const std::shared_ptr<kolvar::Snapshot>& Snapshot() const { return sn_; }

 private:
  friend base::Result<std::unique_ptr<Restorer>> NewRestorer(backend::Server& be, const Key& key,
                                                             const backend::ID& snapshot_id);
  Restorer(backend::Server& be, const Key& key) : ch_(be, key) {}

  ContentHandler ch_;
  std::shared_ptr<kolvar::Snapshot> sn_;
};

// A restorer for the snapshot stored under `snapshot_id`, with callbacks that
// restore everything and pass every failure over silently.
base::Result<std::unique_ptr<Restorer>> NewRestorer(backend::Server& be, const Key& key,
                                                    const backend::ID& snapshot_id);

}  // namespace kolvar
