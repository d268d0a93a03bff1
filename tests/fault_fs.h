// FaultFS: a file system for tests that fails chosen calls, or reads and
// writes short, on top of the real one (the way a full disk, a failing disk
// or a pipe would), and counts the calls it sees.
//
//   testutil::FaultFS fs;
//   fs.Fail(base::FsOp::kWrite, "big.bin", /*nth=*/3, ENOSPC);
//   base::ScopedFileSystem use(&fs);
//   ... run a restore: the third write to big.bin fails with ENOSPC ...
//
// A rule matches calls of its kind whose name contains `name_part` (for
// calls on a descriptor, the name the descriptor was opened by; an empty
// part matches every call). Thread safe: the engine calls it from its
// worker threads.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace testutil {

class FaultFS : public base::FileSystemWrapper {
 public:
  FaultFS() : FileSystemWrapper(&base::PosixFS()) {}

  // The nth matching call from now on (1 = the next) fails with `errnum`;
  // with `sticky` every matching call from then on fails too.
  void Fail(base::FsOp op, std::string name_part, int nth, int errnum, bool sticky = false) {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.push_back(Rule{op, std::move(name_part), nth, errnum, sticky, 0});
  }
  // Reads (or writes) of descriptors opened by a name holding `name_part`
  // move at most `max` bytes per call.
  void ShortReads(std::string name_part, size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    shortReads_.emplace_back(std::move(name_part), max);
  }
  void ShortWrites(std::string name_part, size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    shortWrites_.emplace_back(std::move(name_part), max);
  }
  // How many calls of `op` were failed by a rule so far.
  int Injected() const {
    std::lock_guard<std::mutex> lock(mu_);
    return injected_;
  }

