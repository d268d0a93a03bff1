// Prune: removes the objects no remaining snapshot needs.
//
// What is needed is found by walking the trees of every snapshot, not by
// trusting maps (a map may be incomplete or damaged, and maps hold records
// of other snapshots' blobs too). Each snapshot is read as a reader of it
// reads it: its trees and data resolved through its own map. Every tree is
// read once per run, however many snapshots share it.
//
// Kept: the map of every snapshot; for every tree and data blob reachable
// from a snapshot, the stored object its map names (and the object any
// other snapshot's map names for it). Removed, in this order: maps named by
// no snapshot, then the tree and data objects nothing keeps, then temporary
// files older than a day. Objects stored after prune listed the repository
// are never removed. A snapshot that cannot be read completely (its record,
// its map, a tree, or a data blob its map does not resolve or whose object
// is missing) stops prune before anything is removed: pruning around damage
// would destroy what a repair may still need.
//
// Prune must run under an exclusive lock (kolvar/lock.h); in addition it
// checks just before removing that no snapshot or map appeared since it
// listed the repository.
//
// Thread safety: one call at a time per repository (the lock sees to it);
// the callbacks run on the calling thread, except while_removing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "backend/interface.h"
#include "base/error.h"
#include "kolvar/key.h"

namespace kolvar {

struct PruneCounts {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

struct PruneReport {
  size_t snapshots = 0;   // walked
  size_t trees_read = 0;  // distinct trees read
  PruneCounts kept_maps, removed_maps;
  PruneCounts kept_trees, removed_trees;
  PruneCounts kept_data, removed_data;
  PruneCounts kept_tmp, removed_tmp;
  bool dry_run = false;
};

struct PruneOptions {
  bool dry_run = false;  // report what would be removed; remove nothing
  // Temporary files at least this old (by modification time) are removed;
  // younger ones may belong to a store that is still running.
  std::chrono::seconds tmp_age = std::chrono::hours(24);
  // Called once everything is known, just before the first removal (an
  // error stops prune with it and nothing is removed), and again before the
  // removals of each later step: trees and data, temporary files (the
  // lock's Check).
  std::function<base::Error()> before_removing;
  // Called before each single removal, from the threads that remove; an
  // error stops prune where it is (the lock's CheckRecent: a prune that was
  // stopped for longer than its lock stays fresh removes nothing more once
  // it goes on).
  std::function<base::Error()> while_removing;
};

base::Result<PruneReport> Prune(backend::Server& be, const Key& key, const PruneOptions& opts);

}  // namespace kolvar
