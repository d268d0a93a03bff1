// Reader: the byte source a chunker cuts, read in large blocks by the
// chunker's block reader (readahead.h).
//
// Thread safety: as the implementation's; the chunker reads a source from
// one thread at a time.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace chunker {

// Read fills up to n bytes and returns how many; 0 means end of stream,
// after which the chunker reads no more. Claiming more than n bytes is an
// error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace chunker
