// The local backend over a failing file system: what a store that fails on
// the way leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/local.h"
#include "base/fs.h"
#include "tests/fault_fs.h"
#include "tests/test_util.h"

namespace backend {
namespace {

// A store that fails on the way (a full disk, a failing flush or close, a
// rename refused) removes the temporary file it made: nothing of it is left
// for prune to find a day later. Others' temporary files stay.
TEST(LocalFaults, FailedStoreRemovesItsTemporaryFile) {
  testutil::TempDir tmp;
  const std::string repo = tmp / "repo";
  base::Result<std::unique_ptr<Local>> made = CreateLocal(repo);
  ASSERT_TRUE(made.ok()) << made.error().text();
  Local* be = made->get();
  struct Case {
    const char* name;
    Type type;
    base::FsOp op;  // the call that fails on the temporary file, with errnum
    int errnum;     // 0: none fails; the snapshots directory is gone instead
    bool flush;
    std::string want;  // the start of the error
  };
  const Case cases[] = {
      {"data, disk full", kData, base::FsOp::kWrite, ENOSPC, false, "write " + repo + "/data/"},
      {"tree, close fails", kTree, base::FsOp::kClose, EIO, false, "close " + repo + "/trees/"},
      {"data, flush fails", kData, base::FsOp::kFsync, EIO, true, "fsync " + repo + "/data/"},
      {"snapshot, disk full", kSnapshot, base::FsOp::kWrite, ENOSPC, false, "write " + repo + "/tmp/temp-"},
      {"snapshot, rename refused", kSnapshot, base::FsOp::kWrite, 0, false, "rename " + repo + "/tmp/temp-"},
  };
  testutil::WriteFile(repo + "/tmp/temp-1", "another process's");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FaultFS faults;
    if (c.errnum) faults.Fail(c.op, "/temp-", 1, c.errnum);
    be->SetFlushEachObject(c.flush);
    const std::string snapshots = repo + "/snapshots", moved = repo + "/moved";
    if (!c.errnum) {
      ASSERT_EQ(0, ::rename(snapshots.c_str(), moved.c_str()));
    }
    ID id;
    base::Error err;
    {
      base::ScopedFileSystem use(&faults);
      err = be->Create(c.type, "object " + std::to_string(n++), &id);
    }
    if (!c.errnum) {
      ASSERT_EQ(0, ::rename(moved.c_str(), snapshots.c_str()));
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(0u, err.text().find(c.want)) << err.text();
    base::Result<std::vector<TemporaryFile>> left = be->ListTemporary();
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(1u, left->size());
    EXPECT_EQ("temp-1", (*left)[0].name);
    EXPECT_TRUE(be->List(c.type)->empty());
  }
  be->SetFlushEachObject(false);
}

}  // namespace
}  // namespace backend
