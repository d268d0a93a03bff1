// Making a node from a file-system entry: the scan's counterpart of
// node_restore.cc. Everything goes through base::FS(), relative to the
// directory the entry was listed in.
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>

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

// Login names by user id, looked up once per process: the C library reads
// the whole user database for every lookup, which made it the largest cost
// of scanning many files. A process runs one command, so a name changed in
// the database while a backup runs is seen by the next backup.
std::string cachedUserName(uint32_t uid) {
  static std::mutex mu;
  static std::unordered_map<uint32_t, std::string> names;  // protected by mu
  std::lock_guard<std::mutex> lock(mu);
  auto it = names.find(uid);
  if (it == names.end()) it = names.emplace(uid, base::FS().UserName(uid)).first;
  return it->second;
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
  User = cachedUserName(st.st_uid);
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
