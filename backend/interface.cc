#include "backend/interface.h"

namespace backend {

const base::Error ErrNoIDPrefixFound = base::Error::New("no ID found");
const base::Error ErrMultipleIDMatches = base::Error::New("multiple IDs with prefix found");
const base::Error ErrAlreadyPresent = base::Error::New("blob is already present in backend");
const base::Error ErrWrongData = base::Error::New("wrong data returned by backend, checksum does not match");
const base::Error ErrNotFound = base::Error::New("not found");

}  // namespace backend
