#include "backend/sftp.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "backend/layout.h"
#include "base/log.h"
#include "base/strings.h"

namespace backend {

namespace {

constexpr size_t kTempRandomBytes = 10;
// Directory reads of a listing at a time, and directory flushes of a Sync:
// enough to hide the round trips, few enough to stay far below any
// server's limit on open handles.
constexpr size_t kDirWindow = 16;

// Lexical parent of a path: the path without its last element; "." and "/"
// are their own parents.
std::string parentOf(const std::string& path) {
  std::string clean = base::CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}


// A missing file becomes the backends' shared not-found error.
base::Error notFoundOr(const base::Error& err, const std::string& what) {
  if (err.Is(ErrSFTPNoSuchFile)) return base::Annotate(ErrNotFound, what);
  return err;
}

std::string errText(const base::Error& err) { return err ? err.text() : "<nil>"; }

}  // namespace

std::unique_ptr<SFTP> start_client(const std::string& program, const std::vector<std::string>& args) {
  base::Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Start(program, args);
  if (!child.ok()) base::Fatalf("%s", child.error().text().c_str());
  base::Result<std::unique_ptr<SFTPClient>> c = SFTPClient::Start((*child)->ReleaseFd());
  if (!c.ok()) base::Fatalf("%s", c.error().text().c_str());
  return std::unique_ptr<SFTP>(new SFTP(std::move(child).value(), std::move(c).value()));
}

SFTP::SFTP(std::unique_ptr<ChildProcess> cmd, std::unique_ptr<SFTPClient> c)
    : cmd_(std::move(cmd)), c_(std::move(c)), durable_(c_->HasFsync()) {}

SFTP::~SFTP() {
  c_.reset();
  cmd_.reset();
}

base::Error SFTP::Close() {
  c_->Shutdown();
  base::Error err = cmd_->Wait();
  c_.reset();
  return err;
}

std::string SFTP::dirname(Type t, const ID& id) const { return TypeDirname(p_, t, id); }
std::string SFTP::filename(Type t, const ID& id) const { return base::JoinPath(dirname(t, id), id.String()); }

base::Error SFTP::mkdirAll(const std::string& dir, uint32_t mode, std::vector<std::string>* made) {
  base::Result<SFTPAttrs> st = c_->Lstat(dir);
  if (st.ok()) {
    if (st->IsDir()) return base::Error();
    return base::Errorf("mkdirAll(%s): entry exists but is not a directory", dir.c_str());
  }
  base::Error parent_err;
  std::string parent = parentOf(dir);
  // The recursion ends at a directory that exists, at the latest at the
  // root or at the directory the connection started in.
  if (parent != base::CleanPath(dir)) parent_err = mkdirAll(parent, 0700, made);
  base::Error mkdir_err = c_->Mkdir(dir);
  st = c_->Lstat(dir);
  if (!st.ok()) {
    return base::Errorf("mkdirAll(%s): unable to create directories: %s, %s", dir.c_str(),
                        errText(parent_err).c_str(), errText(mkdir_err).c_str());
  }
  if (!st->IsDir()) return base::Errorf("mkdirAll(%s): entry exists but is not a directory", dir.c_str());
  if (!mkdir_err && made) made->push_back(base::CleanPath(dir));
  return c_->Chmod(dir, mode);
}

void SFTP::markDirty(const std::string& dir) {
  if (!durable_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (dir_sync_) dirty_.insert(dir);
}

base::Error SFTP::renameFile(const std::string& oldname, Type t, const ID& id) {
  const std::string dest = filename(t, id);
  const std::string dir = dirname(t, id);
  const bool fan_out = HasFanOut(t);
  // The rename comes first, and the fan-out directory is made only when the
  // rename fails: a directory that exists costs nothing.
  base::Error err = c_->Rename(oldname, dest);
  bool known = false;
  if (err && fan_out) {
    std::lock_guard<std::mutex> lock(mu_);
    known = known_.count(dir) > 0;
  }
  if (err && fan_out && IsStatus(err) && known) {
    // Made by a concurrent store after our rename was refused, or refused
    // for another reason: once more tells.
    err = c_->Rename(oldname, dest);
  } else if (err && fan_out && IsStatus(err)) {
    // The type's directory was there when the repository was opened, so one
    // MKDIR normally does; the permission change then travels with the
    // second rename. Anything unexpected goes the whole way of mkdirAll,
    // which also words the error.
    std::vector<std::string> made;
    base::Error mkdir_err = c_->Mkdir(dir);
    if (mkdir_err && !IsStatus(mkdir_err)) return mkdir_err;
    if (!mkdir_err) {
      made.push_back(dir);
      SFTPClient::Pending chmod = c_->SendChmod(dir, 0700);
      SFTPClient::Pending rename = c_->SendRename(oldname, dest);
      base::Error chmod_err = c_->WaitStatus(std::move(chmod));
      err = c_->WaitStatus(std::move(rename));
      TRY(chmod_err);
    } else {
      // Made by a concurrent store, or in the way of something else.
      err = c_->Rename(oldname, dest);
    }
    if (err && IsStatus(err)) {
      TRY(mkdirAll(dir, 0700, &made));
      err = c_->Rename(oldname, dest);
    }
    for (const std::string& d : made) markDirty(parentOf(d));
  }
  if (err) return err;
  markDirty(dir);
  if (fan_out) {
    std::lock_guard<std::mutex> lock(mu_);
    known_.insert(dir);
  }
  return base::Error();
}

base::Error SFTP::Create(Type t, std::string_view data, ID* out) {
  const ID id = IDFromData(data);
  const std::string dest = filename(t, id);

  uint8_t rnd[kTempRandomBytes];
  ssize_t n = ::getrandom(rnd, sizeof rnd, 0);
  if (n < 0) return base::Annotate(base::PosixError("getrandom", "", errno), "create tempfile");
  if (static_cast<size_t>(n) < sizeof rnd) {
    return base::Annotate(base::Error::New("unable to generate enough random bytes for temp file"), "create tempfile");
  }
  const std::string tmp_path = base::JoinPath(
      p_, base::Sprintf("tmp/temp-%s", base::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd)).c_str()));

