// Snapshot arguments of the commands: a full snapshot ID, a unique prefix of
// one, or the word "latest" for the newest snapshot.
//
// Thread safety: main thread (unreadable records are reported on standard
// error).
#pragma once

#include <string_view>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"
#include "kolvar/key.h"
#include "kolvar/snapshot_select.h"

namespace pelmar {

inline constexpr std::string_view kLatest = "latest";

// The error of "latest" in a repository without a (readable) snapshot.
extern const base::Error ErrNoSnapshot;  // "no snapshot found"

// The newest snapshot that `match` admits, or the absent ID when there is
// none. Records that cannot be read are reported on standard error as
// "error loading snapshot ID: ERR" (as the snapshots command does) and
// passed over.
base::Result<backend::ID> FindLatest(backend::Server& be, const kolvar::Key& key, const kolvar::SnapshotMatch& match);

// The snapshot `text` names: for "latest" the newest of the repository
// (ErrNoSnapshot when there is none), otherwise backend::FindSnapshot.
base::Result<backend::ID> FindSnapshotArg(backend::Server& be, const kolvar::Key& key, std::string_view text);

}  // namespace pelmar
