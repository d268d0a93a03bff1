// Label: concurrent
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "base/strings.h"
#include "kolvar/repository_format.h"
#include "tests/test_util.h"

namespace backend {
namespace {

namespace fs = std::filesystem;

// The directories a new repository holds beside its version file. Tests loop over them to check
// that they are made, and that opening fails when one is gone.
const char* const kDirs[] = {"data", "snapshots", "trees", "maps", "locks", "keys", "tmp"};

// Sorted, because directory iteration has no defined order. With the error code overload a
// directory that cannot be opened gives an empty list, so an empty result does not prove that the
// directory exists.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type that st_mode
  // also carries.
  return static_cast<int>(st.st_mode & 07777);
}

// Opens the repository in `dir` as the program does: the backend checks the
// layout and reads the version file, the engine's format judges what it says.
base::Result<std::unique_ptr<Local>> OpenChecked(const std::string& dir) {
  ASSIGN_OR_RETURN(std::unique_ptr<Local> be, OpenLocal(dir));
  // Just the error matters here; the format itself is dropped, and VersionOf reads it again where
  // a test needs it.
  TRY(kolvar::RepositoryFormat::Of(*be).error());
  return be;
}

// The version the repository's version file gives.
uint32_t VersionOf(const Server& be) {
  base::Result<kolvar::RepositoryFormat> f = kolvar::RepositoryFormat::Of(be);
  EXPECT_TRUE(f.ok()) << f.error().text();
  // 0 is itself refused as a version, so the fallback cannot pass for a version that opened.
  return f.ok() ? f->version() : 0;
}

// Returns null after recording the failure, so a caller has to check the pointer before using it.
std::unique_ptr<Local> MustCreate(const std::string& dir) {
  base::Result<std::unique_ptr<Local>> r = CreateLocal(dir);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : nullptr;
}

// Bytes whose SHA-256 starts with the given byte; `nth` picks another such
// text.
std::string DataWithFirstByte(uint8_t first, int nth = 0) {
  // Has no upper bound: about one text in 256 has the wanted first byte, so a match comes soon.
  // The search order is fixed, so the same arguments give the same text.
  for (int i = 0;; i++) {
    std::string s = "object " + std::to_string(i);
    // The && lets nth drop only on a match. With nth = 1 the first matching text is passed over
    // and the second returned.
    if (Hash(s).data()[0] == first && nth-- == 0) return s;
  }
}

TEST(LocalCreate, MakesLayoutWithMissingParents) {
  testutil::TempDir tmp;
  std::string dir = tmp / "a/b/repo";
  std::unique_ptr<Local> be = MustCreate(dir);
  ASSERT_TRUE(be);
  EXPECT_EQ("1\n", testutil::ReadFile(dir + "/version"));
  EXPECT_EQ(1u, VersionOf(*be));
  EXPECT_EQ(dir, be->Location());
  // For the repository directory the owner's bits alone are compared, while the directories inside
  // it must have exactly mode 0700.
  EXPECT_EQ(0700, Mode(dir) & 0700);
  for (const char* d : kDirs) {
    EXPECT_EQ(0700, Mode(dir + "/" + d)) << d;
    EXPECT_TRUE(Entries(dir + "/" + d).empty()) << d;
  }
  // In sorted order, to match what Entries returns.
  std::vector<std::string> want = {"data", "keys", "locks", "maps", "snapshots", "tmp", "trees", "version"};
  EXPECT_EQ(want, Entries(dir));
}

TEST(LocalCreate, AcceptsExistingEmptyDirectory) {
  testutil::TempDir tmp;
  testutil::MakeDirs(tmp / "repo");
  EXPECT_TRUE(MustCreate(tmp / "repo"));
}

// Whatever a repository would contain is enough to refuse, even a plain file named like one of the
// directories. The version file is looked at first: with both it and data present, the version
// error is the one reported.
TEST(LocalCreate, RefusesExistingRepositoryParts) {
  struct Case {
    const char* what;
    std::string dir;  // made before CreateLocal, relative to the repository
    std::string file;
    std::string err;  // with REPO for the repository path
  } cases[] = {
      {"version", "", "version", "version file already exists"},
      {"version and data", "data", "version", "version file already exists"},
      {"data", "data", "", "dir REPO/data already exists"},
      {"tmp", "tmp", "", "dir REPO/tmp already exists"},
      {"keys as a file", "", "keys", "dir REPO/keys already exists"},
  };
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    std::string repo = tmp / "repo";
    // With an empty c.dir this makes just the repository directory, which must exist before the
    // file is written into it.
    testutil::MakeDirs(repo + "/" + c.dir);
    if (!c.file.empty()) testutil::WriteFile(repo + "/" + c.file, "1\n");
    base::Result<std::unique_ptr<Local>> r = CreateLocal(repo);
    ASSERT_FALSE(r.ok()) << c.what;
    std::string want = c.err;
    if (size_t pos = want.find("REPO"); pos != std::string::npos) want.replace(pos, 4, repo);
    EXPECT_EQ(want, r.error().text()) << c.what;
  }

