// Repository locks: "lock" objects in locks/ that tell cooperating
// processes who is using a repository, so that removing data (forget,
// prune: exclusive locks) never runs while anything else reads or writes
// it (backup, restore, fsck and the inspection commands: shared locks).
//
// A lock object is a LockRecord as compact JSON, compressed and sealed with
// the master key like a snapshot record (doc/lock_format.md). Its holder
// makes a new one every few minutes and then removes the old one (so that
// one of them is always in place); a lock not refreshed for 30 minutes, or
// one whose process has provably ended, is stale. A process is proven gone
// only by this host in the same boot and PID namespace: the record names
// them (process_identity.h), and a record without them (an older writer's)
// counts as held until it is stale by its age.
//
// Taking a lock: list the locks, give up on a conflicting one, store our
// own, list again, and if a conflicting lock appeared meanwhile remove ours
// and give up. Of two processes that race, at least one sees the other's
// lock in its second listing, so two conflicting holders never both go on.
//
// Lock objects are outside input: a lock that cannot be read (garbage, a
// huge file, another key) counts as held by someone unknown, a lock dated
// in the future as held, and neither is ever taken for stale.
//
// A lock that may no longer protect its holder is lost for good: its
// object was removed by someone else (pelmar unlock --remove-all), or its
// holder went so long without a refresh (stopped, suspended) that others
// may have taken it for stale. A later refresh does not bring it back, since
// whatever the lock was to keep away may have happened in the meantime.
//
// Thread safety: the free functions are stateless. A Lock is acquired and
// released by one thread; its refresh runs on a ticker thread of its own,
// and Check and CheckRecent may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"
#include "base/ticker.h"
#include "base/timeutil.h"
#include "kolvar/key.h"
#include "kolvar/process_identity.h"

namespace kolvar {

// Lock objects are a few hundred bytes; a larger one is refused unread.
inline constexpr uint64_t kMaxLockObjectSize = uint64_t{64} << 10;

// The kind of the errors that say a held lock is lost (Check, CheckRecent);
// each has a text of its own that says why. Tell them apart with Is.
extern const base::Error ErrLockLost;  // "the repository lock was lost"

struct LockRecord {
  base::Time Time;  // when this object was made (its holder's clock)
  std::string Hostname;
  std::string Username;
  int64_t PID = 0;
  bool Exclusive = false;
  // Which process of the host PID is: "boot_id", "pid_namespace",
  // "start_time", each left out when absent.
  ProcessIdentity Process;

  // {"time":..,"hostname":..,"username":..,"pid":..,"exclusive":..,
  // "boot_id":..,"pid_namespace":..,"start_time":..}, the texts left out
  // when empty, the process's parts when absent.
  std::string MarshalJSON() const;
  // Unknown keys are ignored; "time" is required.
  base::Error UnmarshalJSON(std::string_view json);
};

// Stores a record as a new lock object and returns its name.
base::Result<backend::ID> StoreLock(backend::Server& be, const Key& key, const LockRecord& rec);

// Reads, opens and decodes the lock object `id` (at most kMaxLockObjectSize
// bytes).
base::Result<LockRecord> LoadLock(backend::Server& be, const Key& key, const backend::ID& id);

// What this host can tell about the process that made a lock.
enum class Holder {
  kUnknown,  // it cannot be checked here: another host, boot or PID namespace
  kGone,     // it has provably ended: no process can hold the lock
  kRunning,  // a process of this host has its PID, and may be the holder
};

// The decision about the process that made `rec`, as a pure function of the
// record, this host's name, this process's identity and what `probe` saw of
// the record's PID in this PID namespace. Gone only for a lock of this host
// whose boot and PID namespace are recorded and are this process's, and
// whose PID no process has or one with another start time. Running when a
// process has the PID, with the recorded start time where both are known,
// or in a namespace that cannot be compared (an older record: the PID may
// be the holder's). Unknown otherwise.
Holder JudgeHolder(const LockRecord& rec, const std::string& hostname, const ProcessIdentity& here,
                   const ProcessProbe& probe);

// What decides that a lock is stale, and about whom.
struct StaleRules {
  std::chrono::seconds stale_after = std::chrono::minutes(30);
  base::Time now;
  std::string hostname;  // this host
  ProcessIdentity self;  // this process: its boot and PID namespace
  // What can be seen of the process with that PID in this PID namespace;
  // asked about locks of this host only. Null: every PID exists.
  std::function<ProcessProbe(int64_t pid)> probe;

