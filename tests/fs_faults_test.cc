// Backups and restores that meet a failing file system: a full disk, a
// failing disk, reads and writes that move fewer bytes than asked. The real
// commands run in this process over a fault-injecting file system; what
// they report, what they store and what they leave on disk is checked.
// Label: concurrent
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/local.h"
#include "base/fs.h"
#include "cmd/pelmar/commands.h"
#include "kolvar/key.h"
#include "tests/fault_fs.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace {

using testutil::FaultFS;
using testutil::RandomBytes;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr size_t kMiB = 1024 * 1024;

class FsFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::MakeTestRepo(dir_ / "repo", 11, &be_, &key_));

    // Sorted by name: a small file, a chunked one, another small one.
    src_ = dir_ / "src";
    testutil::MakeDirs(src_);
    WriteFile(src_ + "/a_small", "first file\n");
    WriteFile(src_ + "/b_big", RandomBytes(12 * kMiB, 3));
    WriteFile(src_ + "/c_after", "after the big one\n");
  }

  struct Outcome {
    base::Error err;
    std::string out, errout;
  };

  Outcome run(base::Error (*command)(backend::Server&, const kolvar::Key&, const std::vector<std::string>&),
              const std::vector<std::string>& args, base::FileSystem* fs) {
    base::ScopedFileSystem use(fs ? fs : &base::PosixFS());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.err = command(*be_, *key_, args);
    o.out = testing::internal::GetCapturedStdout();
    o.errout = testing::internal::GetCapturedStderr();
    return o;
  }

  size_t snapshots() {
    auto ids = be_->List(backend::kSnapshot);
    EXPECT_TRUE(ids.ok());
    return ids.ok() ? ids->size() : 0;
  }

  std::string snapshotID() {
    auto ids = be_->List(backend::kSnapshot);
    EXPECT_TRUE(ids.ok() && ids->size() == 1);
    return ids.ok() && !ids->empty() ? ids->back().String() : "";
  }

  testutil::TempDir dir_;
  std::unique_ptr<backend::Local> be_;
  std::shared_ptr<kolvar::Key> key_;
  std::string src_;
};

// A read error on one file fails the backup with that file named and stores
// no snapshot; reads that deliver a few bytes at a time lose nothing.
TEST_F(FsFaults, BackupReadFailureNamesTheFileAndStoresNoSnapshot) {
  struct Case {
    const char* file;
    int nth;  // which read of that file fails
  };
  for (const Case& c : {Case{"a_small", 1}, Case{"b_big", 3}}) {
    SCOPED_TRACE(c.file);
    FaultFS fs;
    fs.Fail(base::FsOp::kRead, c.file, c.nth, EIO);
    Outcome o = run(pelmar::commandBackup, {src_}, &fs);
    ASSERT_TRUE(o.err) << o.out;
    EXPECT_NE(std::string::npos, o.err.text().find("read " + src_ + "/" + c.file + ": Input/output error"))
        << o.err.text();
    EXPECT_NE(std::string::npos, o.errout.find(c.file)) << o.errout;
    EXPECT_EQ(1, fs.Injected());
    EXPECT_EQ(0u, snapshots());
  }

  FaultFS shortReads;
  shortReads.ShortReads("b_big", 4093);
  shortReads.ShortReads("a_small", 1);
  Outcome o = run(pelmar::commandBackup, {src_}, &shortReads);
  ASSERT_FALSE(o.err) << o.err.text();
  ASSERT_EQ(1u, snapshots());
  Outcome r = run(pelmar::commandRestore, {snapshotID(), dir_ / "out"}, nullptr);
  ASSERT_FALSE(r.err) << r.err.text();
  for (const char* f : {"a_small", "b_big", "c_after"}) {
    EXPECT_EQ(ReadFile(src_ + "/" + f), ReadFile(dir_ / "out/src/" + f)) << f;
  }
}

// A backup whose repository fills up fails, stores no snapshot, and leaves
// none of its own temporary files behind, in tmp or beside the objects;
// those of another process stay.
TEST_F(FsFaults, BackupOnAFullDiskLeavesNoTemporaryFilesOfItsOwn) {
  const std::string repo = dir_ / "repo";
  WriteFile(repo + "/tmp/temp-1", "another process's");
  testutil::MakeDirs(repo + "/data/0a");
  WriteFile(repo + "/data/0a/temp-2", "another process's");
  for (int nth : {1, 4, 9}) {
    SCOPED_TRACE(nth);
    FaultFS fs;
    // From the nth write to a temporary file on, every one fails.
    fs.Fail(base::FsOp::kWrite, "/temp-", nth, ENOSPC, /*sticky=*/true);
    Outcome o = run(pelmar::commandBackup, {src_}, &fs);
    ASSERT_TRUE(o.err) << o.out;
    EXPECT_NE(std::string::npos, o.err.text().find("No space left on device")) << o.err.text();
    EXPECT_GT(fs.Injected(), 0);
    EXPECT_EQ(0u, snapshots());
    auto left = be_->ListTemporary();
    ASSERT_TRUE(left.ok());
    std::vector<std::string> names;
    for (const backend::TemporaryFile& f : *left) names.push_back(f.name);
    EXPECT_EQ((std::vector<std::string>{"temp-1", "data/0a/temp-2"}), names);
  }
}

