// ContentHandler: the one path by which objects other than key files and
// locks are stored and loaded. A plaintext is named by its SHA-256, passes
// the codec step of the repository's format (codec.h), is sealed with the
// master key and stored through the backend, which names the stored object
// by the SHA-256 of the sealed bytes; the link between the two names is kept
// as a Blob in the handler's blob list. JSON records (trees, snapshots,
// maps) become their content through the codec first (format 1: their zlib
// stream). Loading goes the other way: open, decode, check.
//
// The format is the one the backend's version file names
// (RepositoryFormat::Of). A handler over a repository whose format this
// program does not read refuses every store and load with the format's
// error ("wrong version 2"), so that it never misreads one.
//
// The handler counts what it adds to the repository (Stored), so that a
// caller can report plaintext and stored sizes without knowing how objects
// are encoded or sealed.
//
// Damage found is healed rather than referred to again: Save trusts a known
// record only while its object is in place with the recorded size, the
// record's plaintext size is that of the plaintext at hand, and no load
// through this handler found the object damaged (Load remembers objects
// whose bytes, seal or content did not check out); otherwise the plaintext
// is stored anew and the record replaced. Each blob is stored at most once
// per handler at a time: a Save of a blob that another thread is storing
// waits for that store and returns its record.
//
// Thread safety: Save, Load and the JSON variants may be called from many
// threads at once; the blob list has its own lock, the key is read-only, the
// counters are atomic and the backend accepts concurrent calls. The backend
// and key must outlive the handler.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "backend/id.h"
#include "backend/interface.h"
#include "base/error.h"
#include "base/sync.h"
#include "kolvar/bloblist.h"
#include "kolvar/codec.h"
#include "kolvar/key.h"
#include "kolvar/repository_format.h"

namespace kolvar {

class MapCache;
class MapTable;
class Snapshot;

// "wrong data decrypt, checksum does not match" (distinct from the
// backend's ErrWrongData).
extern const base::Error ErrWrongData;

// What a handler added to the repository: the objects it stored that were
// not there before. A Save that found its object in place, or whose store
// the backend reported as already present, adds nothing.
struct StoreTotals {
  uint64_t objects = 0;
  // The plaintext of those objects, as given to Save (Blob::Size).
  uint64_t plaintext_bytes = 0;
  // The same objects as the repository holds them, encoded and sealed
  // (Blob::StorageSize).
  uint64_t stored_bytes = 0;
};

class ContentHandler {
 public:
  // A handler for the repository's format (see above).
  ContentHandler(backend::Server& be, const Key& key);

  // Stores the plaintext unless the blob list knows its ID already, with
  // the plaintext's size, and its object is stored under t with the
  // recorded size and not known damaged; returns the (new or known) record.
  // A known record that fails any of this (its object missing, cut short,
  // found damaged by a load, or the record's sizes wrong) is replaced by one
  // for the plaintext stored anew, so that damage found is healed rather
  // than referred to again. A Save of a blob that another thread is storing
  // waits for that store and returns its record. Data is sealed into a
  // pooled chunk buffer and so is limited to kChunkBufSize -
  // CiphertextOverhead bytes (ErrBufferTooSmall beyond); maps, trees and
  // snapshots of any size are sealed into a buffer of their own. An object
  // the backend reports as already present counts as stored. On failure
  // nothing is recorded. The plaintext is not kept: the caller may reuse it
  // on return. The record gives the plaintext size (Size) and the stored,
  // sealed size (StorageSize); what the Save added is counted in Stored.
  base::Result<Blob> Save(backend::Type t, std::string_view plaintext);

  // Whether blob's object is stored under t with the size the record gives
  // and not known damaged (MarkDamaged). Only the size is asked for
  // (Server::Size); nothing is read.
  base::Result<bool> Intact(backend::Type t, const Blob& blob);

