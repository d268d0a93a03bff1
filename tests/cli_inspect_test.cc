// The inspection commands cat, list, ls and snapshots through the real
// binary, over a repository made by `pelmar init` and `pelmar backup` and over
// repositories whose records are written through the library: hostile
// objects, snapshots with chosen times. Also the Table printer itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/generic.h"
#include "backend/id.h"
#include "backend/local.h"
#include "backend/wrapper.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/pelmar/commands.h"
#include "cmd/pelmar/table.h"
#include "kolvar/bloblist.h"
#include "kolvar/contenthandler.h"
#include "kolvar/key.h"
#include "kolvar/lock.h"
#include "kolvar/snapshot.h"
#include "kolvar/tree.h"
#include "tests/e2e_util.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace {

using backend::ID;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// Every run sees UTC as its local zone, so that times taken from the file
// system print the same everywhere.
testutil::RunOptions Env(const std::string& repo) {
  testutil::RunOptions o = e2e::RepoEnv(repo);
  o.env["TZ"] = "UTC";
  return o;
}

// Gives the whole of standard error for a failed run: Failed("ls", "no ID found") is `error
// executing command "ls": no ID found` and a newline. CheckAll compares for equality, so a run
// that prints anything more fails too.
std::string Failed(const std::string& cmd, const std::string& msg) {
  return "error executing command \"" + cmd + "\": " + msg + "\n";
}

// One run against a repository and everything it must give.
struct Want {
  std::string trace;
  std::vector<std::string> args;
  // A case that names no status expects success. The two texts below are compared in full, so an
  // empty one means the run must print nothing there.
  int status = 0;
  std::string out;
  std::string err;
};

// Runs all at once (each spends most of its time unlocking the key, on a core
// of its own) and checks each.
void CheckAll(const std::string& repo, const std::vector<Want>& wants) {
  // One slot for each run, sized before the first thread starts. Each thread writes only its own
  // element and the vector never grows, so no lock is needed.
  std::vector<RunResult> got(wants.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < wants.size(); i++) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before this function returns.
    threads.emplace_back([&, i] { got[i] = testutil::RunPelmar(wants[i].args, Env(repo)); });
  }
  // Every thread ends before the first comparison, so no result is read while it is being written,
  // and the expectations run on the calling thread, where SCOPED_TRACE applies.
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < wants.size(); i++) {
    SCOPED_TRACE(wants[i].trace);
    EXPECT_EQ(wants[i].status, got[i].status);
    EXPECT_EQ(wants[i].out, got[i].out);
    EXPECT_EQ(wants[i].err, got[i].err);
  }
}

// Turns a loaded JSON text into what cat should print: the indented form and a newline. A failed
// load is recorded as a test failure and gives an empty string, so the value of a failed result is
// never read.
std::string Indented(const base::Result<std::string>& json) {
  EXPECT_TRUE(json.ok()) << json.error().text();
  return json.ok() ? base::IndentJSON(json.value()) + "\n" : "";
}

