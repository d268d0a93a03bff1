#include "backend/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "backend/layout.h"
#include "base/fileutil.h"
#include "base/fs.h"
#include "base/strings.h"

namespace backend {

namespace {

constexpr int kTempAttempts = 10000;
// Temporary files begin with this, in tmp and in the fan-out directories.
// No object name does (they are hex digits only), so listings skip them.
constexpr std::string_view kTempPrefix = "temp-";

// Closes the descriptor on scope exit unless Close() already did.
class FileDesc {
 public:
  explicit FileDesc(int fd) : fd_(fd) {}
  ~FileDesc() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error; close(2) never gets a second try.
  base::Error Close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::PosixError("close", path, errno);
    return base::Error();
  }

 private:
  int fd_;
};

int openRetry(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

// Makes the directory's entries durable.
base::Error fsyncDir(const std::string& path) {
  int fd = openRetry(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return base::PosixError("open", path, errno);
  FileDesc f(fd);
  // A few file systems cannot sync directories (EINVAL); they offer nothing
  // better, so that is not a failure.
  if (::fsync(fd) != 0 && errno != EINVAL) return base::PosixError("fsync", path, errno);
  return f.Close(path);
}

// Lexical parent of a cleaned path.
std::string parentDir(const std::string& clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// Entry names of a directory in ascending byte order, "." and ".." left out.
// A directory that cannot be read gives no names.
std::vector<std::string> readNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}


// Decimal suffixes for temporary names: a per-process random start, then a
// scrambled counter, so that processes sharing tmp rarely collide and
// threads never do.
std::string tempSuffix() {
  static std::atomic<uint64_t> next{std::random_device{}() | (uint64_t{std::random_device{}()} << 32)};
  uint64_t z = next.fetch_add(0x9e3779b97f4a7c15, std::memory_order_relaxed);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return std::to_string(z ^ (z >> 31));
}

// A temporary file of this process, open for writing. It is removed again
// when it goes out of scope unless Published() says it reached its object
// path (or was removed already), so that a store that fails on the way (a
// full disk, a failed rename) leaves nothing of its own behind. Its bytes
// are written through base::FS(), where tests can make them fail.
class TempFile {
 public:
  TempFile(base::Fd fd, std::string path) : file_(&base::FS(), std::move(fd), path), path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) (void)base::FS().UnlinkAt(AT_FDCWD, path_, 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

  // Writes `data`, flushes it when `flush` is set, closes the file.
  base::Error Finish(std::string_view data, bool flush) {
    TRY(file_.WriteAll(data));
    if (flush) TRY(file_.Sync());
    return file_.Close();
  }

  // The file is no longer there to remove.
  void Published() { path_.clear(); }

 private:
  base::File file_;
  std::string path_;  // empty once published
};

// A new temporary file "temp-DIGITS" in `dir`, created exclusively with mode
// 0600; *err_no is the errno of the last failed attempt.
base::Result<std::unique_ptr<TempFile>> tempFileIn(const std::string& dir, int* err_no) {
  for (int i = 0; i < kTempAttempts; i++) {
    std::string path = dir + "/" + std::string(kTempPrefix) + tempSuffix();
    base::Fd fd;
    int e = base::FS().OpenAt(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL, 0600, &fd);
    if (e == 0) return std::make_unique<TempFile>(std::move(fd), std::move(path));
    *err_no = e;
    if (e != EEXIST) return base::PosixError("open", path, e);
  }
  return base::Errorf("open %s/temp-*: no unused temporary name found", dir.c_str());
}

// A new temporary file in tmp.
base::Result<std::unique_ptr<TempFile>> tempFile(const std::string& repo) {
  int err_no = 0;
  return tempFileIn(base::JoinPath(repo, "tmp"), &err_no);
}

// Whether `name` is that of a temporary file: the prefix, no separator.
bool isTempName(std::string_view name) {
  return name.starts_with(kTempPrefix) && name.find('/') == std::string_view::npos;
}

bool isFanOutName(std::string_view name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && hex(name[0]) && hex(name[1]);
}

}  // namespace

std::string Local::dirname(Type t, const ID& id) const { return TypeDirname(p_, t, id); }

std::string Local::filename(Type t, const ID& id) const { return base::JoinPath(dirname(t, id), id.String()); }

base::Error Local::Close() { return base::Error(); }

base::Result<bool> Local::Test(Type t, const ID& id) {
  // The absent ID names no object (its path would be the type's directory).
  if (id.absent()) return false;
  std::string path = filename(t, id);
  // O_NONBLOCK: a FIFO planted at an object path must not hang the test.
  int fd = openRetry(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return base::PosixError("open", path, errno);
  }
  ::close(fd);
  return true;
}

base::Error Local::Create(Type t, std::string_view data, ID* out) {
  ID id = IDFromData(data);
  if (HasFanOut(t)) {
    base::Result<bool> stored = createBeside(t, id, data);
    if (stored.ok() ? *stored : stored.error().Is(ErrAlreadyPresent)) {
      if (out) *out = id;
      return stored.ok() ? base::Error() : stored.error();
    }
    if (!stored.ok()) return stored.error();
    // No temporary file can be made in the fan-out directory: the route
    // through tmp below reports why, in its own words.
  }
  return createThroughTmp(t, id, data, out);
}

base::Result<bool> Local::createBeside(Type t, const ID& id, std::string_view data) {
  // The temporary file lies in the object's own fan-out directory, so the
  // rename that publishes it stays within one directory: a rename across
  // directories takes a file-system-wide lock in the kernel, and one shared
  // tmp directory would serialise every store on its own lock as well. The
  // name begins with "temp-", which no listing of objects takes, and prune
  // finds it there (ListTemporary).
  const std::string dir = dirname(t, id);
  std::atomic<bool>& known_dir = fanOutMade_[t == kTree ? 1 : 0][id.data()[0]];
  std::vector<std::string> made;
  if (!known_dir.load(std::memory_order_relaxed)) (void)base::MakeDirs(dir, 0700, &made);
  int err_no = 0;
  base::Result<std::unique_ptr<TempFile>> tmp = tempFileIn(dir, &err_no);
  if (!tmp.ok() && err_no == ENOENT && made.empty()) {
    // The fan-out directory went away since it was seen: make it again.
    (void)base::MakeDirs(dir, 0700, &made);
    tmp = tempFileIn(dir, &err_no);
  }
  if (!tmp.ok()) return false;
  known_dir.store(true, std::memory_order_relaxed);

  const bool flush = flush_each_.load(std::memory_order_relaxed);
  TempFile& f = **tmp;
  TRY(f.Finish(data, flush));

  const std::string dest = base::JoinPath(dir, id.String());
  base::Error published = publish(f.path(), dest);
  // Renamed into place, or removed by publish for an object present.
  if (!published || published.Is(ErrAlreadyPresent)) f.Published();
  TRY(published);
  if (flush) {
    TRY(fsyncDir(dir));
    // A fan-out directory made just now needs its own entry made durable too.
    for (const std::string& d : made) TRY(fsyncDir(parentDir(d)));
  }
  return true;
}

base::Error Local::publish(const std::string& tmp, const std::string& dest) {
  // RENAME_NOREPLACE tests for presence and publishes in one atomic step: an
  // object already in place (stored by another writer meanwhile, or by an
  // earlier run) is left untouched. File systems that do not offer the flag
  // get the presence test and a plain rename, as stores through tmp do.
  if (!noReplaceRefused_.load(std::memory_order_relaxed)) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return base::Error();
    if (errno == EEXIST) {
      (void)::unlink(tmp.c_str());
      return ErrAlreadyPresent;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return base::PosixError("rename", tmp + " " + dest, errno);
    }
    noReplaceRefused_.store(true, std::memory_order_relaxed);
  }
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0) {
    (void)::unlink(tmp.c_str());
    return ErrAlreadyPresent;
  }
  if (errno != ENOENT) return base::Annotate(base::PosixError("lstat", dest, errno), "test for presence");
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return base::PosixError("rename", tmp + " " + dest, errno);
  return base::Error();
}

