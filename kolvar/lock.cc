#include "kolvar/lock.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "kolvar/codec.h"

namespace kolvar {

namespace {

// A lock record decompresses to a few hundred bytes.
constexpr size_t kMaxLockJSON = size_t{1} << 20;

// Waiting for a lock polls with growing pauses, jittered so that two
// processes that keep meeting each other's locks drift apart.
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::seconds(2);

// a - b in whole seconds, or nullopt when it does not fit.
std::optional<int64_t> secondsBetween(const base::Time& a, const base::Time& b) {
  int64_t d;
  if (__builtin_sub_overflow(a.sec, b.sec, &d)) return std::nullopt;
  if (d > 0 && a.nsec < b.nsec) d--;
  if (d < 0 && a.nsec > b.nsec) d++;
  return d;
}

std::string formatSeconds(int64_t s) {
  if (s > std::numeric_limits<int64_t>::max() / 1000000000) return base::Sprintf("%llds", static_cast<long long>(s));
  return base::FormatDuration(s * 1000000000);
}

bool conflicts(const LockStatus& other, LockMode mode) {
  if (!other.record) return true;  // whatever it was, it may be exclusive
  return mode == LockMode::kExclusive || other.record->Exclusive;
}

std::chrono::nanoseconds readClock(clockid_t id) {
  struct timespec ts {};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

LockClockReading readClocks(const LockSettings& s) {
  if (s.clock) return s.clock();
  return {readClock(CLOCK_BOOTTIME), readClock(CLOCK_REALTIME)};
}

std::chrono::nanoseconds elapsed(const LockClockReading& from, const LockClockReading& to) {
  return std::max(to.boot - from.boot, to.wall - from.wall);
}

}  // namespace

const base::Error ErrLockLost = base::Error::New("the repository lock was lost");

std::string LockRecord::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("time");
  w.String(base::FormatRFC3339(Time));
  if (!Hostname.empty()) {
    w.Key("hostname");
    w.String(Hostname);
  }
  if (!Username.empty()) {
    w.Key("username");
    w.String(Username);
  }
  w.Key("pid");
  w.Int(PID);
  w.Key("exclusive");
  w.Bool(Exclusive);
  if (!Process.boot_id.empty()) {
    w.Key("boot_id");
    w.String(Process.boot_id);
  }
  if (Process.pid_namespace) {
    w.Key("pid_namespace");
    w.Uint(*Process.pid_namespace);
  }
  if (Process.start_time) {
    w.Key("start_time");
    w.Uint(*Process.start_time);
  }
  w.EndObject();
  return w.Take();
}

base::Error LockRecord::UnmarshalJSON(std::string_view json) {
  LockRecord rec;
  bool has_time = false;
  base::JsonReader r(json);
  if (r.Peek() != base::JsonReader::Kind::kObject) {
    r.Fail("lock is not a JSON object");
    return r.error();
  }
  r.BeginObject();
  std::string key, text;
  while (r.NextKey(&key)) {
    bool ok = true;
    if (key == "time") {
      if (!r.ReadString(&text)) break;
      base::Result<base::Time> t = base::ParseRFC3339(text);
      if (!t.ok()) {
        r.Fail("invalid lock time: " + t.error().text());
        break;
      }
      rec.Time = std::move(t).value();
      has_time = true;
    } else if (key == "hostname") {
      ok = r.ReadString(&rec.Hostname);
    } else if (key == "username") {
      ok = r.ReadString(&rec.Username);
    } else if (key == "pid") {
      ok = r.ReadInt64(&rec.PID);
    } else if (key == "exclusive") {
      ok = r.ReadBool(&rec.Exclusive);
    } else if (key == "boot_id") {
      ok = r.ReadString(&rec.Process.boot_id);
    } else if (key == "pid_namespace" || key == "start_time") {
      uint64_t v = 0;
      ok = r.ReadUint64(&v);
      (key == "start_time" ? rec.Process.start_time : rec.Process.pid_namespace) = v;
    } else {
      ok = r.Skip();
    }
    if (!ok) break;
  }
  if (!r.failed() && !r.AtEnd()) r.Fail("unexpected data after the lock");
  TRY(r.error());
  if (!has_time) return base::Error::New("lock has no time");
  *this = std::move(rec);
  return base::Error();
}

base::Result<backend::ID> StoreLock(backend::Server& be, const Key& key, const LockRecord& rec) {
  const std::string plain = Compress(rec.MarshalJSON());
  std::string sealed(plain.size() + CiphertextOverhead, '\0');
  ASSIGN_OR_RETURN(size_t n, key.Encrypt(sealed.data(), sealed.size(), plain));
  sealed.resize(n);
  backend::ID id;
  base::Error err = be.Create(backend::kLock, sealed, &id);
  if (err && !err.Is(backend::ErrAlreadyPresent)) return err;
  return id;
}

base::Result<LockRecord> LoadLock(backend::Server& be, const Key& key, const backend::ID& id) {
  ASSIGN_OR_RETURN(std::string sealed, be.Get(backend::kLock, id, kMaxLockObjectSize));
  ASSIGN_OR_RETURN(std::string plain, key.Decrypt(sealed));
  ASSIGN_OR_RETURN(std::string json, Uncompress(plain, kMaxLockJSON));
  LockRecord rec;
  TRY(rec.UnmarshalJSON(json));
  return rec;
}

StaleRules StaleRules::Here() {
  StaleRules r;
  r.now = base::Now();
  r.hostname = base::FS().HostName();
  r.self = ProcessIdentity::Self();
  r.probe = ProbeProcess;
  return r;
}

Holder JudgeHolder(const LockRecord& rec, const std::string& hostname, const ProcessIdentity& here,
                   const ProcessProbe& probe) {
  if (hostname.empty() || rec.Hostname != hostname || rec.PID <= 0) return Holder::kUnknown;
  const ProcessIdentity& made = rec.Process;
  const bool comparable =
      !made.boot_id.empty() && made.pid_namespace && !here.boot_id.empty() && here.pid_namespace;
  if (!comparable) {
    // Where the PID lives is not known: nothing is proven gone, but the
    // process that has it here may be the holder.
    return probe.exists ? Holder::kRunning : Holder::kUnknown;
  }
  // Another boot (a clone of this machine, a container's host, or this one
  // before a reboot) or another PID namespace (a container, unshare --pid):
  // the PID says nothing here.
  if (made.boot_id != here.boot_id || *made.pid_namespace != *here.pid_namespace) return Holder::kUnknown;
  if (!probe.exists) return Holder::kGone;
  if (made.start_time && probe.start_time && *made.start_time != *probe.start_time) return Holder::kGone;
  return Holder::kRunning;
}

LockStatus JudgeLock(const backend::ID& id, const LockRecord& rec, const StaleRules& rules) {
  LockStatus s;
  s.id = id;
  s.record = rec;
  s.stale_after = rules.stale_after;
  const std::optional<int64_t> age = secondsBetween(rules.now, rec.Time);
  s.future = rules.now.Before(rec.Time);
  if (!rules.hostname.empty() && rec.Hostname == rules.hostname && rec.PID > 0) {
    const ProcessProbe probe = rules.probe ? rules.probe(rec.PID) : ProcessProbe{};
    switch (JudgeHolder(rec, rules.hostname, rules.self, probe)) {
      case Holder::kGone:
        s.stale = true;
        s.holder_gone = true;
        return s;
      case Holder::kRunning:
        s.holder_running = true;
        break;
      case Holder::kUnknown:
        break;
    }
  }
  if (!s.future && age && *age > rules.stale_after.count()) s.stale = true;
  return s;
}

std::string LockStatus::Describe(const base::Time& now) const {
  const std::string short_id = id.String().substr(0, 8);
  if (!record) return base::Sprintf("lock %s cannot be read (%s)", short_id.c_str(), error.text().c_str());
  const LockRecord& r = *record;
  std::string who = base::Sprintf("PID %lld", static_cast<long long>(r.PID));
  std::string by;
  if (!r.Username.empty()) by += "user " + base::Quote(r.Username);
  if (!r.Hostname.empty()) by += std::string(by.empty() ? "" : ", ") + "host " + base::Quote(r.Hostname);
  if (!by.empty()) who += " (" + by + ")";
  std::string when;
  if (future) {
    when = "dated " + base::FormatDateTime(r.Time) + ", in the future";
  } else if (std::optional<int64_t> age = secondsBetween(now, r.Time)) {
    when = "made " + formatSeconds(*age) + " ago";
  } else {
    when = "dated " + base::FormatDateTime(r.Time);
  }
  std::string text = base::Sprintf("%s lock %s of %s, %s", r.Exclusive ? "exclusive" : "shared", short_id.c_str(),
                                   who.c_str(), when.c_str());
  if (holder_gone) {
    text += "; stale: its process no longer runs on this host";
  } else if (stale) {
    text += "; stale: not refreshed for over " + formatSeconds(stale_after.count());
  }
  return text;
}

base::Result<std::vector<LockStatus>> ListLocks(backend::Server& be, const Key& key, const StaleRules& rules) {
  ASSIGN_OR_RETURN(backend::IDs ids, be.List(backend::kLock));
  std::vector<LockStatus> out;
  out.reserve(ids.size());
  for (const backend::ID& id : ids) {
    base::Result<LockRecord> rec = LoadLock(be, key, id);
    if (!rec.ok()) {
      // Gone since the listing: released meanwhile, nothing in the way.
      if (backend::IsNotFound(rec.error())) continue;
      LockStatus s;
      s.id = id;
      s.error = rec.error();
      out.push_back(std::move(s));
      continue;
    }
    out.push_back(JudgeLock(id, *rec, rules));
  }
  return out;
}

bool CannotWrite(const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case EROFS:
    case EACCES:
    case EPERM:
    case ENOSPC:
    case EDQUOT:
      return true;
    default:
      return false;
  }
}

