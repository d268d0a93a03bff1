#include "kolvar/archiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "chunker/chunker.h"
#include "kolvar/pools.h"

namespace kolvar {

// A fixed set of threads running submitted jobs in order of submission.
// Callers bound the number of outstanding jobs with tokens; Submit only
// blocks when the job queue itself is full. The destructor lets queued jobs
// finish and joins every thread.
class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(int threads) : jobs_(static_cast<size_t>(threads) * 2) {
    for (int i = 0; i < threads; i++) {
      threads_.emplace_back([this] {
        while (std::optional<Job> job = jobs_.Get()) (*job)();
      });
    }
  }
  ~WorkerPool() {
    jobs_.Close();
    for (std::thread& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Job job) { jobs_.Put(std::move(job)); }

 private:
  base::BoundedQueue<Job> jobs_;
  std::vector<std::thread> threads_;
};

namespace {

constexpr std::string_view kSmallFileBuf = "blob single file";
constexpr std::string_view kChunkerBuf = "blob chunker";

// Opens for reading without touching the access time (which is part of the
// stored metadata: updating it would make the next backup see a change),
// falling back to a plain open where that is not permitted (files of other
// users when not privileged). A symbolic link put in place of the entry
// since the scan is never followed: the open fails instead.
int openNoAtime(const std::string& path, int flags) {
  flags |= O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), flags);
  return fd;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads as much as possible into buf[0 .. n): stops early only at the end of
// the file.
base::Result<size_t> readFull(int fd, const std::string& path, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

class FdReader final : public chunker::Reader {
 public:
  FdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return readFull(fd_, path_, buf, n); }

 private:
  int fd_;
  const std::string& path_;
};

// Waits for a group when leaving a scope, whichever way.
class WaitOnExit {
 public:
  explicit WaitOnExit(base::WaitGroup& wg) : wg_(wg) {}
  ~WaitOnExit() { wg_.Wait(); }
  WaitOnExit(const WaitOnExit&) = delete;
  WaitOnExit& operator=(const WaitOnExit&) = delete;

 private:
  base::WaitGroup& wg_;
};

// Marks a file given up because an earlier failure stopped the save; it is
// never reported itself, the earlier failure is.
const base::Error errStopped = base::Error::New("save stopped after an earlier failure");

// Name of the target's node: the base name of its cleaned absolute path, so
// that ".", "..", "dir/" and "dir/." name the directory itself.
std::string topName(const std::string& target) {
  std::string abs = target;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) abs = base::JoinPath(cwd, target);
  }
  abs = base::CleanPath(abs);
  std::string name = base::BaseName(abs);
  if (name == "/" || name == "." || name == "..") return "root";
  return name;
}

// Reading a symbolic link's target updates its access time (no flag of
// ours prevents that), which would make the link look changed to the next
// backup. The node records the access time as the read left it, as long as
// nothing else about the link changed meanwhile.
void keepLinkAccessTime(const std::string& dir, const std::string& name, const struct stat& before, Node* n) {
  struct stat after;
  const std::string p = base::JoinPath(dir, name);
  if (::lstat(p.c_str(), &after) != 0) return;
  if (after.st_ino != before.st_ino || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
      after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
    return;
  }
  n->AccessTime = base::LocalTime(after.st_atim);
}

}  // namespace

void Stats::Add(const Stats& other) {
  Files += other.Files;
  Directories += other.Directories;
  Other += other.Other;
  Bytes += other.Bytes;
}

Archiver::Archiver(backend::Server& be, const Key& key) : be_(be), key_(key), bl_(NewBlobList()) {
  Error = [](const std::string&, const struct stat*, const base::Error&) { return base::Error(); };
  Filter = [](const std::string&, const struct stat&) { return true; };
}

Archiver::~Archiver() = default;

base::Result<std::unique_ptr<Archiver>> NewArchiver(backend::Server& be, const Key& key) {
  std::unique_ptr<Archiver> arch(new Archiver(be, key));
  arch->ch_ = NewContentHandler(be, key);
  if (base::Error err = arch->ch_->LoadAllMaps()) return err;
  return arch;
}

// ---- statistics

