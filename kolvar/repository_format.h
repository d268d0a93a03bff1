// RepositoryFormat: the format a repository is kept in. Its version file
// names it; this type decides, once for every backend, what the version
// file of a new repository says and whether a repository is one this
// program reads, and it tells the content handler which codec its objects
// pass through (codec.h). The backends only read and write the version
// file's bytes (backend::Server::VersionFile) and never judge them.
//
// Format 1, the only one so far (doc/repository_format.md,
// doc/object_format.md): every object is sealed as the content handler is
// given it, and trees, maps and snapshots are given as the zlib stream of
// their JSON. A version this program does not know is refused, never read
// as if it were one it knows.
//
// Also here: the bounds on objects read by their storage name alone, which
// hold for every format.
//
// Thread safety: a RepositoryFormat is a value; the functions are pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend/interface.h"
#include "base/error.h"

namespace kolvar {

class RepositoryFormat {
 public:
  static constexpr uint32_t kVersion1 = 1;

  // Format 1.
  RepositoryFormat() = default;

  // The format init gives a new repository.
  static RepositoryFormat ForNewRepository() { return RepositoryFormat(); }

  // The format a version file names. `text` is what a backend read of it (at
  // most backend::kMaxVersionFileBytes): a decimal number, white space
  // around it ignored. Errors: "unable to convert version to integer: %v\n"
  // with the number's error, "wrong version %d" for a format this program
  // does not read.
  static base::Result<RepositoryFormat> FromVersionFile(std::string_view text);

  // The format of the repository `be` is open on: FromVersionFile of its
  // version file.
  static base::Result<RepositoryFormat> Of(const backend::Server& be);

  // The number in the version file.
  uint32_t version() const { return version_; }

  bool operator==(const RepositoryFormat&) const = default;

 private:
  explicit RepositoryFormat(uint32_t version) : version_(version) {}

  uint32_t version_ = kVersion1;
};

// Bounds on objects read without a blob record to give their exact stored
// size. The repository is outside input: a huge file at an object path must
// be refused by its size, not read into memory. Each bound sits far above
// what this program writes, since a real object refused would be lost.
//
// Snapshot records are well under 1 KiB (a path of at most 4 KiB at worst).
inline constexpr uint64_t kMaxSnapshotObjectSize = uint64_t{16} << 20;
// A map holds about 87 stored bytes per blob record (measured on maps of
// random IDs; the hex IDs are most of it), so 4 GiB are some 49 million
// records: a snapshot of tens of millions of files and chunks, whose blob
// list alone would need well over 10 GiB here, as the whole list is held in
// memory. The same bound serves trees read by their storage name: a tree's
// size is not bounded by its number of nodes, since a file node lists one
// ID for every chunk.
inline constexpr uint64_t kMaxMapObjectSize = uint64_t{4} << 30;

// The bound for an object of type t read by its storage name alone: a data
// object holds at most one sealed chunk (kChunkBufSize), a key file
// kMaxKeyFileSize (key.h), a lock kMaxLockObjectSize (lock.h), a snapshot
// kMaxSnapshotObjectSize, a map or tree kMaxMapObjectSize.
uint64_t MaxObjectSize(backend::Type t);

}  // namespace kolvar
