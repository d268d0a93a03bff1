#include "kolvar/prune.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/pipeline.h"
#include "base/strings.h"
#include "base/workerpool.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"
#include "kolvar/walker.h"

namespace kolvar {

namespace {

struct IDHash {
  size_t operator()(const backend::ID& id) const {
    size_t h;
    std::memcpy(&h, id.data(), sizeof(h));
    return h;
  }
};
using IDSet = std::unordered_set<backend::ID, IDHash>;

// A tree as one snapshot's map resolves it: plaintext ID and stored name.
struct Resolved {
  backend::ID plain, storage;
  bool operator==(const Resolved& o) const { return plain == o.plain && storage == o.storage; }
};
struct ResolvedHash {
  size_t operator()(const Resolved& r) const { return IDHash()(r.plain) ^ (IDHash()(r.storage) * 31); }
};

IDSet toSet(const backend::IDs& ids) { return IDSet(ids.begin(), ids.end()); }

base::Error damaged(const backend::ID& sn, const std::string& what) {
  return base::Errorf("snapshot %s cannot be read completely: %s; nothing was removed", sn.String().c_str(),
                      what.c_str());
}

// What the walk of all snapshots found.
struct Reachable {
  IDSet trees, data;                      // plaintext IDs
  IDSet keep_trees, keep_data, keep_maps;  // stored names
  std::unordered_set<Resolved, ResolvedHash> read;  // trees read, as resolved
  size_t snapshots = 0;
};

// Walks snapshot `id`, as its readers read it: through its own map.
base::Error walkSnapshot(backend::Server& be, const Key& key, const backend::ID& id, const IDSet& data_present,
                         Reachable* r) {
  ContentHandler ch(be, key);
  base::Result<std::shared_ptr<Snapshot>> sn = LoadSnapshot(ch, id);
  if (!sn.ok()) return damaged(id, "its record: " + sn.error().text());
  if ((*sn)->Content.absent()) return damaged(id, "it has no top tree");
  if ((*sn)->Map.absent()) return damaged(id, "it has no map");
  base::Result<std::shared_ptr<BlobList>> map = LoadBlobList(ch, (*sn)->Map);
  if (!map.ok()) return damaged(id, "its map " + (*sn)->Map.String() + ": " + map.error().text());
  r->keep_maps.insert((*sn)->Map);
  ch.bl().Merge(**map);

  TreeWalker walker;
  walker.Memoize = true;
  // A tree this snapshot's map resolves to the same stored object as an
  // earlier snapshot's did has been read and walked already, its blobs
  // counted; it is not read again.
  walker.FirstVisit = [&](const backend::ID& tree) {
    r->trees.insert(tree);
    base::Result<Blob> b = ch.bl().Find(Blob{.ID = tree});
    if (!b.ok()) return true;  // the load fails and names it
    return r->read.insert(Resolved{tree, b->Storage}).second;
  };
  walker.Visit = [&](const TreeWalker::Entry& e) -> base::Result<bool> {
    const Node& n = e.node;
    const std::string path = base::JoinPath(e.dir, n.Name);
    if (n.Type == "dir") {
      if (n.Subtree.absent()) return damaged(id, "directory " + base::Quote(path) + " has no subtree");
      return true;
    }
    if (n.Type != "file" || !n.Content) return false;
    for (const backend::ID& blob : *n.Content) {
      r->data.insert(blob);
      base::Result<Blob> b = ch.bl().Find(Blob{.ID = blob});
      if (!b.ok()) {
        return damaged(id, "file " + base::Quote(path) + ": its map has no record of blob " + blob.String());
      }
      if (!data_present.contains(b->Storage)) {
        return damaged(id, "file " + base::Quote(path) + ": data object " + b->Storage.String() + " is missing");
      }
      r->keep_data.insert(b->Storage);
    }
    return false;
  };
  walker.LoadFailed = [&](const std::string& dir, const backend::ID&, const base::Error& err) {
    return damaged(id, (dir.empty() ? std::string("top tree") : "tree of " + base::Quote(dir)) + ": " + err.text());
  };
  TRY(walker.Walk(ch, (*sn)->Content, ""));
  r->snapshots++;

  // Its map's objects for everything reachable so far. That covers all this
  // snapshot reaches: what it shares with earlier snapshots was counted
  // when they were walked, and whatever object this map names for it is
  // the one its readers will load.
  for (const Blob& b : (*map)->Records()) {
    if (r->trees.contains(b.ID)) r->keep_trees.insert(b.Storage);
    if (r->data.contains(b.ID)) r->keep_data.insert(b.Storage);
  }
  return base::Error();
}

// The objects of `listed` not in `keep`, and the counts and bytes of both.
// The sizes come from the listing (one round trip on a remote repository,
// not one per object).
backend::IDs split(const std::vector<std::pair<backend::ID, uint64_t>>& listed, const IDSet& keep, PruneCounts* kept,
                   PruneCounts* removed) {
  backend::IDs out;
  for (const auto& [id, size] : listed) {
    PruneCounts* c = keep.contains(id) ? kept : removed;
    c->count++;
    c->bytes += size;
    if (!keep.contains(id)) out.push_back(id);
  }
  return out;
}

backend::IDs idsOf(const std::vector<std::pair<backend::ID, uint64_t>>& listed) {
  backend::IDs ids;
  ids.reserve(listed.size());
  for (const auto& entry : listed) ids.push_back(entry.first);
  return ids;
}

// Removes ids. On a remote repository, where each removal costs a round
// trip, with as many in flight as the backend wants; locally a removal is a
// system call of microseconds and they go one at a time, in listing order.
// The first failure stops further removals; those already started finish.
// `check`, when set, is asked before each removal.
base::Error removeAll(backend::Server& be, backend::Type t, const backend::IDs& ids,
                      const std::function<base::Error()>& check) {
  auto remove = [&](size_t i) -> base::Result<bool> {
    if (check) TRY(check());
    base::Error err = be.Remove(t, ids[i]);
    // Gone already (a prune before this one was stopped after it): fine.
    if (err && !backend::IsNotFound(err)) return base::Annotate(err, "remove " + std::string(t));
    return true;
  };
  const size_t width = be.ListsSizesCheaply() ? static_cast<size_t>(std::max(1, be.InFlight())) : 1;
  if (width == 1 || ids.size() < 2) {
    for (size_t i = 0; i < ids.size(); i++) {
      if (base::Result<bool> r = remove(i); !r.ok()) return r.error();
    }
    return base::Error();
  }
  base::WorkerPool pool(std::min(width, ids.size()));
  return base::ForEachOrdered(pool, ids.size(), width, remove,
                              [](size_t, base::Result<bool>&& r) { return r.ok() ? base::Error() : r.error(); });
}

// Fails when a snapshot or map is listed now that was not before: someone
// stored one despite the lock, and it may need what is about to go.
base::Error checkNothingNew(backend::Server& be, const IDSet& snapshots, const IDSet& maps) {
  for (auto [t, before] : {std::pair{backend::kSnapshot, &snapshots}, std::pair{backend::kMap, &maps}}) {
    ASSIGN_OR_RETURN(backend::IDs now, be.List(t));
    for (const backend::ID& id : now) {
      if (!before->contains(id)) {
        return base::Errorf("a new %s %s appeared while prune ran (a backup without a lock?); nothing was removed",
                            std::string(t).c_str(), id.String().c_str());
      }
    }
  }
  return base::Error();
}

}  // namespace

base::Result<PruneReport> Prune(backend::Server& be, const Key& key, const PruneOptions& opts) {
  PruneReport rep;
  rep.dry_run = opts.dry_run;

  // The listings come first: an object stored after them is in none of
  // them and so is never removed, whatever the walk finds.
  ASSIGN_OR_RETURN(backend::IDs snapshots, be.List(backend::kSnapshot));
  ASSIGN_OR_RETURN(auto maps, be.ListWithSizes(backend::kMap));
  ASSIGN_OR_RETURN(auto trees, be.ListWithSizes(backend::kTree));
  ASSIGN_OR_RETURN(auto data, be.ListWithSizes(backend::kData));
  ASSIGN_OR_RETURN(std::vector<backend::TemporaryFile> tmp, be.ListTemporary());

  Reachable r;
  const IDSet data_present = toSet(idsOf(data));
  for (const backend::ID& id : snapshots) TRY(walkSnapshot(be, key, id, data_present, &r));
  rep.snapshots = r.snapshots;
  rep.trees_read = r.read.size();

  const backend::IDs dead_maps = split(maps, r.keep_maps, &rep.kept_maps, &rep.removed_maps);
  const backend::IDs dead_trees = split(trees, r.keep_trees, &rep.kept_trees, &rep.removed_trees);
  const backend::IDs dead_data = split(data, r.keep_data, &rep.kept_data, &rep.removed_data);
  std::vector<std::string> dead_tmp;
  const int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - opts.tmp_age.count();
  for (const backend::TemporaryFile& f : tmp) {
    PruneCounts* c = f.mtime_sec <= cutoff ? &rep.removed_tmp : &rep.kept_tmp;
    c->count++;
    c->bytes += f.size;
    if (f.mtime_sec <= cutoff) dead_tmp.push_back(f.name);
  }
  if (opts.dry_run) return rep;

  if (opts.before_removing) TRY(opts.before_removing());
  TRY(checkNothingNew(be, toSet(snapshots), toSet(idsOf(maps))));

  // The order of removal. Everything removed is unreachable from every
  // remaining snapshot, so a stop at any moment (a kill, a crash, an error)
  // leaves those snapshots complete, and the next prune, which computes
  // everything afresh, removes the rest. Within that, objects go in the
  // order in which they name each other: a map names trees and data, a
  // tree names trees and data. Removing the namers first means that no
  // object left behind names one already removed (except the records that
  // remaining maps keep of blobs no snapshot needs, which no reader of
  // those snapshots looks up, and which a backup replaces when it stores
  // such a blob again). In particular maps go first: a backup merges every
  // map it finds, and an orphan map left in place over removed objects
  // would offer it records of objects that are gone. Temporary files come
  // last: they name nothing and nothing names them.
  TRY(removeAll(be, backend::kMap, dead_maps, opts.while_removing));
  // The removals of one step are durable before the next step starts, so
  // that a crash cannot bring back a namer whose objects are gone.
  TRY(be.Sync());
  if (opts.before_removing) TRY(opts.before_removing());
  TRY(removeAll(be, backend::kTree, dead_trees, opts.while_removing));
  TRY(removeAll(be, backend::kData, dead_data, opts.while_removing));
  TRY(be.Sync());
  if (opts.before_removing) TRY(opts.before_removing());
  for (const std::string& name : dead_tmp) {
    if (opts.while_removing) TRY(opts.while_removing());
    base::Error err = be.RemoveTemporary(name);
    if (err && !backend::IsNotFound(err)) return base::Annotate(err, "remove temporary file");
  }
  TRY(be.Sync());
  return rep;
}

}  // namespace kolvar