  // A dangling symbolic link is a version file too.
  testutil::TempDir tmp;
  testutil::MakeDirs(tmp / "repo");
  // A check that followed the link would find nothing there and go on to create the repository.
  ASSERT_EQ(0, ::symlink("nowhere", (tmp / "repo/version").c_str()));
  EXPECT_EQ("version file already exists", CreateLocal(tmp / "repo").error().text());
}

// What `fill` stores is in place before the version file marks the
// directory as a repository; a failing fill leaves no version file.
TEST(LocalCreate, FillRunsBeforeTheVersionFile) {
  testutil::TempDir tmp;
  ID stored;
  base::Result<std::unique_ptr<Local>> r = CreateLocal(tmp / "repo", [&](Server& be) {
    // The callback runs while the directory is not yet a repository: the type directories exist
    // and can take objects, but the version file does not.
    EXPECT_FALSE(testutil::Exists(tmp / "repo/version"));
    for (const char* d : kDirs) EXPECT_TRUE(testutil::Exists(tmp / (std::string("repo/") + d))) << d;
    return be.Create(kKey, "first key", &stored);
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ("1\n", testutil::ReadFile(tmp / "repo/version"));
  EXPECT_EQ(IDs{stored}, *(*r)->List(kKey));

  const base::Error refused = base::Error::New("refused");
  r = CreateLocal(tmp / "other", [&](Server&) { return refused; });
  ASSERT_FALSE(r.ok());
  // The error from fill is handed back as it is, without added text.
  EXPECT_EQ(refused, r.error());
  EXPECT_FALSE(testutil::Exists(tmp / "other/version"));
  // Opening reports missing directories before a missing version file, so this message also shows
  // that the failed creation left its directories in place.
  EXPECT_EQ("unable to read version file: open " + (tmp / "other/version") + ": No such file or directory\n",
            OpenLocal(tmp / "other").error().text());
}

TEST(LocalCreate, ReportsFileSystemErrors) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "file", "");
  // The parent of the new repository is a regular file. The error names that parent, the first
  // path that cannot be made a directory.
  base::Result<std::unique_ptr<Local>> r = CreateLocal(tmp / "file/repo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("mkdir " + (tmp / "file") + ": Not a directory", r.error().text());
}

// White space around the number is dropped and a sign is allowed. Any 64-bit signed number parses
// and is then judged as a version: 9223372036854775807 is a wrong version, while one more is out
// of range. In the long white space case the "1" lies within the first 100 bytes, so the 5000
// blanks after it do no harm.
TEST(LocalOpen, VersionFile) {
  struct Case {
    const char* what;
    std::string content;
    std::string err;  // empty: opens; VERSION stands for the version file's path
  } cases[] = {
      {"digit", "1", ""},
      {"digit and newline", "1\n", ""},
      {"blanks around", " \t\n1 \r\n\n", ""},
      {"plus sign", "+1", ""},
      {"long white space tail", "1" + std::string(5000, ' '), ""},
      {"two", "2\n", "wrong version 2"},
      {"minus one", "-1", "wrong version -1"},
      {"zero", "0", "wrong version 0"},
      {"word", "one\n", "unable to convert version to integer: invalid decimal number \"one\"\n"},
      {"trailing letter", "1x", "unable to convert version to integer: invalid decimal number \"1x\"\n"},
      {"inner blank", "1 1", "unable to convert version to integer: invalid decimal number \"1 1\"\n"},
      {"sign only", "-", "unable to convert version to integer: invalid decimal number \"-\"\n"},
      {"only blanks", "  \n", "unable to convert version to integer: invalid decimal number \"\"\n"},
      {"binary", std::string("\x01\xff", 2),
       "unable to convert version to integer: invalid decimal number \"\\x01\\xff\"\n"},
      {"huge number", std::string(30, '9'),
       "unable to convert version to integer: decimal number \"" + std::string(30, '9') + "\" out of range\n"},
      // Only the first 100 bytes count: 100 nines overflow before the rest.
      {"huge file", std::string(1 << 20, '9'),
       "unable to convert version to integer: decimal number \"" + std::string(100, '9') + "\" out of range\n"},
      {"int64 max", "9223372036854775807", "wrong version 9223372036854775807"},
      {"int64 min", "-9223372036854775808", "wrong version -9223372036854775808"},
      {"above int64", "9223372036854775808",
       "unable to convert version to integer: decimal number \"9223372036854775808\" out of range\n"},
      {"empty", "", "read VERSION: end of file"},
  };
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    std::string repo = tmp / "repo";
    // Starts from a complete repository, so that the version file is the one thing that can make
    // the open fail.
    ASSERT_TRUE(MustCreate(repo));
    testutil::WriteFile(repo + "/version", c.content);
    base::Result<std::unique_ptr<Local>> r = OpenChecked(repo);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
      EXPECT_EQ(1u, VersionOf(**r));
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    std::string want = c.err;
    // 7 is the length of "VERSION". The path differs in each round because of the new temporary
    // directory, so it is filled in here.
    if (size_t pos = want.find("VERSION"); pos != std::string::npos) want.replace(pos, 7, repo + "/version");
    EXPECT_EQ(want, r.error().text()) << c.what;
  }
}

