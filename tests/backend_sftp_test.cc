// The SFTP backend and its client against the real OpenSSH SFTP server, run
// directly as the transport program (no ssh in between), and against
// sftp_fake_server for the faults a real server will not produce.
// Label: concurrent
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "backend/sftp.h"
#include "backend/sftp_client.h"
#include "backend/sftp_process.h"
#include "base/strings.h"
#include "kolvar/repository_format.h"
#include "tests/test_util.h"

namespace backend {
namespace {

// No bound on what Get may read, where the test is not about that bound.
constexpr uint64_t kAny = std::numeric_limits<uint64_t>::max();

constexpr const char* kServer = "/usr/lib/openssh/sftp-server";
const char* const kDirs[] = {"data", "snapshots", "trees", "maps", "locks", "keys", "tmp"};

bool haveServer() { return access(kServer, X_OK) == 0; }

#define REQUIRE_SERVER()                                                                          \
  if (!haveServer()) GTEST_SKIP() << kServer << " is missing; scripts/deps.sh installs openssh-sftp-server"

int Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return static_cast<int>(st.st_mode & 07777);
}

// Names in a directory, in byte order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes whose SHA-256 starts with the given byte.
std::string DataWithFirstByte(uint8_t first, int nth = 0) {
  for (int i = 0;; i++) {
    std::string s = "object " + std::to_string(i);
    if (Hash(s).data()[0] == first && nth-- == 0) return s;
  }
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The version the repository's version file gives, as the engine's format
// reads it.
uint32_t VersionOf(const Server& be) {
  base::Result<kolvar::RepositoryFormat> f = kolvar::RepositoryFormat::Of(be);
  EXPECT_TRUE(f.ok()) << f.error().text();
  return f.ok() ? f->version() : 0;
}

// Opens as the program does: the backend checks the layout and reads the
// version file, the engine's format judges what it says.
base::Result<std::unique_ptr<SFTP>> OpenChecked(const std::string& dir, const std::string& program,
                                                const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::unique_ptr<SFTP> be, OpenSFTP(dir, program, args));
  TRY(kolvar::RepositoryFormat::Of(*be).error());
  return be;
}

// The fake server in front of the real one, with the given cues.
std::vector<std::string> Faked(std::vector<std::string> cues) {
  cues.insert(cues.begin(), std::string("--backing=") + kServer);
  return cues;
}

class SFTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    repo_ = tmp_ / "repo";
  }

  std::unique_ptr<SFTP> MustCreate(const std::string& program = kServer, const std::vector<std::string>& args = {}) {
    auto r = CreateSFTP(repo_, program, args);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::unique_ptr<SFTP> MustOpen(const std::string& program = kServer, const std::vector<std::string>& args = {}) {
    auto r = OpenSFTP(repo_, program, args);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(r).value() : nullptr;
  }

  testutil::TempDir tmp_;
  std::string repo_;
};

TEST_F(SFTPTest, CreateMakesLayoutThatLocalOpens) {
  repo_ = tmp_ / "a/b/repo";
  std::unique_ptr<SFTP> be = MustCreate();
  ASSERT_TRUE(be);
  EXPECT_EQ("1", testutil::ReadFile(repo_ + "/version"));
  EXPECT_EQ(1u, VersionOf(*be));
  EXPECT_EQ(repo_, be->Location());
  EXPECT_TRUE(be->SyncsObjects());
  EXPECT_EQ(0700, Mode(repo_));
  EXPECT_EQ(0700, Mode(tmp_ / "a"));
  for (const char* d : kDirs) {
    EXPECT_EQ(0700, Mode(repo_ + "/" + d)) << d;
    EXPECT_TRUE(Entries(repo_ + "/" + d).empty()) << d;
  }
  EXPECT_FALSE(be->Close());

  auto local = OpenLocal(repo_);
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_EQ(1u, VersionOf(**local));
}

