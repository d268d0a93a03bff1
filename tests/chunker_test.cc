// Label: concurrent
#include "chunker/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chunker/readahead.h"
#include "chunker/scan.h"
#include "test_util.h"

namespace chunker {
namespace {

constexpr uint64_t kHighBit = uint64_t{1} << 53;

// h * x^bits mod Polynomial, one bit at a time.
uint64_t shiftMod(uint64_t h, int bits) {
  for (int i = 0; i < bits; i++) {
    h <<= 1;
    if (h & kHighBit) h ^= Polynomial;
  }
  return h;
}

// The fingerprint of a byte string by plain polynomial division, without
// the tables.
uint64_t polyFingerprint(std::string_view bytes) {
  uint64_t h = 0;
  for (unsigned char c : bytes) {
    for (int bit = 7; bit >= 0; bit--) {
      h = shiftMod(h, 1) ^ ((c >> bit) & 1);
    }
  }
  return h;
}

struct Cut {
  int64_t start;
  int64_t length;
  uint64_t cut;
  bool operator==(const Cut&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cut& c) {
  return os << "{start " << c.start << ", length " << c.length << ", cut 0x" << std::hex << c.cut << std::dec
            << "}";
}

// The cutter one byte at a time: a ring window, a slide per byte and a
// check per byte, the way the boundaries are defined.
std::vector<Cut> referenceCuts(std::string_view s) {
  uint64_t out_table[256], mod_table[256];
  for (unsigned b = 0; b < 256; b++) {
    out_table[b] = OutTable(static_cast<uint8_t>(b));
    mod_table[b] = ModTable(static_cast<uint8_t>(b));
  }
  uint8_t window[WindowSize];
  size_t wpos = 0;
  uint64_t digest = 0;
  auto slide = [&](uint8_t b) {
    const uint8_t out = window[wpos];
    window[wpos] = b;
    digest ^= out_table[out];
    wpos = (wpos + 1) % WindowSize;
    const uint8_t index = static_cast<uint8_t>(digest >> 45);
    digest = (digest << 8) | b;
    digest ^= mod_table[index];
  };
  auto reset = [&] {
    std::memset(window, 0, sizeof window);
    wpos = 0;
    digest = 0;
    slide(1);
  };
  std::vector<Cut> cuts;
  reset();
  int64_t start = 0;
  int64_t count = 0;
  for (size_t i = 0; i < s.size(); i++) {
    slide(static_cast<uint8_t>(s[i]));
    count++;
    if ((count >= static_cast<int64_t>(MinSize) && (digest & SplitMask) == 0) ||
        count >= static_cast<int64_t>(MaxSize)) {
      cuts.push_back({start, count, digest});
      start += count;
      count = 0;
      reset();
    }
  }
  if (count > 0) cuts.push_back({start, count, digest});
  return cuts;
}

// The first i < n for which the window ending at p[i] meets the split
// condition, one byte at a time; n when there is none.
size_t referenceFirstHit(const uint8_t* p, size_t n) {
  auto append = [](uint64_t d, uint8_t b) {
    return ((d << 8) | b) ^ ModTable(static_cast<uint8_t>(d >> 45));
  };
  uint64_t d = 0;
  for (const uint8_t* q = p - WindowSize; q < p; q++) d = append(d, *q);
  for (size_t i = 0; i < n; i++) {
    d = append(d ^ OutTable(p[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(WindowSize)]), p[i]);
    if ((d & SplitMask) == 0) return i;
  }
  return n;
}

// Serves a string, at most the next entry of `sizes` bytes per read (cycling;
// empty means all that is asked for).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s, std::vector<size_t> sizes = {})
      : s_(s), sizes_(std::move(sizes)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!sizes_.empty()) {
      n = std::min(n, sizes_[next_++ % sizes_.size()]);
    }
    n = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string_view s_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
  size_t off_ = 0;
};

// Serves `good` bytes of zeros, then fails with `err` on every read.
class FailingReader : public Reader {
 public:
  FailingReader(size_t good, base::Error err) : left_(good), err_(std::move(err)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return err_;
    n = std::min(n, left_);
    std::memset(buf, 0, n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
  base::Error err_;
};

// Cuts the whole stream with the library, checking that every chunk's bytes
// are the stream's and that the end is reported twice.
std::vector<Cut> chunkAll(std::string_view s, std::vector<size_t> read_sizes = {},
                          Reading how = Reading::kInline) {
  StringReader rd(s, std::move(read_sizes));
  std::unique_ptr<Chunker> c = New(&rd, how);
  std::string dst(MaxSize, '\0');
  std::vector<Cut> cuts;
  auto sameBytes = [&](const Chunk& r) {
    return r.Data == s.substr(static_cast<size_t>(r.Start), static_cast<size_t>(r.Length));
  };
  Chunk prev;  // a lent chunk must keep its bytes while the next is cut
  for (;;) {
    auto r = c->Next(dst.data(), dst.size());
    if (prev.held) {
      EXPECT_TRUE(sameBytes(prev)) << "bytes of the lent chunk at " << prev.Start << " changed";
    }
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrEOF)) << r.error().text();
      break;
    }
    EXPECT_EQ(r->grown, nullptr);
    if (how == Reading::kInline) {
      EXPECT_EQ(r->held, nullptr);
    }
    if (!r->held) {
      EXPECT_EQ(r->Data.data(), dst.data());
    }
    EXPECT_TRUE(sameBytes(*r)) << "bytes of the chunk at " << r->Start;
    cuts.push_back({r->Start, r->Length, r->Cut});
    prev = *r;
  }
  EXPECT_TRUE(c->Next(dst.data(), dst.size()).error().Is(ErrEOF));
  Free(std::move(c));
  return cuts;
}

// Random bytes in which no full window meets the split condition: where one
// does, its last byte is changed until it does not.
std::string quietBytes(size_t n, uint64_t seed) {
  std::string s = testutil::RandomBytes(n, seed);
  auto append = [](uint64_t d, char b) {
    return ((d << 8) | static_cast<uint8_t>(b)) ^ ModTable(static_cast<uint8_t>(d >> 45));
  };
  uint64_t d = 0;
  for (size_t i = 0; i < n; i++) {
    const uint64_t before = i >= WindowSize ? d ^ OutTable(static_cast<uint8_t>(s[i - WindowSize])) : d;
    d = append(before, s[i]);
    while (i + 1 >= WindowSize && (d & SplitMask) == 0) {
      s[i] = static_cast<char>(s[i] + 1);
      d = append(before, s[i]);
    }
  }
  return s;
}

TEST(ChunkerTables, CheckValuesAndPolynomialDivision) {
  EXPECT_EQ(OutTable(0), 0u);
  EXPECT_EQ(ModTable(0), 0u);
  EXPECT_EQ(OutTable(1), 0x17EB4232E19216u);
  EXPECT_EQ(ModTable(1), 0x3DA3358B4DC173u);
  EXPECT_EQ(OutTable(255), 0xB80B98CECC39Au);
  EXPECT_EQ(ModTable(255), 0x1FF7AC8A5AF476A7u);
  for (unsigned b = 0; b < 256; b++) {
    EXPECT_EQ(OutTable(static_cast<uint8_t>(b)),
              polyFingerprint(std::string(1, static_cast<char>(b)) + std::string(63, '\0')))
        << b;
    EXPECT_EQ(ModTable(static_cast<uint8_t>(b)), shiftMod(b, 53) | (uint64_t{b} << 53)) << b;
  }
}

TEST(ChunkerDigest, ShortStreamsCarryTheFingerprintOfTheirBytes) {
  std::string counting;
  for (int i = 0; i < 64; i++) counting.push_back(static_cast<char>(i));
  const std::string long_tail = testutil::RandomBytes(1000, 7);
  struct Case {
    std::string data;
    uint64_t want;
  } cases[] = {
      {"abc", 0x1616263},
      {counting, 0x44B76CAC5CEE3},
      {std::string(1, '\0'), 0x100},
      {long_tail, polyFingerprint(std::string_view(long_tail).substr(1000 - 64))},
  };
  for (const Case& tc : cases) {
    StringReader rd(tc.data);
    std::unique_ptr<Chunker> c = New(&rd);
    EXPECT_EQ(c->digest(), 1u);
    std::string dst(MaxSize, '\0');
    auto r = c->Next(dst.data(), dst.size());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Cut, tc.want) << tc.data.size();
    EXPECT_EQ(c->digest(), tc.want) << tc.data.size();
    // Below a full window the 0x01 of the fresh state is still part of it.
    if (tc.data.size() < WindowSize) {
      EXPECT_EQ(r->Cut, polyFingerprint("\x01" + tc.data));
    }
    Free(std::move(c));
  }
}

