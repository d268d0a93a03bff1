#include "kolvar/bloblist.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>

#include "backend/interface.h"
#include "base/json.h"

namespace kolvar {

const base::Error ErrBlobNotFound = base::Error::New("Blob not found");

namespace {

__extension__ typedef unsigned __int128 uint128;

// Folded 64x64->128 multiplication, the mixing step of the index hash.
inline uint64_t mix(uint64_t a, uint64_t b) {
  uint128 r = static_cast<uint128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// IDs are normally SHA-256 digests, but a map read from a repository may hold
// any bytes at all. The index hash is keyed with per-process random seeds so
// that chosen IDs cannot pile up on one probe sequence. The seeds are shared
// by every list, which lets a merge into an empty list copy the index as is.
struct HashSeeds {
  uint64_t s[5];
};

const HashSeeds& hashSeeds() {
  static const HashSeeds seeds = [] {
    std::random_device rd;
    HashSeeds h;
    for (uint64_t& v : h.s) v = (uint64_t{rd()} << 32) ^ rd() ^ 0x9e3779b97f4a7c15ULL;
    return h;
  }();
  return seeds;
}

inline uint64_t hashID(const backend::ID& id) {
  const HashSeeds& k = hashSeeds();
  uint64_t w[4];
  std::memcpy(w, id.data(), sizeof w);
  return mix(mix(w[0] ^ k.s[0], w[1] ^ k.s[1]) ^ uint64_t{id.present()},
             mix(w[2] ^ k.s[2], w[3] ^ k.s[3]) ^ k.s[4]);
}

// Ascending byte order, the absent ID first.
inline bool idLess(const backend::ID& a, const backend::ID& b) {
  if (a.present() != b.present()) return b.present();
  return std::memcmp(a.data(), b.data(), backend::ID::kSize) < 0;
}

inline bool blobLess(const Blob& a, const Blob& b) { return idLess(a.ID, b.ID); }

// The records of a list and their index by ID; no locking.
//
// records holds the first record of each ID in insertion order, except that
// records[0, sorted) is in ascending ID order; Sort() makes that the whole.
// slots is an open-addressing (linear probing) table at most half full:
// 0 marks a free slot, otherwise the low kPosBits bits hold position + 1 and
// the high bits a tag taken from the hash, which rejects most mismatches
// without touching the record.
class BlobIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t size() const { return records_.size(); }
  const std::vector<Blob>& records() const { return records_; }

  // Position of the record with this ID, or npos.
  size_t Find(const backend::ID& id) const {
    if (slots_.empty()) return npos;
    uint64_t h = hashID(id);
    uint64_t tag = h >> kPosBits;
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0) return npos;
      if ((s >> kPosBits) == tag) {
        size_t p = (s & kPosMask) - 1;
        if (records_[p].ID == id) return p;
      }
    }
  }

  const Blob& at(size_t p) const { return records_[p]; }