TEST_F(SFTPTest, CreateRefusesExistingRepositoryParts) {
  struct Case {
    const char* what;
    std::string dir;   // made first, relative to the repository
    std::string file;  // a plain file made first
    std::string err;
  } cases[] = {
      {"version", "", "version", "version file already exists"},
      {"version and data", "data", "version", "version file already exists"},
      {"data", "data", "", "dir REPO/data already exists"},
      {"tmp as a plain file", "", "tmp", "dir REPO/tmp already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    repo_ = tmp / "repo";
    testutil::MakeDirs(repo_ + "/" + c.dir);
    if (!c.file.empty()) testutil::WriteFile(repo_ + "/" + c.file, "x");
    std::vector<std::string> before = Entries(repo_);
    auto r = CreateSFTP(repo_, kServer, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Replace(c.err, "REPO", repo_), r.error().text());
    // Refused before anything is made.
    EXPECT_EQ(before, Entries(repo_));
  }
}

TEST_F(SFTPTest, OpenChecksLayoutAndVersion) {
  struct Case {
    const char* what;
    std::string version;  // content of the version file; "-" for none
    std::string remove;   // a directory taken away
    std::string err;      // "" for success
  } cases[] = {
      {"as CreateLocal writes it", "1\n", "", ""},
      {"without newline", "1", "", ""},
      {"with blanks", " \t1 \n\n", "", ""},
      {"version 2", "2\n", "", "wrong version 2"},
      {"a word", "one\n", "", "unable to convert version to integer: invalid decimal number \"one\"\n"},
      // Where OpenLocal reports the end of the file, a read of nothing is
      // no error here and the conversion fails.
      {"empty", "", "", "unable to convert version to integer: invalid decimal number \"\"\n"},
      {"no tmp", "1\n", "tmp", "REPO/tmp does not exist"},
      {"no data", "1\n", "data", "REPO/data does not exist"},
      {"no version file", "-", "", "unable to read version file: open REPO/version: no such file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    repo_ = tmp / "repo";
    ASSERT_TRUE(CreateLocal(repo_).ok());
    if (c.version == "-") {
      ASSERT_EQ(0, unlink((repo_ + "/version").c_str()));
    } else {
      testutil::WriteFile(repo_ + "/version", c.version);
    }
    if (!c.remove.empty()) testutil::RemoveAll(repo_ + "/" + c.remove);
    auto r = OpenChecked(repo_, kServer, {});
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(1u, VersionOf(**r));
      EXPECT_FALSE((*r)->Close());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(Replace(c.err, "REPO", repo_), r.error().text());
    }
  }

  auto missing = OpenSFTP(tmp_ / "nowhere", kServer, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(tmp_ / "nowhere does not exist", missing.error().text());
}

TEST_F(SFTPTest, StoresReadsAndRemovesObjects) {
  std::unique_ptr<SFTP> be = MustCreate();
  ASSERT_TRUE(be);
  // One object smaller than a packet, one over many packets with a ragged
  // end, and the empty object.
  const std::string small = DataWithFirstByte(0x0a);
  const std::string big = testutil::RandomBytes(3 * 256 * 1024 + 17, 1);
  const std::string empty;
  for (const std::string* data : {&small, &big, &empty}) {
    SCOPED_TRACE(data->size());
    ID id;
    ASSERT_FALSE(be->Create(kData, *data, &id));
    EXPECT_EQ(Hash(*data), id);
    const std::string path = repo_ + "/data/" + id.String().substr(0, 2) + "/" + id.String();
    EXPECT_EQ(*data, testutil::ReadFile(path));
    auto got = be->Get(kData, id, kAny);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*data, *got);
    auto size = be->Size(kData, id);
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(std::optional<uint64_t>(data->size()), *size);
    auto present = be->Test(kData, id);
    ASSERT_TRUE(present.ok());
    EXPECT_TRUE(*present);

    // Again: already present, untouched. As a tree: a second file.
    ID again;
    EXPECT_TRUE(be->Create(kData, *data, &again).Is(ErrAlreadyPresent));
    EXPECT_EQ(id, again);
    ASSERT_FALSE(be->Create(kTree, *data, &again));
    EXPECT_EQ(*data, testutil::ReadFile(repo_ + "/trees/" + id.String().substr(0, 2) + "/" + id.String()));

    ASSERT_FALSE(be->Remove(kData, id));
    present = be->Test(kData, id);
    ASSERT_TRUE(present.ok());
    EXPECT_FALSE(*present);
    size = be->Size(kData, id);
    ASSERT_TRUE(size.ok());
    EXPECT_FALSE(size->has_value());
    got = be->Get(kData, id, kAny);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsNotFound(got.error())) << got.error().text();
    EXPECT_EQ("open " + path + ": object not found", got.error().text());
    base::Error err = be->Remove(kData, id);
    EXPECT_TRUE(IsNotFound(err)) << err.text();
  }
  // Fan-out directories made by the first store into them, with mode 0700.
  EXPECT_EQ(0700, Mode(repo_ + "/data/0a"));
  // Nothing left behind in tmp.
  EXPECT_FALSE(be->Close());
  EXPECT_TRUE(Entries(repo_ + "/tmp").empty());
}