base::Error Local::createThroughTmp(Type t, const ID& id, std::string_view data, ID* out) {
  base::Result<bool> present = Test(t, id);
  if (!present.ok()) return base::Annotate(present.error(), "test for presence");
  if (*present) {
    if (out) *out = id;
    return ErrAlreadyPresent;
  }

  ASSIGN_OR_RETURN(std::unique_ptr<TempFile> tmp, tempFile(p_));
  bool flush = flush_each_.load(std::memory_order_relaxed);
  TRY(tmp->Finish(data, flush));

  // A failure to make the fan-out directory shows up as the rename's error.
  std::vector<std::string> made;
  if (HasFanOut(t)) (void)base::MakeDirs(dirname(t, id), 0700, &made);

  std::string dest = filename(t, id);
  if (::rename(tmp->path().c_str(), dest.c_str()) != 0) {
    return base::PosixError("rename", tmp->path() + " " + dest, errno);
  }
  tmp->Published();
  if (flush) {
    TRY(fsyncDir(dirname(t, id)));
    for (const std::string& dir : made) TRY(fsyncDir(parentDir(dir)));
  }
  if (out) *out = id;
  return base::Error();
}

base::Result<std::string> Local::Get(Type t, const ID& id, uint64_t max_size) {
  if (id.absent()) return base::Error::New("unable to load nil ID");
  std::string path = filename(t, id);
  int fd = openRetry(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return base::PosixError("open", path, errno);
  FileDesc f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::PosixError("fstat", path, errno);
  if (S_ISDIR(st.st_mode)) return base::PosixError("read", path, EISDIR);
  // Objects are regular files of a known size; anything else (a FIFO, a
  // device) could hand out unbounded bytes.
  if (!S_ISREG(st.st_mode)) return base::Errorf("read %s: not a regular file", path.c_str());
  // The buffer below is st_size bytes and the read stops there, so nothing
  // beyond the limit reaches memory even if the file grows meanwhile.
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    return base::Errorf("%s object %s has %llu bytes, more than the limit of %llu", std::string(t).c_str(),
                        id.String().c_str(), static_cast<unsigned long long>(st.st_size),
                        static_cast<unsigned long long>(max_size));
  }

  std::string buf;
  try {
    buf.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return base::Errorf("read %s: object of %lld bytes does not fit in memory", path.c_str(),
                        static_cast<long long>(st.st_size));
  }
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("read", path, errno);
    }
    if (n == 0) break;  // shrank meanwhile: the hash check below refuses it
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  TRY(f.Close(path));
  if (!(Hash(buf) == id)) return ErrWrongData;
  return buf;
}

