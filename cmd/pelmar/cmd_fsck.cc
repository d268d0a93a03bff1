// The "fsck" command: checks that snapshots can be read completely: every
// tree loads and is well formed, every data blob of every file loads and
// matches its ID.
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "backend/generic.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/snapshot_arg.h"
#include "cmd/pelmar/repo_lock.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"
#include "kolvar/snapshotview.h"
#include "kolvar/tree.h"
#include "kolvar/walker.h"

namespace pelmar {

namespace {


// Data blobs already checked within one snapshot. Content is fixed by its
// hash, so a blob that passed once passes again; trees that share subtrees
// are walked once by the memoising walker.
using Checked = std::unordered_set<backend::ID, backend::IDHash>;

// What a failure of the object holding blob `id` reports: the entry's kind
// and path inside the snapshot (as ls prints it) and, where the blob list
// knows it, the type and name of the stored object, so that the damaged
// file can be found in the repository.
base::Error placed(kolvar::ContentHandler& ch, const base::Error& err, const std::string& what,
                   const char* type, const backend::ID& id) {
  auto blob = ch.bl().Find(kolvar::Blob{.ID = id});
  if (!blob.ok()) return base::Annotate(err, what);
  return base::Annotate(err, base::Sprintf("%s, %s object %s", what.c_str(), type, blob->Storage.String().c_str()));
}

base::Error fsckFile(kolvar::ContentHandler& ch, const std::string& path, const std::vector<backend::ID>& ids,
                     Checked* checked) {
  for (const backend::ID& id : ids) {
    if (checked->contains(id)) continue;
    debug("checking data blob %s\n", id.String().c_str());
    auto data = ch.Load(backend::kData, id);
    if (!data.ok()) return placed(ch, data.error(), "file " + base::Quote(path), "data", id);
    checked->insert(id);
  }
  return base::Error();
}

// Checks the tree `root` and everything below it, depth first in tree order:
// a directory's subtree is checked completely before the next node of its
// tree.
base::Error fsckTree(kolvar::ContentHandler& ch, const backend::ID& root) {
  Checked checked;
  kolvar::TreeWalker walker;
  walker.Memoize = true;
  walker.Visit = [&](const kolvar::TreeWalker::Entry& e) -> base::Result<bool> {
    const kolvar::Node& node = e.node;
    const std::string tid = e.tree.String();
    if (node.Name.empty()) return base::Errorf("node %zu of tree %s has no name", e.index, tid.c_str());
    const std::string name = base::Quote(node.Name);
    if (node.Type.empty()) return base::Errorf("node %s of tree %s has no type", name.c_str(), tid.c_str());
    if (node.Type == "dir") {
      if (node.Subtree.absent()) {
        return base::Errorf("dir node %s of tree %s has no subtree", name.c_str(), tid.c_str());
      }
      debug("checking tree %s\n", node.Subtree.String().c_str());
      return true;
    }
    if (node.Type == "file") {
      if (!node.Content) {
        return base::Errorf("file node %s of tree %s has no content", name.c_str(), tid.c_str());
      }
      TRY(fsckFile(ch, base::JoinPath(e.dir, node.Name), *node.Content, &checked));
    }
    return false;
  };
  walker.LoadFailed = [&](const std::string& dir, const backend::ID& id, const base::Error& err) {
    return placed(ch, err, dir.empty() ? std::string("top tree") : "directory " + base::Quote(dir), "tree", id);
  };
  return walker.Walk(ch, root, "");
}

base::Error fsck_snapshot(backend::Server& be, const kolvar::Key& key, const backend::ID& id) {
  debug("checking snapshot %s\n", id.String().c_str());
  // Each snapshot gets its own view, and with it its own handler, so that
  // only its own map resolves its blobs. The record is checked before its
  // map is read, so that a record without a map is named as such rather
  // than failing on the absent map ID.
  kolvar::SnapshotView::Options opts;
  opts.CheckRecord = [&id](const kolvar::Snapshot& sn) {
    if (sn.Content.absent()) return base::Errorf("snapshot %s has no content", id.String().c_str());
    if (sn.Map.absent()) return base::Errorf("snapshot %s has no map", id.String().c_str());
    return base::Error();
  };
  ASSIGN_OR_RETURN(std::shared_ptr<kolvar::SnapshotView> view, kolvar::SnapshotView::Open(be, key, id, opts));
  return fsckTree(view->content(), view->snapshot()->Content);
}

}  // namespace

namespace {

// The command's options (defaults as if none were given).
LockOptions fsckLock;

}  // namespace

void declareFsckOptions(OptionParser& p) { declareLockOptions(p, &fsckLock, LockUse::kRead); }

base::Error commandFsck(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.empty()) return base::Error::New("usage: fsck [all|snapshot-id]");
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock, lockRepository(be, key, LockUse::kRead, fsckLock));

  if (args.size() == 1 && args[0] != "all") {
    auto id = FindSnapshotArg(be, key, args[0]);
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
