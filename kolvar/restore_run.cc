#include "kolvar/restore_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "base/fileutil.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "kolvar/contentreader.h"

namespace kolvar {

namespace {

// The workers of one restore (see kRestoreMinWorkers).
int restoreWorkers(const backend::Server& be) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int n = std::max({kRestoreMinWorkers, cpus, std::min(be.InFlight(), kRestoreMaxWorkers)});
  return std::min(n, kRestoreMaxWorkers);
}

}  // namespace

// A directory of the restore: the walk's current one and those above it,
// and those the walk has left whose nodes are not all done yet.
struct RestoreRun::Dir {
  // Null for the target itself.
  Dir* parent = nullptr;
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
    for (const Dir* d = this; d; d = d->parent) {
      if (d->failed) return true;
    }
    return false;
  }
  // Whether the walk passes over the rest of it.
  bool over() const { return ended || dead(); }
};

// What the report stage still has to take up, in walk order: a node given
// to the workers, a failure the walk found, or a directory the walk has
// left.
struct RestoreRun::Pending {
  enum class Kind { kNode, kFail, kLeave };
  Kind kind;
  Dir* dir;
  // kNode: the node, its destination, and the tree holding the node.
  const Node* node = nullptr;
  std::string dest;
  std::shared_ptr<const Tree> owner;
  // kFail: the error that ends `dir`.
  base::Error err;
  // kLeave: `dir` itself, freed once taken up.
  std::unique_ptr<Dir> left;
};

RestoreRun::RestoreRun(ContentHandler& ch, const Restorer::ErrorFunc& error,
                       const Restorer::FilterFunc& filter)
    : ch_(ch),
      error_(error),
      filter_(filter),
      fs_(base::FS()),
      loaders_(kRestoreLoaders),
      workers_(restoreWorkers(ch.backend())),
      large_files_(kRestoreLargeFiles),
      // Results are taken up in walk order, so one slow node (a read from a
      // busy disk, say) holds up the taking of those after it: the window
      // lets the workers go on well past it. A node waiting its turn costs
      // a few hundred bytes (no chunk is loaded before a worker starts it).
      made_(workers_, kRestoreAhead * static_cast<size_t>(workers_.threads())) {}

RestoreRun::~RestoreRun() = default;

base::Error RestoreRun::Run(const std::string& dir, const backend::ID& top) {
  TRY(base::MakeDirs(dir, 0700));
  {
    auto target = std::make_unique<Dir>();
    if (int e = base::OpenLongPath(fs_, dir, O_RDONLY | O_DIRECTORY, 0, &target->fd)) {
      return base::PosixError("open", dir, e);
    }
    target->name = base::CleanPath(dir);
    root_ = target.get();
    top_fd_ = target->fd.get();
    levels_.push_back(std::move(target));
  }

  TreeWalker walker;
  walker.LoadFailed = [this](const std::string& path, const backend::ID&, const base::Error& err) {
    report(*levels_.back(), path, nullptr, base::Annotate(err, "LoadJSON"));
    return base::Error();
  };
  walker.Visit = [this](const TreeWalker::Entry& e) { return visit(e); };
  walker.Leave = [this](const TreeWalker::Entry&, const base::Error& err) {
    leave();
    return err;
  };

  // A restore that reports success has its files on disk. Syncing the
  // target's file system in the background while files are written keeps
  // the disk busy alongside decryption, so that the last sync finds little
  // left; each sync reports a late write error of any file written since
  // the one before, so the first failure is kept.
  base::Ticker flusher(kRestoreSyncInterval, [this] { return sync(); });
  base::Error err = walker.Walk(ch_, top, dir);
  drain();
  flusher.Stop();
  TRY(err);
  TRY(root_->failed);
  sync();
  std::lock_guard<std::mutex> lock(sync_mu_);
  if (sync_err_ != 0) return base::PosixError("sync", dir, sync_err_);
  return base::Error();
}

