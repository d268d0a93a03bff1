// Local: a repository in a directory of the local file system.
//
// Layout below the repository directory: version, data/XX/NAME,
// trees/XX/NAME, snapshots/NAME, maps/NAME, locks/NAME, keys/NAME and tmp/
// (see doc/repository_format.md). Objects are written to a temporary file
// and renamed into place, so no reader ever sees a partial object: "data"
// and "tree" objects from a temporary file in their own fan-out directory,
// published by a rename that refuses to replace an object already there,
// the other types from one in tmp after a presence test. A store that
// fails on the way removes its temporary file again; the temporary files
// are written through base::FS() (fs.h), the rest with direct calls.
//
// Durability: by default a stored object reaches the disk whenever the kernel
// writes it back; Sync() forces everything stored so far out with one call
// per file system the repository's directories live on.
// SetFlushEachObject(true) instead makes every Create durable before it
// returns (fsync of the file before the rename, of its directory after it).
//
// Thread safety: Local holds no open files and no mutable state beyond the
// flush mode (an atomic flag, normally set once before use), the fan-out
// directories it has seen made and whether the file system refused a
// no-replace rename (atomic flags); all operations may run concurrently.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/interface.h"

namespace backend {

class Local final : public Server {
 public:
  base::Error Close() override;
  base::Error Create(Type t, std::string_view data, ID* id) override;
  base::Result<std::string> Get(Type t, const ID& id, uint64_t max_size) override;
  base::Result<IDs> List(Type t) override;
  std::string Location() const override { return p_; }
  base::Error Remove(Type t, const ID& id) override;
  base::Result<bool> Test(Type t, const ID& id) override;
  base::Result<std::optional<uint64_t>> Size(Type t, const ID& id) override;
  std::string VersionFile() const override { return version_file_; }

  // Renamed to damaged/<type directory>/<ID> (layout.h), made with mode
  // 0700 where missing, without replacing anything there; with
  // SetFlushEachObject on, both directories are made durable.
  base::Error SetAside(Type t, const ID& id) override;

  // The regular files whose names begin with "temp-" in tmp (named as they
  // are there, "temp-123") and in the fan-out directories of "data" and
  // "tree" (named with their directory, "data/0a/temp-123").
  base::Result<std::vector<TemporaryFile>> ListTemporary() override;
  // Refuses a name that is not one ListTemporary gives.
  base::Error RemoveTemporary(const std::string& name) override;

  // syncfs(2) on every file system the repository's directories live on
  // (the repository directory, the type directories and their fan-out
  // directories, any of which may be a link to another file system): one
  // call per file system makes every object stored so far durable.
  base::Error Sync() override;

  // When on, each Create fsyncs the temporary file before the rename and the
  // object's directory after it, so the object is durable once Create
  // returns. Off by default.
  void SetFlushEachObject(bool on) { flush_each_.store(on, std::memory_order_relaxed); }

  // Directory of type t, with the fan-out subdirectory for "data" and "tree"
  // when id is present. A type outside the six gives the repository
  // directory itself.
  std::string dirname(Type t, const ID& id) const;
  // dirname joined with the text form of id.
  std::string filename(Type t, const ID& id) const;

  // One directory for each distinct file system among the repository
  // directory, the type directories and the fan-out directories, in that
  // order; what cannot be examined is left out.
  std::vector<std::string> fileSystemRoots() const;

 private:
  friend base::Result<std::unique_ptr<Local>> OpenLocal(const std::string& dir);
  friend base::Result<std::unique_ptr<Local>> CreateLocal(const std::string& dir,
                                                          const std::function<base::Error(Server&)>& fill,
                                                          uint32_t version);
  Local(std::string p, std::string version_file) : p_(std::move(p)), version_file_(std::move(version_file)) {}

  const std::string p_;  // repository directory exactly as given
  const std::string version_file_;
  // Stores "data" or "tree" object `id` through a temporary file in its
  // fan-out directory. False when no temporary file can be made there (the
  // caller then stores through tmp); ErrAlreadyPresent when the object is in
  // place already (the temporary file is removed).
  base::Result<bool> createBeside(Type t, const ID& id, std::string_view data);
  // Renames the finished temporary file `tmp` to `dest` unless something is
  // there (ErrAlreadyPresent, and tmp is removed).
  base::Error publish(const std::string& tmp, const std::string& dest);
  // The store through tmp: presence test, temporary file, rename.
  base::Error createThroughTmp(Type t, const ID& id, std::string_view data, ID* out);

  std::atomic<bool> flush_each_{false};
  // Fan-out directories of "data" and "tree" known to exist: this backend
  // made a temporary file in them.
  std::atomic<bool> fanOutMade_[2][256] = {};
  // The file system refused renameat2(RENAME_NOREPLACE): presence is tested
  // before a plain rename instead.
  std::atomic<bool> noReplaceRefused_{false};
};

// Opens the existing repository in dir: checks that its directories are
// there and reads its version file (what it says is not judged here; see
// VersionFile). Errors: "%s does not exist" for the first missing
// directory, "unable to read version file: %v\n", or the read/close error
// of the version file unchanged (an empty file gives the end-of-file error).
base::Result<std::unique_ptr<Local>> OpenLocal(const std::string& dir);

// Makes a new repository in dir (missing parents included; an existing empty
// directory is fine), makes its version file and directories durable, then
// opens it. Errors: "version file already exists", "dir %s already exists",
// or the file system's error unchanged (what was made so far stays).
//
// `fill`, when given, runs once the directories exist and before the version
// file is written, with a backend over the new directories: init stores the
// first key file there, so that a directory marked as a repository always
// has one. Its error is returned as it is, and no version file is written.
//
// The version file holds `version` in decimal and a line feed. The engine
// chooses the number (kolvar/repository_format.h); tests and tools that
// only need a repository leave it at 1, the first format.
base::Result<std::unique_ptr<Local>> CreateLocal(const std::string& dir,
                                                 const std::function<base::Error(Server&)>& fill = {},
                                                 uint32_t version = 1);

}  // namespace backend