TEST(ChunkerStreams, BoundaryCases) {
  const std::string zeros(9 * 1024 * 1024 + 100, '\0');
  std::vector<Cut> zero_cuts;
  for (int64_t i = 0; i < 18; i++) zero_cuts.push_back({i * 524288, 524288, 0});
  zero_cuts.push_back({18 * 524288, 100, 0});

  const std::string full = quietBytes(MaxSize + 1, 11);
  const uint64_t full_cut = polyFingerprint(std::string_view(full).substr(MaxSize - 64, 64));
  const std::string last_byte = full.substr(MaxSize);

  struct Case {
    const char* name;
    std::string_view data;
    std::vector<Cut> want;
  } cases[] = {
      {"empty", "", {}},
      {"ten bytes",
       "0123456789",
       {{0, 10,
         polyFingerprint("\x01"
                         "0123456789")}}},
      {"zeros", zeros, zero_cuts},
      {"MaxSize", std::string_view(full).substr(0, MaxSize), {{0, 8388608, full_cut}}},
      {"MaxSize+1", full, {{0, 8388608, full_cut}, {8388608, 1, polyFingerprint("\x01" + last_byte)}}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(chunkAll(tc.data), tc.want) << tc.name;
    EXPECT_EQ(chunkAll(tc.data, {}, Reading::kAhead), tc.want) << tc.name << ", read ahead";
    EXPECT_EQ(referenceCuts(tc.data), tc.want) << tc.name;
  }
}

// Every chunk but the last is between MinSize and MaxSize, chunks follow each
// other, and a content cut carries the window's fingerprint with the low
// bits clear.
TEST(ChunkerStreams, ChunksTileTheStream) {
  const std::string s = testutil::RandomBytes(24 * 1024 * 1024, 3);
  const std::vector<Cut> cuts = chunkAll(s);
  ASSERT_GT(cuts.size(), 8u);
  int64_t next = 0;
  for (size_t i = 0; i < cuts.size(); i++) {
    const Cut& c = cuts[i];
    EXPECT_EQ(c.start, next);
    next = c.start + c.length;
    if (i + 1 == cuts.size()) break;
    EXPECT_GE(c.length, static_cast<int64_t>(MinSize)) << c;
    EXPECT_LE(c.length, static_cast<int64_t>(MaxSize)) << c;
    EXPECT_EQ(c.cut, polyFingerprint(std::string_view(s).substr(static_cast<size_t>(next) - 64, 64))) << c;
    if (c.length < static_cast<int64_t>(MaxSize)) {
      EXPECT_EQ(c.cut & SplitMask, 0u) << c;
    }
  }
  EXPECT_EQ(next, static_cast<int64_t>(s.size()));
}

// Streams that share content after a common cut keep cutting in the same
// places, whatever came before.
TEST(ChunkerStreams, BoundariesFollowContentNotOffsets) {
  const std::string shared = testutil::RandomBytes(20 * 1024 * 1024, 5);
  const std::string prefixes[] = {"", "x", testutil::RandomBytes(777777, 6),
                                  std::string(3 * 1024 * 1024 + 5, 'a')};
  std::vector<std::vector<int64_t>> ends;  // cut offsets within `shared`
  for (const std::string& p : prefixes) {
    ends.emplace_back();
    for (const Cut& c : chunkAll(p + shared)) {
      const int64_t end = c.start + c.length - static_cast<int64_t>(p.size());
      if (end > 0) ends.back().push_back(end);
    }
  }
  const std::vector<int64_t>& base = ends[0];
  for (size_t i = 1; i < ends.size(); i++) {
    const std::vector<int64_t>& other = ends[i];
    auto common = std::find_first_of(other.begin(), other.end(), base.begin(), base.end());
    ASSERT_NE(common, other.end()) << "stream " << i << " never meets the others";
    const auto from = std::find(base.begin(), base.end(), *common);
    EXPECT_EQ(std::vector<int64_t>(common, other.end()), std::vector<int64_t>(from, base.end()))
        << "stream " << i;
    EXPECT_GE(other.end() - common, 8) << "stream " << i << " met too late to show anything";
  }
}

TEST(ChunkerStreams, ShortReadsGiveTheSameChunks) {
  const std::string s = testutil::RandomBytes(10 * 1024 * 1024, 8);
  const std::vector<Cut> want = referenceCuts(s);
  for (Reading how : {Reading::kInline, Reading::kAhead}) {
    EXPECT_EQ(chunkAll(s, {1, 3, 64, 4093, 65536, 1 << 20}, how), want);
    EXPECT_EQ(chunkAll(s, {7 * 1024 * 1024 + 3}, how), want);
  }
}

// The interleaved scan against the byte-at-a-time cutter, on random data and
// on data full of windows that cut (runs of equal bytes, short repeats), so
// that several windows in one scanned stretch meet the condition.
TEST(ChunkerStreams, MatchesTheByteAtATimeCutter) {
  for (uint64_t seed : {21, 22, 23}) {
    const std::string s = testutil::RandomBytes(16 * 1024 * 1024 + seed, seed);
    const std::vector<Cut> want = referenceCuts(s);
    EXPECT_EQ(chunkAll(s), want) << "seed " << seed;
    EXPECT_EQ(chunkAll(s, {}, Reading::kAhead), want) << "seed " << seed << ", read ahead";
  }
  for (uint64_t seed : {31, 32}) {
    std::string s = testutil::RandomBytes(24 * 1024 * 1024, seed);
    std::mt19937_64 rng(seed);
    for (size_t at = 0; at < s.size();) {
      const size_t len = std::min<size_t>(s.size() - at, 40 + rng() % 9000);
      switch (rng() % 4) {
        case 0:  // a run of one byte value
          std::fill_n(&s[at], len, static_cast<char>(rng() % 3));
          break;
        case 1: {  // a short pattern repeated
          const size_t period = 1 + rng() % 4;
          for (size_t i = 0; i < len; i++) s[at + i] = "ab\0c"[i % period];
          break;
        }
        default:  // left random
          break;
      }
      at += len + rng() % 200000;
    }
    const std::vector<Cut> want = referenceCuts(s);
    EXPECT_GT(want.size(), 20u);
    EXPECT_EQ(chunkAll(s), want) << "seed " << seed;
  }
}

// Windows that cut planted at chosen distances past MinSize into otherwise
// quiet data, and across the refill of the read buffer; alone, and in groups
// where a later one sits earlier within its stretch of an interleaved scan.
TEST(ChunkerStreams, PlantedCutsMatchTheByteAtATimeCutter) {
  auto plant = [](std::string& s, size_t end) { std::memset(&s[end + 1 - WindowSize], 0, WindowSize); };
  const std::vector<std::vector<size_t>> cases = {
      {0},
      {1},
      {63},
      {64},
      {4095},
      {4096},
      {4097},
      {32767},
      {32768},
      {262143},
      {262144},
      {262145},
      {5 * 4096 + 10, 2 * 4096 + 3000},
      {7 * 4096 + 1, 4096 + 4000, 4095},
      {9 * 4096 + 5, 8 * 4096 + 4090},
  };
  std::string s = quietBytes(cases.size() * (MinSize + 300000), 40);
  std::vector<int64_t> lengths;
  size_t start = 0;
  for (const std::vector<size_t>& planted : cases) {
    for (size_t at : planted) plant(s, start + MinSize - 1 + at);
    lengths.push_back(static_cast<int64_t>(MinSize + *std::min_element(planted.begin(), planted.end())));
    start += static_cast<size_t>(lengths.back());
  }
  const std::vector<Cut> want = referenceCuts(s);
  ASSERT_GT(want.size(), lengths.size());
  for (size_t i = 0; i < lengths.size(); i++) ASSERT_EQ(want[i].length, lengths[i]) << i;
  EXPECT_EQ(chunkAll(s), want);

  // Zeros cut every MinSize bytes up to the first refill; the chunk after
  // them is checked from the refill on, its first windows straddling it.
  for (size_t at : {0, 1, 30, 62, 63, 64, 4096}) {
    std::string t = std::string(15 * MinSize, '\0') + quietBytes(MinSize + 200000, at);
    plant(t, 16 * MinSize + at);
    const std::vector<Cut> planted = referenceCuts(t);
    ASSERT_GE(planted.size(), 16u);
    ASSERT_EQ(planted[15].length, static_cast<int64_t>(MinSize + at + 1)) << at;
    EXPECT_EQ(chunkAll(t), planted) << at;
  }
}

TEST(ChunkerNext, SmallDestinationsGrow) {
  const std::string s = testutil::RandomBytes(600000, 9);
  const std::vector<Cut> want = referenceCuts(s);
  const size_t first = static_cast<size_t>(want[0].length);
  struct Case {
    size_t capacity;
    bool grows;
  } cases[] = {{MaxSize, false}, {first, false}, {first - 1, true}, {1000, true}, {0, true}};
  for (const Case& tc : cases) {
    StringReader rd(s);
    std::unique_ptr<Chunker> c = New(&rd);
    std::string dst(tc.capacity, 'x');
    auto r = c->Next(tc.capacity ? dst.data() : nullptr, tc.capacity);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((Cut{r->Start, r->Length, r->Cut}), want[0]) << tc.capacity;
    EXPECT_TRUE(r->Data == std::string_view(s).substr(0, first)) << tc.capacity;
    if (tc.grows) {
      ASSERT_NE(r->grown, nullptr) << tc.capacity;
      EXPECT_EQ(r->Data.data(), r->grown->data()) << tc.capacity;
    } else {
      EXPECT_EQ(r->grown, nullptr) << tc.capacity;
      EXPECT_EQ(r->Data.data(), dst.data()) << tc.capacity;
    }
    Free(std::move(c));
  }
}

TEST(ChunkerNext, ReadErrorIsReturnedUnchanged) {
  const base::Error err = base::Error::New("read /data/file: input/output error");
  struct Case {
    size_t good;    // bytes served before the failure
    size_t chunks;  // chunks handed out before it
  } cases[] = {{0, 0}, {1000, 0}, {MaxSize + 5, 16}};
  for (const Case& tc : cases) {
    for (Reading how : {Reading::kInline, Reading::kAhead}) {
      FailingReader rd(tc.good, err);
      std::unique_ptr<Chunker> c = New(&rd, how);
      std::string dst(MaxSize, '\0');
      size_t got = 0;
      base::Result<Chunk> r = c->Next(dst.data(), dst.size());
      for (; r.ok(); r = c->Next(dst.data(), dst.size())) got++;
      EXPECT_EQ(got, tc.chunks) << tc.good;
      EXPECT_TRUE(r.error() == err) << r.error().text();
      EXPECT_EQ(r.error().text(), "read /data/file: input/output error");
      EXPECT_TRUE(c->Next(dst.data(), dst.size()).error() == err) << "later calls";
      Free(std::move(c));
    }
  }
}

// The stored boundaries of a fixed pseudo-random stream, as every earlier
// version cut it: a change here changes the chunks, and so the bytes
// repositories hold, of every large file.
TEST(ChunkerStreams, BoundariesOfAFixedStreamStayPut) {
  const std::string s = testutil::RandomBytes(40 * 1024 * 1024 + 17, 2024);
  const std::vector<int64_t> want_lengths = {
      1426947, 561475, 860569,  718664,  1668846, 1073419, 1181882, 1063355, 1509581, 1127208, 640485,
      710301,  536533, 1042148, 3376574, 804559,  3629523, 918111,  1722461, 2796049, 906155,  2001485,
      644594,  579451, 1205659, 1122372, 950778,  2031135, 1934294, 919168,  946484,  1332792};
  const uint64_t want_last_cut = 0x197E894F3B1790;
  for (Reading how : {Reading::kInline, Reading::kAhead}) {
    const std::vector<Cut> cuts = chunkAll(s, {}, how);
    std::vector<int64_t> lengths;
    for (const Cut& c : cuts) lengths.push_back(c.length);
    EXPECT_EQ(lengths, want_lengths);
    ASSERT_FALSE(cuts.empty());
    EXPECT_EQ(cuts.back().cut, want_last_cut);
  }
}

// Endless pseudo-random bytes; counts what was read and tells, once, when a
// read reaches `signal_at` bytes into the stream.
class EndlessReader : public Reader {
 public:
  explicit EndlessReader(size_t signal_at) : signal_at_(signal_at) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min<size_t>(n, 1 << 20);
    for (size_t i = 0; i < n; i++) buf[i] = static_cast<char>(rng_());
    const size_t before = read_.fetch_add(n);
    if (before < signal_at_ && before + n >= signal_at_) reached_.set_value();
    return n;
  }
  std::future<void> reached() { return reached_.get_future(); }
  size_t read() const { return read_.load(); }

 private:
  const size_t signal_at_;
  std::minstd_rand rng_{7};
  std::atomic<size_t> read_{0};
  std::promise<void> reached_;
};

