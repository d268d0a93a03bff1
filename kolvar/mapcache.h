// MapCache: a local, per-user cache of what a repository's maps say, so that
// a backup decodes only the maps it has not seen before instead of every map
// of every snapshot.
//
// The cache of one repository is one table file (doc/map_cache.md): the
// sorted list of the map IDs it covers and, for every plaintext ID those maps
// list, one fixed-size record (the record of the map that sorts first, which
// is the one a merge of the maps in listing order keeps). Maps are named by
// their content, so a table is valid exactly for the maps it names. It lives
// in the user's cache directory ($XDG_CACHE_HOME, else ~/.cache) under
// pelmar/<name derived from the master key>/, and is authenticated with an
// HMAC-SHA256 under a key derived from the master key: a damaged, truncated
// or foreign file fails the check and is ignored (and replaced by the next
// write). The table is never trusted for correctness beyond that: a record
// found through it is checked for presence like any other
// (ContentHandler::Save), and a load checks the content.
//
// MapTable serves look-ups from the file itself: opening it keeps in memory
// the first ID of every block of kMapTableBlockRecords records, and a
// look-up reads the one block that can hold its ID (one pread) and searches
// it, so memory stays near one byte per record. The file is never mapped
// into memory: a table cut short under a run (a cleaner, a copy over it)
// must not end the process with SIGBUS. A block that cannot be read whole,
// or whose first record is no longer the one seen when the table was
// opened, marks the table failed (Failed): from then on it finds nothing,
// and the content handler reads the maps instead.
//
// Writes go to a temporary file in the same directory, renamed over the
// table: readers see the old table or the new one, whole. Files are only
// ever replaced by rename, never changed in place, so an open table keeps
// its contents while another process writes a new one.
//
// Thread safety: a MapTable is read-only; any number of threads may look up
// at once. MapCache methods may be called from any thread; two processes
// writing the same table at once leave one of the two, whole.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/id.h"
#include "base/error.h"
#include "kolvar/bloblist.h"
#include "kolvar/key.h"

namespace kolvar {

// A record as the table holds it: a Blob and the index (into the table's
// list of maps, or of the maps being added) of the map it came from.
struct SourcedBlob {
  Blob blob;
  uint32_t source = 0;
};

// Records per block of a table's look-up index.
inline constexpr size_t kMapTableBlockRecords = 32;

class MapTable final : public BlobTable {
 public:
  ~MapTable() override;
  MapTable(const MapTable&) = delete;
  MapTable& operator=(const MapTable&) = delete;

  // The table at `path`, checked whole against `mac_key` (its layout, the
  // order of its maps and records, and the HMAC): an error when it is
  // missing, unreadable, damaged or made under another key.
  static base::Result<std::shared_ptr<const MapTable>> Open(const std::string& path,
                                                            const std::array<uint8_t, 32>& mac_key);

  // False also once the table failed.
  bool Lookup(const backend::ID& id, Blob* out) const override;
  size_t Count() const override { return records_; }
  // The records as far as they can be read; a read that fails marks the
  // table failed and ends the walk.
  void ForEach(const std::function<void(const Blob&)>& f) const override;

  // Every record with the index into Maps() of its map, in order; the read's
  // error when the file cannot be read whole any more (the table is then
  // failed).
  base::Error ForEachSourced(const std::function<void(const SourcedBlob&)>& f) const;

  // Whether the file could not be read as it was opened (see above): the
  // table no longer answers, and what it held is to be read elsewhere.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

  // The maps whose records the table holds, ascending.
  const backend::IDs& Maps() const { return maps_; }

 private:
  MapTable() = default;

  void fail() const { failed_.store(true, std::memory_order_release); }

  int fd_ = -1;
  std::string path_;
  size_t records_ = 0;
  size_t recordsOffset_ = 0;
  backend::IDs maps_;
  // The ID of the first record of each block (absent for a record without
  // one), ascending.
  backend::IDs blockFirst_;
  mutable std::atomic<bool> failed_{false};
};

// Collects the records of maps not in a table yet, as a merge in ascending
// map order would keep them. Not thread-safe.
class MapMerge {
 public:
  // Adds the records of the map with index `source` (ascending from call to
  // call) that no map added before lists.
  void Add(uint32_t source, const BlobList& map);
  // Records collected; repeated IDs not yet folded count too.
  size_t Size() const { return records_.size(); }
  // Drops the repeated IDs now (Size() is then the number of distinct IDs).
  void Fold() { fold(); }
  // The records, one per ID, ascending; the merge is empty afterwards.
  std::vector<SourcedBlob> Take();

 private:
  void fold();
  std::vector<SourcedBlob> records_;
  size_t folded_ = 0;  // records_[0, folded_) is sorted, one per ID
};

// Records of new maps collected in memory before the repeated ones are
// dropped (88 bytes each, and half that again while sorting); when more
// than half of them are distinct, they are written to the table.
inline constexpr size_t kMapCacheFlushRecords = size_t{1} << 20;

class MapCache {
 public:
  // The cache of the repository sealed by `key`'s master pair, below `root`
  // (such as ~/.cache/pelmar). Nothing is touched yet.
  MapCache(std::string root, const Key& key);

  // $XDG_CACHE_HOME/pelmar when that is an absolute path, else
  // $HOME/.cache/pelmar; empty when neither is known.
  static std::string DefaultRoot();

  // kMapCacheFlushRecords, or what a test sets.
  size_t flush_records = kMapCacheFlushRecords;

  // The repository's directory in the cache.
  const std::string& dir() const { return dir_; }
  // The table's file.
  std::string TablePath() const;

  // The table, or null when there is none or it is not to be trusted.
  std::shared_ptr<const MapTable> Load() const;

  // Writes the table of `base`'s maps (null: none) and `added_maps`
  // (ascending, none of them in base), with the records of `base` and
  // `added` (from MapMerge::Take, sources indexing added_maps): for an ID in
  // both, the record of the map that sorts first. Returns the new table.
  base::Result<std::shared_ptr<const MapTable>> Write(const MapTable* base, const backend::IDs& added_maps,
                                                      const std::vector<SourcedBlob>& added) const;

 private:
  std::string dir_;
  std::array<uint8_t, 32> macKey_{};
};

}  // namespace kolvar
