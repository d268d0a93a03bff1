// ContentHandler: the one path by which objects other than key files are
// stored and loaded. A plaintext is named by its SHA-256, sealed with the
// master key and stored through the backend, which names the stored object
// by the SHA-256 of the sealed bytes; the link between the two names is kept
// as a Blob in the handler's blob list. JSON objects (trees, snapshots, maps)
// are compressed before sealing.
//
// Thread safety: Save, Load and the JSON variants may be called from many
// threads at once; the blob list has its own lock, the key is read-only and
// the backend accepts concurrent calls. The backend and key must outlive the
// handler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"
#include "kolvar/bloblist.h"
#include "kolvar/key.h"

namespace kolvar {

class MapCache;
class MapTable;
class Snapshot;

// "wrong data decrypt, checksum does not match" (distinct from the
// backend's ErrWrongData).
extern const base::Error ErrWrongData;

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
// kMaxKeyFileSize, a lock kMaxLockObjectSize (lock.h), a snapshot
// kMaxSnapshotObjectSize, a map or tree
// kMaxMapObjectSize.
uint64_t MaxObjectSize(backend::Type t);

class ContentHandler {
 public:
  ContentHandler(backend::Server& be, const Key& key);

  // Stores the plaintext unless the blob list knows its ID already and its
  // object is stored under t with the recorded size; returns the (new or
  // known) record. A known record whose object is missing or of another
  // size is replaced by one for the plaintext stored anew, so that damage
  // found is healed rather than referred to again. Data is sealed into a
  // pooled chunk buffer and so is limited to kChunkBufSize -
  // CiphertextOverhead bytes (ErrBufferTooSmall beyond); maps, trees and
  // snapshots of any size are sealed into a buffer of their own. An object
  // the backend reports as already present counts as stored. On failure
  // nothing is recorded. The plaintext is not kept: the caller may reuse it
  // on return.
  base::Result<Blob> Save(backend::Type t, std::string_view plaintext);

  // Whether blob's object is stored under t with the size the record gives.
  // Only the size is asked for (Server::Size); nothing is read.
  base::Result<bool> Intact(backend::Type t, const Blob& blob);

  // Compresses the JSON text and saves it.
  base::Result<Blob> SaveJSONText(backend::Type t, std::string_view json);
  template <typename T>
  base::Result<Blob> SaveJSON(backend::Type t, const T& value) {
    return SaveJSONText(t, value.MarshalJSON());
  }

  // The plaintext of `id`: for "snapshot" the object stored under that name
  // (at most kMaxSnapshotObjectSize bytes); otherwise found through the blob
  // list, read only when it is no larger than the record says, and checked
  // for length, tag and content, in that order.
  base::Result<std::string> Load(backend::Type t, const backend::ID& id);

  // Load, uncompress; the JSON text. Decompression stops at 1 GiB or 64
  // times the compressed size, whichever is larger.
  base::Result<std::string> LoadJSONText(backend::Type t, const backend::ID& id);
  template <typename T>
  base::Error LoadJSON(backend::Type t, const backend::ID& id, T* dest) {
    ASSIGN_OR_RETURN(std::string json, LoadJSONText(t, id));
    return dest->UnmarshalJSON(json);
  }

  // The object stored under `storage_id` directly (at most MaxObjectSize(t)
  // bytes), decrypted (no blob list involved, nothing checked but the tag).
  base::Result<std::string> LoadRaw(backend::Type t, const backend::ID& storage_id);

  // Get the object stored under `storage_id` directly (at most
  // MaxObjectSize(t) bytes), decrypt, uncompress.
  base::Result<std::string> LoadJSONRawText(backend::Type t, const backend::ID& storage_id);
  template <typename T>
  base::Error LoadJSONRaw(backend::Type t, const backend::ID& storage_id, T* dest) {
    ASSIGN_OR_RETURN(std::string json, LoadJSONRawText(t, storage_id));
    return dest->UnmarshalJSON(json);
  }

