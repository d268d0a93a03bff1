#include "kolvar/restorer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>
#include <string_view>

#include "base/fileutil.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/pipeline.h"
#include "base/ticker.h"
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

base::Error Restorer::RestoreTo(const std::string& dir) {
  TRY(base::MakeDirs(dir, 0700));
  base::FileSystem& fs = base::FS();

  // Small files are the bulk of many trees, and each costs a round trip on a
  // remote repository: their blobs are loaded ahead of the writer on loaders
  // of the restore's own, at most kSmallAhead across all levels, so that a
  // deep tree cannot pile them up.
  base::WorkerPool loaders(static_cast<int>(kSmallAhead));

  // Everything is made relative to its directory's open descriptor, which
  // was checked to be a real directory: no path is resolved twice, so a
  // link swapped in by another process redirects nothing, and no length
  // limit of whole paths applies.
  struct Level {
    base::Fd fd;
    std::set<std::string, std::less<>> seen;  // names restored so far
    // Positions in the level's tree of the small files whose one blob loads
    // ahead, in order. Those from `taken` on, Pending() of them, are under
    // way or done; the rest are not started yet.
    std::vector<size_t> small;
    size_t taken = 0;
    const Tree* tree = nullptr;
    std::unique_ptr<base::OrderedPipeline<std::string>> ahead;
  };
  std::vector<Level> levels;
  {
    base::Fd top;
    if (int e = base::OpenLongPath(fs, dir, O_RDONLY | O_DIRECTORY, 0, &top)) {
      return base::PosixError("open", dir, e);
    }
    levels.push_back(Level{});
    levels.back().fd = std::move(top);
  }

  size_t ahead_total = 0;  // loads started and not taken, on all levels
  auto refill = [&](Level& level) {
    while (ahead_total < kSmallAhead && level.taken + level.ahead->Pending() < level.small.size()) {
      const Node& n = *level.tree->Nodes[level.small[level.taken + level.ahead->Pending()]];
      level.ahead->Submit([this, id = n.Content->front()] { return ch_.Load(backend::kData, id); });
      ahead_total++;
    }
  };
  // Takes the blob of the node at `index` of the level's tree when it was
  // loaded ahead, dropping those of nodes before it that were passed over.
  auto take = [&](Level& level, size_t index, base::Result<std::string>* out) {
    if (!level.ahead) return false;
    bool found = false;
    while (level.taken < level.small.size() && level.small[level.taken] <= index) {
      const bool mine = level.small[level.taken] == index;
      if (level.ahead->Pending() > 0) {
        base::Result<std::string> r = level.ahead->Next();
        ahead_total--;
        if (mine) {
          *out = std::move(r);
          found = true;
        }
      }
      level.taken++;
    }
    refill(level);
    return found;
  };
  auto drop = [&](Level& level) {
    if (level.ahead) ahead_total -= level.ahead->Pending();
  };

  TreeWalker walker;
  walker.Loaded = [&](const Tree& tree) {
    Level& level = levels.back();
    level.tree = &tree;
    for (size_t i = 0; i < tree.Nodes.size(); i++) {
      const Node& n = *tree.Nodes[i];
      if (n.Type == "file" && n.Content.has_value() && n.Content->size() == 1 && n.Size < kSmallAheadSize) {
        level.small.push_back(i);
      }
    }
    if (level.small.empty()) return;
    level.ahead = std::make_unique<base::OrderedPipeline<std::string>>(loaders, kSmallAhead);
    refill(level);
  };
  walker.LoadFailed = [&](const std::string& path, const backend::ID&, const base::Error& err) {
    return Error(path, nullptr, base::Annotate(err, "LoadJSON"));
  };
  walker.Visit = [&](const TreeWalker::Entry& e) -> base::Result<bool> {
    Level& here = levels.back();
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
      TRY(Error(dest, &node, base::Annotate(refused, "create node")));
      return false;
    }

    if (!Filter(dest, node)) return false;

    base::Result<std::string> loaded{std::string()};
    const bool ahead = take(here, e.index, &loaded);
    if (base::Error err = node.CreateAt(ch_, here.fd.get(), node.Name, dest, ahead ? &loaded : nullptr)) {
      TRY(Error(dest, &node, base::Annotate(err, "create node")));
    }

    if (node.Type != "dir") return false;
    if (node.Subtree.absent()) return base::Errorf("Dir without subtree in tree %s", e.tree.String().c_str());
    // Descend only into a real directory: when creating it failed and the
    // failure was passed over, whatever stands at the path now (a symbolic
    // link planted there, say) must not redirect the restore elsewhere.
    struct stat st;
    base::Fd sub;
    base::Error err;
    if (int errnum = fs.StatAt(here.fd.get(), node.Name, AT_SYMLINK_NOFOLLOW, &st)) {
      err = base::PosixError("lstat", dest, errnum);
    } else if (!S_ISDIR(st.st_mode)) {
      err = base::Errorf("%s is not a directory", dest.c_str());
    } else {
      err = base::OpenDirChecked(fs, here.fd.get(), node.Name, dest, st, &sub);
    }
    if (err) {
      TRY(Error(dest, &node, base::Annotate(err, "restore subtree")));
      return false;
    }
    levels.push_back(Level{});
    levels.back().fd = std::move(sub);
    return true;
  };
  walker.Leave = [&](const TreeWalker::Entry& e, const base::Error& err) -> base::Error {
    drop(levels.back());
    levels.pop_back();
    if (!err) return base::Error();
    return Error(base::JoinPath(e.dir, e.node.Name), &e.node, base::Annotate(err, "restore subtree"));
  };
  // A restore that reports success has its files on disk. Syncing the
  // target's file system in the background while files are written keeps
  // the disk busy alongside decryption, so that the last sync finds little
  // left; each sync reports a late write error of any file written since
  // the one before, so the first failure is kept.
  const int top = levels.front().fd.get();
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
  flusher.Stop();
  TRY(err);
  sync();
  std::lock_guard<std::mutex> lock(sync_mu);
  if (sync_err != 0) return base::PosixError("sync", dir, sync_err);
  return base::Error();
}

}  // namespace kolvar