base::Result<std::optional<uint64_t>> Local::Size(Type t, const ID& id) {
  if (id.absent()) return std::optional<uint64_t>();
  std::string path = filename(t, id);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return base::PosixError("stat", path, errno);
  }
  // Get refuses anything but a regular file, so its size means nothing.
  if (!S_ISREG(st.st_mode)) return base::Errorf("stat %s: not a regular file", path.c_str());
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

base::Error Local::Remove(Type t, const ID& id) {
  if (id.absent()) return base::Error::New("unable to remove nil ID");
  std::string path = filename(t, id);
  if (::unlink(path.c_str()) != 0) return base::PosixError("remove", path, errno);
  return base::Error();
}

base::Result<IDs> Local::List(Type t) {
  IDs ids;
  std::string dir = dirname(t, ID());
  auto collect = [&ids](const std::string& d) {
    for (const std::string& name : readNames(d)) {
      base::Result<ID> id = ParseID(name);
      if (id.ok()) ids.push_back(*id);
    }
  };
  const TypeDir* td = LookupTypeDir(t);
  if (td && td->fan_out) {
    for (const std::string& sub : readNames(dir)) collect(base::JoinPath(dir, sub));
  } else {
    collect(dir);
  }
  // Path order is ID order unless a name sits in the wrong fan-out directory;
  // callers are promised ascending order either way.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> Local::fileSystemRoots() const {
  // One directory per file system, in the order first met.
  std::vector<std::pair<dev_t, std::string>> roots;
  auto add = [&roots](const std::string& dir, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return;
    for (const auto& [dev, path] : roots) {
      if (dev == st.st_dev) return;
    }
    roots.emplace_back(st.st_dev, dir);
  };
  struct stat st;
  // Unreadable directories add nothing here; Sync reports the repository
  // directory itself, and a type directory that cannot be reached holds no
  // objects to make durable.
  if (::stat(p_.c_str(), &st) == 0) add(p_, st);
  for (const TypeDir& td : kTypeDirs) {
    const std::string dir = base::JoinPath(p_, td.dir);
    if (::stat(dir.c_str(), &st) != 0) continue;
    add(dir, st);
    if (!td.fan_out) continue;
    // A fan-out directory may be a link or a mount point of its own.
    for (const std::string& sub : readNames(dir)) {
      const std::string path = base::JoinPath(dir, sub);
      if (::stat(path.c_str(), &st) == 0) add(path, st);
    }
  }
  if (::stat(base::JoinPath(p_, "tmp").c_str(), &st) == 0) add(base::JoinPath(p_, "tmp"), st);
  std::vector<std::string> out;
  for (auto& [dev, path] : roots) out.push_back(std::move(path));
  return out;
}

