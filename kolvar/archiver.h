// Archiver: the backup engine. One archiver serves one backup in two phases:
//
//   auto arch = NewArchiver(be, key);          // knows every stored blob
//   auto tree = arch->LoadTree(target, parent);  // scan, in this thread
//   auto saved = arch->Snapshot(target, **tree, parent);  // save
//
// The scan walks the target depth first with lstat and builds the complete
// in-memory tree of nodes; files unchanged since the parent snapshot (same
// name, mtime, ctime and inode) take over the parent's content list and are
// never opened. The save stores the content of every other file (files under
// kSmallFileLimit as one blob, larger ones cut by the chunker), the trees
// bottom-up, the run's blob list as a "map" and the snapshot record.
//
// Below the target no path is resolved again: the scan opens each directory
// relative to its parent's descriptor, the save reopens the directories it
// reads files in the same way, and opens each file relative to its
// directory. Every directory and file is checked to be the one scanned
// (same device and inode, no link followed), so an entry swapped since is
// never read. The target itself is found by the path it was given.
//
// Durability: before the map is stored, everything stored so far is made
// durable with Server::Sync, and Sync runs again after the snapshot object,
// so a snapshot that Snapshot() returns refers only to objects on disk.
// During the save a background thread calls Sync every
// kBackgroundSyncInterval, so that writing to the disk overlaps with reading
// and sealing instead of all of it waiting for the end. A run
// that fails or is killed leaves earlier snapshots untouched: objects are only
// ever added.
//
// Failure: the first error of any worker wins; no new file is started after
// it, started work is waited for, and Snapshot() returns it. A backup that
// returns success has stored every byte of every file it read.
//
// Thread safety: LoadTree and Snapshot are called from one thread, in that
// order, once each. During Snapshot up to fileTokens() file workers and
// blobTokens() blob saves run on the archiver's own threads (joined when the
// archiver is destroyed); the callbacks Error and Filter are only called from
// the scanning thread. The statistics queues may be read by other threads.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/sync.h"
#include "base/workerpool.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace kolvar {

// Counters the engine reports to the front end: running totals during the
// scan, increments during the save.
struct Stats {
  int64_t Files = 0;
  int64_t Directories = 0;
  int64_t Other = 0;
  uint64_t Bytes = 0;

  void Add(const Stats& other);
  bool operator==(const Stats&) const = default;
};

using StatsQueue = base::BoundedQueue<Stats>;

// A file whose scanned size is below this is read whole into one chunk
// buffer and stored as one blob; at this size and above it is chunked.
inline constexpr uint64_t kSmallFileLimit = 524288;
// Files being saved at once. A small file is read and sealed by its own
// file worker, so this is also how many small files are stored at once;
// each holds two chunk buffers at most (the file's bytes and their sealed
// form). One token per CPU (15 here) measured no faster on 300k small files
// and cost some 30 MiB more at the peak (a malloc arena per worker thread).
// A backend that wants more requests in flight (a remote store, where each
// small file costs a round trip) gets as many, up to kMaxFileTokens.
inline constexpr int kFileTokens = 8;
inline constexpr int kMaxFileTokens = 32;
// Chunks of large files and trees being sealed and stored at once, across
// all files: as many as the backend wants in flight (Server::InFlight), at
// least kBlobTokens and at most kMaxBlobTokens, each holding two chunk
// buffers at most.
inline constexpr int kBlobTokens = 8;
inline constexpr int kMaxBlobTokens = 16;
// Longest wait for room in a statistics queue.
inline constexpr std::chrono::milliseconds kStatsPutTimeout{20};
// Longest wait for room when the save's last undelivered increments are
// handed over at the end of Snapshot.
inline constexpr std::chrono::milliseconds kStatsFlushTimeout{1000};

// While files are being saved, what was stored so far is made durable this
// often in the background (the Sync before the map then has little left).
inline constexpr std::chrono::milliseconds kBackgroundSyncInterval{100};

// A tree of the parent snapshot as the scan loaded it, with the SHA-256 of
// its JSON, by which the save recognises a directory that gives the very
// same tree (empty tree and absent hash: none).
struct OlderLoadedTree {
  TreePtr tree;
  backend::ID json;
};

class Archiver {
 public:
  // Called for an entry the scan cannot read: a directory that cannot be
  // opened or is no longer the one its entry showed (fi is null; it is
  // stored as an empty directory), an entry that vanished between listing its directory
  // and reading its metadata (fi null) or its link target (fi set). No error
  // means: leave the entry (or the directory's contents) out and go on; an
  // error ends the scan with it.
  using ErrorFunc = std::function<base::Error(const std::string& path, const struct stat* fi, const base::Error& err)>;
  // false leaves the entry, and for a directory everything below it, out.
  // The entry is `name` below the directory the scan holds open as `dirfd`
  // (for the call's length only), known as `path`, with lstat metadata
  // `fi`; whatever the filter reads of it goes through dirfd. Not asked
  // about the target itself.
  using FilterFunc =
      std::function<bool(int dirfd, const std::string& name, const std::string& path, const struct stat& fi)>;

