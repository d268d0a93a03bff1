// Exclusions of the backup command through the real binary: a table of
// patterns and options against a small tree (what is stored, what is left
// out, how many the summary counts), pattern files, cache directory tags,
// other file systems, files that are never opened, and bad input refused
// before any work.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "backend/local.h"
#include "cmd/pelmar/selection.h"
#include "tests/backup_listing.h"
#include "tests/e2e_util.h"
#include "tests/open_watch.h"
#include "tests/test_util.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// The tree, named "tree" at the top of every listing.
void MakeTree(const std::string& t) {
  for (const char* d : {"src/lib", "build/sub", "docs", "cache/deep", "notcache", ".git", "a/x/y/b"}) {
    testutil::MakeDirs(t + "/" + d);
  }
  for (const char* f : {"src/main.c", "src/main.o", "src/lib/util.c", "src/lib/util.o", "build/out.bin",
                        "build/sub/x", "docs/readme.md", "docs/build", "cache/blob", "cache/deep/more",
                        "notcache/data", ".git/config", "a[1].txt", "tmp.log", "a/b", "a/x/y/b/z", "é.txt"}) {
    WriteFile(t + "/" + f, std::string("content of ") + f);
  }
  WriteFile(t + "/cache/CACHEDIR.TAG", std::string(pelmar::kCacheDirSignature) + "\n# made by a tool\n");
  // Not the signature: not a cache.
  WriteFile(t + "/notcache/CACHEDIR.TAG", "Signature: 0000\n");
}


std::set<std::string> StoredPaths(const std::string& repo, const std::string& id) {
  std::set<std::string> paths;
  std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo);
  auto be = backend::OpenLocal(repo);
  auto sid = backend::ParseID(id);
  if (!key || !be.ok() || !sid.ok()) return paths;
  for (const auto& [path, what] : testutil::snapshotListing(**be, *key, *sid)) paths.insert(path);
  return paths;
}

// Every path of the tree on disk except those at or below `left_out`.
std::set<std::string> Without(const std::set<std::string>& all, const std::vector<std::string>& left_out) {
  std::set<std::string> out;
  for (const std::string& p : all) {
    bool gone = false;
    for (const std::string& l : left_out) gone = gone || p == l || p.starts_with(l + "/");
    if (!gone) out.insert(p);
  }
  return out;
}

TEST(Exclude, PatternsAgainstATree) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string tree = tmp / "tree";
  e2e::InitRepo(repo);
  MakeTree(tree);
  WriteFile(tmp / "patterns", "# object files\n*.o\n\n   \n  /docs  \r\n# /src\n");
  std::set<std::string> all;
  for (const auto& [path, what] : testutil::diskListing(tree, "tree")) all.insert(path);

  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> left_out;  // paths of the listing, top name first
  };
  const Case cases[] = {
      {{}, {}},
      {{"--exclude", "*.o"}, {"tree/src/main.o", "tree/src/lib/util.o"}},
      {{"--exclude=src/*.o"}, {"tree/src/main.o"}},
      {{"--exclude", "/src/*.o"}, {"tree/src/main.o"}},
      {{"--exclude", "build"}, {"tree/build", "tree/docs/build"}},
      {{"--exclude", "build/"}, {"tree/build"}},
      {{"--exclude", "/build"}, {"tree/build"}},
      {{"--exclude", "**/lib"}, {"tree/src/lib"}},
      {{"--exclude", "src/**"}, {"tree/src/main.c", "tree/src/main.o", "tree/src/lib"}},
      {{"--exclude", "a/**/b"}, {"tree/a/b", "tree/a/x/y/b"}},
      {{"--exclude", "?.txt"}, {"tree/é.txt"}},
      {{"--exclude", "a[[]1].txt"}, {"tree/a[1].txt"}},
      {{"--exclude", "a\\[1\\].txt"}, {"tree/a[1].txt"}},
      {{"--exclude", ".*"}, {"tree/.git"}},
      {{"--exclude", "[!a-z]*"},
       {"tree/.git", "tree/é.txt", "tree/cache/CACHEDIR.TAG", "tree/notcache/CACHEDIR.TAG"}},
      {{"--exclude", "*.log", "--exclude", "docs"}, {"tree/tmp.log", "tree/docs"}},
      {{"--exclude", "tree"}, {}},  // the target itself is never excluded
      {{"--exclude", "nothing-matches"}, {}},
      {{"--exclude-caches"}, {"tree/cache"}},
      {{"--exclude-file", tmp / "patterns"}, {"tree/src/main.o", "tree/src/lib/util.o", "tree/docs"}},
      {{"--exclude-file", tmp / "patterns", "--exclude-caches", "--exclude", "a"},
       {"tree/src/main.o", "tree/src/lib/util.o", "tree/docs", "tree/cache", "tree/a"}},
  };
  std::vector<e2e::Invocation> runs;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"backup", tree};
    args.insert(args.end(), c.options.begin(), c.options.end());
    runs.push_back({repo, args});
  }
  std::vector<RunResult> results = e2e::PelmarAll(runs);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    const RunResult& r = results[i];
    std::string joined;
    for (const auto& a : c.options) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    const std::string id = e2e::SavedID(r);
    EXPECT_EQ("", r.err);
    if (id.empty()) continue;
    EXPECT_EQ(Without(all, c.left_out), StoredPaths(repo, id));
    const std::string count = "entries excluded: " + std::to_string(c.left_out.size()) + "\n";
    if (c.options.empty()) {
      // Without the options the output is what it always was.
      EXPECT_EQ(std::string::npos, r.out.find("excluded")) << r.out;
    } else {
      EXPECT_NE(std::string::npos, r.out.find("\n" + count + "\nsnapshot ")) << r.out;
    }
  }
}