base::Error Local::SetAside(Type t, const ID& id) {
  if (id.absent()) return base::Error::New("unable to set aside nil ID");
  const std::string from = filename(t, id);
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return base::PosixError("lstat", from, errno);
  const std::string dir = parentDir(base::JoinPath(p_, SetAsidePath(t, id, 0)));
  TRY(base::MakeDirs(dir, 0700));
  for (int n = 0; n < kSetAsideNames; n++) {
    const std::string to = base::JoinPath(p_, SetAsidePath(t, id, n));
    // Never over an earlier copy: each damaged object set aside stays.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return base::PosixError("rename", from + " " + to, errno);
      }
      if (::lstat(to.c_str(), &st) == 0) continue;
      if (::rename(from.c_str(), to.c_str()) != 0) return base::PosixError("rename", from + " " + to, errno);
    }
    if (flush_each_.load(std::memory_order_relaxed)) {
      TRY(fsyncDir(dirname(t, id)));
      TRY(fsyncDir(dir));
    }
    return base::Error();
  }
  return base::Errorf("set aside %s: every name in %s is taken", from.c_str(), dir.c_str());
}

base::Result<std::vector<TemporaryFile>> Local::ListTemporary() {
  std::vector<TemporaryFile> out;
  // `dir` is the directory below the repository ("tmp", "data/0a"); names
  // outside tmp carry it, so that RemoveTemporary finds them.
  auto collect = [&](const std::string& dir) -> base::Error {
    const std::string path_dir = base::JoinPath(p_, dir);
    for (const std::string& name : readNames(path_dir)) {
      if (!isTempName(name)) continue;
      const std::string path = path_dir + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // renamed into place meanwhile
        return base::PosixError("lstat", path, errno);
      }
      if (!S_ISREG(st.st_mode)) continue;
      out.push_back(TemporaryFile{dir == "tmp" ? name : dir + "/" + name, static_cast<uint64_t>(st.st_size),
                                  static_cast<int64_t>(st.st_mtim.tv_sec)});
    }
    return base::Error();
  };
  TRY(collect("tmp"));
  for (const TypeDir& td : kTypeDirs) {
    if (!td.fan_out) continue;
    for (const std::string& sub : readNames(base::JoinPath(p_, td.dir))) {
      if (isFanOutName(sub)) TRY(collect(std::string(td.dir) + "/" + sub));
    }
  }
  return out;
}

base::Error Local::RemoveTemporary(const std::string& name) {
  // "temp-N" in tmp, or "data/0a/temp-N" in a fan-out directory; nothing
  // else, so that no name can reach an object or leave the repository.
  std::string_view dir = "tmp";
  std::string_view base = name;
  if (size_t slash = name.rfind('/'); slash != std::string::npos) {
    dir = std::string_view(name).substr(0, slash);
    base = std::string_view(name).substr(slash + 1);
    size_t mid = dir.find('/');
    bool ok = mid != std::string_view::npos && isFanOutName(dir.substr(mid + 1));
    if (ok) {
      const TypeDir* td = nullptr;
      for (const TypeDir& d : kTypeDirs) {
        if (d.fan_out && dir.substr(0, mid) == d.dir) td = &d;
      }
      ok = td != nullptr;
    }
    if (!ok) base = "";
  }
  if (!isTempName(base)) return base::Errorf("%s is not the name of a temporary file", base::Quote(name).c_str());
  const std::string path = base::JoinPath(p_, std::string(dir)) + "/" + std::string(base);
  if (::unlink(path.c_str()) != 0) return base::PosixError("remove", path, errno);
  return base::Error();
}