  // The record Save and Load go by for `id`: the preferred list's (see
  // Prefer), else the blob list's; ErrBlobNotFound when neither knows it.
  base::Result<Blob> Find(const backend::ID& id);

  // Makes the records of `list` (the parent snapshot's map) take precedence
  // over the blob list's for the IDs both know, until a Save replaces one
  // that did not check out. Maps may disagree about an ID once a damaged
  // object was stored anew (the older map still names the damaged one, and
  // the merge of all maps keeps whichever map sorts first); the parent's
  // record is the one the last backup stored or checked. Set before other
  // threads use the handler; `list` must not change afterwards.
  void Prefer(std::shared_ptr<const BlobList> list);

  // Records that the object stored under `storage_id` was found damaged, so
  // that no Save or Intact of this handler trusts a record naming it any
  // more. Load calls it for an object whose bytes, seal, size or content
  // did not check out.
  void MarkDamaged(const backend::ID& storage_id);

  // Saves the JSON text of a record as its content (JSONContent).
  base::Result<Blob> SaveJSONText(backend::Type t, std::string_view json);
  template <typename T>
  base::Result<Blob> SaveJSON(backend::Type t, const T& value) {
    return SaveJSONText(t, value.MarshalJSON());
  }

  // The plaintext of `id`: for "snapshot" the object stored under that name
  // (at most kMaxSnapshotObjectSize bytes); otherwise found through the blob
  // list, read only when it is no larger than the record says, and checked
  // for stored length and tag, then decoded (to at most the recorded size)
  // and checked for length and content, in that order. An object that fails
  // a check after it was read is marked damaged (MarkDamaged).
  base::Result<std::string> Load(backend::Type t, const backend::ID& id);

  // Load, then the JSON text of the content (Codec::JSONText, bounded).
  base::Result<std::string> LoadJSONText(backend::Type t, const backend::ID& id);
  template <typename T>
  base::Error LoadJSON(backend::Type t, const backend::ID& id, T* dest) {
    ASSIGN_OR_RETURN(std::string json, LoadJSONText(t, id));
    return dest->UnmarshalJSON(json);
  }

  // The object stored under `storage_id` directly (at most MaxObjectSize(t)
  // bytes), opened and decoded (no blob list involved, nothing checked but
  // the tag).
  base::Result<std::string> LoadRaw(backend::Type t, const backend::ID& storage_id);

  // LoadRaw, then the JSON text of the content.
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
  // table's file instead of being held in memory. The records found are the
  // ones LoadAllMaps would merge. A table that names a map no longer in the
  // repository is built anew; when the cache cannot be written, the maps are
  // merged in memory as without it, and so they are, once, when the table
  // can no longer be read later on (cut short or changed under the run).
  // `cache` must outlive the handler: a map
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

  // The content a JSON record's text is saved as: what SaveJSONText stores
  // and what the record's ID is the SHA-256 of (format 1: its zlib stream).
  // For a caller that needs the ID before the store.
  std::string JSONContent(std::string_view json) const { return codec_.JSONContent(json); }

  // What this handler has added to the repository: of objects of type t,
  // and of all types.
  StoreTotals Stored(backend::Type t) const;
  StoreTotals Stored() const;

  BlobList& bl() { return *bl_; }
  backend::Server& backend() { return be_; }
  const Key& key() const { return key_; }
  const RepositoryFormat& format() const { return codec_.format(); }

 private:
  // Counters of one type for Stored.
  struct Counter {
    std::atomic<uint64_t> objects{0};
    std::atomic<uint64_t> plaintext_bytes{0};
    std::atomic<uint64_t> stored_bytes{0};
  };
  // Counts an object of type t this handler added.
  void countStored(backend::Type t, uint64_t plaintext_bytes, uint64_t stored_bytes);
  // The counter slot of a type: one for each of the six, then one for any
  // other text.
  static size_t typeIndex(backend::Type t);

