/*
 * Works from a fresh listing and keeps nothing between calls. A listing that fails ends the call
 * with its error, while an object that cannot be read is passed to the visitor as an error and the
 * walk goes on.
 */
#include "backend/generic.h"

#include <algorithm>

#include "base/strings.h"

namespace backend {

base::Result<ID> Find(Server& be, Type t, std::string_view prefix) {
  std::string p, err_text;
  if (!base::HexDecode(prefix, &p, &err_text)) return base::Error::New(std::move(err_text));
  ASSIGN_OR_RETURN(IDs ids, be.List(t));
  // A prefix longer than an ID matches nothing.
  if (p.size() > ID::kSize) return ErrNoIDPrefixFound;
  const ID* match = nullptr;
  for (const ID& id : ids) {
    // An empty p matches every listed ID, so it resolves only when exactly one object of the type
    // exists.
    if (id.bytes().substr(0, p.size()) != p) continue;
    if (match) return ErrMultipleIDMatches;
    match = &id;
  }
  if (!match) return ErrNoIDPrefixFound;
  return *match;
}

base::Result<ID> FindSnapshot(Server& be, std::string_view text) {
  base::Result<ID> full = ParseID(text);
  if (full.ok()) return full;
  return Find(be, kSnapshot, text);
}

base::Result<int> PrefixLength(Lister& be, Type t) {
  ASSIGN_OR_RETURN(IDs ids, be.List(t));
  std::sort(ids.begin(), ids.end());
  // Sorted, any two IDs sharing l leading bytes have all IDs between them
  // sharing those bytes too, so neighbours are the only pairs to check.
  for (size_t l = 4; l < ID::kSize; l++) {
    // If the closest two IDs share 5 bytes and differ in the sixth, lengths 4 and 5 clash and 6 is
    // returned. With fewer than two IDs nothing clashes and the answer is 4.
    bool clash = false;
    for (size_t i = 1; i < ids.size() && !clash; i++) {
      clash = ids[i - 1].bytes().substr(0, l) == ids[i].bytes().substr(0, l);
    }
    if (!clash) return static_cast<int>(l);
  }
  return static_cast<int>(ID::kSize);
}

base::Error Each(Server& be, Type t, uint64_t max_size, const EachFunc& f) {
  ASSIGN_OR_RETURN(IDs ids, be.List(t));
  for (const ID& id : ids) {
    base::Result<std::string> content = be.Get(t, id, max_size);
    if (content.ok()) {
      // The pointer is to a local of this iteration, so f must copy whatever it wants to keep.
      f(id, &content.value(), base::Error());
    } else {
      f(id, nullptr, content.error());
    }
  }
  return base::Error();
}

base::Error EachID(Server& be, Type t, const std::function<void(const ID&)>& f) {
  ASSIGN_OR_RETURN(IDs ids, be.List(t));
  for (const ID& id : ids) f(id);
  return base::Error();
}

}  // namespace backend
