// Label: concurrent
// The --json outputs through the real binary, read back by a JSON reader of
// the test's own and checked field by field: the backup summary, the
// snapshots array, the ls document and key list; and that errors stay on
// standard error while standard output holds one document or nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "tests/e2e_util.h"
#include "tests/json_dom.h"
#include "tests/test_util.h"

namespace {

using testutil::Json;
using testutil::ParseJson;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// Each test runs the binary with --json on a repository of its own, parses what it prints and
// compares the fields with a second source: the files on disk, the object files in the repository,
// the text output of the same command, or sizes worked out by hand. A run passes from OnHost to
// Document, which insists on success and one line of output before it hands back the parsed tree.
// The fixture's small data tree fixes the expected counts. Runs within a test build on each other,
// since "latest" and the saved IDs refer to earlier backups, so their order matters.
constexpr const char* kHost = "json-host";

// Pins the hostname through the environment, so the hostname fields can be compared with kHost on
// whatever machine the tests run.
RunResult OnHost(const std::string& repo, const std::vector<std::string>& args) {
  testutil::RunOptions o = e2e::RepoEnv(repo);
  o.env["PELMAR_TEST_HOSTNAME"] = kHost;
  return testutil::RunPelmar(args, o);
}

// The one document on standard output of a successful run: a single line.
Json Document(const RunResult& r) {
  // Only EXPECT works here, since ASSERT needs a function returning void; after a failure the
  // output is still parsed. Standard error is printed but not required to be empty, which
  // Snapshots relies on when a damaged snapshot is reported in a successful run.
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  // The first newline must also be the last character, hence one line. For empty output both sides
  // are npos and this would hold, so it is the ends_with check above that rejects it.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return ParseJson(r.out);
}

// regex_match must cover the whole text, so a short ID or uppercase digits fail; the kind check
// turns away null first.
bool IsHexID(const Json& v) { return v.kind == Json::kString && std::regex_match(v.text, std::regex("[0-9a-f]{64}")); }

// Formats in the local zone of the test process, so the binary must run under the same zone for
// the texts to match.
std::string RFC3339Of(const struct timespec& ts) { return base::FormatRFC3339(base::LocalTime(ts)); }

class JsonOutput : public ::testing::Test {
 protected:
  // Makes three regular files, two directories (data itself and sub) and two other entries (the
  // link and the FIFO). The counts and paths in the tests follow from this tree, so a change here
  // means changing them too.
  void SetUp() override {
    repo_ = tmp_ / "repo";
    data_ = tmp_ / "data";
    e2e::InitRepo(repo_);
    testutil::MakeDirs(data_ + "/sub");
    WriteFile(data_ + "/a.txt", "alpha");
    // 2 << 20 is 2097152 bytes. The content is kept in big_ so that a test can write an identical
    // copy and work out byte totals.
    big_ = testutil::RandomBytes(2 << 20, 7);
    WriteFile(data_ + "/big.bin", big_);
    WriteFile(data_ + "/sub/c.txt", "gamma!");
    ASSERT_EQ(0, symlink("a.txt", (data_ + "/link").c_str()));
    // Nobody writes to this FIFO, so a backup that did a blocking open to read it would hang.
    ASSERT_EQ(0, mkfifo((data_ + "/fifo").c_str(), 0600));
  }