  // Adds b unless its ID is present; whether it did.
  bool Insert(const Blob& b) {
    if ((records_.size() + 1) * 2 > slots_.size()) Rehash(std::max<size_t>(16, slots_.size() * 2));
    uint64_t h = hashID(b.ID);
    uint64_t tag = h >> kPosBits;
    size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0) break;
      if ((s >> kPosBits) == tag && records_[(s & kPosMask) - 1].ID == b.ID) return false;
    }
    slots_[i] = (tag << kPosBits) | (records_.size() + 1);
    if (sorted_ == records_.size() && (records_.empty() || idLess(records_.back().ID, b.ID))) sorted_++;
    records_.push_back(b);
    return true;
  }

  // Whether the records arrived in strictly ascending ID order.
  bool ArrivedSorted() const { return sorted_ == records_.size(); }

  // Sets the record of b.ID to b. Order and index stay valid: the ID, which
  // decides both, is the same.
  void Replace(const Blob& b) {
    if (size_t p = Find(b.ID); p != npos) {
      records_[p] = b;
      return;
    }
    Insert(b);
  }

  // Makes room for n records without regrowing: in the index, and in the
  // record array too when `records` is set.
  void Reserve(size_t n, bool records = false) {
    if (records) records_.reserve(n);
    size_t cap = std::max<size_t>(16, slots_.size());
    while (cap < n * 2) cap *= 2;
    if (cap != slots_.size()) Rehash(cap);
  }

  // Brings all records into ascending ID order: the unsorted tail is sorted
  // and merged with the sorted run.
  void Sort() {
    if (sorted_ == records_.size()) return;
    auto mid = records_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    std::sort(mid, records_.end(), blobLess);
    if (sorted_ > 0 && blobLess(*mid, *(mid - 1))) {
      std::inplace_merge(records_.begin(), mid, records_.end(), blobLess);
    }
    sorted_ = records_.size();
    Rehash(slots_.size());
  }

  void Swap(BlobIndex& other) {
    records_.swap(other.records_);
    slots_.swap(other.slots_);
    std::swap(sorted_, other.sorted_);
  }

  void CopyFrom(const BlobIndex& other) {
    records_ = other.records_;
    slots_ = other.slots_;
    sorted_ = other.sorted_;
  }

 private:
  static constexpr int kPosBits = 40;  // room for 2^40 - 1 records
  static constexpr uint64_t kPosMask = (uint64_t{1} << kPosBits) - 1;

  void Rehash(size_t cap) {
    slots_.assign(cap, 0);
    size_t mask = cap - 1;
    for (size_t p = 0; p < records_.size(); p++) {
      uint64_t h = hashID(records_[p].ID);
      size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = ((h >> kPosBits) << kPosBits) | (p + 1);
    }
  }

  std::vector<Blob> records_;
  std::vector<uint64_t> slots_;
  size_t sorted_ = 0;
};

// Values of hex digits (either case); 0xff for every other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; c++) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; c++) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// Decoder for maps in exactly the compact form MarshalJSON writes (keys in
// their fixed order, no blanks, no escapes), which is every map this system
// stores. It never decides that a text is wrong: on anything outside that
// form it gives up and the general decoder, which is the reference for what
// is accepted, reads the text from the start.
class CanonicalMapReader {
 public:
  explicit CanonicalMapReader(std::string_view in) : p_(in.data()), e_(in.data() + in.size()) {}

  // Records read (repeated IDs included).
  size_t records = 0;

  bool Read(BlobIndex* out) {
    if (!Lit('[')) return false;
    if (Lit(']')) return p_ == e_;
    for (;;) {
      Blob b;
      if (!Record(&b)) return false;
      out->Insert(b);
      records++;
      if (Lit(',')) continue;
      return Lit(']') && p_ == e_;
    }
  }

