#include "kolvar/treecompare.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace kolvar {

namespace {

bool sameTime(const base::Time& a, const base::Time& b) {
  return a.sec == b.sec && a.nsec == b.nsec && a.offset == b.offset;
}

// One side of a level: a tree's nodes in name order and how far the walk
// has come through them. A side with no tree (one-sided levels) is empty.
struct Side {
  std::shared_ptr<const Tree> tree;
  // For a tree not stored in order: its nodes sorted (stable, so repeats
  // keep their stored order). Empty for a sorted tree, whose own order is
  // used.
  std::vector<const Node*> order;
  size_t next = 0;

  size_t size() const { return tree ? tree->Nodes.size() : 0; }
  const Node* peek() const {
    if (next == size()) return nullptr;
    return order.empty() ? tree->Nodes[next].get() : order[next];
  }
};

base::Result<Side> loadSide(const TreeComparer::Loader& load, const backend::ID& id) {
  Side s;
  ASSIGN_OR_RETURN(s.tree, load(id));
  if (!s.tree->sorted()) {
    s.order.reserve(s.tree->Nodes.size());
    for (const NodePtr& n : s.tree->Nodes) s.order.push_back(n.get());
    std::stable_sort(s.order.begin(), s.order.end(), [](const Node* x, const Node* y) {
      return std::string_view(x->Name) < std::string_view(y->Name);
    });
  }
  return s;
}

}  // namespace

bool SameNode(const Node& a, const Node& b) {
  return a.Name == b.Name && a.Type == b.Type && a.Mode == b.Mode && sameTime(a.ModTime, b.ModTime) &&
         sameTime(a.AccessTime, b.AccessTime) && sameTime(a.ChangeTime, b.ChangeTime) && a.UID == b.UID &&
         a.GID == b.GID && a.User == b.User && a.Group == b.Group && a.Inode == b.Inode && a.Size == b.Size &&
         a.Links == b.Links && a.LinkTarget == b.LinkTarget && a.Device == b.Device &&
         a.Content == b.Content && a.Subtree == b.Subtree;
}

base::Error TreeComparer::Compare(const Loader& load_before, const backend::ID& before,
                                  const Loader& load_after, const backend::ID& after,
                                  const std::string& prefix) {
  if (before == after) return base::Error();
  struct Level {
    Side a, b;
    size_t path_len;  // of `path` naming this level's directory
  };
  std::string path = prefix.empty() ? std::string() : base::CleanPath(prefix);
  std::vector<Level> stack;
  {
    Level top{.path_len = path.size()};
    ASSIGN_OR_RETURN(top.a, loadSide(load_before, before));
    ASSIGN_OR_RETURN(top.b, loadSide(load_after, after));
    stack.push_back(std::move(top));
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    path.resize(level.path_len);
    const Node* x = level.a.peek();
    const Node* y = level.b.peek();
    if (!x && !y) {
      stack.pop_back();
      continue;
    }
    // Names compare as unsigned bytes (std::char_traits<char>).
    const int cmp = !x ? 1 : !y ? -1 : std::string_view(x->Name).compare(y->Name);
    const Node* old_node = cmp <= 0 ? x : nullptr;
    const Node* new_node = cmp >= 0 ? y : nullptr;
    if (old_node) level.a.next++;
    if (new_node) level.b.next++;
    if (old_node && new_node && SameNode(*old_node, *new_node)) continue;

    const Kind kind = !old_node ? Kind::kAdded : !new_node ? Kind::kRemoved : Kind::kChanged;
    ASSIGN_OR_RETURN(bool descend, Visit(Change{kind, path, old_node, new_node}));
    const bool old_dir = old_node && old_node->Type == "dir";
    const bool new_dir = new_node && new_node->Type == "dir";
    if (!descend || (!old_dir && !new_dir)) continue;
    // The same subtree on both sides: nothing below differs.
    if (old_dir && new_dir && old_node->Subtree == new_node->Subtree) continue;

    Level sub;
    if (old_dir) {
      ASSIGN_OR_RETURN(sub.a, loadSide(load_before, old_node->Subtree));
    }
    if (new_dir) {
      ASSIGN_OR_RETURN(sub.b, loadSide(load_after, new_node->Subtree));
    }
    if (!path.empty() && path != "/") path += '/';
    path += old_node ? old_node->Name : new_node->Name;
    sub.path_len = path.size();
    stack.push_back(std::move(sub));  // `level` is not used after this
  }
  return base::Error();
}

base::Error TreeComparer::Compare(SnapshotView& before, SnapshotView& after) {
  return Compare([&before](const backend::ID& id) { return before.LoadTree(id); }, before.snapshot()->Content,
                 [&after](const backend::ID& id) { return after.LoadTree(id); }, after.snapshot()->Content);
}

}  // namespace kolvar
