// File-system helpers shared by the packages.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// mkdir -p with `mode` for every directory it makes; an existing directory
// is fine (also one made concurrently by someone else), anything else at a
// path is ENOTDIR. Appends each directory it made to *created (parents
// first, cleaned) when created is not null.
Error MakeDirs(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);

}  // namespace base