base::Error Local::Sync() {
  // syncfs covers one file system, and the type directories (or their
  // fan-out directories) may be links to others: each gets its call.
  std::vector<std::string> roots = fileSystemRoots();
  if (roots.empty() || roots.front() != p_) roots.insert(roots.begin(), p_);
  for (const std::string& dir : roots) {
    int fd = openRetry(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return base::PosixError("open", dir, errno);
    FileDesc f(fd);
    if (::syncfs(fd) != 0) return base::PosixError("syncfs", dir, errno);
    TRY(f.Close(dir));
  }
  return base::Error();
}

base::Result<std::unique_ptr<Local>> OpenLocal(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Errorf("%s does not exist", dir.c_str());
  for (const char* name : kRepoDirs) {
    std::string path = base::JoinPath(dir, name);
    if (::stat(path.c_str(), &st) != 0) return base::Errorf("%s does not exist", path.c_str());
  }

  std::string vpath = base::JoinPath(dir, "version");
  // O_NONBLOCK so that a FIFO in place of the version file gives an empty
  // read instead of a hang.
  int fd = openRetry(vpath, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    base::Error err = base::PosixError("open", vpath, errno);
    return base::Errorf("unable to read version file: %s\n", err.text().c_str());
  }
  FileDesc f(fd);
  char buf[kMaxVersionFileBytes];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::PosixError("read", vpath, errno);
  if (n == 0) return base::Errorf("read %s: end of file", vpath.c_str());
  TRY(f.Close(vpath));
  return std::unique_ptr<Local>(new Local(dir, std::string(buf, static_cast<size_t>(n))));
}

base::Result<std::unique_ptr<Local>> CreateLocal(const std::string& dir,
                                                 const std::function<base::Error(Server&)>& fill, uint32_t version) {
  struct stat st;
  std::string vpath = base::JoinPath(dir, "version");
  if (::lstat(vpath.c_str(), &st) == 0) return base::Error::New("version file already exists");
  for (const char* name : kRepoDirs) {
    std::string path = base::JoinPath(dir, name);
    if (::lstat(path.c_str(), &st) == 0) return base::Errorf("dir %s already exists", path.c_str());
  }

  std::vector<std::string> made;
  TRY(base::MakeDirs(dir, 0700, &made));
  for (const char* name : kRepoDirs) TRY(base::MakeDirs(base::JoinPath(dir, name), 0700, &made));

  // The version file comes last: it is what makes the directory a
  // repository, so one that is there holds everything `fill` stored.
  const std::string version_file = std::to_string(version) + "\n";
  if (fill) {
    Local unmarked(dir, version_file);
    TRY(fill(unmarked));
  }

  int fd = openRetry(vpath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return base::PosixError("open", vpath, errno);
  FileDesc f(fd);
  TRY(writeAll(f.get(), version_file, vpath));
  if (::fsync(f.get()) != 0) return base::PosixError("fsync", vpath, errno);
  TRY(f.Close(vpath));

  // Every directory made, the directory holding each of them, the
  // repository directory (for the version entry) and its parent.
  std::set<std::string> sync_dirs;
  for (const std::string& d : made) {
    sync_dirs.insert(d);
    sync_dirs.insert(parentDir(d));
  }
  sync_dirs.insert(base::CleanPath(dir));
  sync_dirs.insert(dir + "/..");
  // Best effort for directories this user may enter but not read (a parent
  // of mode 0711, say): failing here would leave a made repository that a
  // second init refuses. syncfs below still covers the whole file system.
  for (const std::string& d : sync_dirs) {
    base::Error err = fsyncDir(d);
    if (err && base::ErrnoOf(err) != EACCES && base::ErrnoOf(err) != EPERM) return err;
  }
  if (int dfd = openRetry(dir, O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::syncfs(dfd);
    ::close(dfd);
  }

  return OpenLocal(dir);
}

}  // namespace backend