  // The record of `id` in the blob list; when the map cache's table could
  // not be read, after the maps were merged in its place.
  base::Result<Blob> findListed(const backend::ID& id);
  // Whether a Save replaced the preferred record of `id`.
  bool superseded(const backend::ID& id);
  // The record `known` (found for a plaintext of `size` bytes) when Save
  // may return it as it is (see Save); nullopt when the plaintext is to be
  // stored anew.
  base::Result<std::optional<Blob>> reusable(backend::Type t, const base::Result<Blob>& known, uint64_t size);
  bool knownDamaged(const backend::ID& storage_id);
  // Merges every map listed in `ids` that can be read into the blob list.
  base::Error mergeMaps(const backend::IDs& ids);
  // Once: the maps merged in memory in place of a table that failed.
  void fallBackToMaps();
  base::Result<bool> ensureStoredAs(backend::Type t, const Blob& known);
  // The stored size of object `sid` of type t, nullopt when it is missing:
  // from the presence index once it is built, else asked of the backend.
  base::Result<std::optional<uint64_t>> storedSize(backend::Type t, const backend::ID& sid);
  // Records an object this handler stored in the index, if there is one.
  void noteStored(backend::Type t, const backend::ID& sid, uint64_t size);
  // LoadAllMaps through the cache; false when the cache could not be used
  // and nothing was changed.
  bool loadMapsCached(const MapCache& cache, const backend::IDs& ids);
  // Encodes the content (whose ID is `id`), seals and stores it, and counts
  // it when it was not there; records nothing in the blob list.
  base::Result<Blob> store(backend::Type t, const backend::ID& id, std::string_view content);

  backend::Server& be_;
  const Key& key_;
  // Why the repository's format cannot be read (then every store and load
  // fails with it, and codec_ is format 1's, unused), or empty.
  base::Error formatErr_;
  Codec codec_;
  std::shared_ptr<BlobList> bl_;
  // By typeIndex.
  static constexpr size_t kCounterSlots = 7;
  std::array<Counter, kCounterSlots> stored_;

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
  // written only by LoadAllMaps and SaveMap, which run on the command's
  // thread while no other thread uses the handler.
  const MapCache* cache_ = nullptr;
  std::shared_ptr<const MapTable> table_;
  std::once_flag mapsFallback_;

  // Blobs being stored, by ID and type (typeIndex).
  struct SaveKey {
    backend::ID id;
    size_t type;
    bool operator==(const SaveKey&) const = default;
  };
  struct SaveKeyHash {
    size_t operator()(const SaveKey& k) const { return backend::IDHash()(k.id) ^ k.type; }
  };
  base::FlightGroup<SaveKey, base::Result<Blob>, SaveKeyHash> saving_;

  // The preferred records (Prefer), null for none.
  std::shared_ptr<const BlobList> preferred_;

  // Storage IDs of objects found damaged, and plaintext IDs whose preferred
  // record a Save replaced.
  std::mutex damagedMu_;
  std::unordered_set<backend::ID, backend::IDHash> damaged_;     // protected by damagedMu_
  std::unordered_set<backend::ID, backend::IDHash> superseded_;  // protected by damagedMu_
  // Whether either set holds anything: most runs find nothing damaged and
  // take no lock for it.
  std::atomic<bool> anyDamaged_{false};
  std::atomic<bool> anySuperseded_{false};
};

// Reads the "map" object stored under `id` (a storage name) through the
// handler.
base::Result<std::shared_ptr<BlobList>> LoadBlobList(ContentHandler& ch, const backend::ID& id);

// The snapshot record stored under `id`, its ID set; its map is not loaded
// (ContentHandler::LoadSnapshot loads both).
base::Result<std::shared_ptr<Snapshot>> LoadSnapshot(ContentHandler& ch, const backend::ID& id);

inline std::unique_ptr<ContentHandler> NewContentHandler(backend::Server& be, const Key& key) {
  return std::make_unique<ContentHandler>(be, key);
}

}  // namespace kolvar
