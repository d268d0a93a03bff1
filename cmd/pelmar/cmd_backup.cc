// The "backup" command: saves one directory or file as a new snapshot,
// optionally based on a parent snapshot, with progress shown at a terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/generic.h"
#include "backend/wrapper.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/json_out.h"
#include "cmd/pelmar/repo_lock.h"
#include "cmd/pelmar/progress.h"
#include "cmd/pelmar/selection.h"
#include "cmd/pelmar/snapshot_arg.h"
#include "kolvar/archiver.h"
#include "kolvar/mapcache.h"
#include "kolvar/treetotals.h"

namespace pelmar {

namespace {

// The diagnostic form of an entry's metadata in an error report.
std::string fileInfoText(const struct stat* fi) {
  if (!fi) return "<nil>";
  base::Time mtime = base::LocalTime(fi->st_mtim);
  return base::Sprintf("mode %07o, size %lld, uid %u, gid %u, inode %llu, links %llu, mtime %s",
                       static_cast<unsigned>(fi->st_mode), static_cast<long long>(fi->st_size),
                       static_cast<unsigned>(fi->st_uid), static_cast<unsigned>(fi->st_gid),
                       static_cast<unsigned long long>(fi->st_ino), static_cast<unsigned long long>(fi->st_nlink),
                       base::FormatLong(mtime).c_str());
}

// MiB per second over the run. The rate is taken over whole seconds; a run
// shorter than one second is rated over its exact duration instead (and a
// run of no measurable duration as 0.00) rather than dividing by zero.
double rateMiBs(uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double b = static_cast<double>(bytes);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (whole > 0) return b / static_cast<double>(whole) / 1048576.0;
  if (elapsed.count() <= 0) return 0.0;
  return b / (static_cast<double>(elapsed.count()) / 1e9) / 1048576.0;
}

// Forwards every call to the repository, but before the map and the
// snapshot record are stored makes sure that the backup's lock still
// protects it. A lock lost on the way (removed by unlock --remove-all, or
// not refreshed for so long that others may take it for stale) may have let
// a prune remove objects this backup stored or found: a snapshot stored then
// could name objects that are gone. The lock is checked once more after the
// snapshot record is stored, since the process may have been stopped
// between the check and the store; a record stored under a lost lock is
// removed again.
class LockCheckedServer final : public backend::ServerWrapper {
 public:
  LockCheckedServer(backend::Server& be, kolvar::Lock* lock) : ServerWrapper(be), lock_(lock) {}

  base::Error Create(backend::Type t, std::string_view data, backend::ID* id) override {
    if (lock_ == nullptr || (t != backend::kMap && t != backend::kSnapshot)) return ServerWrapper::Create(t, data, id);
    if (base::Error err = lock_->Check()) return base::Annotate(err, kLost);
    TRY(ServerWrapper::Create(t, data, id));
    if (t != backend::kSnapshot) return base::Error();
    base::Error err = lock_->Check();
    if (!err) return base::Error();
    if (base::Error rm = ServerWrapper::Remove(t, *id); rm || (rm = ServerWrapper::Sync())) {
      return base::Annotate(err, base::Sprintf("the repository lock was lost; snapshot %s was stored and cannot be "
                                               "removed again (%s)",
                                               id->String().c_str(), rm.text().c_str()));
    }
    return base::Annotate(err, kLost);
  }

 private:
  static constexpr const char* kLost = "the repository lock was lost; no snapshot stored";
  kolvar::Lock* lock_;
};

// The options of the backup command.
struct BackupOptions {
  Selection selection;  // exclude patterns only
  bool exclude_caches = false;
  bool one_file_system = false;
  bool json = false;
  bool no_cache = false;