// Reading ahead reads the blocks after the one being cut without waiting
// for Next, stops at its ring's bound, and stops reading at Free, also in
// the middle of the stream: the source may go away right after.
TEST(ChunkerReadAhead, ReadsAheadWithinItsBoundAndStopsAtFree) {
  const size_t block = 8 * 1024 * 1024;
  auto rd = std::make_unique<EndlessReader>(2 * block + 1);
  std::future<void> reached = rd->reached();
  std::unique_ptr<Chunker> c = New(rd.get(), Reading::kAhead);
  std::string dst(MaxSize, '\0');
  ASSERT_TRUE(c->Next(dst.data(), dst.size()).ok());
  // The first chunk came from the first block; the third is read while
  // nothing more is asked for.
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A full ring, one block of it held by the chunker: the reading stops
  // there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(rd->read(), BlockReader::kAheadBlocks * block);
  Free(std::move(c));
  const size_t at_free = rd->read();
  rd.reset();  // a read after Free would touch freed memory
  EXPECT_LE(at_free, BlockReader::kAheadBlocks * block);
}

// Chunks inside one block read ahead come lent, not copied, and keep their
// bytes after the chunker and its source are gone; chunks across a block's
// end are copied into the destination.
TEST(ChunkerReadAhead, LentChunksOutliveTheChunker) {
  const std::string s = testutil::RandomBytes(40 * 1024 * 1024, 77);
  auto rd = std::make_unique<StringReader>(s);
  std::unique_ptr<Chunker> c = New(rd.get(), Reading::kAhead);
  std::string dst(MaxSize, '\0');
  size_t lent = 0, copied = 0;
  std::optional<Chunk> kept;
  for (auto r = c->Next(dst.data(), dst.size()); r.ok(); r = c->Next(dst.data(), dst.size())) {
    if (r->held) {
      lent++;
      if (!kept) kept = *r;  // held through the whole stream and beyond
    } else {
      copied++;
      EXPECT_EQ(r->Data.data(), dst.data());
    }
  }
  Free(std::move(c));
  rd.reset();
  EXPECT_GT(lent, copied);
  EXPECT_GT(copied, 0u);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Data == std::string_view(s).substr(static_cast<size_t>(kept->Start),
                                                       static_cast<size_t>(kept->Length)));
}

