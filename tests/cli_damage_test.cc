// Damaged repositories through the real binary: a backup of unchanged data
// heals a data object that was cut short, emptied or removed, instead of
// referring to the damage again.
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using e2e::Damage;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// A data object of an unchanged file is damaged; the next backup of the same
// source, with the first snapshot as parent or without one, succeeds, and
// its snapshot checks and restores whole.
TEST(HealingBackup, StoresDamagedDataAgain) {
  TempDir dir;
  const std::string src = dir / "src";
  testutil::MakeDirs(src + "/sub");
  const std::string small = testutil::RandomBytes(3000, 1);
  const std::string big = testutil::RandomBytes(1536 * 1024, 2);  // several chunks
  WriteFile(src + "/small", small);
  WriteFile(src + "/big", big);
  WriteFile(src + "/sub/other", "never damaged\n");
  const std::string repo = dir / "repo";
  ASSERT_NO_FATAL_FAILURE(e2e::InitRepo(repo));
  const e2e::Saved first = e2e::Backup(repo, src);
  ASSERT_FALSE(first.id.empty());
  std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo);
  ASSERT_TRUE(key);

  struct Row {
    std::string trace;
    std::string repo;
    std::string out;
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Row> rows;
  std::vector<e2e::Invocation> backups;
  for (const char* victim : {"src/small", "src/big"}) {
    for (Damage d : {Damage::kTruncate, Damage::kEmpty, Damage::kDelete}) {
      for (bool with_parent : {true, false}) {
        const std::string trace = std::string(victim) + " " + e2e::DamageName(d) +
                                  (with_parent ? ", with parent" : ", without parent");
        SCOPED_TRACE(trace);
        const TempDir& tmp = *dirs.emplace_back(std::make_unique<TempDir>());
        const std::string copy = tmp / "repo";
        ASSERT_NO_FATAL_FAILURE(e2e::CopyTree(repo, copy));
        const std::string object = e2e::ObjectFileOf(copy, *key, first.id, victim);
        ASSERT_FALSE(object.empty());
        ASSERT_NO_FATAL_FAILURE(e2e::DamageFile(object, d));
        rows.push_back({trace, copy, tmp / "out"});
        std::vector<std::string> args = {"backup", src};
        if (with_parent) args.push_back(first.id);
        backups.push_back({copy, args});
      }
    }
  }

  const std::vector<RunResult> saved = e2e::PelmarAll(backups);
  std::vector<e2e::Invocation> checks;
  std::vector<e2e::Invocation> restores;
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].trace);
    ASSERT_EQ(0, saved[i].status) << saved[i].err;
    EXPECT_EQ("", saved[i].err);
    const std::string id = e2e::SavedBy(saved[i]).id;
    ASSERT_FALSE(id.empty());
    checks.push_back({rows[i].repo, {"fsck", id}});
    restores.push_back({rows[i].repo, {"restore", id, rows[i].out}});
  }
  const std::vector<RunResult> checked = e2e::PelmarAll(checks);
  const std::vector<RunResult> restored = e2e::PelmarAll(restores);
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].trace);
    EXPECT_EQ(0, checked[i].status) << checked[i].err;
    EXPECT_EQ("", checked[i].err);
    EXPECT_EQ(0, restored[i].status) << restored[i].err;
    EXPECT_EQ("", restored[i].err);
    EXPECT_EQ(small, testutil::ReadFile(rows[i].out + "/src/small"));
    EXPECT_EQ(big, testutil::ReadFile(rows[i].out + "/src/big"));
    EXPECT_EQ("never damaged\n", testutil::ReadFile(rows[i].out + "/src/sub/other"));
  }
}

}  // namespace