  bool filtering() const { return !selection.exclude.empty() || exclude_caches || one_file_system; }
};

BackupOptions& backupOptions() {
  static BackupOptions opts;
  return opts;
}

}  // namespace

namespace {

// The command's options (defaults as if none were given).
LockOptions backupLock;

}  // namespace

void declareBackupOptions(OptionParser& p) {
  BackupOptions& o = backupOptions();
  p.Add(PatternOption("exclude", "Leave out entries that match PATTERN (repeatable)", &o.selection.exclude));
  p.Add(PatternFileOption("exclude-file", "Leave out entries that match a pattern of FILE, one a line (repeatable)",
                          &o.selection.exclude));
  p.Add(FlagOption("exclude-caches", "Leave out directories that hold a cache directory tag (CACHEDIR.TAG)",
                   &o.exclude_caches));
  p.Add(FlagOption("one-file-system", "Leave out what is mounted below the target (other file systems)",
                   &o.one_file_system));
  p.Add(FlagOption("json", "Print one JSON summary at the end instead of progress and summary lines", &o.json));
  p.Add(FlagOption("no-cache", "Read every map of the repository instead of the local map cache", &o.no_cache));
  declareLockOptions(p, &backupLock, LockUse::kWrite);
}

base::Error commandBackup(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return base::Error::New("usage: backup [dir|file] [snapshot-id]");
  Console& console = Console::Std();
  const BackupOptions& opts = backupOptions();
  // With --json nothing but the summary goes to standard output; errors
  // still go to standard error.
  auto say = [&](const std::string& text) {
    if (!opts.json) console.Out(text);
  };
  const auto began = std::chrono::steady_clock::now();
  // Held until the snapshot is stored: prune must not remove what this
  // backup finds in the repository and builds on.
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock, lockRepository(be, key, LockUse::kWrite, backupLock));

  const std::string& target = args[0];
  backend::ID parent;
  if (args.size() == 2 && args[1] == kLatest) {
    // The newest snapshot of what this backup will record as its host and
    // directory; without one the backup has no parent.
    const std::shared_ptr<kolvar::Snapshot> self = kolvar::NewSnapshot(target);
    ASSIGN_OR_RETURN(parent, FindLatest(be, key, {.hostname = self->Hostname, .dir = self->Dir}));
    if (parent.present()) {
      say(base::Sprintf("found parent snapshot %s\n", parent.String().c_str()));
    } else {
      say(base::Sprintf("no snapshot of %s on %s yet: no parent\n", self->Dir.c_str(), self->Hostname.c_str()));
    }
  } else if (args.size() == 2) {
    auto id = backend::FindSnapshot(be, args[1]);
    if (!id.ok()) return base::Errorf("invalid id %s: %s", base::Quote(args[1]).c_str(), id.error().text().c_str());
    parent = *id;
    say(base::Sprintf("found parent snapshot %s\n", parent.String().c_str()));
  }

  // Declared before the archiver, which stores through it.
  LockCheckedServer guarded(be, lock.get());
  const std::optional<kolvar::MapCache> cache = mapCacheFor(key, opts.no_cache);
  auto made = kolvar::NewArchiver(guarded, key, cache ? &*cache : nullptr);
  if (!made.ok()) {
    console.Err(base::Sprintf("err: %s\n", made.error().text().c_str()));
    return made.error();
  }
  kolvar::Archiver& arch = **made;

  // Reports an entry the scan could not read and lets the scan go on.
  arch.Error = [&console](const std::string& path, const struct stat* fi, const base::Error& err) {
    console.Err(base::Sprintf("\nerror for %s: %s\n%s\n", path.c_str(), err.text().c_str(), fileInfoText(fi).c_str()));
    return base::Error();
  };
  // Reports a part of the parent snapshot the backup goes on without.
  arch.Warn = [&console](const base::Error& w) {
    console.Err(base::Sprintf("warning: %s\n", w.text().c_str()));
  };

  // Exclusions: an excluded entry gets no node, so it is never read, stored
  // or listed, and nothing below an excluded directory is even looked at.
  int64_t excluded = 0;
  if (opts.filtering()) {
    // The file system of the target; an lstat failure is LoadTree's to
    // report, and then no entry is ever filtered.
    struct stat top {};
    (void)base::FS().StatAt(AT_FDCWD, target, AT_SYMLINK_NOFOLLOW, &top);
    arch.Filter = [&opts, &excluded, base = base::CleanPath(target), dev = top.st_dev](
                      int dirfd, const std::string& name, const std::string& path, const struct stat& st) {
      const bool dir = S_ISDIR(st.st_mode);
      if (opts.selection.Excluded(RelativeTo(base, path), dir) || (opts.one_file_system && st.st_dev != dev) ||
          (opts.exclude_caches && dir && IsCacheDir(dirfd, name))) {
        excluded++;
        return false;
      }
      return true;
    };
  }