  ~Archiver();
  Archiver(const Archiver&) = delete;
  Archiver& operator=(const Archiver&) = delete;

  // Called, on the scanning thread and once per object, for a part of the
  // parent snapshot the backup cannot build on: its map or a tree that
  // cannot be read (missing, cut short, damaged), or a map that lacks the
  // record of a blob a file names or whose records do not add up to the
  // file's size. The warning names the object. The scan goes on without
  // that part: the files below a tree that cannot be read, or all of them
  // without the map, are read again, so that the new snapshot names only
  // objects in place. (Damage of the parent's data objects that shows
  // without reading them, a missing object or one of another size, is
  // healed the same way without a warning.)
  using WarnFunc = std::function<void(const base::Error& warning)>;

  // Defaults: pass every failure over, keep every entry, say nothing.
  ErrorFunc Error;
  FilterFunc Filter;
  WarnFunc Warn;

  // Test hook: called with a directory's path after its entry names are
  // read and before their metadata is (null: nothing).
  std::function<void(const std::string& dir)> OnListed;

  // Progress queues owned by the caller (null: no reports). The scan sends
  // running totals on ScannerStats, one message per directory; an
  // undelivered total is simply superseded by the next one. The save sends
  // increments on SaveStats; increments that find no room within
  // kStatsPutTimeout are carried into the next delivery, and whatever is
  // left at the end of Snapshot is delivered then (waiting at most
  // kStatsFlushTimeout), so none are lost while the reader keeps reading.
  StatsQueue* ScannerStats = nullptr;
  StatsQueue* SaveStats = nullptr;

  // Totals of the scan: directories (the target included), files and their
  // bytes that need saving, other entries. Files that took over their
  // content from the parent are not counted. Read it after LoadTree.
  kolvar::Stats Stats;

  // The scan of `target` (a directory, file, link, ...) with the optional
  // parent snapshot `parent` (absent: none). Returns a tree holding one node
  // for the target. The node is named by the base name of the cleaned
  // absolute path, so that "." or "dir/" give a real name; the root
  // directory "/" is named "root".
  base::Result<TreePtr> LoadTree(const std::string& target, const backend::ID& parent);

  struct Saved {
    std::shared_ptr<kolvar::Snapshot> snapshot;
    backend::ID id;  // storage name of the snapshot object
  };

  // The save of `tree` from LoadTree (changed in place: files get Content,
  // directories Subtree), recorded for directory text `dir` with `parent`.
  base::Result<Saved> Snapshot(const std::string& dir, Tree& tree, const backend::ID& parent);

  // Saves through the content handler and records the blob in the run's
  // blob list.
  base::Result<Blob> Save(backend::Type t, std::string_view data);
  template <typename T>
  base::Result<Blob> SaveJSON(backend::Type t, const T& value) {
    auto blob = ch_->SaveJSON(t, value);
    if (blob.ok()) bl_->Insert(*blob);
    return blob;
  }

  // Stores the content of file node `node` (read from node.path) and sets
  // its Content. A file that grew past one chunk since the scan is chunked
  // rather than cut short; one that changed size otherwise is saved as read.
  // Whatever is not the regular file the scan saw (a link, a FIFO, another
  // file moved in) is not read: that is an error. The save of Snapshot
  // opens each file relative to its directory instead (see SaveDir).
  base::Error SaveFile(Node& node);

  // The archiver's content handler and the run's blob list.
  ContentHandler& ch() { return *ch_; }
  BlobList& bl() { return *bl_; }

  // The token counts of this archiver (kFileTokens to kMaxFileTokens and
  // kBlobTokens to kMaxBlobTokens, after the backend's InFlight()).
  int fileTokens() const { return fileTokens_; }
  int blobTokens() const { return blobTokens_; }

  // Number of files opened for reading so far (for tests).
  uint64_t FilesOpened() const { return opened_.load(); }

 private:
  friend base::Result<std::unique_ptr<Archiver>> NewArchiver(backend::Server& be, const Key& key,
                                                             const MapCache* cache);
  explicit Archiver(backend::Server& be);

  // Delivery of statistics; `carry` keeps undelivered values for the next
  // delivery (increments), otherwise they are dropped (running totals).
  enum class Carry { kNo, kYes };
  void update(StatsQueue* q, kolvar::Stats s, Carry carry);
  void flushSaveStats();

