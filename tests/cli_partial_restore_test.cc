// Label: concurrent
// Partial restores and dump through the real binary: a table of --include
// and --exclude patterns against a small snapshot (what is restored, and
// that the directories leading to an included entry keep their metadata),
// and dump of files byte for byte, with its refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;


// Every path below `root`, relative to it, directories included.
void Paths(const std::string& root, const std::string& rel, std::set<std::string>* out) {
  // An empty rel stands for root itself, which keeps a leading slash out of the collected paths.
  for (const std::string& name : e2e::ListDir(rel.empty() ? root : root + "/" + rel)) {
    const std::string p = rel.empty() ? name : rel + "/" + name;
    out->insert(p);
    struct stat st;
    // lstat does not follow links, so a symlink to a directory is listed but not entered.
    if (lstat((root + "/" + p).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Paths(root, p, out);
  }
}

// Returns a set, so the order in which directories are listed does not affect comparisons.
std::set<std::string> Paths(const std::string& root) {
  std::set<std::string> out;
  Paths(root, "", &out);
  return out;
}

// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type, so the
// result compares directly with a chmod value.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// One source tree, repository and snapshot serve the whole suite. Tests must leave them unchanged
// and write only to target names of their own below tmp_, as r0, x1 and bad1 do; otherwise the
// result would depend on the order of the tests.
class PartialRestore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    const std::string me = *tmp_ / "me";
    for (const char* d : {"src/lib", "docs/img", "empty"}) testutil::MakeDirs(me + "/" + d);
    WriteFile(me + "/src/main.c", "int main() {}\n");
    WriteFile(me + "/src/main.o", "object");
    WriteFile(me + "/src/lib/util.c", "util");
    WriteFile(me + "/docs/readme.md", "# readme\n");
    WriteFile(me + "/docs/img/logo.png", "png");
    WriteFile(me + "/notes.txt", "notes");
    WriteFile(me + "/empty.txt", "");
    symlink("notes.txt", (me + "/link").c_str());
    // 12 MiB of content, enough to be stored in more than one chunk, which the dump test confirms.
    // The bytes are kept in memory to compare with later.
    big_ = new std::string(testutil::RandomBytes(12 << 20, 99));
    WriteFile(me + "/big.bin", *big_);
    // Modes are set with chmod, which the umask does not alter, and before the backup so that the
    // snapshot records them. The four values differ from each other and from the usual 0755, so a
    // directory restored with default or mixed-up metadata is noticed.
    chmod((me + "/src").c_str(), 0750);
    chmod((me + "/src/lib").c_str(), 0705);
    chmod((me + "/docs").c_str(), 0711);
    chmod(me.c_str(), 0751);
    e2e::InitRepo(repo());
    // Tests that use this ID first assert that it is not empty; the others name the snapshot
    // "latest".
    snapshot_ = new std::string(e2e::SavedID(e2e::Pelmar(repo(), {"backup", me})));
  }
  static void TearDownTestSuite() {
    delete snapshot_;
    delete big_;
    delete tmp_;
  }
  // Needs tmp_, so it can be called only between the suite's setup and teardown.
  static std::string repo() { return *tmp_ / "repo"; }

  static TempDir* tmp_;
  static std::string* snapshot_;
  static std::string* big_;
};
TempDir* PartialRestore::tmp_;
std::string* PartialRestore::snapshot_;
std::string* PartialRestore::big_;

