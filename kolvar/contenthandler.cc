#include "kolvar/contenthandler.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "backend/generic.h"
#include "base/pipeline.h"
#include "base/strings.h"
#include "base/workerpool.h"
#include "kolvar/mapcache.h"
#include "kolvar/pools.h"
#include "kolvar/snapshot.h"

namespace kolvar {

const base::Error ErrWrongData = base::Error::New("wrong data decrypt, checksum does not match");

namespace {

// Objects of a type checked one by one before a backend that lists sizes
// cheaply is listed instead (see ContentHandler::Index).
constexpr int kIndexAfterChecks = 32;

// Maps loaded at once by LoadAllMaps, and how many may wait for their merge.
constexpr unsigned kMaxMapLoaders = 8;

// Maps read at once, or waiting for their merge, while the cache is filled:
// fewer than without it, as only a first run reads many.
constexpr unsigned kMaxCachedMapLoaders = 4;

// Ends the read of the maps when the cache cannot be written.
const base::Error errCacheUnwritable = base::Error::New("map cache cannot be written");

unsigned mapLoaders(size_t maps) {
  unsigned loaders = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxMapLoaders);
  return std::min<unsigned>(loaders, static_cast<unsigned>(std::min<size_t>(maps, kMaxMapLoaders)));
}

// The format of `be`'s repository, or format 1 where it cannot be read
// (the handler then refuses everything with *err).
RepositoryFormat formatOf(const backend::Server& be, base::Error* err) {
  base::Result<RepositoryFormat> format = RepositoryFormat::Of(be);
  if (format.ok()) return *format;
  *err = format.error();
  return RepositoryFormat();
}

}  // namespace

ContentHandler::ContentHandler(backend::Server& be, const Key& key)
    : be_(be), key_(key), codec_(formatOf(be, &formatErr_)), bl_(NewBlobList()) {}

size_t ContentHandler::typeIndex(backend::Type t) {
  constexpr backend::Type kTypes[] = {backend::kData, backend::kTree, backend::kSnapshot,
                                      backend::kKey,  backend::kLock, backend::kMap};
  static_assert(std::size(kTypes) + 1 == kCounterSlots);
  for (size_t i = 0; i < std::size(kTypes); i++) {
    if (kTypes[i] == t) return i;
  }
  return std::size(kTypes);
}

void ContentHandler::countStored(backend::Type t, uint64_t plaintext_bytes, uint64_t stored_bytes) {
  Counter& c = stored_[typeIndex(t)];
  c.objects.fetch_add(1, std::memory_order_relaxed);
  c.plaintext_bytes.fetch_add(plaintext_bytes, std::memory_order_relaxed);
  c.stored_bytes.fetch_add(stored_bytes, std::memory_order_relaxed);
}

StoreTotals ContentHandler::Stored(backend::Type t) const {
  const Counter& c = stored_[typeIndex(t)];
  return StoreTotals{.objects = c.objects.load(std::memory_order_relaxed),
                     .plaintext_bytes = c.plaintext_bytes.load(std::memory_order_relaxed),
                     .stored_bytes = c.stored_bytes.load(std::memory_order_relaxed)};
}

StoreTotals ContentHandler::Stored() const {
  StoreTotals all;
  for (const Counter& c : stored_) {
    all.objects += c.objects.load(std::memory_order_relaxed);
    all.plaintext_bytes += c.plaintext_bytes.load(std::memory_order_relaxed);
    all.stored_bytes += c.stored_bytes.load(std::memory_order_relaxed);
  }
  return all;
}

