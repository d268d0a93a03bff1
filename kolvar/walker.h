// TreeWalker: walks a snapshot's trees depth first in tree order, each
// directory's subtree completely before the next node of its tree, the way
// fsck checks, ls lists and the restorer restores.
//
// Trees come from the repository, which is outside input: the walk keeps its
// own stack, so no nesting depth can exhaust the thread's stack, and holds
// one path buffer that each level cuts back to its own length, so memory
// grows with the depth, not with its square. With Memoize, a subtree ID seen
// before is not walked again: trees that share subtrees (which a hostile
// repository can nest for exponentially many paths) cost their distinct
// trees only.
//
// Thread safety: a walker is used by one thread; the content handler it
// loads through may be shared.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backend/id.h"
#include "base/error.h"
#include "kolvar/contenthandler.h"
#include "kolvar/tree.h"

namespace kolvar {

class TreeWalker {
 public:
  // One node met by the walk. `dir` is the path of the directory holding it
  // (the prefix given to Walk for the top tree's nodes, else the prefix and
  // the names down to it joined by "/"); `tree` and `index` say where the
  // node is stored. `owner` holds that tree: a caller whose work on the
  // node outlives the visit (a restore writing files on other threads)
  // keeps a copy, and with it the node.
  struct Entry {
    const std::string& dir;
    const backend::ID& tree;
    size_t index;
    const Node& node;
    const std::shared_ptr<const Tree>& owner;
  };

  // Called for every node in walk order. Returning true for a directory
  // node walks its Subtree next (before the node after it); false goes on
  // with the next node; an error ends the walk with it.
  std::function<base::Result<bool>(const Entry&)> Visit;

  // Called once for every Visit that returned true, when that subtree is
  // done: `err` is empty when it was walked completely (or skipped by
  // Memoize), else the error that ended it (from Visit, Leave or LoadFailed
  // below it). Returning success goes on with the node after the directory,
  // so a failure below may be passed over here; an error ends the subtree
  // above in turn. Null: errors end the whole walk unchanged.
  std::function<base::Error(const Entry&, const base::Error& err)> Leave;

  // Called with each tree when it has been loaded, before any of its nodes
  // is visited (Visit for them follows in order). Null: nothing.
  std::function<void(const Tree&)> Loaded;

  // Called when a tree cannot be loaded, with the path of its directory
  // (the prefix for the top tree). Returning success passes the tree over
  // as if empty; an error ends the walk. Null: the load error ends the walk.
  std::function<base::Error(const std::string& dir, const backend::ID& id, const base::Error& err)> LoadFailed;

  // Walk each distinct subtree ID once.
  bool Memoize = false;

  // With Memoize: called before a tree is loaded; true walks it, false
  // passes it over as walked before. It takes the place of the walker's own
  // record of this walk, so that a caller can carry one record over several
  // walks (prune reads each tree once however many snapshots share it).
  // Null: the walker's own record.
  std::function<bool(const backend::ID& id)> FirstVisit;

  // Walks the tree `root` and everything below it.
  base::Error Walk(ContentHandler& ch, const backend::ID& root, const std::string& prefix);
};

}  // namespace kolvar