  // The presence test and the creation of the temporary file travel
  // together: one round trip for both. When the object turns out to be
  // present, the empty temporary file is removed again; callers that know
  // their objects rarely store one twice.
  SFTPClient::Pending test = c_->SendOpen(dest, SFTPClient::kRead);
  SFTPClient::Pending create = c_->SendOpen(tmp_path, SFTPClient::kRead | SFTPClient::kWrite |
                                                          SFTPClient::kCreate | SFTPClient::kTruncate);
  base::Result<SFTPClient::Handle> existing = c_->WaitHandle(std::move(test));
  base::Result<SFTPClient::Handle> tmp = c_->WaitHandle(std::move(create));
  if (existing.ok() || !IsStatus(existing.error())) {
    // Replies to these are not awaited.
    if (existing.ok()) (void)c_->SendClose(*existing);
    if (tmp.ok()) {
      (void)c_->SendClose(*tmp);
      (void)c_->SendRemove(tmp_path);
    }
    if (!existing.ok()) return base::Annotate(existing.error(), "test for presence");
    if (out) *out = id;
    return ErrAlreadyPresent;
  }
  if (!tmp.ok()) return base::Annotate(tmp.error(), "create tempfile");

  // A store that fails from here on removes its temporary file again (as
  // far as the connection still allows), so that it leaves nothing behind.
  auto abandon = [&](const base::Error& err, const char* step) {
    (void)c_->Remove(tmp_path);
    return base::Annotate(err, step);
  };
  SFTPClient::WriteOutcome w = c_->WriteSyncClose(*tmp, data, durable_);
  if (w.write) return abandon(w.write, "writing data to tempfile");
  if (w.sync) return abandon(w.sync, "sync tempfile");
  if (w.close) return abandon(w.close, "close tempfile");

  if (base::Error err = renameFile(tmp_path, t, id)) {
    // A server that will not rename onto an existing file (OpenSSH's
    // rename links the new name first) refuses when a concurrent Create of
    // the same object got there first.
    if (IsStatus(err) && c_->Lstat(dest).ok()) {
      (void)c_->SendRemove(tmp_path);
      if (out) *out = id;
      return ErrAlreadyPresent;
    }
    return abandon(err, "rename file");
  }
  if (out) *out = id;
  return base::Error();
}

