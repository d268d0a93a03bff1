// Recreating one node on the file system.
//
// Every step that touches the path after the object exists is done without
// following a symbolic link there: a link put in place of the new entry (by
// a hostile tree or by another process) is never followed out of the
// restore target. Regular files are opened with O_NOFOLLOW and their
// metadata is set through the open descriptor; other entries use the *at
// calls with AT_SYMLINK_NOFOLLOW. The step words in the errors stay the ones
// the restorer's callers know ("Lchown", "Chmod", ...).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "kolvar/contenthandler.h"
#include "kolvar/prefetch.h"
#include "kolvar/tree.h"

namespace kolvar {
namespace {

// Blobs of one file loaded ahead of the one being written: a few chunks of
// memory, enough to keep a writer and two loaders busy.
constexpr size_t kLoadAhead = 3;

base::Error stepError(const char* step, const char* call, const std::string& path) {
  return base::Annotate(base::PosixError(call, path, errno), step);
}

void timesOf(const Node& n, struct timespec ts[2]) {
  ts[0].tv_sec = static_cast<time_t>(n.AccessTime.sec);
  ts[0].tv_nsec = n.AccessTime.nsec;
  ts[1].tv_sec = static_cast<time_t>(n.ModTime.sec);
  ts[1].tv_nsec = n.ModTime.nsec;
}

// Only permission bits are ever restored, whatever a tree holds.
mode_t permissions(const Node& n) { return static_cast<mode_t>(n.Mode & 0777); }

// Owner, permission bits and times of the entry at `path`, never following
// a symbolic link there.
base::Error setMetadataAt(const Node& n, const std::string& path) {
  if (::fchmodat(AT_FDCWD, path.c_str(), permissions(n), AT_SYMLINK_NOFOLLOW) != 0) {
    // Without /proc the C library cannot change modes without following
    // links. Check that the entry is no link and change it directly.
    struct stat st;
    if (errno != EOPNOTSUPP || ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(st.st_mode) || ::fchmodat(AT_FDCWD, path.c_str(), permissions(n), 0) != 0) {
      return stepError("Chmod", "chmod", path);
    }
  }
  if (::fchownat(AT_FDCWD, path.c_str(), n.UID, n.GID, AT_SYMLINK_NOFOLLOW) != 0) {
    return stepError("Chown", "chown", path);
  }
  struct timespec ts[2];
  timesOf(n, ts);
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return stepError("Chtimes", "chtimes", path);
  }
  return {};
}

// Closes the descriptor on every way out.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  // Closes now; the error of close(2) (a late write error) or success.
  base::Error Close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return stepError("Write", "close", path);
    return {};
  }

 private:
  int fd_;
};

base::Error writeAll(int fd, const std::string& data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return stepError("Write", "write", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

base::Error createFile(const Node& n, ContentHandler& ch, const std::string& path) {
  // O_NOFOLLOW: a symbolic link at the path is refused, not written
  // through. O_TRUNC: an existing file keeps no tail of its old content.
  // O_NONBLOCK: a named pipe at the path fails at once instead of waiting
  // for a reader (it has no effect on regular files).
  //
  // A regular file already at the path is removed first and the new one
  // created exclusively: the old one may be a hard link to a file outside
  // the restore target, which truncating and writing would overwrite.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  struct stat old;
  if (::lstat(path.c_str(), &old) != 0) {
    if (errno == ENOENT) flags |= O_EXCL;
  } else if (S_ISREG(old.st_mode)) {
    if (::unlink(path.c_str()) != 0) return stepError("OpenFile", "unlink", path);
    flags |= O_EXCL;
  }
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return stepError("OpenFile", "open", path);
  FileCloser file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return stepError("OpenFile", "fstat", path);
  if (!S_ISREG(st.st_mode)) {
    return base::Annotate(base::Errorf("open %s: not a regular file", path.c_str()), "OpenFile");
  }

  if (n.Content.has_value() && n.Content->size() == 1) {
    auto data = ch.Load(backend::kData, n.Content->front());
    if (!data.ok()) return base::Annotate(data.error(), "Load");
    TRY(writeAll(fd, *data, path));
  } else if (n.Content.has_value()) {
    // The next blobs are verified and decrypted on other threads while this
    // one is written; they are still written, and their errors reported, in
    // file order.
    OrderedLoader blobs(ch, *n.Content, kLoadAhead);
    for (size_t i = 0; i < n.Content->size(); i++) {
      auto data = blobs.Next();
      if (!data.ok()) return base::Annotate(data.error(), "Load");
      TRY(writeAll(fd, *data, path));
    }
  }

  // The metadata goes through the descriptor, so it lands on the file just
  // written whatever has happened at the path meanwhile.
  if (::fchown(fd, n.UID, n.GID) != 0) return stepError("Lchown", "lchown", path);
  struct timespec ts[2];
  timesOf(n, ts);
  if (::futimens(fd, ts) != 0) return stepError("Utimesnano", "utimensat", path);
  if (::fchmod(fd, permissions(n)) != 0) return stepError("Chmod", "chmod", path);
  if (::fchown(fd, n.UID, n.GID) != 0) return stepError("Chown", "chown", path);
  if (::futimens(fd, ts) != 0) return stepError("Chtimes", "chtimes", path);
  return file.Close(path);
}

}  // namespace

base::Error Node::CreateAt(ContentHandler& ch, const std::string& target) const {
  struct timespec ts[2];
  timesOf(*this, ts);
  const char* p = target.c_str();

  if (Type == "dir") {
    if (::mkdir(p, permissions(*this)) != 0) return stepError("Mkdir", "mkdir", target);
    if (::fchownat(AT_FDCWD, p, UID, GID, AT_SYMLINK_NOFOLLOW) != 0)
      return stepError("Lchown", "lchown", target);
    if (::utimensat(AT_FDCWD, p, ts, AT_SYMLINK_NOFOLLOW) != 0)
      return stepError("Utimesnano", "utimensat", target);
    return setMetadataAt(*this, target);
  }
  if (Type == "file") return createFile(*this, ch, target);
  if (Type == "symlink") {
    if (::symlink(LinkTarget.c_str(), p) != 0) return stepError("Symlink", "symlink", target);
    if (::fchownat(AT_FDCWD, p, UID, GID, AT_SYMLINK_NOFOLLOW) != 0)
      return stepError("Lchown", "lchown", target);
    return {};
  }
  if (Type == "dev" || Type == "chardev") {
    const mode_t kind = Type == "dev" ? S_IFBLK : S_IFCHR;
    if (::mknod(p, kind | 0600, static_cast<dev_t>(Device)) != 0) return stepError("Mknod", "mknod", target);
    return setMetadataAt(*this, target);
  }
  if (Type == "fifo") {
    if (::mkfifo(p, 0600) != 0) return stepError("Mkfifo", "mkfifo", target);
    return setMetadataAt(*this, target);
  }
  if (Type == "socket") {
    // Sockets are not recreated, and nothing is done at the path: running
    // the metadata steps on whatever already stands there (a hard link to a
    // file outside the target, say) would change that instead. The result
    // is what those steps give on an empty path.
    return base::Annotate(base::PosixError("chmod", target, ENOENT), "Chmod");
  }
  return base::Errorf("filetype %s not implemented!\n", base::Quote(Type).c_str());
}

}  // namespace kolvar
