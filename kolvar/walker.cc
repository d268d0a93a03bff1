#include "kolvar/walker.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/strings.h"

namespace kolvar {
namespace {


const base::Error errAbsentTree = base::Error::New("tree ID is absent");

}  // namespace

base::Error TreeWalker::Walk(ContentHandler& ch, const backend::ID& root, const std::string& prefix) {
  struct Level {
    backend::ID id;
    std::shared_ptr<const Tree> tree;
    size_t next = 0;
    size_t path_len = 0;  // length of `path` naming this level's directory
  };
  std::unordered_set<backend::ID, backend::IDHash> seen;
  std::string path = prefix.empty() ? std::string() : base::CleanPath(prefix);
  std::vector<Level> stack;

  // Pushes the tree `id` for the directory `path` names now; false when it
  // is not walked (seen before, or a load failure passed over).
  auto enter = [&](const backend::ID& id) -> base::Result<bool> {
    if (Memoize && !(FirstVisit ? FirstVisit(id) : seen.insert(id).second)) return false;
    // LoadTree gives an empty tree for the absent ID; a walk meets one only
    // in a damaged record, which must not pass for an empty directory.
    base::Result<TreePtr> tree = id.absent() ? base::Result<TreePtr>(errAbsentTree) : LoadTree(ch, id);
    if (!tree.ok()) {
      if (!LoadFailed) return tree.error();
      TRY(LoadFailed(path, id, tree.error()));
      return false;
    }
    stack.push_back(Level{id, std::move(tree).value(), 0, path.size()});
    if (Loaded) Loaded(*stack.back().tree);
    return true;
  };

  // Ends the level on top of the stack, which the directory node last
  // visited one level up led to, with `err` (empty: walked completely).
  // Returns Leave's verdict: an error then ends the level above.
  auto finish = [&](const base::Error& err) -> base::Error {
    stack.pop_back();
    Level& up = stack.back();
    path.resize(up.path_len);
    const size_t i = up.next - 1;
    if (Leave) return Leave(Entry{path, up.id, i, *up.tree->Nodes[i], up.tree}, err);
    return err;
  };

  ASSIGN_OR_RETURN(bool entered, enter(root));
  if (!entered) return base::Error();
  for (;;) {
    Level& top = stack.back();
    path.resize(top.path_len);
    base::Error err;  // set: ends the level on top
    if (top.next == top.tree->Nodes.size()) {
      if (stack.size() == 1) return base::Error();
      err = finish(base::Error());
    } else {
      const size_t i = top.next++;
      const size_t len = top.path_len;
      const backend::ID id = top.id;
      // Nodes stay where they are when the stack grows: the tree is owned
      // through a pointer.
      const std::shared_ptr<const Tree> owner = top.tree;
      const Node& node = *owner->Nodes[i];
      base::Result<bool> descend = Visit(Entry{path, id, i, node, owner});
      if (!descend.ok()) {
        err = descend.error();
      } else if (*descend) {
        if (!path.empty() && path != "/") path += '/';
        path += node.Name;
        base::Result<bool> walked = enter(node.Subtree);
        if (walked.ok() && *walked) continue;
        // Not walked (seen, or passed over): the subtree is done at once.
        path.resize(len);
        const base::Error sub = walked.ok() ? base::Error() : walked.error();
        err = Leave ? Leave(Entry{path, id, i, node, owner}, sub) : sub;
      }
    }
    while (err) {
      if (stack.size() == 1) return err;
      err = finish(err);
    }
  }
}

}  // namespace kolvar