TEST_F(PartialRestore, PatternsSelectWhatIsRestored) {
  ASSERT_FALSE(snapshot_->empty());
  // Snapshot paths start with the name of the directory backed up, so "me" is listed itself and
  // put before each path found below it.
  std::set<std::string> everything = {"me"};
  for (const std::string& p : Paths(*tmp_ / "me")) everything.insert("me/" + p);

  // An empty want stands for the whole tree. A row that expects nothing restored therefore has to
  // set none_matched.
  struct Case {
    std::vector<std::string> options;
    std::set<std::string> want;  // empty: everything
    bool none_matched = false;
  };
  const std::set<std::string> docs = {"me", "me/docs", "me/docs/readme.md", "me/docs/img", "me/docs/img/logo.png"};
  // An exclusion wins over an inclusion and takes all below it along: with "*.c" included and
  // "lib" excluded, util.c is gone although it matches. Excluding "*.png" removes only the file,
  // so me/docs/img comes back as an empty directory.
  const Case cases[] = {
      {{"--include", "me/src/main.c"}, {"me", "me/src", "me/src/main.c"}},
      {{"--include", "*.c"}, {"me", "me/src", "me/src/main.c", "me/src/lib", "me/src/lib/util.c"}},
      {{"--include", "me/docs"}, docs},
      {{"--include=me/docs/"}, docs},
      {{"--include", "docs"}, docs},
      {{"--include", "me/docs", "--exclude", "*.png"}, {"me", "me/docs", "me/docs/readme.md", "me/docs/img"}},
      {{"--include", "me/src/**"}, {"me", "me/src", "me/src/main.c", "me/src/main.o", "me/src/lib", "me/src/lib/util.c"}},
      {{"--include", "*.c", "--exclude", "lib"}, {"me", "me/src", "me/src/main.c"}},
      {{"--include", "*.c", "--include", "notes.txt"}, {"me", "me/src", "me/src/main.c", "me/src/lib",
                                                         "me/src/lib/util.c", "me/notes.txt"}},
      {{"--include", "me"}, {}},
      {{"--include", "empty"}, {"me", "me/empty"}},
      {{"--include", "link"}, {"me", "me/link"}},
      // The path starts with the top name: a pattern for the path below it
      // matches nothing.
      {{"--include", "src/main.c"}, {}, true},
      {{"--include", "nothing"}, {}, true},
  };
  std::vector<e2e::Invocation> runs;
  for (size_t i = 0; i < std::size(cases); i++) {
    // Each run restores into its own directory, numbered like its row, so that runs cannot mix
    // their files.
    std::vector<std::string> args = {"restore", *snapshot_, *tmp_ / ("r" + std::to_string(i))};
    args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
    runs.push_back({repo(), args});
  }
  // Exclusions alone.
  runs.push_back({repo(), {"--exclude", "src", "restore", *snapshot_, *tmp_ / "x1"}});
  // The two extra runs follow the table, so their results are at std::size(cases) and the index
  // after it. Between them they put --exclude before the command word and after its arguments.
  runs.push_back({repo(), {"restore", "latest", *tmp_ / "x2", "--exclude", "me/docs/*", "--exclude=*.bin"}});
  std::vector<RunResult> results = e2e::PelmarAll(runs);

  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    std::string joined;
    for (const auto& a : c.options) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    const RunResult& r = results[i];
    const std::string target = *tmp_ / ("r" + std::to_string(i));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("restoring ", r.out.substr(0, 10));
    // Matching nothing is not a failure: the status checked above is still 0, with a message on
    // stderr and an empty target.
    if (c.none_matched) {
      EXPECT_EQ("no entry of the snapshot matches the --include patterns\n", r.err);
      EXPECT_EQ(std::set<std::string>{}, Paths(target));
      continue;
    }
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.want.empty() ? everything : c.want, Paths(target));
    // Directories that lead to what was included keep their own metadata.
    EXPECT_EQ(0751u, ModeOf(target + "/me"));
    for (const auto& [dir, mode] : std::vector<std::pair<std::string, mode_t>>{
             {"me/src", 0750}, {"me/src/lib", 0705}, {"me/docs", 0711}}) {
      // Only directories this row restored have a mode to check; the loop goes over all three for
      // every row.
      if (Paths(target).contains(dir)) {
        EXPECT_EQ(mode, ModeOf(target + "/" + dir)) << dir;
      }
    }
    if (Paths(target).contains("me/src/main.c")) {
      EXPECT_EQ("int main() {}\n", testutil::ReadFile(target + "/me/src/main.c"));
    }
  }
  std::set<std::string> want;
  for (const std::string& p : everything) {
    // Excluding "src" removes the directory and everything below it.
    if (p != "me/src" && !p.starts_with("me/src/")) want.insert(p);
  }
  EXPECT_EQ(want, Paths(*tmp_ / "x1")) << results[std::size(cases)].err;
  want.clear();
  for (const std::string& p : everything) {
    if (!p.starts_with("me/docs/") && p != "me/big.bin") want.insert(p);
  }
  EXPECT_EQ(want, Paths(*tmp_ / "x2")) << results[std::size(cases) + 1].err;
}

TEST_F(PartialRestore, RefusesBadPatternsAndOptionsBeforeAnyWork) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A refused value gives one message. A missing value or an unknown option gives a second line,
  // in which the argument that stopped the parser is taken for the command word.
  const Case cases[] = {
      {{"restore", "latest", *tmp_ / "bad1", "--include", "[a-"},
       "invalid value \"[a-\" for --include: unterminated [ (a character class needs its closing ])\n"},
      {{"restore", "latest", *tmp_ / "bad2", "--exclude", "a//b"},
       "invalid value \"a//b\" for --exclude: empty name between slashes\n"},
      {{"restore", "latest", *tmp_ / "bad3", "--include"},
       "option --include needs a value\nunknown command: \"--include\"\n"},
      {{"restore", "latest", *tmp_ / "bad4", "--exclude-caches"},
       "unknown option --exclude-caches\nunknown command: \"--exclude-caches\"\n"},
      {{"dump", "latest", "me/notes.txt", "--include", "x"},
       "unknown option --include\nunknown command: \"--include\"\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    testutil::RunOptions o;
    o.env["KOLVAR_REPOSITORY"] = repo();
    RunResult r = testutil::RunPelmar(c.args, o);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
  }
  // The patterns are checked before the restore starts, so not even the target directory may
  // exist.
  for (const char* d : {"bad1", "bad2", "bad3", "bad4"}) EXPECT_FALSE(testutil::Exists(*tmp_ / d));
}

