/*
 * Issues the Linux file-system calls and builds whole-buffer reads and writes and guarded opens on
 * them. The POSIX class reports a plain errno (negated by Read and Write, whose positive results
 * are byte counts), and the File methods and OpenDirChecked turn that into an Error naming the
 * path. FS() picks the implementation at each call: the one a ScopedFileSystem installed, else the
 * POSIX singleton. A File keeps the pointer it was built with, so a later swap does not reach it.
 */
#include "base/fs.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace base {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the object empty, so a second reset or the destructor cannot close a number the kernel
  // has since given to another file.
  fd_ = -1;
}

namespace {

// The most one read call asks for. Some files refuse larger reads outright
// (those under /proc/sys answer ENOMEM), and nothing is gained beyond this.
constexpr size_t kReadPiece = size_t{1} << 20;

// Retries a call that failed with EINTR; 0 or the errno.
template <typename F>
int retry(F call) {
  for (;;) {
    if (call() == 0) return 0;
    // `call` must return 0 on success and set errno otherwise; calls that return a count or a
    // descriptor have loops of their own.
    if (errno != EINTR) return errno;
  }
}

// A value of unknown size from `call` (buf, size) → bytes or -1, as the
// xattr calls are: asked for its size first, then read, again when it grew
// in between (ERANGE).
template <typename F>
int readSized(F call, std::string* out) {
  for (;;) {
    ssize_t n = call(nullptr, 0);
    if (n < 0) return errno;
    out->resize(static_cast<size_t>(n));
    // An empty value must end here: a second call with size 0 would again only ask for the size,
    // and could report a length for bytes it never stored.
    if (n == 0) return 0;
    ssize_t got = call(out->data(), out->size());
    if (got >= 0) {
      // The value may have shrunk since its size was asked, so the string is cut to what was
      // really read.
      out->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

// The NUL-terminated names of a listxattr(2) result.
int splitNames(int rc, const std::string& list, std::vector<std::string>* names) {
  // A failed listing leaves *names as it was; a successful one replaces its contents.
  if (rc != 0) return rc;
  names->clear();
  for (size_t pos = 0; pos < list.size();) {
    size_t end = list.find('\0', pos);
    // A last name without its NUL runs to the end of the list. "user.a", NUL, "user.b", NUL gives
    // two names, with pos going 0, 7, 14.
    if (end == std::string::npos) end = list.size();
    if (end > pos) names->emplace_back(list, pos, end - pos);
    pos = end + 1;
  }
  return 0;
}

// The path that reaches `name` below `dirfd` for the calls that take no
// directory descriptor.
std::string pathAt(int dirfd, const std::string& name) {
  // The /proc link is a leading part of the path, so the kernel follows it to the directory, while
  // the l* calls still do not follow a link at `name` itself.
  return dirfd == AT_FDCWD ? name : ProcFdPath(dirfd) + "/" + name;
}

class PosixFileSystem final : public FileSystem {
 public:
  int OpenAt(int dirfd, const std::string& name, int flags, mode_t mode, Fd* out) override {
    for (;;) {
      // Close-on-exec is added whatever the caller asks, so that programs started later do not
      // inherit the descriptor.
      int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) {
        *out = Fd(fd);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  int Stat(int fd, struct stat* st) override { return retry([&] { return ::fstat(fd, st); }); }
  int StatAt(int dirfd, const std::string& name, int flags, struct stat* st) override {
    return retry([&] { return ::fstatat(dirfd, name.c_str(), st, flags); });
  }
  int ReadDirNames(int dirfd, std::vector<std::string>* names) override {
    // fdopendir takes over the descriptor it is given: give it a duplicate,
    // which shares the open file (and its O_NOATIME: listing a directory
    // must not touch its access time) but not the descriptor.
    int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    DIR* d = ::fdopendir(own);
    if (!d) {
      int e = errno;
      ::close(own);
      return e;
    }
    ::rewinddir(d);
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared before each call, so the end yields 0.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        // Saved first, since closedir may overwrite errno.
        int err = errno;
        ::closedir(d);
        return err;
      }
      std::string_view name = e->d_name;
      // Names are appended: *names is not cleared, and after a failure it keeps those read so far.
      if (name != "." && name != "..") names->emplace_back(name);
    }
  }
  int ReadlinkAt(int dirfd, const std::string& name, size_t size_hint, std::string* target) override {
    std::string buf;
    // The extra byte proves the target whole, as readlinkat cuts silently: with a hint of 5 the
    // buffer is 6, and a result of 5 leaves room to spare. A hint of 0, or of 1 MiB and more,
    // starts at 256 instead.
    buf.resize(size_hint > 0 && size_hint < (size_t{1} << 20) ? size_hint + 1 : 256);
    for (;;) {
      ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        *target = std::move(buf);
        return 0;
      }
      // Possibly cut: the link grew or the hint was short.
      buf.resize(buf.size() * 2);
    }
  }
  ssize_t Read(int fd, char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return r;
      if (errno != EINTR) return -errno;
    }
  }
  ssize_t Write(int fd, const char* buf, size_t n) override {
    for (;;) {
      // May move fewer bytes than asked; File::WriteAll loops over the rest.
      ssize_t r = ::write(fd, buf, n);
      if (r >= 0) return r;
      if (errno != EINTR) return -errno;
    }
  }
  int Fsync(int fd) override { return retry([&] { return ::fsync(fd); }); }
  int SyncFs(int fd) override { return retry([&] { return ::syncfs(fd); }); }
  int Close(Fd* fd) override {
    // Not retried: after EINTR the descriptor is gone on Linux.
    int raw = fd->release();
    // An empty Fd is an error here, so closing the same one twice reports EBADF the second time.
    if (raw < 0) return EBADF;
    return ::close(raw) == 0 ? 0 : errno;
  }
  int Lseek(int fd, off_t offset, int whence, off_t* pos) override {
    const off_t at = ::lseek(fd, offset, whence);
    if (at < 0) return errno;
    if (pos) *pos = at;
    return 0;
  }
  int SetBlocking(int fd) override {
    int fl = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is removed, the other status flags are written back. These flags belong to
    // the open file, so duplicates of the descriptor change too.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
    return 0;
  }
  int Ftruncate(int fd, off_t length) override { return retry([&] { return ::ftruncate(fd, length); }); }
  int Fallocate(int fd, int mode, off_t offset, off_t length) override {
    return retry([&] { return ::fallocate(fd, mode, offset, length); });
  }
  int MkdirAt(int dirfd, const std::string& name, mode_t mode) override {
    return ::mkdirat(dirfd, name.c_str(), mode) == 0 ? 0 : errno;
  }
  int SymlinkAt(const std::string& target, int dirfd, const std::string& name) override {
    return ::symlinkat(target.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
  }
  int MknodAt(int dirfd, const std::string& name, mode_t mode, dev_t dev) override {
    return ::mknodat(dirfd, name.c_str(), mode, dev) == 0 ? 0 : errno;
  }
  int LinkAt(int olddirfd, const std::string& oldname, int newdirfd, const std::string& newname,
             int flags) override {
    return ::linkat(olddirfd, oldname.c_str(), newdirfd, newname.c_str(), flags) == 0 ? 0 : errno;
  }
  int UnlinkAt(int dirfd, const std::string& name, int flags) override {
    return ::unlinkat(dirfd, name.c_str(), flags) == 0 ? 0 : errno;
  }
  int ChownAt(int dirfd, const std::string& name, uid_t uid, gid_t gid, int flags) override {
    return retry([&] { return ::fchownat(dirfd, name.c_str(), uid, gid, flags); });
  }
  int ChmodAt(int dirfd, const std::string& name, mode_t mode, int flags) override {
    return retry([&] { return ::fchmodat(dirfd, name.c_str(), mode, flags); });
  }
  int UtimensAt(int dirfd, const std::string& name, const struct timespec times[2], int flags) override {
    return retry([&] { return ::utimensat(dirfd, name.c_str(), times, flags); });
  }
  int Fchown(int fd, uid_t uid, gid_t gid) override { return retry([&] { return ::fchown(fd, uid, gid); }); }
  int Fchmod(int fd, mode_t mode) override { return retry([&] { return ::fchmod(fd, mode); }); }
  int Futimens(int fd, const struct timespec times[2]) override {
    return retry([&] { return ::futimens(fd, times); });
  }

  int ListXattrsAt(int dirfd, const std::string& name, std::vector<std::string>* attrs) override {
    const std::string path = pathAt(dirfd, name);
    std::string list;
    int rc = readSized([&](char* buf, size_t n) { return ::llistxattr(path.c_str(), buf, n); }, &list);
    return splitNames(rc, list, attrs);
  }
  int GetXattrAt(int dirfd, const std::string& name, const std::string& attr, std::string* value) override {
    const std::string path = pathAt(dirfd, name);
    return readSized([&](char* buf, size_t n) { return ::lgetxattr(path.c_str(), attr.c_str(), buf, n); }, value);
  }
  int SetXattrAt(int dirfd, const std::string& name, const std::string& attr, std::string_view value,
                 int flags) override {
    const std::string path = pathAt(dirfd, name);
    return ::lsetxattr(path.c_str(), attr.c_str(), value.data(), value.size(), flags) == 0 ? 0 : errno;
  }
  int ListXattrs(int fd, std::vector<std::string>* attrs) override {
    std::string list;
    int rc = readSized([&](char* buf, size_t n) { return ::flistxattr(fd, buf, n); }, &list);
    return splitNames(rc, list, attrs);
  }
  int GetXattr(int fd, const std::string& attr, std::string* value) override {
    return readSized([&](char* buf, size_t n) { return ::fgetxattr(fd, attr.c_str(), buf, n); }, value);
  }
  int SetXattr(int fd, const std::string& attr, std::string_view value, int flags) override {
    return ::fsetxattr(fd, attr.c_str(), value.data(), value.size(), flags) == 0 ? 0 : errno;
  }

  std::string UserName(uint32_t uid) override {
    std::string name;
    // The name is copied inside the callback because the entry's strings point into a buffer that
    // lookupUser frees on return.
    lookupUser(uid, [&](const struct passwd& pw) {
      if (pw.pw_name != nullptr) name = pw.pw_name;
    });
    return name;
  }
  bool CurrentUser(UserInfo* info) override {
    return lookupUser(::getuid(), [&](const struct passwd& pw) {
      info->name = pw.pw_name != nullptr ? pw.pw_name : "";
      info->uid = pw.pw_uid;
      info->gid = pw.pw_gid;
    });
  }
  std::string HostName() override {
    // For tests only: stands in for the kernel's host name, so that tests
    // can make snapshots of several hosts on one machine.
    if (const char* h = std::getenv("PELMAR_TEST_HOSTNAME"); h != nullptr && *h != '\0') return h;
    // One zeroed byte more than gethostname is told about, so that a cut name still ends in NUL.
    char buf[256 + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }
  std::string WorkingDir() override {
    std::vector<char> buf(4096);
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
      // ERANGE means the buffer is too small. It doubles from 4096 bytes up to 1 MiB; beyond that,
      // or on another error, the result is empty.
      if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) return std::string();
      buf.resize(buf.size() * 2);
    }
  }

 private:
  // Calls `use` with the user-database entry of `uid`; false when there is
  // none or the lookup fails.
  template <typename Use>
  static bool lookupUser(uid_t uid, Use use) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no figure, and what it gives is only a starting size, hence the
    // growth on ERANGE below.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
      struct passwd pw;
      struct passwd* found = nullptr;
      int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
      if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      // An unknown uid is reported as rc 0 with a null `found`, so both must be tested before `pw`
      // is used.
      if (rc != 0 || found == nullptr) return false;
      use(pw);
      return true;
    }
  }
};

