/*
 * Adds up files and chunk sizes over an in-memory tree, taking directories in stack order since
 * sums need no order.
 */
#include "kolvar/treetotals.h"

#include <vector>

namespace kolvar {

TreeTotals SavedTreeTotals(const Tree& top, const BlobList& bl) {
  TreeTotals t;
  std::vector<const Tree*> stack = {&top};
  while (!stack.empty()) {
    const Tree* tree = stack.back();
    stack.pop_back();
    for (const NodePtr& n : tree->Nodes) {
      // Borrowed pointer: `top` keeps its subtrees alive meanwhile.
      if (n->Type == "dir" && n->Tree) stack.push_back(n->Tree.get());
      if (n->Type != "file") continue;
      t.files++;
      // Without a content list the file still counts in `files`.
      if (!n->Content) continue;
      for (const backend::ID& id : *n->Content) {
        if (base::Result<Blob> b = bl.Find(Blob{.ID = id}); b.ok()) t.content_bytes += b->Size;
      }
    }
  }
  return t;
}

}  // namespace kolvar
