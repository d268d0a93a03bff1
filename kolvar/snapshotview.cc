/*
 * Answers path lookups, directory listings and file reads on one snapshot. Open merges the
 * snapshot's map into the view's handler before handing the view out, and trees and chunks are
 * loaded through that handler. Lookup starts at Top and goes down through LoadTree, one tree per
 * name; the Entry it returns is what List and OpenFile start from. The mutex guards just the top
 * tree and the loader pool, both made on first use, and is not held while a tree is loaded.
 * NodeStat stands apart and turns a node into a struct stat.
 */
#include "kolvar/snapshotview.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/strings.h"

namespace kolvar {

const base::Error ErrPathNotFound = base::Error::New("not in the snapshot");
const base::Error ErrNotDirectory = base::Error::New("not a directory");

namespace {

// The names of `path` in order: empty names (a leading "/", repeated
// slashes) and "." are dropped.
template <typename F>
base::Error eachName(std::string_view path, F&& f) {
  // For "me//src/" the calls are f("me") and f("src"). The last piece sets start to path.size() +
  // 1, which ends the loop, so an empty path takes one turn with an empty name and calls nothing.
  // The first error from f ends the walk.
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") TRY(f(name));
    start = slash + 1;
  }
  return base::Error();
}

base::Error noTree(const std::string& path) {
  return base::Errorf("%s has no tree in the snapshot", base::Quote(path).c_str());
}

}  // namespace

SnapshotView::SnapshotView(backend::Server& be, const Key& key, const Options& opts)
    : ch_(be, key), trees_(opts.tree_cache_nodes), chunks_(opts.chunk_cache_bytes) {}

// pool_ is declared last and so destroyed first, while the handler and the caches still exist.
// Keep that order when adding members.
SnapshotView::~SnapshotView() = default;

base::Result<std::shared_ptr<SnapshotView>> SnapshotView::Open(backend::Server& be, const Key& key,
                                                               const backend::ID& id, const Options& opts) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<SnapshotView> view(new SnapshotView(be, key, opts));
  ASSIGN_OR_RETURN(view->sn_, kolvar::LoadSnapshot(view->ch_, id));
  if (opts.CheckRecord) TRY(opts.CheckRecord(*view->sn_));
  ASSIGN_OR_RETURN(std::shared_ptr<BlobList> bl, LoadBlobList(view->ch_, view->sn_->Map));
  // The merge must come before the move below, which empties bl.
  view->ch_.bl().Merge(*bl);
  view->sn_->bl = std::move(bl);
  return view;
}

base::Result<std::shared_ptr<const Tree>> SnapshotView::Top() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (top_) return top_;
  }
  // Read outside the lock: two first callers may both read it.
  ASSIGN_OR_RETURN(TreePtr tree, kolvar::LoadTree(ch_, sn_->Content));
  // Of two racing callers the later one finds top_ set and drops its own copy, so both return the
  // same tree.
  std::lock_guard<std::mutex> lock(mu_);
  if (!top_) top_ = std::move(tree);
  return top_;
}

base::Result<std::shared_ptr<const Tree>> SnapshotView::LoadTree(const backend::ID& id) {
  if (std::shared_ptr<const Tree> hit = trees_.Get(id)) return hit;
  ASSIGN_OR_RETURN(TreePtr tree, kolvar::LoadTree(ch_, id));
  std::shared_ptr<const Tree> loaded = std::move(tree);
  // An empty tree is charged as one node, so that it too counts against the cache's limit.
  trees_.Put(id, loaded, std::max<size_t>(1, loaded->Nodes.size()));
  return loaded;
}

base::Result<SnapshotView::Entry> SnapshotView::Lookup(std::string_view path) {
  Entry e;
  std::shared_ptr<const Tree> tree;  // the tree holding the next name
  TRY(eachName(path, [&](std::string_view name) -> base::Error {
    if (!e.node) {
      ASSIGN_OR_RETURN(tree, Top());
    } else {
      // A name follows: the entry so far must be a directory.
      if (e.node->Type != "dir") {
        return base::Error::Kind(ErrNotDirectory,
                                 base::Sprintf("%s is not a directory", base::Quote(e.path).c_str()));
      }
      // LoadTree answers an absent ID with an empty tree; without this check the next name would
      // be reported as missing from the snapshot.
      if (e.node->Subtree.absent()) return noTree(e.path);
      ASSIGN_OR_RETURN(tree, LoadTree(e.node->Subtree));
    }
    base::Result<Node*> node = tree->Find(name);
    // Extended before the result is checked, so that the error below names the path including the
    // missing name.
    e.path = base::JoinPath(e.path, name);
    if (!node.ok()) {
      return base::Error::Kind(ErrPathNotFound,
                               base::Sprintf("%s is not in the snapshot", base::Quote(e.path).c_str()));
    }
    e.node = *node;
    // The node lives inside the tree, so the entry shares ownership of it and stays valid after
    // the cache drops the tree.
    e.owner = tree;
    return base::Error();
  }));
  return e;
}