// A full disk half way through a file: the restore names that file, fails,
// and what it restored before is intact. Short writes alone lose nothing.
TEST_F(FsFaults, RestoreMeetsFullDiskHalfWayThroughAFile) {
  ASSERT_FALSE(run(pelmar::commandBackup, {src_}, nullptr).err);
  const std::string id = snapshotID();

  FaultFS fs;
  fs.ShortWrites("b_big", 1 * kMiB);
  fs.Fail(base::FsOp::kWrite, "b_big", 6, ENOSPC);
  const std::string out = dir_ / "out";
  Outcome o = run(pelmar::commandRestore, {id, out}, &fs);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(1, fs.Injected());
  const std::string cause = "Write: write " + out + "/src/b_big: No space left on device";
  EXPECT_NE(std::string::npos, o.errout.find("error for " + out + "/src/b_big: create node, " + cause))
      << o.errout;
  EXPECT_NE(std::string::npos, o.err.text().find(cause)) << o.err.text();
  EXPECT_EQ(ReadFile(src_ + "/a_small"), ReadFile(out + "/src/a_small"));
  // What five writes of at most 1 MiB wrote before the disk filled is the
  // file's beginning, as stored.
  const std::string part = ReadFile(out + "/src/b_big");
  EXPECT_GT(part.size(), 0u);
  EXPECT_LE(part.size(), 5 * kMiB);
  EXPECT_EQ(ReadFile(src_ + "/b_big").substr(0, part.size()), part);
  // Files after it in the walk may have been written by other workers
  // meanwhile; one that was is complete.
  if (testutil::Exists(out + "/src/c_after")) {
    EXPECT_EQ(ReadFile(src_ + "/c_after"), ReadFile(out + "/src/c_after"));
  }

  FaultFS shortWrites;
  shortWrites.ShortWrites("", 777);
  const std::string out2 = dir_ / "out2";
  Outcome ok = run(pelmar::commandRestore, {id, out2}, &shortWrites);
  ASSERT_FALSE(ok.err) << ok.err.text();
  for (const char* f : {"a_small", "b_big", "c_after"}) {
    EXPECT_EQ(ReadFile(src_ + "/" + f), ReadFile(out2 + "/src/" + f)) << f;
  }
}

// The restore makes its files durable before it reports success; a failing
// sync, or a failing close of a file (where late write errors show), fails
// it.
TEST_F(FsFaults, RestoreReportsFailingSyncAndClose) {
  ASSERT_FALSE(run(pelmar::commandBackup, {src_}, nullptr).err);
  const std::string id = snapshotID();
  struct Case {
    base::FsOp op;
    std::string part;
    std::string want;
  };
  const std::string out = dir_ / "out";
  const Case cases[] = {
      // The target's directory is made through the same file system.
      {base::FsOp::kMkdir, out, "mkdir " + out + ": Input/output error"},
      {base::FsOp::kSyncFs, "", "sync " + out + ": Input/output error"},
      {base::FsOp::kClose, "c_after", "restore subtree, create node, Write: close " + out + "/src/c_after: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    testutil::RemoveAll(out);
    FaultFS fs;
    fs.Fail(c.op, c.part, 1, EIO);
    Outcome o = run(pelmar::commandRestore, {id, out}, &fs);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(1, fs.Injected());
    EXPECT_EQ(c.want, o.err.text());
  }
}

// Every entry below the target is reached relative to its directory's
// descriptor, by the scan and by the save: no call names a path of the
// source but the target itself, so no path is resolved again and none is
// too long.
TEST_F(FsFaults, BackupReachesEntriesRelativeToTheirDirectory) {
  testutil::MakeDirs(src_ + "/sub/deeper");
  WriteFile(src_ + "/sub/deeper/d_file", "deep\n");
  WriteFile(src_ + "/sub/e_file", RandomBytes(2 * kMiB, 4));

  class Calls : public base::FileSystemWrapper {
   public:
    explicit Calls(std::string src) : FileSystemWrapper(&base::PosixFS()), src_(std::move(src)) {}
    int OpenAt(int dirfd, const std::string& name, int flags, mode_t mode, base::Fd* out) override {
      const int e = FileSystemWrapper::OpenAt(dirfd, name, flags, mode, out);
      if (e == 0) note(dirfd, name, (flags & O_DIRECTORY) ? "open dir" : "open");
      return e;
    }
    int StatAt(int dirfd, const std::string& name, int flags, struct stat* st) override {
      note(dirfd, name, "stat");
      return FileSystemWrapper::StatAt(dirfd, name, flags, st);
    }
    std::vector<std::string> byPath;  // calls naming a path below the source
    std::vector<std::string> opened;  // files opened relative to a directory
    std::mutex mu;

   private:
    void note(int dirfd, const std::string& name, const char* what) {
      std::lock_guard<std::mutex> lock(mu);
      if (dirfd == AT_FDCWD || name.find('/') != std::string::npos) {
        if (name.starts_with(src_) && name != src_) byPath.push_back(std::string(what) + " " + name);
      } else if (std::string_view(what) == "open") {
        opened.push_back(name);
      }
    }
    const std::string src_;
  };

  Calls calls(src_);
  Outcome o = run(pelmar::commandBackup, {src_}, &calls);
  ASSERT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(std::vector<std::string>{}, calls.byPath);
  std::sort(calls.opened.begin(), calls.opened.end());
  EXPECT_EQ((std::vector<std::string>{"a_small", "b_big", "c_after", "d_file", "e_file"}), calls.opened);

  Outcome r = run(pelmar::commandRestore, {snapshotID(), dir_ / "out"}, nullptr);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ("deep\n", ReadFile(dir_ / "out/src/sub/deeper/d_file"));
  EXPECT_EQ(ReadFile(src_ + "/sub/e_file"), ReadFile(dir_ / "out/src/sub/e_file"));
}

}  // namespace
