// Cutting works on the read buffer directly. Once a chunk is WindowSize
// bytes long its digest is the fingerprint of its last WindowSize bytes,
// whatever came before, so the first MinSize - 1 bytes of a chunk, which
// cannot end it, are only copied; from there findCut (scan.h) looks for the
// first window that meets the split condition. Each block read keeps the
// WindowSize bytes before it, so a scan may start at its first byte.
#include "chunker/chunker.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/sync.h"
#include "chunker/readahead.h"
#include "chunker/scan.h"

namespace chunker {

const base::Error ErrEOF = base::Error::New("EOF");

namespace {

// The archiver chunks at most 8 files at a time.
constexpr size_t kPoolIdle = 8;

// Bytes scanned per step of Next (about 244 KiB); a step is copied to the
// destination right after its scan, while it is still in cache.
constexpr size_t kStep = 5 * scan_block;

// The fingerprint a chunk ending with `data` carries: that of its last
// WindowSize bytes, or of 0x01 followed by all of it when it is shorter.
uint64_t tailDigest(std::string_view data) {
  uint64_t d = 1;
  if (data.size() >= WindowSize) {
    d = 0;
    data = data.substr(data.size() - WindowSize);
  }
  for (char c : data) d = appendByte(d, static_cast<uint8_t>(c));
  return d;
}

// The destination of one chunk: the caller's buffer while the bytes fit,
// a new buffer once they do not.
class Sink {
 public:
  Sink(char* dst, size_t capacity) : dst_(dst), cap_(capacity) {}

  void append(const char* p, size_t n) {
    if (!grown_ && n <= cap_ - len_) {
      if (n > 0) std::memcpy(dst_ + len_, p, n);
    } else {
      if (!grown_) {
        grown_ = std::make_shared<std::string>();
        grown_->reserve(len_ + n);
        if (len_ > 0) grown_->append(dst_, len_);
      }
      grown_->append(p, n);
    }
    len_ += n;
  }

  std::string_view view() const { return grown_ ? std::string_view(*grown_) : std::string_view(dst_, len_); }
  const std::shared_ptr<std::string>& grown() const { return grown_; }

 private:
  char* dst_;
  size_t cap_;
  size_t len_ = 0;
  std::shared_ptr<std::string> grown_;
};

}  // namespace

Chunker::Chunker() = default;

Chunker::~Chunker() = default;

base::FreeList<Chunker>& Chunker::pool() {
  static base::FreeList<Chunker> p([] { return std::unique_ptr<Chunker>(new Chunker()); }, kPoolIdle);
  return p;
}

void Chunker::reset() {
  start_ += count_;
  count_ = 0;
  digest_ = 1;
}

base::Result<Chunk> Chunker::Next(char* dst, size_t capacity) {
  if (failed_) return failed_;
  if (closed_) return ErrEOF;
  Sink out(dst, capacity);
  // While the chunk lies in a block lent by the source, its bytes stay
  // there, from lend_from on; they are copied only if the chunk runs past
  // the block's end.
  bool lending = false;
  size_t lend_from = 0;
  auto startChunk = [&] {
    lending = hold_ != nullptr;
    lend_from = bpos_;
  };
  auto consume = [&](size_t n) {
    if (!lending) out.append(buf_ + bpos_, n);
    bpos_ += n;
    count_ += static_cast<int64_t>(n);
  };
  auto chunk = [&] {
    if (lending) {
      const std::string_view data(buf_ + lend_from, static_cast<size_t>(count_));
      return Chunk{.Start = start_, .Length = count_, .Cut = tailDigest(data), .Data = data, .held = hold_};
    }
    const std::string_view data = out.view();
    return Chunk{
        .Start = start_, .Length = count_, .Cut = tailDigest(data), .Data = data, .grown = out.grown()};
  };
  if (bpos_ < bmax_) startChunk();
  for (;;) {
    if (bpos_ >= bmax_) {
      if (lending) {
        // The block is given back below: keep what the chunk has of it.
        out.append(buf_ + lend_from, bmax_ - lend_from);
        lending = false;
      }
      bpos_ = 0;
      bmax_ = 0;
      hold_.reset();
      auto n = src_->Next(&buf_, &hold_);
      if (!n.ok()) {
        failed_ = n.error();
        return failed_;
      }
      if (*n == 0) {
        closed_ = true;
        if (count_ == 0) return ErrEOF;
        Chunk last = chunk();
        digest_ = last.Cut;
        return last;
      }
      bmax_ = *n;
      if (count_ == 0) startChunk();
    }
    const size_t have = static_cast<size_t>(count_);
    const size_t avail = bmax_ - bpos_;
    if (have + 1 < MinSize) {
      // None of these bytes can end the chunk.
      consume(std::min(avail, MinSize - 1 - have));
      continue;
    }
    const size_t n = std::min({avail, MaxSize - have, kStep});
    const size_t hit = findCut(reinterpret_cast<const uint8_t*>(buf_ + bpos_), n);
    consume(hit < n ? hit + 1 : n);
    if (hit < n || static_cast<size_t>(count_) == MaxSize) {
      Chunk c = chunk();
      reset();
      return c;
    }
  }
}

std::unique_ptr<Chunker> New(Reader* rd, Reading how) {
  ensureTables();
  std::unique_ptr<Chunker> c = Chunker::pool().Get();
  c->src_ = std::make_unique<BlockReader>(rd, how == Reading::kAhead);
  c->closed_ = false;
  c->failed_ = base::Error();
  c->buf_ = nullptr;
  c->hold_.reset();
  c->bpos_ = 0;
  c->bmax_ = 0;
  c->start_ = 0;
  c->count_ = 0;
  c->reset();
  return c;
}

void Free(std::unique_ptr<Chunker> c) {
  if (!c) return;
  c->hold_.reset();
  c->src_.reset();
  Chunker::pool().Put(std::move(c));
}

uint64_t OutTable(uint8_t b) {
  ensureTables();
  return out_table[b];
}

uint64_t ModTable(uint8_t b) {
  ensureTables();
  return mod_table[b];
}

}  // namespace chunker