 private:
  bool Lit(char c) {
    if (p_ < e_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool Record(Blob* b) {
    if (!Lit('{')) return false;
    if (Lit('}')) return true;
    int last = -1;
    for (;;) {
      int k = Key();
      if (k <= last) return false;  // unknown, repeated or out of order
      last = k;
      bool ok = false;
      switch (k) {
        case 0:
          ok = Hex(&b->ID);
          break;
        case 1:
          ok = Number(&b->Size);
          break;
        case 2:
          ok = Hex(&b->Storage);
          break;
        case 3:
          ok = Number(&b->StorageSize);
          break;
      }
      if (!ok) return false;
      if (Lit('}')) return true;
      if (!Lit(',')) return false;
    }
  }

  int Key() {
    static constexpr std::string_view kKeys[] = {"\"id\":", "\"size\":", "\"sid\":", "\"ssize\":"};
    for (int i = 0; i < 4; i++) {
      std::string_view k = kKeys[i];
      if (static_cast<size_t>(e_ - p_) >= k.size() && std::memcmp(p_, k.data(), k.size()) == 0) {
        p_ += k.size();
        return i;
      }
    }
    return -1;
  }

  bool Hex(backend::ID* id) {
    if (e_ - p_ < 66 || p_[0] != '"' || p_[65] != '"') return false;
    const auto* q = reinterpret_cast<const unsigned char*>(p_ + 1);
    uint8_t bytes[backend::ID::kSize];
    uint8_t bad = 0;
    for (size_t i = 0; i < backend::ID::kSize; i++) {
      uint8_t hi = kHexValue[q[2 * i]], lo = kHexValue[q[2 * i + 1]];
      bad |= hi | lo;
      bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    if (bad & 0xf0) return false;
    *id = backend::ID::FromBytes(bytes);
    p_ += 66;
    return true;
  }

  // Up to 19 digits, which cannot overflow; longer numbers, fractions and
  // exponents are left to the general decoder.
  bool Number(uint64_t* v) {
    if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      *v = 0;
      return true;  // a digit after a leading zero fails at the separator
    }
    uint64_t x = 0;
    int n = 0;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') {
      if (++n > 19) return false;
      x = x * 10 + static_cast<uint64_t>(*p_ - '0');
      ++p_;
    }
    *v = x;
    return true;
  }

  const char* p_;
  const char* e_;
};

// The general decoder: any JSON array of record objects. Keys may come in
// any order, unknown keys are skipped, null leaves a field empty, "" is the
// absent ID. A repeated key within a record takes its last value.
base::Error decodeMap(std::string_view in, BlobIndex* out) {
  base::JsonReader r(in);
  if (r.TryNull()) {
    if (!r.AtEnd()) r.Fail("unexpected data after the map");
    return r.error();
  }
  if (r.Peek() != base::JsonReader::Kind::kArray) {
    r.Fail("map is not a JSON array");
    return r.error();
  }
  r.BeginArray();
  std::string key, text;
  while (r.NextElement()) {
    if (r.Peek() != base::JsonReader::Kind::kObject) {
      r.Fail("map record is not a JSON object");
      break;
    }
    r.BeginObject();
    Blob b;
    while (r.NextKey(&key)) {
      if (key == "id" || key == "sid") {
        backend::ID& id = key == "id" ? b.ID : b.Storage;
        if (r.TryNull()) continue;
        if (!r.ReadString(&text)) break;
        if (text.empty()) {
          id = backend::ID();
          continue;
        }
        base::Result<backend::ID> parsed = backend::ParseID(text);
        if (!parsed.ok()) {
          r.Fail("invalid ID in map record: " + parsed.error().text());
          break;
        }
        id = *parsed;
      } else if (key == "size" || key == "ssize") {
        uint64_t& v = key == "size" ? b.Size : b.StorageSize;
        if (r.TryNull()) continue;
        if (!r.ReadUint64(&v)) break;
      } else if (!r.Skip()) {
        break;
      }
    }
    if (r.failed()) break;
    out->Insert(b);
  }
  if (!r.failed() && !r.AtEnd()) r.Fail("unexpected data after the map");
  return r.error();
}

void appendHex(const backend::ID& id, char* out) {
  const uint8_t* p = id.data();
  for (size_t i = 0; i < backend::ID::kSize; i++) {
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0xf];
  }
}

}  // namespace

struct BlobList::Impl {
  std::mutex mu;
  // All protected by mu.
  BlobIndex index;
  std::shared_ptr<const BlobTable> table;
  // Records of index whose ID the table holds too (put there by Replace).
  size_t shadowed = 0;
  bool canonical = false;
  backend::ID origin;

  bool inTable(const backend::ID& id) const {
    Blob ignored;
    return table && table->Lookup(id, &ignored);
  }

  void insert(const Blob& b) {
    if (index.Find(b.ID) != BlobIndex::npos || inTable(b.ID)) return;
    if (index.Insert(b)) canonical = false;
  }

  // f for every record, the index's and the table's, in ascending ID order;
  // for an ID in both, the index's.
  void each(const std::function<void(const Blob&)>& f) {
    index.Sort();
    const std::vector<Blob>& own = index.records();
    if (!table) {
      for (const Blob& b : own) f(b);
      return;
    }
    size_t i = 0;
    table->ForEach([&](const Blob& t) {
      while (i < own.size() && idLess(own[i].ID, t.ID)) f(own[i++]);
      if (i < own.size() && own[i].ID == t.ID) {
        f(own[i++]);
        return;
      }
      f(t);
    });
    while (i < own.size()) f(own[i++]);
  }

  std::vector<Blob> all() {
    if (!table) {
      index.Sort();
      return index.records();
    }
    std::vector<Blob> out;
    out.reserve(index.size() + table->Count() - shadowed);
    each([&](const Blob& b) { out.push_back(b); });
    return out;
  }
};

BlobList::BlobList() : impl_(std::make_unique<Impl>()) {}
BlobList::~BlobList() = default;

base::Result<Blob> BlobList::Find(const Blob& b) const {
  std::shared_ptr<const BlobTable> table;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    size_t p = impl_->index.Find(b.ID);
    if (p != BlobIndex::npos) return impl_->index.at(p);
    table = impl_->table;
  }
  // Outside the lock: a table look-up may read its file.
  if (Blob t; table && table->Lookup(b.ID, &t)) return t;
  return ErrBlobNotFound;
}