  // `st` is the directory's metadata from the scan of its parent: the
  // directory opened must be that one.
  // The directory is `name` below `parentfd`, known as `dir`; `older` is
  // its tree in the parent snapshot (empty when none).
  base::Result<TreePtr> loadTree(int parentfd, const std::string& name, const std::string& dir,
                                 const struct stat& st, const Tree& older);
  base::Error populateFromOldTree(Tree& tree, const Tree& older);
  // The parent's tree `id` of directory `dir` (loaded as `loaded`), or,
  // when it could not be loaded, an empty tree after a warning.
  OlderLoadedTree olderOrEmpty(base::Result<OlderLoadedTree> loaded, const backend::ID& id,
                               const std::string& dir);
  // Calls Warn with `warning` unless `object` was warned about before.
  void warnOnce(const backend::ID& object, const base::Error& warning);
  // Starts saving the files below `tree` and walks into its subdirectories;
  // `tree` is stored once all of them are done, on whichever thread
  // finishes last, and its ID set as `node`'s Subtree (topID_ for the top,
  // node null). `parent` is the pending tree of the directory above.
  struct PendingTree;
  // The directory `tree` lists, as the walk of the save is in it; `up` is
  // the one above (null for the top).
  struct SaveDir;
  struct OpenDir;
  void saveTree(Tree& tree, Node* node, PendingTree* parent, SaveDir* up);
  // The directory open for its files' workers, opened first where it is not
  // (with the directories above it that are not).
  std::shared_ptr<const OpenDir> openSaveDir(SaveDir& dir);
  // SaveFile with the file opened relative to `dir`, which it lets go of
  // once the file is open.
  base::Error saveFile(Node& node, std::shared_ptr<const OpenDir> dir);
  // Counts one piece of `pt` done; stores the trees that completes.
  void doneWith(PendingTree* pt);
  void finishTree(PendingTree* pt);
  // Starts storing `tree` on a chunk worker and returns its ID.
  backend::ID storeTree(const Tree& tree);
  // The parent snapshot's tree ID when `tree`, whose JSON is `json`, is that
  // same tree and its object is in place (recorded in bl_); else nullopt.
  std::optional<backend::ID> reuseTree(const Tree& tree, std::string_view json);
  // `size` is the file's size when it was opened (it picks the way of
  // reading; the chunker reads to the end whatever it is).
  base::Error saveChunked(base::File& file, uint64_t size, std::vector<backend::ID>* ids);
  // Records the file system of a scanned file or directory node, checked
  // when the save opens it.
  void rememberDevice(const Node& n, const struct stat& st);

  void ensureWorkers();
  // Records the first failure of a worker; later work is not started.
  void fail(const base::Error& err);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  base::Error firstError();

  backend::Server& be_;
  std::unique_ptr<ContentHandler> ch_;
  std::shared_ptr<BlobList> bl_;
  std::shared_ptr<BlobList> parentBl_;  // null without a parent (or its map)
  backend::ID parentMap_;               // the parent's map, once read
  // Objects warned about (Warn); the scan's thread only.
  std::unordered_set<backend::ID, backend::IDHash> warned_;
  const int fileTokens_;
  const int blobTokens_;
  base::TokenLimit fileToken_{fileTokens_};
  base::TokenLimit blobToken_{blobTokens_};

  std::mutex statsMutex_;
  kolvar::Stats updateStats_;  // protected by statsMutex_

  std::mutex errMu_;
  base::Error firstErr_;  // protected by errMu_
  std::atomic<bool> failed_{false};

  std::atomic<uint64_t> opened_{0};

  // Trees of the save not stored yet (saveTree), tree stores under way
  // (storeTree), and the top tree's ID once it is known.
  base::WaitGroup pendingTrees_;
  base::WaitGroup treeStores_;
  backend::ID topID_;

  // The parent snapshot's tree of each scanned directory that had one: its
  // ID and the SHA-256 of its JSON. Written by the scan, read by the save.
  struct OlderTree {
    backend::ID id;
    backend::ID json;
  };
  std::unordered_map<const Tree*, OlderTree> olderTrees_;
  // Whether the parent's trees compress as this program compresses them
  // (checked on the first tree taken over).
  enum class Reuse { kUnknown, kVerified, kRefused };
  std::atomic<Reuse> reuse_{Reuse::kUnknown};

  // Device of every file and directory node the scan made: written only by
  // the scan, read by the save that follows it.
  std::unordered_map<const Node*, dev_t> scannedDev_;

  // Loads the parent's trees ahead of the scan; made when there is a parent.
  std::unique_ptr<base::WorkerPool> scanLoaders_;

  // Started on first use; declared last so they are joined before anything
  // their jobs use goes away.
  std::once_flag workersOnce_;
  std::unique_ptr<base::WorkerPool> fileWorkers_;
  std::unique_ptr<base::WorkerPool> chunkWorkers_;
};

// A new archiver over `be` and `key` whose content handler knows the blobs
// of every readable map in the repository, read through the local map cache
// `cache` when one is given (ContentHandler::LoadAllMaps). Errors of listing
// the maps are returned unchanged.
base::Result<std::unique_ptr<Archiver>> NewArchiver(backend::Server& be, const Key& key,
                                                    const MapCache* cache = nullptr);

}  // namespace kolvar
