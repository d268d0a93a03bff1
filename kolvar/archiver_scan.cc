// The archiver's scan: walks the target depth first and builds the
// in-memory tree, taking over the content lists of files unchanged since
// the parent snapshot. Every directory is read through its open descriptor
// and every entry relative to it, so no whole-path length limit applies and
// a directory swapped for a link since it was listed is never entered.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/pipeline.h"
#include "base/workerpool.h"
#include "base/strings.h"
#include "kolvar/archiver.h"

namespace kolvar {

namespace {

// Name of the target's node: the base name of its cleaned absolute path, so
// that ".", "..", "dir/" and "dir/." name the directory itself.
std::string topName(const std::string& target) {
  std::string abs = target;
  if (abs.empty() || abs[0] != '/') {
    if (std::string cwd = base::FS().WorkingDir(); !cwd.empty()) abs = base::JoinPath(cwd, target);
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
void keepLinkAccessTime(int dirfd, const std::string& name, const struct stat& before, Node* n) {
  struct stat after;
  if (base::FS().StatAt(dirfd, name, AT_SYMLINK_NOFOLLOW, &after) != 0) return;
  if (after.st_ino != before.st_ino || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
      after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
    return;
  }
  n->AccessTime = base::LocalTime(after.st_atim);
}

using OlderLoaded = OlderLoadedTree;

// LoadTree that keeps the JSON's hash (an empty tree for an absent ID).
base::Result<OlderLoaded> loadOlder(ContentHandler& ch, const backend::ID& id) {
  OlderLoaded o{std::make_unique<Tree>(), backend::ID()};
  if (id.absent()) return o;
  ASSIGN_OR_RETURN(std::string json, ch.LoadJSONText(backend::kTree, id));
  TRY(o.tree->UnmarshalJSON(json));
  o.json = backend::Hash(json);
  return o;
}

// The parent snapshot's trees of one directory's subdirectories, loaded
// ahead of the walk on the scan's loaders (a round trip each on a remote
// repository) and taken in the walk's order. Take(i) must be called for
// every i in order.
class TreesAhead {
 public:
  static constexpr size_t kWindow = 8;

  TreesAhead(base::WorkerPool* pool, ContentHandler& ch, std::vector<backend::ID> ids)
      : ch_(ch), ids_(std::move(ids)) {
    if (pool) pipe_.emplace(*pool, kWindow);
    refill();
  }

  base::Result<OlderLoaded> Take() {
    if (!pipe_) return loadOlder(ch_, ids_[taken_++]);
    taken_++;
    base::Result<OlderLoaded> t = pipe_->Next();
    refill();
    return t;
  }

 private:
  void refill() {
    while (pipe_ && !pipe_->Full() && submitted_ < ids_.size()) {
      pipe_->Submit([this, id = ids_[submitted_]] { return loadOlder(ch_, id); });
      submitted_++;
    }
  }

  ContentHandler& ch_;
  const std::vector<backend::ID> ids_;
  size_t submitted_ = 0;
  size_t taken_ = 0;
  std::optional<base::OrderedPipeline<OlderLoaded>> pipe_;  // last: waits for its jobs first
};

}  // namespace

base::Result<TreePtr> Archiver::LoadTree(const std::string& target, const backend::ID& parent) {
  TreePtr older = std::make_unique<Tree>();
  if (parent.present()) {
    auto sn = kolvar::LoadSnapshot(*ch_, parent);
    if (!sn.ok()) return base::Annotate(sn.error(), "load old snapshot");
    if ((*sn)->Content.absent()) return base::Error::New("snapshot without tree!");
    // A parent whose map or top tree cannot be read leaves the backup
    // without a parent (or without one below the top) rather than failing
    // it night after night: the files are read again, and what is damaged
    // is stored anew.
    base::Result<std::shared_ptr<BlobList>> map = LoadBlobList(*ch_, (*sn)->Map);
    if (!map.ok()) {
      warnOnce((*sn)->Map,
               base::Errorf("the parent snapshot's map %s cannot be used: %s; every file is read again",
                            (*sn)->Map.String().c_str(), map.error().text().c_str()));
    } else {
      parentBl_ = std::move(map).value();
      parentMap_ = (*sn)->Map;
      // What the parent's map says of a blob goes before what the other maps
      // say: after a damaged object was stored anew, older maps still name
      // the damaged one.
      ch_->Prefer(parentBl_);
      older = olderOrEmpty(loadOlder(*ch_, (*sn)->Content), (*sn)->Content, target).tree;
      // Only a parent has trees to load during the scan.
      scanLoaders_ = std::make_unique<base::WorkerPool>(static_cast<int>(TreesAhead::kWindow));
    }
  }

  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    updateStats_ = {};
  }

  struct stat st;
  if (int e = base::FS().StatAt(AT_FDCWD, target, AT_SYMLINK_NOFOLLOW, &st)) {
    return base::Annotate(base::PosixError("lstat", target, e), "Lstat(" + base::Quote(target) + ")");
  }
  base::Error nerr;
  NodePtr node = NodeFromFileInfo(target, st, &nerr);
  if (nerr) return base::Annotate(nerr, "NodeFromFileInfo()");
  node->Name = topName(target);
  Node* n = node.get();
  if (S_ISLNK(st.st_mode)) keepLinkAccessTime(AT_FDCWD, target, st, n);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) rememberDevice(*n, st);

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
    OlderLoaded older_sub = olderOrEmpty(loadOlder(*ch_, older_id), older_id, target);
    auto sub = loadTree(AT_FDCWD, target, target, st, *older_sub.tree);
    if (sub.ok() && *sub && older_sub.json.present()) olderTrees_[sub->get()] = {older_id, older_sub.json};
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

base::Result<TreePtr> Archiver::loadTree(int parentfd, const std::string& name, const std::string& dir,
                                         const struct stat& st, const Tree& older) {
  base::FileSystem& fs = base::FS();

  // The directory opened must be the one whose entry was scanned: one
  // replaced since (by a link, or another directory moved in) is passed
  // over like one that cannot be opened.
  base::Fd fd;
  if (base::Error open_err = base::OpenDirChecked(fs, parentfd, name, dir, st, &fd)) {
    if (base::Error verdict = Error(dir, nullptr, open_err)) return verdict;
    return TreePtr();
  }

  // The whole listing with each entry's metadata, before any entry is
  // looked at more closely.
  std::vector<std::string> names;
  if (int e = fs.ReadDirNames(fd.get(), &names)) return base::PosixError("readdir", dir, e);
  if (OnListed) OnListed(dir);
  struct Entry {
    std::string name;
    struct stat st;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::string& entry_name : names) {
    Entry entry{std::move(entry_name), {}};
    if (int e = fs.StatAt(fd.get(), entry.name, AT_SYMLINK_NOFOLLOW, &entry.st)) {
      std::string p = base::JoinPath(dir, entry.name);
      if (e == ENOENT) {
        // Removed since the listing: reported, then passed over.
        if (base::Error verdict = Error(p, nullptr, base::PosixError("lstat", p, e))) return verdict;
        continue;
      }
      return base::PosixError("lstat", p, e);
    }
    entries.push_back(std::move(entry));
  }
  // Sorted once, so that every node is appended at the end of the tree
  // (inserting in listing order would move half the tree per entry).
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::string_view(a.name) < std::string_view(b.name); });

