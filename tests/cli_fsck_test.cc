// The fsck command through the real binary: arguments, a sound repository,
// every kind of damage to a data, tree or map object, and snapshot records
// made through the library that name a map lacking a blob, or no map or
// top tree at all.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/local.h"
#include "base/strings.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/snapshot.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using e2e::Damage;
using e2e::Pelmar;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// One repository made once: snapshot "one" of one/{a,sub/b} and snapshot
// "two" of two/{x,deep/er/y}, with no content in common.
class Fsck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testutil::MakeDirs(*dir_ / "one/sub");
    WriteFile(*dir_ / "one/a", "first snapshot, a\n");
    WriteFile(*dir_ / "one/sub/b", "first snapshot, b\n");
    testutil::MakeDirs(*dir_ / "two/deep/er");
    WriteFile(*dir_ / "two/x", "second snapshot, x\n");
    WriteFile(*dir_ / "two/deep/er/y", "second snapshot, y\n");
    e2e::InitRepo(repo());
    one_ = new std::string(e2e::Backup(repo(), *dir_ / "one").id);
    two_ = new std::string(e2e::Backup(repo(), *dir_ / "two").id);
    key_ = e2e::UnlockRepo(repo());
  }
  static void TearDownTestSuite() {
    key_.reset();
    delete one_;
    delete two_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(one_->empty());
    ASSERT_FALSE(two_->empty());
    ASSERT_TRUE(key_);
  }

  static std::string repo() { return *dir_ / "repo"; }

  // A copy of the repository in `tmp`, to damage.
  static std::string Copy(const TempDir& tmp) {
    const std::string copy = tmp / "repo";
    e2e::CopyTree(repo(), copy);
    return copy;
  }

  static TempDir* dir_;
  static std::string* one_;
  static std::string* two_;
  static std::shared_ptr<kolvar::Key> key_;
};

TempDir* Fsck::dir_;
std::string* Fsck::one_;
std::string* Fsck::two_;
std::shared_ptr<kolvar::Key> Fsck::key_;

// One fsck run and what it must give: success without any output, or exit
// status 1 with the command's error report naming `failure`.
struct Check {
  std::string trace;
  std::string repo;
  std::vector<std::string> args;
  std::string failure;  // empty: the check passes
};

// Runs the checks at once and compares each outcome.
void RunChecks(const std::vector<Check>& checks) {
  std::vector<e2e::Invocation> runs;
  for (const Check& c : checks) {
    std::vector<std::string> argv = {"fsck"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    runs.push_back({c.repo, argv});
  }
  const std::vector<RunResult> results = e2e::PelmarAll(runs);
  for (size_t i = 0; i < checks.size(); i++) {
    const Check& c = checks[i];
    const RunResult& r = results[i];
    SCOPED_TRACE(c.trace + ": fsck " + (c.args.empty() ? std::string() : c.args[0]));
    EXPECT_EQ("", r.out);
    if (c.failure.empty()) {
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("error executing command \"fsck\": " + c.failure + "\n", r.err);
    }
  }
}

TEST_F(Fsck, SoundRepositoryPasses) {
  // By full ID, by prefix, all, and several words (which check all).
  RunChecks({
      {"full ID", repo(), {*one_}, ""},
      {"prefix", repo(), {two_->substr(0, 8)}, ""},
      {"all", repo(), {"all"}, ""},
      {"two words", repo(), {"no", "such-ids"}, ""},
  });
}

TEST_F(Fsck, Arguments) {
  TempDir tmp;
  const std::string empty = tmp / "empty";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(empty));
  RunChecks({
      {"no snapshots", empty, {"all"}, ""},
      {"no argument", empty, {}, "usage: fsck [all|snapshot-id]"},
      {"unknown ID", empty, {"abcd"}, "invalid id \"abcd\": no ID found"},
  });
}

// Every kind of damage to the deepest object of each type in snapshot "two"
// is found by checking that snapshot and by checking all; snapshot "one",
// which shares nothing with it, still passes.
TEST_F(Fsck, FindsDamagedObjects) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Check> checks;
  for (const std::string object : {"two/deep/er/y", "two/deep/er", "map"}) {
    for (Damage d : {Damage::kFlipByte, Damage::kTruncate, Damage::kDelete}) {
      const std::string trace = object + " " + e2e::DamageName(d);
      SCOPED_TRACE(trace);
      const TempDir& tmp = *dirs.emplace_back(std::make_unique<TempDir>());
      const std::string copy = Copy(tmp);
      ASSERT_FALSE(HasFailure());
      const std::string victim = e2e::ObjectFileOf(copy, *key_, *two_, object);
      ASSERT_FALSE(victim.empty());
      ASSERT_NO_FATAL_FAILURE(e2e::DamageFile(victim, d));

      std::string want = d == Damage::kDelete ? "open " + victim + ": No such file or directory"
                                              : "wrong data returned by backend, checksum does not match";
      // The report names where the damaged object belongs and what it is.
      const std::string sid = base::BaseName(victim);
      if (object == "two/deep/er/y") want = "file \"two/deep/er/y\", data object " + sid + ": " + want;
      if (object == "two/deep/er") want = "directory \"two/deep/er\", tree object " + sid + ": " + want;
      checks.push_back({trace, copy, {*two_}, want});
      checks.push_back({trace, copy, {"all"}, want});
      checks.push_back({trace, copy, {*one_}, ""});
    }
  }
  RunChecks(checks);
}

