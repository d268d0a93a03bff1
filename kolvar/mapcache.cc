/*
 * Keeps one sorted table of blob records, gathered from several maps, in a local cache file bound
 * to a repository's master key. MapMerge collects blobs with the number of the map they came from
 * and reduces them to one record per ID; MapCache::Write merges that result with an older table
 * into a new file and renames it into place. MapTable::Open reads the whole file once, checking
 * order and HMAC, and keeps in memory just the map IDs and the first ID of each record block.
 * Lookup then reads a single block and searches it, while ForEachSourced streams all records in
 * order. The writer, the checks in Open and the binary searches must agree on one sort order:
 * absent ID first, then byte order.
 */
#include "kolvar/mapcache.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fileutil.h"
#include "base/strings.h"

namespace kolvar {

namespace {

// File layout (doc/map_cache.md); integers little-endian.
//   header:  magic (8), version u32, record size u32
//   maps:    map count x 32-byte IDs, strictly ascending
//   records: record count x kRecordSize, strictly ascending by ID (absent
//            ID first)
//   trailer: map count u64, record count u64, HMAC-SHA256 over every byte
//            before the HMAC
constexpr char kMagic[8] = {'P', 'E', 'L', 'M', 'A', 'P', 'C', '\0'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
// Sum of the fields below: 32 + 32 + 8 + 8 + 4 + 4 = 88. The header carries this number, so Open
// refuses a table whose records have another size.
constexpr size_t kRecordSize = 88;
// Two u64 counts and the HMAC: 8 + 8 + 32 = 48. The counts stand at the end because Write learns
// the record count only while it merges.
constexpr size_t kTrailerSize = 48;
constexpr size_t kMacSize = 32;
// Record: id (32), sid (32), size u64, ssize u64, source u32, flags u32.
constexpr size_t kOffSid = 32, kOffSize = 64, kOffSSize = 72, kOffSource = 80, kOffFlags = 84;
// Presence is stored as a flag instead of being read from the ID bytes, so an absent ID and one
// made of zero bytes stay distinct.
constexpr uint32_t kFlagID = 1, kFlagSid = 2;

constexpr const char* kTableName = "maps.table";
// Bytes read or written per system call.
constexpr size_t kIOBuf = size_t{1} << 20;
// Records read at once: whole look-up blocks, so that every read of the
// records starts at a block.
constexpr size_t kRecordsPerRead = kIOBuf / kRecordSize / kMapTableBlockRecords * kMapTableBlockRecords;

void put32(char* p, uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 88 (0x58) becomes 58 00 00 00.
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}
void put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  // Starts at the highest byte. The cast to uint8_t matters where char is signed: a byte 0x80
  // would otherwise widen to 0xFFFFFF80 and overwrite the bytes already gathered.
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint64_t get64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// HMAC-SHA256 over a stream of bytes.
class Mac {
 public:
  explicit Mac(const uint8_t* key, size_t key_len) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // The context holds its own reference to mac_, and both free functions accept null, so the
    // destructor works however far the constructor got.
    ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    // ok_ records the first failure and never turns true again; Update then does nothing and Final
    // returns false, so callers need to test only Final.
    ok_ = ctx_ && EVP_MAC_init(ctx_, key, key_len, params) == 1;
  }
  ~Mac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  void Update(const char* p, size_t n) {
    if (ok_ && n > 0) ok_ = EVP_MAC_update(ctx_, reinterpret_cast<const uint8_t*>(p), n) == 1;
  }
  // False when the MAC could not be computed (nothing is then to be trusted).
  bool Final(uint8_t out[kMacSize]) {
    // Ends the computation, so it is called once per Mac, after the last Update.
    size_t outl = 0;
    return ok_ && EVP_MAC_final(ctx_, out, &outl, kMacSize) == 1 && outl == kMacSize;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

std::array<uint8_t, 32> derive(const keys& master, std::string_view label) {
  std::array<uint8_t, 32> out{};
  Mac m(master.Sign.data(), master.Sign.size());
  m.Update(label.data(), label.size());
  if (!m.Final(out.data())) out.fill(0);
  return out;
}

// The sort key of a record: absent ID first, then byte order.
int compareKey(const char* rec, const backend::ID& id) {
  // Must order exactly as compareRecords and blobKeyLess do; Lookup's binary search over a file
  // sorted by them depends on it.
  bool present = (get32(rec + kOffFlags) & kFlagID) != 0;
  if (present != id.present()) return present ? 1 : -1;
  // Two absent IDs are equal, so a table can hold at most one record without an ID.
  if (!present) return 0;
  return std::memcmp(rec, id.data(), backend::ID::kSize);
}

// Compares IDs alone. Two records with the same ID but different sources compare equal, which Open
// refuses as out of order.
int compareRecords(const char* a, const char* b) {
  bool pa = (get32(a + kOffFlags) & kFlagID) != 0, pb = (get32(b + kOffFlags) & kFlagID) != 0;
  if (pa != pb) return pa ? 1 : -1;
  if (!pa) return 0;
  return std::memcmp(a, b, backend::ID::kSize);
}

// The same order for decoded blobs. When just one ID is absent, the answer is whether b has the
// ID: absent before present is true, present before absent is false.
bool blobKeyLess(const Blob& a, const Blob& b) {
  if (a.ID.present() != b.ID.present()) return b.ID.present();
  return std::memcmp(a.ID.data(), b.ID.data(), backend::ID::kSize) < 0;
}

// An ID whose flag is not set keeps its default value in the Blob, whatever bytes the record holds
// there. `source` may be null when the caller does not need it.
Blob decodeRecord(const char* rec, uint32_t* source) {
  uint32_t flags = get32(rec + kOffFlags);
  Blob b;
  if (flags & kFlagID) b.ID = backend::ID::FromBytes(rec);
  if (flags & kFlagSid) b.Storage = backend::ID::FromBytes(rec + kOffSid);
  b.Size = get64(rec + kOffSize);
  b.StorageSize = get64(rec + kOffSSize);
  if (source) *source = get32(rec + kOffSource);
  return b;
}

void encodeRecord(const Blob& b, uint32_t source, char* rec) {
  // Clears the fields of absent IDs too, so that equal input gives equal bytes and nothing left
  // from the previous record in the reused buffer reaches the file.
  std::memset(rec, 0, kRecordSize);
  uint32_t flags = 0;
  if (b.ID.present()) {
    std::memcpy(rec, b.ID.data(), backend::ID::kSize);
    flags |= kFlagID;
  }
  if (b.Storage.present()) {
    std::memcpy(rec + kOffSid, b.Storage.data(), backend::ID::kSize);
    flags |= kFlagSid;
  }
  put64(rec + kOffSize, b.Size);
  put64(rec + kOffSSize, b.StorageSize);
  put32(rec + kOffSource, source);
  put32(rec + kOffFlags, flags);
}

// Fills all n bytes or fails; a short read is continued. pread leaves the file offset alone, so
// look-ups and walks sharing one descriptor do not disturb each other.
base::Error readAt(int fd, char* buf, size_t n, uint64_t off, const std::string& path) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::PosixError("read", path, errno);
    // End of file before n bytes is an error, which is how a table cut short after Open is
    // noticed.
    if (got == 0) return base::Errorf("%s: file ends early", path.c_str());
    buf += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return base::Error();
}

// Buffered writer of a new table file that authenticates what it writes.
class TableWriter {
 public:
  // Borrows the descriptor: closing it, and removing the file after a failure, stay with Write.
  TableWriter(int fd, std::string path, const std::array<uint8_t, 32>& key)
      : fd_(fd), path_(std::move(path)), mac_(key.data(), key.size()) {
    buf_.reserve(kIOBuf);
  }

  void Put(const char* p, size_t n) {
    // After a write error the rest is dropped silently; the first error is kept and comes out of
    // Finish, so Write need not check each Put.
    if (err_) return;
    mac_.Update(p, n);
    buf_.append(p, n);
    if (buf_.size() >= kIOBuf) flush();
  }

  base::Error Finish() {
    uint8_t tag[kMacSize];
    if (!mac_.Final(tag)) return base::Error::New("map cache: HMAC failed");
    // The tag goes straight into the buffer, not through Put, because the HMAC covers only what
    // stands before it and is already final.
    buf_.append(reinterpret_cast<const char*>(tag), kMacSize);
    flush();
    return err_;
  }

 private:
  void flush() {
    const char* p = buf_.data();
    size_t n = buf_.size();
    // write may take only part of the buffer, so the loop goes on from where it stopped.
    while (n > 0 && !err_) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err_ = base::PosixError("write", path_, errno);
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    buf_.clear();
  }

  int fd_;
  std::string path_;
  Mac mac_;
  std::string buf_;
  base::Error err_;
};

}  // namespace

// ---- MapTable

MapTable::~MapTable() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::shared_ptr<const MapTable>> MapTable::Open(const std::string& path,
                                                             const std::array<uint8_t, 32>& mac_key) {
  // From here on t owns the descriptor, so each early return below closes it through the
  // destructor.
  std::shared_ptr<MapTable> t(new MapTable());
  // O_NOFOLLOW makes the open fail if the table's own name is a symbolic link; links in the
  // directories above are still followed.
  t->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (t->fd_ < 0) return base::PosixError("open", path, errno);
  struct stat st;
  if (::fstat(t->fd_, &st) != 0) return base::PosixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s: not a regular file", path.c_str());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto damaged = [&](const char* what) { return base::Errorf("map cache %s: %s", path.c_str(), what); };
  // Keeps the subtractions of the trailer and header sizes below from wrapping. A table with no
  // maps and no records is exactly 16 + 48 = 64 bytes.
  if (size < kHeaderSize + kTrailerSize) return damaged("too short");

  char head[kHeaderSize];
  char trailer[kTrailerSize];
  TRY(readAt(t->fd_, head, sizeof head, 0, path));
  TRY(readAt(t->fd_, trailer, sizeof trailer, size - kTrailerSize, path));
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return damaged("not a map cache table");
  if (get32(head + 8) != kVersion || get32(head + 12) != kRecordSize) return damaged("other version");
  const uint64_t maps = get64(trailer), records = get64(trailer + 8);
  const uint64_t body = size - kHeaderSize - kTrailerSize;
  // The two divisions come first so that the products cannot overflow on invented counts. For 2
  // maps and 3 records the body must be 2 * 32 + 3 * 88 = 328 bytes, making a file of 392. This
  // also bounds the reserve calls below by the real file size.
  if (maps > body / backend::ID::kSize || records > body / kRecordSize ||
      maps * backend::ID::kSize + records * kRecordSize != body) {
    return damaged("sizes do not add up");
  }
  // A record names its map by a u32 position.
  if (maps > UINT32_MAX) return damaged("too many maps");

  // One pass over the whole file: the HMAC, and the order of maps and
  // records, so that look-ups can rely on it.
  Mac mac(mac_key.data(), mac_key.size());
  mac.Update(head, sizeof head);
  std::string buf;
  t->maps_.reserve(maps);
  uint64_t off = kHeaderSize;
  for (uint64_t left = maps; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, kIOBuf / backend::ID::kSize));
    buf.resize(n * backend::ID::kSize);
    TRY(readAt(t->fd_, buf.data(), buf.size(), off, path));
    mac.Update(buf.data(), buf.size());
    for (size_t i = 0; i < n; i++) {
      backend::ID id = backend::ID::FromBytes(buf.data() + i * backend::ID::kSize);
      // Strictly ascending, so a repeated map ID is refused as well.
      if (!t->maps_.empty() && !(t->maps_.back() < id)) return damaged("maps out of order");
      t->maps_.push_back(id);
    }
    off += buf.size();
    left -= n;
  }
  // A copy, not a pointer into buf, since the order must also be checked between the last record
  // of one read and the first of the next.
  char prev[kRecordSize];
  bool have_prev = false;
  t->blockFirst_.reserve(static_cast<size_t>(records / kMapTableBlockRecords + 1));
  for (uint64_t left = records; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, kRecordsPerRead));
    buf.resize(n * kRecordSize);
    TRY(readAt(t->fd_, buf.data(), buf.size(), off, path));
    mac.Update(buf.data(), buf.size());
    for (size_t i = 0; i < n; i++) {
      const char* rec = buf.data() + i * kRecordSize;
      uint32_t flags = get32(rec + kOffFlags);
      // Refuses unknown flags and a source that names no map. Write relies on the second check
      // when it uses the source as an index into old_pos.
      if ((flags & ~(kFlagID | kFlagSid)) != 0 || get32(rec + kOffSource) >= maps) return damaged("bad record");
      if (have_prev && compareRecords(prev, rec) >= 0) return damaged("records out of order");
      std::memcpy(prev, rec, kRecordSize);
      have_prev = true;
      // i counts within this read, yet marks the table's blocks correctly, because every read but
      // the last holds a whole number of blocks.
      if (i % kMapTableBlockRecords == 0) t->blockFirst_.push_back(decodeRecord(rec, nullptr).ID);
    }
    off += buf.size();
    left -= n;
  }
  // Covers the two counts but not the stored HMAC that follows them.
  mac.Update(trailer, kTrailerSize - kMacSize);
  uint8_t want[kMacSize];
  if (!mac.Final(want)) return damaged("HMAC failed");
  // Nothing read above reaches the caller until this matches. The comparison takes the same time
  // wherever the bytes differ.
  if (CRYPTO_memcmp(want, trailer + kTrailerSize - kMacSize, kMacSize) != 0) {
    return damaged("authentication failed (damaged, or another repository's)");
  }

  t->records_ = static_cast<size_t>(records);
  t->recordsOffset_ = kHeaderSize + static_cast<size_t>(maps) * backend::ID::kSize;
  t->path_ = path;
  // Look-ups jump about the file: read-ahead would only bring in pages no
  // one asks for.
  (void)::posix_fadvise(t->fd_, 0, 0, POSIX_FADV_RANDOM);
  return std::shared_ptr<const MapTable>(std::move(t));
}

