// BlockReader: the chunker's source of large blocks of a stream, each read
// completely (or to the end of the stream) before it is handed out, and each
// preceded in memory by the WindowSize bytes of the stream just before it,
// so that a scan may start at a block's first byte.
//
// Read inline, every block is read by the caller of Next. Read ahead, a
// thread of the reader's own reads the next blocks into a small ring while
// the caller works on the current one, so that cutting one large file never
// waits for its reads; the ring bounds the memory to kAheadBlocks blocks.
// A block read ahead may also be lent out: the caller's hold keeps it from
// being read into again, so that chunks inside it need not be copied. The
// blocks are pooled across readers.
//
// Thread safety: one thread at a time calls Next (the consumer). The source
// is read by one thread at a time: the consumer when inline, the reader's
// thread when reading ahead (which joins before the destructor returns, so
// the source may go away after it). Holds may be copied to and dropped by
// any thread, also after the reader is gone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "chunker/params.h"
#include "chunker/reader.h"

namespace chunker {

class BlockReader {
 public:
  // Bytes per block (the last one of a stream may hold fewer).
  static constexpr size_t kBlockSize = 8 * 1024 * 1024;
  // Blocks in the ring of a reader that reads ahead: the one the consumer
  // holds, blocks lent out, and the ones being read or waiting for it.
  static constexpr size_t kAheadBlocks = 4;

  // `rd` must outlive the reader. With `ahead`, reading starts at once.
  BlockReader(Reader* rd, bool ahead);
  // Stops reading ahead (waiting for a read in progress) and gives the
  // blocks back to the pool.
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Gives the previous block back and waits for the next one: its bytes
  // are (*data)[0 .. n) and (*data)[-WindowSize .. 0) hold the stream's
  // bytes before them (zeros before the stream's start). They stay valid
  // until the next call. Returns n, 0 at the end of the stream and on every
  // later call.
  // When reading ahead, *hold (if given) receives a hold on the block: while
  // it or a copy of it lives, the bytes stay unchanged, also after the next
  // call. Holds keep blocks out of the ring: one kept for ever stalls the
  // reading once the ring is empty, so callers drop them as soon as the
  // bytes are used. Inline, *hold is left empty.
  // Errors: the source's read error, unchanged, or a source claiming more
  // than it was asked for; every later call returns the same error.
  base::Result<size_t> Next(const char** data, std::shared_ptr<const void>* hold = nullptr);

  // A pooled block (internal).
  struct Block;

 private:
  // One block as read: its bytes, or the error that ended the stream.
  struct Filled {
    Block* block = nullptr;
    size_t n = 0;
    base::Error err;
  };

  // Reads the next block into `b` (which has tail_ for its history).
  Filled fill(Block* b);
  // The read-ahead thread.
  void run();

  // The blocks and, when reading ahead, the free ones; shared with the holds,
  // which give their block back to `free` when the last of them goes.
  struct Ring;

  Reader* rd_;
  std::shared_ptr<Ring> ring_;
  // The WindowSize bytes the next block follows; only the reading thread
  // touches them.
  char tail_[WindowSize] = {};
  bool drained_ = false;  // the source reported its end (reading thread only)

  // Consumer side.
  std::shared_ptr<const void> current_;  // the hold on the block handed out last
  bool done_ = false;                    // the end (or error_) has been handed out
  base::Error error_;

  // Reading ahead: filled blocks from the thread, in order.
  std::optional<base::BoundedQueue<Filled>> filled_;
  std::thread thread_;
};

}  // namespace chunker
