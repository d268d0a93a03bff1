// TreeComparer: walks two trees side by side, name by name, and reports
// where they differ: a node only in the old tree (removed), only in the new
// one (added), or in both under one name with any recorded field different
// (changed). A directory in both whose subtree ID is the same in both holds
// the same entries, so it is never loaded: comparing two snapshots that
// differ in one file loads only the trees on that file's path.
//
//   kolvar::TreeComparer cmp;
//   cmp.Visit = [](const kolvar::TreeComparer::Change& c) -> base::Result<bool> {
//     print(c);
//     return true;  // and compare below it
//   };
//   TRY(cmp.Compare(*yesterday, *today));  // two SnapshotViews
//
// Order: depth first, in ascending byte order of the names; a directory's
// change comes right before the changes below it. Trees whose stored order
// is not sorted (another writer's) are compared in sorted order; a name
// that repeats in a tree pairs with the same name's repeats on the other
// side in stored order, the rest counting as added or removed.
//
// Trees come from the repository, which is outside input: the walk keeps its
// own stack, so no nesting depth exhausts the thread's stack, and holds the
// two trees of each level it is in, not more.
//
// Thread safety: a comparer is used by one thread; the loaders may be
// shared.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/id.h"
#include "base/error.h"
#include "kolvar/snapshotview.h"
#include "kolvar/tree.h"

namespace kolvar {

class TreeComparer {
 public:
  enum class Kind { kAdded, kRemoved, kChanged };

  struct Change {
    Kind kind;
    // The directory holding the entry, as ls prints it: the prefix given to
    // Compare, then the names below it joined by "/".
    const std::string& dir;
    const Node* before;  // null for kAdded
    const Node* after;   // null for kRemoved

    const std::string& name() const { return before ? before->Name : after->Name; }
  };

  // Loads a tree by its plaintext ID (SnapshotView::LoadTree, say).
  using Loader = std::function<base::Result<std::shared_ptr<const Tree>>(const backend::ID&)>;

  // Called for every difference in order. Returning true for a change that
  // involves a directory descends: below a directory on both sides whose
  // subtrees differ the two subtrees are compared; below a directory on one
  // side only (added, removed, or a type changed from or to a directory)
  // every entry is reported as added or removed. False skips what is below;
  // an error ends the comparison with it.
  std::function<base::Result<bool>(const Change&)> Visit;

  // Compares the tree `before` (loaded through `load_before`) with the tree
  // `after` (through `load_after`). Equal root IDs load nothing. The first
  // error of a load or of Visit ends it.
  base::Error Compare(const Loader& load_before, const backend::ID& before, const Loader& load_after,
                      const backend::ID& after, const std::string& prefix = "");

  // Compares the top trees of two snapshots, each read through its view.
  base::Error Compare(SnapshotView& before, SnapshotView& after);
};

// Whether two nodes record the same: every field the tree format stores
// (times to the nanosecond with their zone offsets), the subtree ID of a
// directory and the content list of a file included.
bool SameNode(const Node& a, const Node& b);

}  // namespace kolvar
