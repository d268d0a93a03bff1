// The repository lock each command takes (kolvar/lock.h), and the options
// that steer it: --wait-lock DURATION for every command that locks, and
// --no-lock for those that only read.
//
//   backup                           shared lock, required
//   forget, prune                    exclusive lock, required (a dry run:
//                                    shared, as for reading)
//   restore, fsck, ls, cat,          shared lock; where the repository
//   snapshots                        cannot be written (a read-only mount)
//                                    they go on without one and say so
//
// Notes about other locks (passed over as stale, unreadable) and refresh
// failures go to standard error.
//
// PELMAR_TEST_LOCK_STALE_SECONDS is for tests only: tests that stop a
// lock's holder cannot wait half an hour for its lock to go stale.
//
// Thread safety: main thread, except the notes, which the lock's refresh
// thread may write too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "backend/interface.h"
#include "base/error.h"
#include "cmd/pelmar/options.h"
#include "kolvar/key.h"
#include "kolvar/lock.h"

namespace pelmar {

enum class LockUse {
  kWrite,      // shared, and the command cannot go on without it
  kExclusive,  // exclusive, required
  kRead,       // shared, optional where the repository cannot be written
};

struct LockOptions {
  bool no_lock = false;                     // kRead only
  std::optional<std::chrono::seconds> wait;  // how long to wait for a holder
};

// How often a held lock is refreshed, and how old a lock must be to be
// stale: 5 and 30 minutes, or, where PELMAR_TEST_LOCK_STALE_SECONDS holds a
// number from 1 to 1800 (tests only), stale after that many seconds and
// refreshed six times as often. Any other value of the variable is an
// error.
struct LockTimings {
  std::chrono::milliseconds refresh = std::chrono::minutes(5);
  std::chrono::seconds stale_after = std::chrono::minutes(30);
};
base::Result<LockTimings> lockTimings();

// Declares --wait-lock, and for kRead also --no-lock, into *o.
void declareLockOptions(OptionParser& p, LockOptions* o, LockUse use);

// Takes the lock `use` calls for. Null without an error: no lock is held
// (--no-lock, or a kRead lock that cannot be written, which is noted on
// standard error). A conflict fails with the holders named.
base::Result<std::unique_ptr<kolvar::Lock>> lockRepository(backend::Server& be, const kolvar::Key& key, LockUse use,
                                                           const LockOptions& o);

}  // namespace pelmar