TEST_F(SFTPTest, GetRefusesWrongDataOversizeAndNilID) {
  std::unique_ptr<SFTP> be = MustCreate();
  ASSERT_TRUE(be);
  const std::string data = testutil::RandomBytes(100000, 2);
  ID id;
  ASSERT_FALSE(be->Create(kSnapshot, data, &id));
  const std::string path = repo_ + "/snapshots/" + id.String();

  auto limited = be->Get(kSnapshot, id, 99999);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ("read " + path + ": object of 100000 bytes exceeds the limit of 99999 bytes", limited.error().text());
  EXPECT_TRUE(be->Get(kSnapshot, id, 100000).ok());

  std::string changed = data;
  changed[50000] ^= 1;
  testutil::WriteFile(path, changed);
  auto wrong = be->Get(kSnapshot, id, kAny);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(ErrWrongData));

  auto nil = be->Get(kSnapshot, ID(), kAny);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ("unable to load nil ID", nil.error().text());
  auto nil_test = be->Test(kSnapshot, ID());
  ASSERT_TRUE(nil_test.ok());
  EXPECT_FALSE(*nil_test);
  EXPECT_FALSE(be->Close());
}

TEST_F(SFTPTest, ListsWhatTheServerSends) {
  std::unique_ptr<SFTP> be = MustCreate();
  ASSERT_TRUE(be);
  std::set<ID> data_ids, snap_ids;
  for (int i = 0; i < 40; i++) {
    ID id;
    ASSERT_FALSE(be->Create(kData, "data " + std::to_string(i), &id));
    data_ids.insert(id);
    ASSERT_FALSE(be->Create(kSnapshot, "snapshot " + std::to_string(i), &id));
    snap_ids.insert(id);
  }
  // Stray names are skipped: a temporary name, a wrong length.
  const std::string some_fan_out = repo_ + "/data/" + data_ids.begin()->String().substr(0, 2);
  testutil::WriteFile(some_fan_out + "/temp-0123456789abcdef0123", "x");
  testutil::WriteFile(repo_ + "/snapshots/" + std::string(63, 'a'), "x");

  auto data = be->List(kData);
  ASSERT_TRUE(data.ok()) << data.error().text();
  EXPECT_EQ(data_ids, std::set<ID>(data->begin(), data->end()));
  EXPECT_EQ(data_ids.size(), data->size());
  auto snaps = be->List(kSnapshot);
  ASSERT_TRUE(snaps.ok()) << snaps.error().text();
  EXPECT_EQ(snap_ids, std::set<ID>(snaps->begin(), snaps->end()));

  // With sizes, as READDIR gives them, in ID order.
  auto sized = be->ListWithSizes(kData);
  ASSERT_TRUE(sized.ok()) << sized.error().text();
  ASSERT_EQ(data_ids.size(), sized->size());
  auto want_id = data_ids.begin();
  for (const auto& [id, size] : *sized) {
    EXPECT_EQ(*want_id++, id);
    EXPECT_EQ(std::optional<uint64_t>(size), *be->Size(kData, id));
  }

  // The server's order, which is the directory's order on disk.
  std::vector<std::string> on_disk;
  for (const ID& id : *snaps) on_disk.push_back(id.String());
  testutil::RunResult ls = testutil::Run("ls", {"-U", repo_ + "/snapshots"});
  std::string want;
  for (const std::string& n : on_disk) want += n + "\n";
  EXPECT_EQ(Replace(ls.out, std::string(63, 'a') + "\n", ""), want);

  // A plain file directly in data ends the listing with an error, as does a
  // missing type directory.
  testutil::WriteFile(repo_ + "/data/stray", "x");
  auto broken = be->List(kData);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ("opendir " + repo_ + "/data/stray: no such file", broken.error().text());
  testutil::RemoveAll(repo_ + "/locks");
  auto locks = be->List(kLock);
  ASSERT_FALSE(locks.ok());
  EXPECT_EQ("opendir " + repo_ + "/locks: no such file", locks.error().text());
  EXPECT_FALSE(be->Close());
}

