#include "backend/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <new>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "backend/layout.h"
#include "base/fileutil.h"
#include "base/strings.h"

namespace backend {

namespace {



constexpr size_t kMaxVersionBytes = 100;
constexpr int kTempAttempts = 10000;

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

struct TempFile {
  int fd;
  std::string path;
};

// A new temporary file in tmp, created exclusively with mode 0600.
base::Result<TempFile> tempFile(const std::string& repo) {
  std::string dir = base::JoinPath(repo, "tmp");
  for (int i = 0; i < kTempAttempts; i++) {
    std::string path = dir + "/temp-" + tempSuffix();
    int fd = openRetry(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return TempFile{fd, path};
    if (errno != EEXIST) return base::PosixError("open", path, errno);
  }
  return base::Errorf("open %s/temp-*: no unused temporary name found", dir.c_str());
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
  base::Result<bool> present = Test(t, id);
  if (!present.ok()) return base::Annotate(present.error(), "test for presence");
  if (*present) {
    if (out) *out = id;
    return ErrAlreadyPresent;
  }

  ASSIGN_OR_RETURN(TempFile tmp, tempFile(p_));
  bool flush = flush_each_.load(std::memory_order_relaxed);
  FileDesc f(tmp.fd);
  TRY(writeAll(f.get(), data, tmp.path));
  if (flush && ::fsync(f.get()) != 0) return base::PosixError("fsync", tmp.path, errno);
  TRY(f.Close(tmp.path));

  // A failure to make the fan-out directory shows up as the rename's error.
  // One this backend renamed an object into is not checked again.
  std::vector<std::string> made;
  const TypeDir* td = LookupTypeDir(t);
  std::atomic<bool>* known_dir = nullptr;
  if (td && td->fan_out) {
    known_dir = &fanOutMade_[t == kTree ? 1 : 0][id.data()[0]];
    if (!known_dir->load(std::memory_order_relaxed)) (void)base::MakeDirs(dirname(t, id), 0700, &made);
  }

  std::string dest = filename(t, id);
  int rc = ::rename(tmp.path.c_str(), dest.c_str());
  if (rc != 0 && errno == ENOENT && known_dir && made.empty()) {
    // The fan-out directory went away since: make it again.
    (void)base::MakeDirs(dirname(t, id), 0700, &made);
    rc = ::rename(tmp.path.c_str(), dest.c_str());
  }
  if (rc != 0) return base::PosixError("rename", tmp.path + " " + dest, errno);
  if (known_dir) known_dir->store(true, std::memory_order_relaxed);
  if (flush) {
    TRY(fsyncDir(dirname(t, id)));
    // A fan-out directory made just now needs its own entry made durable too.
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

base::Result<std::vector<TemporaryFile>> Local::ListTemporary() {
  std::vector<TemporaryFile> out;
  const std::string dir = base::JoinPath(p_, "tmp");
  for (const std::string& name : readNames(dir)) {
    if (!name.starts_with("temp-")) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // renamed into place meanwhile
      return base::PosixError("lstat", path, errno);
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(TemporaryFile{name, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  return out;
}

base::Error Local::RemoveTemporary(const std::string& name) {
  if (!name.starts_with("temp-") || name.find('/') != std::string::npos) {
    return base::Errorf("%s is not the name of a temporary file", base::Quote(name).c_str());
  }
  const std::string path = base::JoinPath(p_, "tmp") + "/" + name;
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
  char buf[kMaxVersionBytes];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::PosixError("read", vpath, errno);
  if (n == 0) return base::Errorf("read %s: end of file", vpath.c_str());
  TRY(f.Close(vpath));

  base::Result<int64_t> ver = ParseDecimal(base::TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
  if (!ver.ok()) return base::Errorf("unable to convert version to integer: %s\n", ver.error().text().c_str());
  if (*ver != 1) return base::Errorf("wrong version %lld", static_cast<long long>(*ver));
  return std::unique_ptr<Local>(new Local(dir, 1));
}

base::Result<std::unique_ptr<Local>> CreateLocal(const std::string& dir,
                                                 const std::function<base::Error(Server&)>& fill) {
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
  if (fill) {
    Local unmarked(dir, 1);
    TRY(fill(unmarked));
  }

  int fd = openRetry(vpath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return base::PosixError("open", vpath, errno);
  FileDesc f(fd);
  TRY(writeAll(f.get(), "1\n", vpath));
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