// Snapshot records, written through the library, that point at a map lacking
// one of the snapshot's blobs, or that lack the map or the top tree.
TEST_F(Fsck, FindsIncompleteSnapshots) {
  enum class Change { kDropData, kDropTree, kNoMap, kNoContent };
  const std::pair<Change, const char*> changes[] = {
      {Change::kDropData, "map without a data blob"},
      {Change::kDropTree, "map without a tree"},
      {Change::kNoMap, "no map"},
      {Change::kNoContent, "no top tree"},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Check> checks;
  for (const auto& [change, trace] : changes) {
    SCOPED_TRACE(trace);
    const TempDir& tmp = *dirs.emplace_back(std::make_unique<TempDir>());
    const std::string copy = Copy(tmp);
    ASSERT_FALSE(HasFailure());
    auto be = backend::OpenLocal(copy);
    ASSERT_TRUE(be.ok()) << be.error().text();
    kolvar::ContentHandler ch(**be, *key_);
    auto sid = backend::ParseID(*two_);
    ASSERT_TRUE(sid.ok());
    auto sn = kolvar::LoadSnapshot(ch, *sid);
    ASSERT_TRUE(sn.ok()) << sn.error().text();
    auto bl = kolvar::LoadBlobList(ch, (*sn)->Map);
    ASSERT_TRUE(bl.ok()) << bl.error().text();

    // The blob to leave out: the data of two/deep/er/y or the tree of
    // two/deep/er, known by the name of its object file.
    std::string dropped_name;
    if (change == Change::kDropData) dropped_name = e2e::ObjectFileOf(copy, *key_, *two_, "two/deep/er/y");
    if (change == Change::kDropTree) dropped_name = e2e::ObjectFileOf(copy, *key_, *two_, "two/deep/er");
    dropped_name = base::BaseName(dropped_name);
    backend::ID dropped;
    auto reduced = kolvar::NewBlobList();
    for (const kolvar::Blob& b : (*bl)->Records()) {
      if (b.Storage.String() == dropped_name) {
        dropped = b.ID;
        continue;
      }
      reduced->Insert(b);
    }

    kolvar::Snapshot record = **sn;
    std::string want;
    if (change == Change::kDropData || change == Change::kDropTree) {
      ASSERT_TRUE(dropped.present());
      ASSERT_EQ((*bl)->Len() - 1, reduced->Len());
      auto map = ch.SaveJSON(backend::kMap, *reduced);
      ASSERT_TRUE(map.ok()) << map.error().text();
      record.Map = map->Storage;
      want = std::string(change == Change::kDropData ? "file \"two/deep/er/y\"" : "directory \"two/deep/er\"") +
             ": Storage ID " + dropped.String() + " not found";
    } else if (change == Change::kNoMap) {
      record.Map = backend::ID();
    } else {
      record.Content = backend::ID();
    }
    // Stored again until its ID sorts after snapshot "two" (checks run in
    // ID order), so that a check of all that shared one blob list between
    // snapshots would have two's complete map at hand when it comes to this
    // one. A fresh handler each time, or the second save finds the first.
    std::string id;
    // Each attempt succeeds with the probability that a random ID sorts
    // after two's, so allow for a "two" that sorts very late.
    for (int attempt = 0; attempt < 200000 && id.empty(); attempt++) {
      kolvar::ContentHandler fresh(**be, *key_);
      auto saved = fresh.SaveJSON(backend::kSnapshot, record);
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      if (saved->Storage.String() > *two_) {
        id = saved->Storage.String();
      } else {
        ASSERT_FALSE((*be)->Remove(backend::kSnapshot, saved->Storage));
      }
    }
    ASSERT_FALSE(id.empty());
    if (change == Change::kNoMap) want = "snapshot " + id + " has no map";
    if (change == Change::kNoContent) want = "snapshot " + id + " has no content";

    checks.push_back({trace, copy, {id}, want});
    checks.push_back({trace, copy, {"all"}, want});
  }
  RunChecks(checks);
}

}  // namespace