// The installed override, not owned; null selects the POSIX implementation. It is a plain pointer
// without a lock, so swap it only while no other thread uses FS().
FileSystem* current = nullptr;

}  // namespace

FileSystem& PosixFS() {
  // Built on first use, which the language makes thread-safe, so it also works during the
  // initialization of other static objects.
  static PosixFileSystem fs;
  return fs;
}

FileSystem& FS() { return current ? *current : PosixFS(); }

// Scopes nest by remembering the previous override, so they must end in reverse order of their
// creation. `fs` must outlive the scope; null brings back the POSIX implementation for its
// duration.
ScopedFileSystem::ScopedFileSystem(FileSystem* fs) : prev_(current) { current = fs; }
ScopedFileSystem::~ScopedFileSystem() { current = prev_; }

Result<size_t> File::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Asks again after a short read, as pipes give them. A request of 2.5 MiB to a regular file
    // typically takes reads of 1, 1 and 0.5 MiB.
    ssize_t r = fs_->Read(fd_.get(), buf + got, std::min(n - got, kReadPiece));
    if (r < 0) return PosixError("read", path_, static_cast<int>(-r));
    // End of file is not an error: the caller must compare the returned count with `n` to notice a
    // short file.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Error File::WriteAll(std::string_view data) {
  // Empty data makes no call and succeeds. After a failure part of the data may already be
  // written, and the error does not say how much.
  while (!data.empty()) {
    ssize_t r = fs_->Write(fd_.get(), data.data(), data.size());
    if (r < 0) return PosixError("write", path_, static_cast<int>(-r));
    // A write that moves nothing would loop for ever.
    if (r == 0) return PosixError("write", path_, EIO);
    data.remove_prefix(static_cast<size_t>(r));
  }
  return Error();
}

