// FileSystem: the one route by which the engine touches the local file
// system (the backup's sources, the restore's target, the user database and
// the host name). The local backend keeps its own direct calls for the
// repository's object files, except that it writes (and, when a store
// fails, removes) their temporary files through here, and the directories
// it makes with MakeDirs of fileutil.h come through here too; the map
// cache keeps its own calls for its files.
//
// Each method is one system call, or one lookup, and returns 0 or the errno
// it failed with (EINTR is retried inside where the call allows it; a value
// of unknown size may take a call to learn the size first). Errors
// become base::Error in the caller, which knows the path and the step to
// name; no errno escapes that boundary.
//
// The POSIX implementation is the default (FS()). Tests swap in a wrapper
// with ScopedFileSystem to make chosen calls fail, or read and write short,
// the way a full disk, a failing disk or a slow pipe would.
//
// Names are relative to a directory descriptor (`dirfd`, or AT_FDCWD for the
// working directory) so that walks can go deeper than PATH_MAX and never
// re-resolve a path another process may have changed.
//
// Thread safety: the POSIX implementation keeps no state; every method may be
// called from any thread. Wrappers document their own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// An owned file descriptor (-1: none). Closed on destruction, with any
// error of that close lost: close through FileSystem::Close (or File::Close)
// where the close's error matters, as for a file just written.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The kinds of call, for counting and fault injection.
enum class FsOp {
  kOpen,
  kStat,
  kReadDir,
  kReadlink,
  kRead,
  kWrite,
  kFsync,
  kSyncFs,
  kClose,
  kSeek,
  kSetBlocking,
  kTruncate,
  kFallocate,
  kMkdir,
  kSymlink,
  kMknod,
  kLink,
  kUnlink,
  kChown,
  kChmod,
  kUtimes,
  kListXattr,
  kGetXattr,
  kSetXattr,
  kLookup,
};

struct UserInfo {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2). On success *out holds the new descriptor.
  virtual int OpenAt(int dirfd, const std::string& name, int flags, mode_t mode, Fd* out) = 0;
  // fstat(2) and fstatat(2).
  virtual int Stat(int fd, struct stat* st) = 0;
  virtual int StatAt(int dirfd, const std::string& name, int flags, struct stat* st) = 0;
  // Every entry name of the directory open at `dirfd` but "." and "..", in
  // the order the file system gives them. Reads through a duplicate of
  // dirfd (from the start), which stays usable for *at calls.
  virtual int ReadDirNames(int dirfd, std::vector<std::string>* names) = 0;
  // readlinkat(2), whatever the target's length (`size_hint` from lstat).
  virtual int ReadlinkAt(int dirfd, const std::string& name, size_t size_hint, std::string* target) = 0;
  // One read(2) or write(2): the bytes moved (0 at end of file), or -errno.
  virtual ssize_t Read(int fd, char* buf, size_t n) = 0;
  virtual ssize_t Write(int fd, const char* buf, size_t n) = 0;
  virtual int Fsync(int fd) = 0;
  // syncfs(2): everything written to the file system holding `fd`.
  virtual int SyncFs(int fd) = 0;
  // close(2) of *fd, which is empty afterwards whatever the result.
  virtual int Close(Fd* fd) = 0;
  // lseek(2); *pos (when not null) is the offset reached. SEEK_DATA and
  // SEEK_HOLE find the data and the holes of a sparse file (ENXIO: no data
  // at or after `offset`).
  virtual int Lseek(int fd, off_t offset, int whence, off_t* pos) = 0;
  // Clears O_NONBLOCK.
  virtual int SetBlocking(int fd) = 0;
  // ftruncate(2): a file written with holes gets its length from this.
  virtual int Ftruncate(int fd, off_t length) = 0;
  // fallocate(2); FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE frees a range
  // of blocks (EOPNOTSUPP where the file system keeps no holes).
  virtual int Fallocate(int fd, int mode, off_t offset, off_t length) = 0;
  virtual int MkdirAt(int dirfd, const std::string& name, mode_t mode) = 0;
  virtual int SymlinkAt(const std::string& target, int dirfd, const std::string& name) = 0;
  // mknodat(2); S_IFIFO in `mode` makes a named pipe.
  virtual int MknodAt(int dirfd, const std::string& name, mode_t mode, dev_t dev) = 0;
  // linkat(2): `newname` below `newdirfd` becomes another name of the file
  // `oldname` below `olddirfd`. A file held open as `fd` gets a name with
  // oldname ProcFdPath(fd), AT_FDCWD and AT_SYMLINK_FOLLOW, which needs no
  // privilege (AT_EMPTY_PATH does).
  virtual int LinkAt(int olddirfd, const std::string& oldname, int newdirfd, const std::string& newname,
                     int flags) = 0;
  virtual int UnlinkAt(int dirfd, const std::string& name, int flags) = 0;
  virtual int ChownAt(int dirfd, const std::string& name, uid_t uid, gid_t gid, int flags) = 0;
  virtual int ChmodAt(int dirfd, const std::string& name, mode_t mode, int flags) = 0;
  virtual int UtimensAt(int dirfd, const std::string& name, const struct timespec times[2], int flags) = 0;
  virtual int Fchown(int fd, uid_t uid, gid_t gid) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Futimens(int fd, const struct timespec times[2]) = 0;

  // Extended attributes (POSIX ACLs are the system.posix_acl_* ones) of the
  // entry `name` below `dirfd`, never following a symbolic link there
  // (llistxattr(2), lgetxattr(2), lsetxattr(2)), and of an open file
  // (flistxattr(2), ...). Lists hold full names ("user.note"); values are
  // bytes of any kind. ENOTSUP: the file system (or, for user.* on a link,
  // the kind of entry) keeps none; ENODATA: no such attribute. A descriptor
  // other than AT_FDCWD is reached through /proc/self/fd, as the C library
  // does for fchmodat without following links.
  virtual int ListXattrsAt(int dirfd, const std::string& name, std::vector<std::string>* attrs) = 0;
  virtual int GetXattrAt(int dirfd, const std::string& name, const std::string& attr, std::string* value) = 0;
  // `flags`: 0, XATTR_CREATE or XATTR_REPLACE.
  virtual int SetXattrAt(int dirfd, const std::string& name, const std::string& attr, std::string_view value,
                         int flags) = 0;
  virtual int ListXattrs(int fd, std::vector<std::string>* attrs) = 0;
  virtual int GetXattr(int fd, const std::string& attr, std::string* value) = 0;
  virtual int SetXattr(int fd, const std::string& attr, std::string_view value, int flags) = 0;

  // The login name of `uid`; empty when it has none or the lookup fails.
  virtual std::string UserName(uint32_t uid) = 0;
  // The user-database entry of the process's real user; false when none.
  virtual bool CurrentUser(UserInfo* info) = 0;
  // The kernel's host name; empty on failure.
  virtual std::string HostName() = 0;
  // The working directory; empty when it cannot be found.
  virtual std::string WorkingDir() = 0;
};