void Archiver::update(StatsQueue* q, kolvar::Stats s, Carry carry) {
  if (!q) return;
  if (carry == Carry::kYes) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    s.Add(updateStats_);
    updateStats_ = {};
  }
  if (q->PutFor(s, kStatsPutTimeout)) return;
  if (carry == Carry::kYes) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    updateStats_.Add(s);
  }
}

void Archiver::flushSaveStats() {
  if (!SaveStats) return;
  kolvar::Stats s;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    s = updateStats_;
    updateStats_ = {};
  }
  if (s == kolvar::Stats{}) return;
  if (!SaveStats->PutFor(s, kStatsFlushTimeout)) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    updateStats_.Add(s);
  }
}

// ---- scan

base::Result<TreePtr> Archiver::LoadTree(const std::string& target, const backend::ID& parent) {
  TreePtr older = std::make_unique<Tree>();
  if (parent.present()) {
    auto sn = kolvar::LoadSnapshot(*ch_, parent);
    if (!sn.ok()) return base::Annotate(sn.error(), "load old snapshot");
    if ((*sn)->Content.absent()) return base::Error::New("snapshot without tree!");
    ASSIGN_OR_RETURN(parentBl_, LoadBlobList(*ch_, (*sn)->Map));
    auto t = kolvar::LoadTree(*ch_, (*sn)->Content);
    if (!t.ok()) return base::Annotate(t.error(), "load old tree");
    older = std::move(t).value();
  }

  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    updateStats_ = {};
  }

  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    return base::Annotate(base::PosixError("lstat", target, errno), "Lstat(" + base::Quote(target) + ")");
  }
  base::Error nerr;
  NodePtr node = NodeFromFileInfo(target, st, &nerr);
  if (nerr) return base::Annotate(nerr, "NodeFromFileInfo()");
  node->Name = topName(target);
  Node* n = node.get();
  if (S_ISLNK(st.st_mode)) keepLinkAccessTime(target, "", st, n);
  if (S_ISREG(st.st_mode)) rememberDevice(*n, st);

  auto tree = std::make_unique<Tree>();
  if (n->Type == "dir") {
    Stats.Directories = 1;
    backend::ID older_id;
    auto found = older->Find(n->Name);
    if (found.ok()) {
      older_id = (*found)->Subtree;
    } else if (!found.error().Is(ErrNodeNotFound)) {
      return base::Annotate(found.error(), "search node in old tree");
    }
    auto sub = loadTree(target, st, older_id);
    if (!sub.ok()) return base::Annotate(sub.error(), "loadTree()");
    n->Tree = std::move(sub).value();
    update(ScannerStats, Stats, Carry::kNo);
    TRY(tree->Insert(std::move(node)));
    return tree;
  }

  TRY(tree->Insert(std::move(node)));
  TRY(populateFromOldTree(*tree, *older));
  if (!n->Content.has_value() && n->Subtree.absent()) {
    Stats.Files = 1;
    Stats.Bytes = n->Size;
  }
  update(ScannerStats, Stats, Carry::kNo);
  return tree;
}

void Archiver::rememberDevice(const Node& n, const struct stat& st) { scannedDev_[&n] = st.st_dev; }

