// The file-system seam's calls on the real file system (extended attributes,
// hard links, holes, directories made with parents) and the fault-injecting
// file system's rows for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "base/fs.h"
#include "tests/fault_fs.h"
#include "tests/test_util.h"

namespace {

using testutil::TempDir;
using testutil::WriteFile;

constexpr off_t kMiB = 1024 * 1024;

base::Fd openDir(const std::string& path) {
  base::Fd fd;
  EXPECT_EQ(0, base::PosixFS().OpenAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0, &fd)) << path;
  return fd;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// Attributes set and read back by the entry's name and through an open
// file: values are bytes of any kind, and a symbolic link's own attributes
// are its own, never its target's.
TEST(Seam, ExtendedAttributesOfEntriesAndOpenFiles) {
  TempDir tmp;
  WriteFile(tmp / "f", "data");
  ASSERT_EQ(0, ::symlink("f", (tmp / "l").c_str()));
  base::FileSystem& fs = base::PosixFS();
  base::Fd dir = openDir(tmp.path());

  const std::string binary("a\0b\0\xff", 5);
  const std::string large(2000, 'v');
  int e = fs.SetXattrAt(dir.get(), "f", "user.note", "keep", 0);
  if (e == ENOTSUP) GTEST_SKIP() << "no user attributes on " << tmp.path();
  ASSERT_EQ(0, e);
  ASSERT_EQ(0, fs.SetXattrAt(dir.get(), "f", "user.binary", binary, 0));
  // XATTR_CREATE refuses an attribute already there.
  EXPECT_EQ(EEXIST, fs.SetXattrAt(dir.get(), "f", "user.note", "again", XATTR_CREATE));

  base::Fd file;
  ASSERT_EQ(0, fs.OpenAt(dir.get(), "f", O_RDONLY, 0, &file));
  ASSERT_EQ(0, fs.SetXattr(file.get(), "user.large", large, 0));

  std::vector<std::string> names;
  ASSERT_EQ(0, fs.ListXattrsAt(dir.get(), "f", &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"user.binary", "user.large", "user.note"}), names);
  std::vector<std::string> by_fd;
  ASSERT_EQ(0, fs.ListXattrs(file.get(), &by_fd));
  std::sort(by_fd.begin(), by_fd.end());
  EXPECT_EQ(names, by_fd);

  std::string value;
  ASSERT_EQ(0, fs.GetXattrAt(dir.get(), "f", "user.binary", &value));
  EXPECT_EQ(binary, value);
  ASSERT_EQ(0, fs.GetXattr(file.get(), "user.large", &value));
  EXPECT_EQ(large, value);
  ASSERT_EQ(0, fs.GetXattrAt(AT_FDCWD, tmp / "f", "user.note", &value));
  EXPECT_EQ("keep", value);
  EXPECT_EQ(ENODATA, fs.GetXattrAt(dir.get(), "f", "user.absent", &value));
  EXPECT_EQ(ENOENT, fs.ListXattrsAt(dir.get(), "missing", &names));

  // The link's own list holds none of its target's attributes.
  std::vector<std::string> of_link{"stale"};
  ASSERT_EQ(0, fs.ListXattrsAt(dir.get(), "l", &of_link));
  for (const std::string& n : of_link) EXPECT_FALSE(n.starts_with("user.")) << n;
  EXPECT_EQ(ENODATA, fs.GetXattrAt(dir.get(), "l", "user.note", &value));
  // trusted.* may be set on a link itself, where privileged.
  if (fs.SetXattrAt(dir.get(), "l", "trusted.mark", "on the link", 0) == 0) {
    ASSERT_EQ(0, fs.GetXattrAt(dir.get(), "l", "trusted.mark", &value));
    EXPECT_EQ("on the link", value);
    EXPECT_EQ(ENODATA, fs.GetXattrAt(dir.get(), "f", "trusted.mark", &value));
  }
}

// A second name for a file, by its name or by the descriptor that holds it
// open after its path has changed.
TEST(Seam, HardLinksByNameAndByOpenFile) {
  TempDir tmp;
  WriteFile(tmp / "f", "data");
  base::FileSystem& fs = base::PosixFS();
  base::Fd dir = openDir(tmp.path());

  ASSERT_EQ(0, fs.LinkAt(dir.get(), "f", dir.get(), "g", 0));
  EXPECT_EQ(statOf(tmp / "f").st_ino, statOf(tmp / "g").st_ino);
  EXPECT_EQ(2u, statOf(tmp / "f").st_nlink);
  EXPECT_EQ(EEXIST, fs.LinkAt(dir.get(), "f", dir.get(), "g", 0));

  base::Fd file;
  ASSERT_EQ(0, fs.OpenAt(dir.get(), "f", O_RDONLY | O_NOFOLLOW, 0, &file));
  const ino_t ino = statOf(tmp / "f").st_ino;
  ASSERT_EQ(0, ::rename((tmp / "f").c_str(), (tmp / "moved").c_str()));
  ASSERT_EQ(0, fs.LinkAt(AT_FDCWD, base::ProcFdPath(file.get()), dir.get(), "h", AT_SYMLINK_FOLLOW));
  EXPECT_EQ(ino, statOf(tmp / "h").st_ino);
  EXPECT_EQ(3u, statOf(tmp / "h").st_nlink);
}

