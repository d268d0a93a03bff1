#include "kolvar/restorer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/pipeline.h"
#include "base/ticker.h"
#include "base/sync.h"
#include "base/workerpool.h"
#include "kolvar/walker.h"

namespace kolvar {

const base::Error ErrNodeRefused = base::Error::New("node refused");

base::Result<std::unique_ptr<Restorer>> NewRestorer(backend::Server& be, const Key& key,
                                                    const backend::ID& snapshot_id) {
  std::unique_ptr<Restorer> r(new Restorer(be, key));
  auto sn = r->ch_.LoadSnapshot(snapshot_id);
  if (!sn.ok()) return base::Annotate(sn.error(), "load snapshot for restorer");
  r->sn_ = std::move(sn).value();
  r->Error = [](const std::string&, const Node*, const base::Error&) { return base::Error(); };
  r->Filter = [](const std::string&, const Node&) { return true; };
  return r;
}

namespace {

// The workers of one restore (see kRestoreMinWorkers).
int restoreWorkers(const backend::Server& be) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int n = std::max({kRestoreMinWorkers, cpus, std::min(be.InFlight(), kRestoreMaxWorkers)});
  return std::min(n, kRestoreMaxWorkers);
}

// A directory of the restore: the walk's current one and those above it,
// and those the walk has left whose nodes are not all done yet.
struct DirState {
  // Null for the target itself.
  DirState* parent = nullptr;
  // The directory's node and the tree holding it, kept for the metadata
  // and the reports that come after the walk has left it. Null for the
  // target.
  const Node* node = nullptr;
  std::shared_ptr<const Tree> owner;
  // Open and checked to be a real directory; the workers make the nodes
  // below it through this descriptor, which stays open until they are done.
  base::Fd fd;
  // The target's path (for the target), else the node's name.
  std::string name;
  // The restore made it, so it gets the node's metadata when done.
  bool made = false;
  // Names the walk has restored into it so far (cleared once it is left).
  std::set<std::string, std::less<>> seen;
  // Set by the walk: the rest of its nodes are not restored.
  bool ended = false;
  // The error that ended it, set in walk order as results are taken.
  base::Error failed;

  std::string path() const { return parent ? base::JoinPath(parent->path(), name) : name; }
  // Whether it or a directory above it has been ended by an error.
  bool dead() const {
    for (const DirState* d = this; d; d = d->parent) {
      if (d->failed) return true;
    }
    return false;
  }
};

// What the restore still has to take up, in walk order: a node given to the
// workers, a failure the walk found, or a directory the walk has left.
struct Pending {
  enum class Kind { kNode, kFail, kLeave };
  Kind kind;
  DirState* dir;
  // kNode: the node, its destination, and the tree holding the node.
  const Node* node = nullptr;
  std::string dest;
  std::shared_ptr<const Tree> owner;
  // kFail: the error that ends `dir`.
  base::Error err;
  // kLeave: `dir` itself, freed once taken up.
  std::unique_ptr<DirState> left;
};

}  // namespace