Error File::Sync() {
  if (int e = fs_->Fsync(fd_.get())) return PosixError("fsync", path_, e);
  return Error();
}

Error File::Stat(struct stat* st) {
  if (int e = fs_->Stat(fd_.get(), st)) return PosixError("fstat", path_, e);
  return Error();
}

Error File::Close() {
  // Empties fd_ even when the close fails, so the destructor does not close it again.
  if (int e = fs_->Close(&fd_)) return PosixError("close", path_, e);
  return Error();
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int OpenNoAtime(FileSystem& fs, int dirfd, const std::string& name, int extra_flags, Fd* out) {
  const int flags = extra_flags | O_RDONLY | O_NOFOLLOW;
  auto open = [&](int f) {
    return dirfd == AT_FDCWD ? OpenLongPath(fs, name, f, 0, out) : fs.OpenAt(dirfd, name, f, 0, out);
  };
  int e = open(flags | O_NOATIME);
  // The kernel allows O_NOATIME only to the file's owner or a privileged process and answers EPERM
  // otherwise. Other errors are returned without a second try.
  if (e == EPERM) e = open(flags);
  return e;
}

int OpenLongPath(FileSystem& fs, const std::string& path, int flags, mode_t mode, Fd* out) {
  // PATH_MAX counts the ending NUL, so the longest path for one call has PATH_MAX - 1 bytes.
  if (path.size() < PATH_MAX) return fs.OpenAt(AT_FDCWD, path, flags, mode, out);
  // Walk down in pieces that end at a "/", each short enough for the kernel.
  Fd dir;
  int at = AT_FDCWD;
  size_t pos = 0;
  while (path.size() - pos >= PATH_MAX) {
    // Takes the last "/" that keeps the piece below PATH_MAX. With PATH_MAX 4096, a path of 5000
    // bytes whose last "/" in reach is at 4090 gives a piece of 4090 bytes, and the remaining 909
    // start at 4091.
    size_t cut = path.rfind('/', pos + PATH_MAX - 1);
    if (cut == std::string::npos || cut < pos) return ENAMETOOLONG;  // one name too long
    std::string piece = cut == pos ? std::string("/") : path.substr(pos, cut - pos);
    Fd next;
    if (int e = fs.OpenAt(at, piece, O_RDONLY | O_DIRECTORY, 0, &next)) return e;
    // The previous directory must stay open until the next is opened relative to it; this move
    // then closes it, so at most two are held at a time.
    dir = std::move(next);
    at = dir.get();
    pos = cut + 1;
  }
  // The caller's flags apply to this last piece alone: O_NOFOLLOW guards the final name, while
  // links among the leading directories are followed, as in a single openat.
  return fs.OpenAt(at, path.substr(pos), flags, mode, out);
}

Error OpenDirChecked(FileSystem& fs, int dirfd, const std::string& name, const std::string& path,
                     const struct stat& expected, Fd* out) {
  // Held locally until the check has passed: on an error the descriptor is closed and *out stays
  // untouched.
  Fd fd;
  if (int e = OpenNoAtime(fs, dirfd, name, O_DIRECTORY, &fd)) return PosixError("open", path, e);
  struct stat now;
  // Examines the opened descriptor and not the path, so what is compared is the very directory the
  // caller will read, even if the name is changed meanwhile.
  if (int e = fs.Stat(fd.get(), &now)) return PosixError("fstat", path, e);
  // Both are compared because inode numbers are unique only within one file system.
  if (now.st_dev != expected.st_dev || now.st_ino != expected.st_ino) {
    return Errorf("%s changed since the scan (not the same directory)", path.c_str());
  }
  *out = std::move(fd);
  return Error();
}

}  // namespace base