TEST_F(SFTPTest, MkdirAll) {
  std::unique_ptr<SFTP> be = MustCreate();
  ASSERT_TRUE(be);
  // An existing directory keeps its permissions.
  testutil::MakeDirs(tmp_ / "open");
  ASSERT_EQ(0, chmod((tmp_ / "open").c_str(), 0755));
  EXPECT_FALSE(be->mkdirAll(tmp_ / "open", 0700));
  EXPECT_EQ(0755, Mode(tmp_ / "open"));

  // Missing parents are made; every directory gets mode 0700 whatever the
  // server's umask.
  std::vector<std::string> made;
  EXPECT_FALSE(be->mkdirAll(tmp_ / "x/y/z", 0700, &made));
  EXPECT_EQ((std::vector<std::string>{tmp_ / "x", tmp_ / "x/y", tmp_ / "x/y/z"}), made);
  for (const char* d : {"x", "x/y", "x/y/z"}) EXPECT_EQ(0700, Mode(tmp_ / d)) << d;

  testutil::WriteFile(tmp_ / "file", "x");
  base::Error err = be->mkdirAll(tmp_ / "file", 0700);
  EXPECT_EQ("mkdirAll(" + (tmp_ / "file") + "): entry exists but is not a directory", err.text());
  err = be->mkdirAll(tmp_ / "file/sub", 0700);
  EXPECT_EQ("mkdirAll(" + (tmp_ / "file/sub") + "): unable to create directories: mkdirAll(" + (tmp_ / "file") +
                "): entry exists but is not a directory, mkdir " + (tmp_ / "file/sub") + ": no such file",
            err.text());
  EXPECT_FALSE(be->Close());
}

// A store whose rename fails removes its temporary file: a failed store
// leaves nothing behind for prune to find. Another's temporary file stays.
TEST_F(SFTPTest, FailedRenameRemovesTemporaryFile) {
  std::unique_ptr<SFTP> be = MustCreate();
  ASSERT_TRUE(be);
  const std::string data = DataWithFirstByte(0xab);
  testutil::WriteFile(repo_ + "/data/ab", "in the way");
  testutil::WriteFile(repo_ + "/tmp/temp-1", "another process's");
  ID id;
  base::Error err = be->Create(kData, data, &id);
  EXPECT_EQ("rename file: mkdirAll(" + repo_ + "/data/ab): entry exists but is not a directory", err.text());
  EXPECT_EQ(std::vector<std::string>{"temp-1"}, Entries(repo_ + "/tmp"));
  EXPECT_FALSE(be->Close());
}