TEST(LocalOpen, VersionFileOfOtherKinds) {
  testutil::TempDir tmp;
  std::string repo = tmp / "repo";
  ASSERT_TRUE(MustCreate(repo));
  std::string v = repo + "/version";

  ASSERT_EQ(0, ::unlink(v.c_str()));
  EXPECT_EQ("unable to read version file: open " + v + ": No such file or directory\n",
            OpenLocal(repo).error().text());

  // The path exists now, so the failure moves from opening to reading.
  testutil::MakeDirs(v);
  EXPECT_EQ("read " + v + ": Is a directory", OpenLocal(repo).error().text());

  // A FIFO with no writer must not hang the open.
  ASSERT_EQ(0, ::rmdir(v.c_str()));
  // Opening a FIFO for reading normally waits for a writer. Opened without waiting, a read with no
  // writer returns zero bytes, hence the same "end of file" as for an empty file.
  ASSERT_EQ(0, ::mkfifo(v.c_str(), 0600));
  EXPECT_EQ("read " + v + ": end of file", OpenLocal(repo).error().text());
}

TEST(LocalOpen, MissingDirectories) {
  {
    testutil::TempDir tmp;
    // The trailing slash is deliberate: this message repeats the path as it was given.
    std::string missing = tmp / "nope/";
    EXPECT_EQ(missing + " does not exist", OpenLocal(missing).error().text());
  }
  for (const char* d : kDirs) {
    testutil::TempDir tmp;
    std::string repo = tmp / "repo";
    ASSERT_TRUE(MustCreate(repo));
    // rmdir works because the directories of a new repository are empty.
    ASSERT_EQ(0, ::rmdir((repo + "/" + d).c_str()));
    // The path in the message is cleaned, unlike the directory as given.
    EXPECT_EQ(repo + "/" + d + " does not exist", OpenLocal(repo + "//").error().text()) << d;
  }
  // Present but with a broken version file still reports a missing tmp first.
  testutil::TempDir tmp;
  std::string repo = tmp / "repo";
  ASSERT_TRUE(MustCreate(repo));
  testutil::WriteFile(repo + "/version", "garbage");
  // Two things are wrong now, which fixes the order of the checks: directories first, then the
  // version file.
  ASSERT_EQ(0, ::rmdir((repo + "/tmp").c_str()));
  EXPECT_EQ(repo + "/tmp does not exist", OpenLocal(repo).error().text());
}

// Gives each test a new repository and a backend opened on it. The backend comes from OpenLocal
// and not from CreateLocal, so the tests run on what a later process would see.
class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_ / "repo";
    ASSERT_TRUE(MustCreate(repo_));
    // Opened with a trailing slash: Location keeps it, object paths do not.
    base::Result<std::unique_ptr<Local>> r = OpenLocal(repo_ + "/");
    ASSERT_TRUE(r.ok()) << r.error().text();
    be_ = std::move(r).value();
  }

  // Fails the test if the object is there already, since Create reports that as an error. Tests
  // that expect a duplicate call Create themselves.
  ID MustStore(Type t, const std::string& data) {
    ID id;
    base::Error err = be_->Create(t, data, &id);
    EXPECT_FALSE(err) << err.text();
    return id;
  }

  // Members are destroyed in reverse order, so the backend goes before the temporary directory it
  // works in.
  testutil::TempDir tmp_;
  std::string repo_;
  std::unique_ptr<Local> be_;
};

TEST_F(LocalTest, PathsAndLocation) {
  EXPECT_EQ(repo_ + "/", be_->Location());
  ID id = Hash("x");
  std::string fan = base::Sprintf("%02x", id.data()[0]);
  // The absent ID selects the type's own directory, without a fan-out part.
  EXPECT_EQ(repo_ + "/data", be_->dirname(kData, ID()));
  EXPECT_EQ(repo_ + "/data/" + fan, be_->dirname(kData, id));
  // Data and trees are spread over subdirectories named by the first byte of the ID in two hex
  // digits; snapshots, keys, locks and maps lie flat in theirs.
  EXPECT_EQ(repo_ + "/trees/" + fan + "/" + id.String(), be_->filename(kTree, id));
  EXPECT_EQ(repo_ + "/snapshots/" + id.String(), be_->filename(kSnapshot, id));
  EXPECT_EQ(repo_ + "/keys/" + id.String(), be_->filename(kKey, id));
  EXPECT_EQ(repo_ + "/locks/" + id.String(), be_->filename(kLock, id));
  EXPECT_EQ(repo_ + "/maps/" + id.String(), be_->filename(kMap, id));
  // A type the backend does not know maps to the repository directory itself.
  EXPECT_EQ(repo_, be_->dirname("other", id));
}