// A source that claims one byte more than it was asked for.
class OverReader : public Reader {
 public:
  base::Result<size_t> Read(char*, size_t n) override { return n + 1; }
};

TEST(ChunkerNext, SourceClaimingTooMuchIsAnError) {
  for (Reading how : {Reading::kInline, Reading::kAhead}) {
    OverReader rd;
    std::unique_ptr<Chunker> c = New(&rd, how);
    std::string dst(MaxSize, '\0');
    auto r = c->Next(dst.data(), dst.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "chunker: source returned 8388609 bytes for a read of 8388608");
    Free(std::move(c));
  }
}

// Chunkers in several threads at once, taken from and given back to the
// pool, each cutting its own stream.
TEST(ChunkerPool, ConcurrentStreams) {
  std::vector<std::string> streams;
  for (uint64_t i = 0; i < 4; i++) streams.push_back(testutil::RandomBytes(3 * 1024 * 1024 + i, 60 + i));
  std::vector<std::vector<Cut>> got(streams.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < streams.size(); i++) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 2; round++) got[i] = chunkAll(streams[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < streams.size(); i++) EXPECT_EQ(got[i], referenceCuts(streams[i])) << i;
}

TEST(ChunkerPool, ChunkerFreedMidStreamStartsClean) {
  const std::string first = testutil::RandomBytes(3 * 1024 * 1024, 12);
  StringReader rd1(first);
  std::unique_ptr<Chunker> c = New(&rd1);
  std::string dst(MaxSize, '\0');
  ASSERT_TRUE(c->Next(dst.data(), dst.size()).ok());
  Chunker* const old = c.get();
  Free(std::move(c));

  const std::string second = testutil::RandomBytes(2 * 1024 * 1024, 13);
  StringReader rd2(second);
  c = New(&rd2);
  ASSERT_EQ(c.get(), old) << "the pool made a new chunker";
  EXPECT_EQ(c->digest(), 1u);
  std::vector<Cut> cuts;
  for (auto r = c->Next(dst.data(), dst.size()); r.ok(); r = c->Next(dst.data(), dst.size())) {
    EXPECT_TRUE(r->Data == std::string_view(second).substr(static_cast<size_t>(r->Start),
                                                           static_cast<size_t>(r->Length)));
    cuts.push_back({r->Start, r->Length, r->Cut});
  }
  EXPECT_EQ(cuts, referenceCuts(second));
  Free(std::move(c));
}

}  // namespace
}  // namespace chunker

