/*
 * Decides which repository lock a command takes and what happens when it cannot be had. The
 * options and the timings from the environment become the settings of one Lock::Acquire call.
 * Callers must accept a null lock as success, which happens for kRead alone.
 */
#include "cmd/pelmar/repo_lock.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pelmar {

namespace {

// Standard output is flushed first so that the note appears after text already printed.
void note(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "note: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

base::Result<LockTimings> lockTimings() {
  LockTimings t;
  const char* text = std::getenv("PELMAR_TEST_LOCK_STALE_SECONDS");
  if (text == nullptr || *text == '\0') return t;
  const std::string_view s(text);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  // The end check refuses trailing text such as "60s", which from_chars would otherwise accept as
  // 60.
  if (ec != std::errc() || end != s.data() + s.size() || seconds < 1 || seconds > 1800) {
    return base::Error::New("PELMAR_TEST_LOCK_STALE_SECONDS must be a number from 1 to 1800");
  }
  t.stale_after = std::chrono::seconds(seconds);
  // The conversion to milliseconds comes before the division: 1 second gives 166 ms, where whole
  // seconds would give 0.
  t.refresh = std::chrono::duration_cast<std::chrono::milliseconds>(t.stale_after) / 6;
  return t;
}

void declareLockOptions(OptionParser& p, LockOptions* o, LockUse use) {
  p.Add(DurationOption("wait-lock", "DURATION",
                       "Wait this long (such as 30s or 5m) for another process's lock to go", &o->wait));
  if (use == LockUse::kRead) {
    p.Add(FlagOption("no-lock", "Do not lock the repository (it may change while it is read)", &o->no_lock));
  }
}

base::Result<std::unique_ptr<kolvar::Lock>> lockRepository(backend::Server& be, const kolvar::Key& key, LockUse use,
                                                           const LockOptions& o) {
  // Tested before the timings are read, so a malformed variable does not stop a command that takes
  // no lock.
  if (use == LockUse::kRead && o.no_lock) return std::unique_ptr<kolvar::Lock>();
  ASSIGN_OR_RETURN(const LockTimings timings, lockTimings());
  kolvar::LockSettings settings;
  if (o.wait) settings.wait = *o.wait;
  settings.refresh = timings.refresh;
  settings.stale_after = timings.stale_after;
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
  // A reader's other failures, such as a conflict, and all failures of the other uses go to the
  // caller.
  return lock.error();
}

}  // namespace pelmar