TEST_F(LocalTest, CreateFansOutAndStoresExactBytes) {
  // A first byte below 0x10 shows that the directory name keeps its leading zero: "0a", not "a".
  std::string data = DataWithFirstByte(0x0a);
  // Fan-out directories are made on the first store into them, not when the repository is created.
  ASSERT_FALSE(testutil::Exists(repo_ + "/data/0a"));
  ID id = MustStore(kData, data);
  EXPECT_EQ(Hash(data), id);
  std::string path = repo_ + "/data/0a/" + id.String();
  EXPECT_EQ(data, testutil::ReadFile(path));
  EXPECT_EQ(0600, Mode(path));
  EXPECT_EQ(0700, Mode(repo_ + "/data/0a"));
  EXPECT_TRUE(Entries(repo_ + "/tmp").empty());

  base::Result<std::string> got = be_->Get(kData, id, testutil::kAnySize);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(data, *got);
}

TEST_F(LocalTest, CreateTwiceAndAcrossTypes) {
  ID first = MustStore(kData, "same");
  ID second;
  base::Error err = be_->Create(kData, "same", &second);
  EXPECT_TRUE(err.Is(ErrAlreadyPresent));
  EXPECT_EQ("blob is already present in backend", err.text());
  // The ID is set even when Create reports a duplicate, so a caller can go on with it.
  EXPECT_EQ(first, second);

  // Presence is judged per type: the same bytes under another type are a new object with the same
  // ID.
  EXPECT_EQ(first, MustStore(kTree, "same"));
  EXPECT_TRUE(testutil::Exists(be_->filename(kData, first)));
  EXPECT_TRUE(testutil::Exists(be_->filename(kTree, first)));

  ID snap = MustStore(kSnapshot, "same");
  EXPECT_EQ(repo_ + "/snapshots/" + first.String(), be_->filename(kSnapshot, snap));
  EXPECT_TRUE(testutil::Exists(repo_ + "/snapshots/" + first.String()));
}

TEST_F(LocalTest, CreateReportsFailures) {
  // Presence test failing: the fan-out "directory" is a file.
  std::string data = DataWithFirstByte(0x0b);
  // Looking below a regular file fails with "Not a directory". Create must pass that on instead of
  // taking it as "not present" and going on to write.
  testutil::WriteFile(repo_ + "/data/0b", "");
  ID id;
  base::Error err = be_->Create(kData, data, &id);
  EXPECT_EQ("test for presence: open " + be_->filename(kData, Hash(data)) + ": Not a directory", err.text());

  // No tmp directory: the temporary file cannot be made.
  ASSERT_EQ(0, ::rmdir((repo_ + "/tmp").c_str()));
  err = be_->Create(kSnapshot, "snap", &id);
  ASSERT_TRUE(err);
  // The end of the temporary name is not known in advance, so the text before and after it is
  // checked separately.
  EXPECT_EQ(0u, err.text().find("open " + repo_ + "/tmp/temp-")) << err.text();
  EXPECT_NE(std::string::npos, err.text().find(": No such file or directory")) << err.text();
}

TEST_F(LocalTest, GetVerifiesContent) {
  ID id = MustStore(kData, "some content");
  std::string path = be_->filename(kData, id);

  // One letter changed and the length kept, so a comparison of sizes would not notice. The longer
  // and the empty file below cover changes of length.
  testutil::WriteFile(path, "some cOntent");
  base::Result<std::string> r = be_->Get(kData, id, testutil::kAnySize);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrWrongData));
  EXPECT_EQ("wrong data returned by backend, checksum does not match", r.error().text());

  testutil::WriteFile(path, "some content and more");
  EXPECT_TRUE(be_->Get(kData, id, testutil::kAnySize).error().Is(ErrWrongData));
  testutil::WriteFile(path, "");
  EXPECT_TRUE(be_->Get(kData, id, testutil::kAnySize).error().Is(ErrWrongData));
}

TEST_F(LocalTest, GetFailures) {
  // The absent ID names no object, so Get refuses it with an error of its own instead of one about
  // a path.
  EXPECT_EQ("unable to load nil ID", be_->Get(kData, ID(), testutil::kAnySize).error().text());

  ID missing = Hash("missing");
  EXPECT_EQ("open " + be_->filename(kSnapshot, missing) + ": No such file or directory",
            be_->Get(kSnapshot, missing, testutil::kAnySize).error().text());

  // Neither a FIFO nor a directory at an object path may hang or be read.
  ID fifo = Hash("fifo");
  // Written to a key path, which has no fan-out directory that would have to be made first.
  ASSERT_EQ(0, ::mkfifo(be_->filename(kKey, fifo).c_str(), 0600));
  EXPECT_EQ("read " + be_->filename(kKey, fifo) + ": not a regular file",
            be_->Get(kKey, fifo, testutil::kAnySize).error().text());
  base::Result<bool> present = be_->Test(kKey, fifo);
  ASSERT_TRUE(present.ok());
  // Test answers whether something exists at the path, not whether Get could read it.
  EXPECT_TRUE(*present);

  ID dir = Hash("dir");
  testutil::MakeDirs(be_->filename(kMap, dir));
  EXPECT_EQ("read " + be_->filename(kMap, dir) + ": Is a directory",
            be_->Get(kMap, dir, testutil::kAnySize).error().text());
}