// An object set aside over SFTP is renamed below damaged/, where the
// local backend would put it, never over an earlier copy.
TEST_F(SFTPTest, SetAsideRenamesBelowDamaged) {
  std::unique_ptr<SFTP> be = MustCreate();
  ASSERT_TRUE(be);
  const std::string data = DataWithFirstByte(0x3c);
  ID id;
  ASSERT_FALSE(be->Create(kData, data, &id));
  testutil::WriteFile(repo_ + "/data/3c/" + id.String(), "damaged");
  EXPECT_FALSE(be->SetAside(kData, id));
  EXPECT_FALSE(*be->Test(kData, id));
  EXPECT_EQ("damaged", testutil::ReadFile(repo_ + "/damaged/data/" + id.String()));
  ASSERT_FALSE(be->Create(kData, data, &id));
  EXPECT_FALSE(be->SetAside(kData, id));
  EXPECT_EQ(data, testutil::ReadFile(repo_ + "/damaged/data/" + id.String() + ".1"));
  EXPECT_EQ("damaged", testutil::ReadFile(repo_ + "/damaged/data/" + id.String()));
  base::Error gone = be->SetAside(kData, id);
  EXPECT_TRUE(IsNotFound(gone)) << gone.text();
  EXPECT_FALSE(be->Sync());
  EXPECT_FALSE(be->Close());
}

TEST_F(SFTPTest, ConcurrentCreatesFromSixteenThreads) {
  std::unique_ptr<SFTP> be = MustCreate();
  ASSERT_TRUE(be);
  constexpr int kThreads = 16;
  constexpr int kEach = 12;
  // Each thread stores objects of its own and the same shared ones, of a
  // few packets each, into fan-out directories made concurrently.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0}, present{0};
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string own = testutil::RandomBytes(70000 + i, 1000 + t * kEach + i);
        std::string shared = testutil::RandomBytes(50000, 7 + i);
        for (const std::string* d : {&own, &shared}) {
          ID id;
          base::Error err = be->Create(kData, *d, &id);
          if (err.Is(ErrAlreadyPresent)) {
            present++;
          } else if (err) {
            failures++;
            errors[t] = err.text();
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::string why;
  for (const std::string& e : errors) why += e.empty() ? "" : e + "\n";
  EXPECT_EQ(0, failures.load()) << why;
  EXPECT_GE(present.load(), 1);
  auto ids = be->List(kData);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach + kEach), ids->size());
  for (const ID& id : *ids) {
    auto got = be->Get(kData, id, kAny);
    ASSERT_TRUE(got.ok()) << got.error().text();
  }
  EXPECT_FALSE(be->Sync());
  EXPECT_FALSE(be->Close());
  // Stores that lost a race took their temporary files away.
  EXPECT_TRUE(Entries(repo_ + "/tmp").empty());
}

// Reads the fake server's request log: one line per request.
std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(SFTPTest, FlushesEachObjectBeforeItsRenameAndDirectoriesOnSync) {
  ASSERT_TRUE(CreateLocal(repo_).ok());
  const std::string log = tmp_ / "requests";
  std::unique_ptr<SFTP> be = MustOpen(SFTP_FAKE_SERVER, Faked({"--log=" + log}));
  ASSERT_TRUE(be);
  ASSERT_TRUE(be->SyncsObjects());
  const size_t opened = LogLines(log).size();
  ID id;
  ASSERT_FALSE(be->Create(kSnapshot, testutil::RandomBytes(600000, 3), &id));
  std::vector<std::string> lines = LogLines(log);
  std::vector<std::string> create(lines.begin() + static_cast<ptrdiff_t>(opened), lines.end());
  // Presence test and temporary file, the writes (three of 256 KiB at most),
  // the flush, the close, the rename: nothing else, in this order.
  EXPECT_EQ((std::vector<std::string>{"3", "3", "6", "6", "6", "200 fsync@openssh.com", "4", "18"}), create);

  // A data object into a fan-out directory that does not exist yet: the
  // rename fails, the directory is made, its mode set with the second
  // rename.
  ASSERT_FALSE(be->Create(kData, "small", &id));
  lines = LogLines(log);
  std::vector<std::string> data(lines.begin() + static_cast<ptrdiff_t>(opened + create.size()), lines.end());
  EXPECT_EQ((std::vector<std::string>{"3", "3", "6", "200 fsync@openssh.com", "4", "18", "14", "9", "18"}), data);
  EXPECT_EQ(0700, Mode(repo_ + "/data/" + id.String().substr(0, 2)));

  const size_t before_sync = lines.size();
  ASSERT_FALSE(be->Sync());
  lines = LogLines(log);
  std::vector<std::string> sync(lines.begin() + static_cast<ptrdiff_t>(before_sync), lines.end());
  // Three directories: snapshots, the new fan-out directory and data,
  // which holds its name. Each is opened, then flushed and closed.
  EXPECT_EQ((std::vector<std::string>{"3", "3", "3", "200 fsync@openssh.com", "4", "200 fsync@openssh.com", "4",
                                      "200 fsync@openssh.com", "4"}),
            sync);
  // Nothing new since: nothing to do.
  ASSERT_FALSE(be->Sync());
  EXPECT_EQ(lines.size(), LogLines(log).size());
  EXPECT_FALSE(be->Close());
}