base::Result<Blob> ContentHandler::Save(backend::Type t, std::string_view plaintext) {
  TRY(formatErr_);
  const backend::ID id = backend::Hash(plaintext);
  const base::Result<Blob> seen = Find(id);
  ASSIGN_OR_RETURN(std::optional<Blob> known, reusable(t, seen, plaintext.size()));
  if (known) return *known;
  // One store per blob at a time: a Save of a blob another thread is storing
  // (equal chunks of two files saved at once) waits for it and takes its
  // record, so that the repository gets one object, not one per thread.
  return saving_.Do(SaveKey{id, typeIndex(t)}, [&]() -> base::Result<Blob> {
    // A store that returned between the look above and this one has left
    // its record; a record seen above and found unusable stays so.
    const base::Result<Blob> now = Find(id);
    if (now.ok() && !(seen.ok() && now.value() == seen.value())) {
      ASSIGN_OR_RETURN(std::optional<Blob> stored, reusable(t, now, plaintext.size()));
      if (stored) return *stored;
    }
    ASSIGN_OR_RETURN(Blob fresh, store(t, id, plaintext));
    if (now.ok() && preferred_) {
      std::lock_guard<std::mutex> lock(damagedMu_);
      superseded_.insert(id);
      anySuperseded_.store(true, std::memory_order_release);
    }
    if (now.ok()) {
      // A known record that could not be used (its object missing, cut
      // short or found damaged, or the record itself wrong: a power cut on
      // another file system, a bad disk, a hostile writer) gives way to the
      // new one, so that this backup heals the repository instead of
      // referring to the damage once more.
      bl_->Replace(fresh);
    } else {
      bl_->Insert(fresh);
    }
    return fresh;
  });
}

base::Result<std::optional<Blob>> ContentHandler::reusable(backend::Type t, const base::Result<Blob>& known,
                                                           uint64_t size) {
  if (!known.ok()) return std::optional<Blob>();
  // The plaintext at hand is what the record must describe: a record of
  // another size would make every load of the blob fail.
  if (known->Size != size || knownDamaged(known->Storage)) return std::optional<Blob>();
  ASSIGN_OR_RETURN(bool usable, ensureStoredAs(t, known.value()));
  if (!usable) return std::optional<Blob>();
  return std::optional<Blob>(known.value());
}

base::Result<Blob> ContentHandler::Find(const backend::ID& id) {
  if (preferred_ && !superseded(id)) {
    if (base::Result<Blob> found = preferred_->Find(Blob{.ID = id}); found.ok()) return found;
  }
  return findListed(id);
}

void ContentHandler::Prefer(std::shared_ptr<const BlobList> list) { preferred_ = std::move(list); }

