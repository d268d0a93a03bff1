// Label: concurrent
// Repository locks in the library: the record and its stored form, hostile
// lock objects, staleness, conflicts between modes with the holder named,
// waiting, refresh on its ticker, and a holder that loses its lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "kolvar/key.h"
#include "kolvar/lock.h"
#include "tests/failing_server.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace kolvar {
namespace {

using namespace std::chrono_literals;

// Waits until `ready` holds, for up to ten seconds.
template <typename Pred>
bool waitFor(Pred ready) {
  for (int i = 0; i < 5000; i++) {
    if (ready()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

base::Time ago(std::chrono::seconds s) {
  base::Time t = base::Now();
  t.sec -= s.count();
  return t;
}

// What a process of this host with that PID records about itself.
ProcessIdentity identityOf(int64_t pid) {
  ProcessIdentity id = ProcessIdentity::Self();
  id.start_time = ProbeProcess(pid).start_time;
  return id;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(dir_ / "repo", 7, &be_, &key_));
  }

  // A lock of another, running process of this host (our parent), as that
  // process records it: with this boot, this PID namespace and its start
  // time. `identified` false: as an older writer, without them.
  backend::ID store(bool exclusive, base::Time t = base::Now(), int64_t pid = ::getppid(),
                    std::string host = base::FS().HostName(), bool identified = true) {
    LockRecord rec{t, std::move(host), "someone", pid, exclusive};
    if (identified) rec.Process = identityOf(pid);
    base::Result<backend::ID> id = StoreLock(*be_, *key_, rec);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : backend::ID();
  }

  size_t locks() { return be_->List(backend::kLock)->size(); }

  // Settings whose notes are collected.
  LockSettings settings() {
    LockSettings s;
    s.note = [this](const std::string& n) {
      std::lock_guard<std::mutex> l(mu_);
      notes_.push_back(n);
    };
    return s;
  }
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> l(mu_);
    return notes_;
  }

  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> be_;
  std::shared_ptr<Key> key_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST(LockRecordTest, JSON) {
  LockRecord rec{*base::ParseRFC3339("2024-03-10T10:00:00.5+01:00"), "host\"1", "u", 4242, true};
  EXPECT_EQ("{\"time\":\"2024-03-10T10:00:00.5+01:00\",\"hostname\":\"host\\\"1\",\"username\":\"u\",\"pid\":4242,"
            "\"exclusive\":true}",
            rec.MarshalJSON());
  LockRecord back;
  ASSERT_FALSE(back.UnmarshalJSON(rec.MarshalJSON()));
  EXPECT_EQ(rec.MarshalJSON(), back.MarshalJSON());
  EXPECT_EQ("{\"time\":\"2024-03-10T09:00:00Z\",\"pid\":0,\"exclusive\":false}",
            (LockRecord{*base::ParseRFC3339("2024-03-10T09:00:00Z"), "", "", 0, false}).MarshalJSON());

  // Which process it is, where known; an older reader skips these keys.
  rec.Process = {"0b1c-9f", 4026531836, 123456};
  EXPECT_EQ("{\"time\":\"2024-03-10T10:00:00.5+01:00\",\"hostname\":\"host\\\"1\",\"username\":\"u\",\"pid\":4242,"
            "\"exclusive\":true,\"boot_id\":\"0b1c-9f\",\"pid_namespace\":4026531836,\"start_time\":123456}",
            rec.MarshalJSON());
  ASSERT_FALSE(back.UnmarshalJSON(rec.MarshalJSON()));
  EXPECT_EQ(rec.MarshalJSON(), back.MarshalJSON());
  rec.Process = {"", std::nullopt, 0};
  EXPECT_TRUE(rec.MarshalJSON().ends_with("\"exclusive\":true,\"start_time\":0}")) << rec.MarshalJSON();

  ASSERT_FALSE(back.UnmarshalJSON("{\"time\":\"2024-03-10T09:00:00Z\",\"new\":[1,{}],\"pid\":7}"));
  EXPECT_TRUE(back.Process.boot_id.empty());
  EXPECT_FALSE(back.Process.pid_namespace);
  EXPECT_FALSE(back.Process.start_time);
  EXPECT_EQ(7, back.PID);
  EXPECT_FALSE(back.Exclusive);

  const char* bad[] = {
      "",
      "garbage",
      "[]",
      "{}",                                               // no time
      "{\"time\":\"yesterday\"}",                         // not RFC 3339
      "{\"time\":\"2024-03-10T09:00:00Z\",\"pid\":\"7\"}",  // wrong kinds
      "{\"time\":\"2024-03-10T09:00:00Z\",\"pid\":99999999999999999999}",
      "{\"time\":\"2024-03-10T09:00:00Z\",\"exclusive\":1}",
      "{\"time\":\"2024-03-10T09:00:00Z\"} {}",
      "{\"time\":\"2024-03-10T09:00:00Z\",\"pid_namespace\":-1}",
      "{\"time\":\"2024-03-10T09:00:00Z\",\"start_time\":\"5\"}",
      "{\"time\":\"2024-03-10T09:00:00Z\",\"boot_id\":7}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    LockRecord r;
    r.PID = 99;
    EXPECT_TRUE(r.UnmarshalJSON(text));
    EXPECT_EQ(99, r.PID);  // unchanged on error
  }
}

TEST_F(LockTest, StoredFormAndHostileObjects) {
  LockRecord rec{base::Now(), "h", "u", 12, true};
  base::Result<backend::ID> id = StoreLock(*be_, *key_, rec);
  ASSERT_TRUE(id.ok()) << id.error().text();
  base::Result<LockRecord> back = LoadLock(*be_, *key_, *id);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(rec.MarshalJSON(), back->MarshalJSON());
  // Sealed: the host name is not in the stored bytes.
  EXPECT_EQ(std::string::npos, testutil::ReadFile(be_->filename(backend::kLock, *id)).find("\"h\""));

  // Garbage whose name is right; an object sealed with another key; a huge
  // sparse file (refused by its size before anything is read).
  backend::ID garbage;
  ASSERT_FALSE(be_->Create(backend::kLock, "not a lock at all", &garbage));
  EXPECT_TRUE(LoadLock(*be_, *key_, garbage).error());
  keys other;
  other.Sign[0] = 1;
  base::Result<backend::ID> foreign = StoreLock(*be_, *Key::WithMaster(other), rec);
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(LoadLock(*be_, *key_, *foreign).error().Is(ErrUnauthenticated));
  const backend::ID huge = backend::Hash("huge");
  {
    FILE* f = std::fopen(be_->filename(backend::kLock, huge).c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    ASSERT_EQ(0, truncate(be_->filename(backend::kLock, huge).c_str(), off_t{8} << 30));
  }
  base::Result<LockRecord> big = LoadLock(*be_, *key_, huge);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(std::string::npos, big.error().text().find("more than the limit")) << big.error().text();

  // Each of them counts as held by someone unknown: shared and exclusive
  // locks alike are refused, and the message says how to get rid of them.
  for (LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
    LockFailure why;
    base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(*be_, *key_, mode, settings(), &why);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(LockFailure::kConflict, why);
    const std::string text = l.error().text();
    for (const backend::ID& bad : {garbage, *foreign, huge}) {
      EXPECT_NE(std::string::npos, text.find("lock " + bad.String().substr(0, 8) + " cannot be read")) << text;
    }
    EXPECT_NE(std::string::npos, text.find("pelmar unlock --remove-all")) << text;
  }
  EXPECT_EQ(4u, locks());  // nothing added
}

// This process of the fake rules below: boot "b1", PID namespace 7.
ProcessIdentity here(std::optional<uint64_t> start = std::nullopt) { return {"b1", 7, start}; }

TEST_F(LockTest, Staleness) {
  StaleRules rules;
  rules.now = base::Now();
  rules.hostname = "here";
  rules.self = here(1000);
  // PID 200 runs (since tick 5000), and so do we (PID 100, since 1000).
  rules.probe = [](int64_t pid) {
    if (pid == 200) return ProcessProbe{true, 5000};
    if (pid == 100) return ProcessProbe{true, 1000};
    return ProcessProbe{false, std::nullopt};
  };
  struct Case {
    const char* name;
    LockRecord rec;
    bool stale, gone, running, future;
  };
  const Case cases[] = {
      {"fresh, other host", {ago(60s), "there", "u", 300, false}, false, false, false, false},
      {"29 minutes, other host", {ago(29min), "there", "u", 300, false}, false, false, false, false},
      {"31 minutes, other host", {ago(31min), "there", "u", 300, false}, true, false, false, false},
      {"fresh, this host, running", {ago(60s), "here", "u", 200, true, here(5000)}, false, false, true, false},
      {"31 minutes, this host, running", {ago(31min), "here", "u", 200, true, here(5000)}, true, false, true, false},
      {"fresh, this host, gone", {ago(1s), "here", "u", 300, false, here()}, true, true, false, false},
      {"this host, PID reused", {ago(1s), "here", "u", 200, false, here(4000)}, true, true, false, false},
      {"this host, our own PID", {ago(1s), "here", "u", 100, false, here(1000)}, false, false, true, false},
      {"this host, our PID of an earlier process", {ago(1s), "here", "u", 100, false, here(999)}, true, true, false,
       false},
      {"this host, PID 0", {ago(1s), "here", "u", 0, false, here()}, false, false, false, false},
      {"other host, PID that would be gone here", {ago(1s), "there", "u", 300, false, here()}, false, false, false,
       false},
      {"this host, another PID namespace", {ago(1s), "here", "u", 300, false, {"b1", 8, 1}}, false, false, false,
       false},
      {"an older writer's, of a gone PID", {ago(1s), "here", "u", 300, false}, false, false, false, false},
      {"an older writer's, 31 minutes", {ago(31min), "here", "u", 300, false}, true, false, false, false},
      {"an older writer's, of a running PID, 2 hours", {ago(2h), "here", "u", 200, false}, true, false, true, false},
      {"in the future", {ago(-3600s), "there", "u", 300, false}, false, false, false, true},
      {"far in the future", {ago(-std::chrono::seconds(int64_t{1} << 40)), "there", "u", 300, false}, false, false,
       false, true},
      {"far in the past", {ago(std::chrono::seconds(int64_t{1} << 40)), "there", "u", 300, false}, true, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockStatus s = JudgeLock(backend::Hash(c.name), c.rec, rules);
    EXPECT_EQ(c.stale, s.stale);
    EXPECT_EQ(c.gone, s.holder_gone);
    EXPECT_EQ(c.running, s.holder_running);
    EXPECT_EQ(c.future, s.future);
    const std::string text = s.Describe(rules.now);
    EXPECT_NE(std::string::npos, text.find("PID " + std::to_string(c.rec.PID))) << text;
    EXPECT_EQ(c.future, text.find("in the future") != std::string::npos) << text;
    EXPECT_EQ(c.stale, text.find("stale") != std::string::npos) << text;
    EXPECT_EQ(c.gone, text.find("its process no longer runs on this host") != std::string::npos) << text;
  }
  base::Time made = rules.now;
  made.sec -= 185;
  EXPECT_EQ("exclusive lock " + backend::Hash("x").String().substr(0, 8) +
                " of PID 200 (user \"u\", host \"here\"), made 3m5s ago",
            JudgeLock(backend::Hash("x"), {made, "here", "u", 200, true}, rules).Describe(rules.now));
}

// Whether the process that made a lock is gone, runs, or cannot be known
// here. Only this host, in the same boot and PID namespace, can prove a
// process gone: by its PID being free, or taken by a process that started
// at another time.
TEST(JudgeHolderTest, OnlyThisBootAndNamespaceProveAProcessGone) {
  const ProcessIdentity self = here(1);
  const ProcessProbe free{false, std::nullopt};
  const ProcessProbe since5000{true, 5000};
  const ProcessProbe unreadable{true, std::nullopt};
  struct Case {
    const char* name;
    ProcessIdentity recorded;
    ProcessProbe probe;
    Holder want;
    std::string host = "here";
    int64_t pid = 300;
    ProcessIdentity self = here(1);
  };
  const Case cases[] = {
      {"same boot and namespace, PID free", here(5000), free, Holder::kGone},
      {"same boot and namespace, same start time", here(5000), since5000, Holder::kRunning},
      {"same boot and namespace, another start time", here(4999), since5000, Holder::kGone},
      {"start time not recorded (a shifted boot clock), PID taken", here(), since5000, Holder::kRunning},
      {"start time not recorded, PID free", here(), free, Holder::kGone},
      {"start time unreadable here", here(5000), unreadable, Holder::kRunning},
      {"another boot, PID free (a clone, or before a reboot)", {"b2", 7, 5000}, free, Holder::kUnknown},
      {"another boot, PID taken", {"b2", 7, 5000}, since5000, Holder::kUnknown},
      {"another PID namespace, PID free (a container)", {"b1", 8, 5000}, free, Holder::kUnknown},
      {"another PID namespace, another start time", {"b1", 8, 4999}, since5000, Holder::kUnknown},
      {"fields absent (an older writer), PID free", {}, free, Holder::kUnknown},
      {"fields absent, PID taken", {}, unreadable, Holder::kRunning},
      {"namespace not recorded, PID free", {"b1", std::nullopt, 5000}, free, Holder::kUnknown},
      {"boot not recorded, PID free", {"", 7, 5000}, free, Holder::kUnknown},
      {"our own namespace unknown, PID free", here(5000), free, Holder::kUnknown, "here", 300, {"b1", std::nullopt, 1}},
      {"our own namespace unknown, PID taken", here(5000), since5000, Holder::kRunning, "here", 300,
       {"b1", std::nullopt, 1}},
      {"another host", here(5000), free, Holder::kUnknown, "there"},
      {"PID 0", here(5000), free, Holder::kUnknown, "here", 0},
      {"a negative PID", here(5000), free, Holder::kUnknown, "here", -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockRecord rec{base::Now(), c.host, "u", c.pid, false, c.recorded};
    EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(JudgeHolder(rec, "here", c.self, c.probe)));
  }
  // This host's name unknown: nothing is of this host.
  LockRecord rec{base::Now(), "", "u", 300, false, here(5000)};
  EXPECT_EQ(static_cast<int>(Holder::kUnknown), static_cast<int>(JudgeHolder(rec, "", self, free)));
}

TEST(ProcessIdentityTest, ThisProcessAndOthers) {
  const ProcessIdentity& self = ProcessIdentity::Self();
  if (self.boot_id.empty() || !self.pid_namespace || !self.start_time) {
    GTEST_SKIP() << "/proc does not tell this process's boot, PID namespace and start time here";
  }
  EXPECT_EQ(testutil::ReadFile("/proc/sys/kernel/random/boot_id"), self.boot_id + "\n");
  struct stat st {};
  ASSERT_EQ(0, ::stat("/proc/self/ns/pid", &st));
  EXPECT_EQ(st.st_ino, *self.pid_namespace);
  EXPECT_EQ(self.start_time, ProbeProcess(::getpid()).start_time);
  EXPECT_TRUE(ProbeProcess(::getpid()).exists);

  // Our parent started no later than we did.
  const ProcessProbe parent = ProbeProcess(::getppid());
  EXPECT_TRUE(parent.exists);
  ASSERT_TRUE(parent.start_time);
  EXPECT_LE(*parent.start_time, *self.start_time);
  // A child that has ended and been waited for leaves its PID free.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
  EXPECT_FALSE(ProbeProcess(child).exists);
  EXPECT_FALSE(ProbeProcess(999999999).exists);
  // No such PID can be asked about: it counts as taken.
  EXPECT_TRUE(ProbeProcess(int64_t{1} << 40).exists);
  EXPECT_TRUE(ProbeProcess(0).exists);
}

TEST(ProcessIdentityTest, StartTimeOfAStatLine) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21 22\n";
  struct Case {
    std::string stat;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"12 (pelmar)" + tail, 987654},
      {"12 (a) b (c d)" + tail, 987654},  // a command name with blanks and parentheses
      {"12 ())" + tail, 987654},
      {"12 (x) S 1 2 3", std::nullopt},  // too short
      {"12 pelmar S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654", std::nullopt},  // no name
      {"12 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 20", std::nullopt},
      {"12 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999999 20", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(c.want, ParseStatStartTime(c.stat));
  }
}

TEST_F(LockTest, ModesConflictAndNameTheHolder) {
  struct Case {
    bool held_exclusive;
    LockMode want;
    bool conflict;
  };
  const Case cases[] = {
      {false, LockMode::kShared, false},
      {false, LockMode::kExclusive, true},
      {true, LockMode::kShared, true},
      {true, LockMode::kExclusive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held_exclusive ? "exclusive" : "shared") + " held, " +
                 (c.want == LockMode::kExclusive ? "exclusive" : "shared") + " wanted");
    const backend::ID held = store(c.held_exclusive, ago(125s));
    LockFailure why;
    base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(*be_, *key_, c.want, settings(), &why);
    if (!c.conflict) {
      ASSERT_TRUE(l.ok()) << l.error().text();
      EXPECT_EQ(LockFailure::kNone, why);
      EXPECT_EQ(2u, locks());
      const backend::ID mine = (*l)->id();
      base::Result<LockRecord> rec = LoadLock(*be_, *key_, mine);
      ASSERT_TRUE(rec.ok());
      EXPECT_EQ(::getpid(), rec->PID);
      EXPECT_EQ(base::FS().HostName(), rec->Hostname);
      EXPECT_EQ(c.want == LockMode::kExclusive, rec->Exclusive);
      EXPECT_FALSE((*l)->Check());
      EXPECT_FALSE((*l)->Release());
      EXPECT_FALSE((*l)->Release());  // idempotent
      EXPECT_FALSE(*be_->Test(backend::kLock, mine));
    } else {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(LockFailure::kConflict, why);
      const std::string text = l.error().text();
      const std::string want = std::string(c.held_exclusive ? "exclusive" : "shared") + " lock " +
                               held.String().substr(0, 8) + " of PID " + std::to_string(::getppid()) +
                               " (user \"someone\", host " + base::Quote(base::FS().HostName()) + "), made 2m";
      EXPECT_NE(std::string::npos, text.find(want)) << text;
      EXPECT_EQ(std::string::npos, text.find("stale")) << text;
    }
    EXPECT_EQ(1u, locks());  // only the holder's
    ASSERT_FALSE(be_->Remove(backend::kLock, held));
  }
}

TEST_F(LockTest, StaleLocks) {
  // A lock of this host whose process is gone is passed over with a note.
  const backend::ID gone = store(true, base::Now(), 999999999);
  LockFailure why;
  base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(*be_, *key_, LockMode::kExclusive, settings(), &why);
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(1u, notes().size());
  EXPECT_NE(std::string::npos, notes()[0].find(gone.String().substr(0, 8))) << notes()[0];
  EXPECT_NE(std::string::npos, notes()[0].find("its process no longer runs on this host; passed over")) << notes()[0];
  l->reset();
  EXPECT_EQ(1u, locks());  // not ours to remove
  ASSERT_FALSE(be_->Remove(backend::kLock, gone));

  // The same lock as an older writer made it, without its boot and PID
  // namespace: the PID may be of another namespace, so it is held.
  const backend::ID unproven = store(true, base::Now(), 999999999, base::FS().HostName(), false);
  l = Lock::Acquire(*be_, *key_, LockMode::kShared, settings(), &why);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(std::string::npos, l.error().text().find(unproven.String().substr(0, 8))) << l.error().text();
  EXPECT_EQ(std::string::npos, l.error().text().find("stale")) << l.error().text();
  ASSERT_FALSE(be_->Remove(backend::kLock, unproven));

  // One that is only old may belong to a process elsewhere that still runs:
  // it blocks, and the message says it is stale and what removes it.
  const backend::ID old = store(false, ago(31min), 77, "elsewhere");
  l = Lock::Acquire(*be_, *key_, LockMode::kExclusive, settings(), &why);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(std::string::npos, l.error().text().find(old.String().substr(0, 8))) << l.error().text();
  EXPECT_NE(std::string::npos, l.error().text().find("stale: not refreshed for over 30m0s")) << l.error().text();
  EXPECT_NE(std::string::npos, l.error().text().find("\"pelmar unlock\" removes stale locks")) << l.error().text();
  // A shared lock does not conflict with it.
  l = Lock::Acquire(*be_, *key_, LockMode::kShared, settings(), &why);
  ASSERT_TRUE(l.ok()) << l.error().text();
}

TEST_F(LockTest, WaitsForTheHolder) {
  const backend::ID held = store(true);
  LockFailure why;
  LockSettings s = settings();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Lock::Acquire(*be_, *key_, LockMode::kShared, s, &why).ok());
  EXPECT_EQ(LockFailure::kConflict, why);

  s.wait = 300ms;
  EXPECT_FALSE(Lock::Acquire(*be_, *key_, LockMode::kShared, s, &why).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  s.wait = 20s;
  std::thread releaser([&] {
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(be_->Remove(backend::kLock, held));
  });
  const auto before = std::chrono::steady_clock::now();
  base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(*be_, *key_, LockMode::kShared, s, &why);
  releaser.join();
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(LockTest, RefreshReplacesTheObject) {
  LockSettings s = settings();
  s.refresh = 50ms;
  LockFailure why;
  base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(*be_, *key_, LockMode::kExclusive, s, &why);
  ASSERT_TRUE(l.ok()) << l.error().text();
  const backend::ID first = (*l)->id();
  base::Time first_time = LoadLock(*be_, *key_, first)->Time;
  std::this_thread::sleep_for(400ms);
  const backend::ID now = (*l)->id();
  EXPECT_NE(first, now);
  EXPECT_FALSE(*be_->Test(backend::kLock, first));
  base::Result<LockRecord> rec = LoadLock(*be_, *key_, now);
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(first_time.Before(rec->Time));
  EXPECT_TRUE(rec->Exclusive);
  EXPECT_LE(locks(), 2u);  // the old one goes right after the new one is in
  EXPECT_FALSE((*l)->Check());
  EXPECT_FALSE((*l)->Release());
  EXPECT_EQ(0u, locks());
  EXPECT_TRUE(notes().empty());
}

// A holder whose lock is gone or could not be kept fresh learns so from
// Check, before it does what the lock was to protect.
TEST_F(LockTest, CheckFailsOnceTheLockIsLost) {
  LockFailure why;
  base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(*be_, *key_, LockMode::kExclusive, settings(), &why);
  ASSERT_TRUE(l.ok());
  ASSERT_FALSE(be_->Remove(backend::kLock, (*l)->id()));  // pelmar unlock --remove-all
  base::Error err = (*l)->Check();
  EXPECT_NE(std::string::npos, err.text().find("has been removed by another process")) << err.text();
  EXPECT_FALSE((*l)->Release());  // already gone: nothing to report
  l->reset();

  testutil::FailingServer fs(*be_);
  LockSettings s = settings();
  s.refresh = 50ms;
  s.stale_after = 1s;
  l = Lock::Acquire(fs, *key_, LockMode::kExclusive, s, &why);
  ASSERT_TRUE(l.ok());
  fs.create_errno = ENOSPC;
  std::this_thread::sleep_for(1100ms);
  err = (*l)->Check();
  EXPECT_NE(std::string::npos, err.text().find("could not be refreshed for")) << err.text();
  ASSERT_FALSE(notes().empty());
  EXPECT_NE(std::string::npos, notes()[0].find("cannot refresh the repository lock")) << notes()[0];
  l->reset();  // before the backend it uses goes
}

// A clock for the lock's refresh timing that stands still until moved.
struct FakeClock {
  std::atomic<int64_t> boot_ns{1000000000000}, wall_ns{1700000000000000000};
  LockClockReading read() const {
    return {std::chrono::nanoseconds(boot_ns.load()), std::chrono::nanoseconds(wall_ns.load())};
  }
  void advance(std::chrono::nanoseconds boot, std::chrono::nanoseconds wall) {
    boot_ns += boot.count();
    wall_ns += wall.count();
  }
};

// A repository whose next store, once asked for, takes ten minutes by the
// fake clock: the process was stopped in the middle of a refresh.
class StallingServer : public testutil::FailingServer {
 public:
  StallingServer(backend::Server& inner, FakeClock& clock) : FailingServer(inner), clock_(clock) {}
  std::atomic<bool> stall{false};
  base::Error Create(backend::Type t, std::string_view data, backend::ID* id) override {
    if (stall.exchange(false)) clock_.advance(10min, 10min);
    return FailingServer::Create(t, data, id);
  }

 private:
  FakeClock& clock_;
};

// Once lost, a lock stays lost: a refresh that finds its old object gone,
// or that comes (or ends) after the stale time by either clock (a stopped
// process, a suspended machine, a wall clock set forward), ends the
// refreshing, and
// Check fails from then on although the repository holds a fresh object
// or time seems to go back.
TEST_F(LockTest, ALostLockStaysLost) {
  struct Case {
    const char* name;
    std::function<void(StallingServer&, FakeClock&, Lock&)> lose;
    std::string why;  // the start of the error's text
  };
  const Case cases[] = {
      {"its object removed",
       [](StallingServer& be, FakeClock&, Lock& l) { ASSERT_FALSE(be.Remove(backend::kLock, l.id())); },
       "the repository lock "},
      {"stopped for the stale time", [](StallingServer&, FakeClock& c, Lock&) { c.advance(10min, 10min); },
       "the repository lock could not be refreshed for 10m0s: other processes may take it for stale"},
      {"suspended (the boot clock went on)", [](StallingServer&, FakeClock& c, Lock&) { c.advance(10min, 0s); },
       "the repository lock could not be refreshed for 10m0s: "},
      {"wall clock set forward", [](StallingServer&, FakeClock& c, Lock&) { c.advance(0s, 10min); },
       "the repository lock could not be refreshed for 10m0s: "},
      {"stopped while it stored a new object", [](StallingServer& be, FakeClock&, Lock&) { be.stall = true; },
       "the repository lock could not be refreshed for 10m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(mu_);
      notes_.clear();
    }
    FakeClock clock;
    StallingServer fs(*be_, clock);
    LockSettings s = settings();
    s.refresh = 20ms;
    s.stale_after = 5min;
    s.clock = [&clock] { return clock.read(); };
    LockFailure why;
    base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(fs, *key_, LockMode::kShared, s, &why);
    ASSERT_TRUE(l.ok()) << l.error().text();
    Lock& lock = **l;
    // Refreshes go through while the clock stands still.
    const int creates = fs.creates;
    ASSERT_TRUE(waitFor([&] { return fs.creates >= creates + 3; }));
    ASSERT_FALSE(lock.Check());

    c.lose(fs, clock, lock);
    ASSERT_TRUE(waitFor([&] { return !notes().empty(); }));
    EXPECT_TRUE(notes()[0].starts_with("the repository lock is lost: " + c.why)) << notes()[0];
    EXPECT_EQ(1u, notes().size());
    // No refresh after that, and no way back.
    const int lost_at = fs.creates;
    clock.boot_ns = 0;
    clock.wall_ns = 0;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(lost_at, fs.creates);
    for (int i = 0; i < 2; i++) {
      base::Error err = i == 0 ? lock.Check() : lock.CheckRecent();
      EXPECT_TRUE(err.Is(ErrLockLost)) << err.text();
      EXPECT_TRUE(err.text().starts_with(c.why)) << err.text();
    }
    EXPECT_LE(locks(), 1u);
    l->reset();
    EXPECT_EQ(0u, locks());  // whatever object it had last goes at the release
  }
}

// Check and CheckRecent go by the last refresh that went through, whether
// or not the ticker has run since: a check right after a stop must not pass
// on a lock whose refresh is overdue. They fail one refresh interval short
// of the stale time.
TEST_F(LockTest, CheckFailsOnceTheRefreshIsOverdue) {
  for (bool recent : {false, true}) {
    SCOPED_TRACE(recent ? "CheckRecent" : "Check");
    FakeClock clock;
    LockSettings s = settings();
    s.refresh = 1h;  // the ticker does not run during the test
    s.stale_after = 2h;
    s.clock = [&clock] { return clock.read(); };
    LockFailure why;
    base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(*be_, *key_, LockMode::kExclusive, s, &why);
    ASSERT_TRUE(l.ok()) << l.error().text();
    auto check = [&] { return recent ? (*l)->CheckRecent() : (*l)->Check(); };
    clock.advance(59min, 59min);
    EXPECT_FALSE(check());
    clock.advance(1min, 1min);
    base::Error err = check();
    EXPECT_TRUE(err.Is(ErrLockLost));
    EXPECT_EQ("the repository lock could not be refreshed for 1h0m0s: other processes may take it for stale",
              err.text());
    clock.advance(-1h, -1h);
    EXPECT_TRUE(check().Is(ErrLockLost));
    EXPECT_TRUE((*l)->Check().Is(ErrLockLost));
    EXPECT_TRUE(*be_->Test(backend::kLock, (*l)->id()));  // still there, but no longer trusted
    l->reset();
    EXPECT_EQ(0u, locks());
  }
}

TEST_F(LockTest, ARepositoryThatCannotBeWritten) {
  testutil::FailingServer fs(*be_);
  for (int e : {EROFS, EACCES, ENOSPC}) {
    fs.create_errno = e;
    LockFailure why;
    base::Result<std::unique_ptr<Lock>> l = Lock::Acquire(fs, *key_, LockMode::kShared, settings(), &why);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(LockFailure::kCannotWrite, why) << l.error().text();
    EXPECT_TRUE(CannotWrite(l.error()));
  }
  fs.create_errno = EIO;
  LockFailure why;
  EXPECT_FALSE(Lock::Acquire(fs, *key_, LockMode::kShared, settings(), &why).ok());
  EXPECT_EQ(LockFailure::kOther, why);
  // A conflict is found before anything is written.
  store(true);
  fs.create_errno = 0;
  const int creates = fs.creates;
  EXPECT_FALSE(Lock::Acquire(fs, *key_, LockMode::kShared, settings(), &why).ok());
  EXPECT_EQ(LockFailure::kConflict, why);
  EXPECT_EQ(creates, fs.creates);
}

}  // namespace
}  // namespace kolvar