// A prefix of eight hex digits that no ID in `ids` begins with.
std::string UnusedPrefix(const backend::IDs& ids) {
  // Tries 00000000, 01010101, 02020202 and so on. The factor is odd, so the unsigned product does
  // not repeat even after it wraps, and each ID can rule out only one candidate. With n IDs the
  // loop therefore ends after at most n + 1 tries, without a bound of its own.
  for (int i = 0;; i++) {
    std::string p = base::Sprintf("%08x", i * 0x01010101u);
    bool used = false;
    for (const ID& id : ids) used = used || id.String().starts_with(p);
    if (!used) return p;
  }
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW makes a link take the time itself;
// without it, the call for src/link would overwrite the time already given to src/a. A failed
// assertion returns from this helper only, and its caller goes on.
void SetTime(const std::string& path, int64_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

// 2009-02-13 23:31:30 UTC.
constexpr int64_t kT0 = 1234567890;

// One repository made once by the binary: a backup of
//   src/ a ("hello"), link -> a, sub/ b ("bb\n"), sub/empty/
// each entry with its own modification time.
class Inspect : public ::testing::Test {
 protected:
  // An assertion that fails in here ends only this function, so SetUp looks at snap_ and key_
  // again before each test uses them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string src = *dir_ / "src";
    testutil::MakeDirs(src + "/sub/empty");
    WriteFile(src + "/a", "hello");
    WriteFile(src + "/sub/b", "bb\n");
    ASSERT_EQ(0, symlink("a", (src + "/link").c_str()));
    // The modes are set outright because the umask decides what newly made files get. The tests
    // compare them exactly: 0755 is the 493 in the tree's JSON and the drwxr-xr-x of ls.
    for (const char* d : {"", "/sub", "/sub/empty"}) ASSERT_EQ(0, chmod((src + d).c_str(), 0755));
    for (const char* f : {"/a", "/sub/b"}) ASSERT_EQ(0, chmod((src + f).c_str(), 0644));
    // Times come after all files exist, since adding an entry to a directory changes that
    // directory's own modification time. The fractions differ so that ls has to print 1 ns as
    // .000000001 and 250000000 ns as .25, without trailing zeros.
    SetTime(src + "/a", kT0 + 1, 1);
    SetTime(src + "/link", kT0 + 2, 0);
    SetTime(src + "/sub/b", kT0 + 4, 0);
    SetTime(src + "/sub/empty", kT0 + 5, 0);
    SetTime(src + "/sub", kT0 + 3, 250000000);
    SetTime(src, kT0, 500000000);

    e2e::InitRepo(repo());
    RunResult r = testutil::RunPelmar({"backup", src}, Env(repo()));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::smatch m;
    // The snapshot's ID is known only from the output of backup. The newline in front ties the
    // match to the start of a line, and 64 hex digits are one full SHA-256 ID.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nsnapshot ([0-9a-f]{64}) saved: "))) << r.out;
    snap_ = new std::string(m[1]);
    // Unlocking is slow, so it is done once and the key is shared by all tests of the suite.
    key_ = e2e::UnlockRepo(repo());
  }
  static void TearDownTestSuite() {
    key_.reset();
    delete snap_;
    snap_ = nullptr;
    delete dir_;
  }
  // Each test gets a backend and a handler of its own over the shared repository. Some tests go
  // straight from here to ch_->bl(), so the handler's blob list must be filled by the time this
  // returns.
  void SetUp() override {
    ASSERT_NE(nullptr, snap_);
    ASSERT_TRUE(key_);
    auto be = backend::OpenLocal(repo());
    ASSERT_TRUE(be.ok()) << be.error().text();
    be_ = std::move(be).value();
    ch_ = std::make_unique<kolvar::ContentHandler>(*be_, *key_);
    auto sid = backend::ParseID(*snap_);
    ASSERT_TRUE(sid.ok());
    sid_ = *sid;
    auto sn = ch_->LoadSnapshot(sid_);
    ASSERT_TRUE(sn.ok()) << sn.error().text();
    sn_ = *sn;
  }

  static std::string repo() { return *dir_ / "repo"; }
  static std::string src() { return *dir_ / "src"; }

  // The stored object that holds plaintext `id`.
  ID StorageOf(const ID& id) {
    // Only the content ID is set in the record searched for; the stored name is what the lookup
    // has to supply.
    auto b = ch_->bl().Find(kolvar::Blob{.ID = id});
    EXPECT_TRUE(b.ok()) << id.String();
    return b.ok() ? b->Storage : ID();
  }

  // A failed listing gives an empty list but also records a failure, so a test that expects no
  // objects cannot pass because the listing itself broke.
  backend::IDs List(backend::Type t) {
    auto ids = be_->List(t);
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : backend::IDs();
  }

  static TempDir* dir_;
  static std::string* snap_;
  static std::shared_ptr<kolvar::Key> key_;
  // Declared ahead of ch_, which is built on it. Members are destroyed in reverse order, so the
  // handler goes first.
  std::unique_ptr<backend::Local> be_;
  std::unique_ptr<kolvar::ContentHandler> ch_;
  ID sid_;
  std::shared_ptr<kolvar::Snapshot> sn_;
};

TempDir* Inspect::dir_;
std::string* Inspect::snap_;
std::shared_ptr<kolvar::Key> Inspect::key_;

// The expected texts come from the library, not from a run of the binary. A few literal checks on
// them follow, since an error in the shared indenting code would otherwise show on both sides and
// go unseen.
TEST_F(Inspect, CatPrintsEachKindOfObject) {
  const ID hello = backend::Hash("hello");
  // A tree is loaded by the ID of its content, which the blob list turns into a stored name.
  // Snapshots and maps are loaded by stored name directly, and the key's text is taken from the
  // backend as it lies there.
  const std::string tree = Indented(ch_->LoadJSONText(backend::kTree, sn_->Content));
  const std::string snapshot = Indented(ch_->LoadJSONRawText(backend::kSnapshot, sid_));
  const std::string map = Indented(ch_->LoadJSONRawText(backend::kMap, sn_->Map));
  const std::string key = Indented(be_->Get(backend::kKey, key_->ID(), testutil::kAnySize));
  const std::string usage = Failed("cat", "usage: cat [blob|tree|snapshot|key|lock] ID");
  // A shared lock of some other process (shared: the runs below lock too),
  // removed at the end.
  const kolvar::LockRecord rec{*base::ParseRFC3339("2024-03-10T10:00:00Z"), "elsewhere", "them", 4321, false};
  const ID lock = *kolvar::StoreLock(*be_, *key_, rec);
  const std::string lockJSON =
      "{\n  \"time\": \"2024-03-10T10:00:00Z\",\n  \"hostname\": \"elsewhere\",\n  \"username\": \"them\",\n"
      "  \"pid\": 4321,\n  \"exclusive\": false\n}\n";

  // The layout itself: two blanks per level, one member per line.
  EXPECT_TRUE(
      tree.starts_with("[\n  {\n    \"name\": \"src\",\n    \"type\": \"dir\",\n    \"mode\": 493,\n"))
      << tree;
  // The time in a snapshot and some members of a key differ from run to run, so only the fixed
  // parts of these two are compared literally.
  EXPECT_TRUE(snapshot.starts_with("{\n  \"time\": \"")) << snapshot;
  EXPECT_NE(std::string::npos, key.find("\",\n  \"kdf\": \"scrypt\",\n  \"N\": 65536,\n  \"r\": ")) << key;

  // Blobs and trees are found by content ID or by stored name, but only in full: eight digits of a
  // tree's ID are refused for their length. Snapshots also go by prefix. The missing lock is asked
  // for by the snapshot's ID, which is well formed but names no lock.
  CheckAll(repo(),
           {
               {"blob by content ID", {"cat", "blob", hello.String()}, 0, "hello", ""},
               {"blob by stored name", {"cat", "blob", StorageOf(hello).String()}, 0, "hello", ""},
               {"tree by content ID", {"cat", "tree", sn_->Content.String()}, 0, tree, ""},
               {"tree by stored name", {"cat", "tree", StorageOf(sn_->Content).String()}, 0, tree, ""},
               {"snapshot", {"cat", "snapshot", *snap_}, 0, snapshot, ""},
               {"snapshot by prefix", {"cat", "snapshot", snap_->substr(0, 8)}, 0, snapshot, ""},
               {"map", {"cat", "map", sn_->Map.String()}, 0, map, ""},
               {"key", {"cat", "key", key_->ID().String()}, 0, key, ""},
               {"tree by prefix",
                {"cat", "tree", sn_->Content.String().substr(0, 8)},
                1,
                "",
                Failed("cat", "invalid length for sha256 hash")},
               {"snapshot by unknown prefix",
                {"cat", "snapshot", UnusedPrefix(List(backend::kSnapshot))},
                1,
                "",
                Failed("cat", "no ID found")},
               {"lock", {"cat", "lock", lock.String()}, 0, lockJSON, ""},
               {"no such lock", {"cat", "lock", *snap_}, 1, "",
                Failed("cat", "open " + be_->filename(backend::kLock, sid_) + ": No such file or directory")},
               {"unknown type", {"cat", "trees", *snap_}, 1, "", Failed("cat", "invalid type")},
               {"one argument", {"cat", "blob"}, 1, "", usage},
               {"three arguments", {"cat", "blob", *snap_, *snap_}, 1, "", usage},
           });
  // Remove returns an error, so false means that it worked. The lock has to go because the
  // repository is shared with the other tests, and one of them expects an empty list of locks.
  EXPECT_FALSE(be_->Remove(backend::kLock, lock));
  EXPECT_TRUE(List(backend::kLock).empty());  // the runs left none of theirs
}

// A backend that refuses to list maps and forwards everything else.
class NoMapListing : public backend::ServerWrapper {
 public:
  using ServerWrapper::ServerWrapper;
  // Blob lists are stored as maps, so a command that loads them all meets this refusal first, with
  // a text that nothing else produces.
  base::Result<backend::IDs> List(backend::Type t) override {
    if (t == backend::kMap) return base::Error::New("listing refused");
    return ServerWrapper::List(t);
  }
};

// The command is called in this process because a wrapped backend cannot be handed to the binary.
// A lock needs no blob list and an unknown type would be refused anyway, yet both must give the
// listing's error, which shows that loading comes first.
TEST_F(Inspect, CatReadsTheBlobListsBeforeLookingAtTheType) {
  NoMapListing failing(*be_);
  for (const char* word : {"lock", "no-such-type", "blob"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ("listing refused", pelmar::commandCat(failing, *key_, {word, *snap_}).text());
  }
  // The same call on the plain backend gives the lock's own error, so the results above do come
  // from the refused listing.
  EXPECT_EQ("open " + be_->filename(backend::kLock, sid_) + ": No such file or directory",
            pelmar::commandCat(*be_, *key_, {"lock", *snap_}).text());
}

TEST_F(Inspect, ListPrintsEveryType) {
  // The plaintext of each stored data and tree object, as the map records it.
  std::map<ID, ID> plain;
  for (const kolvar::Blob& b : ch_->bl().Records()) plain[b.Storage] = b.ID;
  // Builds the expected output in the order of the backend's listing, so the command must keep
  // that order too. Data and trees have the content ID as a second word; the other types have the
  // stored name alone.
  auto lines = [&](backend::Type t, bool with_plain) {
    std::string out;
    for (const ID& id : List(t)) {
      out += id.String();
      if (with_plain) out += " " + plain[id].String();
      out += "\n";
    }
    return out;
  };
  const std::string data = lines(backend::kData, true);
  // These checks do not depend on the map: two files with different content make two data objects.
  // The blank before and the newline after each hash make it match only as the last word of a
  // line.
  EXPECT_EQ(2u, List(backend::kData).size());
  EXPECT_NE(std::string::npos, data.find(" " + backend::Hash("hello").String() + "\n")) << data;
  EXPECT_NE(std::string::npos, data.find(" " + backend::Hash("bb\n").String() + "\n")) << data;
  const std::string usage = Failed("list", "usage: list [data|trees|snapshots|keys|locks]");

  CheckAll(repo(), {
                       {"data", {"list", "data"}, 0, data, ""},
                       {"trees", {"list", "trees"}, 0, lines(backend::kTree, true), ""},
                       {"snapshots", {"list", "snapshots"}, 0, *snap_ + "\n", ""},
                       {"maps", {"list", "maps"}, 0, sn_->Map.String() + "\n", ""},
                       {"keys", {"list", "keys"}, 0, key_->ID().String() + "\n", ""},
                       {"locks", {"list", "locks"}, 0, "", ""},
                       {"type word of cat", {"list", "map"}, 1, "", Failed("list", "invalid type")},
                       {"no word", {"list"}, 1, "", usage},
                       {"two words", {"list", "data", "trees"}, 1, "", usage},
                   });
}

TEST_F(Inspect, ListNamesUnreadableObjectsOnStandardError) {
  TempDir tmp;
  // The damage is done to a copy, since the other tests still need the shared repository whole.
  const std::string copy = tmp / "repo";
  e2e::CopyTree(repo(), copy);
  const ID bad = StorageOf(backend::Hash("hello"));
  const ID good = StorageOf(backend::Hash("bb\n"));
  // The path is worked out for the shared repository, then its leading part, as long as repo(), is
  // exchanged for the copy's path. Without that exchange the shared object would be damaged.
  e2e::DamageFile(be_->filename(backend::kData, bad).replace(0, repo().size(), copy), e2e::Damage::kFlipByte);

  // An object that cannot be read is reported on standard error and left out of the listing. The
  // other object is still printed and the command still succeeds.
  CheckAll(copy, {{"damaged data object",
                   {"list", "data"},
                   0,
                   good.String() + " " + backend::Hash("bb\n").String() + "\n",
                   "error loading data " + bad.String() +
                       ": wrong data returned by backend, checksum does not match\n"}});
}

TEST_F(Inspect, LsListsDepthFirst) {
  // Builds one line of the listing. The owner is read from the file itself because it depends on
  // who runs the tests; size and time are passed in, so a wrong value in the snapshot is not
  // copied into the expectation.
  auto line = [&](const std::string& mode, const std::string& rel, uint64_t size, const std::string& time,
                  const std::string& tail = "") {
    struct stat st {};
    EXPECT_EQ(0, lstat((*dir_ / rel).c_str(), &st)) << rel;
    return base::Sprintf("%s %5u %5u %6llu %s %s%s\n", mode.c_str(), st.st_uid, st.st_gid,
                         static_cast<unsigned long long>(size), time.c_str(), rel.c_str(), tail.c_str());
  };
  // A directory comes before its contents, and its contents before its next sibling. Directories
  // and the link have size 0, and only the link has a tail with its target.
  const std::string listing = "snapshot of " + src() + " at " + base::FormatLong(sn_->Time) + ":\n" +
                              line("drwxr-xr-x", "src", 0, "2009-02-13 23:31:30.5 +0000 UTC") +
                              line("-rw-r--r--", "src/a", 5, "2009-02-13 23:31:31.000000001 +0000 UTC") +
                              line("Lrwxrwxrwx", "src/link", 0, "2009-02-13 23:31:32 +0000 UTC", " -> a") +
                              line("drwxr-xr-x", "src/sub", 0, "2009-02-13 23:31:33.25 +0000 UTC") +
                              line("-rw-r--r--", "src/sub/b", 3, "2009-02-13 23:31:34 +0000 UTC") +
                              line("drwxr-xr-x", "src/sub/empty", 0, "2009-02-13 23:31:35 +0000 UTC");
  const std::string usage = Failed("ls", "usage: ls SNAPSHOT_ID [dir]");

  CheckAll(repo(), {
                       {"full ID", {"ls", *snap_}, 0, listing, ""},
                       {"prefix and a directory", {"ls", snap_->substr(0, 8), "src/sub"}, 0, listing, ""},
                       {"unknown prefix",
                        {"ls", UnusedPrefix(List(backend::kSnapshot))},
                        1,
                        "",
                        Failed("ls", "no ID found")},
                       {"no ID", {"ls"}, 1, "", usage},
                       {"three arguments", {"ls", *snap_, "a", "b"}, 1, "", usage},
                   });
}

// Output that cannot be written is a failure, not a listing.
TEST_F(Inspect, OutputLostToAFullDiskFailsTheCommand) {
  // One run for each inspection command, as each has to notice the lost output by itself.
  const std::vector<std::vector<std::string>> runs = {
      {"snapshots"}, {"ls", *snap_}, {"list", "keys"}, {"cat", "blob", backend::Hash("hello").String()}};
  std::vector<RunResult> got(runs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); i++) {
    threads.emplace_back([&, i] {
      // The first word after the script becomes $0, here the binary, and the rest become "$@", so
      // the arguments need no quoting. Only standard output goes to /dev/full, where writes fail
      // for lack of space; standard error is still captured. With exec, the status is the binary's
      // own.
      std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", PELMAR_BINARY};
      args.insert(args.end(), runs[i].begin(), runs[i].end());
      got[i] = testutil::Run("sh", args, Env(repo()));
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < runs.size(); i++) {
    SCOPED_TRACE(runs[i][0]);
    EXPECT_EQ(1, got[i].status);
    EXPECT_EQ(Failed(runs[i][0], "write: No space left on device"), got[i].err);
  }
}

// A fresh repository whose objects the test writes through the library.
class LibraryRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binary has to unlock this repository as well, hence the password shared with the other
    // end-to-end tests. A failure stops here, before be_ and key_ are dereferenced.
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepoWithPassword(repo(), e2e::kPassword, &be_, &key_));
    ch_ = std::make_unique<kolvar::ContentHandler>(*be_, *key_);
  }

  std::string repo() const { return tmp_ / "repo"; }

  // Stores a text exactly as given, so a test can save JSON that the library's own types would not
  // produce. A failed save is recorded and gives an empty blob.
  kolvar::Blob SaveText(backend::Type t, const std::string& json) {
    auto b = ch_->SaveJSONText(t, json);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b.ok() ? *b : kolvar::Blob();
  }

  // The stored name of a map of everything saved so far.
  ID SaveMap() { return SaveText(backend::kMap, ch_->bl().MarshalJSON()).Storage; }

  ID SaveSnapshot(const kolvar::Snapshot& sn) {
    return SaveText(backend::kSnapshot, sn.MarshalJSON()).Storage;
  }

  // Declared first and so destroyed last: the directory outlives the backend and the handler that
  // work in it.
  TempDir tmp_;
  std::unique_ptr<backend::Local> be_;
  std::shared_ptr<kolvar::Key> key_;
  std::unique_ptr<kolvar::ContentHandler> ch_;
};

