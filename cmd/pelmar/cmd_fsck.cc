// The "fsck" command: checks that snapshots can be read completely: every
// tree loads and is well formed, every data blob of every file loads and
// matches its ID.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "backend/generic.h"
#include "cmd/pelmar/commands.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace pelmar {

namespace {

struct IDHash {
  size_t operator()(const backend::ID& id) const {
    size_t h;
    std::memcpy(&h, id.data(), sizeof(h));
    return h;
  }
};

// IDs already checked within one snapshot. Content is fixed by its hash, so
// a tree or blob that passed once passes again: trees that share subtrees
// (and a hostile repository can nest such sharing deeply, for exponentially
// many paths) are checked once.
struct Checked {
  std::unordered_set<backend::ID, IDHash> trees;
  std::unordered_set<backend::ID, IDHash> blobs;
};

base::Error fsckFile(kolvar::ContentHandler& ch, const std::vector<backend::ID>& ids, Checked* checked) {
  for (const backend::ID& id : ids) {
    if (checked->blobs.contains(id)) continue;
    debug("checking data blob %s\n", id.String().c_str());
    auto data = ch.Load(backend::kData, id);
    if (!data.ok()) return data.error();
    checked->blobs.insert(id);
  }
  return base::Error();
}

// Checks the tree `root` and everything below it, depth first in tree order:
// a directory's subtree is checked completely before the next node of its
// tree. The walk keeps its own stack, so no nesting depth of a hostile
// repository can exhaust the call stack.
base::Error fsckTree(kolvar::ContentHandler& ch, const backend::ID& root, Checked* checked) {
  struct Frame {
    backend::ID id;
    kolvar::TreePtr tree;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const backend::ID& id) -> base::Error {
    debug("checking tree %s\n", id.String().c_str());
    ASSIGN_OR_RETURN(kolvar::TreePtr tree, kolvar::LoadTree(ch, id));
    checked->trees.insert(id);
    stack.push_back(Frame{id, std::move(tree), 0});
    return base::Error();
  };
  TRY(enter(root));

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.tree->Nodes.size()) {
      stack.pop_back();
      continue;
    }
    const size_t i = top.next++;
    const kolvar::Node& node = *top.tree->Nodes[i];
    const std::string tid = top.id.String();
    if (node.Name.empty()) return base::Errorf("node %zu of tree %s has no name", i, tid.c_str());
    const std::string name = base::Quote(node.Name);
    if (node.Type.empty()) return base::Errorf("node %s of tree %s has no type", name.c_str(), tid.c_str());
    if (node.Type == "dir") {
      if (node.Subtree.absent()) {
        return base::Errorf("dir node %s of tree %s has no subtree", name.c_str(), tid.c_str());
      }
      // `top` may move when the stack grows; nothing of it is used below.
      if (!checked->trees.contains(node.Subtree)) TRY(enter(node.Subtree));
    } else if (node.Type == "file") {
      if (!node.Content) {
        return base::Errorf("file node %s of tree %s has no content", name.c_str(), tid.c_str());
      }
      TRY(fsckFile(ch, *node.Content, checked));
    }
  }
  return base::Error();
}

base::Error fsck_snapshot(backend::Server& be, const kolvar::Key& key, const backend::ID& id) {
  debug("checking snapshot %s\n", id.String().c_str());
  // Each snapshot gets its own handler, so that only its own map resolves
  // its blobs.
  kolvar::ContentHandler ch(be, key);
  // The record is checked before its map is read, so that a record without
  // a map is named as such rather than failing on the absent map ID.
  ASSIGN_OR_RETURN(auto sn, kolvar::LoadSnapshot(ch, id));
  if (sn->Content.absent()) return base::Errorf("snapshot %s has no content", id.String().c_str());
  if (sn->Map.absent()) return base::Errorf("snapshot %s has no map", id.String().c_str());
  ASSIGN_OR_RETURN(auto bl, kolvar::LoadBlobList(ch, sn->Map));
  ch.bl().Merge(*bl);
  Checked checked;
  return fsckTree(ch, sn->Content, &checked);
}

}  // namespace

base::Error commandFsck(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.empty()) return base::Error::New("usage: fsck [all|snapshot-id]");

  if (args.size() == 1 && args[0] != "all") {
    auto id = backend::FindSnapshot(be, args[0]);
    if (!id.ok()) {
      return base::Errorf("invalid id %s: %s", base::Quote(args[0]).c_str(), id.error().text().c_str());
    }
    return fsck_snapshot(be, key, *id);
  }

  ASSIGN_OR_RETURN(backend::IDs ids, be.List(backend::kSnapshot));
  for (const backend::ID& id : ids) TRY(fsck_snapshot(be, key, id));
  return base::Error();
}

}  // namespace pelmar
