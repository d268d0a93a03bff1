/*
 * Holds the shared error values and the fallbacks for operations a backend may leave out. Listing
 * temporary files gives an empty list, removing one or setting an object aside fails, and sizes
 * come from one Size call for each listed ID.
 */
#include "backend/interface.h"

#include <cerrno>

namespace backend {

const base::Error ErrNoIDPrefixFound = base::Error::New("no ID found");
const base::Error ErrMultipleIDMatches = base::Error::New("multiple IDs with prefix found");
const base::Error ErrAlreadyPresent = base::Error::New("blob is already present in backend");
const base::Error ErrWrongData = base::Error::New("wrong data returned by backend, checksum does not match");
const base::Error ErrNotFound = base::Error::New("object not found");

base::Result<std::vector<TemporaryFile>> Server::ListTemporary() { return std::vector<TemporaryFile>(); }

base::Error Server::RemoveTemporary(const std::string& name) {
  return base::Errorf("removing temporary file %s: not supported by this backend", name.c_str());
}

base::Error Server::SetAside(Type t, const ID& id) {
  // Type is a string_view and need not end in a zero byte, so it is copied for %s.
  return base::Errorf("setting %s object %s aside: not supported by this backend", std::string(t).c_str(),
                      id.String().c_str());
}

bool IsNotFound(const base::Error& err) { return err.Is(ErrNotFound) || base::ErrnoOf(err) == ENOENT; }

base::Result<std::vector<std::pair<ID, uint64_t>>> Server::ListWithSizes(Type t) {
  ASSIGN_OR_RETURN(IDs ids, List(t));
  std::vector<std::pair<ID, uint64_t>> sized;
  sized.reserve(ids.size());
  for (const ID& id : ids) {
    // A failed query ends the call and drops the sizes gathered so far, whereas a missing object
    // is only left out.
    ASSIGN_OR_RETURN(std::optional<uint64_t> size, Size(t, id));
    if (size) sized.emplace_back(id, *size);  // removed since the listing
  }
  return sized;
}

}  // namespace backend
