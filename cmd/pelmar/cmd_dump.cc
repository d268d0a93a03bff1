// The "dump" command: writes the content of one file of a snapshot to
// standard output, as it was backed up, for `pelmar dump latest etc/fstab`.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/generic.h"
#include "base/pipeline.h"
#include "base/strings.h"
#include "base/workerpool.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/snapshot_arg.h"
#include "cmd/pelmar/table.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace pelmar {

namespace {

// Chunks loaded ahead of the one being written, and by how many threads.
constexpr size_t kLookAhead = 8;
constexpr int kLoaders = 4;

// The names of `path` as ls prints it ("me/src/main.c"); a leading "/",
// repeated slashes and "." names are dropped.
std::vector<std::string> pathNames(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = slash + 1;
  }
  return names;
}

// The node at `path` below the top tree `root`, looked up name by name.
base::Result<kolvar::NodePtr> findNode(kolvar::ContentHandler& ch, const backend::ID& root, const std::string& path) {
  const std::vector<std::string> names = pathNames(path);
  if (names.empty()) return base::Errorf("%s names no entry", base::Quote(path).c_str());
  backend::ID tree_id = root;
  std::string walked;
  for (size_t i = 0; i < names.size(); i++) {
    ASSIGN_OR_RETURN(kolvar::TreePtr tree, kolvar::LoadTree(ch, tree_id));
    base::Result<kolvar::Node*> node = tree->Find(names[i]);
    walked = base::JoinPath(walked, names[i]);
    if (!node.ok()) {
      if (node.error().Is(kolvar::ErrNodeNotFound)) {
        return base::Errorf("%s is not in the snapshot", base::Quote(walked).c_str());
      }
      return node.error();
    }
    if (i + 1 == names.size()) {
      // Copied out of the tree, which goes away with this scope.
      auto copy = std::make_unique<kolvar::Node>();
      copy->Name = (*node)->Name;
      copy->Type = (*node)->Type;
      copy->Size = (*node)->Size;
      copy->Content = (*node)->Content;
      return copy;
    }
    if ((*node)->Type != "dir") return base::Errorf("%s is not a directory", base::Quote(walked).c_str());
    if ((*node)->Subtree.absent()) return base::Errorf("%s has no tree in the snapshot", base::Quote(walked).c_str());
    tree_id = (*node)->Subtree;
  }
  return base::Error::New("unreachable");
}

}  // namespace

base::Error commandDump(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Error::New("usage: dump ID PATH");
  base::Result<backend::ID> id = FindSnapshotArg(be, key, args[0]);
  if (!id.ok()) return base::Errorf("invalid id %s: %s", base::Quote(args[0]).c_str(), id.error().text().c_str());

  kolvar::ContentHandler ch(be, key);
  ASSIGN_OR_RETURN(std::shared_ptr<kolvar::Snapshot> sn, ch.LoadSnapshot(*id));
  ASSIGN_OR_RETURN(kolvar::NodePtr node, findNode(ch, sn->Content, args[1]));
  const std::string shown = base::Quote(args[1]);
  if (node->Type == "dir") return base::Errorf("%s is a directory, not a file", shown.c_str());
  if (node->Type != "file") return base::Errorf("%s is a %s, not a file", shown.c_str(), node->Type.c_str());
  if (!node->Content) return base::Errorf("%s has no content in the snapshot", shown.c_str());

  // Written in order while the next chunks are loaded and checked.
  const std::vector<backend::ID>& blobs = *node->Content;
  if (blobs.empty()) return FlushOutput(stdout);
  base::WorkerPool pool(std::min<int>(kLoaders, static_cast<int>(blobs.size())));
  TRY(base::ForEachOrdered(
      pool, blobs.size(), kLookAhead, [&](size_t i) { return ch.Load(backend::kData, blobs[i]); },
      [&](size_t, base::Result<std::string>&& data) -> base::Error {
        if (!data.ok()) return data.error();
        if (std::fwrite(data->data(), 1, data->size(), stdout) != data->size()) return FlushOutput(stdout);
        return base::Error();
      }));
  return FlushOutput(stdout);
}

}  // namespace pelmar