using Hostile = LibraryRepo;

// Objects this program would never write, read back: each command refuses
// them with the reader's error and ends normally; a tree merely in another
// order than this program's is read.
TEST_F(Hostile, ObjectsAreRefusedWithoutCrashing) {
  // Nesting far beyond what any reader should follow, under a key the
  // readers do not know and so skip.
  const std::string nest = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep = R"([{"name":"a","type":"file","x":)" + nest + "}]";
  // Neither node has a mode, owner, size or time, which is why the lines expected from ls show
  // dashes, zeros and the start of 1970.
  const std::string unsorted = R"([{"name":"b","type":"file"},{"name":"a","type":"file"}])";
  const std::string dotdot = R"([{"name":"..","type":"dir"}])";
  // An object where a tree must be an array of nodes.
  const std::string object = R"({"name":"x"})";
  // The expected message is what the reader says about the same text in this process, so the test
  // demands that the command pass the error on unchanged without fixing its wording here.
  auto treeErr = [](const std::string& json) { return kolvar::Tree().UnmarshalJSON(json).text(); };

  const kolvar::Blob deepTree = SaveText(backend::kTree, deep);
  const kolvar::Blob unsortedTree = SaveText(backend::kTree, unsorted);
  const kolvar::Blob dotdotTree = SaveText(backend::kTree, dotdot);
  const kolvar::Blob objectTree = SaveText(backend::kTree, object);
  // A sound top tree whose one directory names the deep tree.
  kolvar::Tree top;
  auto d = kolvar::GetNode();
  d->Name = "d";
  d->Type = "dir";
  d->Mode = 0750;
  d->ModTime = base::Time{.sec = kT0};
  d->UID = 7;
  d->GID = 8;
  // A directory names its subtree by the ID of the content, not by the stored name. The snapshot's
  // map has to list the deep tree for ls to get from one to the other.
  d->Subtree = deepTree.ID;
  ASSERT_TRUE(top.Insert(std::move(d)).ok());
  const kolvar::Blob topTree = SaveText(backend::kTree, top.MarshalJSON());
  // Plaintexts differ per type: the blob list would take a repeated one as
  // stored already.
  const std::string deepMapText = R"([{"x":)" + nest + "}]";
  // This map stays in the repository during all runs below. The cat of the unsorted tree must
  // still succeed with nothing on standard error, so one unreadable map may neither stop nor
  // disturb a command that does not ask for it.
  const kolvar::Blob deepMap = SaveText(backend::kMap, deepMapText);
  // Taken only after all the trees are saved. A tree stored later would be missing from this map,
  // and ls would fail for that reason instead of the one under test.
  const ID map = SaveMap();

  auto snapshotOf = [&](const ID& content) {
    kolvar::Snapshot sn;
    sn.Time = base::Time{.sec = kT0};
    sn.Dir = "/hostile";
    sn.Content = content;
    sn.Map = map;
    return SaveSnapshot(sn).String();
  };
  const std::string deepSnapshotText = R"({"x":)" + nest + "}";
  const ID deepSnapshot = SaveText(backend::kSnapshot, deepSnapshotText).Storage;
  ID deepKey;
  // The key is written through the backend and not through the handler, so it does not pass the
  // blob list and may repeat the snapshot's text.
  ASSERT_TRUE(be_->Create(backend::kKey, deepSnapshotText, &deepKey).ok());

  // ls prints this line before it reads the top tree, so it is expected even from the runs that
  // fail on that tree.
  const std::string head = "snapshot of /hostile at 2009-02-13 23:31:30 +0000 UTC:\n";
  std::vector<Want> wants;
  for (const auto& [name, blob, json] :
       {std::tuple{"deep", deepTree, deep}, {"dotdot", dotdotTree, dotdot}, {"object", objectTree, object}}) {
    // ls reaches the tree through a snapshot, by content ID, while cat names the stored object.
    // Both must end in the same reader's error.
    wants.push_back(
        {std::string("ls of ") + name, {"ls", snapshotOf(blob.ID)}, 1, head, Failed("ls", treeErr(json))});
    wants.push_back({std::string("cat of ") + name,
                     {"cat", "tree", blob.Storage.String()},
                     1,
                     "",
                     Failed("cat", treeErr(json))});
  }
  // The stored order is the writer's to choose: such a tree is read as it
  // is, in that order.
  kolvar::Tree unsortedRead;
  ASSERT_FALSE(unsortedRead.UnmarshalJSON(unsorted));
  wants.push_back({"ls of unsorted",
                   {"ls", snapshotOf(unsortedTree.ID)},
                   0,
                   head + "----------     0     0      0 1970-01-01 00:00:00 +0000 UTC b\n" +
                       "----------     0     0      0 1970-01-01 00:00:00 +0000 UTC a\n",
                   ""});
  // cat prints the tree as the reader writes it out again, not the stored text, so the expectation
  // goes through the same reading and writing. The order b, a must survive it.
  wants.push_back({"cat of unsorted",
                   {"cat", "tree", unsortedTree.Storage.String()},
                   0,
                   base::IndentJSON(unsortedRead.MarshalJSON()) + "\n",
                   ""});
  // The top tree is sound, so the line for d is already out when the descent into it fails. The
  // command then ends with status 1 and keeps what it has printed.
  wants.push_back({"ls below a sound tree",
                   {"ls", snapshotOf(topTree.ID)},
                   1,
                   head + "drwxr-x---     7     8      0 2009-02-13 23:31:30 +0000 UTC d\n",
                   Failed("ls", treeErr(deep))});
  const std::string snapshotErr = kolvar::Snapshot().UnmarshalJSON(deepSnapshotText).text();
  wants.push_back(
      {"cat snapshot", {"cat", "snapshot", deepSnapshot.String()}, 1, "", Failed("cat", snapshotErr)});
  wants.push_back({"ls snapshot", {"ls", deepSnapshot.String()}, 1, "", Failed("ls", snapshotErr)});
  wants.push_back({"cat key",
                   {"cat", "key", deepKey.String()},
                   1,
                   "",
                   Failed("cat", kolvar::Key().UnmarshalJSON(deepSnapshotText).text())});
  wants.push_back({"cat map",
                   {"cat", "map", deepMap.Storage.String()},
                   1,
                   "",
                   Failed("cat", kolvar::BlobList().UnmarshalJSON(deepMapText).text())});
  for (const Want& w : wants) {
    if (w.status != 0) {
      EXPECT_NE("", w.err) << w.trace;
    }
  }
  CheckAll(repo(), wants);
}