  // The rules for this host and process, now.
  static StaleRules Here();
};

// One lock object as it was found.
struct LockStatus {
  backend::ID id;
  std::optional<LockRecord> record;  // absent: the object cannot be read
  base::Error error;                 // why it cannot be read
  bool stale = false;
  // Stale because its process has provably ended (as opposed to old): no
  // process can still hold it.
  bool holder_gone = false;
  // A process of this host has its PID and may hold it: unlock keeps it
  // however old it is.
  bool holder_running = false;
  std::chrono::seconds stale_after{0};  // the rule it was judged by
  bool future = false;  // dated later than now

  // "exclusive lock 1a2b3c4d of PID 12 (user "u", host "h"), made 3m5s ago",
  // with why it is stale, dated in the future, or cannot be read.
  std::string Describe(const base::Time& now) const;
};

// The status of one record under the rules.
LockStatus JudgeLock(const backend::ID& id, const LockRecord& rec, const StaleRules& rules);

// Every lock of the repository, in listing order.
base::Result<std::vector<LockStatus>> ListLocks(backend::Server& be, const Key& key, const StaleRules& rules);

enum class LockMode { kShared, kExclusive };

// A moment as two clocks tell it: the boot-time clock, which goes on while
// the machine is suspended, and the wall clock, by which others judge the
// age of lock objects. The time between two readings is the larger of the
// two differences, so that neither a suspend nor a wall clock set forward
// goes unnoticed.
struct LockClockReading {
  std::chrono::nanoseconds boot{0};
  std::chrono::nanoseconds wall{0};
};

struct LockSettings {
  // How long to keep trying while another process holds a conflicting lock.
  std::chrono::steady_clock::duration wait{0};
  std::chrono::steady_clock::duration refresh = std::chrono::minutes(5);
  std::chrono::seconds stale_after = std::chrono::minutes(30);
  // Receives notes for the user: locks passed over as stale, locks that
  // cannot be read, refresh failures, the loss of the lock. May be null.
  std::function<void(const std::string&)> note;
  // Reads the clocks by which the time since the last refresh is measured;
  // null: this host's CLOCK_BOOTTIME and CLOCK_REALTIME. For tests.
  std::function<LockClockReading()> clock;
};

// Why Acquire failed.
enum class LockFailure {
  kNone,
  kConflict,     // another process holds a conflicting lock; nothing was changed
  kCannotWrite,  // the lock object could not be stored: no write access (see CannotWrite)
  kOther,
};

// True for a failure to store that means the repository cannot be written
// here: a read-only file system, no permission, no space.
bool CannotWrite(const base::Error& err);

class Lock {
 public:
  // Takes a lock of `mode`, trying again for up to settings.wait while a
  // conflicting lock is held. On failure *why tells the kind; a conflict's
  // error names every holder in the way (host, PID, user, age).
  static base::Result<std::unique_ptr<Lock>> Acquire(backend::Server& be, const Key& key, LockMode mode,
                                                     LockSettings settings, LockFailure* why);

  // Release(); a failure goes to the note.
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Stops refreshing and removes the lock object. Idempotent.
  base::Error Release();

  // Fails (of kind ErrLockLost) once the lock is lost, and from then on for
  // good: its object is found removed, here or by a refresh, or the last
  // refresh that went through is so long ago that others may take the lock
  // for stale (one refresh interval short of the stale time), whether or
  // not the ticker has run since. Callers check before the steps that
  // others' locks are to keep away: backup before it stores its map and its
  // snapshot, forget and prune before they remove. A failure to ask the
  // repository fails this call only.
  base::Error Check();

  // The part of Check that needs no round trip to the repository: the lock
  // is not lost already and its last refresh is recent enough. Cheap enough
  // to call before each of many removals.
  base::Error CheckRecent();

  // The name of the current lock object.
  backend::ID id() const;

 private:
  Lock(backend::Server& be, const Key& key, LockRecord rec, backend::ID id, LockSettings settings,
       LockClockReading made);
  // The ticker's call: stores a new object, then checks that the old one is
  // still there and removes it. False (stop ticking) once released or lost.
  bool refresh();
  LockClockReading now() const;
  // Marks the lock lost for `why` and returns the error that says so.
  // REQUIRES: mu_ held.
  base::Error loseLocked(std::string why);
  // CheckRecent at the moment `at`. REQUIRES: mu_ held.
  base::Error checkRecentLocked(const LockClockReading& at);
  void note(const std::string& text) const;

  backend::Server& be_;
  const Key& key_;
  const LockSettings settings_;
  mutable std::mutex mu_;
  LockRecord rec_;                // protected by mu_
  backend::ID id_;                // protected by mu_
  LockClockReading refreshed_;    // when rec_ was dated; protected by mu_
  base::Error lost_;              // set once, never cleared; protected by mu_
  bool released_ = false;         // protected by mu_
  std::unique_ptr<base::Ticker> ticker_;
};

}  // namespace kolvar