bool RestoreRun::sync() {
  int e = fs_.SyncFs(top_fd_);
  std::lock_guard<std::mutex> lock(sync_mu_);
  if (e != 0 && sync_err_ == 0) sync_err_ = e;
  return e == 0;
}

// ---- walk

base::Result<bool> RestoreRun::visit(const TreeWalker::Entry& e) {
  Dir& here = *levels_.back();
  if (here.over()) return false;
  const Node& node = e.node;
  std::string dest = base::JoinPath(e.dir, node.Name);
  if (base::Error refused = refusal(here, node, e.dir, &dest)) {
    report(here, dest, &node, base::Annotate(refused, "create node"));
    return false;
  }
  if (!filter_(dest, node)) return false;

  if (node.Type != "dir") {
    submitNode(here, e, std::move(dest));
    return false;
  }
  if (node.Subtree.absent()) {
    // Ends the restore of this directory; the directories above hear of it
    // as a failure of their subtree.
    here.ended = true;
    pending_.push_back(Pending{
        .kind = Pending::Kind::kFail,
        .dir = &here,
        .err = base::Errorf("Dir without subtree in tree %s", e.tree.String().c_str()),
    });
    return false;
  }
  return enterDir(here, e, dest);
}

// Names that would leave the directory and repeated names are refused
// before anything is created for them; the filter is not consulted for such
// nodes.
base::Error RestoreRun::refusal(Dir& here, const Node& node, const std::string& dir, std::string* dest) {
  if (const char* why = NodeNameProblem(node.Name)) {
    *dest = dir + "/" + node.Name;  // report the name as stored
    return base::Error::Kind(ErrNodeRefused,
                             base::Sprintf("invalid node name %s: %s", base::Quote(node.Name).c_str(), why));
  }
  if (!here.seen.insert(node.Name).second) {
    return base::Error::Kind(ErrNodeRefused, base::Sprintf("node %s already restored in %s",
                                                           base::Quote(node.Name).c_str(), dir.c_str()));
  }
  return base::Error();
}

void RestoreRun::leave() {
  std::unique_ptr<Dir> left = std::move(levels_.back());
  levels_.pop_back();
  left->seen.clear();
  left_dirs_++;
  Dir* d = left.get();
  pending_.push_back(Pending{.kind = Pending::Kind::kLeave, .dir = d, .left = std::move(left)});
  while (left_dirs_ > kRestoreLeftDirs) takeOne(true);
}

// ---- make

