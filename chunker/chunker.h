// Content-defined chunker: cuts a byte stream into chunks whose boundaries
// depend only on the 64 bytes before them (a Rabin fingerprint modulo an
// irreducible polynomial of degree 53). A cut falls where the fingerprint's
// low 20 bits are zero, never making a chunk shorter than MinSize, and a chunk
// reaching MaxSize is cut regardless. Deduplication across runs depends on
// these boundaries: the constants and tables are part of the repository
// format.
//
// A chunker reads its source in blocks of 8 MiB, each filled completely (or
// to the end of the stream) before anything in it is cut, so a read error
// comes before any chunk that ends in that block. The blocks are read either
// by the caller of Next or, for large files, by a thread of their own ahead
// of the cutting (chunker/readahead.h).
//
// Thread safety: a Chunker is used by one thread at a time; the tables are
// filled once under a one-time guard; New and Free may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chunker/params.h"
#include "chunker/reader.h"

namespace base {
template <typename T>
class FreeList;
}  // namespace base

namespace chunker {

class BlockReader;

// End of the stream; Next returns it (never together with a chunk) once the
// last chunk has been handed out, and on every later call.
extern const base::Error ErrEOF;

// Who reads the source: the caller of Next, or a thread of its own ahead.
enum class Reading { kInline, kAhead };

struct Chunk {
  int64_t Start = 0;   // stream offset of the first byte
  int64_t Length = 0;  // bytes in the chunk
  uint64_t Cut = 0;    // digest after the last byte
  // The chunk's bytes: inside a block of the source when `held` is set,
  // else inside the caller's destination when it was large enough,
  // otherwise inside `grown`.
  std::string_view Data;
  std::shared_ptr<std::string> grown;
  // Set when the chunk lies in one block read ahead (Reading::kAhead): the
  // bytes stay unchanged while this or a copy lives, wherever it goes, also
  // after Free. Drop it once the bytes are used: held blocks cannot be read
  // into again, and the reading stalls when none is left.
  std::shared_ptr<const void> held;
};

class Chunker {
 public:
  ~Chunker();
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // The next chunk, its bytes copied into dst[0 .. capacity), unless it lies
  // in one block read ahead, which is then lent (Chunk::held) instead. A
  // destination of at least MaxSize bytes never needs to grow; given less
  // than the chunk's length, the bytes go into a new buffer held by
  // Chunk::grown and Data points there. dst may be null when capacity is 0.
  // Errors: the source's read error, unchanged (the stream is then over and
  // later calls return the same error), or ErrEOF.
  base::Result<Chunk> Next(char* dst, size_t capacity);

  // The rolling fingerprint, exposed for tests: 1 (the fresh state) after New
  // and after each cut, the final chunk's Cut once the stream has ended.
  uint64_t digest() const { return digest_; }

 private:
  friend std::unique_ptr<Chunker> New(Reader* rd, Reading how);
  friend void Free(std::unique_ptr<Chunker> c);
  Chunker();
  static base::FreeList<Chunker>& pool();

  // Starts a new chunk at the current stream position.
  void reset();

  std::unique_ptr<BlockReader> src_;
  std::shared_ptr<const void> hold_;  // on the current block, when lent
  bool closed_ = false;               // the end of the stream has been handed out
  base::Error failed_;                // the read error that ended the stream, if any
  // The current block, with WindowSize bytes of history before buf_[0] so
  // that a scan may start there in the middle of a chunk.
  const char* buf_ = nullptr;
  size_t bpos_ = 0;    // next unprocessed byte in buf_
  size_t bmax_ = 0;    // valid bytes in buf_
  int64_t start_ = 0;  // stream offset of the current chunk
  int64_t count_ = 0;  // bytes of the current chunk consumed so far
  uint64_t digest_ = 0;
};

// A chunker positioned at the start of the stream `rd` (which must outlive
// it, or at least the chunker's Free), taken from a pool. With kAhead a
// thread of the chunker's own reads `rd` ahead of Next, into a ring of four
// blocks (32 MiB), until Free; `rd` must then allow being read from another
// thread than the caller's (one thread at a time), and chunks come lent from
// the blocks where they can (Chunk::held).
std::unique_ptr<Chunker> New(Reader* rd, Reading how = Reading::kInline);

// Returns a chunker to the pool.
void Free(std::unique_ptr<Chunker> c);

// The reduction tables (for tests against the check values).
uint64_t OutTable(uint8_t b);
uint64_t ModTable(uint8_t b);

}  // namespace chunker