namespace chunker {
namespace {

// The scans on their own, both of them, against one window at a time: hits
// planted into quiet bytes everywhere, alone and several at once, and bytes
// full of hits, for lengths around each multiple the scans work in.
class ChunkerScan : public ::testing::Test {
 protected:
  struct Scan {
    const char* name;
    size_t (*find)(const uint8_t*, size_t);
  };
  static constexpr Scan kScans[] = {{"portable", findCutPortable}, {"wide", findCutWide}};
  static constexpr size_t kLen = 3 * scan_block + 5000;

  void SetUp() override {
    ensureTables();
    if (!wideAvailable()) std::printf("no AVX-512 here: the wide scan is the portable one\n");
  }

  // Makes the window ending at p[at] all zeros, whose fingerprint is 0.
  static void plant(std::string& buf, size_t at) { std::memset(&buf[at + 1], 0, WindowSize); }
};

TEST_F(ChunkerScan, PlantedHits) {
  std::string buf = quietBytes(WindowSize + kLen, 50);  // WindowSize bytes of history, then the scanned bytes
  const std::string quiet = buf;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.data()) + WindowSize;
  ASSERT_EQ(referenceFirstHit(p, kLen), kLen);
  for (const Scan& sc : kScans) ASSERT_EQ(sc.find(p, kLen), kLen) << sc.name;

