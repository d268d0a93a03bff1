#include "cmd/pelmar/repo_lock.h"

#include <cstdio>
#include <string>

namespace pelmar {

namespace {

void note(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "note: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void declareLockOptions(OptionParser& p, LockOptions* o, LockUse use) {
  p.Add(DurationOption("wait-lock", "DURATION",
                       "Wait this long (such as 30s or 5m) for another process's lock to go", &o->wait));
  if (use == LockUse::kRead) {
    p.Add(FlagOption("no-lock", "Do not lock the repository (it may change while it is read)", &o->no_lock));
  }
}

base::Result<std::unique_ptr<kolvar::Lock>> lockRepository(backend::Server& be, const kolvar::Key& key, LockUse use,
                                                           const LockOptions& o) {
  if (use == LockUse::kRead && o.no_lock) return std::unique_ptr<kolvar::Lock>();
  kolvar::LockSettings settings;
  if (o.wait) settings.wait = *o.wait;
  settings.note = note;
  const kolvar::LockMode mode = use == LockUse::kExclusive ? kolvar::LockMode::kExclusive : kolvar::LockMode::kShared;
  kolvar::LockFailure why;
  base::Result<std::unique_ptr<kolvar::Lock>> lock = kolvar::Lock::Acquire(be, key, mode, settings, &why);
  if (lock.ok()) return lock;
  // The locks in the way were checked before the store failed: none is
  // exclusive, so reading is as safe as it is with a lock.
  if (use == LockUse::kRead && why == kolvar::LockFailure::kCannotWrite) {
    note("the repository cannot be written here (" + lock.error().text() + "): reading without a lock");
    return std::unique_ptr<kolvar::Lock>();
  }
  return lock.error();
}

}  // namespace pelmar
