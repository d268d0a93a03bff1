// Making a node from a file-system entry: the scan's counterpart of
// node_restore.cc. Everything goes through base::FS(), relative to the
// directory the entry was listed in.
#include <sys/stat.h>

#include "base/fs.h"
#include "base/strings.h"
#include "kolvar/tree.h"

namespace kolvar {
namespace {

std::string typeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "file";
    case S_IFDIR:
      return "dir";
    case S_IFLNK:
      return "symlink";
    case S_IFBLK:
      return "dev";
    case S_IFCHR:
      return "chardev";
    case S_IFIFO:
      return "fifo";
    case S_IFSOCK:
      return "socket";
    default:
      return "";
  }
}

}  // namespace

NodePtr NodeFromFileInfoAt(int dirfd, const std::string& name, const std::string& path, const struct stat& st,
                           base::Error* err) {
  NodePtr node = GetNode();
  node->path = path;
  node->Name = base::BaseName(path);
  node->Mode = static_cast<uint32_t>(st.st_mode) & 0777;
  node->ModTime = base::LocalTime(st.st_mtim);
  node->Type = typeOf(st.st_mode);
  *err = node->fill_extra(dirfd, name, path, st);
  return node;
}

NodePtr NodeFromFileInfo(const std::string& path, const struct stat& st, base::Error* err) {
  return NodeFromFileInfoAt(AT_FDCWD, path, path, st, err);
}

base::Error Node::fill_extra(const std::string& p, const struct stat& st) {
  return fill_extra(AT_FDCWD, p, p, st);
}

base::Error Node::fill_extra(int dirfd, const std::string& name, const std::string& p, const struct stat& st) {
  ChangeTime = base::LocalTime(st.st_ctim);
  AccessTime = base::LocalTime(st.st_atim);
  UID = st.st_uid;
  GID = st.st_gid;
  User = base::FS().UserName(st.st_uid);
  Inode = st.st_ino;
  if (Type == "file") {
    Size = static_cast<uint64_t>(st.st_size);
    Links = st.st_nlink;
  } else if (Type == "symlink") {
    const size_t hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    if (int e = base::FS().ReadlinkAt(dirfd, name, hint, &LinkTarget)) return base::PosixError("readlink", p, e);
  } else if (Type == "dev" || Type == "chardev") {
    Device = st.st_rdev;
  }
  return {};
}

}  // namespace kolvar
