// Blob: the link between a plaintext's ID and size and the stored object that
// holds it sealed (its storage ID and size). BlobList: the set of such links
// a content handler knows; the first record inserted for an ID wins, and only
// Replace (for a record whose stored object is gone) puts another in its
// place.
//
// A list holds its records by value together with a hash index by ID, so
// Find and Insert cost O(1) whatever the order records arrive in; the
// ascending ID order of the stored "map" form is established when the list is
// encoded or listed (a tail added since the last time is sorted and merged
// in). Decoded maps need not be sorted or free of repeated IDs: the first
// record of each ID counts, the rest are dropped.
//
// Thread safety: every method may be called concurrently from any number of
// threads; each holds the list's lock for its whole duration. Merge locks both
// lists together (deadlock-free whatever the order two threads name them
// in).
#pragma once

#include <cstdint>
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

  // Compares IDs first (ID::Compare's direction: negative when other.ID
  // sorts before ID), then sizes (negative when Size < other.Size).
  int Compare(const Blob& other) const;
  void Free() {}
  bool empty() const { return ID.absent() && Storage.absent() && Size == 0 && StorageSize == 0; }
  bool operator==(const Blob& o) const {
    return ID == o.ID && Size == o.Size && Storage == o.Storage && StorageSize == o.StorageSize;
  }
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

  // Sets the record of b.ID to b, in place of the one there (or added if
  // there is none). For a record whose stored object has been removed.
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<BlobList> NewBlobList();

}  // namespace kolvar
