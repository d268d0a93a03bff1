/*
 * Resolves a snapshot argument to an ID: "latest" loads the snapshot records and picks the newest,
 * and other text goes to the backend's lookup.
 */
#include "cmd/pelmar/snapshot_arg.h"

#include <cstdio>
#include <memory>

#include "backend/generic.h"
#include "kolvar/contenthandler.h"

namespace pelmar {

const base::Error ErrNoSnapshot = base::Error::New("no snapshot found");

base::Result<backend::ID> FindLatest(backend::Server& be, const kolvar::Key& key,
                                     const kolvar::SnapshotMatch& match) {
  kolvar::ContentHandler ch(be, key);
  ASSIGN_OR_RETURN(auto records, kolvar::LoadSnapshotRecords(ch, [](const backend::ID& id, const base::Error& err) {
                     std::fflush(stdout);
                     std::fprintf(stderr, "error loading snapshot %s: %s\n", id.String().c_str(), err.text().c_str());
                     std::fflush(stderr);
                   }));
  std::shared_ptr<kolvar::Snapshot> newest = kolvar::Newest(records, match);
  // Finding nothing is a success with the absent ID, so callers must test for it.
  return newest ? newest->ID() : backend::ID();
}

base::Result<backend::ID> FindSnapshotArg(backend::Server& be, const kolvar::Key& key, std::string_view text) {
  if (text != kLatest) return backend::FindSnapshot(be, text);
  // The empty match sets no condition of its own. The absent ID is turned into an error below, so
  // callers here never receive it.
  ASSIGN_OR_RETURN(backend::ID id, FindLatest(be, key, {}));
  if (id.absent()) return ErrNoSnapshot;
  return id;
}

}  // namespace pelmar
