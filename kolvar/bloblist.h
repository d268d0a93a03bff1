// Blob: the link between a plaintext's ID and size and the stored object that
// holds it sealed (its storage ID and size). BlobList: the set of such links
// a content handler knows; the first record inserted for an ID wins and is
// replaced only by Replace (when its object was found damaged).
//
// A list holds its records by value together with a hash index by ID, so
// Find and Insert cost O(1) whatever the order records arrive in; the
// ascending ID order of the stored "map" form is established when the list is
// encoded or listed (a tail added since the last time is sorted and merged
// in). Decoded maps need not be sorted or free of repeated IDs: the first
// record of each ID counts, the rest are dropped.
//
// A list may have a BlobTable behind its own records: a read-only sorted
// set (the local cache of what the repository's maps say, mapcache.h) that
// Find consults when the list's own records miss. A record of the list's
// own takes precedence over the table's for its ID (Replace puts one
// there); Insert adds nothing for an ID the table holds. Len, Records and
// MarshalJSON see the union.
//
// Thread safety: every method may be called concurrently from any number of
// threads; each holds the list's lock for its whole duration, except that
// Find asks the table outside it (a look-up there may read a file). Merge
// locks both lists together (deadlock-free whatever the order two threads
// name them in).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/id.h"
#include "base/error.h"

namespace kolvar {

extern const base::Error ErrBlobNotFound;  // "Blob not found"

struct Blob {
  backend::ID ID;            // SHA-256 of the plaintext
  uint64_t Size = 0;         // plaintext length
  backend::ID Storage;       // name of the stored object
  uint64_t StorageSize = 0;  // stored length (Size + 48)

  void Free() {}
  bool empty() const { return ID.absent() && Storage.absent() && Size == 0 && StorageSize == 0; }
  bool operator==(const Blob& o) const {
    return ID == o.ID && Size == o.Size && Storage == o.Storage && StorageSize == o.StorageSize;
  }
};

// A read-only set of records in ascending ID order (absent ID first), one
// per ID. Thread safety: every method may be called from any number of
// threads at once.
class BlobTable {
 public:
  virtual ~BlobTable() = default;
  // The record of `id` into *out, or false.
  virtual bool Lookup(const backend::ID& id, Blob* out) const = 0;
  virtual size_t Count() const = 0;
  // f for every record, in ascending ID order.
  virtual void ForEach(const std::function<void(const Blob&)>& f) const = 0;
};

class BlobList {
 public:
  BlobList();
  ~BlobList();
  BlobList(const BlobList&) = delete;
  BlobList& operator=(const BlobList&) = delete;

  // The record whose ID equals b.ID (other fields of b are ignored), or an
  // empty record and ErrBlobNotFound.
  base::Result<Blob> Find(const Blob& b) const;

  // Adds b unless a record with its ID is present (that one stays).
  void Insert(const Blob& b);

  // Adds b, or makes it the record of its ID in place of the present one:
  // for an object stored anew because the recorded one was found damaged.
  void Replace(const Blob& b);

  // Inserts every record of `other`; records whose ID is present here stay
  // unchanged. Merging a list into itself is a no-op.
  void Merge(const BlobList& other);

  size_t Len() const;

  // JSON array of the records in ascending ID order: [{"id":..,"size":..,
  // "sid":..,"ssize":..},...], zero/absent fields left out; "[]" when empty.
  std::string MarshalJSON() const;

  // Replaces the contents with the decoded array (the first record of each ID
  // wins). On error the list is left unchanged. Unknown keys are ignored; a
  // null array gives an empty list.
  base::Error UnmarshalJSON(std::string_view json);

  // The records in ascending ID order (a copy).
  std::vector<Blob> Records() const;

  // f for every record in ascending ID order, under the list's lock: f must
  // not call into this list.
  void ForEach(const std::function<void(const Blob&)>& f) const;

  // Puts `table` (null: none) behind the list's own records, in place of
  // any table before. Records of the list's own stay and keep precedence.
  void SetTable(std::shared_ptr<const BlobTable> table);

  // Whether both lists hold the same records, all four fields equal, ID for
  // ID. Either may be `this`.
  bool SameRecords(const BlobList& other) const;

  // Whether the contents are exactly those of a map decoded in the form
  // MarshalJSON writes, with no record dropped and nothing added since:
  // encoding the list again gives that map's text.
  bool Canonical() const;

  // The storage ID of the map the list was read from (LoadBlobList), absent
  // for a list made otherwise.
  backend::ID Origin() const;
  void SetOrigin(const backend::ID& map_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<BlobList> NewBlobList();

}  // namespace kolvar