  for (size_t at = 0; at < kLen; at += 331) {
    plant(buf, at);
    // A window overlapping the planted one may meet the condition too.
    const size_t want = referenceFirstHit(p, kLen);
    ASSERT_TRUE(want <= at && at < want + WindowSize) << want << " for " << at;
    for (const Scan& sc : kScans) ASSERT_EQ(sc.find(p, kLen), want) << sc.name << " at " << at;
    std::memcpy(&buf[at + 1], &quiet[at + 1], WindowSize);
  }

  std::mt19937_64 rng(51);
  for (int trial = 0; trial < 300; trial++) {
    std::vector<size_t> at(2 + rng() % 3);
    for (size_t& a : at) {
      a = rng() % kLen;
      plant(buf, a);
    }
    const size_t want = referenceFirstHit(p, kLen);
    const size_t first = *std::min_element(at.begin(), at.end());
    ASSERT_TRUE(want <= first && first < want + WindowSize) << want << " for " << first;
    for (const Scan& sc : kScans) ASSERT_EQ(sc.find(p, kLen), want) << sc.name << " trial " << trial;
    buf = quiet;
  }
}

TEST_F(ChunkerScan, LengthsAndBusyBytes) {
  std::string quiet = quietBytes(WindowSize + kLen, 52);
  std::string busy = testutil::RandomBytes(WindowSize + kLen, 53);
  std::mt19937_64 rng(54);
  for (size_t at = 0; at + 300 < busy.size(); at += 1 + rng() % 6000) {
    std::memset(&busy[at], rng() % 4 == 0 ? 'a' : 0, 40 + rng() % 200);
  }
  const size_t lengths[] = {0,     1,     63,    64,    65,    2079,  2080,  2081,
                            16639, 16640, 16641, 33280, 49919, 49920, 49921, 2 * scan_block + 7,
                            kLen};
  for (size_t n : lengths) {
    const uint8_t* q = reinterpret_cast<const uint8_t*>(quiet.data()) + WindowSize;
    for (const Scan& sc : kScans) EXPECT_EQ(sc.find(q, n), n) << sc.name << " quiet, length " << n;
    for (size_t from = 0; from < busy.size() - WindowSize - n; from += 997 + n / 3) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(busy.data()) + WindowSize + from;
      const size_t want = referenceFirstHit(b, n);
      for (const Scan& sc : kScans)
        ASSERT_EQ(sc.find(b, n), want) << sc.name << " busy from " << from << ", length " << n;
    }
  }
}

}  // namespace
}  // namespace chunker
