// SnapshotView: one snapshot opened for reading. Opening reads the record
// and merges its map into the view's own content handler, once; the top
// tree is read when first asked for and kept. On that the view answers what
// the commands that look into a snapshot ask (ls, dump, restore, fsck, and
// a mount, a diff or a find): the entry at a path as ls prints it
// ("me/src/main.c"), a directory's entries, a node's stat as a mount shows
// it, and a reader for a file's content by offset (contentreader.h).
//
//   ASSIGN_OR_RETURN(auto view, kolvar::SnapshotView::Open(be, key, id));
//   ASSIGN_OR_RETURN(kolvar::SnapshotView::Entry e, view->Lookup("me/src/main.c"));
//   ASSIGN_OR_RETURN(auto reader, view->OpenFile(e, kolvar::SnapshotView::kShared));
//
// Trees and chunks are read through small caches of bounded size (decoded
// trees by their number of nodes, chunks by bytes), so that lookups of
// neighbouring paths and repeated reads do not load the same objects again
// while memory stays bounded.
//
// Trees come from the repository, which is outside input: a lookup loads
// one tree per name of the path, never recursing, and every tree decoded is
// bounded by the decoder (kMaxTreeNodes). Names in a tree may repeat or be
// out of order (another writer's tree): a lookup finds the first node of a
// name in stored order.
//
// Thread safety: every method may be called from any number of threads at
// once (a mount serves lookups and reads on several threads); entries and
// trees handed out are immutable and stay valid as long as they are held.
// The backend and the key must outlive the view and everything it handed
// out.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"
#include "base/lrucache.h"
#include "base/workerpool.h"
#include "kolvar/contenthandler.h"
#include "kolvar/contentreader.h"
#include "kolvar/key.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace kolvar {

// The kinds of a failed lookup, for callers that answer them differently
// (a mount: "no such file", "not a directory"). Texts "not in the
// snapshot" and "not a directory"; the errors of a lookup name the path.
extern const base::Error ErrPathNotFound;
extern const base::Error ErrNotDirectory;

// The decoded trees a view keeps, by their number of nodes (a decoded node
// takes some 500 bytes: about 30 MiB at most).
inline constexpr size_t kViewTreeCacheNodes = 64 * 1024;
// The decrypted chunks a view keeps for readers that share them.
inline constexpr size_t kViewChunkCacheBytes = size_t{32} << 20;
// Threads that load a file's chunks ahead of its readers, and how many
// chunks each reader may have loaded at a time.
inline constexpr int kViewLoaders = 4;
inline constexpr size_t kViewReadAhead = 8;

class SnapshotView {
 public:
  struct Options {
    // Called with the record before its map is read: an error ends Open
    // with it (fsck names a record without content or map as such).
    std::function<base::Error(const Snapshot&)> CheckRecord;
    size_t tree_cache_nodes = kViewTreeCacheNodes;
    size_t chunk_cache_bytes = kViewChunkCacheBytes;
  };

  // One entry of the snapshot: a node and the tree that holds it, or the
  // top directory, which has no node.
  struct Entry {
    // As ls prints it: the names from the top joined by "/" ("" for the
    // top).
    std::string path;
    const Node* node = nullptr;         // null for the top
    std::shared_ptr<const Tree> owner;  // holds *node (null for the top)

    bool top() const { return node == nullptr; }
  };

  // How a file is read: kStream once from start to end (dump, a restore):
  // its chunks are not kept for others; kShared as a mount reads, where
  // reads repeat and several readers may want the same chunks: through the
  // view's chunk cache.
  enum Reading { kStream, kShared };

  // Reads the record stored under `id` and merges its map. The errors of
  // the content handler, unannotated (see ContentHandler::LoadSnapshot).
  static base::Result<std::shared_ptr<SnapshotView>> Open(backend::Server& be, const Key& key,
                                                          const backend::ID& id, const Options& opts);
  static base::Result<std::shared_ptr<SnapshotView>> Open(backend::Server& be, const Key& key,
                                                          const backend::ID& id) {
    return Open(be, key, id, Options{});
  }
  ~SnapshotView();
  SnapshotView(const SnapshotView&) = delete;
  SnapshotView& operator=(const SnapshotView&) = delete;

  const std::shared_ptr<Snapshot>& snapshot() const { return sn_; }
  // The handler that knows the snapshot's blobs: for walks over its trees.
  ContentHandler& content() { return ch_; }

  // The top tree (read once, then kept), and any tree of the snapshot by
  // its plaintext ID (an empty tree for the absent ID, as LoadTree).
  base::Result<std::shared_ptr<const Tree>> Top();
  base::Result<std::shared_ptr<const Tree>> LoadTree(const backend::ID& id);

  // The entry at `path`, names separated by "/" as ls prints them; a
  // leading "/", repeated slashes and "." names are ignored, so "", "/"
  // and "." give the top, for which no tree is read. Fails with "\"me/nope\" is not in the snapshot"
  // (ErrPathNotFound), "\"me/notes.txt\" is not a directory"
  // (ErrNotDirectory) when a later name follows a node other than a
  // directory, "\"me/src\" has no tree in the snapshot" for a directory
  // whose tree is not recorded, each naming the path up to the failing
  // name; or with the error of loading a tree on the way.
  base::Result<Entry> Lookup(std::string_view path);

  // The entries of a directory: the top tree for the top, the node's
  // subtree for a directory node; ErrNotDirectory for anything else, and
  // the errors of Lookup for a directory whose tree is not recorded.
  base::Result<std::shared_ptr<const Tree>> List(const Entry& dir);

  // A reader of the file's content (kolvar::ContentReader), loading ahead on
  // the view's loaders. Fails for an entry that is no file
  // ("\"me/src\" is not a file") and for a file whose content is not
  // recorded ("\"me/x\" has no content in the snapshot").
  base::Result<std::unique_ptr<ContentReader>> OpenFile(const Entry& file, Reading reading);

 private:
  SnapshotView(backend::Server& be, const Key& key, const Options& opts);
  base::WorkerPool& loaders();

  ContentHandler ch_;
  std::shared_ptr<Snapshot> sn_;
  base::LruCache<backend::ID, const Tree, backend::IDHash> trees_;
  ChunkCache chunks_;

  std::mutex mu_;
  std::shared_ptr<const Tree> top_;         // protected by mu_, once read
  std::unique_ptr<base::WorkerPool> pool_;  // protected by mu_, made when first needed
};

// The stat of `node` as a mount shows it: the file type of its Type with
// its permission bits, owner, size (a symbolic link's is its target's
// length), times, inode, link count (at least 1), the device number of a
// device, and st_blocks for the size in 512-byte units. Fields the node does
// not record are 0.
struct stat NodeStat(const Node& node);

}  // namespace kolvar