  TempDir tmp_;
  std::string repo_, data_, big_;
};

TEST_F(JsonOutput, BackupSummary) {
  const std::vector<std::string> keys = {"snapshot_id", "parent",      "time",         "dir",
                                         "hostname",    "files_new",   "files_unchanged", "directories",
                                         "other",       "excluded",    "bytes_read",   "bytes_new",
                                         "bytes_reused", "bytes_stored", "duration_seconds"};
  // Everything new.
  RunResult r = OnHost(repo_, {"backup", data_, "--json"});
  EXPECT_EQ("", r.err);
  Json first = Document(r);
  // Comparing whole vectors checks the order of the fields as well as their names, and fails on an
  // extra one.
  EXPECT_EQ(keys, first.keys());
  EXPECT_TRUE(IsHexID(first["snapshot_id"]));
  EXPECT_TRUE(first["parent"].isNull());
  EXPECT_EQ(data_, first["dir"].text);
  EXPECT_EQ(kHost, first["hostname"].text);
  EXPECT_EQ(3, first["files_new"].integer());
  EXPECT_EQ(0, first["files_unchanged"].integer());
  EXPECT_EQ(2, first["directories"].integer());
  EXPECT_EQ(2, first["other"].integer());
  EXPECT_EQ(0, first["excluded"].integer());
  // "alpha" has 5 bytes and "gamma!" 6, so the total is 2097152 + 11 = 2097163. The link and the
  // FIFO add nothing.
  const int64_t total = static_cast<int64_t>(big_.size()) + 5 + 6;
  EXPECT_EQ(total, first["bytes_read"].integer());
  EXPECT_EQ(total, first["bytes_new"].integer());
  EXPECT_EQ(0, first["bytes_reused"].integer());
  // Sealing, trees, the map and the snapshot record come on top of the file content;
  // BackupCountsWhatTheRepositoryGained checks the exact figure.
  EXPECT_GT(first["bytes_stored"].integer(), total);
  // The duration can't be predicted, so only its kind and a generous range are checked.
  EXPECT_EQ(Json::kNumber, first["duration_seconds"].kind);
  EXPECT_GE(first["duration_seconds"].number, 0.0);
  EXPECT_LT(first["duration_seconds"].number, 600.0);
  const std::string id1 = first["snapshot_id"].text;

  // The record agrees: its time, and the ID is a snapshot.
  RunResult cat = e2e::Pelmar(repo_, {"cat", "snapshot", id1});
  EXPECT_NE(std::string::npos, cat.out.find("\"time\": \"" + first["time"].text + "\"")) << cat.out;

  // Unchanged, with the text files left out: nothing read, the big file
  // reused.
  Json second = Document(OnHost(repo_, {"backup", "--json", data_, "latest", "--exclude", "*.txt"}));
  EXPECT_EQ(keys, second.keys());
  EXPECT_EQ(id1, second["parent"].text);
  EXPECT_EQ(0, second["files_new"].integer());
  EXPECT_EQ(1, second["files_unchanged"].integer());
  // These are a.txt and sub/c.txt. The link is named "link", so the pattern passes it by although
  // its target ends in .txt.
  EXPECT_EQ(2, second["excluded"].integer());
  EXPECT_EQ(0, second["bytes_read"].integer());
  EXPECT_EQ(0, second["bytes_new"].integer());
  EXPECT_EQ(static_cast<int64_t>(big_.size()), second["bytes_reused"].integer());

  // A copy of the big file and the text files back (new to the parent, but
  // their content is stored already).
  WriteFile(data_ + "/big2.bin", big_);
  Json third = Document(OnHost(repo_, {"backup", data_, "latest", "--json"}));
  EXPECT_EQ(second["snapshot_id"].text, third["parent"].text);
  // The parent is now the second snapshot, which lacks the text files, so a.txt, sub/c.txt and
  // big2.bin all count as new; only big.bin is unchanged.
  EXPECT_EQ(3, third["files_new"].integer());
  EXPECT_EQ(1, third["files_unchanged"].integer());
  EXPECT_EQ(static_cast<int64_t>(big_.size()) + 11, third["bytes_read"].integer());
  EXPECT_EQ(0, third["bytes_new"].integer());
  // Reused bytes cover both big.bin, taken over unread, and the three files that were read but
  // found stored: 2 * 2097152 + 11 = 4194315.
  EXPECT_EQ(2 * static_cast<int64_t>(big_.size()) + 11, third["bytes_reused"].integer());

  // Errors stay on standard error; standard output has no document then.
  r = OnHost(repo_, {"backup", tmp_ / "missing", "--json"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("error executing command \"backup\"")) << r.err;
}

// bytes_stored is exactly what a backup added to the repository, and
// bytes_new the plaintext of the data among it: measured here by the object
// files that appeared, for a first backup (everything new) and for one that
// adds a changed file and takes the rest over (only its data, its trees, the
// map and the record are new).
TEST_F(JsonOutput, BackupCountsWhatTheRepositoryGained) {
  struct Sizes {
    int64_t all = 0, data = 0, data_objects = 0;
  };
  // Adds up the file sizes of the four kinds of object a backup writes. Data is also summed
  // separately, with its object count, because bytes_new leaves out trees, maps and records and
  // the sealing overhead is per object.
  auto measure = [&] {
    Sizes s;
    for (const char* kind : {"data", "trees", "maps", "snapshots"}) {
      for (const std::string& f : e2e::ObjectFiles(repo_, kind)) {
        struct stat st;
        EXPECT_EQ(0, ::stat(f.c_str(), &st)) << f;
        s.all += st.st_size;
        if (std::string(kind) == "data") {
          s.data += st.st_size;
          s.data_objects++;
        }
      }
    }
    return s;
  };
  // The sealing adds 48 bytes to every data object's plaintext.
  auto dataPlaintext = [](const Sizes& s) { return s.data - 48 * s.data_objects; };

  Json first = Document(OnHost(repo_, {"backup", data_, "--json"}));
  const Sizes after_first = measure();
  // No earlier measurement has to be subtracted, as the new repository holds no objects of these
  // kinds before the first backup.
  EXPECT_EQ(after_first.all, first["bytes_stored"].integer());
  EXPECT_EQ(dataPlaintext(after_first), first["bytes_new"].integer());

  WriteFile(data_ + "/sub/c.txt", "gamma, changed");
  Json second = Document(OnHost(repo_, {"backup", data_, "latest", "--json"}));
  const Sizes after_second = measure();
  EXPECT_EQ(after_second.all - after_first.all, second["bytes_stored"].integer());
  EXPECT_EQ(dataPlaintext(after_second) - dataPlaintext(after_first), second["bytes_new"].integer());
  // "gamma, changed" is 14 bytes: stored as one object it takes 62 bytes on disk, and 62 - 48 =
  // 14.
  EXPECT_EQ(14, second["bytes_new"].integer());
}

TEST_F(JsonOutput, Snapshots) {
  RunResult empty = OnHost(repo_, {"snapshots", "--json"});
  Json none = Document(empty);
  // A repository without snapshots still gives a document, an empty array, rather than no output.
  EXPECT_EQ(Json::kArray, none.kind);
  EXPECT_TRUE(none.items.empty());

  const std::string id1 = Document(OnHost(repo_, {"backup", data_, "--json"}))["snapshot_id"].text;
  const std::string id2 = Document(OnHost(repo_, {"backup", data_ + "/sub", "--json"}))["snapshot_id"].text;
  // Names id1 as the parent outright, since the backup of sub has come in between.
  const std::string id3 = Document(OnHost(repo_, {"backup", data_, id1, "--json"}))["snapshot_id"].text;

  // Here --json stands before the command, while other runs put it after; both places must work.
  Json list = Document(OnHost(repo_, {"--json", "snapshots"}));
  ASSERT_EQ(3u, list.items.size());
  const std::vector<std::string> keys = {"id",  "short_id", "time",     "parent",   "tree", "map",
                                         "dir", "hostname", "username", "uid",      "gid"};
  // The rows are expected in the order the backups ran.
  const std::vector<std::pair<std::string, std::string>> want = {{id1, data_}, {id2, data_ + "/sub"}, {id3, data_}};
  // The text table's rows, for the short IDs.
  RunResult table = e2e::Pelmar(repo_, {"snapshots"});
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const Json& s = list[i];
    EXPECT_EQ(keys, s.keys());
    EXPECT_EQ(want[i].first, s["id"].text);
    EXPECT_EQ(want[i].second, s["dir"].text);
    EXPECT_EQ(kHost, s["hostname"].text);
    EXPECT_TRUE(want[i].first.starts_with(s["short_id"].text));
    // The leading newline and trailing space tie the match to the whole first column of a row, so
    // both outputs must shorten the ID to the same length.
    EXPECT_NE(std::string::npos, table.out.find("\n" + s["short_id"].text + " ")) << table.out;
    EXPECT_TRUE(IsHexID(s["tree"]));
    EXPECT_TRUE(IsHexID(s["map"]));
    EXPECT_EQ(static_cast<int64_t>(getuid()), s["uid"].integer());
    EXPECT_EQ(static_cast<int64_t>(getgid()), s["gid"].integer());
    if (i > 0) {
      EXPECT_LE(list[i - 1]["time"].text, s["time"].text);
    }
  }
  EXPECT_TRUE(list[0]["parent"].isNull());
  EXPECT_TRUE(list[1]["parent"].isNull());
  EXPECT_EQ(id1, list[2]["parent"].text);
  // The data did not change between these two backups, so they share a tree ID even though one has
  // a parent and the other has none.
  EXPECT_EQ(list[0]["tree"].text, list[2]["tree"].text);

  // An unreadable snapshot is reported on standard error and left out.
  e2e::DamageFile(repo_ + "/snapshots/" + id2, e2e::Damage::kFlipByte);
  RunResult r = OnHost(repo_, {"snapshots", "--json"});
  // Document demands exit status 0, so one unreadable snapshot must not make the whole listing
  // fail.
  Json rest = Document(r);
  EXPECT_TRUE(r.err.starts_with("error loading snapshot " + id2 + ": ")) << r.err;
  ASSERT_EQ(2u, rest.items.size());
  EXPECT_EQ(id1, rest[0]["id"].text);
  EXPECT_EQ(id3, rest[1]["id"].text);
}

TEST_F(JsonOutput, Ls) {
  // Holds characters that JSON must escape (quote, backslash, tab) and some that writers often
  // treat specially (<, >, & and U+2028). The name must come back unchanged. It has no newline,
  // because the text listing is split into lines below.
  const std::string odd = "we\"ird\\name <&> \xe2\x80\xa8 tab\t";
  WriteFile(data_ + "/" + odd, "odd");
  // Sets a mode that does not depend on the umask, for the mode comparison below.
  ASSERT_EQ(0, chmod((data_ + "/a.txt").c_str(), 0640));
  const std::string id = Document(OnHost(repo_, {"backup", data_, "--json"}))["snapshot_id"].text;

  Json doc = Document(OnHost(repo_, {"ls", "latest", "--json"}));
  EXPECT_EQ((std::vector<std::string>{"snapshot", "nodes"}), doc.keys());
  const Json& sn = doc["snapshot"];
  EXPECT_EQ((std::vector<std::string>{"id", "time", "parent", "tree", "dir", "hostname", "username"}), sn.keys());
  EXPECT_EQ(id, sn["id"].text);
  EXPECT_EQ(data_, sn["dir"].text);
  EXPECT_TRUE(sn["parent"].isNull());

  // The same entries in the same order as the text listing.
  RunResult text = e2e::Pelmar(repo_, {"ls", id});
  std::vector<std::string> lines;
  // Starts after the first newline, which skips the heading line and leaves one line per entry.
  for (size_t start = text.out.find('\n') + 1; start < text.out.size();) {
    size_t end = text.out.find('\n', start);
    lines.push_back(text.out.substr(start, end - start));
    start = end + 1;
  }
  const Json& nodes = doc["nodes"];
  // Used only as a set further down, so the place of the odd name among its siblings is not
  // pinned; just the root must come first.
  const std::vector<std::string> order = {"data",     "data/a.txt", "data/big.bin", "data/fifo",
                                          "data/link", "data/sub",  "data/sub/c.txt", "data/" + odd};
  std::vector<std::string> paths;
  for (const Json& n : nodes.items) paths.push_back(n["path"].text);
  ASSERT_EQ(lines.size(), nodes.items.size()) << text.out;

  for (const Json& n : nodes.items) {
    const std::string& path = n["path"].text;
    SCOPED_TRACE(path);
    // Listed paths begin with "data", the last part of the backed-up directory, so putting the
    // temporary directory in front gives the file on disk.
    const std::string disk = tmp_.path() + "/" + path;
    struct stat st;
    // lstat describes the link itself; stat would follow it to a.txt and the type, inode and mtime
    // would be wrong.
    ASSERT_EQ(0, lstat(disk.c_str(), &st));
    // For the root, "data", rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), n["name"].text);
    EXPECT_EQ(static_cast<int64_t>(st.st_mode & 0777), n["mode"].integer());
    EXPECT_EQ(static_cast<int64_t>(st.st_uid), n["uid"].integer());
    EXPECT_EQ(static_cast<int64_t>(st.st_gid), n["gid"].integer());
    EXPECT_EQ(RFC3339Of(st.st_mtim), n["mtime"].text);
    EXPECT_EQ(static_cast<int64_t>(st.st_ino), n["inode"].integer());
    const std::string type = n["type"].text;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ("dir", type);
    } else if (S_ISREG(st.st_mode)) {
      EXPECT_EQ("file", type);
      EXPECT_EQ(static_cast<int64_t>(st.st_size), n["size"].integer());
    } else if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ("symlink", type);
      EXPECT_EQ("a.txt", n["link_target"].text);
    } else {
      EXPECT_EQ("fifo", type);
    }
    EXPECT_EQ(type == "symlink", n.has("link_target"));
    // The text line of the same entry ends with its path.
    bool found = false;
    for (const std::string& l : lines) {
      // A symlink's line goes on with " -> " and the target, so its path is not at the end and
      // needs the second test.
      found = found || l.ends_with(" " + path) || l.find(" " + path + " -> ") != std::string::npos;
    }
    // The FIFO's line need not match this form, though it is included in the line count compared
    // above.
    EXPECT_TRUE(found || type == "fifo");
  }
  std::set<std::string> want_paths(order.begin(), order.end()), got_paths(paths.begin(), paths.end());
  EXPECT_EQ(want_paths, got_paths);
  EXPECT_EQ("data", paths.front());

  // Errors stay on standard error.
  RunResult r = OnHost(repo_, {"ls", "ffffff", "--json"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("error executing command \"ls\": no ID found\n", r.err);
}

TEST_F(JsonOutput, KeyList) {
  Json one = Document(OnHost(repo_, {"key", "list", "--json"}));
  ASSERT_EQ(1u, one.items.size());
  EXPECT_EQ((std::vector<std::string>{"id", "short_id", "current", "username", "hostname", "created"}),
            one[0].keys());
  EXPECT_TRUE(IsHexID(one[0]["id"]));
  EXPECT_TRUE(one[0]["current"].boolean);
  // A key's ID is the name of its file under keys, and a new repository has just that one.
  EXPECT_EQ(e2e::ObjectFiles(repo_, "keys").front(), repo_ + "/keys/" + one[0]["id"].text);
  RunResult table = e2e::Pelmar(repo_, {"key", "list"});
  // The text table puts its star directly before the ID of the current key.
  EXPECT_NE(std::string::npos, table.out.find("*" + one[0]["short_id"].text + " ")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find(one[0]["username"].text)) << table.out;
  EXPECT_TRUE(std::regex_match(one[0]["created"].text,
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})")))
      << one[0]["created"].text;

  testutil::RunOptions o = e2e::RepoEnv(repo_);
  // The new password comes from the environment, so key add has no need to prompt for it.
  o.env["KOLVAR_NEWPASSWORD"] = "second";
  o.env["PELMAR_TEST_HOSTNAME"] = "other-host";
  ASSERT_EQ(0, testutil::RunPelmar({"key", "add"}, o).status);
  Json two = Document(OnHost(repo_, {"key", "list", "--json"}));
  ASSERT_EQ(2u, two.items.size());
  int current = 0;
  std::set<std::string> hosts;
  for (const Json& k : two.items) {
    // Each boolean adds 0 or 1, so the sum counts the keys marked current; adding a key must not
    // mark a second one.
    current += k["current"].boolean;
    hosts.insert(k["hostname"].text);
  }
  EXPECT_EQ(1, current);
  EXPECT_TRUE(hosts.contains("other-host"));

  // No new password is set here, yet the error is about --json: the option is refused before a
  // password is asked for.
  RunResult r = OnHost(repo_, {"key", "add", "--json"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("error executing command \"key\": --json is for key list only\n", r.err);
}

}  // namespace
