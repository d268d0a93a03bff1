// Helpers over a backend's listing of one object type: resolving a hex prefix
// to a full ID, the shortest prefix length that tells all IDs apart, and
// visiting every object of a type.
//
// Thread safety: stateless; the visitors run in the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"

namespace backend {

// The one ID of type t whose bytes begin with the hex prefix. Errors: the hex
// decoder's (odd length, bad digit), the listing's, ErrMultipleIDMatches,
// ErrNoIDPrefixFound.
base::Result<ID> Find(Server& be, Type t, std::string_view prefix);

// A full 64-digit ID as it is (not looked up); otherwise Find for snapshots.
base::Result<ID> FindSnapshot(Server& be, std::string_view text);

// Smallest number of leading ID bytes (at least 4, at most 32) that tells all
// IDs of type t apart.
base::Result<int> PrefixLength(Lister& be, Type t);

// For every ID of type t in listing order: Get it (refusing objects of more
// than max_size bytes) and call f(id, bytes, no error), or f(id, nullptr, the
// read error). Returns the listing's error.
using EachFunc = std::function<void(const ID& id, const std::string* content, const base::Error& err)>;
base::Error Each(Server& be, Type t, uint64_t max_size, const EachFunc& f);

// Calls f(id) for every ID of type t in listing order; nothing is read.
base::Error EachID(Server& be, Type t, const std::function<void(const ID&)>& f);

}  // namespace backend
