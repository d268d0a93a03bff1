// "latest" as a snapshot argument through the real binary: as the parent of
// a backup, the newest snapshot of the same host and directory (hosts set
// through PELMAR_TEST_HOSTNAME), which stores what the same parent given by
// ID would and opens no file of an unchanged tree; elsewhere the newest
// snapshot of the repository.
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/open_watch.h"
#include "tests/test_util.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

RunResult PelmarOn(const std::string& host, const std::string& repo, const std::vector<std::string>& args,
                   const std::string& cwd = "") {
  testutil::RunOptions o = e2e::RepoEnv(repo);
  o.env["PELMAR_TEST_HOSTNAME"] = host;
  o.cwd = cwd;
  return testutil::RunPelmar(args, o);
}


// A field of the snapshot record, as `cat snapshot` prints it ("" when the
// record does not have it).
std::string RecordField(const std::string& repo, const std::string& id, const std::string& field) {
  RunResult r = e2e::Pelmar(repo, {"cat", "snapshot", id});
  EXPECT_EQ(0, r.status) << r.err;
  const std::regex re("\"" + field + "\": \"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(r.out, m, re) ? std::string(m[1]) : std::string();
}

void MakeTree(const std::string& dir) {
  testutil::MakeDirs(dir + "/sub");
  WriteFile(dir + "/a.txt", "alpha");
  WriteFile(dir + "/sub/b.bin", testutil::RandomBytes(700 * 1024, 5));
  WriteFile(dir + "/sub/c.txt", "gamma");
}

TEST(Latest, ParentIsTheNewestSnapshotOfThisHostAndDirectory) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  e2e::InitRepo(repo);
  MakeTree(tmp / "a");
  MakeTree(tmp / "b");

  // Oldest first; h1 backs up a twice, so its second backup is the one.
  const std::string a_h1_old = e2e::SavedID(PelmarOn("h1", repo, {"backup", tmp / "a"}));
  const std::string a_h2 = e2e::SavedID(PelmarOn("h2", repo, {"backup", tmp / "a"}));
  const std::string a_h1 = e2e::SavedID(PelmarOn("h1", repo, {"backup", tmp / "a"}));
  const std::string b_h1 = e2e::SavedID(PelmarOn("h1", repo, {"backup", tmp / "b"}));
  // A directory of another name whose base name is the same.
  testutil::MakeDirs(tmp / "x");
  MakeTree(tmp / "x/a");
  const std::string xa_h1 = e2e::SavedID(PelmarOn("h1", repo, {"backup", tmp / "x/a"}));
  ASSERT_FALSE(HasFailure());

  // Each backup below is the newest of its host and directory afterwards.
  std::map<std::pair<std::string, std::string>, std::string> newest = {
      {{"h1", tmp / "a"}, a_h1}, {{"h2", tmp / "a"}, a_h2}, {{"h1", tmp / "b"}, b_h1}, {{"h1", tmp / "x/a"}, xa_h1}};
  struct Case {
    std::string host;
    std::vector<std::string> args;
    std::string cwd;
    std::string dir;  // as the snapshot records it
  };
  const Case cases[] = {
      {"h1", {"backup", tmp / "a", "latest"}, "", tmp / "a"},
      {"h2", {"backup", tmp / "a", "latest"}, "", tmp / "a"},
      {"h1", {"backup", tmp / "b", "latest"}, "", tmp / "b"},
      {"h1", {"backup", tmp / "x/a", "latest"}, "", tmp / "x/a"},
      // Relative, with a trailing slash or dots, it is the same directory.
      {"h1", {"backup", "a/", "latest"}, tmp.path(), tmp / "a"},
      {"h2", {"backup", "./x/../a", "latest"}, tmp.path(), tmp / "a"},
      // No snapshot of this host, or of this directory on this host: no
      // parent (and then there is one).
      {"h3", {"backup", tmp / "a", "latest"}, "", tmp / "a"},
      {"h2", {"backup", tmp / "b", "latest"}, "", tmp / "b"},
      {"h2", {"backup", tmp / "b", "latest"}, "", tmp / "b"},
  };
  for (const Case& c : cases) {
    std::string joined = c.host + ":";
    for (const auto& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    const std::string parent = newest[{c.host, c.dir}];
    RunResult r = PelmarOn(c.host, repo, c.args, c.cwd);
    const std::string id = e2e::SavedID(r);
    EXPECT_EQ("", r.err);
    if (parent.empty()) {
      EXPECT_TRUE(r.out.starts_with("no snapshot of " + c.dir + " on " + c.host + " yet: no parent\nscanning "))
          << r.out;
    } else {
      EXPECT_TRUE(r.out.starts_with("found parent snapshot " + parent + "\nscanning ")) << r.out;
    }
    if (!id.empty()) {
      EXPECT_EQ(parent, RecordField(repo, id, "parent"));
      EXPECT_EQ(c.dir, RecordField(repo, id, "dir"));
    }
    newest[{c.host, c.dir}] = id;
  }
  EXPECT_NE(a_h1_old, a_h1);
}

// The same parent by ID and as "latest" give the same snapshot: the same
// top tree, the same parent, the same blobs in the map, the same number of
// new objects of every type; and an unchanged tree has no file opened.
TEST(Latest, StoresWhatTheSameParentByIDWould) {
  TempDir tmp;
  const std::string src = tmp / "src";
  MakeTree(src);
  const std::string by_id = tmp / "by-id", by_latest = tmp / "by-latest";
  e2e::InitRepo(by_id);
  const std::string first = e2e::SavedID(e2e::Pelmar(by_id, {"backup", src}));
  ASSERT_FALSE(first.empty());
  e2e::CopyTree(by_id, by_latest);
  auto count = [](const std::string& repo) {
    std::vector<size_t> n;
    for (const char* kind : {"data", "trees", "maps", "snapshots"}) n.push_back(e2e::ObjectFiles(repo, kind).size());
    return n;
  };
  const std::vector<size_t> before = count(by_id);

  // A changed file and an unchanged rest.
  WriteFile(src + "/a.txt", "alpha, changed");
  RunResult r1 = e2e::Pelmar(by_id, {"backup", src, first.substr(0, 8)});
  RunResult r2 = e2e::Pelmar(by_latest, {"backup", src, "latest"});
  const std::string id1 = e2e::SavedID(r1), id2 = e2e::SavedID(r2);
  ASSERT_FALSE(id1.empty() || id2.empty());
  // The output differs only in the IDs and times.
  EXPECT_EQ(r1.out.substr(0, r1.out.find("saved:")), r2.out.substr(0, r2.out.find("saved:")).replace(
                                                          r2.out.find(id2), 64, id1));
  EXPECT_EQ(first, RecordField(by_latest, id2, "parent"));
  EXPECT_EQ(RecordField(by_id, id1, "tree"), RecordField(by_latest, id2, "tree"));
  EXPECT_EQ(count(by_id), count(by_latest));
  EXPECT_NE(before, count(by_id));

  auto mapIDs = [](const std::string& repo, const std::string& id) {
    std::shared_ptr<kolvar::Key> key = e2e::UnlockRepo(repo);
    std::set<std::string> ids;
    if (!key) return ids;
    auto be = backend::OpenLocal(repo);
    kolvar::ContentHandler ch(**be, *key);
    auto sn = ch.LoadSnapshot(*backend::ParseID(id));
    if (!sn.ok()) {
      ADD_FAILURE() << sn.error().text();
      return ids;
    }
    for (const kolvar::Blob& b : (*sn)->bl->Records()) ids.insert(b.ID.String());
    return ids;
  };
  EXPECT_EQ(mapIDs(by_id, id1), mapIDs(by_latest, id2));

  // The watch sees what a backup without a parent opens...
  {
    testutil::OpenWatch watch(src);
    EXPECT_EQ(0, e2e::Pelmar(by_id, {"backup", src}).status);
    EXPECT_EQ((std::set<std::string>{"a.txt", "sub/b.bin", "sub/c.txt"}), watch.OpenedFiles());
  }
  // ...and unchanged since the newest snapshot, nothing is opened.
  testutil::OpenWatch watch(src);
  RunResult r3 = e2e::Pelmar(by_latest, {"backup", src, "latest"});
  EXPECT_EQ(0, r3.status) << r3.err;
  EXPECT_TRUE(r3.out.starts_with("found parent snapshot " + id2 + "\n")) << r3.out;
  EXPECT_EQ(std::set<std::string>{}, watch.OpenedFiles());
  EXPECT_NE(std::string::npos, r3.out.find("\r     2 directories,      0 files,             0B\n")) << r3.out;
}

// Everywhere else "latest" is the newest snapshot of the repository,
// whatever its host and directory.
TEST(Latest, NewestOfTheRepositoryElsewhere) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  e2e::InitRepo(repo);

  RunResult r = e2e::Pelmar(repo, {"ls", "latest"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("error executing command \"ls\": no snapshot found\n", r.err);
  r = e2e::Pelmar(repo, {"restore", "latest", tmp / "r0"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("invalid id \"latest\": no snapshot found\n", r.err);
  EXPECT_FALSE(testutil::Exists(tmp / "r0"));

  MakeTree(tmp / "a");
  testutil::MakeDirs(tmp / "b");
  WriteFile(tmp / "b/only-in-b", "b");
  e2e::SavedID(PelmarOn("h1", repo, {"backup", tmp / "a"}));
  const std::string newest = e2e::SavedID(PelmarOn("h2", repo, {"backup", tmp / "b"}));
  ASSERT_FALSE(HasFailure());

  r = e2e::Pelmar(repo, {"ls", "latest"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.starts_with("snapshot of " + tmp.path() + "/b at ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" b/only-in-b\n")) << r.out;

  r = e2e::Pelmar(repo, {"restore", "latest", tmp / "r"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("b", testutil::ReadFile(tmp / "r/b/only-in-b"));

  r = e2e::Pelmar(repo, {"fsck", "latest"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out + r.err);

  EXPECT_EQ(tmp.path() + "/b", RecordField(repo, "latest", "dir"));
  EXPECT_EQ("h2", RecordField(repo, "latest", "hostname"));
  EXPECT_EQ(RecordField(repo, newest, "time"), RecordField(repo, "latest", "time"));

  // A damaged newest record is reported and passed over.
  e2e::DamageFile(repo + "/snapshots/" + newest, e2e::Damage::kFlipByte);
  r = e2e::Pelmar(repo, {"ls", "latest"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.starts_with("snapshot of " + tmp.path() + "/a at ")) << r.out;
  EXPECT_TRUE(r.err.starts_with("error loading snapshot " + newest + ": ")) << r.err;
}

}  // namespace