  // The parent's trees of the subdirectories, in walk order, loading ahead.
  std::vector<backend::ID> older_ids;  // absent: none
  for (const Entry& entry : entries) {
    if (!S_ISDIR(entry.st.st_mode)) continue;
    backend::ID sub_id;
    auto found = older.Find(entry.name);
    if (found.ok()) {
      sub_id = (*found)->Subtree;
    } else if (!found.error().Is(ErrNodeNotFound)) {
      return found.error();
    }
    older_ids.push_back(sub_id);
  }
  TreesAhead older_trees(older_ids.empty() ? nullptr : scanLoaders_.get(), *ch_, older_ids);
  size_t dirs_taken = 0;

  auto tree = std::make_unique<Tree>();
  tree->Nodes.reserve(entries.size());
  for (const Entry& entry : entries) {
    std::string p = base::JoinPath(dir, entry.name);
    OlderLoaded older_sub;
    backend::ID older_id;
    if (S_ISDIR(entry.st.st_mode)) {
      older_id = older_ids[dirs_taken++];
      older_sub = olderOrEmpty(older_trees.Take(), older_id, p);
    }
    if (!Filter(fd.get(), entry.name, p, entry.st)) continue;
    base::Error nerr;
    NodePtr node = NodeFromFileInfoAt(fd.get(), entry.name, p, entry.st, &nerr);
    if (nerr) {
      // A link removed between the listing and reading its target is passed
      // over like any other entry that vanished.
      if (base::ErrnoOf(nerr) != ENOENT) return nerr;
      if (base::Error verdict = Error(p, &entry.st, nerr)) return verdict;
      continue;
    }
    Node* n = node.get();
    if (S_ISLNK(entry.st.st_mode)) keepLinkAccessTime(fd.get(), entry.name, entry.st, n);
    if (S_ISREG(entry.st.st_mode) || S_ISDIR(entry.st.st_mode)) rememberDevice(*n, entry.st);
    TRY(tree->Insert(std::move(node)));
    if (S_ISDIR(entry.st.st_mode)) {
      ASSIGN_OR_RETURN(n->Tree, loadTree(fd.get(), entry.name, p, entry.st, *older_sub.tree));
      if (n->Tree && older_sub.json.present()) olderTrees_[n->Tree.get()] = {older_id, older_sub.json};
    }
  }

