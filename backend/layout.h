// The repository layout that every backend keeping objects as files in
// directories shares (doc/repository_format.md): which directory holds each
// type, which types are fanned out by the first byte of the ID, and the
// directories a repository consists of.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/id.h"
#include "backend/interface.h"

namespace backend {

struct TypeDir {
  Type type;
  const char* dir;
  bool fan_out;  // objects lie in a subdirectory named by the ID's first byte
};

inline constexpr TypeDir kTypeDirs[] = {
    {kData, "data", true},   {kTree, "trees", true}, {kSnapshot, "snapshots", false},
    {kKey, "keys", false},   {kLock, "locks", false}, {kMap, "maps", false},
};

// The directories of a repository, in the order they are checked and made.
inline constexpr const char* kRepoDirs[] = {"data", "snapshots", "trees", "maps", "locks", "keys", "tmp"};

// Where Server::SetAside puts objects found damaged, below the repository:
// "damaged/<type directory>/<ID>" for the first copy of a name (n = 0),
// with ".<n>" appended for further ones. Outside every type's directory,
// so no listing sees them, and outside tmp, so prune leaves them.
inline constexpr const char* kDamagedDir = "damaged";
// Suffixes tried for a name before SetAside gives up.
inline constexpr int kSetAsideNames = 1000;
std::string SetAsidePath(Type t, const ID& id, int n);

// How much of the version file a backend reads when it opens a repository:
// the number and the white space around it are far shorter, and a huge file
// in its place must not be read whole.
inline constexpr size_t kMaxVersionFileBytes = 100;

// The entry of type t, or null for a text that is not one of the six.
inline const TypeDir* LookupTypeDir(Type t) {
  for (const TypeDir& td : kTypeDirs) {
    if (td.type == t) return &td;
  }
  return nullptr;
}

inline bool HasFanOut(Type t) {
  const TypeDir* td = LookupTypeDir(t);
  return td && td->fan_out;
}

// Directory of type t in the repository `repo`, with the fan-out
// subdirectory for "data" and "tree" when id is present. A type outside the
// six gives the repository directory itself (cleaned).
std::string TypeDirname(const std::string& repo, Type t, const ID& id);

// A decimal integer with an optional sign, the whole text (already trimmed)
// and nothing else, as version files and numeric settings hold them.
// Errors: "invalid decimal number %q", "decimal number %q out of range".
base::Result<int64_t> ParseDecimal(std::string_view s);

}  // namespace backend
