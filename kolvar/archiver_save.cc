// The archiver's save: file workers read the files the scan found changed,
// chunk workers seal and store their blobs, trees are stored bottom-up once
// their files are, then the map and the snapshot record, each after a Sync.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <utility>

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
    fileWorkers_ = std::make_unique<base::WorkerPool>(kFileTokens);
    chunkWorkers_ = std::make_unique<base::WorkerPool>(kBlobTokens);
  });
}




base::Error Archiver::SaveFile(Node& node) {
  ensureWorkers();
  base::FileSystem& fs = base::FS();
  // Not blocking in the open: a FIFO put in place of the file since the scan
  // is refused below instead of waiting for a writer.
  base::Fd fd;
  if (int e = base::OpenNoAtime(fs, AT_FDCWD, node.path, O_NONBLOCK, &fd)) {
    return base::Annotate(base::PosixError("open", node.path, e), "SaveFile()");
  }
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
    base::TokenHold token(&blobToken_);
    ScopedChunkBuf buf(kSmallFileBuf);
    // One byte more than a blob may hold tells a file that grew past it.
    auto got = file.ReadFull(buf.data(), chunker::MaxSize + 1);
    if (!got.ok()) return base::Annotate(got.error(), "SaveFile() read small file");
    const size_t n = *got;
    if (n > chunker::MaxSize) {
      // Grown too large for one blob since the scan: start over chunked.
      chunked = true;
      if (int e = fs.Seek(file.fd(), 0)) {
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
  if (chunked) TRY(saveChunked(file, &ids));
  node.Content = std::move(ids);
  return {};
}

base::Error Archiver::saveChunked(base::File& file, std::vector<backend::ID>* ids) {
  FileReader rd(file);
  // Read ahead on a thread of its own where a slot is free: the cutting then
  // never waits for a read.
  struct stat st;
  const uint64_t size = file.Stat(&st) ? 0 : static_cast<uint64_t>(st.st_size);
  ReadAheadSlot slot(size);
  std::unique_ptr<chunker::Chunker> c =
      chunker::New(&rd, slot.held() ? chunker::Reading::kAhead : chunker::Reading::kInline);

  // Chunks started and not yet taken, in file order. Results are taken as
  // soon as they are there, so the bookkeeping of a file stays small however
  // long it is; a window full of chunks waiting for a slow first one stops
  // the reading until it is done. A chunk whose save failed stops the
  // reading (the pipeline's first error).
  base::OrderedPipeline<Blob> chunks(*chunkWorkers_, 2 * kBlobTokens);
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

backend::ID Archiver::storeTree(const Tree& tree) {
  // The tree's ID is the hash of its compressed JSON, known at once; the
  // sealing and storing (a round trip or more on a remote repository) run
  // on a chunk worker under a blob token, while the walk goes on. Snapshot
  // waits for every tree store before the map, and a failure fails the
  // save like any worker's.
  std::string plain = backend::Compress(tree.MarshalJSON());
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

base::Result<backend::ID> Archiver::saveTree(Tree& tree) {
  const size_t count = tree.Nodes.size();
  // errs[i] is written by the one worker saving node i, read after wg.Wait.
  std::vector<base::Error> errs(count);
  base::WaitGroup wg;
  base::WaitOnExit wait(wg);

  for (size_t i = 0; i < count && !failed(); i++) {
    Node* node = tree.Nodes[i].get();
    if (node->Tree && node->Subtree.absent()) {
      auto sub = saveTree(*node->Tree);
      if (!sub.ok()) {
        fail(sub.error());
        return sub.error();
      }
      node->Subtree = *sub;
      update(SaveStats, kolvar::Stats{.Directories = 1}, Carry::kYes);
    } else if (node->Type == "dir" && node->Subtree.absent()) {
      // A directory the scan could not read (reported then) is stored
      // empty, so that the snapshot stays whole.
      node->Subtree = storeTree(Tree());
      update(SaveStats, kolvar::Stats{.Directories = 1}, Carry::kYes);
    } else if (node->Type == "file" && !node->Content.has_value()) {
      // An empty list taken over from the parent is an empty file, known
      // already: only files whose content is not known are read.
      fileToken_.Acquire();
      wg.Add();
      fileWorkers_->Submit([this, node, err = &errs[i], &wg] {
        base::Error e = SaveFile(*node);
        if (!e) {
          update(SaveStats, kolvar::Stats{.Files = 1}, Carry::kYes);
        } else {
          *err = e;
          if (!e.Is(errStopped)) fail(base::Annotate(e, base::Sprintf("node %s has empty content", node->Name.c_str())));
        }
        fileToken_.Release();
        wg.Done();
      });
    } else {
      update(SaveStats, kolvar::Stats{.Other = 1}, Carry::kYes);
    }
  }
  wg.Wait();

  for (size_t i = 0; i < count; i++) {
    const Node& node = *tree.Nodes[i];
    if (node.Type != "file" || node.Content.has_value()) continue;
    if (errs[i] && !errs[i].Is(errStopped)) {
      return base::Annotate(errs[i], base::Sprintf("node %s has empty content", node.Name.c_str()));
    }
    if (base::Error first = firstError()) return first;
    return base::Errorf("node %s has empty content", node.Name.c_str());
  }
  // A subdirectory or file left out after a failure elsewhere.
  if (base::Error first = firstError()) return first;

  return storeTree(tree);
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
  auto top = saveTree(tree);
  treeStores_.Wait();
  flusher.Stop();
  if (!top.ok()) return top.error();
  if (base::Error first = firstError()) return first;
  sn->Content = *top;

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