// Get refuses an object larger than the caller expects by its size alone:
// a sparse file of 3 GiB is refused without 3 GiB of memory being touched.
TEST_F(LocalTest, GetRefusesObjectsAboveTheLimit) {
  // The limit is inclusive: 12 bytes pass with a limit of 12 and are refused with 11.
  const std::string data = "twelve bytes";
  ID id = MustStore(kData, data);
  struct Case {
    uint64_t max_size;
    bool ok;
  };
  for (Case c :
       {Case{12, true}, Case{13, true}, Case{testutil::kAnySize, true}, Case{11, false}, Case{0, false}}) {
    SCOPED_TRACE(c.max_size);
    base::Result<std::string> r = be_->Get(kData, id, c.max_size);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(data, *r);
    } else {
      EXPECT_EQ(base::Sprintf("data object %s has 12 bytes, more than the limit of %llu", id.String().c_str(),
                              static_cast<unsigned long long>(c.max_size)),
                r.error().text());
    }
  }

  ID huge = Hash("huge");
  const std::string path = be_->filename(kKey, huge);
  testutil::WriteFile(path, "");
  // 3 << 30 is 3221225472, too large for a 32-bit int, hence off_t. The file's zeros do not match
  // its name either, so getting the size error shows that the limit is applied before the
  // checksum.
  ASSERT_EQ(0, ::truncate(path.c_str(), off_t{3} << 30));
  EXPECT_EQ("key object " + huge.String() + " has 3221225472 bytes, more than the limit of 1048576",
            be_->Get(kKey, huge, 1 << 20).error().text());
}

TEST_F(LocalTest, SizeIsTheStoredLength) {
  ID id = MustStore(kTree, "seven b");
  base::Result<std::optional<uint64_t>> r = be_->Size(kTree, id);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Size has to tell three outcomes apart: a length, success without a value when the object is
  // not there, and an error when the question cannot be answered.
  EXPECT_EQ(std::optional<uint64_t>(7), *r);

  // Missing, absent ID, or present under another type only: not there.
  for (auto [t, which] : {std::pair{kData, id}, std::pair{kTree, Hash("other")}, std::pair{kTree, ID()}}) {
    r = be_->Size(t, which);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->has_value());
  }

  testutil::WriteFile(be_->filename(kTree, id), "");
  // An empty file has size 0, which differs from having no size. The content no longer matches the
  // ID, and Size does not look at that.
  EXPECT_EQ(std::optional<uint64_t>(0), *be_->Size(kTree, id));

  // What Get would refuse to read has no size to report.
  ID dir = Hash("dir");
  testutil::MakeDirs(be_->filename(kMap, dir));
  EXPECT_EQ("stat " + be_->filename(kMap, dir) + ": not a regular file", be_->Size(kMap, dir).error().text());
  testutil::WriteFile(repo_ + "/data/0b", "");
  ID under_file = Hash(DataWithFirstByte(0x0b));
  // A fan-out path that is a file gives an error and not "missing", so a damaged layout is not
  // mistaken for an absent object.
  EXPECT_EQ("stat " + be_->filename(kData, under_file) + ": Not a directory",
            be_->Size(kData, under_file).error().text());
}

// IsNotFound goes by the identity of the sentinel or by ENOENT, and sees both through annotations.
// The text does not count: another error with the same words is not a match.
TEST(NotFound, SentinelAndMissingFiles) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"sentinel", ErrNotFound, true},
      {"annotated sentinel", base::Annotate(base::Annotate(ErrNotFound, "inner"), "outer"), true},
      {"ENOENT", base::PosixError("open", "/x", ENOENT), true},
      {"annotated ENOENT", base::Annotate(base::PosixError("open", "/x", ENOENT), "Load"), true},
      {"other errno", base::PosixError("open", "/x", EACCES), false},
      {"same text, other error", base::Error::New("object not found"), false},
      {"success", base::Error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, IsNotFound(c.err));
  }
  EXPECT_EQ("object not found", ErrNotFound.text());
}

TEST_F(LocalTest, TestAndRemove) {
  ID id = MustStore(kTree, "tree");
  base::Result<bool> r = be_->Test(kTree, id);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // The fan-out directory under data was never made, and that too must read as "not present"
  // rather than as an error.
  r = be_->Test(kData, id);  // other type, missing fan-out directory
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  r = be_->Test(kTree, ID());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);

  EXPECT_FALSE(be_->Remove(kTree, id));
  r = be_->Test(kTree, id);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(testutil::Exists(be_->dirname(kTree, id)));  // fan-out directory stays
  // Removing an object that is gone is an error, so a caller that does not mind has to sort that
  // case out itself.
  EXPECT_EQ("remove " + be_->filename(kTree, id) + ": No such file or directory", be_->Remove(kTree, id).text());
  EXPECT_EQ("unable to remove nil ID", be_->Remove(kTree, ID()).text());
}