  say(base::Sprintf("scanning %s\n", target.c_str()));

  const bool terminal = isatty(STDOUT_FILENO) == 1 && !opts.json;
  // Declared in this order so that on every way out the save display is
  // stopped before the scan display, and both before anything is printed
  // after them.
  std::optional<ProgressDisplay> scan_display;
  std::optional<ProgressDisplay> save_display;
  auto stopDisplays = [&] {
    if (save_display) save_display->Stop();
    if (scan_display) scan_display->Stop();
  };

  if (terminal) {
    scan_display.emplace([&console](kolvar::StatsQueue& q) { scanDisplay(q, console); });
    arch.ScannerStats = scan_display->queue();
  }
  say("done\n");

  auto tree = arch.LoadTree(target, parent);
  if (!tree.ok()) {
    stopDisplays();
    console.Err(base::Sprintf("error: %s\n", tree.error().text().c_str()));
    return tree.error();
  }
  // The scan display sends nothing more; stop it before the count line so
  // that no late record overwrites it.
  arch.ScannerStats = nullptr;
  if (scan_display) scan_display->Stop();

  const kolvar::Stats totals = arch.Stats;
  say(base::Sprintf("\r%6lld directories, %6lld files, %14s\n", static_cast<long long>(totals.Directories),
                    static_cast<long long>(totals.Files), format_bytes(totals.Bytes).c_str()));
  if (opts.filtering()) say(base::Sprintf("entries excluded: %lld\n", static_cast<long long>(excluded)));

  const auto start = std::chrono::steady_clock::now();
  if (terminal) {
    save_display.emplace([&console, total = totals.Bytes, start](kolvar::StatsQueue& q) {
      saveDisplay(q, console, total, start);
    });
    arch.SaveStats = save_display->queue();
  }

  auto saved = arch.Snapshot(target, **tree, parent);
  stopDisplays();
  if (!saved.ok()) {
    console.Err(base::Sprintf("error: %s\n", saved.error().text().c_str()));
    return saved.error();
  }

  const auto now = std::chrono::steady_clock::now();
  if (opts.json) {
    const kolvar::Snapshot& sn = *saved->snapshot;
    const kolvar::TreeTotals tt = kolvar::SavedTreeTotals(**tree, arch.bl());
    // What this run added to the repository, as its content handler
    // counted it: only what it really stored, not what was there already.
    const uint64_t bytes_new = arch.ch().Stored(backend::kData).plaintext_bytes;
    base::JsonWriter w;
    w.BeginObject();
    JSONID(w, "snapshot_id", saved->id);
    JSONID(w, "parent", sn.Parent);
    JSONTime(w, "time", sn.Time);
    w.Key("dir");
    w.String(sn.Dir);
    w.Key("hostname");
    w.String(sn.Hostname);
    w.Key("files_new");
    w.Int(totals.Files);
    w.Key("files_unchanged");
    w.Int(tt.files - totals.Files);
    w.Key("directories");
    w.Int(totals.Directories);
    w.Key("other");
    w.Int(totals.Other);
    w.Key("excluded");
    w.Int(excluded);
    w.Key("bytes_read");
    w.Uint(totals.Bytes);
    w.Key("bytes_new");
    w.Uint(bytes_new);
    w.Key("bytes_reused");
    w.Uint(tt.content_bytes > bytes_new ? tt.content_bytes - bytes_new : 0);
    w.Key("bytes_stored");
    w.Uint(arch.ch().Stored().stored_bytes);
    w.Key("duration_seconds");
    w.Raw(base::Sprintf("%.3f", std::chrono::duration<double>(now - began).count()));
    w.EndObject();
    return PrintJSON(stdout, w.str());
  }

  console.Out(base::Sprintf("\nsnapshot %s saved: %s\n", saved->id.String().c_str(), saved->snapshot->String().c_str()));

  const auto elapsed = now - start;
  console.Out(base::Sprintf("duration: %s, %.2fMiB/s\n", base::FormatDuration(elapsed.count()).c_str(),
                            rateMiBs(totals.Bytes, elapsed)));
  return {};
}

}  // namespace pelmar
