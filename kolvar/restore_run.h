// RestoreRun: one restore of a snapshot's trees into a directory, the work
// of Restorer::RestoreTo (restorer.h states what a restore guarantees). It
// runs as named stages:
//
//   walk      the trees from the top in name order (TreeWalker), on the
//             calling thread: refuses unsafe and repeated names, asks the
//             Filter, looks the node up in the hard-link table, and hands
//             it on;
//   make      a directory is made (0700) and opened as the walk meets it,
//             on the walking thread, so that its entries are made through
//             its descriptor; any other node is made by a worker (a file
//             opened for writing, a link, device or pipe created);
//   content   the worker that made a file writes its chunks, each at its
//             offset, loaded and verified ahead on the run's loaders
//             (ContentReader);
//   attributes  extended attributes of the node (none are recorded yet:
//             an empty step);
//   metadata  owner, permission bits and times: by the worker once a node
//             is made and filled, and for a directory once everything below
//             it is done, so that they are the recorded ones;
//   report    results are taken up in walk order on the walking thread and
//             failures go to the Error callback there, exactly as a restore
//             of one node at a time would report them.
//
// The write of a file's content takes the chunks with their offsets, so
// that it can become several writers at once for one huge file, each
// writing what it takes at its offset, without changing the stages around
// it.
//
// Thread safety: a run is used by one thread, which runs the walk, the
// reports and the callbacks; the workers and loaders share the content
// handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/id.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/pipeline.h"
#include "base/sync.h"
#include "base/workerpool.h"
#include "kolvar/contenthandler.h"
#include "kolvar/restorer.h"
#include "kolvar/tree.h"
#include "kolvar/walker.h"

namespace kolvar {

// Threads that load the chunks of files being written, ahead of the one
// written, and how many chunks each such file may have loaded at a time: a
// few chunks of memory per file, enough to keep its writer busy.
inline constexpr int kRestoreLoaders = 3;
inline constexpr size_t kRestoreLoadAhead = 3;

// Files of one snapshot that share an inode are to be restored as hard
// links of one another, within the target. The walk asks the table before
// a file is handed to a worker, and tells it where each file went. Nodes
// record the inode but not yet the device that tells inodes of different
// file systems apart, so no file is taken for a link of another yet: every
// file is restored whole.
class HardLinkTable {
 public:
  // The restored path of the file `node` is to be a link of; null: none,
  // the file is restored whole.
  const std::string* LinkOf(const Node&) const { return nullptr; }
  // Notes that the file `node` is restored at `path`.
  void Restored(const Node&, const std::string&) {}
};

class RestoreRun {
 public:
  // `error` and `filter` are the Restorer's callbacks; everything given
  // must outlive the run.
  RestoreRun(ContentHandler& ch, const Restorer::ErrorFunc& error, const Restorer::FilterFunc& filter);
  ~RestoreRun();
  RestoreRun(const RestoreRun&) = delete;
  RestoreRun& operator=(const RestoreRun&) = delete;

  // Creates `dir` (with missing parents, mode 0700), restores the tree
  // `top` and everything below it into it, and syncs it. Called once.
  base::Error Run(const std::string& dir, const backend::ID& top);

 private:
  struct Dir;
  struct Pending;

  // walk
  base::Result<bool> visit(const TreeWalker::Entry& e);
  // The walk leaves the directory on top of levels_.
  void leave();
  // The error refusing the node's name in `here`, or success.
  base::Error refusal(Dir& here, const Node& node, const std::string& dir, std::string* dest);
  // make: the directory `node` below `here`, opened; true to walk into it.
  bool enterDir(Dir& here, const TreeWalker::Entry& e, const std::string& dest);
  // make, content, attributes, metadata: the node below `here`, on a
  // worker.
  void submitNode(Dir& here, const TreeWalker::Entry& e, std::string dest);
  base::Error restoreNode(const Node& node, int dirfd, const std::string& path);
  // content
  base::Error writeContent(const Node& node, base::File& file);
  // attributes: of the node made below `dirfd`, open as `fd` where it is
  // (a file, a directory), else -1.
  base::Error setAttributes(const Node& node, int dirfd, int fd, const std::string& path);
  // metadata of a directory whose entries are all done.
  base::Error finishDir(Dir& d);
  // report
  bool takeOne(bool wait);
  void drain();
  void pump();
  void report(Dir& level, const std::string& path, const Node* node, const base::Error& err);
  // durability
  bool sync();

  ContentHandler& ch_;
  const Restorer::ErrorFunc& error_;
  const Restorer::FilterFunc& filter_;
  base::FileSystem& fs_;
  HardLinkTable links_;

  // Everything is made relative to its directory's open descriptor, which
  // was checked to be a real directory: no path is resolved twice, so a
  // link swapped in by another process redirects nothing, and no length
  // limit of whole paths applies. Directories the walk is in, top first.
  std::vector<std::unique_ptr<Dir>> levels_;
  Dir* root_ = nullptr;
  // What the report stage has to take up, in walk order.
  std::deque<Pending> pending_;
  // Directories left but not yet taken up, each holding its descriptor.
  size_t left_dirs_ = 0;

  std::mutex sync_mu_;
  int sync_err_ = 0;  // protected by sync_mu_: the first failure of a sync
  int top_fd_ = -1;

  base::WorkerPool loaders_;
  base::WorkerPool workers_;
  // Files of several chunks under way at once (kRestoreLargeFiles).
  base::TokenLimit large_files_;
  // Set once the restore is ending with an error: nodes handed out but not
  // started are then passed over.
  std::atomic<bool> abandon_{false};
  // The workers' results in walk order. Declared last: its destructor waits
  // for the workers, which use the descriptors and pools above.
  base::OrderedPipeline<bool> made_;
};

}  // namespace kolvar
