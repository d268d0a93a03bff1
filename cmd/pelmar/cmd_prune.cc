// The "prune" command: removes the maps, trees, data and temporary files
// that no remaining snapshot needs, and reports what it kept and removed.
#include "cmd/pelmar/cmd_prune.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/progress.h"
#include "cmd/pelmar/repo_lock.h"
#include "cmd/pelmar/table.h"
#include "kolvar/prune.h"

namespace pelmar {

namespace {

// Filled in by the option parser through the pointers that declarePruneOptions hands out, so it
// holds the user's choices only once parsing is done.
struct PruneFlags {
  bool dry_run = false;
  LockOptions lock;
};
PruneFlags pruneOpts;

constexpr const char* kLockLost = "the repository lock was lost; prune stopped";

// Gives a count with its size in brackets, the form shared by the keep and remove columns of the
// report.
std::string counted(const kolvar::PruneCounts& c) {
  return base::Sprintf("%llu (%s)", static_cast<unsigned long long>(c.count), format_bytes(c.bytes).c_str());
}

}  // namespace

void declarePruneOptions(OptionParser& p) {
  p.Add(FlagOption("dry-run", "Only report what would be removed", &pruneOpts.dry_run));
  declareLockOptions(p, &pruneOpts.lock, LockUse::kExclusive);
}

// Takes dry_run as a parameter instead of reading pruneOpts, since forget --prune has flags of its
// own. An error from the prune returns before any of the report is printed.
base::Error runPrune(backend::Server& be, const kolvar::Key& key, kolvar::Lock* lock, bool dry_run) {
  kolvar::PruneOptions opts;
  opts.dry_run = dry_run;
  // The hooks hold the bare pointer, so the caller must keep the lock alive until this returns.
  // Without a lock both stay unset.
  if (lock) {
    // Everything removed is unreachable from every remaining snapshot, so
    // a prune stopped here leaves them complete; the next one goes on.
    opts.before_removing = [lock] { return base::Annotate(lock->Check(), kLockLost); };
    opts.while_removing = [lock] { return base::Annotate(lock->CheckRecent(), kLockLost); };
  }
  ASSIGN_OR_RETURN(kolvar::PruneReport r, kolvar::Prune(be, key, opts));

  const char* remove = dry_run ? "would remove" : "remove";
  std::printf("%zu snapshots, %zu trees read\n", r.snapshots, r.trees_read);
  std::printf("maps:       keep %s, %s %s\n", counted(r.kept_maps).c_str(), remove, counted(r.removed_maps).c_str());
  std::printf("trees:      keep %s, %s %s\n", counted(r.kept_trees).c_str(), remove, counted(r.removed_trees).c_str());
  std::printf("data:       keep %s, %s %s\n", counted(r.kept_data).c_str(), remove, counted(r.removed_data).c_str());
  std::printf("tmp files:  keep %s, %s %s\n", counted(r.kept_tmp).c_str(), remove, counted(r.removed_tmp).c_str());
  // Temporary files are counted apart from objects, but their bytes are in the total: 2 maps, 3
  // trees, 5 data and 4 temporary files give "10 objects and 4 temporary files", with the bytes of
  // all 14.
  const uint64_t objects = r.removed_maps.count + r.removed_trees.count + r.removed_data.count;
  const uint64_t bytes = r.removed_maps.bytes + r.removed_trees.bytes + r.removed_data.bytes + r.removed_tmp.bytes;
  std::printf("%s %llu objects and %llu temporary files, %llu bytes (%s)\n", dry_run ? "would remove" : "removed",
              static_cast<unsigned long long>(objects), static_cast<unsigned long long>(r.removed_tmp.count),
              static_cast<unsigned long long>(bytes), format_bytes(bytes).c_str());
  // The removals are already done here, so an error from this line concerns the printed report,
  // not the prune.
  return FlushOutput(stdout);
}

base::Error commandPrune(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (!args.empty()) return base::Error::New("usage: prune [--dry-run]");
  // A dry run only reads.
  ASSIGN_OR_RETURN(std::unique_ptr<kolvar::Lock> lock,
                   lockRepository(be, key, pruneOpts.dry_run ? LockUse::kRead : LockUse::kExclusive, pruneOpts.lock));
  TRY(runPrune(be, key, lock.get(), pruneOpts.dry_run));
  // Released by hand so that a failure to do so becomes the command's result. On the earlier error
  // returns the unique_ptr disposes of the lock instead.
  if (lock) TRY(lock->Release());
  return base::Error();
}

}  // namespace pelmar