// The file system in use: the POSIX one unless a test swapped it.
FileSystem& FS();
// The POSIX implementation itself.
FileSystem& PosixFS();

// Makes `fs` the one FS() returns for its lifetime. For tests; not thread
// safe against concurrent users of FS().
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem* fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* prev_;
};

// Forwards every call to another file system; tests derive from it and
// override what they change.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem* target) : t_(target) {}

  int OpenAt(int dirfd, const std::string& name, int flags, mode_t mode, Fd* out) override {
    return t_->OpenAt(dirfd, name, flags, mode, out);
  }
  int Stat(int fd, struct stat* st) override { return t_->Stat(fd, st); }
  int StatAt(int dirfd, const std::string& name, int flags, struct stat* st) override {
    return t_->StatAt(dirfd, name, flags, st);
  }
  int ReadDirNames(int dirfd, std::vector<std::string>* names) override { return t_->ReadDirNames(dirfd, names); }
  int ReadlinkAt(int dirfd, const std::string& name, size_t size_hint, std::string* target) override {
    return t_->ReadlinkAt(dirfd, name, size_hint, target);
  }
  ssize_t Read(int fd, char* buf, size_t n) override { return t_->Read(fd, buf, n); }
  ssize_t Write(int fd, const char* buf, size_t n) override { return t_->Write(fd, buf, n); }
  int Fsync(int fd) override { return t_->Fsync(fd); }
  int SyncFs(int fd) override { return t_->SyncFs(fd); }
  int Close(Fd* fd) override { return t_->Close(fd); }
  int Lseek(int fd, off_t offset, int whence, off_t* pos) override { return t_->Lseek(fd, offset, whence, pos); }
  int SetBlocking(int fd) override { return t_->SetBlocking(fd); }
  int Ftruncate(int fd, off_t length) override { return t_->Ftruncate(fd, length); }
  int Fallocate(int fd, int mode, off_t offset, off_t length) override {
    return t_->Fallocate(fd, mode, offset, length);
  }
  int MkdirAt(int dirfd, const std::string& name, mode_t mode) override { return t_->MkdirAt(dirfd, name, mode); }
  int SymlinkAt(const std::string& target, int dirfd, const std::string& name) override {
    return t_->SymlinkAt(target, dirfd, name);
  }
  int MknodAt(int dirfd, const std::string& name, mode_t mode, dev_t dev) override {
    return t_->MknodAt(dirfd, name, mode, dev);
  }
  int LinkAt(int olddirfd, const std::string& oldname, int newdirfd, const std::string& newname,
             int flags) override {
    return t_->LinkAt(olddirfd, oldname, newdirfd, newname, flags);
  }
  int UnlinkAt(int dirfd, const std::string& name, int flags) override { return t_->UnlinkAt(dirfd, name, flags); }
  int ChownAt(int dirfd, const std::string& name, uid_t uid, gid_t gid, int flags) override {
    return t_->ChownAt(dirfd, name, uid, gid, flags);
  }
  int ChmodAt(int dirfd, const std::string& name, mode_t mode, int flags) override {
    return t_->ChmodAt(dirfd, name, mode, flags);
  }
  int UtimensAt(int dirfd, const std::string& name, const struct timespec times[2], int flags) override {
    return t_->UtimensAt(dirfd, name, times, flags);
  }
  int Fchown(int fd, uid_t uid, gid_t gid) override { return t_->Fchown(fd, uid, gid); }
  int Fchmod(int fd, mode_t mode) override { return t_->Fchmod(fd, mode); }
  int Futimens(int fd, const struct timespec times[2]) override { return t_->Futimens(fd, times); }
  int ListXattrsAt(int dirfd, const std::string& name, std::vector<std::string>* attrs) override {
    return t_->ListXattrsAt(dirfd, name, attrs);
  }
  int GetXattrAt(int dirfd, const std::string& name, const std::string& attr, std::string* value) override {
    return t_->GetXattrAt(dirfd, name, attr, value);
  }
  int SetXattrAt(int dirfd, const std::string& name, const std::string& attr, std::string_view value,
                 int flags) override {
    return t_->SetXattrAt(dirfd, name, attr, value, flags);
  }
  int ListXattrs(int fd, std::vector<std::string>* attrs) override { return t_->ListXattrs(fd, attrs); }
  int GetXattr(int fd, const std::string& attr, std::string* value) override {
    return t_->GetXattr(fd, attr, value);
  }
  int SetXattr(int fd, const std::string& attr, std::string_view value, int flags) override {
    return t_->SetXattr(fd, attr, value, flags);
  }
  std::string UserName(uint32_t uid) override { return t_->UserName(uid); }
  bool CurrentUser(UserInfo* info) override { return t_->CurrentUser(info); }
  std::string HostName() override { return t_->HostName(); }
  std::string WorkingDir() override { return t_->WorkingDir(); }

 protected:
  FileSystem* target() const { return t_; }

 private:
  FileSystem* t_;
};