bool ContentHandler::superseded(const backend::ID& id) {
  if (!anySuperseded_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(damagedMu_);
  return superseded_.count(id) > 0;
}

base::Result<Blob> ContentHandler::findListed(const backend::ID& id) {
  base::Result<Blob> found = bl_->Find(Blob{.ID = id});
  if (found.ok() || !table_ || !table_->Failed()) return found;
  fallBackToMaps();
  return bl_->Find(Blob{.ID = id});
}

void ContentHandler::fallBackToMaps() {
  std::call_once(mapsFallback_, [this] {
    // The cache's table went bad under the run (cut short or written over
    // in place): what it held is read from the maps instead, as without a
    // cache. Until that is done, every other look-up that misses waits
    // here. Should even the listing fail, blobs not found are stored anew.
    bl_->SetTable(nullptr);
    backend::IDs ids;
    if (backend::EachID(be_, backend::kMap, [&](const backend::ID& id) { ids.push_back(id); })) return;
    (void)mergeMaps(ids);
  });
}

void ContentHandler::MarkDamaged(const backend::ID& storage_id) {
  std::lock_guard<std::mutex> lock(damagedMu_);
  damaged_.insert(storage_id);
  anyDamaged_.store(true, std::memory_order_release);
}

bool ContentHandler::knownDamaged(const backend::ID& storage_id) {
  if (!anyDamaged_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(damagedMu_);
  return damaged_.count(storage_id) > 0;
}

base::Result<Blob> ContentHandler::store(backend::Type t, const backend::ID& id, std::string_view content) {
  Blob blob{.ID = id, .Size = content.size()};
  std::string scratch;
  const std::string_view plaintext = codec_.Encode(t, content, &scratch);
  const size_t sealed_size = plaintext.size() + CiphertextOverhead;

  // Chunks are sealed into a pooled chunk buffer, which is large enough for
  // the largest chunk. Maps, and trees or snapshots too large for a chunk
  // buffer (a directory of some hundred thousand entries), get a buffer of
  // their own size instead.
  std::unique_ptr<char[]> own;
  std::optional<ScopedChunkBuf> pooled;
  char* dst;
  size_t capacity;
  bool json_type = t == backend::kMap || t == backend::kTree || t == backend::kSnapshot;
  if (t == backend::kMap || (json_type && sealed_size > kChunkBufSize)) {
    own.reset(new char[sealed_size]);
    dst = own.get();
    capacity = sealed_size;
  } else {
    pooled.emplace("ch.Save()");
    dst = pooled->data();
    capacity = kChunkBufSize;
  }

  ASSIGN_OR_RETURN(size_t n, key_.Encrypt(dst, capacity, plaintext));

  backend::ID sid;
  base::Error err = be_.Create(t, std::string_view(dst, n), &sid);
  // An identical object already in place is as good as a new one, but it
  // adds nothing to the repository.
  if (err && !err.Is(backend::ErrAlreadyPresent)) return err;
  if (!err) countStored(t, blob.Size, n);

  blob.Storage = sid;
  blob.StorageSize = n;
  noteStored(t, sid, n);
  return blob;
}

base::Result<std::optional<uint64_t>> ContentHandler::storedSize(backend::Type t, const backend::ID& sid) {
  if (be_.ListsSizesCheaply()) {
    std::unique_lock<std::mutex> lock(indexMu_);
    Index& index = index_[std::string(t)];
    if (!index.built && ++index.checks > kIndexAfterChecks) {
      // One listing instead of a round trip per object from here on. Built
      // under the lock: the other workers would otherwise all ask alike.
      ASSIGN_OR_RETURN(auto listed, be_.ListWithSizes(t));
      for (const auto& [id, size] : listed) index.sizes.emplace(id, size);
      index.built = true;
    }
    if (index.built) {
      auto it = index.sizes.find(sid);
      if (it != index.sizes.end()) return std::optional<uint64_t>(it->second);
    }
  }
  return be_.Size(t, sid);
}

void ContentHandler::noteStored(backend::Type t, const backend::ID& sid, uint64_t size) {
  if (!be_.ListsSizesCheaply()) return;
  std::lock_guard<std::mutex> lock(indexMu_);
  auto it = index_.find(t);
  if (it != index_.end() && it->second.built) it->second.sizes[sid] = size;
}

base::Result<bool> ContentHandler::Intact(backend::Type t, const Blob& blob) {
  if (knownDamaged(blob.Storage)) return false;
  ASSIGN_OR_RETURN(std::optional<uint64_t> size, storedSize(t, blob.Storage));
  return size.has_value() && *size == blob.StorageSize;
}

// The blob list is keyed by plaintext ID alone, but objects are filed by
// type: a data chunk whose bytes equal a stored tree's compressed JSON would
// find the tree's record, and loading it as data would then fail. A known
// record is therefore trusted only once its object is present under `t`
// with the size the record gives; a missing one is copied from another type
// that holds it intact, under the same storage name, so that one record
// serves both. False when neither holds: the caller stores it anew.
base::Result<bool> ContentHandler::ensureStoredAs(backend::Type t, const Blob& known) {
  ASSIGN_OR_RETURN(std::optional<uint64_t> size, storedSize(t, known.Storage));
  if (size.has_value()) return *size == known.StorageSize;
  for (backend::Type other : {backend::kData, backend::kTree, backend::kMap, backend::kSnapshot}) {
    if (other == t) continue;
    base::Result<std::string> sealed = be_.Get(other, known.Storage, known.StorageSize);
    if (!sealed.ok() || sealed->size() != known.StorageSize) continue;
    backend::ID sid;
    base::Error err = be_.Create(t, *sealed, &sid);
    if (err && !err.Is(backend::ErrAlreadyPresent)) return err;
    if (!err) countStored(t, known.Size, sealed->size());
    noteStored(t, sid, sealed->size());
    return true;
  }
  return false;
}

base::Result<Blob> ContentHandler::SaveJSONText(backend::Type t, std::string_view json) {
  return Save(t, codec_.JSONContent(json));
}

base::Result<std::string> ContentHandler::Load(backend::Type t, const backend::ID& id) {
  TRY(formatErr_);
  if (t == backend::kSnapshot) {
    ASSIGN_OR_RETURN(std::string sealed, be_.Get(t, id, kMaxSnapshotObjectSize));
    ASSIGN_OR_RETURN(std::string opened, key_.Decrypt(sealed));
    return codec_.Decode(t, std::move(opened), kMaxSnapshotObjectSize);
  }

  base::Result<Blob> found = Find(id);
  if (!found.ok()) return base::Errorf("Storage ID %s not found", id.String().c_str());
  const Blob& blob = *found;

  // What fails a check once it has been read is damaged (or so is its
  // record): no later Save of this handler refers to it again.
  auto damaged = [&](base::Error err) {
    MarkDamaged(blob.Storage);
    return err;
  };
  base::Result<std::string> sealed = be_.Get(t, blob.Storage, blob.StorageSize);
  if (!sealed.ok()) {
    if (sealed.error().Is(backend::ErrWrongData)) return damaged(sealed.error());
    return sealed.error();
  }
  if (sealed->size() != blob.StorageSize) return damaged(base::Error::New("Invalid storage length"));

  base::Result<std::string> opened = key_.Decrypt(*sealed);
  if (!opened.ok()) return damaged(opened.error());
  // Decoding may make no more than the record says the content holds.
  base::Result<std::string> plaintext = codec_.Decode(t, std::move(opened).value(), blob.Size);
  if (!plaintext.ok()) return damaged(plaintext.error());
  if (plaintext->size() != blob.Size) return damaged(base::Error::New("Invalid length"));
  if (backend::Hash(*plaintext) != id) return damaged(ErrWrongData);
  return std::move(plaintext).value();
}

base::Result<std::string> ContentHandler::LoadJSONText(backend::Type t, const backend::ID& id) {
  ASSIGN_OR_RETURN(std::string content, Load(t, id));
  return codec_.JSONText(content);
}

base::Result<std::string> ContentHandler::LoadRaw(backend::Type t, const backend::ID& storage_id) {
  TRY(formatErr_);
  ASSIGN_OR_RETURN(std::string sealed, be_.Get(t, storage_id, MaxObjectSize(t)));
  ASSIGN_OR_RETURN(std::string opened, key_.Decrypt(sealed));
  return codec_.Decode(t, std::move(opened), MaxObjectSize(t));
}

base::Result<std::string> ContentHandler::LoadJSONRawText(backend::Type t, const backend::ID& storage_id) {
  ASSIGN_OR_RETURN(std::string content, LoadRaw(t, storage_id));
  return codec_.JSONText(content);
}

base::Error ContentHandler::LoadAllMaps() { return LoadAllMaps(nullptr); }

base::Error ContentHandler::LoadAllMaps(const MapCache* cache) {
  backend::IDs ids;
  TRY(backend::EachID(be_, backend::kMap, [&](const backend::ID& id) { ids.push_back(id); }));
  cache_ = nullptr;
  table_.reset();
  if (ids.empty()) {
    cache_ = cache;
    return base::Error();
  }
  if (cache && loadMapsCached(*cache, ids)) return base::Error();
  return mergeMaps(ids);
}

base::Error ContentHandler::mergeMaps(const backend::IDs& ids) {
  if (ids.empty()) return base::Error();
  // Maps are read, decrypted, decompressed and decoded by a few loaders in
  // parallel, and merged on this thread in listing order, so the first record
  // of an ID in listing order wins as if the maps were merged one by one. At
  // most `window` maps are loaded or waiting for their merge at a time.
  unsigned loaders = mapLoaders(ids.size());
  base::WorkerPool pool(static_cast<int>(loaders));
  return base::ForEachOrdered(
      pool, ids.size(), 2 * loaders,
      [&](size_t i) -> base::Result<std::shared_ptr<BlobList>> {
        base::Result<std::shared_ptr<BlobList>> bl = LoadBlobList(*this, ids[i]);
        // An unreadable map is skipped: it arrives as null.
        return bl.ok() ? std::move(bl).value() : nullptr;
      },
      [&](size_t, base::Result<std::shared_ptr<BlobList>>&& bl) {
        if (bl.ok() && *bl) bl_->Merge(**bl);
        return base::Error();
      });
}

bool ContentHandler::loadMapsCached(const MapCache& cache, const backend::IDs& listed) {
  // Listing order is ascending; the cache relies on it, so make sure.
  backend::IDs ids = listed;
  std::sort(ids.begin(), ids.end());
  std::shared_ptr<const MapTable> table = cache.Load();
  // A table is valid for exactly the maps it names: one that names a map
  // since removed (forget, prune) holds records no map gives any more.
  if (table && !std::includes(ids.begin(), ids.end(), table->Maps().begin(), table->Maps().end())) table.reset();
  backend::IDs fresh;
  if (table) {
    std::set_difference(ids.begin(), ids.end(), table->Maps().begin(), table->Maps().end(),
                        std::back_inserter(fresh));
  } else {
    fresh = std::move(ids);
  }

  if (!fresh.empty()) {
    // The new maps are read as LoadAllMaps reads them, in ascending order,
    // folded into a merge that keeps the first map's record of each ID, and
    // written to the table whenever the merge grows large, so that memory
    // stays bounded however many maps are new.
    MapMerge merge;
    backend::IDs merged;  // the maps in `merge`, ascending
    auto flush = [&]() -> bool {
      if (merged.empty()) return true;
      base::Result<std::shared_ptr<const MapTable>> written = cache.Write(table.get(), merged, merge.Take());
      merged.clear();
      if (!written.ok()) return false;
      table = *written;
      return true;
    };
    unsigned loaders = std::min(mapLoaders(fresh.size()), kMaxCachedMapLoaders);
    base::WorkerPool pool(static_cast<int>(loaders));
    base::Error err = base::ForEachOrdered(
        pool, fresh.size(), loaders,
        [&](size_t i) -> base::Result<std::shared_ptr<BlobList>> {
          base::Result<std::shared_ptr<BlobList>> bl = LoadBlobList(*this, fresh[i]);
          // An unreadable map is skipped, and not named by the table: the
          // next run tries it again.
          return bl.ok() ? std::move(bl).value() : nullptr;
        },
        [&](size_t i, base::Result<std::shared_ptr<BlobList>>&& bl) -> base::Error {
          if (!bl.ok() || !*bl) return base::Error();
          merge.Add(static_cast<uint32_t>(merged.size()), **bl);
          merged.push_back(fresh[i]);
          if (merge.Size() >= cache.flush_records) {
            merge.Fold();
            if (merge.Size() >= cache.flush_records / 2 && !flush()) return errCacheUnwritable;
          }
          return base::Error();
        });
    if (err || !flush()) return false;
  }
  bl_->SetTable(table);
  cache_ = &cache;
  table_ = table;
  return true;
}

base::Result<Blob> ContentHandler::SaveMap(const BlobList& run, const BlobList* parent) {
  if (parent && parent->Origin().present() && parent->Canonical() && parent->SameRecords(run)) {
    // The new map would say what the parent's says, in the same text: name
    // that one, as long as it is still there.
    const backend::ID map_id = parent->Origin();
    base::Result<std::optional<uint64_t>> size = storedSize(backend::kMap, map_id);
    if (size.ok() && size->has_value() && **size >= CiphertextOverhead) return Blob{.Storage = map_id};
  }
  ASSIGN_OR_RETURN(Blob map, SaveJSON(backend::kMap, run));
  const bool named = table_ && std::binary_search(table_->Maps().begin(), table_->Maps().end(), map.Storage);
  if (cache_ && !named) {
    MapMerge merge;
    merge.Add(0, run);
    base::Result<std::shared_ptr<const MapTable>> written = cache_->Write(table_.get(), {map.Storage}, merge.Take());
    if (written.ok()) table_ = *written;
  }
  return map;
}

base::Result<std::shared_ptr<BlobList>> LoadBlobList(ContentHandler& ch, const backend::ID& id) {
  std::shared_ptr<BlobList> bl = NewBlobList();
  TRY(ch.LoadJSONRaw(backend::kMap, id, bl.get()));
  bl->SetOrigin(id);
  return bl;
}

base::Result<std::shared_ptr<Snapshot>> LoadSnapshot(ContentHandler& ch, const backend::ID& id) {
  auto sn = std::make_shared<Snapshot>();
  sn->set_id(id);
  TRY(ch.LoadJSON(backend::kSnapshot, id, sn.get()));
  return sn;
}

base::Result<std::shared_ptr<Snapshot>> ContentHandler::LoadSnapshot(const backend::ID& id) {
  ASSIGN_OR_RETURN(std::shared_ptr<Snapshot> sn, kolvar::LoadSnapshot(*this, id));
  ASSIGN_OR_RETURN(std::shared_ptr<BlobList> bl, LoadBlobList(*this, sn->Map));
  sn->bl = bl;
  bl_->Merge(*bl);
  return sn;
}

}  // namespace kolvar
