// The archiver's save: file workers read the files the scan found changed,
// chunk workers seal and store their blobs, trees are stored bottom-up once
// their files are, then the map and the snapshot record, each after a Sync.
// Files are opened relative to their directory, which the walk reopens
// relative to its parent and checks to be the one scanned.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/pipeline.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "chunker/chunker.h"
#include "kolvar/archiver.h"
#include "kolvar/pools.h"

namespace kolvar {

namespace {

constexpr std::string_view kSmallFileBuf = "blob single file";
constexpr std::string_view kChunkerBuf = "blob chunker";

// The chunker's view of an open file.
class FileReader final : public chunker::Reader {
 public:
  explicit FileReader(base::File& file) : file_(file) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return file_.ReadFull(buf, n); }

 private:
  base::File& file_;
};

// Reading a file ahead of its chunker keeps the blob workers busy with one
// file alone, at the cost of a ring of four 8 MiB blocks per file. It is
// worth it for files of several blocks, and at most a few at a time: with
// many large files saved together the file workers keep the blob workers
// busy anyway, and the rings would add up. The slots are process-wide.
constexpr uint64_t kReadAheadFrom = 32 * 1024 * 1024;
constexpr int kReadAheadSlots = 2;
std::atomic<int> readAheadTaken{0};

// One of the read-ahead slots, when one is free, for as long as it lives.
class ReadAheadSlot {
 public:
  explicit ReadAheadSlot(uint64_t size) {
    if (size < kReadAheadFrom) return;
    if (readAheadTaken.fetch_add(1) < kReadAheadSlots) {
      held_ = true;
    } else {
      readAheadTaken.fetch_sub(1);
    }
  }
  ~ReadAheadSlot() {
    if (held_) readAheadTaken.fetch_sub(1);
  }
  ReadAheadSlot(const ReadAheadSlot&) = delete;
  ReadAheadSlot& operator=(const ReadAheadSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Marks a file given up because an earlier failure stopped the save; it is
// never reported itself, the earlier failure is.
const base::Error errStopped = base::Error::New("save stopped after an earlier failure");

}  // namespace

void Archiver::ensureWorkers() {
  std::call_once(workersOnce_, [this] {
    fileWorkers_ = std::make_unique<base::WorkerPool>(fileTokens_);
    chunkWorkers_ = std::make_unique<base::WorkerPool>(blobTokens_);
  });
}

// A directory of the save's walk, for as long as the walk is in it.
struct Archiver::SaveDir {
  SaveDir* up;        // the directory above; null for the top tree
  const Node* node;   // the directory's node; null for the top tree
  std::shared_ptr<const OpenDir> open;  // null until a file below needs it
};

// A directory as its files' workers open them: relative to `fd`; without
// one (the top tree, which holds the target, or a tree the scan did not
// make) by their paths. `err`: it could not be opened, or is not the one
// scanned; its files fail with that.
struct Archiver::OpenDir {
  base::Fd fd;
  base::Error err;
};

std::shared_ptr<const Archiver::OpenDir> Archiver::openSaveDir(SaveDir& dir) {
  // Opened only once a file below is to be read, so that a directory with
  // nothing to read (all of an unchanged tree) costs no call. The walk holds
  // the descriptor of each level it is in; the directories above are opened
  // first, top down, where they are not yet.
  std::vector<SaveDir*> chain;
  for (SaveDir* d = &dir; d && !d->open; d = d->up) chain.push_back(d);
  base::FileSystem& fs = base::FS();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    SaveDir& d = **it;
    auto open = std::make_shared<OpenDir>();
    auto dev = d.node ? scannedDev_.find(d.node) : scannedDev_.end();
    if (dev != scannedDev_.end()) {
      const OpenDir& up = *d.up->open;
      if (up.err) {
        open->err = up.err;
      } else {
        struct stat want {};
        want.st_dev = dev->second;
        want.st_ino = static_cast<ino_t>(d.node->Inode);
        const bool at = up.fd.valid();
        open->err = base::OpenDirChecked(fs, at ? up.fd.get() : AT_FDCWD, at ? d.node->Name : d.node->path,
                                         d.node->path, want, &open->fd);
      }
    }
    d.open = std::move(open);
  }
  return dir.open;
}

base::Error Archiver::SaveFile(Node& node) { return saveFile(node, std::make_shared<const OpenDir>()); }

base::Error Archiver::saveFile(Node& node, std::shared_ptr<const OpenDir> dir) {
  ensureWorkers();
  base::FileSystem& fs = base::FS();
  if (dir->err) return base::Annotate(dir->err, "SaveFile()");
  // Not blocking in the open: a FIFO put in place of the file since the scan
  // is refused below instead of waiting for a writer.
  base::Fd fd;
  const bool at = dir->fd.valid();
  if (int e = base::OpenNoAtime(fs, at ? dir->fd.get() : AT_FDCWD, at ? node.Name : node.path, O_NONBLOCK, &fd)) {
    return base::Annotate(base::PosixError("open", node.path, e), "SaveFile()");
  }
  dir.reset();
  opened_.fetch_add(1);
  base::File file(&fs, std::move(fd), node.path);

  // Only the regular file the scan saw is read: anything else now at its
  // path (a device, a FIFO, another file moved in) is not.
  struct stat st;
  if (base::Error err = file.Stat(&st)) return base::Annotate(err, "SaveFile()");
  auto dev = scannedDev_.find(&node);
  if (!S_ISREG(st.st_mode) || st.st_ino != node.Inode || (dev != scannedDev_.end() && dev->second != st.st_dev)) {
    return base::Annotate(
        base::Errorf("%s changed since the scan (not the same regular file)", node.path.c_str()), "SaveFile()");
  }
  if (int e = fs.SetBlocking(file.fd())) {
    return base::Annotate(base::PosixError("fcntl", node.path, e), "SaveFile()");
  }

  std::vector<backend::ID> ids;
  bool chunked = node.Size >= kSmallFileLimit;
  if (!chunked) {
    // Bounded by the file tokens alone: a small file is one blob, saved by
    // the file's own worker, so a blob token would only bound the same work
    // twice (and the file workers would wait for the chunks of large files).
    ScopedChunkBuf buf(kSmallFileBuf);
    // One byte more than a blob may hold tells a file that grew past it.
    auto got = file.ReadFull(buf.data(), chunker::MaxSize + 1);
    if (!got.ok()) return base::Annotate(got.error(), "SaveFile() read small file");
    const size_t n = *got;
    if (n > chunker::MaxSize) {
      // Grown too large for one blob since the scan: start over chunked.
      chunked = true;
      if (int e = fs.Lseek(file.fd(), 0, SEEK_SET, nullptr)) {
        return base::Annotate(base::PosixError("lseek", node.path, e), "SaveFile() read small file");
      }
    } else if (n > 0) {
      auto blob = ch_->Save(backend::kData, std::string_view(buf.data(), n));
      if (!blob.ok()) return base::Annotate(blob.error(), "SaveFile() save chunk");
      update(SaveStats, kolvar::Stats{.Bytes = blob->Size}, Carry::kYes);
      bl_->Insert(*blob);
      ids.push_back(blob->ID);
    }
  }
  if (chunked) TRY(saveChunked(file, static_cast<uint64_t>(st.st_size), &ids));
  node.Content = std::move(ids);
  return {};
}

base::Error Archiver::saveChunked(base::File& file, uint64_t size, std::vector<backend::ID>* ids) {
  FileReader rd(file);
  // Read ahead on a thread of its own where a slot is free: the cutting then
  // never waits for a read.
  ReadAheadSlot slot(size);
  std::unique_ptr<chunker::Chunker> c =
      chunker::New(&rd, slot.held() ? chunker::Reading::kAhead : chunker::Reading::kInline);

  // Chunks started and not yet taken, in file order. Results are taken as
  // soon as they are there, so the bookkeeping of a file stays small however
  // long it is; a window full of chunks waiting for a slow first one stops
  // the reading until it is done. A chunk whose save failed stops the
  // reading (the pipeline's first error).
  base::OrderedPipeline<Blob> chunks(*chunkWorkers_, 2 * static_cast<size_t>(blobTokens_));
  size_t started = 0;
  size_t saved = 0;
  base::Error chunk_err;
  auto take = [&](base::Result<Blob> r) {
    if (r.ok()) {
      // Listed at once: a failure of this file fails the whole backup, whose
      // list is then never stored.
      bl_->Insert(r.value());
      ids->push_back(r.value().ID);
      saved++;
    } else if (!chunk_err) {
      chunk_err = r.error();
    }
  };

  base::Error loop_err;
  bool stopped = false;  // given up because another file failed
  for (;;) {
    if (chunks.Failed()) break;
    if (failed()) {
      stopped = true;
      break;
    }
    ChunkBufPtr buf = GetChunkBuf(kChunkerBuf);
    auto chunk = c->Next(buf->data(), buf->size());
    if (!chunk.ok()) {
      FreeChunkBuf(kChunkerBuf, std::move(buf));
      if (!chunk.error().Is(chunker::ErrEOF)) loop_err = base::Annotate(chunk.error(), "SaveFile() chunker.Next()");
      break;
    }
    // A chunk lent from a block read ahead needs no buffer of its own.
    if (chunk->held) FreeChunkBuf(kChunkerBuf, std::move(buf));
    if (chunks.Full()) take(chunks.Next());
    blobToken_.Acquire();
    started++;
    chunks.Submit([this, buf = std::move(buf), data = chunk->Data, grown = chunk->grown,
                   held = chunk->held]() mutable {
      auto blob = ch_->Save(backend::kData, data);
      if (buf) FreeChunkBuf(kChunkerBuf, std::move(buf));
      grown.reset();
      held.reset();
      if (blob.ok()) update(SaveStats, kolvar::Stats{.Bytes = blob->Size}, Carry::kYes);
      blobToken_.Release();
      return blob;
    });
    while (std::optional<base::Result<Blob>> r = chunks.TryNext()) take(std::move(*r));
  }
  chunker::Free(std::move(c));

  // Every started chunk is waited for, whatever happened, in file order.
  while (chunks.Pending() > 0) take(chunks.Next());
  if (loop_err) return loop_err;
  if (saved != started) {
    std::string msg = base::Sprintf("chunker returned %zu chunks, but only %zu blobs saved", started, saved);
    return base::Annotate(chunk_err, msg);
  }
  if (stopped) return errStopped;
  return {};
}

// A directory whose tree is not stored yet: it waits for the files being
// saved in it and for its subdirectories' trees. `pending` counts those
// still under way, plus one for the walk while it is still going through
// the directory's nodes; whoever brings it to zero stores the tree, with
// every file's Content and every subdirectory's Subtree set, and then
// counts itself done in the parent's tree. Trees are thus stored bottom-up
// while the walk goes on to the next directories and keeps the workers busy.
struct Archiver::PendingTree {
  Tree* tree;
  Node* node;           // the directory's node in its parent's tree; null for the top
  PendingTree* parent;  // null for the top
  std::atomic<int> pending{1};
};

void Archiver::doneWith(PendingTree* pt) {
  // A loop rather than a recursion up the directories: a tree deeper than
  // PATH_MAX may finish all at once on a worker's stack.
  while (pt && pt->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    PendingTree* parent = pt->parent;
    finishTree(pt);
    pt = parent;
  }
}

void Archiver::finishTree(PendingTree* pt) {
  // Every file worker and subtree of this directory has finished (the
  // counter's acquire makes what they wrote visible here). After a failure
  // anywhere nothing more is stored: the save fails with the first error.
  if (!failed()) {
    base::Error missing;
    for (const NodePtr& n : pt->tree->Nodes) {
      if (n->Type == "file" && !n->Content.has_value()) {
        missing = base::Errorf("node %s has empty content", n->Name.c_str());
        break;
      }
    }
    if (missing) {
      fail(missing);
    } else {
      backend::ID id = storeTree(*pt->tree);
      if (pt->node) {
        pt->node->Subtree = id;
        update(SaveStats, kolvar::Stats{.Directories = 1}, Carry::kYes);
      } else {
        topID_ = id;
      }
    }
  }
  delete pt;
  pendingTrees_.Done();
}

std::optional<backend::ID> Archiver::reuseTree(const Tree& tree, std::string_view json) {
  auto older = olderTrees_.find(&tree);
  if (older == olderTrees_.end() || reuse_.load(std::memory_order_acquire) == Reuse::kRefused) return std::nullopt;
  if (backend::Hash(json) != older->second.json) return std::nullopt;
  // The same JSON as the parent's tree: made into its content the same way
  // (compressed at the same level) it gives the same bytes, and so the
  // parent's tree ID. That holds as long as the parent's writer compressed
  // the way this program does; the first tree met is therefore encoded
  // anyway and checked, and should it differ, no tree of this run is taken
  // over.
  if (reuse_.load(std::memory_order_acquire) == Reuse::kUnknown) {
    const bool same = backend::Hash(ch_->JSONContent(json)) == older->second.id;
    Reuse want = Reuse::kUnknown;
    reuse_.compare_exchange_strong(want, same ? Reuse::kVerified : Reuse::kRefused, std::memory_order_acq_rel);
    if (!same) return std::nullopt;
  }
  // Taken over only while its object is known and in place with its
  // recorded size, as Save would check; otherwise it is stored as usual
  // (which stores it anew where it is missing or damaged).
  base::Result<Blob> known = ch_->Find(older->second.id);
  if (!known.ok()) return std::nullopt;
  base::Result<bool> intact = ch_->Intact(backend::kTree, *known);
  if (!intact.ok() || !*intact) return std::nullopt;
  bl_->Insert(*known);
  return older->second.id;
}

backend::ID Archiver::storeTree(const Tree& tree) {
  std::string json = tree.MarshalJSON();
  if (std::optional<backend::ID> same = reuseTree(tree, json)) return *same;

  // The tree's ID is the hash of its content (its compressed JSON), known at
  // once; the sealing and storing (a round trip or more on a remote
  // repository) run on a chunk worker under a blob token, while the walk
  // goes on. Snapshot waits for every tree store before the map, and a
  // failure fails the save like any worker's.
  std::string plain = ch_->JSONContent(json);
  json = std::string();
  backend::ID id = backend::Hash(plain);
  blobToken_.Acquire();
  treeStores_.Add();
  chunkWorkers_->Submit([this, plain = std::move(plain)] {
    auto blob = ch_->Save(backend::kTree, plain);
    if (blob.ok()) {
      bl_->Insert(*blob);
    } else {
      fail(blob.error());
    }
    blobToken_.Release();
    treeStores_.Done();
  });
  return id;
}

void Archiver::saveTree(Tree& tree, Node* node, PendingTree* parent, SaveDir* up) {
  pendingTrees_.Add();
  auto* pt = new PendingTree{&tree, node, parent};
  SaveDir here{up, node, nullptr};
  for (size_t i = 0; i < tree.Nodes.size() && !failed(); i++) {
    Node* n = tree.Nodes[i].get();
    if (n->Tree && n->Subtree.absent()) {
      pt->pending.fetch_add(1, std::memory_order_relaxed);
      saveTree(*n->Tree, n, pt, &here);
    } else if (n->Type == "dir" && n->Subtree.absent()) {
      // A directory the scan could not read (reported then) is stored
      // empty, so that the snapshot stays whole.
      n->Subtree = storeTree(Tree());
      update(SaveStats, kolvar::Stats{.Directories = 1}, Carry::kYes);
    } else if (n->Type == "file" && !n->Content.has_value()) {
      // An empty list taken over from the parent is an empty file, known
      // already: only files whose content is not known are read.
      pt->pending.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<const OpenDir> dir = openSaveDir(here);
      fileToken_.Acquire();
      fileWorkers_->Submit([this, n, pt, dir = std::move(dir)]() mutable {
        base::Error e = saveFile(*n, std::move(dir));
        if (!e) {
          update(SaveStats, kolvar::Stats{.Files = 1}, Carry::kYes);
        } else if (!e.Is(errStopped)) {
          fail(base::Annotate(e, base::Sprintf("node %s has empty content", n->Name.c_str())));
        }
        fileToken_.Release();
        doneWith(pt);
      });
    } else {
      update(SaveStats, kolvar::Stats{.Other = 1}, Carry::kYes);
    }
  }
  // The walk is through this directory; its tree is stored by whoever
  // finishes last (this thread, if nothing is under way any more).
  doneWith(pt);
}

base::Result<Archiver::Saved> Archiver::Snapshot(const std::string& dir, Tree& tree, const backend::ID& parent) {
  ensureWorkers();
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    updateStats_ = {};
  }