// An excluded file is never opened, and so cannot fail the backup however
// unreadable it is; nothing below an excluded directory is opened either.
TEST(Exclude, ExcludedFilesAreNeverOpened) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string tree = tmp / "tree";
  e2e::InitRepo(repo);
  testutil::MakeDirs(tree + "/private");
  WriteFile(tree + "/keep", "keep");
  WriteFile(tree + "/secret.key", "secret");
  WriteFile(tree + "/private/also", "also");
  ASSERT_EQ(0, chmod((tree + "/secret.key").c_str(), 0));
  ASSERT_EQ(0, chmod((tree + "/private/also").c_str(), 0));

  testutil::OpenWatch watch(tree);
  RunResult r = e2e::Pelmar(repo, {"backup", tree, "--exclude", "*.key", "--exclude", "private"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(std::set<std::string>{"keep"}, watch.OpenedFiles());
  EXPECT_EQ((std::set<std::string>{"tree", "tree/keep"}), StoredPaths(repo, e2e::SavedID(r)));

  // Without the exclusions (and when not root) the unreadable file fails it.
  if (geteuid() != 0) {
    r = e2e::Pelmar(repo, {"backup", tree});
    EXPECT_EQ(1, r.status);
  }
}

// Everything below a mount point is another file system.
TEST(Exclude, OneFileSystem) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string tree = tmp / "tree";
  e2e::InitRepo(repo);
  testutil::MakeDirs(tree + "/mnt");
  WriteFile(tree + "/here", "here");
  if (mount("pelmar-test", (tree + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{tree + "/mnt"};
  testutil::MakeDirs(tree + "/mnt/d");
  WriteFile(tree + "/mnt/d/there", "there");

  RunResult r = e2e::Pelmar(repo, {"backup", tree, "--one-file-system"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\nentries excluded: 1\n")) << r.out;
  EXPECT_EQ((std::set<std::string>{"tree", "tree/here"}), StoredPaths(repo, e2e::SavedID(r)));
  r = e2e::Pelmar(repo, {"backup", tree});
  EXPECT_EQ((std::set<std::string>{"tree", "tree/here", "tree/mnt", "tree/mnt/d", "tree/mnt/d/there"}),
            StoredPaths(repo, e2e::SavedID(r)));
  // Backing up the mounted file system itself takes all of it.
  r = e2e::Pelmar(repo, {"backup", tree + "/mnt", "--one-file-system"});
  EXPECT_EQ((std::set<std::string>{"mnt", "mnt/d", "mnt/d/there"}), StoredPaths(repo, e2e::SavedID(r)));
}

// Bad input is refused with status 1 before anything is read or stored; the
// option errors come even before the password is asked for.
TEST(Exclude, BadInputIsRefusedBeforeAnyWork) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string tree = tmp / "tree";
  e2e::InitRepo(repo);
  testutil::MakeDirs(tree);
  WriteFile(tree + "/f", "f");
  WriteFile(tmp / "bad-patterns", "ok\n\n[a-\n");
  testutil::MakeDirs(tmp / "a-directory");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string unterminated = "unterminated [ (a character class needs its closing ])";
  const Case cases[] = {
      {{"backup", tree, "--exclude", "[a-"}, "invalid value \"[a-\" for --exclude: " + unterminated + "\n"},
      {{"--exclude=x/[", "backup", tree}, "invalid value \"x/[\" for --exclude: " + unterminated + "\n"},
      {{"backup", tree, "--exclude", ""}, "invalid value \"\" for --exclude: empty pattern\n"},
      {{"backup", tree, "--exclude-file", tmp / "missing"},
       "invalid value \"" + tmp / "missing" + "\" for --exclude-file: open " + tmp / "missing" +
           ": No such file or directory\n"},
      {{"backup", tree, "--exclude-file", tmp / "a-directory"},
       "invalid value \"" + tmp / "a-directory" + "\" for --exclude-file: read " + tmp / "a-directory" +
           ": Is a directory\n"},
      {{"backup", tree, "--exclude-file", tmp / "bad-patterns"},
       "invalid value \"" + tmp / "bad-patterns" + "\" for --exclude-file: line 3 (\"[a-\"): " + unterminated +
           "\n"},
      // The parser's messages as for any option.
      {{"backup", tree, "--exclude"}, "option --exclude needs a value\nunknown command: \"--exclude\"\n"},
      {{"backup", tree, "--include", "x"}, "unknown option --include\nunknown command: \"--include\"\n"},
      {{"backup", tree, "--exclude-caches=yes"},
       "option --exclude-caches takes no value\nunknown command: \"--exclude-caches=yes\"\n"},
      {{"ls", "latest", "--exclude", "x"}, "unknown option --exclude\nunknown command: \"--exclude\"\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    // No password: a run that got as far as asking for one would say so.
    testutil::RunOptions o;
    o.env["KOLVAR_REPOSITORY"] = repo;
    RunResult r = testutil::RunPelmar(c.args, o);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
  }
  EXPECT_TRUE(e2e::ObjectFiles(repo, "snapshots").empty());
  EXPECT_TRUE(e2e::ObjectFiles(repo, "data").empty());
}

TEST(Exclude, PatternFile) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"*.o\n", {"*.o"}},
      {"*.o", {"*.o"}},
      {"# comment\n  # indented comment\n\n\t\nbuild/\r\n  spaced  \n", {"build/", "spaced"}},
      {"a\\#b\n", {"a\\#b"}},
  };
  for (const auto& [text, want] : cases) {
    base::Result<std::vector<pelmar::Pattern>> got = pelmar::ParsePatternFile(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    std::vector<std::string> texts;
    for (const pelmar::Pattern& p : *got) texts.push_back(p.text());
    EXPECT_EQ(want, texts) << text;
  }
  EXPECT_EQ("line 2 (\"x//y\"): empty name between slashes", pelmar::ParsePatternFile("ok\nx//y\n").error().text());
}

TEST(Exclude, RelativeTo) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/home/me", "/home/me/src/a.c", "src/a.c"},
      {"/", "/etc/fstab", "etc/fstab"},
      {".", "src/a.c", "src/a.c"},
      {"..", "../x", "x"},
      {"dir", "dir/x", "x"},
      {"dir", "dirx/y", "dirx/y"},
      {"/a/b", "/a/b", "/a/b"},
  };
  for (const auto& [base, path, want] : cases) EXPECT_EQ(want, pelmar::RelativeTo(base, path)) << base << " " << path;
}

// The tag is looked for in the directory `name` below an open directory,
// each opened relative to the one before: neither the directory nor the tag
// may be a link, and a tag that is no regular file is never read.
TEST(Exclude, CacheDirTagIsFoundRelativeToTheOpenDirectory) {
  TempDir tmp;
  const std::string tag = std::string(pelmar::kCacheDirSignature) + "\n";
  for (const char* d : {"cache", "short", "other", "linked_tag", "fifo_tag", "plain"}) testutil::MakeDirs(tmp / d);
  WriteFile(tmp / "cache/CACHEDIR.TAG", tag);
  WriteFile(tmp / "short/CACHEDIR.TAG", tag.substr(0, 20));
  WriteFile(tmp / "other/CACHEDIR.TAG", "Signature: 0000\n");
  ASSERT_EQ(0, symlink((tmp / "cache/CACHEDIR.TAG").c_str(), (tmp / "linked_tag/CACHEDIR.TAG").c_str()));
  ASSERT_EQ(0, mkfifo((tmp / "fifo_tag/CACHEDIR.TAG").c_str(), 0600));
  ASSERT_EQ(0, symlink("cache", (tmp / "linked_dir").c_str()));
  WriteFile(tmp / "file", tag);

  const int dirfd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  const std::pair<const char*, bool> cases[] = {
      {"cache", true},     {"short", false},      {"other", false}, {"linked_tag", false},
      {"fifo_tag", false}, {"linked_dir", false}, {"plain", false}, {"file", false},
      {"missing", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(want, pelmar::IsCacheDir(dirfd, name)) << name;
  close(dirfd);
}

}  // namespace
