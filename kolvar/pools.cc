#include "kolvar/pools.h"

#include <atomic>

#include "base/sync.h"

namespace kolvar {
namespace {

// Idle buffers kept for reuse. A backup holds at most a few dozen at once
// (blob-save tokens, each with a plaintext and a sealed buffer, plus files
// waiting for a token); beyond this, given-back buffers are released so that
// a burst does not pin memory for the rest of the run.
constexpr size_t kMaxIdleChunkBufs = 24;

std::atomic<size_t> made{0};

ChunkBufPtr newChunkBuf() {
  made.fetch_add(1, std::memory_order_relaxed);
  return std::make_unique<ChunkBuf>();
}

base::FreeList<ChunkBuf>& chunkPool() {
  // Never destroyed: a worker may still give a buffer back while the process
  // exits.
  static auto* pool = new base::FreeList<ChunkBuf>(newChunkBuf, kMaxIdleChunkBufs);
  return *pool;
}

}  // namespace

ChunkBufPtr GetChunkBuf(std::string_view /*label*/) { return chunkPool().Get(); }

void FreeChunkBuf(std::string_view /*label*/, ChunkBufPtr buf) { chunkPool().Put(std::move(buf)); }

size_t ChunkBufsMade() { return made.load(std::memory_order_relaxed); }

}  // namespace kolvar
