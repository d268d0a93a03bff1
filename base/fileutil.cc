/*
 * Makes a directory and its missing parents by recursing towards the root until a path exists,
 * then creating on the way back.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"

namespace base {

Error MakeDirs(const std::string& path, mode_t mode, std::vector<std::string>* created) {
  return MakeDirs(FS(), path, mode, created);
}

Error MakeDirs(FileSystem& fs, const std::string& path, mode_t mode, std::vector<std::string>* created) {
  struct stat st;
  // Flags 0 follows links, so a link to a directory counts as one.
  if (fs.StatAt(AT_FDCWD, path, 0, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PosixError("mkdir", path, ENOTDIR);
  }
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  // Ends the recursion where a path is its own parent, as "/" and "." are; "/a" goes on to "/",
  // "a" to ".".
  if (parent != clean) TRY(MakeDirs(fs, parent, mode, created));
  if (int e = fs.MkdirAt(AT_FDCWD, path, mode)) {
    // Someone else may have made it in the meantime.
    if (e == EEXIST && fs.StatAt(AT_FDCWD, path, 0, &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PosixError("mkdir", path, e);
  }
  if (created) created->push_back(clean);
  return Error();
}

}  // namespace base