base::Result<std::string> SFTP::Get(Type t, const ID& id, uint64_t max_size) {
  if (id.absent()) return base::Error::New("unable to load nil ID");
  const std::string path = filename(t, id);
  // The size comes with the open, in the same round trip.
  SFTPClient::Pending open = c_->SendOpen(path, SFTPClient::kRead);
  SFTPClient::Pending stat = c_->SendStat(path);
  base::Result<SFTPClient::Handle> h = c_->WaitHandle(std::move(open));
  base::Result<SFTPAttrs> st = c_->WaitAttrs(std::move(stat));
  if (!h.ok()) return notFoundOr(h.error(), "open " + path);
  // The handle is closed on every path; closing a file that was only read
  // reports nothing worth waiting for.
  struct Closer {
    SFTPClient* c;
    const std::string& h;
    ~Closer() { (void)c->SendClose(h); }
  } closer{c_.get(), *h};
  if (!st.ok()) return notFoundOr(st.error(), "stat " + path);
  if (!st->MaybeRegular()) return base::Errorf("read %s: not a regular file", path.c_str());
  if (!st->HasSize()) return base::Errorf("stat %s: the server sent no size", path.c_str());
  if (st->size > max_size) {
    return base::Errorf("read %s: object of %llu bytes exceeds the limit of %llu bytes", path.c_str(),
                        static_cast<unsigned long long>(st->size), static_cast<unsigned long long>(max_size));
  }
  base::Result<std::string> data = c_->ReadFull(*h, st->size);
  if (!data.ok()) return base::Annotate(data.error(), "read " + path);
  if (!(Hash(*data) == id)) return ErrWrongData;
  return data;
}

base::Result<std::optional<uint64_t>> SFTP::Size(Type t, const ID& id) {
  if (id.absent()) return std::optional<uint64_t>();
  base::Result<SFTPAttrs> st = c_->Stat(filename(t, id));
  if (!st.ok()) {
    if (st.error().Is(ErrSFTPNoSuchFile)) return std::optional<uint64_t>();
    return st.error();
  }
  if (!st->HasSize()) return base::Errorf("stat %s: the server sent no size", filename(t, id).c_str());
  return std::optional<uint64_t>(st->size);
}

base::Result<bool> SFTP::Test(Type t, const ID& id) {
  if (id.absent()) return false;
  base::Result<SFTPClient::Handle> h = c_->Open(filename(t, id), SFTPClient::kRead);
  if (!h.ok()) {
    if (IsStatus(h.error())) return false;
    return h.error();
  }
  (void)c_->SendClose(*h);
  return true;
}

base::Error SFTP::Remove(Type t, const ID& id) {
  if (id.absent()) return base::Error::New("unable to remove nil ID");
  const std::string path = filename(t, id);
  return notFoundOr(c_->Remove(path), "remove " + path);
}

base::Error SFTP::SetAside(Type t, const ID& id) {
  if (id.absent()) return base::Error::New("unable to set aside nil ID");
  const std::string from = filename(t, id);
  base::Result<SFTPAttrs> st = c_->Lstat(from);
  if (!st.ok()) return notFoundOr(st.error(), "stat " + from);
  TRY(mkdirAll(parentOf(base::JoinPath(p_, SetAsidePath(t, id, 0))), 0700, nullptr));
  for (int n = 0; n < kSetAsideNames; n++) {
    const std::string to = base::JoinPath(p_, SetAsidePath(t, id, n));
    // Never over an earlier copy (a server may rename over a file).
    if (c_->Lstat(to).ok()) continue;
    if (base::Error err = c_->Rename(from, to)) return notFoundOr(err, "rename " + from + " " + to);
    markDirty(parentOf(from));
    markDirty(parentOf(to));
    return base::Error();
  }
  return base::Errorf("set aside %s: every name in %s is taken", from.c_str(),
                      parentOf(base::JoinPath(p_, SetAsidePath(t, id, 0))).c_str());
}