  TRY(populateFromOldTree(*tree, older));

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
    // The parent's content is taken over only while the parent's map holds
    // a record of every blob it names, the records add up to the file's
    // size, and every object is in place with its recorded size; otherwise
    // the file is read and saved again, which stores what is missing or
    // damaged anew.
    std::vector<Blob> found;
    uint64_t size = 0;
    for (const backend::ID& id : *n->Content) {
      if (!parentBl_) break;
      base::Result<Blob> b = parentBl_->Find(Blob{.ID = id});
      if (!b.ok()) {
        warnOnce(parentMap_,
                 base::Errorf("the parent snapshot's map %s lacks the record of blob %s (of %s); files "
                              "without their records are read again",
                              parentMap_.String().c_str(), id.String().c_str(), n->path.c_str()));
        break;
      }
      ASSIGN_OR_RETURN(bool intact, ch_->Intact(backend::kData, *b));
      if (!intact) break;
      size += b->Size;
      found.push_back(*b);
    }
    if (found.size() == n->Content->size() && size != n->Size) {
      warnOnce(parentMap_,
               base::Errorf("the parent snapshot's map %s holds records of %s that add up to %llu bytes, "
                            "not %llu; files whose records do not add up are read again",
                            parentMap_.String().c_str(), n->path.c_str(),
                            static_cast<unsigned long long>(size), static_cast<unsigned long long>(n->Size)));
      found.clear();
    }
    if (found.size() != n->Content->size()) {
      n->Content.reset();
      continue;
    }
    for (const Blob& b : found) bl_->Insert(b);
  }
  return {};
}

OlderLoaded Archiver::olderOrEmpty(base::Result<OlderLoaded> loaded, const backend::ID& id,
                                   const std::string& dir) {
  if (loaded.ok()) return std::move(loaded).value();
  warnOnce(id,
           base::Errorf(
               "the parent snapshot's tree %s of %s cannot be used: %s; the files below it are read again",
               id.String().c_str(), base::Quote(dir).c_str(), loaded.error().text().c_str()));
  return OlderLoaded{std::make_unique<Tree>(), backend::ID()};
}

void Archiver::warnOnce(const backend::ID& object, const base::Error& warning) {
  if (!warned_.insert(object).second) return;
  if (Warn) Warn(warning);
}

}  // namespace kolvar