TEST_F(SFTPTest, WorksWithoutFsyncExtension) {
  std::unique_ptr<SFTP> be = MustCreate(SFTP_FAKE_SERVER, Faked({"--strip=fsync@openssh.com"}));
  ASSERT_TRUE(be);
  EXPECT_FALSE(be->SyncsObjects());
  ID id;
  ASSERT_FALSE(be->Create(kData, "no flush", &id));
  auto got = be->Get(kData, id, kAny);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ("no flush", *got);
  EXPECT_FALSE(be->Sync());
  EXPECT_FALSE(be->Close());
}

TEST_F(SFTPTest, TestTakesAnyStatusForAbsent) {
  ASSERT_TRUE(CreateLocal(repo_).ok());
  ID id;
  {
    auto local = OpenLocal(repo_);
    ASSERT_FALSE((*local)->Create(kKey, "a key", &id));
  }
  // The first OPEN after the version file's is refused with "permission
  // denied", then one with "failure"; the connection goes on.
  for (int code : {3, 4}) {
    SCOPED_TRACE(code);
    std::unique_ptr<SFTP> be =
        MustOpen(SFTP_FAKE_SERVER, Faked({"--fault=status", "--on-type=3", "--skip=1", "--code=" + std::to_string(code)}));
    ASSERT_TRUE(be);
    auto refused = be->Test(kKey, id);
    ASSERT_TRUE(refused.ok()) << refused.error().text();
    EXPECT_FALSE(*refused);
    auto present = be->Test(kKey, id);
    ASSERT_TRUE(present.ok()) << present.error().text();
    EXPECT_TRUE(*present);
    EXPECT_FALSE(be->Close());
  }
}

TEST_F(SFTPTest, ServerExitMidCreateFailsEveryCall) {
  ASSERT_TRUE(CreateLocal(repo_).ok());
  std::unique_ptr<SFTP> be =
      MustOpen(SFTP_FAKE_SERVER, Faked({"--fault=exit", "--on-type=6", "--exit=3"}));
  ASSERT_TRUE(be);
  const std::string data = testutil::RandomBytes(1 << 20, 4);
  ID id;
  base::Error err = be->Create(kData, data, &id);
  ASSERT_TRUE(err);
  id = Hash(data);
  EXPECT_TRUE(err.text().starts_with("writing data to tempfile, write: sftp: ")) << err.text();
  auto test = be->Test(kData, id);
  ASSERT_FALSE(test.ok());
  EXPECT_FALSE(IsStatus(test.error()));
  EXPECT_EQ("exit status 3", be->Close().text());
}

// ---- The client alone against the fake server.

struct Connection {
  std::unique_ptr<ChildProcess> child;
  base::Result<std::unique_ptr<SFTPClient>> client = base::Error::New("not started");
};

Connection Connect(const std::vector<std::string>& cues) {
  Connection c;
  auto child = ChildProcess::Start(SFTP_FAKE_SERVER, cues);
  EXPECT_TRUE(child.ok()) << child.error().text();
  if (!child.ok()) return c;
  c.child = std::move(child).value();
  c.client = SFTPClient::Start(c.child->ReleaseFd());
  return c;
}