Lock::Lock(backend::Server& be, const Key& key, LockRecord rec, backend::ID id, LockSettings settings,
           LockClockReading made)
    : be_(be), key_(key), settings_(std::move(settings)), rec_(std::move(rec)), id_(id), refreshed_(made) {}

base::Result<std::unique_ptr<Lock>> Lock::Acquire(backend::Server& be, const Key& key, LockMode mode,
                                                  LockSettings settings, LockFailure* why) {
  *why = LockFailure::kNone;
  const auto deadline = std::chrono::steady_clock::now() + settings.wait;
  std::set<backend::ID> noted;  // each note once, however long we wait
  auto note = [&](const LockStatus& s, const base::Time& now, const char* what) {
    if (!settings.note || !noted.insert(s.id).second) return;
    settings.note(s.Describe(now) + what);
  };

  // The locks other than `own` in the way of `mode`; notes those passed
  // over. Fails with a conflict error naming them.
  auto inTheWay = [&](const backend::ID& own) -> base::Error {
    StaleRules rules = StaleRules::Here();
    rules.stale_after = settings.stale_after;
    ASSIGN_OR_RETURN(std::vector<LockStatus> locks, ListLocks(be, key, rules));
    std::vector<const LockStatus*> blocking;
    for (const LockStatus& s : locks) {
      if (s.id == own || !conflicts(s, mode)) continue;
      if (s.holder_gone) {
        // No process can hold it: passing it over is safe, and a process
        // killed on this host does not stop the next run.
        note(s, rules.now, "; passed over");
        continue;
      }
      blocking.push_back(&s);
    }
    if (blocking.empty()) return base::Error();
    std::string text = "repository is locked by another process: ";
    bool all_stale = true, unreadable = false;
    for (size_t i = 0; i < blocking.size(); i++) {
      text += (i ? "; " : "") + blocking[i]->Describe(rules.now);
      all_stale = all_stale && blocking[i]->stale;
      unreadable = unreadable || !blocking[i]->record;
    }
    if (all_stale) text += " (if that process has ended, \"pelmar unlock\" removes stale locks)";
    if (unreadable) {
      text += " (a lock that cannot be read counts as held; if no other process uses the repository, "
              "\"pelmar unlock --remove-all\" removes it)";
    }
    *why = LockFailure::kConflict;
    return base::Error::New(text);
  };

  auto attempt = [&]() -> base::Result<std::unique_ptr<Lock>> {
    *why = LockFailure::kOther;
    TRY(inTheWay(backend::ID()));
    // The moment the record is dated, by the clocks its age is measured by.
    const LockClockReading made = readClocks(settings);
    LockRecord rec;
    rec.Time = base::Now();
    rec.Hostname = base::FS().HostName();
    base::UserInfo user;
    if (base::FS().CurrentUser(&user)) rec.Username = user.name;
    rec.PID = ::getpid();
    rec.Exclusive = mode == LockMode::kExclusive;
    rec.Process = ProcessIdentity::Self();
    base::Result<backend::ID> id = StoreLock(be, key, rec);
    if (!id.ok()) {
      *why = CannotWrite(id.error()) ? LockFailure::kCannotWrite : LockFailure::kOther;
      return base::Annotate(id.error(), "store lock");
    }
    // A conflicting lock stored since the first listing: one of the two
    // gives way (both may; then both try again or fail).
    if (base::Error err = inTheWay(*id)) {
      const LockFailure kind = *why;
      if (base::Error rm = be.Remove(backend::kLock, *id); rm && settings.note) {
        settings.note("cannot remove lock " + id->String() + ": " + rm.text());
      }
      *why = kind;
      return err;
    }
    *why = LockFailure::kNone;
    return std::unique_ptr<Lock>(new Lock(be, key, std::move(rec), *id, settings, made));
  };

  std::mt19937_64 jitter(std::random_device{}());
  std::chrono::steady_clock::duration pause = kFirstPause;
  for (;;) {
    base::Result<std::unique_ptr<Lock>> lock = attempt();
    if (lock.ok()) {
      Lock* l = lock->get();
      l->ticker_ = std::make_unique<base::Ticker>(settings.refresh, [l] { return l->refresh(); });
      return lock;
    }
    const auto now = std::chrono::steady_clock::now();
    if (*why != LockFailure::kConflict || now >= deadline) return lock.error();
    auto sleep = pause / 2 + std::chrono::steady_clock::duration(jitter() % static_cast<uint64_t>(pause.count()));
    std::this_thread::sleep_for(std::min(sleep, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
  }
}

LockClockReading Lock::now() const { return readClocks(settings_); }

void Lock::note(const std::string& text) const {
  if (settings_.note) settings_.note(text);
}

base::Error Lock::loseLocked(std::string why) {
  lost_ = base::Error::Kind(ErrLockLost, std::move(why));
  return lost_;
}

base::Error Lock::checkRecentLocked(const LockClockReading& at) {
  if (lost_) return lost_;
  // Others take a lock for stale once it is stale_after old; stop well
  // before that, one refresh interval early.
  const std::chrono::nanoseconds since = elapsed(refreshed_, at);
  if (since + settings_.refresh >= settings_.stale_after) {
    return loseLocked(base::Sprintf(
        "the repository lock could not be refreshed for %s: other processes may take it for stale",
        base::FormatDuration(since.count()).c_str()));
  }
  return base::Error();
}

bool Lock::refresh() {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_ || lost_) return false;
  // Too late already: after a stop or a suspend the ticker fires at once,
  // and a new object now would hide that the lock went without one.
  const LockClockReading start = now();
  if (base::Error err = checkRecentLocked(start)) {
    note("the repository lock is lost: " + err.text());
    return false;
  }
  LockRecord rec = rec_;
  rec.Time = base::Now();
  base::Result<backend::ID> id = StoreLock(be_, key_, rec);
  if (!id.ok()) {
    note("cannot refresh the repository lock: " + id.error().text());
    return true;
  }
  if (*id != id_) {
    // The old object must still be there now that the new one is: if it
    // went before (removed by someone else), there was a time when this
    // process had no lock in place, and another may have taken an
    // exclusive one and removed what this one relies on.
    base::Result<bool> present = be_.Test(backend::kLock, id_);
    if (!present.ok()) {
      note("cannot refresh the repository lock: " + present.error().text());
      // Tried again on the next tick; this one's object is not kept.
      if (base::Error err = be_.Remove(backend::kLock, *id); err && !backend::IsNotFound(err)) {
        note("cannot remove the new lock object " + id->String() + ": " + err.text());
      }
      return true;
    }
    const backend::ID old = id_;
    id_ = *id;  // from here on the object Release removes
    if (!*present) {
      note("the repository lock is lost: " +
           loseLocked(base::Sprintf("the repository lock %s has been removed by another process",
                                    old.String().c_str()))
               .text());
      return false;
    }
    // The new object is in place before the old one goes, so that the lock
    // is never absent.
    if (base::Error err = be_.Remove(backend::kLock, old); err && !backend::IsNotFound(err)) {
      note("cannot remove the old lock object " + old.String() + ": " + err.text());
    }
  }
  rec_ = std::move(rec);
  // The moment before the store, not after it: should the store have taken
  // long (the process stopped meanwhile), the next check sees the gap.
  refreshed_ = start;
  return true;
}

base::Error Lock::Check() {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return base::Error::New("the repository lock has been released");
  TRY(checkRecentLocked(now()));
  ASSIGN_OR_RETURN(bool present, be_.Test(backend::kLock, id_));
  if (!present) {
    return loseLocked(
        base::Sprintf("the repository lock %s has been removed by another process", id_.String().c_str()));
  }
  // The question may have taken long: what counts is the moment of the
  // answer.
  return checkRecentLocked(now());
}

base::Error Lock::CheckRecent() {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return base::Error::New("the repository lock has been released");
  return checkRecentLocked(now());
}

base::Error Lock::Release() {
  // The ticker is stopped outside mu_: a refresh that is running holds it.
  if (ticker_) ticker_->Stop();
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return base::Error();
  released_ = true;
  base::Error err = be_.Remove(backend::kLock, id_);
  if (err && backend::IsNotFound(err)) return base::Error();
  return err;
}

Lock::~Lock() {
  if (base::Error err = Release()) note("cannot remove the repository lock: " + err.text());
}

backend::ID Lock::id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return id_;
}

}  // namespace kolvar