base::Error SFTP::eachEntry(Type t, const std::function<void(const ID&, const SFTPAttrs&)>& use) {
  const std::string dir = dirname(t, ID());
  ASSIGN_OR_RETURN(std::vector<SFTPDirEntry> top, c_->ReadDir(dir));
  auto keep = [&use](const std::vector<SFTPDirEntry>& entries) {
    for (const SFTPDirEntry& e : entries) {
      base::Result<ID> id = ParseID(e.name);
      if (id.ok()) use(*id, e.attrs);
    }
  };
  if (!HasFanOut(t)) {
    keep(top);
    return base::Error();
  }
  // Every entry is read as a directory, whatever its kind: a plain file
  // directly in data or trees fails the listing.
  std::vector<std::string> subdirs;
  subdirs.reserve(top.size());
  for (const SFTPDirEntry& e : top) subdirs.push_back(base::JoinPath(dir, e.name));
  ASSIGN_OR_RETURN(auto all, c_->ReadDirs(subdirs, kDirWindow));
  for (const auto& entries : all) keep(entries);
  return base::Error();
}

base::Result<IDs> SFTP::List(Type t) {
  IDs ids;
  TRY(eachEntry(t, [&ids](const ID& id, const SFTPAttrs&) { ids.push_back(id); }));
  return ids;
}

base::Result<std::vector<std::pair<ID, uint64_t>>> SFTP::ListWithSizes(Type t) {
  std::vector<std::pair<ID, uint64_t>> sized;
  std::vector<ID> unsized;
  TRY(eachEntry(t, [&](const ID& id, const SFTPAttrs& attrs) {
    if (attrs.HasSize()) {
      sized.emplace_back(id, attrs.size);
    } else {
      unsized.push_back(id);
    }
  }));
  // A server that lists no sizes is asked one by one.
  for (const ID& id : unsized) {
    ASSIGN_OR_RETURN(std::optional<uint64_t> size, Size(t, id));
    if (size) sized.emplace_back(id, *size);
  }
  std::sort(sized.begin(), sized.end());
  return sized;
}

base::Error SFTP::syncDirs(const std::set<std::string>& dirs) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dir_sync_) return base::Error();
  }
  std::vector<std::string> todo(dirs.begin(), dirs.end());
  for (size_t start = 0; start < todo.size(); start += kDirWindow) {
    const size_t end = std::min(todo.size(), start + kDirWindow);
    std::vector<SFTPClient::Pending> opens;
    for (size_t i = start; i < end; i++) opens.push_back(c_->SendOpen(todo[i], SFTPClient::kRead));
    std::vector<std::pair<SFTPClient::Pending, SFTPClient::Pending>> flushes;
    base::Error first;
    bool refused = false;
    for (SFTPClient::Pending& p : opens) {
      base::Result<SFTPClient::Handle> h = c_->WaitHandle(std::move(p));
      if (!h.ok()) {
        if (IsStatus(h.error())) {
          refused = true;
        } else if (!first) {
          first = h.error();
        }
        continue;
      }
      // FSYNC first, then CLOSE: one statement each, in this order.
      SFTPClient::Pending fsync = c_->SendFsync(*h);
      SFTPClient::Pending close = c_->SendClose(*h);
      flushes.emplace_back(std::move(fsync), std::move(close));
    }
    for (auto& [fsync, close] : flushes) {
      // A file system that cannot flush directories answers with a plain
      // failure status, which cannot be told from others: the objects were
      // flushed by Create either way, so only a broken connection counts.
      base::Error err = c_->WaitStatus(std::move(fsync));
      if (err && !IsStatus(err) && !first) first = err;
      err = c_->WaitStatus(std::move(close));
      if (err && !IsStatus(err) && !first) first = err;
    }
    if (first) return first;
    if (refused) {
      // The server will not open directories; their names are left to its
      // own write-back from now on.
      std::lock_guard<std::mutex> lock(mu_);
      dir_sync_ = false;
      dirty_.clear();
      return base::Error();
    }
  }
  return base::Error();
}

base::Error SFTP::Sync() {
  if (!durable_) return base::Error();
  std::set<std::string> dirs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dirs.swap(dirty_);
  }
  if (dirs.empty()) return base::Error();
  base::Error err = syncDirs(dirs);
  if (err) {
    std::lock_guard<std::mutex> lock(mu_);
    dirty_.insert(dirs.begin(), dirs.end());
  }
  return err;
}