using Snapshots = LibraryRepo;

TEST_F(Snapshots, TableInTimeOrder) {
  const std::string header =
      "ID        Date                 Source      Directory\n"
      "----------------------------------------------------------------------\n";
  // Without any snapshot the header and the dashes are still printed.
  CheckAll(repo(), {{"no snapshots", {"snapshots"}, 0, header, ""}});

  const ID map = SaveMap();
  // Times carry an offset of one hour; the table shows them in that zone.
  auto save = [&](int64_t sec, const std::string& host, const std::string& dir) {
    // With the offset, kT0 shows as 00:31:30 on the 14th instead of 23:31:30 on the 13th. The five
    // nanoseconds must not appear. Content stays unset, so the table has to do without a tree.
    kolvar::Snapshot sn;
    sn.Time = base::Time{.sec = sec, .nsec = 5, .offset = 3600};
    sn.Hostname = host;
    sn.Dir = dir;
    sn.Map = map;
    return SaveSnapshot(sn);
  };
  // This snapshot and the next have the same time and differ in host and directory, so their order
  // in the table shows whether sorting keeps equal elements in place.
  const ID first = save(kT0, "alpha", "/data/one");
  const ID second = save(kT0, "a-very-long-hostname", "/data/two");
  // Saved last but an hour older, so it must move to the front. Its host has four characters in
  // five bytes, so padding by bytes would shift the directory column by one.
  const ID earlier = save(kT0 - 3600, "höst", "/data/zero");
  // Its map names an object that does not exist, so loading fails. It is the oldest of all and
  // would be the first row if it were listed, but it must appear only on standard error.
  kolvar::Snapshot broken;
  broken.Time = base::Time{.sec = kT0 - 7200};
  broken.Map = backend::Hash("no such map");
  const ID unreadable = SaveSnapshot(broken);

  // Equal times keep the order of the walk, which is the listing's.
  auto ids = be_->List(backend::kSnapshot);
  ASSERT_TRUE(ids.ok());
  // The order of the IDs is not known beforehand, so the place of each of the two in the listing
  // is looked up and the expected rows are arranged to suit.
  auto walkIndex = [&](const ID& id) { return std::find(ids->begin(), ids->end(), id) - ids->begin(); };
  const bool inWalkOrder = walkIndex(first) < walkIndex(second);
  // The length is asked for after the last save, since another snapshot may need a longer prefix
  // to stay distinct. It counts bytes and each byte is two hex digits, so a length of 4 keeps 8
  // digits.
  auto plen = backend::PrefixLength(*be_, backend::kSnapshot);
  ASSERT_TRUE(plen.ok());
  auto cut = [&](const ID& id) { return id.String().substr(0, 2 * static_cast<size_t>(*plen)); };

  const std::string rowFirst = cut(first) + "  2009-02-14 00:31:30  alpha       /data/one\n";
  // The host column is ten wide, but the width is a minimum: this name of 20 characters is printed
  // whole and pushes the directory to the right.
  const std::string rowSecond = cut(second) + "  2009-02-14 00:31:30  a-very-long-hostname  /data/two\n";
  const std::string table = header + cut(earlier) + "  2009-02-13 23:31:30  höst        /data/zero\n" +
                            (inWalkOrder ? rowFirst + rowSecond : rowSecond + rowFirst);
  auto loadErr = ch_->LoadSnapshot(unreadable);
  ASSERT_FALSE(loadErr.ok());

  CheckAll(repo(),
           {
               {"four snapshots, one unreadable",
                {"snapshots"},
                0,
                table,
                "error loading snapshot " + unreadable.String() + ": " + loadErr.error().text() + "\n"},
               {"an argument", {"snapshots", "x"}, 1, "", Failed("snapshots", "usage: snapshots")},
           });
}

