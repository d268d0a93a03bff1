// The chunk buffer pool: fixed buffers of MaxSize + 48 bytes, large enough
// for the biggest chunk and for its sealed form, reused instead of allocated
// per chunk. At most a bounded number of given-back buffers are kept idle;
// the rest are released. (Nodes come from GetNode in kolvar/tree.h.)
//
// Contract: every buffer from GetChunkBuf goes back exactly once through
// FreeChunkBuf and is not used afterwards. Contents on handout are whatever
// the last user left; the full length is always usable.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "chunker/chunker.h"
#include "kolvar/key.h"

namespace kolvar {

inline constexpr size_t kChunkBufSize = chunker::MaxSize + CiphertextOverhead;  // 8,388,656

class ChunkBuf {
 public:
  ChunkBuf() : p_(new char[kChunkBufSize]) {}
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  static constexpr size_t size() { return kChunkBufSize; }

 private:
  std::unique_ptr<char[]> p_;
};

using ChunkBufPtr = std::unique_ptr<ChunkBuf>;

// `label` names the user for diagnostics only.
ChunkBufPtr GetChunkBuf(std::string_view label);
void FreeChunkBuf(std::string_view label, ChunkBufPtr buf);

// How many chunk buffers the pool has allocated so far (diagnostics, tests).
size_t ChunkBufsMade();

// Holds a chunk buffer and gives it back when it goes out of scope.
class ScopedChunkBuf {
 public:
  explicit ScopedChunkBuf(std::string_view label) : label_(label), buf_(GetChunkBuf(label)) {}
  ~ScopedChunkBuf() {
    if (buf_) FreeChunkBuf(label_, std::move(buf_));
  }
  ScopedChunkBuf(const ScopedChunkBuf&) = delete;
  ScopedChunkBuf& operator=(const ScopedChunkBuf&) = delete;
  ChunkBuf* get() { return buf_.get(); }
  char* data() { return buf_->data(); }
  // Gives up ownership (the caller then frees it).
  ChunkBufPtr release() { return std::move(buf_); }

 private:
  std::string_view label_;
  ChunkBufPtr buf_;
};

}  // namespace kolvar
