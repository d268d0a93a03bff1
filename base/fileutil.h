// File-system helpers shared by the packages.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace base {

// mkdir -p with `mode` for every directory it makes; an existing directory
// is fine (also one made concurrently by someone else), anything else at a
// path is ENOTDIR. Appends each directory it made to *created (parents
// first, cleaned) when created is not null. The first form goes through
// FS(); the second through `fs`, for callers that keep off the seam on
// purpose (PosixFS()).
Error MakeDirs(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);
Error MakeDirs(FileSystem& fs, const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);

}  // namespace base
