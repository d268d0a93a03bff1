#include "chunker/readahead.h"

#include <cstring>
#include <utility>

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

BlockReader::BlockReader(Reader* rd, bool ahead) : rd_(rd) {
  nblocks_ = ahead ? kAheadBlocks : 1;
  for (size_t i = 0; i < nblocks_; i++) blocks_[i] = blockPool().Get();
  if (!ahead) return;
  free_.emplace(nblocks_);
  filled_.emplace(nblocks_);
  for (size_t i = 0; i < nblocks_; i++) free_->Put(blocks_[i].get());
  thread_ = std::thread([this] { run(); });
}

BlockReader::~BlockReader() {
  if (thread_.joinable()) {
    free_->Close();
    filled_->Close();
    thread_.join();
  }
  for (size_t i = 0; i < nblocks_; i++) blockPool().Put(std::move(blocks_[i]));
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
  while (std::optional<Block*> b = free_->Get()) {
    Filled f = fill(*b);
    const bool end = f.err || f.n == 0;
    if (!filled_->Put(std::move(f)) || end) return;
  }
}

base::Result<size_t> BlockReader::Next(const char** data) {
  if (done_) {
    if (error_) return error_;
    return size_t{0};
  }
  Filled f;
  if (thread_.joinable()) {
    // Never waits: the queue has room for every block.
    if (current_ != nullptr) free_->Put(current_);
    current_ = nullptr;
    std::optional<Filled> got = filled_->Get();
    if (got)
      f = std::move(*got);
    else
      f.err = base::Error::New("chunker: read ahead stopped");  // not reached: closed only when destroyed
  } else {
    f = fill(blocks_[0].get());
  }
  if (f.err || f.n == 0) {
    done_ = true;
    error_ = f.err;
    if (error_) return error_;
    return size_t{0};
  }
  current_ = f.block;
  *data = current_->data();
  return f.n;
}

}  // namespace chunker
