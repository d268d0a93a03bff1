#include "base/fileutil.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"

namespace base {

Error MakeDirs(const std::string& path, mode_t mode, std::vector<std::string>* created) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PosixError("mkdir", path, ENOTDIR);
  }
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  if (parent != clean) TRY(MakeDirs(parent, mode, created));
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PosixError("mkdir", path, e);
  }
  if (created) created->push_back(clean);
  return Error();
}

}  // namespace base