// A width pads and never cuts. Missing values print as nothing and surplus ones are dropped. An
// unknown verb such as %d is copied without using up a value, so "%d %s" with "a" gives "%d a",
// and a lone % at the end stays.
TEST(Table, FormatRowPadsByCharacters) {
  struct Case {
    const char* format;
    std::vector<std::string> values;
    const char* want;
  } cases[] = {
      {"%-8s|", {"abc"}, "abc     |"},  {"%-8s|", {"abcdefghij"}, "abcdefghij|"},
      {"%5s|", {"ab"}, "   ab|"},       {"%-6s|", {"höst"}, "höst  |"},
      {"%s%%%s", {"a", "b"}, "a%b"},    {"%s-%s.", {"a"}, "a-."},
      {"%s", {"a", "b"}, "a"},          {"%d %s", {"a"}, "%d a"},
      {"trailing %", {}, "trailing %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.want, pelmar::FormatRow(c.format, c.values));
  }
}

TEST(Table, PrintWritesHeaderDashesAndRows) {
  pelmar::Table t;
  t.Header = "H";
  t.RowFormat = "%s|%-3s|";
  t.Rows = {{"*", "a"}, {" ", "long"}};
  std::FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  ASSERT_TRUE(t.Print(f).ok());
  // A stream that was written to must be repositioned before it is read, and the text starts at
  // the beginning.
  std::rewind(f);
  // The expected text has 88 bytes, so 200 leave room for surplus output to show up as a
  // difference. The resize then cuts the buffer to what was really read.
  std::string got(200, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), f));
  std::fclose(f);
  EXPECT_EQ("H\n" + std::string(70, '-') + "\n*|a  |\n |long|\n", got);

  // So short a table fits in the stream's buffer, and the device refuses it only when the buffer
  // is written out. Print must therefore flush before it returns, or the error would come no
  // earlier than fclose.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(nullptr, full);
  EXPECT_EQ("write: No space left on device", t.Print(full).text());
  std::fclose(full);
}

}  // namespace
