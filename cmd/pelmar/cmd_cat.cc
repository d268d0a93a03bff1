// The "cat" command: prints one object of the repository, a data blob as its
// raw bytes and every record as indented JSON.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/generic.h"
#include "backend/id.h"
#include "base/json.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/snapshot_arg.h"
#include "cmd/pelmar/repo_lock.h"
#include "cmd/pelmar/table.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/lock.h"
#include "kolvar/mapcache.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"

namespace pelmar {

namespace {

// Writes the bytes as they are; a short write leaves the stream's error
// flag, which the flush reports.
base::Error writeOut(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return FlushOutput(stdout);
}

// A record re-encoded and laid out for reading, then a newline.
template <typename T>
base::Error printJSON(const T& record) {
  return writeOut(base::IndentJSON(record.MarshalJSON()) + "\n");
}

// The plaintext of a data blob or a tree: through the blob lists by its
// plaintext ID, or else as the object stored under `id` itself.
base::Result<std::string> loadBlob(kolvar::ContentHandler& ch, const backend::ID& id) {
  base::Result<std::string> data = ch.Load(backend::kData, id);
  if (data.ok()) return data;
  return ch.LoadRaw(backend::kData, id);
}

base::Error loadTree(kolvar::ContentHandler& ch, const backend::ID& id, kolvar::Tree* tree) {
  if (ch.LoadJSON(backend::kTree, id, tree).ok()) return base::Error();
  return ch.LoadJSONRaw(backend::kTree, id, tree);
}

}  // namespace

namespace {

// The command's options (defaults as if none were given).
LockOptions catLock;

}  // namespace

namespace {
bool catNoCache = false;
}  // namespace

void declareCatOptions(OptionParser& p) {
  p.Add(FlagOption("no-cache", "Read every map of the repository instead of the local map cache", &catNoCache));
  declareLockOptions(p, &catLock, LockUse::kRead);
}

base::Error commandCat(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Error::New("usage: cat [blob|tree|snapshot|key|lock] ID");
  const std::string& tpe = args[0];
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock, lockRepository(be, key, LockUse::kRead, catLock));

  backend::ID id;
  if (base::Result<backend::ID> parsed = backend::ParseID(args[1]); parsed.ok()) {
    id = *parsed;
  } else if (tpe == "snapshot") {
    // Snapshots alone may be named by a prefix of their ID, or as the latest.
    ASSIGN_OR_RETURN(id, args[1] == kLatest ? FindSnapshotArg(be, key, args[1])
                                            : backend::Find(be, backend::kSnapshot, args[1]));
  } else {
    return parsed.error();
  }

  std::unique_ptr<kolvar::ContentHandler> ch = kolvar::NewContentHandler(be, key);
  const std::optional<kolvar::MapCache> cache = mapCacheFor(key, catNoCache);
  TRY(ch->LoadAllMaps(cache ? &*cache : nullptr));

  if (tpe == "blob") {
    ASSIGN_OR_RETURN(std::string data, loadBlob(*ch, id));
    return writeOut(data);
  }
  if (tpe == "tree") {
    kolvar::Tree tree;
    TRY(loadTree(*ch, id, &tree));
    return printJSON(tree);
  }
  if (tpe == "snapshot") {
    kolvar::Snapshot sn;
    TRY(ch->LoadJSONRaw(backend::kSnapshot, id, &sn));
    return printJSON(sn);
  }
  if (tpe == "key") {
    // Key files are stored as plain JSON.
    ASSIGN_OR_RETURN(std::string stored, be.Get(backend::kKey, id, kolvar::kMaxKeyFileSize));
    kolvar::Key k;
    TRY(k.UnmarshalJSON(stored));
    return printJSON(k);
  }
  if (tpe == "map") {
    kolvar::BlobList bl;
    TRY(ch->LoadJSONRaw(backend::kMap, id, &bl));
    return printJSON(bl);
  }
  if (tpe == "lock") {
    ASSIGN_OR_RETURN(kolvar::LockRecord rec, kolvar::LoadLock(be, key, id));
    return printJSON(rec);
  }
  return base::Error::New("invalid type");
}

}  // namespace pelmar