base::Error Restorer::RestoreTo(const std::string& dir) {
  TRY(base::MakeDirs(dir, 0700));
  base::FileSystem& fs = base::FS();

  // Everything is made relative to its directory's open descriptor, which
  // was checked to be a real directory: no path is resolved twice, so a
  // link swapped in by another process redirects nothing, and no length
  // limit of whole paths applies.
  //
  // Declared before the pipeline, whose destructor waits for the workers
  // that use their descriptors.
  std::vector<std::unique_ptr<DirState>> levels;  // the walk's, top first
  std::deque<Pending> pending;
  {
    auto top = std::make_unique<DirState>();
    if (int e = base::OpenLongPath(fs, dir, O_RDONLY | O_DIRECTORY, 0, &top->fd)) {
      return base::PosixError("open", dir, e);
    }
    top->name = base::CleanPath(dir);
    levels.push_back(std::move(top));
  }
  DirState* const root = levels.front().get();

  const int workers = restoreWorkers(ch_.backend());
  // Results are taken up in walk order, so one slow node (a read from a
  // busy disk, say) holds up the taking of those after it: the window lets
  // the workers go on well past it. A node waiting its turn costs a few
  // hundred bytes (no blob is loaded before a worker starts it).
  const size_t window = kRestoreAhead * static_cast<size_t>(workers);
  // Directories left but not yet taken up each hold an open descriptor:
  // at most kRestoreLeftDirs of them wait behind a node that takes long.
  size_t left_dirs = 0;
  base::WorkerPool pool(workers);
  base::TokenLimit large_files(kRestoreLargeFiles);
  base::OrderedPipeline<bool> made(pool, window);
  // Set once the restore is ending with an error: nodes handed out but not
  // started are then passed over.
  std::atomic<bool> abandon{false};

  // Takes up the oldest pending item; with `wait` false only when that needs
  // no waiting. Returns whether one was taken up. Error is called here, on
  // this thread, in walk order.
  auto takeOne = [&](bool wait) -> bool {
    if (pending.empty()) return false;
    Pending& p = pending.front();
    switch (p.kind) {
      case Pending::Kind::kNode: {
        std::optional<base::Result<bool>> r;
        if (wait) {
          r.emplace(made.Next());
        } else {
          r = made.TryNext();
          if (!r) return false;
        }
        if (!r->ok() && !p.dir->dead()) {
          if (base::Error err = Error(p.dest, p.node, base::Annotate(r->error(), "create node"))) {
            p.dir->failed = std::move(err);
          }
        }
        break;
      }
      case Pending::Kind::kFail:
        if (!p.dir->dead()) p.dir->failed = p.err;
        break;
      case Pending::Kind::kLeave: {
        left_dirs--;
        DirState& d = *p.left;
        if (d.parent->dead()) break;
        base::Error err;
        if (d.failed) {
          err = Error(d.path(), d.node, base::Annotate(d.failed, "restore subtree"));
        } else if (d.made) {
          if (base::Error meta = d.node->SetDirMetadataAt(d.fd.get(), d.path())) {
            err = Error(d.path(), d.node, base::Annotate(meta, "create node"));
          }
        }
        if (err) d.parent->failed = std::move(err);
        break;
      }
    }
    pending.pop_front();
    if (root->failed) abandon.store(true);
    return true;
  };
  // Takes up everything pending: before the walk asks Error itself, so that
  // the reports stay in walk order.
  auto drain = [&] {
    while (takeOne(true)) {
    }
  };
  // Takes up what is done, and waits while the window is full.
  auto pump = [&] {
    while (made.Full() || left_dirs >= kRestoreLeftDirs) takeOne(true);
    while (takeOne(false)) {
    }
  };
  // Asks Error about a failure the walk met in `level` (after taking up all
  // that came before it); an error ends the level.
  auto report = [&](DirState& level, const std::string& path, const Node* node, const base::Error& err) {
    drain();
    if (level.dead()) return;
    if (base::Error verdict = Error(path, node, err)) level.failed = std::move(verdict);
    if (root->failed) abandon.store(true);
  };
  // Whether the walk passes over the rest of `level`.
  auto over = [](const DirState& level) { return level.ended || level.dead(); };

  TreeWalker walker;
  walker.LoadFailed = [&](const std::string& path, const backend::ID&, const base::Error& err) {
    report(*levels.back(), path, nullptr, base::Annotate(err, "LoadJSON"));
    return base::Error();
  };
  walker.Visit = [&](const TreeWalker::Entry& e) -> base::Result<bool> {
    DirState& here = *levels.back();
    if (over(here)) return false;
    const Node& node = e.node;
    std::string dest = base::JoinPath(e.dir, node.Name);

    // Refuse names that would leave the directory and repeated names before
    // anything is created for them; the filter is not consulted for such
    // nodes.
    base::Error refused;
    if (const char* why = NodeNameProblem(node.Name)) {
      refused = base::Error::Kind(ErrNodeRefused,
                                  base::Sprintf("invalid node name %s: %s", base::Quote(node.Name).c_str(), why));
      dest = e.dir + "/" + node.Name;  // report the name as stored
    } else if (!here.seen.insert(node.Name).second) {
      refused = base::Error::Kind(
          ErrNodeRefused, base::Sprintf("node %s already restored in %s", base::Quote(node.Name).c_str(), e.dir.c_str()));
    }
    if (refused) {
      report(here, dest, &node, base::Annotate(refused, "create node"));
      return false;
    }

    if (!Filter(dest, node)) return false;

    if (node.Type != "dir") {
      pump();
      pending.push_back(Pending{Pending::Kind::kNode, &here, &node, dest, e.owner, {}, nullptr});
      made.Submit([this, &node, &large_files, &abandon, dirfd = here.fd.get(),
                   dest = std::move(dest)]() -> base::Result<bool> {
        if (abandon.load()) return false;
        // A file of several blobs holds a few of them loaded at a time.
        std::optional<base::TokenHold> hold;
        if (node.Content.has_value() && node.Content->size() > 1) hold.emplace(&large_files);
        TRY(node.CreateAt(ch_, dirfd, node.Name, dest));
        return true;
      });
      return false;
    }

    if (node.Subtree.absent()) {
      // Ends the restore of this directory; the directories above hear of
      // it as a failure of their subtree.
      here.ended = true;
      pending.push_back(Pending{Pending::Kind::kFail, &here, nullptr, {}, nullptr,
                                base::Errorf("Dir without subtree in tree %s", e.tree.String().c_str()), nullptr});
      return false;
    }
    base::Error mkdir = node.MakeDirAt(here.fd.get(), node.Name, dest);
    if (mkdir) {
      report(here, dest, &node, base::Annotate(mkdir, "create node"));
      if (over(here)) return false;
    }
    // Descend only into a real directory: when creating it failed and the
    // failure was passed over, whatever stands at the path now (a symbolic
    // link planted there, say) must not redirect the restore elsewhere.
    struct stat st;
    auto sub = std::make_unique<DirState>();
    base::Error err;
    if (int errnum = fs.StatAt(here.fd.get(), node.Name, AT_SYMLINK_NOFOLLOW, &st)) {
      err = base::PosixError("lstat", dest, errnum);
    } else if (!S_ISDIR(st.st_mode)) {
      err = base::Errorf("%s is not a directory", dest.c_str());
    } else {
      err = base::OpenDirChecked(fs, here.fd.get(), node.Name, dest, st, &sub->fd);
    }
    if (err) {
      report(here, dest, &node, base::Annotate(err, "restore subtree"));
      return false;
    }
    sub->parent = &here;
    sub->node = &node;
    sub->owner = e.owner;
    sub->name = node.Name;
    sub->made = !mkdir;
    levels.push_back(std::move(sub));
    return true;
  };
  walker.Leave = [&](const TreeWalker::Entry&, const base::Error& err) -> base::Error {
    std::unique_ptr<DirState> left = std::move(levels.back());
    levels.pop_back();
    left->seen.clear();
    left_dirs++;
    pending.push_back(Pending{Pending::Kind::kLeave, left.get(), nullptr, {}, nullptr, {}, std::move(left)});
    while (left_dirs > kRestoreLeftDirs) takeOne(true);
    return err;
  };

  // A restore that reports success has its files on disk. Syncing the
  // target's file system in the background while files are written keeps
  // the disk busy alongside decryption, so that the last sync finds little
  // left; each sync reports a late write error of any file written since
  // the one before, so the first failure is kept.
  const int top = root->fd.get();
  std::mutex sync_mu;
  int sync_err = 0;  // protected by sync_mu
  auto sync = [&] {
    int e = fs.SyncFs(top);
    std::lock_guard<std::mutex> lock(sync_mu);
    if (e != 0 && sync_err == 0) sync_err = e;
    return e == 0;
  };
  base::Ticker flusher(kRestoreSyncInterval, sync);
  base::Error err = walker.Walk(ch_, sn_->Content, dir);
  drain();
  flusher.Stop();
  TRY(err);
  TRY(root->failed);
  sync();
  std::lock_guard<std::mutex> lock(sync_mu);
  if (sync_err != 0) return base::PosixError("sync", dir, sync_err);
  return base::Error();
}

}  // namespace kolvar