TEST_F(PartialRestore, DumpWritesOneFileByteForByte) {
  ASSERT_FALSE(snapshot_->empty());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Dump accepts a shortened ID, here six characters, and ignores a leading slash, doubled slashes
  // and "." in the path. The empty file must give empty output and still succeed.
  const Case cases[] = {
      {{"dump", *snapshot_, "me/big.bin"}, *big_},
      {{"dump", "latest", "me/src/main.c"}, "int main() {}\n"},
      {{"dump", snapshot_->substr(0, 6), "/me//src/./lib/util.c"}, "util"},
      {{"dump", "latest", "me/empty.txt"}, ""},
  };
  std::vector<e2e::Invocation> runs;
  for (const Case& c : cases) runs.push_back({repo(), c.args});
  std::vector<RunResult> results = e2e::PelmarAll(runs);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].args[2]);
    EXPECT_EQ(0, results[i].status) << results[i].err;
    EXPECT_EQ("", results[i].err);
    EXPECT_EQ(cases[i].out.size(), results[i].out.size());
    // Comparing inside EXPECT_TRUE keeps 12 MiB of random bytes out of the failure message; the
    // sizes are reported by the line above.
    EXPECT_TRUE(cases[i].out == results[i].out);
  }
  // The big file is really stored in several chunks.
  std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo());
  // Opens the repository in this process and walks from the snapshot's top tree through "me" to
  // big.bin, to count the entries of its content list. With fewer than two, the comparison above
  // would not show that dump joins chunks in order.
  auto be = backend::OpenLocal(repo());
  ASSERT_TRUE(key && be.ok());
  kolvar::ContentHandler ch(**be, *key);
  auto sn = ch.LoadSnapshot(*backend::ParseID(*snapshot_));
  ASSERT_TRUE(sn.ok());
  auto top = kolvar::LoadTree(ch, (*sn)->Content);
  auto me = (*top)->Find("me");
  auto tree = kolvar::LoadTree(ch, (*me)->Subtree);
  auto big = (*tree)->Find("big.bin");
  ASSERT_TRUE(big.ok());
  EXPECT_GE((*big)->Content->size(), 2u);
}

TEST_F(PartialRestore, DumpRefusesWhatIsNoFile) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string prefix = "error executing command \"dump\": ";
  // The path is followed name by name and the message gives the part where it stopped:
  // "src/main.c" fails at "src", and "me/notes.txt/x" at "me/notes.txt", which is a file. A
  // symlink is refused and not followed, even though its target is a file in the same snapshot.
  const Case cases[] = {
      {{"dump", "latest", "me/src"}, prefix + "\"me/src\" is a directory, not a file\n"},
      {{"dump", "latest", "me"}, prefix + "\"me\" is a directory, not a file\n"},
      {{"dump", "latest", "me/nope"}, prefix + "\"me/nope\" is not in the snapshot\n"},
      {{"dump", "latest", "src/main.c"}, prefix + "\"src\" is not in the snapshot\n"},
      {{"dump", "latest", "me/notes.txt/x"}, prefix + "\"me/notes.txt\" is not a directory\n"},
      {{"dump", "latest", "me/link"}, prefix + "\"me/link\" is a symlink, not a file\n"},
      {{"dump", "latest", "/"}, prefix + "\"/\" names no entry\n"},
      {{"dump", "latest"}, prefix + "usage: dump ID PATH\n"},
      {{"dump", "ffff", "me/notes.txt"}, prefix + "invalid id \"ffff\": no ID found\n"},
  };
  std::vector<e2e::Invocation> runs;
  for (const Case& c : cases) runs.push_back({repo(), c.args});
  std::vector<RunResult> results = e2e::PelmarAll(runs);
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string joined;
    for (const auto& a : cases[i].args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(1, results[i].status);
    // Nothing may reach stdout on a refusal, since a caller would take it for file content.
    EXPECT_EQ("", results[i].out);
    EXPECT_EQ(cases[i].err, results[i].err);
  }
}

}  // namespace
