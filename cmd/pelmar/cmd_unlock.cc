// The "unlock" command: removes the locks left behind by processes that
// ended without removing them (stale locks), or with --remove-all every
// lock, for when the user knows that no other process uses the repository.
// A lock of a process that still runs on this host is never stale to it,
// however old: the process may only be stopped or its machine suspended,
// and it will go on.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/repo_lock.h"
#include "cmd/pelmar/table.h"
#include "kolvar/lock.h"

namespace pelmar {

namespace {

struct UnlockOptions {
  bool remove_all = false;
};
UnlockOptions unlockOpts;

}  // namespace

void declareUnlockOptions(OptionParser& p) {
  p.Add(FlagOption("remove-all", "Remove every lock, also those of running processes and those that cannot be read",
                   &unlockOpts.remove_all));
}

base::Error commandUnlock(backend::Server& be, const kolvar::Key& key, const std::vector<std::string>& args) {
  if (!args.empty()) return base::Error::New("usage: unlock [--remove-all]");
  ASSIGN_OR_RETURN(const LockTimings timings, lockTimings());
  kolvar::StaleRules rules = kolvar::StaleRules::Here();
  rules.stale_after = timings.stale_after;
  ASSIGN_OR_RETURN(std::vector<kolvar::LockStatus> locks, kolvar::ListLocks(be, key, rules));
  size_t removed = 0, kept = 0;
  for (const kolvar::LockStatus& s : locks) {
    const std::string what = s.Describe(rules.now);
    if (!unlockOpts.remove_all && (!s.stale || s.holder_running)) {
      kept++;
      // Held locks are someone's business; one that cannot be read, and an
      // old one whose process still runs, need the user's decision, so they
      // are named.
      if (!s.record) {
        std::printf("kept %s; --remove-all removes it\n", what.c_str());
      } else if (s.stale) {
        std::printf("kept %s; a process with that PID still runs on this host, --remove-all removes it\n",
                    what.c_str());
      }
      continue;
    }
    base::Error err = be.Remove(backend::kLock, s.id);
    if (err && !backend::IsNotFound(err)) return base::Annotate(err, "remove lock " + s.id.String());
    std::printf("removed %s\n", what.c_str());
    removed++;
  }
  std::printf("%zu %s removed, %zu kept\n", removed, removed == 1 ? "lock" : "locks", kept);
  return FlushOutput(stdout);
}

}  // namespace pelmar
