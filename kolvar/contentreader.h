// ContentReader: the content of one file of a snapshot, read back from the
// repository. A file's content is the list of its chunks' plaintext IDs in
// file order; the blob list records each chunk's size (and loading checks
// the chunk against it), so chunk i starts where the sizes of the chunks
// before it add up to.
//
// Two ways to read:
//   - Next() hands out the chunks in file order with their offsets, for a
//     restore writing the file or dump copying it to standard output:
//
//       kolvar::ContentReader reader(ch, *node.Content, {.loaders = &pool, .ahead = 3});
//       for (;;) {
//         ASSIGN_OR_RETURN(std::optional<kolvar::ContentReader::Chunk> c, reader.Next());
//         if (!c) break;
//         write(c->offset, *c->data);
//       }
//
//   - ReadAt() copies the bytes at any offset, for a mount serving reads.
//
// While reading goes forward (Next, or ReadAt where the last read ended),
// the next chunks are loaded, verified and decrypted on the `loaders` pool,
// at most `ahead` at a time; a read elsewhere drops what was loaded ahead.
// Without a pool every chunk is loaded when it is needed, on the calling
// thread. With a cache, chunks are looked up there before they are
// loaded and kept there once loaded, so that several readers of one content
// (or one reader going back) load each chunk once while it stays cached.
//
// Failures: a chunk that cannot be loaded (no record in the blob list,
// unreadable, failing verification) gives the content handler's error,
// unannotated, when it is reached; the chunks before it read normally.
//
// Memory: while reading goes forward, at most `ahead` chunks at a time (the
// one in use and those loaded ahead of it, each at most a chunk buffer),
// plus what the cache keeps.
//
// Thread safety: a reader may be called from several threads; its calls are
// serialised (one at a time), so a chunk handed out stays valid for its
// holder whatever other calls do. Several writers of one file may thus each
// take chunks with Next and write each at its offset. Distinct readers are
// independent; the content handler, the pool and the cache may be shared by
// any number of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/id.h"
#include "base/error.h"
#include "base/lrucache.h"
#include "base/pipeline.h"
#include "base/workerpool.h"

namespace kolvar {

class ContentHandler;

// Decrypted chunks by plaintext ID, costed by their size in bytes.
using ChunkCache = base::LruCache<backend::ID, const std::string, backend::IDHash>;

class ContentReader {
 public:
  struct Options {
    // Where chunks are loaded ahead; null: one at a time when needed.
    base::WorkerPool* loaders = nullptr;
    // How many chunks may be loaded at a time while reading goes forward,
    // the one waited for among them.
    size_t ahead = 0;
    // Chunks kept for reuse across readers; null: none.
    ChunkCache* cache = nullptr;
  };

  struct Chunk {
    size_t index = 0;
    uint64_t offset = 0;
    std::shared_ptr<const std::string> data;
  };

  // Reads `content` through `ch`. The IDs are not copied: they must stay
  // alive and unchanged as long as the reader, for which `keep` may hold
  // whatever owns them (the tree of the node). `ch` and what `opts` names
  // must outlive the reader.
  ContentReader(ContentHandler& ch, std::span<const backend::ID> content, const Options& opts,
                std::shared_ptr<const void> keep = nullptr);
  // Loads every chunk when it is needed; nothing ahead, nothing cached.
  ContentReader(ContentHandler& ch, std::span<const backend::ID> content)
      : ContentReader(ch, content, Options{}) {}
  ~ContentReader();
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  size_t Chunks() const { return content_.size(); }

  // The chunk after the one Next gave last (the first chunk on the first
  // call), with its offset: the sizes of the chunks before it, as read;
  // nullopt after the last chunk. After an error the same chunk is tried
  // again by the next call.
  base::Result<std::optional<Chunk>> Next();

  // Copies up to `n` bytes at `offset` into `buf` and returns how many:
  // fewer than `n` only at the end of the content (0 at or past it).
  base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n);

  // The size of the content: the recorded sizes of its chunks added up. The
  // error of loading the first chunk the blob list has no record of, if
  // any (or "content too large" should the sizes overflow).
  base::Result<uint64_t> Size();

 private:
  using Loaded = std::shared_ptr<const std::string>;

  // Loads chunk i (through the cache). Called from the loaders too.
  base::Result<Loaded> load(size_t i);
  // Chunk i, from what was loaded ahead when it is there; then loads ahead
  // of it when `forward`. REQUIRES: mu_ held, i < Chunks().
  base::Result<Loaded> fetch(size_t i, bool forward);
  // Notes a fetched chunk as the one in use. REQUIRES: mu_ held.
  base::Result<Loaded> keep(size_t i, base::Result<Loaded> got);
  // Fills offsets_ for as many chunks as the blob list knows.
  // REQUIRES: mu_ held.
  void layout();

  ContentHandler& ch_;
  const std::span<const backend::ID> content_;
  const Options opts_;
  const std::shared_ptr<const void> keep_;

  std::mutex mu_;  // serialises the calls; protects everything below
  // Next's position: the index and offset of the chunk it hands out next.
  size_t next_ = 0;
  uint64_t next_offset_ = 0;
  // The chunk fetched last, and what ReadAt read last (its end), to tell a
  // read going forward from one elsewhere.
  size_t cur_index_ = 0;
  Loaded cur_;
  uint64_t read_end_ = 0;
  // ReadAt's map of offsets: offsets_[i] is where chunk i starts, for the
  // chunks the blob list knows from the first on, and one more entry for
  // where the last of them ends. Empty until ReadAt or Size needs it.
  std::vector<uint64_t> offsets_;
  bool laid_out_ = false;
  // Loads ahead: the chunks [ahead_first_, ahead_end_) in order. Declared
  // last: its destructor waits for the loads, which use the members above.
  size_t ahead_first_ = 0;
  size_t ahead_end_ = 0;
  std::unique_ptr<base::OrderedPipeline<Loaded>> pipe_;
};

}  // namespace kolvar
