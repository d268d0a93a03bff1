// The "backup" command: saves one directory or file as a new snapshot,
// optionally based on a parent snapshot, with progress shown at a terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/generic.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/repo_lock.h"
#include "cmd/pelmar/progress.h"
#include "kolvar/archiver.h"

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

}  // namespace

namespace {

// The command's options (defaults as if none were given).
LockOptions backupLock;

}  // namespace

void declareBackupOptions(OptionParser& p) { declareLockOptions(p, &backupLock, LockUse::kWrite); }

base::Error commandBackup(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return base::Error::New("usage: backup [dir|file] [snapshot-id]");
  Console& console = Console::Std();
  // Held until the snapshot is stored: prune must not remove what this
  // backup finds in the repository and builds on.
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock, lockRepository(be, key, LockUse::kWrite, backupLock));

  const std::string& target = args[0];
  backend::ID parent;
  if (args.size() == 2) {
    auto id = backend::FindSnapshot(be, args[1]);
    if (!id.ok()) return base::Errorf("invalid id %s: %s", base::Quote(args[1]).c_str(), id.error().text().c_str());
    parent = *id;
    console.Out(base::Sprintf("found parent snapshot %s\n", parent.String().c_str()));
  }

  auto made = kolvar::NewArchiver(be, key);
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

  console.Out(base::Sprintf("scanning %s\n", target.c_str()));

  const bool terminal = isatty(STDOUT_FILENO) == 1;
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
  console.Out("done\n");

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
  console.Out(base::Sprintf("\r%6lld directories, %6lld files, %14s\n", static_cast<long long>(totals.Directories),
                            static_cast<long long>(totals.Files), format_bytes(totals.Bytes).c_str()));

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

  console.Out(base::Sprintf("\nsnapshot %s saved: %s\n", saved->id.String().c_str(), saved->snapshot->String().c_str()));

  const auto elapsed = std::chrono::steady_clock::now() - start;
  console.Out(base::Sprintf("duration: %s, %.2fMiB/s\n", base::FormatDuration(elapsed.count()).c_str(),
                            rateMiBs(totals.Bytes, elapsed)));
  return {};
}

}  // namespace pelmar