  // Merges every readable "map" of the repository into the blob list, in
  // listing order (maps are read by a few threads in parallel); unreadable
  // maps are skipped. Returns the listing's error.
  base::Error LoadAllMaps();

  // LoadAllMaps through the local cache `cache` (null: none, as above). Only
  // the maps that the cache's table does not cover are read; they are added
  // to the table, and the table is put behind the blob list
  // (BlobList::SetTable), so that what the maps say is looked up in the
  // mapped file instead of being held in memory. The records found are the
  // ones LoadAllMaps would merge. A table that names a map no longer in the
  // repository is built anew; when the cache cannot be written, the maps are
  // merged in memory as without it. `cache` must outlive the handler: a map
  // stored later by SaveMap is added to it too, so that the next run need
  // not read that one either.
  base::Error LoadAllMaps(const MapCache* cache);

  // Stores `run` as the map of a new snapshot and returns its record; for a
  // snapshot whose parent's map was read into `parent` (LoadBlobList; null
  // when there is no parent), the parent's map is named instead, with
  // nothing encoded or stored, when it holds exactly the records of `run`,
  // was read in the form the encoder writes (so the new map's text would be
  // the same) and is still stored. Then the record has only Storage set.
  // A map stored is added to the map cache given to LoadAllMaps, if any
  // (failures there are not reported: the cache is only an aid).
  base::Result<Blob> SaveMap(const BlobList& run, const BlobList* parent);

  // Loads a snapshot record and merges its map into the blob list; the
  // record's bl is that map.
  base::Result<std::shared_ptr<Snapshot>> LoadSnapshot(const backend::ID& id);

  BlobList& bl() { return *bl_; }
  backend::Server& backend() { return be_; }
  const Key& key() const { return key_; }

 private:
  base::Result<bool> ensureStoredAs(backend::Type t, const Blob& known);
  // The stored size of object `sid` of type t, nullopt when it is missing:
  // from the presence index once it is built, else asked of the backend.
  base::Result<std::optional<uint64_t>> storedSize(backend::Type t, const backend::ID& sid);
  // Records an object this handler stored in the index, if there is one.
  void noteStored(backend::Type t, const backend::ID& sid, uint64_t size);
  // LoadAllMaps through the cache; false when the cache could not be used
  // and nothing was changed.
  bool loadMapsCached(const MapCache& cache, const backend::IDs& ids);
  // Seals the plaintext (whose ID is `id`) and stores it; records nothing.
  base::Result<Blob> store(backend::Type t, const backend::ID& id, std::string_view plaintext);

  backend::Server& be_;
  const Key& key_;
  std::shared_ptr<BlobList> bl_;

  // Presence index: on a backend that lists sizes cheaply, the objects of a
  // type and their sizes, filled by one listing once a run has checked
  // kIndexAfterChecks objects of that type one by one. A miss is asked of
  // the backend again (the object may have been stored since).
  struct Index {
    int checks = 0;
    bool built = false;
    std::unordered_map<backend::ID, uint64_t, backend::IDHash> sizes;
  };
  std::mutex indexMu_;
  std::map<std::string, Index, std::less<>> index_;  // protected by indexMu_

  // The map cache in use and its table, set by LoadAllMaps (null: none);
  // read by SaveMap, which like LoadAllMaps runs on the command's thread.
  const MapCache* cache_ = nullptr;
  std::shared_ptr<const MapTable> table_;
};

// Reads the "map" object stored under `id` (a storage name) through the
// handler.
base::Result<std::shared_ptr<BlobList>> LoadBlobList(ContentHandler& ch, const backend::ID& id);

inline std::unique_ptr<ContentHandler> NewContentHandler(backend::Server& be, const Key& key) {
  return std::make_unique<ContentHandler>(be, key);
}

}  // namespace kolvar