base::Result<TreePtr> Archiver::loadTree(const std::string& dir, const struct stat& st,
                                         const backend::ID& older_id) {
  TreePtr older;
  if (older_id.present()) {
    auto t = kolvar::LoadTree(*ch_, older_id);
    if (!t.ok()) return base::Annotate(t.error(), "load old tree");
    older = std::move(t).value();
  } else {
    older = std::make_unique<Tree>();
  }

  // The directory opened must be the one whose entry was scanned: one
  // replaced since (by a link, or another directory moved in) is passed
  // over like one that cannot be opened.
  int fd = openNoAtime(dir, O_DIRECTORY);
  base::Error open_err;
  if (fd < 0) {
    open_err = base::PosixError("open", dir, errno);
  } else {
    struct stat now;
    if (::fstat(fd, &now) != 0) {
      open_err = base::PosixError("fstat", dir, errno);
    } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      open_err = base::Errorf("%s changed since the scan (not the same directory)", dir.c_str());
    }
    if (open_err) ::close(fd);
  }
  if (open_err) {
    if (base::Error verdict = Error(dir, nullptr, open_err)) return verdict;
    return TreePtr();
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    base::Error err = base::PosixError("fdopendir", dir, errno);
    ::close(fd);
    return err;
  }

  // The whole listing with each entry's metadata, before any entry is
  // looked at more closely.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        base::Error err = base::PosixError("readdir", dir, errno);
        ::closedir(d);
        return err;
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (OnListed) OnListed(dir);
  struct Entry {
    std::string name;
    struct stat st;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    Entry entry{std::move(name), {}};
    if (::fstatat(::dirfd(d), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      int errnum = errno;
      std::string p = base::JoinPath(dir, entry.name);
      if (errnum == ENOENT) {
        // Removed since the listing: reported, then passed over.
        if (base::Error verdict = Error(p, nullptr, base::PosixError("lstat", p, errnum))) {
          ::closedir(d);
          return verdict;
        }
        continue;
      }
      ::closedir(d);
      return base::PosixError("lstat", p, errnum);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);

  auto tree = std::make_unique<Tree>();
  for (const Entry& entry : entries) {
    std::string p = base::JoinPath(dir, entry.name);
    if (!Filter(p, entry.st)) continue;
    base::Error nerr;
    NodePtr node = NodeFromFileInfo(p, entry.st, &nerr);
    if (nerr) {
      // A link removed between the listing and reading its target is passed
      // over like any other entry that vanished.
      if (base::ErrnoOf(nerr) != ENOENT) return nerr;
      if (base::Error verdict = Error(p, &entry.st, nerr)) return verdict;
      continue;
    }
    Node* n = node.get();
    if (S_ISLNK(entry.st.st_mode)) keepLinkAccessTime(dir, entry.name, entry.st, n);
    if (S_ISREG(entry.st.st_mode)) rememberDevice(*n, entry.st);
    TRY(tree->Insert(std::move(node)));
    if (S_ISDIR(entry.st.st_mode)) {
      backend::ID sub_id;
      auto found = older->Find(n->Name);
      if (found.ok()) {
        sub_id = (*found)->Subtree;
      } else if (!found.error().Is(ErrNodeNotFound)) {
        return found.error();
      }
      ASSIGN_OR_RETURN(n->Tree, loadTree(p, entry.st, sub_id));
    }
  }

  TRY(populateFromOldTree(*tree, *older));

  for (const NodePtr& n : tree->Nodes) {
    if (n->Type == "file") {
      if (n->Content.has_value()) continue;
      Stats.Files++;
      Stats.Bytes += n->Size;
    } else if (n->Type == "dir") {
      Stats.Directories++;
    } else {
      Stats.Other++;
    }
  }
  update(ScannerStats, Stats, Carry::kNo);
  return tree;
}

base::Error Archiver::populateFromOldTree(Tree& tree, const Tree& older) {
  TRY(tree.PopulateFrom(older));
  for (const NodePtr& n : tree.Nodes) {
    if (!n->Content.has_value()) continue;
    // The parent's content is taken over only while every object it names is
    // in place with its recorded size; otherwise the file is read and saved
    // again, which stores what is missing or damaged anew.
    std::vector<Blob> found;
    for (const backend::ID& id : *n->Content) {
      if (!parentBl_) return ErrBlobNotFound;
      Blob want;
      want.ID = id;
      ASSIGN_OR_RETURN(Blob b, parentBl_->Find(want));
      ASSIGN_OR_RETURN(bool intact, ch_->Intact(backend::kData, b));
      if (!intact) break;
      found.push_back(b);
    }
    if (found.size() != n->Content->size()) {
      n->Content.reset();
      continue;
    }
    for (const Blob& b : found) bl_->Insert(b);
  }
  return {};
}

// ---- save

void Archiver::ensureWorkers() {
  std::call_once(workersOnce_, [this] {
    fileWorkers_ = std::make_unique<WorkerPool>(kFileTokens);
    chunkWorkers_ = std::make_unique<WorkerPool>(kBlobTokens);
  });
}

void Archiver::fail(const base::Error& err) {
  std::lock_guard<std::mutex> lock(errMu_);
  if (!firstErr_) firstErr_ = err;
  failed_.store(true, std::memory_order_release);
}

base::Error Archiver::firstError() {
  std::lock_guard<std::mutex> lock(errMu_);
  return firstErr_;
}

base::Result<Blob> Archiver::Save(backend::Type t, std::string_view data) {
  auto blob = ch_->Save(t, data);
  if (blob.ok()) bl_->Insert(*blob);
  return blob;
}

base::Error Archiver::SaveFile(Node& node) {
  ensureWorkers();
  // Not blocking in the open: a FIFO put in place of the file since the scan
  // is refused below instead of waiting for a writer.
  int fd = openNoAtime(node.path, O_NONBLOCK);
  if (fd < 0) return base::Annotate(base::PosixError("open", node.path, errno), "SaveFile()");
  opened_.fetch_add(1);
  FdCloser closer(fd);

  // Only the regular file the scan saw is read: anything else now at its
  // path (a device, a FIFO, another file moved in) is not.
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Annotate(base::PosixError("fstat", node.path, errno), "SaveFile()");
  auto dev = scannedDev_.find(&node);
  if (!S_ISREG(st.st_mode) || st.st_ino != node.Inode || (dev != scannedDev_.end() && dev->second != st.st_dev)) {
    return base::Annotate(
        base::Errorf("%s changed since the scan (not the same regular file)", node.path.c_str()), "SaveFile()");
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return base::Annotate(base::PosixError("fcntl", node.path, errno), "SaveFile()");
  }

  std::vector<backend::ID> ids;
  bool chunked = node.Size >= kSmallFileLimit;
  if (!chunked) {
    base::TokenHold token(&blobToken_);
    ScopedChunkBuf buf(kSmallFileBuf);
    // One byte more than a blob may hold tells a file that grew past it.
    auto got = readFull(fd, node.path, buf.data(), chunker::MaxSize + 1);
    if (!got.ok()) return base::Annotate(got.error(), "SaveFile() read small file");
    const size_t n = *got;
    if (n > chunker::MaxSize) {
      // Grown too large for one blob since the scan: start over chunked.
      chunked = true;
      if (::lseek(fd, 0, SEEK_SET) != 0) {
        return base::Annotate(base::PosixError("lseek", node.path, errno), "SaveFile() read small file");
      }
    } else if (n > 0) {
      auto blob = ch_->Save(backend::kData, std::string_view(buf.data(), n));
      if (!blob.ok()) return base::Annotate(blob.error(), "SaveFile() save chunk");
      update(SaveStats, kolvar::Stats{.Bytes = blob->Size}, Carry::kYes);
      bl_->Insert(*blob);
      ids.push_back(blob->ID);
    }
  }
  if (chunked) TRY(saveChunked(node, fd, &ids));
  node.Content = std::move(ids);
  return {};
}

base::Error Archiver::saveChunked(Node& node, int fd, std::vector<backend::ID>* ids) {
  using Slot = base::BoundedQueue<base::Result<Blob>>;
  FdReader rd(fd, node.path);
  std::unique_ptr<chunker::Chunker> c = chunker::New(&rd);
  // Set by a chunk worker whose save failed: no more chunks are read.
  auto chunk_failed = std::make_shared<std::atomic<bool>>(false);

  // Chunks started and not yet taken, in file order. Results are taken from
  // the front as soon as they are there, so the bookkeeping of a file stays
  // small however long it is; more than kMaxPending waiting for a slow
  // first one stop the reading until it is done.
  constexpr size_t kMaxPending = 2 * kBlobTokens;
  std::deque<std::unique_ptr<Slot>> pending;
  size_t started = 0;
  size_t saved = 0;
  base::Error chunk_err;
  // Takes the first pending result; without `wait` only when it is there.
  auto take_first = [&](bool wait) {
    std::optional<base::Result<Blob>> r;
    if (wait) {
      r = pending.front()->Get();
    } else {
      bool timed_out = false;
      r = pending.front()->GetFor(std::chrono::milliseconds(0), &timed_out);
      if (timed_out) return false;
    }
    pending.pop_front();
    if (r && r->ok()) {
      // Listed at once: a failure of this file fails the whole backup, whose
      // list is then never stored.
      bl_->Insert(r->value());
      ids->push_back(r->value().ID);
      saved++;
    } else if (!chunk_err) {
      chunk_err = r ? r->error() : base::Error::New("chunk worker gave no result");
    }
    return true;
  };

  base::Error loop_err;
  bool stopped = false;  // given up because another file failed
  for (;;) {
    if (chunk_failed->load()) break;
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
    blobToken_.Acquire();
    pending.push_back(std::make_unique<Slot>(1));
    started++;
    Slot* slot = pending.back().get();
    chunkWorkers_->Submit([this, buf = std::move(buf), data = chunk->Data, grown = chunk->grown, slot,
                           chunk_failed]() mutable {
      auto blob = ch_->Save(backend::kData, data);
      FreeChunkBuf(kChunkerBuf, std::move(buf));
      grown.reset();
      if (blob.ok()) {
        update(SaveStats, kolvar::Stats{.Bytes = blob->Size}, Carry::kYes);
      } else {
        chunk_failed->store(true);
      }
      blobToken_.Release();
      slot->Put(std::move(blob));
    });
    while (!pending.empty()) {
      if (!take_first(pending.size() > kMaxPending)) break;
    }
  }
  chunker::Free(std::move(c));

  // Every started chunk is waited for, whatever happened, in file order.
  while (!pending.empty()) take_first(true);
  if (loop_err) return loop_err;
  if (saved != started) {
    std::string msg = base::Sprintf("chunker returned %zu chunks, but only %zu blobs saved", started, saved);
    return base::Annotate(chunk_err, msg);
  }
  if (stopped) return errStopped;
  return {};
}

base::Result<Blob> Archiver::saveTree(Tree& tree) {
  const size_t count = tree.Nodes.size();
  // errs[i] is written by the one worker saving node i, read after wg.Wait.
  std::vector<base::Error> errs(count);
  base::WaitGroup wg;
  WaitOnExit wait(wg);

  for (size_t i = 0; i < count && !failed(); i++) {
    Node* node = tree.Nodes[i].get();
    if (node->Tree && node->Subtree.absent()) {
      auto sub = saveTree(*node->Tree);
      if (!sub.ok()) {
        fail(sub.error());
        return sub.error();
      }
      node->Subtree = sub->ID;
      update(SaveStats, kolvar::Stats{.Directories = 1}, Carry::kYes);
    } else if (node->Type == "dir" && node->Subtree.absent()) {
      // A directory the scan could not read (reported then) is stored
      // empty, so that the snapshot stays whole.
      auto empty = SaveJSON(backend::kTree, Tree());
      if (!empty.ok()) {
        fail(empty.error());
        return empty.error();
      }
      node->Subtree = empty->ID;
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

  auto blob = SaveJSON(backend::kTree, tree);
  if (!blob.ok()) fail(blob.error());
  return blob;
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
  base::BoundedQueue<bool> stop_flushing(1);
  std::thread flusher([&] {
    for (;;) {
      bool timed_out = false;
      (void)stop_flushing.GetFor(kBackgroundSyncInterval, &timed_out);
      if (!timed_out) return;
      if (base::Error err = be_.Sync()) {
        fail(base::Annotate(err, "Sync()"));
        return;
      }
    }
  });
  auto top = saveTree(tree);
  stop_flushing.Close();
  flusher.join();
  if (!top.ok()) return top.error();
  if (base::Error first = firstError()) return first;
  sn->Content = top->ID;

  // Everything the map and the snapshot refer to reaches the disk before
  // either of them is stored.
  if (base::Error err = be_.Sync()) return base::Annotate(err, "Sync()");

  ASSIGN_OR_RETURN(Blob map, SaveJSON(backend::kMap, *bl_));
  sn->Map = map.Storage;
  // The map too, so that no crash can leave a listed snapshot without it.
  if (base::Error err = be_.Sync()) return base::Annotate(err, "Sync()");

  ASSIGN_OR_RETURN(Blob record, SaveJSON(backend::kSnapshot, *sn));
  if (base::Error err = be_.Sync()) return base::Annotate(err, "Sync()");

  flushSaveStats();
  return Saved{sn, record.Storage};
}

}  // namespace kolvar