  int OpenAt(int dirfd, const std::string& name, int flags, mode_t mode, base::Fd* out) override {
    if (int e = check(base::FsOp::kOpen, name)) return e;
    int e = target()->OpenAt(dirfd, name, flags, mode, out);
    if (e == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      names_[out->get()] = name;
    }
    return e;
  }
  int Stat(int fd, struct stat* st) override {
    if (int e = check(base::FsOp::kStat, nameOf(fd))) return e;
    return target()->Stat(fd, st);
  }
  int StatAt(int dirfd, const std::string& name, int flags, struct stat* st) override {
    if (int e = check(base::FsOp::kStat, name)) return e;
    return target()->StatAt(dirfd, name, flags, st);
  }
  int ReadDirNames(int dirfd, std::vector<std::string>* names) override {
    if (int e = check(base::FsOp::kReadDir, nameOf(dirfd))) return e;
    return target()->ReadDirNames(dirfd, names);
  }
  int ReadlinkAt(int dirfd, const std::string& name, size_t hint, std::string* out) override {
    if (int e = check(base::FsOp::kReadlink, name)) return e;
    return target()->ReadlinkAt(dirfd, name, hint, out);
  }
  ssize_t Read(int fd, char* buf, size_t n) override {
    const std::string name = nameOf(fd);
    if (int e = check(base::FsOp::kRead, name)) return -e;
    return target()->Read(fd, buf, limit(shortReads_, name, n));
  }
  ssize_t Write(int fd, const char* buf, size_t n) override {
    const std::string name = nameOf(fd);
    if (int e = check(base::FsOp::kWrite, name)) return -e;
    return target()->Write(fd, buf, limit(shortWrites_, name, n));
  }
  int Fsync(int fd) override {
    if (int e = check(base::FsOp::kFsync, nameOf(fd))) return e;
    return target()->Fsync(fd);
  }
  int SyncFs(int fd) override {
    if (int e = check(base::FsOp::kSyncFs, nameOf(fd))) return e;
    return target()->SyncFs(fd);
  }
  int Close(base::Fd* fd) override {
    const std::string name = nameOf(fd->get());
    {
      std::lock_guard<std::mutex> lock(mu_);
      names_.erase(fd->get());
    }
    if (int e = check(base::FsOp::kClose, name)) {
      fd->reset();  // a failed close still releases the descriptor
      return e;
    }
    return target()->Close(fd);
  }
  int MkdirAt(int dirfd, const std::string& name, mode_t mode) override {
    if (int e = check(base::FsOp::kMkdir, name)) return e;
    return target()->MkdirAt(dirfd, name, mode);
  }
  int SymlinkAt(const std::string& to, int dirfd, const std::string& name) override {
    if (int e = check(base::FsOp::kSymlink, name)) return e;
    return target()->SymlinkAt(to, dirfd, name);
  }
  int MknodAt(int dirfd, const std::string& name, mode_t mode, dev_t dev) override {
    if (int e = check(base::FsOp::kMknod, name)) return e;
    return target()->MknodAt(dirfd, name, mode, dev);
  }
  int ChownAt(int dirfd, const std::string& name, uid_t uid, gid_t gid, int flags) override {
    if (int e = check(base::FsOp::kChown, name)) return e;
    return target()->ChownAt(dirfd, name, uid, gid, flags);
  }
  int Fchown(int fd, uid_t uid, gid_t gid) override {
    if (int e = check(base::FsOp::kChown, nameOf(fd))) return e;
    return target()->Fchown(fd, uid, gid);
  }
  int Lseek(int fd, off_t offset, int whence, off_t* pos) override {
    if (int e = check(base::FsOp::kSeek, nameOf(fd))) return e;
    return target()->Lseek(fd, offset, whence, pos);
  }
  int Ftruncate(int fd, off_t length) override {
    if (int e = check(base::FsOp::kTruncate, nameOf(fd))) return e;
    return target()->Ftruncate(fd, length);
  }
  int Fallocate(int fd, int mode, off_t offset, off_t length) override {
    if (int e = check(base::FsOp::kFallocate, nameOf(fd))) return e;
    return target()->Fallocate(fd, mode, offset, length);
  }
  // Matched by the name being made.
  int LinkAt(int olddirfd, const std::string& oldname, int newdirfd, const std::string& newname,
             int flags) override {
    if (int e = check(base::FsOp::kLink, newname)) return e;
    return target()->LinkAt(olddirfd, oldname, newdirfd, newname, flags);
  }
  int ListXattrsAt(int dirfd, const std::string& name, std::vector<std::string>* attrs) override {
    if (int e = check(base::FsOp::kListXattr, name)) return e;
    return target()->ListXattrsAt(dirfd, name, attrs);
  }
  int GetXattrAt(int dirfd, const std::string& name, const std::string& attr, std::string* value) override {
    if (int e = check(base::FsOp::kGetXattr, name)) return e;
    return target()->GetXattrAt(dirfd, name, attr, value);
  }
  int SetXattrAt(int dirfd, const std::string& name, const std::string& attr, std::string_view value,
                 int flags) override {
    if (int e = check(base::FsOp::kSetXattr, name)) return e;
    return target()->SetXattrAt(dirfd, name, attr, value, flags);
  }
  int ListXattrs(int fd, std::vector<std::string>* attrs) override {
    if (int e = check(base::FsOp::kListXattr, nameOf(fd))) return e;
    return target()->ListXattrs(fd, attrs);
  }
  int GetXattr(int fd, const std::string& attr, std::string* value) override {
    if (int e = check(base::FsOp::kGetXattr, nameOf(fd))) return e;
    return target()->GetXattr(fd, attr, value);
  }
  int SetXattr(int fd, const std::string& attr, std::string_view value, int flags) override {
    if (int e = check(base::FsOp::kSetXattr, nameOf(fd))) return e;
    return target()->SetXattr(fd, attr, value, flags);
  }

 private:
  struct Rule {
    base::FsOp op;
    std::string part;
    int nth;
    int errnum;
    bool sticky;
    int seen;
  };

  std::string nameOf(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = names_.find(fd);
    return it == names_.end() ? std::string() : it->second;
  }

  int check(base::FsOp op, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Rule& r : rules_) {
      if (r.op != op || name.find(r.part) == std::string::npos) continue;
      ++r.seen;
      if (r.seen == r.nth || (r.sticky && r.seen > r.nth)) {
        ++injected_;
        return r.errnum;
      }
    }
    return 0;
  }

  size_t limit(const std::vector<std::pair<std::string, size_t>>& rules, const std::string& name, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [part, max] : rules) {
      if (name.find(part) != std::string::npos && n > max) n = max;
    }
    return n;
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;                                      // protected by mu_
  std::vector<std::pair<std::string, size_t>> shortReads_;       // protected by mu_
  std::vector<std::pair<std::string, size_t>> shortWrites_;      // protected by mu_
  std::map<int, std::string> names_;                             // protected by mu_
  int injected_ = 0;                                             // protected by mu_
};

}  // namespace testutil