bool MapTable::Lookup(const backend::ID& id, Blob* out) const {
  // False means not found as well as cannot tell; a caller to whom the difference matters has to
  // ask Failed() afterwards.
  if (records_ == 0 || Failed()) return false;
  // The last block whose first ID is not above `id`.
  auto next = std::upper_bound(blockFirst_.begin(), blockFirst_.end(), id);
  // The ID sorts before the first record, so it is absent and no read is needed. Otherwise, with
  // blocks starting at B, F and M, looking up G or F itself gives next = M and so the block of F.
  if (next == blockFirst_.begin()) return false;
  const size_t block = static_cast<size_t>(next - blockFirst_.begin()) - 1;
  const size_t first = block * kMapTableBlockRecords;
  // The last block may be partly filled; it has at least one record, since blockFirst_ gets an
  // entry only for a record that exists.
  const size_t n = std::min(kMapTableBlockRecords, records_ - first);
  char recs[kMapTableBlockRecords * kRecordSize];
  // The file is read as it is now: one cut short or written over since it
  // was checked shows as a short read or as another first record, and the
  // table gives up rather than answer from what it no longer knows.
  if (readAt(fd_, recs, n * kRecordSize, recordsOffset_ + first * kRecordSize, path_) ||
      compareKey(recs, blockFirst_[block]) != 0) {
    fail();
    return false;
  }
  // The match, if there is one, lies in [lo, hi). With n = 5 the first probe is 2; a smaller
  // record there leaves [3, 5), a larger one [0, 2).
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compareKey(recs + mid * kRecordSize, id);
    if (c == 0) {
      *out = decodeRecord(recs + mid * kRecordSize, nullptr);
      return true;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// Calls f in ID order. An error may come after f has seen earlier records, so the caller must then
// discard what it gathered, as Write does with its temporary file.
base::Error MapTable::ForEachSourced(const std::function<void(const SourcedBlob&)>& f) const {
  std::string buf;
  uint64_t off = recordsOffset_;
  size_t at = 0;  // index of the first record in buf
  for (size_t left = records_; left > 0;) {
    size_t n = std::min(left, kRecordsPerRead);
    buf.resize(n * kRecordSize);
    if (base::Error err = readAt(fd_, buf.data(), buf.size(), off, path_)) {
      fail();
      return err;
    }
    // Compares the block starts with those remembered from Open before f sees any record of this
    // read. at is a multiple of the block size here, so (at + i) divides to the block's index.
    for (size_t i = 0; i < n; i += kMapTableBlockRecords) {
      if (compareKey(buf.data() + i * kRecordSize, blockFirst_[(at + i) / kMapTableBlockRecords]) != 0) {
        fail();
        return base::Errorf("map cache %s: changed since it was opened", path_.c_str());
      }
    }
    at += n;
    for (size_t i = 0; i < n; i++) {
      SourcedBlob sb;
      sb.blob = decodeRecord(buf.data() + i * kRecordSize, &sb.source);
      f(sb);
    }
    off += buf.size();
    left -= n;
  }
  return base::Error();
}

// Drops the error: after a failed read f has seen only part of the table, which the caller can
// learn from Failed().
void MapTable::ForEach(const std::function<void(const Blob&)>& f) const {
  (void)ForEachSourced([&](const SourcedBlob& sb) { f(sb.blob); });
}

// ---- MapMerge

void MapMerge::Add(uint32_t source, const BlobList& map) {
  map.ForEach([&](const Blob& b) { records_.push_back(SourcedBlob{b, source}); });
  // Folding when the unfolded tail outgrows the folded part keeps the
  // memory within about twice the distinct records, at O(n log n) overall.
  if (records_.size() - folded_ > std::max<size_t>(folded_, 1 << 16)) fold();
}

void MapMerge::fold() {
  // Stable: for an ID in several maps the earliest added (lowest source)
  // comes first and is kept.
  std::stable_sort(records_.begin(), records_.end(),
                   [](const SourcedBlob& a, const SourcedBlob& b) { return blobKeyLess(a.blob, b.blob); });
  // unique drops only neighbours, hence the sort before it. It keeps the first of equal IDs, and
  // as folded records stand ahead of later additions, the earliest still wins over repeated folds.
  auto last = std::unique(records_.begin(), records_.end(),
                          [](const SourcedBlob& a, const SourcedBlob& b) { return a.blob.ID == b.blob.ID; });
  records_.erase(last, records_.end());
  records_.shrink_to_fit();
  folded_ = records_.size();
}

// The last fold makes the result ascending and free of duplicate IDs, as Write needs it. The merge
// is empty afterwards.
std::vector<SourcedBlob> MapMerge::Take() {
  fold();
  folded_ = 0;
  return std::move(records_);
}

// ---- MapCache

MapCache::MapCache(std::string root, const Key& key) {
  // Without a master key dir_ stays empty, which turns the cache off: Load returns null and Write
  // fails before touching the disk.
  const keys* master = key.master();
  if (master) {
    // Two labels give two unrelated values from the same signing key, so the directory name, which
    // anyone listing the root can see, is not the key that authenticates the table.
    std::array<uint8_t, 32> name = derive(*master, "pelmar map cache directory 1");
    dir_ = base::JoinPath(root, backend::ID::FromBytes(name.data()).String().substr(0, 32));
    macKey_ = derive(*master, "pelmar map cache authentication 1");
  }
}

std::string MapCache::DefaultRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only an absolute path counts; a relative one is passed over, so that the cache does not depend
  // on the working directory. With neither variable usable the result is empty.
  if (xdg && xdg[0] == '/') return base::JoinPath(xdg, "pelmar");
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return base::JoinPath(base::JoinPath(home, ".cache"), "pelmar");
  return "";
}

std::string MapCache::TablePath() const { return base::JoinPath(dir_, kTableName); }

std::shared_ptr<const MapTable> MapCache::Load() const {
  if (dir_.empty()) return nullptr;
  base::Result<std::shared_ptr<const MapTable>> t = MapTable::Open(TablePath(), macKey_);
  // A missing, damaged or foreign table all come back as null, so the caller can only go on
  // without the cache.
  return t.ok() ? *t : nullptr;
}

// `added` must be ascending with distinct IDs, as MapMerge::Take returns it, with each source an
// index into added_maps. Both map lists must be ascending and have no map in common, since Open
// accepts only a strictly ascending union.
base::Result<std::shared_ptr<const MapTable>> MapCache::Write(const MapTable* base, const backend::IDs& added_maps,
                                                              const std::vector<SourcedBlob>& added) const {
  if (dir_.empty()) return base::Error::New("map cache: no key");
  // Like the rest of the cache files, its directory is made with plain
  // POSIX calls, not through base::FS().
  TRY(base::MakeDirs(base::PosixFS(), dir_, 0700));

  // The union of the maps, and where each side's maps land in it.
  const backend::IDs empty;
  const backend::IDs& old_maps = base ? base->Maps() : empty;
  backend::IDs maps;
  maps.reserve(old_maps.size() + added_maps.size());
  // Translates a side's own map numbers to positions in the union. Old maps {B, D} and added {A,
  // C} give the union A, B, C, D with old_pos = {1, 3} and added_pos = {0, 2}.
  std::vector<uint32_t> old_pos(old_maps.size()), added_pos(added_maps.size());
  for (size_t i = 0, j = 0; i < old_maps.size() || j < added_maps.size();) {
    // The two bounds checks come before the comparison, so neither list is read past its end; when
    // the old maps run out, the added ones follow.
    if (j == added_maps.size() || (i < old_maps.size() && old_maps[i] < added_maps[j])) {
      old_pos[i++] = static_cast<uint32_t>(maps.size());
      maps.push_back(old_maps[i - 1]);
    } else {
      added_pos[j++] = static_cast<uint32_t>(maps.size());
      maps.push_back(added_maps[j - 1]);
    }
  }

  // In the same directory as the table, because rename replaces a file atomically only within one
  // file system.
  std::string tmpl = base::JoinPath(dir_, std::string(kTableName) + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::PosixError("create", tmpl, errno);
  // mkostemp has replaced the X's in tmpl by now, so this is the real name.
  const std::string tmp = tmpl;
  auto abandon = [&](base::Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };

  TableWriter w(fd, tmp, macKey_);
  char head[kHeaderSize];
  std::memcpy(head, kMagic, sizeof kMagic);
  put32(head + 8, kVersion);
  put32(head + 12, kRecordSize);
  w.Put(head, sizeof head);
  for (const backend::ID& id : maps) w.Put(reinterpret_cast<const char*>(id.data()), backend::ID::kSize);

  // Counted while writing: an ID present on both sides yields one record, so the sum of the two
  // sizes may be too high.
  uint64_t count = 0;
  char rec[kRecordSize];
  auto put = [&](const Blob& b, uint32_t source) {
    encodeRecord(b, source, rec);
    w.Put(rec, sizeof rec);
    count++;
  };
  // Both sides ascending: a merge, the record of the earlier map kept.
  size_t j = 0;
  if (base) {
    base::Error err = base->ForEachSourced([&](const SourcedBlob& o) {
      // Writes the added records that sort before this old one, which keeps the output ascending.
      while (j < added.size() && blobKeyLess(added[j].blob, o.blob)) {
        put(added[j].blob, added_pos[added[j].source]);
        j++;
      }
      uint32_t o_src = old_pos[o.source];
      if (j < added.size() && added[j].blob.ID == o.blob.ID) {
        uint32_t a_src = added_pos[added[j].source];
        // Positions in the union decide, not which side is older. In the example above, an ID in
        // old map B (1) and added map A (0) keeps A's record; in B and C (2) it keeps B's. The two
        // are never equal, as each position belongs to one side.
        if (a_src < o_src) {
          put(added[j].blob, a_src);
        } else {
          put(o.blob, o_src);
        }
        // The added record is used up whichever of the two was written; otherwise its ID would
        // appear twice.
        j++;
        return;
      }
      put(o.blob, o_src);
    });
    if (err) return abandon(err);
  }
  // What sorts after the last old record, or everything when there is no base.
  for (; j < added.size(); j++) put(added[j].blob, added_pos[added[j].source]);

  char trailer[kTrailerSize - kMacSize];
  put64(trailer, maps.size());
  put64(trailer + 8, count);
  w.Put(trailer, sizeof trailer);
  if (base::Error err = w.Finish()) return abandon(err);
  // Not through abandon, which would close the descriptor a second time. errno is saved first
  // because unlink may change it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::PosixError("close", tmp, e);
  }
  const std::string path = TablePath();
  // Readers find either the old table or the complete new one. A MapTable already open, `base`
  // included, goes on reading the old file through its descriptor.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::PosixError("rename", tmp, e);
  }
  // Reads the new file back with all the checks of Open, so the caller gets a table that was
  // verified as it stands on disk.
  return MapTable::Open(path, macKey_);
}

}  // namespace kolvar