base::Result<std::shared_ptr<const Tree>> SnapshotView::List(const Entry& dir) {
  if (dir.top()) return Top();
  if (dir.node->Type != "dir") {
    return base::Error::Kind(ErrNotDirectory,
                             base::Sprintf("%s is not a directory", base::Quote(dir.path).c_str()));
  }
  if (dir.node->Subtree.absent()) return noTree(dir.path);
  return LoadTree(dir.node->Subtree);
}

// Made under the lock, so that concurrent first callers share one pool. A view that opens no file
// of several chunks never makes it.
base::WorkerPool& SnapshotView::loaders() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pool_) pool_ = std::make_unique<base::WorkerPool>(kViewLoaders);
  return *pool_;
}

base::Result<std::unique_ptr<ContentReader>> SnapshotView::OpenFile(const Entry& file, Reading reading) {
  const std::string shown = base::Quote(file.path);
  if (file.top() || file.node->Type != "file") return base::Errorf("%s is not a file", shown.c_str());
  if (!file.node->Content) return base::Errorf("%s has no content in the snapshot", shown.c_str());
  ContentReader::Options opts{.ahead = kViewReadAhead, .cache = reading == kShared ? &chunks_ : nullptr};
  // A file of one chunk has nothing to load ahead.
  if (file.node->Content->size() > 1) opts.loaders = &loaders();
  // The content list passed by reference lies inside a node of file.owner, which is handed over
  // along with it.
  return std::make_unique<ContentReader>(ch_, *file.node->Content, opts, file.owner);
}

struct stat NodeStat(const Node& node) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // Stays 0 for a Type not listed below; st_mode then holds permission bits alone.
  mode_t type = 0;
  if (node.Type == "file") {
    type = S_IFREG;
  } else if (node.Type == "dir") {
    type = S_IFDIR;
  } else if (node.Type == "symlink") {
    type = S_IFLNK;
  } else if (node.Type == "dev") {
    type = S_IFBLK;
  } else if (node.Type == "chardev") {
    type = S_IFCHR;
  } else if (node.Type == "fifo") {
    type = S_IFIFO;
  } else if (node.Type == "socket") {
    type = S_IFSOCK;
  }
  st.st_mode = type | static_cast<mode_t>(node.Mode & 0777);
  st.st_uid = node.UID;
  st.st_gid = node.GID;
  st.st_ino = static_cast<ino_t>(node.Inode);
  st.st_nlink = static_cast<nlink_t>(std::max<uint64_t>(1, node.Links));
  // A recorded size beyond what off_t holds (only a hostile tree has one)
  // shows as the largest.
  constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (type == S_IFREG) st.st_size = static_cast<off_t>(std::min(node.Size, kMaxSize));
  if (type == S_IFLNK) st.st_size = static_cast<off_t>(node.LinkTarget.size());
  if (type == S_IFBLK || type == S_IFCHR) st.st_rdev = static_cast<dev_t>(node.Device);
  // Rounds up: 0 bytes give 0 blocks, 512 give 1 and 513 give 2. The sum is unsigned, so adding
  // 511 to the largest off_t does not overflow.
  st.st_blocks = static_cast<blkcnt_t>((static_cast<uint64_t>(st.st_size) + 511) / 512);
  auto ts = [](const base::Time& t) {
    struct timespec out;
    out.tv_sec = static_cast<time_t>(t.sec);
    out.tv_nsec = t.nsec;
    return out;
  };
  st.st_mtim = ts(node.ModTime);
  st.st_atim = ts(node.AccessTime);
  st.st_ctim = ts(node.ChangeTime);
  return st;
}

}  // namespace kolvar
