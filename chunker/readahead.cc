#include "chunker/readahead.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace chunker {

struct BlockReader::Block {
  Block() : mem(new char[WindowSize + kBlockSize]) {}
  char* data() { return mem.get() + WindowSize; }
  std::unique_ptr<char[]> mem;  // WindowSize bytes of history, then the block
};

namespace {

// Blocks kept for the next readers: enough for the archiver's eight files
// being cut at once, one block each, and one file read ahead.
constexpr size_t kPoolIdle = 10;

base::FreeList<BlockReader::Block>& blockPool() {
  static base::FreeList<BlockReader::Block> p([] { return std::make_unique<BlockReader::Block>(); },
                                              kPoolIdle);
  return p;
}

}  // namespace

struct BlockReader::Ring {
  explicit Ring(size_t n) : free(n) {
    for (size_t i = 0; i < n; i++) blocks.push_back(blockPool().Get());
  }
  ~Ring() {
    for (std::unique_ptr<Block>& b : blocks) blockPool().Put(std::move(b));
  }
  std::vector<std::unique_ptr<Block>> blocks;
  // Never full: it has room for every block.
  base::BoundedQueue<Block*> free;
};

BlockReader::BlockReader(Reader* rd, bool ahead)
    : rd_(rd), ring_(std::make_shared<Ring>(ahead ? kAheadBlocks : 1)) {
  if (!ahead) return;
  filled_.emplace(kAheadBlocks);
  for (const std::unique_ptr<Block>& b : ring_->blocks) ring_->free.Put(b.get());
  thread_ = std::thread([this] { run(); });
}

BlockReader::~BlockReader() {
  if (thread_.joinable()) {
    ring_->free.Close();
    filled_->Close();
    thread_.join();
  }
}

BlockReader::Filled BlockReader::fill(Block* b) {
  std::memcpy(b->mem.get(), tail_, WindowSize);
  char* buf = b->data();
  size_t n = 0;
  while (n < kBlockSize && !drained_) {
    const size_t want = kBlockSize - n;
    base::Result<size_t> got = rd_->Read(buf + n, want);
    if (!got.ok()) return Filled{.err = got.error()};
    if (*got > want) {
      return Filled{.err = base::Errorf("chunker: source returned %zu bytes for a read of %zu", *got, want)};
    }
    if (*got == 0) drained_ = true;
    n += *got;
  }
  // The last WindowSize bytes of history and block together.
  std::memcpy(tail_, b->mem.get() + n, WindowSize);
  return Filled{.block = b, .n = n};
}

void BlockReader::run() {
  while (std::optional<Block*> b = ring_->free.Get()) {
    Filled f = fill(*b);
    const bool end = f.err || f.n == 0;
    if (!filled_->Put(std::move(f)) || end) return;
  }
}

base::Result<size_t> BlockReader::Next(const char** data, std::shared_ptr<const void>* hold) {
  current_.reset();
  if (done_) {
    if (error_) return error_;
    return size_t{0};
  }
  Filled f;
  if (thread_.joinable()) {
    std::optional<Filled> got = filled_->Get();
    if (got)
      f = std::move(*got);
    else
      f.err = base::Error::New("chunker: read ahead stopped");  // not reached: closed only when destroyed
  } else {
    f = fill(ring_->blocks[0].get());
  }
  if (f.err || f.n == 0) {
    done_ = true;
    error_ = f.err;
    if (error_) return error_;
    return size_t{0};
  }
  *data = f.block->data();
  if (thread_.joinable()) {
    // The last hold to go gives the block back to the ring (if the ring is
    // closed, it is simply dropped with it).
    current_ = std::shared_ptr<const void>(f.block, [ring = ring_](const void* b) {
      ring->free.Put(static_cast<Block*>(const_cast<void*>(b)));
    });
    if (hold) *hold = current_;
  }
  return f.n;
}

}  // namespace chunker