// An open file with the path it is known by in messages. Errors name the
// call and that path ("read /a/b: Input/output error").
class File {
 public:
  File() = default;
  File(FileSystem* fs, Fd fd, std::string path) : fs_(fs), fd_(std::move(fd)), path_(std::move(path)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // Reads until `n` bytes or the end of the file: fewer only at the end.
  // Asks for at most 1 MiB a call, which every file serves.
  Result<size_t> ReadFull(char* buf, size_t n);
  // Writes all of `data`.
  Error WriteAll(std::string_view data);
  Error Sync();
  Error Stat(struct stat* st);
  // Closes now and reports close(2)'s error (a late write error).
  Error Close();

 private:
  FileSystem* fs_ = nullptr;
  Fd fd_;
  std::string path_;
};

// "/proc/self/fd/N", the name by which the kernel reaches the file open as
// descriptor `fd` itself, whatever has happened at its path since.
std::string ProcFdPath(int fd);

// Opens `name` below `dirfd` for reading without following a symbolic link
// at it and, where permitted, without updating its access time (which is
// stored metadata: touching it would make the next backup see a change).
// Files of other users, for which O_NOATIME is refused, are opened plainly.
// With AT_FDCWD, `name` may be a path of any length (see OpenLongPath).
int OpenNoAtime(FileSystem& fs, int dirfd, const std::string& name, int extra_flags, Fd* out);

// Opens `path` like OpenAt(AT_FDCWD, ...), also when it is longer than the
// kernel accepts in one call: the leading directories are then opened piece
// by piece, each piece shorter than PATH_MAX.
int OpenLongPath(FileSystem& fs, const std::string& path, int flags, mode_t mode, Fd* out);

// The directory `name` below `dirfd` (its path for messages: `path`), opened
// without following links and checked to be the directory whose metadata
// `expected` is (same device and inode), so that one swapped in since it was
// listed is not read. Errors: the open's or fstat's, or "%s changed since
// the scan (not the same directory)".
Error OpenDirChecked(FileSystem& fs, int dirfd, const std::string& name, const std::string& path,
                     const struct stat& expected, Fd* out);

}  // namespace base