void BlobList::Insert(const Blob& b) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->insert(b);
}

void BlobList::Replace(const Blob& b) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->index.Find(b.ID) == BlobIndex::npos && impl_->inTable(b.ID)) impl_->shadowed++;
  impl_->index.Replace(b);
  impl_->canonical = false;
}

void BlobList::Merge(const BlobList& other) {
  if (&other == this) return;
  // scoped_lock acquires both without deadlock even when another thread
  // merges the two lists the other way round.
  std::scoped_lock lock(impl_->mu, other.impl_->mu);
  Impl& dst = *impl_;
  Impl& src = *other.impl_;
  if (dst.index.size() == 0 && !dst.table && !src.table) {
    dst.index.CopyFrom(src.index);
    dst.canonical = false;
    return;
  }
  dst.index.Reserve(dst.index.size() + src.index.size());
  for (const Blob& b : src.index.records()) dst.insert(b);
  if (src.table) src.table->ForEach([&](const Blob& b) { dst.insert(b); });
}

size_t BlobList::Len() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  size_t n = impl_->index.size();
  if (impl_->table) n += impl_->table->Count() - impl_->shadowed;
  return n;
}

std::string BlobList::MarshalJSON() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  base::JsonWriter w;
  char hex[2 * backend::ID::kSize];
  w.BeginArray();
  impl_->each([&](const Blob& b) {
    w.BeginObject();
    if (b.ID.present()) {
      appendHex(b.ID, hex);
      w.Key("id");
      w.String(std::string_view(hex, sizeof hex));
    }
    if (b.Size != 0) {
      w.Key("size");
      w.Uint(b.Size);
    }
    if (b.Storage.present()) {
      appendHex(b.Storage, hex);
      w.Key("sid");
      w.String(std::string_view(hex, sizeof hex));
    }
    if (b.StorageSize != 0) {
      w.Key("ssize");
      w.Uint(b.StorageSize);
    }
    w.EndObject();
  });
  w.EndArray();
  return w.Take();
}

base::Error BlobList::UnmarshalJSON(std::string_view json) {
  // Stored records take at least 170 bytes of JSON each; sizing for that
  // saves regrowing while never reserving more than the text could fill.
  constexpr size_t kMinStoredRecordText = 170;
  BlobIndex decoded;
  decoded.Reserve(json.size() / kMinStoredRecordText, true);
  CanonicalMapReader reader(json);
  bool canonical = reader.Read(&decoded);
  if (!canonical) {
    BlobIndex general;
    TRY(decodeMap(json, &general));
    decoded.Swap(general);
  }
  // In the writer's form, and nothing dropped or reordered: encoding gives
  // the same text again.
  canonical = canonical && reader.records == decoded.size() && decoded.ArrivedSorted();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->index.Swap(decoded);
  impl_->table.reset();
  impl_->shadowed = 0;
  impl_->canonical = canonical;
  return base::Error();
}

std::vector<Blob> BlobList::Records() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->all();
}

void BlobList::ForEach(const std::function<void(const Blob&)>& f) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->each(f);
}

void BlobList::SetTable(std::shared_ptr<const BlobTable> table) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->table = std::move(table);
  impl_->shadowed = 0;
  if (impl_->table) {
    for (const Blob& b : impl_->index.records()) impl_->shadowed += impl_->inTable(b.ID) ? 1 : 0;
  }
  impl_->canonical = false;
}

bool BlobList::SameRecords(const BlobList& other) const {
  if (&other == this) return true;
  std::scoped_lock lock(impl_->mu, other.impl_->mu);
  Impl& a = *impl_;
  Impl& b = *other.impl_;
  if (!a.table && !b.table) {
    if (a.index.size() != b.index.size()) return false;
    a.index.Sort();
    b.index.Sort();
    return a.index.records() == b.index.records();
  }
  return a.all() == b.all();
}

bool BlobList::Canonical() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->canonical;
}

backend::ID BlobList::Origin() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->origin;
}

void BlobList::SetOrigin(const backend::ID& map_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->origin = map_id;
}

std::shared_ptr<BlobList> NewBlobList() { return std::make_shared<BlobList>(); }

}  // namespace kolvar