bool RestoreRun::enterDir(Dir& here, const TreeWalker::Entry& e, const std::string& dest) {
  const Node& node = e.node;
  base::Error mkdir = node.MakeDirAt(here.fd.get(), dest);
  if (mkdir) {
    report(here, dest, &node, base::Annotate(mkdir, "create node"));
    if (here.over()) return false;
  }
  // Descend only into a real directory: when creating it failed and the
  // failure was passed over, whatever stands at the path now (a symbolic
  // link planted there, say) must not redirect the restore elsewhere.
  struct stat st;
  auto sub = std::make_unique<Dir>();
  base::Error err;
  if (int errnum = fs_.StatAt(here.fd.get(), node.Name, AT_SYMLINK_NOFOLLOW, &st)) {
    err = base::PosixError("lstat", dest, errnum);
  } else if (!S_ISDIR(st.st_mode)) {
    err = base::Errorf("%s is not a directory", dest.c_str());
  } else {
    err = base::OpenDirChecked(fs_, here.fd.get(), node.Name, dest, st, &sub->fd);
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
  levels_.push_back(std::move(sub));
  return true;
}

void RestoreRun::submitNode(Dir& here, const TreeWalker::Entry& e, std::string dest) {
  const Node& node = e.node;
  // A file that is a link of one restored before is to be made as that
  // link (see HardLinkTable: none is yet).
  if (node.Type == "file" && links_.LinkOf(node) == nullptr) links_.Restored(node, dest);
  pump();
  pending_.push_back(
      Pending{.kind = Pending::Kind::kNode, .dir = &here, .node = &node, .dest = dest, .owner = e.owner});
  made_.Submit([this, &node, dirfd = here.fd.get(), dest = std::move(dest)]() -> base::Result<bool> {
    if (abandon_.load()) return false;
    TRY(restoreNode(node, dirfd, dest));
    return true;
  });
}

// make, content, attributes, metadata: each step's failure ends the node
// with what was made so far left in place.
base::Error RestoreRun::restoreNode(const Node& node, int dirfd, const std::string& path) {
  // A file of several chunks holds a few of them loaded at a time while it
  // is written. It keeps its token from making the file to closing it:
  // giving the token back after the content alone measured a higher peak
  // memory for the restore (more files under way at once).
  std::optional<base::TokenHold> hold;
  if (node.Content.has_value() && node.Content->size() > 1) hold.emplace(&large_files_);
  base::File file;
  TRY(node.MakeAt(dirfd, path, &file));
  if (file.valid() && node.Content.has_value()) TRY(writeContent(node, file));
  TRY(setAttributes(node, dirfd, file.fd(), path));
  return node.FinishAt(dirfd, path, &file);
}

// ---- content

base::Error RestoreRun::writeContent(const Node& node, base::File& file) {
  ContentReader reader(ch_, *node.Content, {.loaders = &loaders_, .ahead = kRestoreLoadAhead});
  return WriteFileContent(reader, file);
}

// ---- attributes

base::Error RestoreRun::setAttributes(const Node&, int, int, const std::string&) {
  // Nodes record no extended attributes yet.
  return base::Error();
}

// ---- metadata

base::Error RestoreRun::finishDir(Dir& d) {
  TRY(setAttributes(*d.node, d.parent->fd.get(), d.fd.get(), d.path()));
  return d.node->SetDirMetadataAt(d.fd.get(), d.path());
}

// ---- report

// Takes up the oldest pending item; with `wait` false only when that needs
// no waiting. Returns whether one was taken up. Error is called here, on
// this thread, in walk order.
bool RestoreRun::takeOne(bool wait) {
  if (pending_.empty()) return false;
  Pending& p = pending_.front();
  switch (p.kind) {
    case Pending::Kind::kNode: {
      std::optional<base::Result<bool>> r;
      if (wait) {
        r.emplace(made_.Next());
      } else {
        r = made_.TryNext();
        if (!r) return false;
      }
      if (!r->ok() && !p.dir->dead()) {
        if (base::Error err = error_(p.dest, p.node, base::Annotate(r->error(), "create node"))) {
          p.dir->failed = std::move(err);
        }
      }
      break;
    }
    case Pending::Kind::kFail:
      if (!p.dir->dead()) p.dir->failed = p.err;
      break;
    case Pending::Kind::kLeave: {
      left_dirs_--;
      Dir& d = *p.left;
      if (d.parent->dead()) break;
      base::Error err;
      if (d.failed) {
        err = error_(d.path(), d.node, base::Annotate(d.failed, "restore subtree"));
      } else if (d.made) {
        if (base::Error meta = finishDir(d))
          err = error_(d.path(), d.node, base::Annotate(meta, "create node"));
      }
      if (err) d.parent->failed = std::move(err);
      break;
    }
  }
  pending_.pop_front();
  if (root_->failed) abandon_.store(true);
  return true;
}

// Takes up everything pending: before the walk asks Error itself, so that
// the reports stay in walk order.
void RestoreRun::drain() {
  while (takeOne(true)) {
  }
}

// Takes up what is done, and waits while the window is full or too many
// left directories wait.
void RestoreRun::pump() {
  while (made_.Full() || left_dirs_ >= kRestoreLeftDirs) takeOne(true);
  while (takeOne(false)) {
  }
}

// Asks Error about a failure the walk met in `level` (after taking up all
// that came before it); an error ends the level.
void RestoreRun::report(Dir& level, const std::string& path, const Node* node, const base::Error& err) {
  drain();
  if (level.dead()) return;
  if (base::Error verdict = error_(path, node, err)) level.failed = std::move(verdict);
  if (root_->failed) abandon_.store(true);
}

}  // namespace kolvar