// Data and holes of a sparse file found by seeking, holes punched, and the
// length of a file that ends in a hole.
TEST(Seam, HolesAreFoundPunchedAndEndAFile) {
  TempDir tmp;
  base::FileSystem& fs = base::PosixFS();
  base::Fd dir = openDir(tmp.path());
  base::Fd fd;
  ASSERT_EQ(0, fs.OpenAt(dir.get(), "s", O_RDWR | O_CREAT | O_EXCL, 0600, &fd));
  const std::string block(4096, 'x');
  ASSERT_EQ(static_cast<ssize_t>(block.size()), fs.Write(fd.get(), block.data(), block.size()));
  ASSERT_EQ(0, fs.Lseek(fd.get(), kMiB, SEEK_SET, nullptr));
  ASSERT_EQ(static_cast<ssize_t>(block.size()), fs.Write(fd.get(), block.data(), block.size()));
  ASSERT_EQ(0, fs.Ftruncate(fd.get(), 3 * kMiB));
  EXPECT_EQ(3 * kMiB, statOf(tmp / "s").st_size);

  off_t pos = -1;
  ASSERT_EQ(0, fs.Lseek(fd.get(), 0, SEEK_CUR, &pos));
  EXPECT_EQ(kMiB + 4096, pos);
  ASSERT_EQ(0, fs.Lseek(fd.get(), 0, SEEK_HOLE, &pos));
  if (pos == 3 * kMiB) GTEST_SKIP() << "no holes on " << tmp.path();
  EXPECT_EQ(4096, pos);
  ASSERT_EQ(0, fs.Lseek(fd.get(), 4096, SEEK_DATA, &pos));
  EXPECT_EQ(kMiB, pos);
  ASSERT_EQ(0, fs.Lseek(fd.get(), kMiB, SEEK_HOLE, &pos));
  EXPECT_EQ(kMiB + 4096, pos);
  EXPECT_EQ(ENXIO, fs.Lseek(fd.get(), kMiB + 4096, SEEK_DATA, &pos));

  const blkcnt_t before = statOf(tmp / "s").st_blocks;
  const int e = fs.Fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kMiB, 4096);
  if (e == EOPNOTSUPP) GTEST_SKIP() << "no punched holes on " << tmp.path();
  ASSERT_EQ(0, e);
  EXPECT_LT(statOf(tmp / "s").st_blocks, before);
  EXPECT_EQ(3 * kMiB, statOf(tmp / "s").st_size);
  EXPECT_EQ(ENXIO, fs.Lseek(fd.get(), 4096, SEEK_DATA, &pos));
}

// MakeDirs goes through FS(): a failing mkdir of one level stops it there,
// after the levels above were made. The form given PosixFS() stays off the
// seam.
TEST(Seam, MakeDirsGoesThroughTheFileSystemInUse) {
  TempDir tmp;
  testutil::FaultFS fs;
  fs.Fail(base::FsOp::kMkdir, "/b", 1, EACCES, /*sticky=*/true);
  base::ScopedFileSystem use(&fs);

  std::vector<std::string> made;
  base::Error err = base::MakeDirs(tmp / "a/b/c", 0700, &made);
  EXPECT_EQ("mkdir " + tmp / "a/b: Permission denied", err.text());
  EXPECT_EQ(std::vector<std::string>{tmp / "a"}, made);
  EXPECT_EQ(1, fs.Injected());

  made.clear();
  ASSERT_FALSE(base::MakeDirs(base::PosixFS(), tmp / "a/b/c", 0700, &made));
  EXPECT_EQ((std::vector<std::string>{tmp / "a/b", tmp / "a/b/c"}), made);
  EXPECT_EQ(1, fs.Injected());
  // Existing directories are fine; something else in the way is not.
  EXPECT_FALSE(base::MakeDirs(tmp / "a/b/c", 0700));
  WriteFile(tmp / "a/file", "");
  EXPECT_EQ("mkdir " + tmp / "a/file: Not a directory", base::MakeDirs(tmp / "a/file", 0700).text());
}