  std::shared_ptr<kolvar::Snapshot> sn = NewSnapshot(dir);
  sn->Parent = parent;

  // While the save runs, what it stored so far is pushed to the disk in the
  // background, so that the Sync before the map finds little left to do. A
  // write-back error is reported once only, so a later Sync may well
  // succeed: a failure here fails the save.
  base::Ticker flusher(kBackgroundSyncInterval, [&] {
    if (base::Error err = be_.Sync()) {
      fail(base::Annotate(err, "Sync()"));
      return false;
    }
    return true;
  });
  saveTree(tree, nullptr, nullptr, nullptr);
  pendingTrees_.Wait();
  treeStores_.Wait();
  flusher.Stop();
  if (base::Error first = firstError()) return first;
  sn->Content = topID_;

  // Everything the map and the snapshot refer to reaches the disk before
  // either of them is stored.
  if (base::Error err = be_.Sync()) return base::Annotate(err, "Sync()");

  // An unchanged re-backup names its parent's map (ContentHandler::SaveMap).
  ASSIGN_OR_RETURN(Blob map, ch_->SaveMap(*bl_, parentBl_.get()));
  sn->Map = map.Storage;
  // The map too, so that no crash can leave a listed snapshot without it.
  if (base::Error err = be_.Sync()) return base::Annotate(err, "Sync()");

  ASSIGN_OR_RETURN(Blob record, SaveJSON(backend::kSnapshot, *sn));
  if (base::Error err = be_.Sync()) return base::Annotate(err, "Sync()");

  flushSaveStats();
  return Saved{sn, record.Storage};
}

}  // namespace kolvar