base::Result<std::unique_ptr<SFTP>> OpenSFTP(const std::string& dir, const std::string& program,
                                             const std::vector<std::string>& args) {
  std::unique_ptr<SFTP> be = start_client(program, args);
  SFTPClient& c = *be->c_;

  // All eight checks at once; the first failure in order counts.
  std::vector<std::string> paths = {dir};
  for (const char* name : kRepoDirs) paths.push_back(base::JoinPath(dir, name));
  std::vector<SFTPClient::Pending> checks;
  for (const std::string& p : paths) checks.push_back(c.SendLstat(p));
  base::Error missing;
  for (size_t i = 0; i < checks.size(); i++) {
    base::Result<SFTPAttrs> st = c.WaitAttrs(std::move(checks[i]));
    if (!st.ok() && !missing) missing = base::Errorf("%s does not exist", paths[i].c_str());
  }
  if (missing) return missing;

  const std::string vpath = base::JoinPath(dir, "version");
  base::Result<SFTPClient::Handle> h = c.Open(vpath, SFTPClient::kRead);
  if (!h.ok()) return base::Errorf("unable to read version file: %s\n", h.error().text().c_str());
  SFTPClient::Pending read = c.SendRead(*h, 0, kMaxVersionFileBytes);
  SFTPClient::Pending close = c.SendClose(*h);
  // End of file is no error here, with data or alone.
  base::Result<std::string> text = c.WaitData(std::move(read));
  base::Error close_err = c.WaitStatus(std::move(close));
  if (!text.ok()) return base::Annotate(text.error(), "read " + vpath);
  TRY(close_err);
  be->p_ = dir;
  be->version_file_ = std::move(text).value();
  return be;
}

base::Result<std::unique_ptr<SFTP>> CreateSFTP(const std::string& dir, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::function<base::Error(Server&)>& fill, uint32_t version) {
  std::unique_ptr<SFTP> be = start_client(program, args);
  SFTPClient& c = *be->c_;

  const std::string vpath = base::JoinPath(dir, "version");
  std::vector<std::string> paths = {vpath};
  for (const char* name : kRepoDirs) paths.push_back(base::JoinPath(dir, name));
  std::vector<SFTPClient::Pending> checks;
  for (const std::string& p : paths) checks.push_back(c.SendLstat(p));
  base::Error present;
  for (size_t i = 0; i < checks.size(); i++) {
    bool exists = c.WaitAttrs(std::move(checks[i])).ok();
    if (!exists || present) continue;
    present = i == 0 ? base::Error::New("version file already exists")
                     : base::Errorf("dir %s already exists", paths[i].c_str());
  }
  if (present) return present;

  std::vector<std::string> made;
  TRY(be->mkdirAll(dir, 0700, &made));
  for (const char* name : kRepoDirs) TRY(be->mkdirAll(base::JoinPath(dir, name), 0700, &made));

  // The version file comes last: a directory that has one holds everything
  // `fill` stored (an interrupted init leaves no repository that looks
  // whole but opens with no key).
  const std::string version_file = std::to_string(version);
  if (fill) {
    be->p_ = dir;
    be->version_file_ = version_file;
    TRY(fill(*be));
  }

  ASSIGN_OR_RETURN(SFTPClient::Handle h,
                   c.Open(vpath, SFTPClient::kRead | SFTPClient::kWrite | SFTPClient::kCreate | SFTPClient::kTruncate));
  SFTPClient::WriteOutcome w = c.WriteSyncClose(h, version_file, be->durable_);
  TRY(w.write);
  TRY(w.sync);
  TRY(w.close);
  if (be->durable_) {
    // The version file's name, the seven directories' names, and the names
    // of every directory made on the way.
    std::set<std::string> dirs = {base::CleanPath(dir)};
    for (const std::string& d : made) dirs.insert(parentOf(d));
    TRY(be->syncDirs(dirs));
  }

  TRY(be->Close());
  return OpenSFTP(dir, program, args);
}

}  // namespace backend