// Each new row of the fault-injecting file system fails the calls of its
// kind on matching names, once or from then on, and lets every other call
// through to the real file system.
TEST(Seam, FaultRowsOfTheNewCalls) {
  TempDir tmp;
  WriteFile(tmp / "f", std::string(8192, 'x'));
  WriteFile(tmp / "other", "o");
  base::Fd dir = openDir(tmp.path());
  const int d = dir.get();

  struct Case {
    base::FsOp op;
    const char* what;
    bool by_fd;  // a call on a descriptor, matched by the name it was opened by
    // One call on the entry "f", or on the file open as `fd`: 0 or errno.
    std::function<int(base::FileSystem&, int fd)> call;
  };
  int links = 0;
  auto nextLink = [&links] { return "f-link" + std::to_string(links++); };
  std::vector<std::string> names;
  std::string value;
  const Case cases[] = {
      {base::FsOp::kSeek, "lseek", true,
       [](base::FileSystem& fs, int fd) { return fs.Lseek(fd, 0, SEEK_DATA, nullptr); }},
      {base::FsOp::kTruncate, "ftruncate", true, [](base::FileSystem& fs, int fd) { return fs.Ftruncate(fd, 8192); }},
      {base::FsOp::kFallocate, "fallocate", true,
       [](base::FileSystem& fs, int fd) { return fs.Fallocate(fd, 0, 0, 8192); }},
      {base::FsOp::kLink, "linkat", false,
       [&](base::FileSystem& fs, int) { return fs.LinkAt(d, "f", d, nextLink(), 0); }},
      {base::FsOp::kSetXattr, "lsetxattr", false,
       [&](base::FileSystem& fs, int) { return fs.SetXattrAt(d, "f", "user.k", "v", 0); }},
      {base::FsOp::kSetXattr, "fsetxattr", true,
       [](base::FileSystem& fs, int fd) { return fs.SetXattr(fd, "user.k", "v", 0); }},
      {base::FsOp::kListXattr, "llistxattr", false,
       [&](base::FileSystem& fs, int) { return fs.ListXattrsAt(d, "f", &names); }},
      {base::FsOp::kListXattr, "flistxattr", true,
       [&](base::FileSystem& fs, int fd) { return fs.ListXattrs(fd, &names); }},
      {base::FsOp::kGetXattr, "lgetxattr", false,
       [&](base::FileSystem& fs, int) { return fs.GetXattrAt(d, "f", "user.k", &value); }},
      {base::FsOp::kGetXattr, "fgetxattr", true,
       [&](base::FileSystem& fs, int fd) { return fs.GetXattr(fd, "user.k", &value); }},
  };
  // Where the file system keeps no attributes, their calls give ENOTSUP
  // whether injected or not: only the injected failures are checked then.
  const bool xattrs = base::PosixFS().SetXattrAt(d, "f", "user.k", "v", 0) == 0 &&
                      base::PosixFS().SetXattrAt(d, "other", "user.k", "v", 0) == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool real = xattrs || !(c.op == base::FsOp::kSetXattr || c.op == base::FsOp::kListXattr ||
                                  c.op == base::FsOp::kGetXattr);
    testutil::FaultFS fs;
    base::Fd f;
    ASSERT_EQ(0, fs.OpenAt(d, "f", O_RDWR, 0, &f));
    base::Fd other;
    ASSERT_EQ(0, fs.OpenAt(d, "other", O_RDWR, 0, &other));

    // The second matching call fails; the first and the third pass.
    fs.Fail(c.op, "f", 2, EIO);
    const int first = c.call(fs, f.get());
    if (real) {
      EXPECT_EQ(0, first);
    }
    EXPECT_EQ(EIO, c.call(fs, f.get()));
    EXPECT_EQ(first, c.call(fs, f.get()));
    EXPECT_EQ(1, fs.Injected());
    // A descriptor opened by another name does not match.
    if (c.by_fd && real) {
      EXPECT_EQ(0, c.call(fs, other.get()));
    }
    EXPECT_EQ(1, fs.Injected());

    // Sticky: every matching call from the first on fails.
    testutil::FaultFS sticky;
    base::Fd f2;
    ASSERT_EQ(0, sticky.OpenAt(d, "f", O_RDWR, 0, &f2));
    sticky.Fail(c.op, "f", 1, ENOSPC, /*sticky=*/true);
    EXPECT_EQ(ENOSPC, c.call(sticky, f2.get()));
    EXPECT_EQ(ENOSPC, c.call(sticky, f2.get()));
    EXPECT_EQ(2, sticky.Injected());
  }
}

}  // namespace
