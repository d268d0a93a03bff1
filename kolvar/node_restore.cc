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
#include <optional>

#include "base/fs.h"
#include "base/strings.h"
#include "kolvar/contenthandler.h"
#include "kolvar/contentreader.h"
#include "kolvar/tree.h"

namespace kolvar {
namespace {

base::Error stepError(const char* step, const char* call, const std::string& path, int errnum) {
  return base::Annotate(base::PosixError(call, path, errnum), step);
}

void timesOf(const Node& n, struct timespec ts[2]) {
  ts[0].tv_sec = static_cast<time_t>(n.AccessTime.sec);
  ts[0].tv_nsec = n.AccessTime.nsec;
  ts[1].tv_sec = static_cast<time_t>(n.ModTime.sec);
  ts[1].tv_nsec = n.ModTime.nsec;
}

// Only permission bits are ever restored, whatever a tree holds.
mode_t permissions(const Node& n) { return static_cast<mode_t>(n.Mode & 0777); }

// Where a node is made: `name` below the directory open at `dirfd`, known
// in messages as `path`.
struct At {
  base::FileSystem& fs;
  int dirfd;
  const std::string& name;
  const std::string& path;
};

// Owner, permission bits and times of the entry, never following a symbolic
// link there.
base::Error setMetadataAt(const Node& n, const At& at) {
  if (int e = at.fs.ChmodAt(at.dirfd, at.name, permissions(n), AT_SYMLINK_NOFOLLOW)) {
    // Without /proc the C library cannot change modes without following
    // links. Check that the entry is no link and change it directly.
    struct stat st;
    if (e != EOPNOTSUPP) return stepError("Chmod", "chmod", at.path, e);
    if (int e2 = at.fs.StatAt(at.dirfd, at.name, AT_SYMLINK_NOFOLLOW, &st)) {
      return stepError("Chmod", "chmod", at.path, e2);
    }
    if (S_ISLNK(st.st_mode)) return stepError("Chmod", "chmod", at.path, e);
    if (int e3 = at.fs.ChmodAt(at.dirfd, at.name, permissions(n), 0)) return stepError("Chmod", "chmod", at.path, e3);
  }
  if (int e = at.fs.ChownAt(at.dirfd, at.name, n.UID, n.GID, AT_SYMLINK_NOFOLLOW)) {
    return stepError("Chown", "chown", at.path, e);
  }
  struct timespec ts[2];
  timesOf(n, ts);
  if (int e = at.fs.UtimensAt(at.dirfd, at.name, ts, AT_SYMLINK_NOFOLLOW)) {
    return stepError("Chtimes", "chtimes", at.path, e);
  }
  return {};
}

// Opens the regular file for writing, making it.
base::Error openFile(const At& at, base::File* out) {
  // O_NOFOLLOW: a symbolic link at the path is refused, not written
  // through. O_TRUNC: an existing file keeps no tail of its old content.
  // O_NONBLOCK: a named pipe at the path fails at once instead of waiting
  // for a reader (it has no effect on regular files).
  //
  // A regular file already at the path is removed first and the new one
  // created exclusively: the old one may be a hard link to a file outside
  // the restore target, which truncating and writing would overwrite.
  //
  // The common case, an empty place, is tried first: a file made there
  // exclusively is a new regular file, which needs no look before or after.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  base::Fd fd;
  int opened = at.fs.OpenAt(at.dirfd, at.name, flags | O_EXCL, 0600, &fd);
  if (opened == EEXIST) {
    struct stat old;
    if (int e1 = at.fs.StatAt(at.dirfd, at.name, AT_SYMLINK_NOFOLLOW, &old)) {
      if (e1 == ENOENT) flags |= O_EXCL;
    } else if (S_ISREG(old.st_mode)) {
      if (int e2 = at.fs.UnlinkAt(at.dirfd, at.name, 0)) return stepError("OpenFile", "unlink", at.path, e2);
      flags |= O_EXCL;
    }
    opened = at.fs.OpenAt(at.dirfd, at.name, flags, 0600, &fd);
    if (opened == 0) {
      struct stat st;
      if (int e3 = at.fs.Stat(fd.get(), &st)) return stepError("OpenFile", "fstat", at.path, e3);
      if (!S_ISREG(st.st_mode)) {
        return base::Annotate(base::Errorf("open %s: not a regular file", at.path.c_str()), "OpenFile");
      }
    }
  }
  if (opened != 0) return stepError("OpenFile", "open", at.path, opened);
  *out = base::File(&at.fs, std::move(fd), at.path);
  return {};
}

// The metadata of a file just written goes through its descriptor, so it
// lands on that file whatever has happened at the path meanwhile.
base::Error finishFile(const Node& n, const At& at, base::File& file) {
  struct timespec ts[2];
  timesOf(n, ts);
  if (int e = at.fs.Fchown(file.fd(), n.UID, n.GID)) return stepError("Lchown", "lchown", at.path, e);
  if (int e = at.fs.Futimens(file.fd(), ts)) return stepError("Utimesnano", "utimensat", at.path, e);
  if (int e = at.fs.Fchmod(file.fd(), permissions(n))) return stepError("Chmod", "chmod", at.path, e);
  if (int e = at.fs.Fchown(file.fd(), n.UID, n.GID)) return stepError("Chown", "chown", at.path, e);
  if (int e = at.fs.Futimens(file.fd(), ts)) return stepError("Chtimes", "chtimes", at.path, e);
  if (base::Error err = file.Close()) return base::Annotate(err, "Write");
  return {};
}

base::Error makeAt(const Node& n, const At& at, base::File* file) {
  if (n.Type == "dir") {
    struct timespec ts[2];
    timesOf(n, ts);
    if (int e = at.fs.MkdirAt(at.dirfd, at.name, permissions(n))) {
      return stepError("Mkdir", "mkdir", at.path, e);
    }
    if (int e = at.fs.ChownAt(at.dirfd, at.name, n.UID, n.GID, AT_SYMLINK_NOFOLLOW)) {
      return stepError("Lchown", "lchown", at.path, e);
    }
    if (int e = at.fs.UtimensAt(at.dirfd, at.name, ts, AT_SYMLINK_NOFOLLOW)) {
      return stepError("Utimesnano", "utimensat", at.path, e);
    }
    return {};
  }
  if (n.Type == "file") return openFile(at, file);
  if (n.Type == "symlink") {
    if (int e = at.fs.SymlinkAt(n.LinkTarget, at.dirfd, at.name)) {
      return stepError("Symlink", "symlink", at.path, e);
    }
    if (int e = at.fs.ChownAt(at.dirfd, at.name, n.UID, n.GID, AT_SYMLINK_NOFOLLOW)) {
      return stepError("Lchown", "lchown", at.path, e);
    }
    return {};
  }
  if (n.Type == "dev" || n.Type == "chardev") {
    const mode_t kind = n.Type == "dev" ? S_IFBLK : S_IFCHR;
    if (int e = at.fs.MknodAt(at.dirfd, at.name, kind | 0600, static_cast<dev_t>(n.Device))) {
      return stepError("Mknod", "mknod", at.path, e);
    }
    return {};
  }
  if (n.Type == "fifo") {
    if (int e = at.fs.MknodAt(at.dirfd, at.name, S_IFIFO | 0600, 0)) {
      return stepError("Mkfifo", "mkfifo", at.path, e);
    }
    return {};
  }
  if (n.Type == "socket") {
    // Sockets are not recreated, and nothing is done at the path: running
    // the metadata steps on whatever already stands there (a hard link to a
    // file outside the target, say) would change that instead. The result
    // is what those steps give on an empty path.
    return base::Annotate(base::PosixError("chmod", at.path, ENOENT), "Chmod");
  }
  return base::Errorf("filetype %s not implemented!\n", base::Quote(n.Type).c_str());
}

base::Error finishAt(const Node& n, const At& at, base::File* file) {
  if (n.Type == "file") return finishFile(n, at, *file);
  if (n.Type == "symlink") return {};
  return setMetadataAt(n, at);
}

base::Error createAt(const Node& n, ContentHandler& ch, const At& at) {
  base::File file;
  TRY(makeAt(n, at, &file));
  if (file.valid() && n.Content.has_value()) {
    ContentReader content(ch, *n.Content);
    TRY(WriteFileContent(content, file));
  }
  return finishAt(n, at, &file);
}

}  // namespace

base::Error Node::MakeDirAt(int dirfd, const std::string& target) const {
  if (int e = base::FS().MkdirAt(dirfd, Name, 0700)) return stepError("Mkdir", "mkdir", target, e);
  return {};
}

base::Error Node::SetDirMetadataAt(int fd, const std::string& target) const {
  base::FileSystem& fs = base::FS();
  struct timespec ts[2];
  timesOf(*this, ts);
  if (int e = fs.Fchown(fd, UID, GID)) return stepError("Lchown", "lchown", target, e);
  if (int e = fs.Futimens(fd, ts)) return stepError("Utimesnano", "utimensat", target, e);
  if (int e = fs.Fchmod(fd, permissions(*this))) return stepError("Chmod", "chmod", target, e);
  if (int e = fs.Fchown(fd, UID, GID)) return stepError("Chown", "chown", target, e);
  if (int e = fs.Futimens(fd, ts)) return stepError("Chtimes", "chtimes", target, e);
  return {};
}

base::Error Node::CreateAt(ContentHandler& ch, const std::string& target) const {
  return createAt(*this, ch, At{base::FS(), AT_FDCWD, target, target});
}

base::Error Node::CreateAt(ContentHandler& ch, int dirfd, const std::string& target) const {
  return createAt(*this, ch, At{base::FS(), dirfd, Name, target});
}

base::Error Node::MakeAt(int dirfd, const std::string& target, base::File* file) const {
  return makeAt(*this, At{base::FS(), dirfd, Name, target}, file);
}

base::Error Node::FinishAt(int dirfd, const std::string& target, base::File* file) const {
  return finishAt(*this, At{base::FS(), dirfd, Name, target}, file);
}

base::Error WriteFileContent(ContentReader& content, base::File& file) {
  // The chunks come in file order, so each one's offset is where the one
  // before it ended: written one after the other, each lands at its own.
  for (;;) {
    base::Result<std::optional<ContentReader::Chunk>> chunk = content.Next();
    if (!chunk.ok()) return base::Annotate(chunk.error(), "Load");
    if (!chunk->has_value()) return {};
    if (base::Error err = file.WriteAll(*(*chunk)->data)) return base::Annotate(err, "Write");
  }
}

}  // namespace kolvar