// Temporary files are listed with their size and time, and only those:
// not the directory's other entries, not a directory named like one. Only
// such names can be removed.
TEST_F(LocalTest, TemporaryFiles) {
  // The names cover both sides of the rule: two real temporary files, a file without the prefix,
  // and a directory with it.
  const std::string tmp = repo_ + "/tmp";
  testutil::WriteFile(tmp + "/temp-12", "twelve bytes");
  testutil::WriteFile(tmp + "/temp-3", "");
  testutil::WriteFile(tmp + "/stray", "x");
  testutil::MakeDirs(tmp + "/temp-dir");
  // Access time first, then modification time, both in whole seconds. The second one is what
  // mtime_sec must return.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (tmp + "/temp-12").c_str(), old, 0));

  base::Result<std::vector<backend::TemporaryFile>> files = be_->ListTemporary();
  ASSERT_TRUE(files.ok()) << files.error().text();
  ASSERT_EQ(2u, files->size());
  // The checks by index depend on name order: "temp-12" comes before "temp-3" because the names
  // compare as text, not by number.
  EXPECT_EQ("temp-12", (*files)[0].name);
  EXPECT_EQ(12u, (*files)[0].size);
  EXPECT_EQ(1000000000, (*files)[0].mtime_sec);
  EXPECT_EQ("temp-3", (*files)[1].name);
  EXPECT_EQ(0u, (*files)[1].size);
  // This file was written just now and must carry its own time, not that of the file before it.
  EXPECT_GT((*files)[1].mtime_sec, 1000000000);

  EXPECT_FALSE(be_->RemoveTemporary("temp-12"));
  EXPECT_FALSE(testutil::Exists(tmp + "/temp-12"));
  // The second name starts like a temporary file but climbs out of tmp to the version file, so
  // testing the prefix alone would not be enough.
  for (const char* bad : {"stray", "temp-3/../../version", "../version", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(be_->RemoveTemporary(bad));
  }
  EXPECT_TRUE(testutil::Exists(tmp + "/stray"));
  EXPECT_TRUE(testutil::Exists(repo_ + "/version"));
  // An acceptable name whose file is gone gives the file system's error.
  EXPECT_EQ("remove " + tmp + "/temp-12: No such file or directory", be_->RemoveTemporary("temp-12").text());
}

// "data" and "tree" objects are written beside their place, in the fan-out
// directory, and published without replacing what is there; what a killed
// store leaves there is found and removed like what it leaves in tmp.
TEST_F(LocalTest, TemporaryFilesBesideObjects) {
  const std::string data = DataWithFirstByte(0x0a);
  const ID id = MustStore(kData, data);
  EXPECT_EQ(std::vector<std::string>{id.String()}, Entries(repo_ + "/data/0a"));
  EXPECT_TRUE(Entries(repo_ + "/tmp").empty());

  // Something else at the object path is left as it is, and so is nothing
  // of the new attempt.
  testutil::MakeDirs(repo_ + "/trees/0a");
  // The file has the right name but the wrong bytes. Create goes by the name alone, reports a
  // duplicate and does not compare or repair the content.
  testutil::WriteFile(be_->filename(kTree, id), "planted");
  ID again;
  EXPECT_TRUE(be_->Create(kTree, data, &again).Is(ErrAlreadyPresent));
  EXPECT_EQ(id, again);
  EXPECT_EQ("planted", testutil::ReadFile(be_->filename(kTree, id)));
  EXPECT_EQ(std::vector<std::string>{id.String()}, Entries(repo_ + "/trees/0a"));

  // A fan-out directory removed after this backend made it is made again.
  testutil::RemoveAll(repo_ + "/data/0a");
  // The second text with first byte 0x0a gives a different object in the same fan-out directory,
  // so the backend cannot rely on having made that directory before.
  const ID other = MustStore(kData, DataWithFirstByte(0x0a, 1));
  EXPECT_EQ(std::vector<std::string>{other.String()}, Entries(repo_ + "/data/0a"));

  // Two of the files written from here to the next listing lie in proper fan-out directories and
  // one in tmp; the others miss the rule in one point each, either in the name or in the place.
  testutil::WriteFile(repo_ + "/data/0a/temp-7", "seven");
  testutil::WriteFile(repo_ + "/trees/0a/temp-1", "");
  testutil::WriteFile(repo_ + "/data/0a/tempo", "x");
  testutil::WriteFile(repo_ + "/data/temp-2", "x");      // not in a fan-out directory
  testutil::MakeDirs(repo_ + "/data/zz");
  testutil::WriteFile(repo_ + "/data/zz/temp-3", "x");   // not a fan-out name
  testutil::WriteFile(repo_ + "/tmp/temp-4", "four");
  base::Result<std::vector<backend::TemporaryFile>> files = be_->ListTemporary();
  ASSERT_TRUE(files.ok()) << files.error().text();
  std::vector<std::string> names;
  for (const backend::TemporaryFile& f : *files) names.push_back(f.name + ":" + std::to_string(f.size));
  // Files in tmp come first and are named without a directory; the others carry their path
  // relative to the repository. The number after the colon is the size, such as 5 for "seven".
  EXPECT_EQ((std::vector<std::string>{"temp-4:4", "data/0a/temp-7:5", "trees/0a/temp-1:0"}), names);

  // A path counts in exactly one spelling. A slash too many, an upper-case "0A" or a type without
  // fan-out is refused, even where the file system would reach the existing temp-7.
  for (const char* bad : {"data/temp-2", "data/zz/temp-3", "maps/0a/temp-1", "data/0a/tempo", "data/0a/../../version",
                          "data/0a/temp-7/", "/data/0a/temp-7", "data/0A/temp-7", "data//0a/temp-7"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(be_->RemoveTemporary(bad));
  }
  EXPECT_TRUE(testutil::Exists(repo_ + "/data/0a/temp-7"));
  // The names go back just as ListTemporary gave them, which is how the two calls are meant to fit
  // together.
  for (const backend::TemporaryFile& f : *files) EXPECT_FALSE(be_->RemoveTemporary(f.name)) << f.name;
  // The object's name starts with "0a" and sorts before "tempo", so the first entry is the object.
  EXPECT_EQ(std::vector<std::string>{other.String()}, std::vector<std::string>{Entries(repo_ + "/data/0a")[0]});
  EXPECT_FALSE(testutil::Exists(repo_ + "/data/0a/temp-7"));
  EXPECT_FALSE(testutil::Exists(repo_ + "/trees/0a/temp-1"));
  EXPECT_TRUE(testutil::Exists(repo_ + "/data/0a/tempo"));
  EXPECT_TRUE(Entries(repo_ + "/tmp").empty());
}

TEST_F(LocalTest, ListSkipsStraysInAscendingOrder) {
  IDs stored;
  // Stored out of order, with two objects sharing the directory 0a, so that neither the order of
  // creation nor one object per directory can produce the expected list by chance.
  for (auto [first, nth] : {std::pair{0xf0, 0}, {0x0a, 0}, {0x80, 0}, {0x0a, 1}}) {
    stored.push_back(MustStore(kData, DataWithFirstByte(static_cast<uint8_t>(first), nth)));
  }
  // A valid name in the wrong fan-out directory is listed too, in order.
  ID misplaced = Hash(DataWithFirstByte(0x81));
  // Directory 00 is the first by name but holds an ID starting with 81. Joining sorted directories
  // one after another would put it in the wrong place, so the whole list has to be in order.
  testutil::MakeDirs(repo_ + "/data/00");
  testutil::WriteFile(repo_ + "/data/00/" + misplaced.String(), "x");
  stored.push_back(misplaced);
  std::sort(stored.begin(), stored.end());

  std::string d = repo_ + "/data";
  testutil::WriteFile(d + "/0a/temp-123", "x");
  // These names fail in different ways: a temporary prefix, 62 digits instead of 64, and 64
  // characters that are not hex. The next one is a valid ID that lies outside a fan-out directory.
  testutil::WriteFile(d + "/0a/" + std::string(62, 'a'), "x");
  testutil::WriteFile(d + "/0a/" + std::string(64, 'g'), "x");
  testutil::WriteFile(d + "/" + Hash("loose").String(), "x");  // directly in data
  testutil::WriteFile(d + "/README", "x");
  testutil::MakeDirs(d + "/empty");

  base::Result<IDs> r = be_->List(kData);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(stored, *r);

  ID snap = MustStore(kSnapshot, "s");
  testutil::WriteFile(repo_ + "/snapshots/temp-1", "x");
  // A subdirectory of a flat type is skipped and not searched.
  testutil::MakeDirs(repo_ + "/snapshots/sub");
  r = be_->List(kSnapshot);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(IDs{snap}, *r);

  r = be_->List(kLock);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // A type directory that is gone lists as empty, just like one that is there with nothing in it.
  ASSERT_EQ(0, ::rmdir((repo_ + "/locks").c_str()));
  r = be_->List(kLock);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST_F(LocalTest, FlushEachObjectAndSync) {
  // One fanned-out type and one flat type are stored with flushing on, as they write their
  // temporary files in different places.
  be_->SetFlushEachObject(true);
  ID a = MustStore(kData, DataWithFirstByte(0x42));
  ID b = MustStore(kKey, "key");
  be_->SetFlushEachObject(false);
  ID c = MustStore(kTree, "tree");
  EXPECT_FALSE(be_->Sync());
  for (auto [t, id] : {std::pair{kData, a}, std::pair{kKey, b}, std::pair{kTree, c}}) {
    EXPECT_TRUE(be_->Get(t, id, testutil::kAnySize).ok());
  }
  EXPECT_FALSE(be_->Close());

  // Taken out of the fixture so that the backend outlives its repository; Sync must then report
  // the missing directory. The path in the message ends in the slash the backend was opened with.
  std::unique_ptr<Local> gone = std::move(be_);
  testutil::RemoveAll(repo_);
  EXPECT_EQ("open " + repo_ + "/: No such file or directory", gone->Sync().text());
}

// A type directory or a fan-out directory that is a link to another file
// system brings that file system into Sync.
TEST_F(LocalTest, SyncReachesLinkedFileSystems) {
  testutil::TempDir other("/dev/shm");
  // Linking to the same device would add no root, so the test needs a second file system. A device
  // number of 0 is taken as there being none.
  if (testutil::DeviceOf(other.path()) == testutil::DeviceOf(repo_) ||
      testutil::DeviceOf(other.path()) == 0) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // With everything on one file system the repository directory alone is enough.
  EXPECT_EQ(std::vector<std::string>{repo_ + "/"}, be_->fileSystemRoots());

  const std::string fan_out = repo_ + "/data/7f";
  for (const std::string& dir : {repo_ + "/trees", fan_out}) {
    SCOPED_TRACE(dir);
    const std::string moved = other / base::BaseName(dir);
    testutil::MakeDirs(moved);
    // symlink fails if the path exists, so the directory has to go first.
    testutil::RemoveAll(dir);
    ASSERT_EQ(0, ::symlink(moved.c_str(), dir.c_str()));
    EXPECT_EQ((std::vector<std::string>{repo_ + "/", dir}), be_->fileSystemRoots());
    EXPECT_FALSE(be_->Sync());
    // Puts a real directory back, so that the next round finds its own link and no other.
    ASSERT_EQ(0, ::unlink(dir.c_str()));
    testutil::MakeDirs(dir);
  }
}

TEST_F(LocalTest, ConcurrentCreateOfTheSameObject) {
  // 262144 bytes, so that writing takes a while and the reader has a chance to look in the middle
  // of it.
  const std::string data = testutil::RandomBytes(256 << 10, 3);
  const ID want = Hash(data);
  std::atomic<int> stored{0}, present{0}, failed{0}, bad_reads{0};
  std::atomic<bool> done{false};
  // A reader polls the object while it is being published: it may be
  // missing, but never partial.
  std::thread reader([&] {
    while (!done.load()) {
      base::Result<std::string> r = be_->Get(kData, want, testutil::kAnySize);
      // Not finding the object is expected before it is published. A checksum mismatch is what
      // reading half a file would give, so that alone is counted.
      if (!r.ok() && r.error().Is(ErrWrongData)) bad_reads++;
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; i++) {
    threads.emplace_back([&] {
      ID id;
      base::Error err = be_->Create(kData, data, &id);
      if (!err) {
        stored++;
      } else if (err.Is(ErrAlreadyPresent)) {
        present++;
      } else {
        failed++;
      }
      // The ID must be right whether this thread stored the object or found it present.
      if (!(id == want)) failed++;
    });
  }
  for (std::thread& t : threads) t.join();
  // Set after the writers have finished, so the reader polls through all the stores, and before
  // the join, which would otherwise wait forever.
  done = true;
  reader.join();

  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, bad_reads.load());
  // More than one thread may report a store, so the test asks for at least one; the sum below
  // makes sure that each of the 16 got one of the two good answers.
  EXPECT_GE(stored.load(), 1);
  EXPECT_EQ(16, stored.load() + present.load());
  // Temporary files for data lie beside the object, so a single entry here also shows that the
  // losing threads removed theirs.
  EXPECT_EQ(std::vector<std::string>{want.String()}, Entries(be_->dirname(kData, want)));
  EXPECT_TRUE(Entries(repo_ + "/tmp").empty());
  base::Result<std::string> r = be_->Get(kData, want, testutil::kAnySize);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(data, *r);
}

TEST_F(LocalTest, ConcurrentCreateOfDifferentObjects) {
  constexpr int kThreads = 16, kEach = 20;
  // Sized before the threads start, so each can append to its own element without a lock.
  std::vector<IDs> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        ID id;
        // The second argument is t * 1000 + i, and i stays below 20, so no two calls share it. A
        // failed store is left out of the list and shows up in the count of 320 below.
        if (!be_->Create(kData, testutil::RandomBytes(1000 + i, uint64_t(t) * 1000 + i), &id)) {
          made[t].push_back(id);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  IDs all;
  for (const IDs& ids : made) all.insert(all.end(), ids.begin(), ids.end());
  ASSERT_EQ(size_t{kThreads * kEach}, all.size());
  // List returns ascending order, while the threads' results are joined in thread order.
  std::sort(all.begin(), all.end());
  base::Result<IDs> listed = be_->List(kData);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(all, *listed);
  for (const ID& id : all) EXPECT_TRUE(be_->Get(kData, id, testutil::kAnySize).ok()) << id.String();
  EXPECT_TRUE(Entries(repo_ + "/tmp").empty());
  // Looks into the fan-out directories too, where data objects have their temporary files; the
  // check of tmp above would miss those.
  base::Result<std::vector<backend::TemporaryFile>> left = be_->ListTemporary();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace backend