TEST(SFTPClientFault, HandshakeFailuresAreErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit", "sftp: connection closed before the server's version"},
      {"garbage", "sftp: packet of 1466264675 bytes exceeds the limit of 1048576"},
      {"oversized", "sftp: packet of 2147483647 bytes exceeds the limit of 1048576"},
      {"truncated", "sftp: truncated packet: stream ended after 3 of 64 bytes"},
      {"version2", "sftp: server speaks protocol version 2, not 3"},
  };
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(kind);
    Connection c = Connect({"--init=" + kind});
    ASSERT_FALSE(c.client.ok());
    EXPECT_EQ(want, c.client.error().text());
  }
}

TEST(SFTPClientFault, BrokenConnectionReachesEveryWaitingCaller) {
  constexpr int kCallers = 8;
  const std::pair<std::string, std::string> cases[] = {
      {"garbage", "sftp: unexpected packet type 250"},
      {"unknown-id", "sftp: reply to unknown request 3735928559"},
      {"oversized", "sftp: packet of 2147483647 bytes exceeds the limit of 1048576"},
      {"short", "sftp: reply of 2 bytes is too short"},
      {"truncated", "sftp: truncated packet: stream ended after 12 of 100 bytes"},
      {"exit", "sftp: server closed the connection"},
      {"wrong-type", "sftp: reply of type 103 instead of ATTRS from server"},
  };
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(kind);
    // The fake answers nothing until all callers wait, then breaks.
    Connection c = Connect({"--fault=" + kind, "--hold=" + std::to_string(kCallers)});
    ASSERT_TRUE(c.client.ok()) << c.client.error().text();
    SFTPClient& client = **c.client;
    std::vector<std::future<base::Result<SFTPAttrs>>> calls;
    for (int i = 0; i < kCallers; i++) {
      calls.push_back(std::async(std::launch::async, [&client, i] { return client.Lstat("/x/" + std::to_string(i)); }));
    }
    for (int i = 0; i < kCallers; i++) {
      ASSERT_EQ(std::future_status::ready, calls[i].wait_for(std::chrono::seconds(20))) << "caller " << i << " hangs";
      base::Result<SFTPAttrs> r = calls[i].get();
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(IsStatus(r.error()));
      // The caller whose reply had the wrong type sees why itself.
      std::string text = r.error().text();
      EXPECT_TRUE(text == "lstat /x/" + std::to_string(i) + ": " + want) << text;
    }
    EXPECT_EQ(want, client.Broken().text());
    // Later calls fail at once.
    auto later = client.Lstat("/later");
    ASSERT_FALSE(later.ok());
    EXPECT_EQ("lstat /later: " + want, later.error().text());
  }
}

TEST(SFTPClientFault, WritesOfOneObjectArePipelined) {
  // The fake answers no WRITE until it holds all ten: a client that waited
  // for each reply before the next write would never finish.
  Connection c = Connect({"--fault=status", "--code=0", "--on-type=6", "--hold=10"});
  ASSERT_TRUE(c.client.ok()) << c.client.error().text();
  SFTPClient& client = **c.client;
  ASSERT_EQ(SFTPClient::kDefaultChunk, client.WriteChunk());
  const std::string data(10 * SFTPClient::kDefaultChunk, 'x');
  auto done = std::async(std::launch::async, [&] { return client.WriteSyncClose("h", data, true); });
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
  SFTPClient::WriteOutcome o = done.get();
  EXPECT_FALSE(o.write) << o.write.text();
  // Without a real server behind it, FSYNC and CLOSE are not supported.
  EXPECT_TRUE(o.sync.Is(ErrSFTPOpUnsupported));
  EXPECT_EQ("close: operation unsupported", o.close.text());
}

TEST(SFTPClientFault, WholeReadsKeepSeveralRequestsOutstanding) {
  // Four READs held, then each answered with end of file.
  Connection c = Connect({"--fault=status", "--code=1", "--on-type=5", "--hold=4"});
  ASSERT_TRUE(c.client.ok()) << c.client.error().text();
  SFTPClient& client = **c.client;
  auto done = std::async(std::launch::async, [&] { return client.ReadFull("h", 4 * SFTPClient::kDefaultChunk, 4); });
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
  base::Result<std::string> r = done.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ("", *r);
}

}  // namespace
}  // namespace backend
